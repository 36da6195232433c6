// How scripts reach the converter language: `script` text, field writes and the "storage"
// statement. A field write never passes through converter text: it runs exactly one "set"
// (or "storage") statement with the key and the value as data, so a value that holds quotes,
// statement separators or "lua:" stays one value.
#include <cstdio>
#include <cstdlib>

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
  // Converters work on data sets: a command set takes no converter text.
  auto* data = dynamic_cast<DICOMDataObject*>(object);
  if (!data) return 0;
  return convert::ExecuteConverter(record.CommandObject, data, convert::kCallerTextQuiet,
                                   given(modality), given(station), given(sop), given(patient),
                                   record.PDU, record.StorageOut, text);
}

namespace {

// A number text as the binary value of a numeric VR; false for other VRs.
bool NumericValue(std::uint16_t vr, const std::string& value, std::vector<std::byte>& out) {
  auto put = [&out](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::byte*>(p);
    out.assign(b, b + n);
  };
  const double number = std::strtod(value.c_str(), nullptr);
  if (vr == vrtype::US || vr == vrtype::SS) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int64_t>(number));
    put(&v, 2);
  } else if (vr == vrtype::UL || vr == vrtype::SL) {
    const auto v = static_cast<std::uint32_t>(static_cast<std::int64_t>(number));
    put(&v, 4);
  } else if (vr == vrtype::FL) {
    const auto v = static_cast<float>(number);
    put(&v, 4);
  } else if (vr == vrtype::FD) {
    put(&number, 8);
  } else {
    return false;
  }
  return true;
}

// The element write itself, for a key the converters' statement did not take: a dictionary
// name or a tag of the object's own level.
void SetElement(DICOMObject& object, std::string_view key, const std::string* value) {
  std::uint16_t group = 0, element = 0;
  if (!TagOfKey(key, group, element)) return;
  if (!value) {
    object.DeleteVR(group, element);
    return;
  }
  const std::uint16_t vr = DictionaryVR(group, element);
  std::vector<std::byte> binary;
  if (!value->empty() && NumericValue(vr, *value, binary)) {
    object.DeleteVR(group, element);
    object.Push(VR::Copy(group, element, binary, vr));
    return;
  }
  object.SetStringVR(group, element, *value, vr, vr != vrtype::UI);
}

}  // namespace

void SetField(ScriptData& record, DICOMObject* object, std::string_view key,
              const std::string* value) {
  if (!object) return;
  // The statement works on data sets; in a command set the element is written directly.
  auto* data = dynamic_cast<DICOMDataObject*>(object);
  const int status =
      data ? convert::RunSingleStatement(
                 "set", key, value ? std::optional<std::string_view>(*value) : std::nullopt, data,
                 record.PDU, record.StorageOut)
           : convert::kNotRun;
  if (status == convert::kNotRun) SetElement(*object, key, value);
}

void SetStorage(ScriptData& record, DICOMObject* object, std::string_view value) {
  auto* data = dynamic_cast<DICOMDataObject*>(object);
  const int status =
      data ? convert::RunSingleStatement("storage", "", value, data, record.PDU, record.StorageOut)
           : convert::kNotRun;
  if (status == convert::kNotRun && record.StorageOut) *record.StorageOut = std::string(value);
}

}  // namespace tarvo::lua
