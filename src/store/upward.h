// Calls from the object store up to subsystems built above it: converters and their queues,
// scripts, UID changes and the query engine.
//
// Each call is a member of StoreUpward; an empty member means "nothing configured", and every
// call site handles that outcome as written below. The server installs the real ones at start
// (server/wiring.cpp); tests install fakes. SetStoreUpward swaps the whole set in one step;
// readers take a snapshot with CurrentStoreUpward() and may use it from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

class DICOMCommandObject;
class DICOMDataObject;
class ExtendedPDU_Service;

// Converter statuses acted on here.
inline constexpr int kConverterDestroy = 2;
inline constexpr int kConverterReject = 6;
inline constexpr int kConverterRetry = 7;

// Converter numbers used here.
inline constexpr int kRejectedImageConverter = 2100;
inline constexpr int kRejectedImageWorkListConverter = 2200;
inline constexpr int kRegenConverter = 2500;
inline constexpr int kRegenFailConverter = 2600;

struct ConverterCall {
  DICOMCommandObject* command = nullptr;  // may be null
  DICOMDataObject* object = nullptr;      // null: close the converters' forward associations
  int number = 0;
  std::string_view modality, station, sop, patient;
  ExtendedPDU_Service* association = nullptr;
  std::string* storage = nullptr;  // receives a "storage" statement's device; may be null
  std::string_view script;         // number -1: the text to run
};

struct ExportEntry {
  int slot = 0;
  std::string path, modality, station, sop, patient, calling, called;
};

struct StoreUpward {
  // Runs the converters of a number; 0 when none applies (also when unset).
  std::function<int(const ConverterCall&)> ExecuteConverter;
  // The numbers of the import converters that are configured, for the store's loop; unset:
  // every number below ImportConverters is asked.
  std::function<std::vector<int>()> ConfiguredImportConverters;
  // Queues one export entry; unset: exports are not configured (ExportConverters > 0 is
  // then reported at start by the server).
  std::function<void(const ExportEntry&)> QueueForExport;
  // Queues a copy of `source` to `destination`; `folder_length` is the mirror folder's length.
  std::function<void(const std::string& source, const std::string& destination, int folder_length)>
      QueueMirrorCopy;
  // Evaluates a Lua chunk in the association's state with the object as Data; the string
  // result, or empty when it failed or gave no string. Unset: "lua:" names cannot be made.
  std::function<std::string(ExtendedPDU_Service* association, std::string_view chunk,
                            DICOMDataObject* object)>
      RunLua;
  // Sets a string global in the association's state (regeneration's Filename).
  std::function<void(ExtendedPDU_Service* association, std::string_view name,
                     std::string_view value)>
      SetLuaGlobal;
  // Gives every UID of the object (but the listed ones) its mapped new UID; 1 or 0.
  std::function<int(DICOMDataObject& object, std::string_view exceptions)> NewUIDsInDICOMObject;
  // Loads a stored object by file name or reference; null when not found (unset: file names
  // only, read here).
  std::function<std::unique_ptr<DICOMDataObject>(std::string_view reference)> LoadImageByReference;
  // The image-level query of the query engine: one result per matching image holding the
  // query's keys. Used for keys with wildcards; unset: such deletions are refused.
  std::function<bool(const DICOMDataObject& query, std::vector<std::unique_ptr<DICOMDataObject>>&)>
      QueryOnImage;
};

std::shared_ptr<const StoreUpward> CurrentStoreUpward();
void SetStoreUpward(StoreUpward upward);

}  // namespace tarvo
