// One converter run as its statements see it: who runs (family, number, statement index), on
// what (object, host association), where the macro values come from, and whether "executes"
// lines are written. The import interpreter (ExecuteConverter) and the export interpreter run
// the same statement loop, expander and statements over this context; they differ in the
// MacroValues they supply and the statement table they pass.
#pragma once

#include <string>
#include <string_view>

#include "convert/converter.h"

namespace tarvo {

class DICOMCommandObject;
class DICOMDataObject;
class ExtendedPDU_Service;
class LogSink;
}  // namespace tarvo

namespace tarvo::convert {

// Where the macros of a run read their values, and the object the statements work on.
class MacroValues {
 public:
  virtual ~MacroValues() = default;
  // The object of the run; may read it first (export runs read the stored file on first use).
  // Null when there is none or it cannot be read.
  virtual DICOMDataObject* Object() = 0;
  virtual std::string Modality() = 0;        // %m
  virtual std::string StationName() = 0;     // %s
  virtual std::string SOPInstanceUID() = 0;  // %o
  virtual std::string PatientID() = 0;       // %i
  virtual std::string CalledAE() = 0;        // %c, trailing blanks removed
  virtual std::string CallingAE() = 0;       // %u, trailing blanks removed
  // The object's full file name (%f; %p, %b and copy's folder case derive from it), computed at
  // the first use of the run and kept; empty while it cannot be computed.
  virtual std::string ObjectFile() = 0;
  // Whether %q and the value slots %x, %y, %z exist in this run (export runs: no).
  virtual bool HasLookupsAndSlots() { return true; }
};

struct RunContext {
  std::string_view family;  // "Import", "Query", ..., "Export": the log lines' prefix
  int number = 0;           // as given: a converter number, or kCallerText / kCallerTextQuiet
  int index = 0;            // FamilyIndex(number), shown in log lines
  int statement = 0;        // index of the statement in the line, skipped ones included
  int status = kDone;       // ConverterStatus of the run so far
  bool end_run = false;     // set by a statement that ends the run at once
  DICOMCommandObject* command = nullptr;       // may be null
  ExtendedPDU_Service* association = nullptr;  // host: titles, Lua state, value slots; may be null
  std::string* storage = nullptr;  // receives a "storage" statement's device; may be null
  MacroValues* values = nullptr;   // never null while a run is going

  DICOMDataObject* Object() const { return values ? values->Object() : nullptr; }
  // The log gate: "executes" lines only for numbers from -1 up; "***" lines always.
  bool LogExecutes() const { return number >= kCallerText; }
  // "Importconverter3.2": family, "converter", index, '.', statement index.
  std::string Prefix() const;
};

// A statement: as written in the line (without a leading brace and its blanks), after macro
// expansion, and the keyword of the table entry that the loop matched on `written` (empty for
// a statement without one). The keyword is always read from the written text, so no value
// can choose it; operands that must keep values out of code or paths are read from `written`
// after the keyword and expanded one by one by the statement itself.
struct Statement {
  std::string_view written;
  std::string_view expanded;
  std::string_view keyword;
};

// Writes "PREFIX" + `rest` on `sink` (rest is taken as text, never as a format).
void LogRun(const RunContext& ctx, LogSink& sink, std::string_view rest);

}  // namespace tarvo::convert
