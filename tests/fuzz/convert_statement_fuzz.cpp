// Converter statements with their macros. The input is three lines and a converter line: the
// object's patient ID, its station name and a value for the calling AE (each may hold quotes,
// ';', braces, '%' and path separators, as values from a peer do), then the statements. They
// run through the import statement loop with those statements that only read and change the
// object (set, delete, conditions and blocks, verdicts; no files, programs, network or nested
// scripts), and the same line is expanded in every quoting mode and split into program words.
//
// Besides crashes and leaks, checked: a value never leaves its place. In a path it holds no
// folder separator and forms no "." or ".." level; as a program word it stays one word.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "convert/converter.h"
#include "convert/interpreter.h"
#include "convert/macros.h"
#include "convert/run_context.h"
#include "convert/statements.h"
#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "runtime/log.h"
#include "sandbox.h"

using namespace tarvo;

namespace {

using namespace tarvo::convert;

class Values : public MacroValues {
 public:
  Values(DICOMDataObject& object, std::string patient, std::string station, std::string calling)
      : object_(object),
        patient_(std::move(patient)),
        station_(std::move(station)),
        calling_(std::move(calling)) {}
  DICOMDataObject* Object() override { return &object_; }
  std::string Modality() override { return "CT"; }
  std::string StationName() override { return station_; }
  std::string SOPInstanceUID() override { return "1.2.3.4.5"; }
  std::string PatientID() override { return patient_; }
  std::string CalledAE() override { return "ARCHIVE"; }
  std::string CallingAE() override { return calling_; }
  std::string ObjectFile() override { return "/data/P1/1.2.3_0001.dcm"; }
  // %q and %x-%z reach the database and the association's Lua slots: left to other targets.
  bool HasLookupsAndSlots() override { return false; }

 private:
  DICOMDataObject& object_;
  std::string patient_, station_, calling_;
};

// The import converters' own statements that only read and change the object (no programs,
// files, peers, queues or scripts), taken from the interpreter's table so that they stay its.
const std::vector<StatementEntry>& ObjectTable() {
  static const std::vector<StatementEntry> table = [] {
    const StatementHandler kept[] = {
        &CropStatement,       &DeferStatement,      &DeleteElementStatement,
        &Destroy2Statement,   &DestroyStatement,    &FixKodakStatement,
        &IfStatement,         &NopStatement,        &RejectStatement,
        &ReturnStatement,     &SetIfEmptyStatement, &SetStatement,
        &SilentStopStatement, &StopStatement,       &StorageStatement,
        &ToMonoStatement,     &UnfixKodakStatement,
    };
    std::vector<StatementEntry> entries;
    for (const StatementEntry& entry : ImportRules().table)
      if (std::find(std::begin(kept), std::end(kept), entry.run) != std::end(kept))
        entries.push_back(entry);
    return entries;
  }();
  return table;
}

bool Ends(int status) {
  return status == kDestroy || status == kStop || status == kReturn || status == kReject;
}

std::unique_ptr<DICOMDataObject> MakeObject(const std::string& patient,
                                            const std::string& station) {
  auto object = std::make_unique<DICOMDataObject>();
  object->SetStringVR(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7", 0, false);
  object->SetStringVR(0x0008, 0x0018, "1.2.3.4.5", 0, false);
  object->SetStringVR(0x0008, 0x0060, "CT");
  object->SetStringVR(0x0008, 0x1010, station);
  object->SetStringVR(0x0010, 0x0010, "DOE^JOHN");
  object->SetStringVR(0x0010, 0x0020, patient);
  object->SetStringVR(0x0020, 0x000D, "1.2.3", 0, false);
  object->SetStringVR(0x0020, 0x000E, "1.2.3.4", 0, false);
  // A 4 x 4 image of 8-bit samples, for tomono and crop.
  object->SetUS(0x0028, 0x0002, 1);
  object->SetStringVR(0x0028, 0x0004, "MONOCHROME2");
  object->SetUS(0x0028, 0x0010, 4);
  object->SetUS(0x0028, 0x0011, 4);
  object->SetUS(0x0028, 0x0100, 8);
  object->SetUS(0x0028, 0x0101, 8);
  const std::string pixels(16, '\x40');
  object->Push(
      VR::Copy(0x7FE0, 0x0010, std::as_bytes(std::span(pixels.data(), pixels.size())), vrtype::OB));
  return object;
}

// The next line of `text` (without its line end); `text` moves past it.
std::string TakeLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string line(text.substr(0, end));
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

// %e, %r (uid changes in the database) and %q are fuzzed elsewhere: they become %v here.
std::string WithoutDatabaseMacros(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != '%') continue;
    const char next = static_cast<char>(out[i + 1] | 0x20);
    if (next == 'e' || next == 'r' || next == 'q') out[i + 1] = 'v';
    ++i;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietSandbox();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 14) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string patient = TakeLine(text);
  const std::string station = TakeLine(text);
  const std::string calling = TakeLine(text);
  const std::string line = WithoutDatabaseMacros(text);

  auto object = MakeObject(patient, station);
  Values values(*object, patient, station, calling);
  ExtendedPDU_Service association;
  std::string storage;
  RunContext ctx;
  ctx.family = "Import";
  ctx.number = kCallerTextQuiet;
  ctx.index = kCallerTextQuiet;
  ctx.association = &association;
  ctx.storage = &storage;
  ctx.values = &values;
  static const LoopRules rules{ObjectTable(), nullptr, &Ends};
  (void)RunStatementLoop(ctx, line, rules);

  RunContext fresh = ctx;
  fresh.status = kDone;
  for (const MacroQuoting quoting : {MacroQuoting::kPlain, MacroQuoting::kPath, MacroQuoting::kLua})
    for (const bool start : {false, true}) (void)ExpandMacros(fresh, line, quoting, start);
  (void)ExpandWords(fresh, line);

  const std::string path = ExpandMacros(fresh, "%i", MacroQuoting::kPath);
  Check(path.find_first_of("/\\") == std::string::npos && path != "." && path != "..");
  const std::string station_path = ExpandMacros(fresh, "a/%s/b", MacroQuoting::kPath);
  Check(station_path.starts_with("a/") && station_path.ends_with("/b") &&
        station_path.substr(2, station_path.size() - 4).find('/') == std::string::npos);
  const auto words = ExpandWords(fresh, "program %u %i");
  Check(words.size() == 3 && words[1] == calling && words[2] == patient);
  return 0;
}
