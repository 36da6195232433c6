#include "query/file_location.h"

#include <filesystem>
#include <fstream>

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
#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;

bool Readable(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

std::unique_ptr<DICOMDataObject> ReadFile(const std::string& path) {
  PDU_Service codec;
  codec.AttachRTC(&GlobalDictionary, false);
  return ReadDICOMFile(codec, path);
}

std::unique_ptr<DICOMDataObject> LoadFound(const StoredFile& stored) {
  const auto full = LocateImageFile(stored.device, stored.file);
  if (!full) {
    query_log::Console("***GUI could not find file:%s\n", stored.file.c_str());
    return nullptr;
  }
  return ReadFile(*full + TestModeSuffix());
}

std::optional<StoredFile> Lookup(std::string_view sop, std::string_view patient,
                                 std::string_view study, std::string_view series) {
  Database db;
  if (!OpenQueryDatabase(db)) return std::nullopt;
  return GetObjectFileAndDevice(db, sop, patient, study, series);
}

}  // namespace

std::optional<std::string> JoinStoredName(const std::string& folder, std::string_view name) {
  const std::string native = tarvo::NativePath(name);
  if (native.empty() || native.front() == '/') return std::nullopt;
  size_t start = 0;
  while (start <= native.size()) {
    size_t end = native.find('/', start);
    if (end == std::string::npos) end = native.size();
    if (native.compare(start, end - start, "..") == 0) return std::nullopt;
    start = end + 1;
  }
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out += '/';
  return out + native;
}

std::string DeviceFolder(std::string_view device) {
  if (device.size() < 4 || (device.substr(0, 3) != "MAG" && device.substr(0, 3) != "mag"))
    return {};
  const int n = std::atoi(std::string(device.substr(3)).c_str());
  const auto devices = tarvo::CurrentDevices();
  if (n < 0 || static_cast<size_t>(n) >= devices->MAG.size()) return {};
  std::string folder = tarvo::NativePath(devices->MAG[static_cast<size_t>(n)]);
  if (folder.empty() || folder == "NULL") return {};
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::optional<std::string> LocateImageFile(std::string_view device, std::string_view name) {
  if (const auto& call = Upcalls().locate_image_file) return call(device, name);
  query_log::Debug("Locating file:%s %s\n", std::string(device).c_str(), std::string(name).c_str());
  auto try_folder = [&](const std::string& folder) -> std::optional<std::string> {
    if (folder.empty()) return std::nullopt;
    const auto full = JoinStoredName(folder, name);
    if (full && Readable(*full)) return full;
    return std::nullopt;
  };
  if (auto found = try_folder(DeviceFolder(device))) return found;
  const size_t count = tarvo::CurrentDevices()->MAG.size();
  for (size_t n = 0; n < count; ++n) {
    const std::string other = "MAG" + std::to_string(n);
    if (auto found = try_folder(DeviceFolder(other))) {
      query_log::Console("***Located file on wrong device:%s instead of %s\n", other.c_str(),
                         std::string(device).c_str());
      return found;
    }
  }
  return std::nullopt;
}

std::optional<StoredFile> GetObjectFileAndDevice(Database& db, std::string_view sop_instance,
                                                 std::string_view patient_id,
                                                 std::string_view study, std::string_view series) {
  if (sop_instance.empty()) return std::nullopt;
  DICOMDataObject keys;
  auto put = [&](Tag t, std::string_view value) {
    if (!value.empty()) keys.Push(VR::Text(t.group, t.element, value, 0, '\0'));
  };
  put(tag::SOPInstanceUID, sop_instance);
  put(tag::PatientID, patient_id);
  put(tag::StudyInstanceUID, study);
  put(tag::SeriesInstanceUID, series);
  keys.Push(std::make_unique<VR>(tagx::ObjectFile.group, tagx::ObjectFile.element, 0, false));
  QueryResults results;
  if (!QueryOnLevel(QueryLevel::kImage, keys, results, &db, QueryOptions{true}))
    return std::nullopt;
  for (const auto& record : results.records) {
    StoredFile found{Trim(record->GetString(tagx::ObjectFile)),
                     Trim(record->GetString(tagx::DeviceName))};
    if (!found.file.empty() && !found.device.empty()) return found;
  }
  return std::nullopt;
}

std::unique_ptr<DICOMDataObject> query::LoadImageByReference(std::string_view reference) {
  const std::string text(reference);
  // An absolute path of an existing file is a file, whatever characters it holds.
  if (!text.empty() && text.front() == '/' && Readable(text)) return ReadFile(text);

  size_t separator = std::string::npos;
  for (const char c : {'|', '?', '*', ':'}) {
    separator = text.rfind(c);
    if (separator != std::string::npos) break;
  }
  if (separator != std::string::npos &&
      (separator + 1 >= text.size() || text[separator + 1] != '\\')) {
    const std::string patient = text.substr(0, separator);
    const std::string sop = text.substr(separator + 1);
    const auto stored = Lookup(sop, patient, {}, {});
    return stored ? LoadFound(*stored) : nullptr;
  }

  const size_t first = text.find('\\');
  const size_t second = first == std::string::npos ? first : text.find('\\', first + 1);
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
      stored = Lookup(sop, {}, study, series);
      if (!stored) {
        query_log::Debug("Object %s is still not in database\n", study.c_str());
        return nullptr;
      }
    }
    return LoadFound(*stored);
  }
  return ReadFile(tarvo::NativePath(text));
}
