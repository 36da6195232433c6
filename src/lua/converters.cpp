// How scripts reach the converter language: `script` text, field writes and the "storage"
// statement. A field write never passes through converter text: it runs exactly one "set"
// (or "storage") statement with the key and the value as data, so a value that holds quotes,
// statement separators or "lua:" stays one value.
#include <cstdio>

#include "convert/converter.h"
#include "dicomlib/data/dictionary.h"
#include "lua/internal.h"

namespace tarvo::lua {
bool TagOfKey(std::string_view key, std::uint16_t& group, std::uint16_t& element) {
  if (key.size() == 9 && key[4] == ',') {
    unsigned g = 0, e = 0;
    char tail = 0;
    const std::string text(key);
    if (std::sscanf(text.c_str(), "%4x,%4x%c", &g, &e, &tail) == 2) {
      group = static_cast<std::uint16_t>(g);
      element = static_cast<std::uint16_t>(e);
      return true;
    }
  }
  const _RTCElement* entry = GlobalDictionary.FindByName(key);
  if (!entry) return false;
  group = entry->Group;
  element = entry->Element;
  return true;
}

int RunConverterText(ScriptData& record, DICOMObject* object, std::string_view text) {
  // The converter texts take nul-ended values; an empty one is one not given.
  const std::string modality(record.Modality), station(record.StationName),
      sop(record.SOPInstanceUID), patient(record.PatientID);
  auto given = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
  return convert::ExecuteConverter(record.CommandObject, static_cast<DICOMDataObject*>(object),
                                   convert::kCallerTextQuiet, given(modality), given(station),
                                   given(sop), given(patient), record.PDU, record.StorageOut, text);
}

void SetField(ScriptData& record, DICOMObject* object, std::string_view key,
              const std::string* value) {
  (void)convert::RunSingleStatement(
      "set", key, value ? std::optional<std::string_view>(*value) : std::nullopt,
      static_cast<DICOMDataObject*>(object), record.PDU, record.StorageOut);
}

void SetStorage(ScriptData& record, DICOMObject* object, std::string_view value) {
  (void)convert::RunSingleStatement("storage", "", value, static_cast<DICOMDataObject*>(object),
                                    record.PDU, record.StorageOut);
}

}  // namespace tarvo::lua
