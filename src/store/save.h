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

// Results of SaveToDisk.
inline constexpr int kNotStored = 0;
inline constexpr int kStoredNew = 1;  // also: accepted without being stored (out_path empty)
inline constexpr int kStoredReplaced = 2;

// Stores `object` (taken over). `out_path` receives the stored file's full path, or empty when
// the object was accepted without being stored. `no_fallback` forbids a nearly full disk;
// `syntax` 0 is the configured FileNameSyntax; `skip_converters` suppresses the import
// converters and export queues. `association` (may be null) gives the AE titles, the codec
// and the script state. `arriving` (may be null): the object's file as it arrived
// (ArrivingFile), put in place instead of a new write when it holds exactly what would be
// written. `writer` (may be null): the association's helper that writes the file while the
// rows are entered; without one both are done here, one after the other.
int SaveToDisk(Database& db, DICOMCommandObject* command, std::unique_ptr<DICOMDataObject> object,
               std::string& out_path, bool no_fallback, ExtendedPDU_Service* association,
               int syntax, bool skip_converters, ArrivingFile* arriving = nullptr,
               FileWriter* writer = nullptr);

// Whether the last SaveToDisk of this thread that answered kNotStored refused the object for
// what it holds (an import converter's reject, an inconsistent link to a stored patient or
// study, a compressed object that its headerless name cannot take), so that trying it again
// would end the same way; false when the server itself failed (the database, the disk).
bool LastStoreRefusedObject();
// Marks the store in progress on this thread as refused for the object's content.
void NoteObjectRefused();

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
