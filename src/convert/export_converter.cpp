#include "convert/export_converter.h"

#include <array>
#include <memory>
#include <optional>

#include "codec/recompress.h"
#include "convert/converter.h"
#include "convert/forward.h"
#include "convert/interpreter.h"
#include "convert/macros.h"
#include "convert/statement_util.h"
#include "convert/statements.h"
#include "convert/upcalls.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/tags.h"
#include "platform/process.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"
#include "runtime/text.h"
#include "store/filter.h"

namespace tarvo::convert {
namespace {

// The macro values of an export run: the entry's texts, the object read from the stored file
// when a statement first needs it (and again after it was dropped).
class ExportValues : public MacroValues {
 public:
  ExportValues(const ExportEntryFields& fields, ExportChannels& channels)
      : fields_(fields), channels_(channels) {}

  DICOMDataObject* Object() override {
    if (!object_ && !tried_) {
      object_ = LoadDICOMFile(NativePath(fields_.file));
      tried_ = !object_;
    }
    return object_.get();
  }
  std::string Modality() override { return fields_.modality; }
  std::string StationName() override { return fields_.station; }
  std::string SOPInstanceUID() override { return fields_.sop; }
  std::string PatientID() override { return fields_.patient; }
  std::string CalledAE() override { return Title(fields_.called); }
  std::string CallingAE() override { return Title(fields_.calling); }
  std::string ObjectFile() override { return fields_.file; }
  bool HasLookupsAndSlots() override { return false; }

  // Forgets the object, so the next statement that needs it reads the file again.
  void Drop() {
    object_.reset();
    tried_ = false;
  }
  std::unique_ptr<DICOMDataObject>& Owned() {
    (void)Object();
    return object_;
  }

  const ExportEntryFields& fields() const { return fields_; }
  ExportChannels& channels() { return channels_; }
  std::optional<int> result;  // set by a statement that ends the run with a result

 private:
  static std::string Title(const std::string& title) {
    if (!title.empty() && static_cast<unsigned char>(title[0]) > ' ') {
      return std::string(text::TrimRight(title, " "));
    }
    return title;
  }

  const ExportEntryFields& fields_;
  ExportChannels& channels_;
  std::unique_ptr<DICOMDataObject> object_;
  bool tried_ = false;
};

ExportValues& Values(RunContext& ctx) { return static_cast<ExportValues&>(*ctx.values); }

void EndRun(RunContext& ctx, int result) {
  Values(ctx).result = result;
  ctx.end_run = true;
}

void Defer(RunContext& ctx) {
  DebugSink.Printf("Exportconverter%d.%d: defer\n", ctx.index, ctx.statement);
  ResetExportRetries(ctx.index);
  EndRun(ctx, 1);
}

std::string ExportPrefix(const RunContext& ctx) {
  return "ExportConverter" + std::to_string(ctx.index) + "." + std::to_string(ctx.statement);
}

// The export forward: statement i uses channel i and level slot i; beyond the 20th statement
// channel 0, as the converter forward does.
bool ExportForward(RunContext& ctx, const Statement& s) {
  ExportValues& values = Values(ctx);
  const auto read = ReadForwardStatement(ctx, s);
  if (!read) return true;
  const ForwardOptions& options = *read;
  const ForwardAddress address = ResolveForwardDestination(options, false);
  const std::string prefix = ExportPrefix(ctx);
  const std::string& file = values.fields().file;
  ConsoleSink.Write(prefix + ": forward " + file + " to " + LogText(options.destination) + "\n");

  std::unique_ptr<DICOMDataObject>& object = values.Owned();
  if (!object) {
    ConsoleSink.Write("*** " + prefix + ": Forward failed to load DICOM object " + file + "\n");
    EndRun(ctx, 0);
    return true;
  }
  const std::size_t index = ctx.statement < kExportChannels ? std::size_t(ctx.statement) : 0;
  ExportChannels& channels = values.channels();
  ChannelUse use{channels.channels[index],
                 channels.levels[index],
                 channels.peers[index],
                 channels.channels[0],
                 nullptr,
                 prefix,
                 "forward"};
  const ChannelSend sent = SendOnChannel(use, object, options, address, ctx.command);
  values.Drop();
  if (sent == ChannelSend::kNoSOPClass)
    ConsoleSink.Write("*** " + prefix + ": Forward failed because SopClass is missing in " + file +
                      "\n");
  // The run's result: 1 has the queue try the object again later.
  if (sent == ChannelSend::kConnectFailed) EndRun(ctx, 1);
  if (sent == ChannelSend::kNoSOPClass || sent == ChannelSend::kNotAccepted) EndRun(ctx, 0);
  if (sent == ChannelSend::kSendFailed)
    EndRun(ctx, GetMainIniInt("RetryForwardFailed", "0") != 0 ? 1 : 0);
  return true;
}

bool ExportWrite(RunContext& ctx, const Statement& s) {
  WriteOrAppend(ctx, s, false, "Export");
  return true;
}
bool ExportAppend(RunContext& ctx, const Statement& s) {
  WriteOrAppend(ctx, s, true, "Export");
  return true;
}
bool ExportCopy(RunContext& ctx, const Statement& s) {
  if (CopyFileOperand(ctx, s)) ++Statistics().ImagesCopied;
  return true;
}
bool ExportSaveTo(RunContext& ctx, const Statement& s) {
  (void)SaveToStatement(ctx, s);
  Values(ctx).Drop();
  return true;
}
bool ExportSaveFrame(RunContext& ctx, const Statement& s) {
  (void)SaveFrameStatement(ctx, s);
  Values(ctx).Drop();
  return true;
}
bool ExportSaveImage(RunContext& ctx, const Statement& s) {
  SaveImage(ctx, s, true);
  return true;
}
bool ExportLua(RunContext& ctx, const Statement& s) {
  if (!LuaStatement(ctx, s)) return false;
  if (ctx.status == kDefer) Defer(ctx);
  return true;
}
bool ExportDefer(RunContext& ctx, const Statement&) {
  Defer(ctx);
  return true;
}
bool ExportNop(RunContext& ctx, const Statement& s) {
  ConsoleSink.Printf("Exportconverter%d.%d: %s\n", ctx.index, ctx.statement,
                     LogText(s.expanded).c_str());
  return true;
}

// A statement without a keyword is a program. With a macro in it, its words (split as written,
// each expanded on its own, so a value never becomes a word or an option of its own) start a
// program that is not waited for; without one, the program gets the file as its one argument
// and is waited for.
bool ExportCommandLine(RunContext& ctx, const Statement& s) {
  ExportValues& values = Values(ctx);
  if (ProgramFromValue(ctx, s, s.written)) return true;
  if (s.written.find('%') != std::string_view::npos) {
    ConsoleSink.Printf("Exportconverter%d.%d executes: %s\n", ctx.index, ctx.statement,
                       LogText(s.expanded).c_str());
    const std::vector<std::string> argv = ExpandWords(ctx, s.written);
    if (argv.empty() || !platform::StartDetachedProcess(argv)) {
      ConsoleSink.Printf("***Exportconverter%d: Spawning '%s' failed (argv=%s)\n", ctx.index,
                         LogText(s.expanded).c_str(), values.fields().file.c_str());
    }
  } else {
    std::vector<std::string> argv = ExpandWords(ctx, s.written);
    argv.push_back(values.fields().file);
    auto process = platform::StartProcess(argv);
    if (!process) {
      ConsoleSink.Printf("***Exportconverter%d: Spawning '%.*s' failed (argv=%s)\n", ctx.index,
                         static_cast<int>(s.written.size()), s.written.data(),
                         values.fields().file.c_str());
    } else {
      (void)process->Wait(std::chrono::milliseconds(-1));
    }
  }
  ++Statistics().ImagesExported;
  return true;
}

constexpr std::array kExportTable = {
    StatementEntry{"forward to ", ExportForward},
    StatementEntry{"forward compressed as ", ExportForward},
    StatementEntry{"write \"", ExportWrite},
    StatementEntry{"append \"", ExportAppend},
    StatementEntry{"copy ", ExportCopy},
    StatementEntry{"save to ", ExportSaveTo},
    StatementEntry{"save frame ", ExportSaveFrame},
    StatementEntry{"save bmp ", ExportSaveImage},
    StatementEntry{"save gif ", ExportSaveImage},
    StatementEntry{"save jpg ", ExportSaveImage},
    StatementEntry{"lua \"", ExportLua},
    StatementEntry{"lua:", ExportLua},
    StatementEntry{"ifnotempty \"", IfStatement},
    StatementEntry{"ifempty \"", IfStatement},
    StatementEntry{"ifequal \"", IfStatement},
    StatementEntry{"ifnotequal \"", IfStatement},
    StatementEntry{"ifmatch \"", IfStatement},
    StatementEntry{"ifnotmatch \"", IfStatement},
    StatementEntry{"ifnumequal \"", IfStatement},
    StatementEntry{"ifnumnotequal \"", IfStatement},
    StatementEntry{"ifnumgreater \"", IfStatement},
    StatementEntry{"ifnumless \"", IfStatement},
    StatementEntry{"between \"", IfStatement},
    StatementEntry{"prefetch", DelayedJobStatement},
    StatementEntry{"forward patient ", DelayedJobStatement},
    StatementEntry{"forward study ", DelayedJobStatement},
    StatementEntry{"forward series ", DelayedJobStatement},
    StatementEntry{"forward image ", DelayedJobStatement},
    StatementEntry{"get patient ", DelayedJobStatement},
    StatementEntry{"get study ", DelayedJobStatement},
    StatementEntry{"get series ", DelayedJobStatement},
    StatementEntry{"get image ", DelayedJobStatement},
    StatementEntry{"delete patient ", DelayedJobStatement},
    StatementEntry{"delete patient", DelayedJobStatement, true},
    StatementEntry{"delete study", DelayedJobStatement},
    StatementEntry{"delete series", DelayedJobStatement},
    StatementEntry{"delete image", DelayedJobStatement},
    StatementEntry{"process patient ", DelayedJobStatement},
    StatementEntry{"process study ", DelayedJobStatement},
    StatementEntry{"process series ", DelayedJobStatement},
    StatementEntry{"process image ", DelayedJobStatement},
    StatementEntry{"merge study ", DelayedJobStatement},
    StatementEntry{"submit patient ", DelayedJobStatement},
    StatementEntry{"submit study ", DelayedJobStatement},
    StatementEntry{"submit series ", DelayedJobStatement},
    StatementEntry{"submit image ", DelayedJobStatement},
    StatementEntry{"submit2 patient ", DelayedJobStatement},
    StatementEntry{"submit2 study ", DelayedJobStatement},
    StatementEntry{"submit2 series ", DelayedJobStatement},
    StatementEntry{"submit2 image ", DelayedJobStatement},
    StatementEntry{"preretrieve ", DelayedJobStatement},
    StatementEntry{"system ", SystemStatement},
    StatementEntry{"mkdir ", MkdirStatement},
    StatementEntry{"rm ", RmStatement},
    StatementEntry{"testmode ", TestModeStatement},
    StatementEntry{"nop", ExportNop},
    StatementEntry{"stop", StopStatement},
    StatementEntry{"return", ReturnStatement},
    StatementEntry{"call ", CallStatement},
    StatementEntry{"silentstop", SilentStopStatement},
    StatementEntry{"defer", ExportDefer},
};

bool EndsExportLine(int status) { return status == kStop || status == kReturn; }

const LoopRules kExportRules{kExportTable, ExportCommandLine, EndsExportLine};

// Filters of converter n; false when one does not match (or its setting is empty).
bool FiltersMatch(int n, const ExportEntryFields& fields) {
  const std::string index = std::to_string(n);
  const struct {
    const char* key;
    std::size_t size;
    const std::string& value;
  } filters[] = {{"ExportModality", 64, fields.modality},
                 {"ExportStationName", 64, fields.station},
                 {"ExportCallingAE", 18, fields.calling},
                 {"ExportCalledAE", 18, fields.called}};
  for (const auto& filter : filters) {
    const std::string text = GetMainIni(std::string(filter.key) + index, "*", filter.size);
    if (text.empty() || !MatchFilter(filter.value, text)) return false;
  }
  std::string condition = GetMainIni("ExportFilter" + index, "*", 510);
  if (!condition.empty() && condition[0] != '*') {
    const int limit = GetMainIniInt("TruncateFieldNames", kTruncateFieldNamesDefault);
    if (!TestFilter(condition, fields.sop, limit, fields.patient)) return false;
  }
  return true;
}

}  // namespace

int ExecuteExportConverter(const ExportEntryFields& fields, ExportChannels& channels) {
  const int n = fields.number;
  ExtendedPDU_Service& host = channels.channels[0];
  host.SetCallingAETitle(fields.calling.c_str());
  host.SetCalledAETitle(fields.called.c_str());
  ExportValues values(fields, channels);
  RunContext ctx;
  ctx.family = "Export";
  ctx.number = n;
  ctx.index = n;
  ctx.association = &host;
  ctx.values = &values;

  std::string line = fields.text;
  if (line.empty()) {
    if (MainSection().empty()) return 0;
    const std::string key = "ExportConverter" + std::to_string(n);
    const std::string lua = GetIniString("lua", key, "", ConfigFile(), 512);
    if (!lua.empty()) {
      ConverterScriptData data;
      data.association = &host;
      data.object = values.Object();
      data.number = n;
      data.modality = fields.modality;
      data.station = fields.station;
      data.sop = fields.sop;
      data.patient = fields.patient;
      data.result = kDone;
      RunLua(&host, lua, data);
      if (data.result != kDefer) return 0;
      DebugSink.Printf("Exportconverter%d.%d: defer\n", n, -1);
      ResetExportRetries(n);
      return 1;
    }
    if (!FiltersMatch(n, fields)) return 0;
    line = GetMainIni(key, "", 512);
    if (line.empty()) return 0;
  }
  (void)RunStatementLoop(ctx, line, kExportRules);
  return values.result.value_or(0);
}

}  // namespace tarvo::convert
