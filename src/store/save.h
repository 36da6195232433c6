// The one storage path: an object in, a file and four rows out.
//
// SaveToDisk applies the worklist rules and patient fixes, runs the import converters, chooses
// device and name, writes the file and enters the rows, then queues the mirror copy and the
// export entries. An acknowledged object survives the process being killed (files are not
// synced against a power cut): the file is written once, whole, under a temporary name beside
// its final one (or, as it arrived, in MAG0's folder: ArrivingFile), and renamed into place
// once. A new file is renamed into place before its rows are committed (a crash leaves at most
// a file without rows, which regeneration picks up); a file that replaces a known one is
// renamed only after the rows are committed (a crash leaves the old file, which the rows still
// describe). A failure at any step leaves the old file and
// rows as they were and no new row.
//
// Threads: any; each caller brings its own connection and object. Stores of one SOP instance
// take turns within the process, so that copies sent at once end as one file and one row.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarvo {

class DICOMCommandObject;
class DICOMDataObject;
class Database;
class ExtendedPDU_Service;
class ArrivingFile;
class FileWriter;
struct NameChoice;

// How SaveToDisk stores an object. The defaults are those of an object that arrives in a
// C-STORE; a caller names only what differs:
//   SaveToDisk(db, std::move(object), {.association = host, .fallback_device = false});
struct SaveOptions {
  // The request that brought the object, handed to the converters (may be null).
  DICOMCommandObject* command = nullptr;
  // Gives the AE titles, the codec and the script state (may be null).
  ExtendedPDU_Service* association = nullptr;
  // Whether a nearly full disk may take the object when no other has room.
  bool fallback_device = true;
  // The FileNameSyntax to name the file by; 0 is the configured one.
  int name_syntax = 0;
  // Whether the import converters run and the export queues get the stored file.
  bool run_converters = true;
  // The object's file as it arrived (ArrivingFile), put in place instead of a new write when it
  // holds exactly what would be written (may be null).
  ArrivingFile* arriving = nullptr;
  // The association's helper that writes the file while the rows are entered; without one
  // both are done here, one after the other (may be null).
  FileWriter* writer = nullptr;
};

// What became of an object given to SaveToDisk.
enum class Saved {
  kFailed,    // the server failed (the database, the disk): the same object may fare better later
  kRefused,   // refused for what it holds (an import converter's reject, an inconsistent link to
              // a stored patient or study, a compressed object that a headerless name cannot
              // take): trying it again ends the same way
  kAccepted,  // accepted without being stored (a converter destroyed it, or it is not on MAG)
  kNew,       // stored as a new object
  kReplaced,  // stored over the known object's file and rows
};

struct SaveResult {
  Saved outcome = Saved::kFailed;
  std::string path;  // the stored file's full path (kNew, kReplaced), else empty

  // Stored, or accepted without being stored: the store may be acknowledged.
  bool Accepted() const { return outcome >= Saved::kAccepted; }
};

// Stores `object` (taken over) as `options` say.
[[nodiscard]] SaveResult SaveToDisk(Database& db, std::unique_ptr<DICOMDataObject> object,
                                    const SaveOptions& options = {});

// Copies the object's worklist entry into the elements it holds. 1 found and applied (or
// nothing to apply), 0 no key, no entry or a database failure.
int ApplyWorkList(DICOMDataObject& object, Database& db);

// Runs the import converters; 2 or 6 when one stopped the sequence, else the last status.
int CallImportConverters(DICOMCommandObject* command, DICOMDataObject* object,
                         std::string_view modality, std::string_view station, std::string_view sop,
                         std::string_view patient, ExtendedPDU_Service* association,
                         std::string* storage);

// The stored file, and its mirror copy, that a known object leaves behind when it gets a name
// with another extension (`choice` names it); called once the new rows are in place. Nothing
// when there is none or it is `new_path` itself.
void RemoveReplacedFile(const NameChoice& choice, const std::string& new_path);

// The AE titles of an association, trailing blanks removed (empty without one).
std::string CalledTitle(ExtendedPDU_Service* association);
std::string CallingTitle(ExtendedPDU_Service* association);

}  // namespace tarvo
