/*
 * Turns an image reference into a loaded object. The reference is tried in turn as an absolute
 * path, as a patient and SOP pair, as a study, series and SOP triple, and last as a plain file
 * name. The pair and the triple go through the image table to a recorded file and device, which
 * are then resolved to a full path and read. A triple missing from the table can first be fetched
 * by a C-MOVE and looked up again.
 */
#include "query/file_location.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "devices/locate.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/pdu_service.h"
#include "query/clients.h"
#include "query/db_query.h"
#include "query/query_log.h"
#include "query/query_results.h"
#include "query/upcalls.h"
#include "query/virtual_query.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/test_mode.h"
#include "store/db_delete.h"

namespace tarvo {

namespace {

namespace fs = std::filesystem;

// With the error code overload a file system error gives false instead of an exception; a
// directory is false too.
bool Readable(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::unique_ptr<DICOMDataObject> ReadFile(const std::string& path) {
  // This service never connects; it only carries the dictionary to the file reader.
  PDU_Service codec;
  codec.AttachRTC(&GlobalDictionary, false);
  return ReadDICOMFile(codec, path);
}

std::unique_ptr<DICOMDataObject> LoadFound(const StoredFile& stored) {
  const auto full = LocateImageFile(stored.device, stored.file);
  if (!full) {
    query_log::Console("***GUI could not find file: %s\n",
                       MissingFileText(stored.device, stored.file).c_str());
    return nullptr;
  }
  // The suffix is added after the device search, which works on the recorded name without it.
  return ReadFile(*full + TestModeSuffix());
}

std::optional<StoredFile> Lookup(std::string_view sop, std::string_view patient,
                                 std::string_view study, std::string_view series) {
  // The connection lasts for this lookup only, so none is held here while a C-MOVE runs between
  // two lookups.
  QueryDatabase db;
  if (!db.ok()) return std::nullopt;
  return GetImageFileFromDB(*db, sop, patient, study, series);
}

}  // namespace

std::optional<std::string> LocateImageFile(std::string_view device, std::string_view name) {
  std::string path = tarvo::LocateImagePath(device, name);
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<StoredFile> GetImageFileFromDB(Database& db, std::string_view sop_instance,
                                             std::string_view patient_id, std::string_view study,
                                             std::string_view series) {
  StoredFile found;
  // An empty SOP Instance UID is refused before the database is asked.
  if (sop_instance.empty() || !tarvo::GetObjectFileAndDevice(sop_instance, found.file, found.device,
                                                             db, patient_id, study, series))
    return std::nullopt;
  return found;
}

namespace {

// Whether a relative file name climbs out of the folder it is read in: one of its levels is "..".
// A name from a page or a peer names a stored object, never a file beside the archive.
bool LeavesItsFolder(std::string_view file) {
  if (file.starts_with('/')) return false;
  std::size_t start = 0;
  // `<=` also runs the part after the last slash: in "a/.." the second round starts at 2 and finds
  // "..". A name such as "a..b" passes, as whole levels are compared.
  while (start <= file.size()) {
    const std::size_t end = std::min(file.find('/', start), file.size());
    if (file.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::unique_ptr<DICOMDataObject> query::LoadImageByReference(std::string_view reference) {
  const std::string text(reference);
  // An absolute path of an existing file is a file, whatever characters it holds.
  if (!text.empty() && text.front() == '/' && Readable(text)) return ReadFile(text);

  size_t separator = std::string::npos;
  // The order matters when an ID holds another separator: "A:B|1.2" splits at '|' into patient
  // "A:B" and SOP "1.2".
  for (const char c : {'|', '?', '*', ':'}) {
    separator = text.rfind(c);
    if (separator != std::string::npos) break;
  }
  // A separator followed by a backslash, as in "C:\dir", is taken as part of a path.
  if (separator != std::string::npos &&
      (separator + 1 >= text.size() || text[separator + 1] != '\\')) {
    const std::string patient = text.substr(0, separator);
    const std::string sop = text.substr(separator + 1);
    const auto stored = Lookup(sop, patient, {}, {});
    return stored ? LoadFound(*stored) : nullptr;
  }

  const size_t first = text.find('\\');
  const size_t second = first == std::string::npos ? first : text.find('\\', first + 1);
  // The middle part must have at least 8 characters to pass for a series UID, so "dir\sub\file"
  // stays a file name. A readable file of that name also wins over the lookup.
  if (second != std::string::npos && second - first > 8 && !Readable(tarvo::NativePath(text))) {
    const std::string study = text.substr(0, first);
    const std::string series = text.substr(first + 1, second - first - 1);
    const std::string sop = text.substr(second + 1);
    auto stored = Lookup(sop, {}, study, series);
    if (!stored) {
      if (!VirtualServerEntry(0).empty()) {
        query_log::Debug("Attempting to locate %s on virtualservers\n", study.c_str());
        const std::string own = tarvo::CurrentSettings()->MyACRNema;
        CMoveRequest move;
        move.source = own;
        move.destination = own;
        move.study = study;
        move.series = series;
        move.sop_instance = sop;
        move.message_id = 7;
        IssueCMove(move);
      }
      // The table, not the outcome of the move, decides whether the object has arrived.
      stored = Lookup(sop, {}, study, series);
      if (!stored) {
        query_log::Debug("Object %s is still not in database\n", study.c_str());
        return nullptr;
      }
    }
    return LoadFound(*stored);
  }
  const std::string file = tarvo::NativePath(text);
  if (LeavesItsFolder(file)) {
    query_log::Debug("Reference %s climbs out of the working folder: not read\n",
                     LogText(file).c_str());
    return nullptr;
  }
  return ReadFile(file);
}

}  // namespace tarvo
