// The Lua functions that read bytes and the texts that become Lua: the pack library (pack,
// unpack and reshape with formats and data from the input), serialize of an object decoded
// from the input, and converter text expanded for a Lua chunk with a value from the input.
//
// The input: a first byte, then the format, a line end, a value, a line end, and the rest (the
// data to unpack, the object's bytes and a converter line). No input text is ever run as Lua:
// it reaches the fixed chunks below as globals, and converter text is only compiled.
//
// Besides crashes, checked: serialize gives a table constructor that compiles; a value put
// into a chunk by the macros reads back as that very string in each kind of string and
// comment; and a converter line compiles with the value in it exactly when it compiles with a
// plain word of the same length in its place.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "convert/macros.h"
#include "convert/run_context.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/error.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/net/buffer.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "lua/library.h"
#include "lua/state.h"
#include "runtime/log.h"
#include "sandbox.h"

using namespace tarvo;

namespace {

using namespace tarvo::convert;

class Values : public MacroValues {
 public:
  Values(DICOMDataObject& object, std::string value) : object_(object), value_(std::move(value)) {}
  DICOMDataObject* Object() override { return &object_; }
  std::string Modality() override { return "CT"; }
  std::string StationName() override { return value_; }
  std::string SOPInstanceUID() override { return "1.2.3.4.5"; }
  std::string PatientID() override { return value_; }
  std::string CalledAE() override { return "ARCHIVE"; }
  std::string CallingAE() override { return value_; }
  std::string ObjectFile() override { return "/data/x.dcm"; }
  bool HasLookupsAndSlots() override { return false; }

 private:
  DICOMDataObject& object_;
  std::string value_;
};

ExtendedPDU_Service& Host() {
  static ExtendedPDU_Service* host = [] {
    auto* made = new ExtendedPDU_Service;
    Check(tarvo::lua::EnsureLuaState(*made));
    return made;
  }();
  return *host;
}

std::string Run(std::string_view chunk, DICOMDataObject* data = nullptr) {
  tarvo::ScriptData record;
  record.PDU = &Host();
  record.DataObject = data;
  return tarvo::lua::RunLua(Host(), chunk, record).value_or("<none>");
}

std::string TakeLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string line(text.substr(0, end));
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

void QuietHook(std::uint32_t, const char*, std::uint32_t) {}

// The macros of `line` expanded for a Lua chunk with `value` as the patient ID, station name
// and calling AE.
std::string ForLua(std::string_view line, const std::string& value) {
  DICOMDataObject object;
  object.SetStringVR(0x0010, 0x0020, value);
  Values values(object, value);
  RunContext ctx;
  ctx.family = "Import";
  ctx.number = kCallerTextQuiet;
  ctx.values = &values;
  return ExpandMacros(ctx, line, MacroQuoting::kLua);
}

void Pack(const std::string& format, const std::string& value, std::string_view rest) {
  tarvo::lua::SetLuaGlobal(Host(), "F", format);
  tarvo::lua::SetLuaGlobal(Host(), "V", value);
  tarvo::lua::SetLuaGlobal(Host(), "D", rest);
  Check(Run("require 'pack' "
            "local ok, p = pcall(string.pack, F, 1, -2, 3.5, V, 1e300, -1e300, V, 0/0, 65536, V) "
            "if ok then pcall(string.unpack, p, F) end "
            "pcall(string.unpack, D, F) pcall(string.unpack, D, F, #V - 3) "
            "pcall(string.reshape, D, #F % 9 - 1, #V % 5) "
            "return 'ok'") == "ok");
}

void Serialize(std::string_view bytes) {
  auto* block = static_cast<std::uint8_t*>(std::malloc(bytes.size() ? bytes.size() : 1));
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  MemoryBuffer in(block, static_cast<std::uint32_t>(bytes.size()), true, 1);
  PDU_Service codec;
  codec.AttachRTC(&GlobalDictionary, false);
  const DicomErrorHandler previous = SetDicomErrorHandler(QuietHook);
  DICOMDataObject object;
  codec.Dynamic_Parse(in, &object, kExplicitLittleEndianCode);
  SetDicomErrorHandler(previous);
  Check(Run("local s = serialize(Data) assert(loadstring('return ' .. s)) "
            "serialize(Data, true) return 'ok'",
            &object) == "ok");
}

void Quoting(const std::string& value, std::string_view line) {
  struct Case {
    std::string_view chunk, before, after;
  };
  static constexpr Case kCases[] = {
      {"return %i", "", ""},
      {"return \"a%i\"", "a", ""},
      {"return 'a%u' .. 'b'", "a", "b"},
      {"return [[a%s]]", "a", ""},
      {"return [==[a%i]]%i]==]", "a", "]]"},
      {"return 'a' --[[%i]] .. 'b'", "a", "b"},
      {"return 'a' -- %i\n .. 'b'", "a", "b"},
  };
  for (const Case& c : kCases) {
    const std::string chunk = ForLua(c.chunk, value);
    std::string expected = std::string(c.before) + value + std::string(c.after);
    if (c.chunk.find("--") != std::string_view::npos) expected = "ab";
    if (c.chunk.find("]]%i") != std::string_view::npos) expected += value;
    tarvo::lua::SetLuaGlobal(Host(), "C", chunk);
    const std::string got = Run("local f = loadstring(C) return f and f() or '<no chunk>'");
    if (got != expected) {
      std::fprintf(stderr, "chunk [%s] gave [%s], not [%s]\n", chunk.c_str(), got.c_str(),
                   expected.c_str());
      std::abort();
    }
  }
  // The line itself is only compiled, never run.
  tarvo::lua::SetLuaGlobal(Host(), "A", ForLua(line, value));
  // (An empty value is compared with an empty one: "--%i[[" is a long comment either way.)
  tarvo::lua::SetLuaGlobal(Host(), "B", ForLua(line, std::string(value.size(), 'x')));
  Check(Run("return tostring(loadstring(A) ~= nil) .. tostring(loadstring(B) ~= nil)") ==
            "truetrue" ||
        Run("return tostring(loadstring(A) ~= nil) .. tostring(loadstring(B) ~= nil)") ==
            "falsefalse");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSandbox::Get();
  Check(tarvo::lua::LoadLuaLibrary());
  tarvo::lua::InstallScripting();
  tarvo::ConsoleSink.Close();
  tarvo::DebugSink.Close();
  Host();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 13) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string format = TakeLine(text);
  const std::string value = TakeLine(text);
  switch (data[0] % 3) {
    case 0:
      Pack(format, value, text);
      break;
    case 1:
      Serialize(text);
      break;
    default:
      // A zero byte ends a value as the object gives it: the value is what comes before it.
      Quoting(value.substr(0, value.find('\0')), text);
      break;
  }
  return 0;
}
