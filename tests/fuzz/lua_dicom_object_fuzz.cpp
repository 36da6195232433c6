// The DicomObject binding driven by random method calls: each input byte pair picks one call
// (field reads and writes, sequence views, index reads, getvr and setvr, script, deletion and
// collection, readdicom, copies, the methods of arrays, foreign userdata given the metatable,
// nesting past the depth limit) and the slots it works on, over a run whose Data holds a
// sequence of items that hold sequences again, and a private sequence. Every call runs in a pcall,
// and at the end every slot is read once more. Built with the sanitizers, a view that outlives
// what it names, a double release or a wrong cast shows as a report.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "lua/library.h"
#include "lua/state.h"
#include "runtime/log.h"
#include "sandbox.h"

using namespace tarvo;

namespace {

constexpr int kSlots = 6;

// The calls; %a is the slot assigned, %b and %c slots read, %n a small number.
constexpr std::string_view kCalls[] = {
    "V[%a] = V[%b].ReferencedSeriesSequence",
    "V[%a] = V[%b].ReferencedImageSequence",
    "V[%a] = V[%b][%n]",
    "V[%a] = getvr(V[%b], 0x8, 0x1115)",
    "V[%a] = getvr(V[%b], 0x8, 0x1140)",
    "V[%a] = newdicomobject()",
    "V[%a] = newdicomarray()",
    "V[%a] = copydicom(V[%b])",
    "V[%a] = Data",
    "V[%a] = Command",
    "V[%a] = nil",
    "V[%b].PatientID = 'P%n'",
    "V[%b].ReferencedSeriesSequence = nil",
    "V[%b].ReferencedImageSequence = 'x'",
    "V[%b]['0008,1115'] = nil",
    "V[%b]['0000,0110'] = %n",
    "script(V[%b], 'delete 0008,1115')",
    "script(V[%b], 'delete 0008,1140')",
    "script(V[%b], 'set PatientName to \"N\"')",
    "script('delete 0008,1115')",
    "V[%b]:Script('delete 0008,1140')",
    "V[%b]:Delete(%n)",
    "V[%b]:DeleteFromSequence('ReferencedSeriesSequence', %n)",
    "V[%b]:AddToSequence(V[%c])",
    "V[%b]:Add(V[%c])",
    "setvr(V[%b], 0x8, 0x1115, V[%c])",
    "setvr(V[%b], 0x8, 0x1140, {1, 2})",
    "setvr(V[%b], 0x8, 0x1115, 'abc')",
    "deletedicomobject(V[%b])",
    "V[%b]:free()",
    "getmetatable(Data).__gc(V[%b])",
    "getmetatable(Data).__gc(io.tmpfile())",
    "collectgarbage()",
    "readdicom(F)",
    "readdicom(V[%b], F)",
    "V[%b]:Read(F)",
    "Data = V[%b]",
    "V[%a] = V[%b]:Copy()",
    "V[%a] = V[%b]:Compress('un')",
    "V[%a] = serialize(V[%b])",
    "V[%a] = V[%b]:ListItems()",
    "V[%a] = tostring(V[%b]) .. #V[%b]",
    "V[%a] = V[%b].PatientID",
    "V[%a] = getpixel(V[%b], 0, 0, 0)",
    "setvr(V[%b], 0x9, 0x1001, V[%c])",
    "V[%a] = V[%b]['0009,1001']",
    "V[%b]['0009,1001'] = nil",
    "setvr(V[%b], 0x10, 0x10, V[%c])",
    "V[%a] = V[%b].PatientName",
    "V[%b].PatientName = 'N'",
    "G = V[%c] V[%b]:Script('lua:G:free()')",
    "V[%a] = newproxy() debug.setmetatable(V[%a], getmetatable(Data))",
    "local f = io.tmpfile() debug.setmetatable(f, getmetatable(Data)) V[%a] = f",
    "local v = V[%b] for i = 1, 140 do v.ReferencedImageSequence = {} "
    "v = v.ReferencedImageSequence[0] end",
    "for i = 1, 140 do local o = newdicomobject() setvr(o, 0x8, 0x1115, V[%b]) "
    "V[%b] = newdicomarray() V[%b]:Add(o) end",
};

// The call with its slots and number from `arg`: a from the high four bits, b from the low
// four, c from the middle ones, n from the lowest two.
std::string Fill(std::string_view pattern, std::uint8_t arg) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    switch (pattern[++i]) {
      case 'a':
        out += std::to_string(1 + (arg >> 4) % kSlots);
        break;
      case 'b':
        out += std::to_string(1 + (arg & 15) % kSlots);
        break;
      case 'c':
        out += std::to_string(1 + ((arg >> 2) & 15) % kSlots);
        break;
      default:
        out += std::to_string(arg % 4);
    }
  }
  return out;
}

// Data as the run sees it: PatientID, a sequence of two items, the first with a sequence too.
// A sequence (group, element) of one item whose PatientID is `id`.
std::unique_ptr<VR> OneItemSequence(std::uint16_t group, std::uint16_t element, const char* id,
                                    std::unique_ptr<VR> inside = nullptr) {
  auto sequence = std::make_unique<VR>(group, element, 0, false);
  sequence->TypeCode = vrtype::SQ;
  auto item = std::make_unique<DICOMDataObject>();
  item->SetStringVR(tag::PatientID, id);
  if (inside) item->Push(std::move(inside));
  sequence->AddItem(std::move(item));
  return sequence;
}

std::unique_ptr<DICOMDataObject> Nested() {
  auto data = std::make_unique<DICOMDataObject>();
  data->SetStringVR(tag::PatientID, "TOP");
  auto sequence = OneItemSequence(0x0008, 0x1115, "ITEM", OneItemSequence(0x0008, 0x1140, "LEAF"));
  sequence->AddItem(CloneDICOMObject(sequence->SQObjectArray->Get(0)));
  data->Push(std::move(sequence));
  // A private sequence, which the dictionary does not name.
  data->Push(OneItemSequence(0x0009, 0x1001, "PRIVATE"));
  return data;
}

ExtendedPDU_Service& Host() {
  static ExtendedPDU_Service* host = [] {
    auto* made = new ExtendedPDU_Service;
    Check(lua::EnsureLuaState(*made));
    return made;
  }();
  return *host;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSandbox& sandbox = FuzzSandbox::Get();
  Check(lua::LoadLuaLibrary());
  lua::InstallScripting();
  ConsoleSink.Close();
  DebugSink.Close();
  std::string file = (sandbox.Folder() / "object.dcm").string();
  std::unique_ptr<DICOMDataObject> object = Nested();
  object->SetStringVR(tag::SOPInstanceUID, "1.2.3.4");
  Check(SaveDICOMFile(file, object.get()));
  lua::SetLuaGlobal(Host(), "F", file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return 0;
  std::string chunk = "V = {Data, Command} ";
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::string_view call = kCalls[data[i] % std::size(kCalls)];
    chunk += "pcall(function() " + Fill(call, data[i + 1]) + " end) ";
  }
  chunk +=
      "for i = 1, 6 do pcall(function() local v = V[i] if type(v) == 'userdata' then "
      "local _ = v.PatientID .. #v .. tostring(v) if #v > 1 then local _ = v[0].PatientID end "
      "end end) end V = nil collectgarbage() return 'ok'";
  std::unique_ptr<DICOMDataObject> object = Nested();
  DICOMCommandObject command;
  ScriptData record;
  record.PDU = &Host();
  record.DataObject = object.get();
  record.CommandObject = &command;
  Check(lua::RunLua(Host(), chunk, record).value_or("") == "ok");
  return 0;
}
