// Statements on files, images and programs. Operands come from the written statement and are
// expanded one by one: values in a file name cannot add folder levels, and values in a
// program's arguments stay inside their argument.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "codec/frames.h"
#include "codec/render.h"
#include "convert/macros.h"
#include "convert/statement_util.h"
#include "convert/statements.h"
#include "convert/upcalls.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/net/pdu_service.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/temp_file.h"
#include "runtime/text.h"

namespace tarvo::convert {
namespace {

void LogExecutes(RunContext& ctx, LogSink& sink, const Statement& s) {
  if (ctx.LogExecutes()) LogRun(ctx, sink, " executes: " + std::string(s.expanded) + "\n");
}

std::string PathOperand(RunContext& ctx, const Operands& operands, std::string_view text) {
  return NativePath(ExpandOperand(ctx, operands, text, MacroQuoting::kPath));
}

// The number after the option word `word` (" size ") anywhere in `text`.
std::optional<std::string_view> OptionValue(std::string_view text, std::string_view word) {
  // The word carries its blanks on both sides, so " size " does not match inside a longer word.
  // The result runs to the end of the text, and the number parsers stop by themselves at the next
  // option.
  const std::size_t at = text.find(word);
  if (at == std::string_view::npos) return std::nullopt;
  return text.substr(at + word.size());
}

// The fallback covers only a missing option word. In " size 512 gamma 2" the result is 512, but an
// option word followed by no number gives 0, because atoi does.
int IntOption(std::string_view text, std::string_view word, int fallback) {
  const auto value = OptionValue(text, word);
  return value ? std::atoi(std::string(*value).c_str()) : fallback;
}

// Runs a program from its argument vector and waits for it; false when it could not start.
bool RunProgram(RunContext& ctx, const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  auto process = platform::StartProcess(argv);
  if (!process) {
    ConsoleSink.Write("*** " + ctx.Prefix() + ": cannot start " + LogText(argv[0]) + "\n");
    return false;
  }
  (void)process->Wait(std::chrono::milliseconds(-1));
  // The exit status is not looked at: true means that the program was started and waited for, not
  // that it succeeded.
  return true;
}

// mkdir and rm: the path after the keyword, then `act` on it.
template <typename Act>
bool OnPath(RunContext& ctx, const Statement& s, Act act) {
  const Operands operands = AfterKeyword(s);
  if (ctx.LogExecutes()) LogRun(ctx, DebugSink, ": " + std::string(s.expanded) + "\n");
  act(PathOperand(ctx, operands, operands.text));
  return true;
}

constexpr std::string_view kImageOptions[] = {" level ", " window ", " frame ",
                                              " size ",  " gamma ",  " quality "};

}  // namespace

// The shared body of write and append. The content runs from the start of the operands, so the
// opening quote must already belong to the keyword. In `a" to /tmp/x` the separator is found at 1,
// the content is `a` and the file name starts at 1 + 5 = 6. Without a separator nothing is written
// or logged. failure_family only names the converter in the failure line.
void WriteOrAppend(RunContext& ctx, const Statement& s, bool append,
                   std::string_view failure_family) {
  const Operands operands = AfterKeyword(s);
  const std::string_view t = operands.text;
  std::size_t at = t.find("\" to ");
  if (at == std::string_view::npos) at = t.find("\" TO ");
  if (at == std::string_view::npos) return;
  // Content and file name are split before either is expanded, so a value that itself contains `"
  // to ` cannot move the boundary between them.
  const std::string content =
      ExpandOperand(ctx, operands, t.substr(0, at), MacroQuoting::kPlain, true);
  const std::string file = PathOperand(ctx, operands, t.substr(at + 5));
  LogExecutes(ctx, ConsoleSink, s);
  const bool ok =
      append ? platform::AppendToFile(file, content) : platform::WriteFileSafely(file, content);
  if (ok) return;
  ConsoleSink.Write("*** " + std::string(failure_family) + "converter" + std::to_string(ctx.index) +
                    "." + std::to_string(ctx.statement) +
                    (append ? ": Failed to append to file " : ": Failed to write to file ") +
                    LogText(file) + "\n");
}

bool WriteStatement(RunContext& ctx, const Statement& s) {
  WriteOrAppend(ctx, s, false, ctx.family);
  return true;
}

bool AppendStatement(RunContext& ctx, const Statement& s) {
  WriteOrAppend(ctx, s, true, "Import");
  return true;
}

// Gives false when the operands have no separator or the copy fails; CopyStatement drops that
// result and ends with true either way.
bool CopyFileOperand(RunContext& ctx, const Statement& s) {
  const Operands operands = AfterKeyword(s);
  std::string_view from_text, to_text;
  if (!SplitAtTo(operands.text, from_text, to_text)) return false;
  const std::string from = PathOperand(ctx, operands, from_text);
  std::string to = PathOperand(ctx, operands, to_text);
  LogExecutes(ctx, ConsoleSink, s);
  // A folder as target receives the file under the name of the current object's file, not under
  // the name in `from`. With "/out//" and an object file "/data/p/1.dcm", the trailing slashes go
  // first and "/1.dcm" is added, giving "/out/1.dcm".
  if (platform::IsFolder(to)) {
    while (to.size() > 1 && to.back() == '/') to.pop_back();
    const std::string file = ctx.values->ObjectFile();
    const std::size_t slash = file.rfind('/');
    if (slash != std::string::npos) to += file.substr(slash);
  }
  if (CopyFileContents(from, to)) return true;
  ConsoleSink.Write("*** Exportconverter" + std::to_string(ctx.index) + "." +
                    std::to_string(ctx.statement) + ": Failed to copy " + LogText(from) + " to " +
                    LogText(to) + "\n");
  return false;
}

bool CopyStatement(RunContext& ctx, const Statement& s) {
  (void)CopyFileOperand(ctx, s);
  return true;
}

bool SaveToStatement(RunContext& ctx, const Statement& s) {
  const Operands operands = AfterKeyword(s);
  std::string file = PathOperand(ctx, operands, operands.text);
  LogExecutes(ctx, ConsoleSink, s);
  DICOMDataObject* object = ctx.Object();
  if (!object) return true;
  // Saving gets a clone, so whatever it does to its object cannot reach the one that later
  // statements work on.
  auto copy = CloneDICOMObject(object);
  (void)SaveDICOMFile(file, copy.get());
  return true;
}

bool SaveFrameStatement(RunContext& ctx, const Statement& s) {
  const Operands operands = AfterKeyword(s);
  const std::size_t to = operands.text.find(" to ");
  if (to == std::string_view::npos) return true;
  // In `3 to /tmp/f.dcm` the separator is at 1, so the frame is 3 and the name starts at 1 + 4 =
  // 5. Text that is no number counts as frame 0.
  const int frame = std::atoi(ExpandOperand(ctx, operands, operands.text.substr(0, to)).c_str());
  std::string file = PathOperand(ctx, operands, operands.text.substr(to + 4));
  LogExecutes(ctx, ConsoleSink, s);
  DICOMDataObject* object = ctx.Object();
  if (!object) return true;
  // The frame is extracted from a clone, so the object of the run keeps all its frames for the
  // statements that follow.
  auto copy = CloneDICOMObject(object);
  (void)codec::ExtractFrame(*copy, frame);
  (void)SaveDICOMFile(file, copy.get());
  return true;
}

void SaveImage(RunContext& ctx, const Statement& s, bool quality_option) {
  const Operands operands = AfterKeyword(s);
  const std::string_view t = operands.text;
  // The name follows the first " as " of the statement, else its first " to " (the word may
  // stand right after the keyword).
  auto after_word = [&t](std::string_view word) {
    // Here the word opens the operands and has no blank before it, so the name starts after the
    // word and one blank; the search below also skips a leading blank, hence its + 2. In `as
    // /x.jpg level 40` the name starts at 2 + 1 = 3.
    if (t.starts_with(word) && t.size() > word.size() && t[word.size()] == ' ')
      return word.size() + 1;
    const std::size_t at = t.find(" " + std::string(word) + " ");
    return at == std::string_view::npos ? at : at + word.size() + 2;
  };
  std::size_t start = after_word("as");
  if (start == std::string_view::npos) start = after_word("to");
  if (start == std::string_view::npos) return;
  // The name ends where the options begin.
  std::size_t end = t.size();
  // The smallest position wins, so the options may come in any order. For `as /x.jpg level 40` the
  // name ends at 9, and the options keep their leading blank, which " level " needs to match. A
  // file name that contains one of these words between blanks is cut there.
  for (const std::string_view option : kImageOptions) {
    const std::size_t at = t.find(option, start);
    if (at != std::string_view::npos && at < end) end = at;
  }
  const std::string file = PathOperand(ctx, operands, t.substr(start, end - start));
  // Expanded only after the name has been cut off, so an option word inside a value cannot shorten
  // the file name.
  const std::string options = ExpandOperand(ctx, operands, t.substr(end));
  const int level = IntOption(options, " level ", 0);
  const int window = IntOption(options, " window ", 0);
  const int frame = IntOption(options, " frame ", 0);
  int size = IntOption(options, " size ", 4096);
  // Also catches the 0 of a " size " without a number.
  if (size < 10) size = 4096;
  const auto gamma_text = OptionValue(options, " gamma ");
  const float gamma = gamma_text ? std::strtof(std::string(*gamma_text).c_str(), nullptr) : 1.0F;
  // Without quality_option a written " quality " still ends the file name, but its number is
  // ignored and 95 is used.
  const int quality = quality_option ? IntOption(options, " quality ", 95) : 95;
  LogExecutes(ctx, DebugSink, s);
  DICOMDataObject* object = ctx.Object();
  if (!object) return;
  // Rendering reduces its object to one plain frame: it works on a copy.
  auto copy = CloneDICOMObject(object);
  // Characters 5 to 7 of the statement choose the format, as in one that begins `save bmp`.
  // Whatever is neither "bmp" nor "gif" is written as JPEG.
  const std::string kind = text::LowerAscii(std::string_view(s.expanded).substr(5, 3));
  if (kind == "bmp") {
    (void)codec::WriteBMP(copy, file, size, false, level, window, frame, gamma);
  } else if (kind == "gif") {
    (void)codec::WriteAnimatedGIF(copy, file, size, false, level, window, frame);
  } else {
    (void)codec::WriteJPEG(copy, file, size, false, level, window, frame, quality, gamma);
  }
}

bool SaveImageStatement(RunContext& ctx, const Statement& s) {
  SaveImage(ctx, s, false);
  return true;
}

// Passes the object through an outside program by way of a temporary file: a clone is saved, the
// program gets the path as its last argument and is expected to rewrite that file, and the file is
// read back over the object. The object is replaced only at the very end, so a failed save, start
// or read leaves it as it was.
bool ProcessWithStatement(RunContext& ctx, const Statement& s) {
  const Operands operands = AfterKeyword(s);
  if (ProgramFromValue(ctx, s, operands.text)) return true;
  DICOMDataObject* object = ctx.Object();
  if (!object) return true;
  std::string temp = NewTempFile(".dcm");
  // The path is added after the words have been expanded and split, so it stays one argument
  // whatever characters it holds.
  std::vector<std::string> argv = ExpandWords(ctx, operands.text);
  argv.push_back(temp);
  // Drops the 13 characters of "process with ", which the log line puts back in front.
  std::string shown(s.expanded.substr(13));
  if (shown.empty() || shown.back() != ' ') shown.push_back(' ');
  if (ctx.LogExecutes()) LogRun(ctx, ConsoleSink, " executes: process with " + shown + temp + "\n");
  auto copy = CloneDICOMObject(object);
  if (!SaveDICOMFile(temp, copy.get())) {
    ConsoleSink.Write("*** " + ctx.Prefix() + ": process with could not write " + temp + "\n");
    return true;
  }
  if (!RunProgram(ctx, argv)) return true;
  PDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);
  auto result = ReadDICOMFile(pdu, temp);
  if (!result || result->empty()) {
    // The object stays as it was rather than being lost.
    ConsoleSink.Write("*** " + ctx.Prefix() + ": process with left no readable object in " + temp +
                      "; object kept unchanged\n");
    return true;
  }
  *object = std::move(*result);
  return true;
}

bool ToMonoStatement(RunContext& ctx, const Statement& s) {
  if (ctx.LogExecutes()) LogRun(ctx, DebugSink, ": " + std::string(s.expanded) + "\n");
  if (DICOMDataObject* object = ctx.Object())
    (void)codec::CropAndToMono(*object, true, false, 0, 0, 0, 0);
  return true;
}

bool CropStatement(RunContext& ctx, const Statement& s) {
  if (ctx.LogExecutes()) LogRun(ctx, DebugSink, ": " + std::string(s.expanded) + "\n");
  // sscanf leaves the bounds it finds no number for untouched: "10,20" sets left and top, while
  // right and bottom stay 9999.
  int bounds[4] = {0, 0, 9999, 9999};  // left, top, right, bottom
  (void)std::sscanf(std::string(s.expanded.substr(5)).c_str(), "%d,%d,%d,%d", &bounds[0],
                    &bounds[1], &bounds[2], &bounds[3]);
  // The statement lists left, top, right, bottom, but the call takes the two horizontal bounds
  // first: "10,20,100,200" is passed as 10, 100, 20, 200.
  if (DICOMDataObject* object = ctx.Object())
    (void)codec::CropAndToMono(*object, false, true, bounds[0], bounds[2], bounds[1], bounds[3]);
  return true;
}

// Blocks the converter until the program ends. Unlike "process with", it needs no object and reads
// nothing back.
bool SystemStatement(RunContext& ctx, const Statement& s) {
  const Operands operands = AfterKeyword(s);
  if (ProgramFromValue(ctx, s, operands.text)) return true;
  if (ctx.LogExecutes()) LogRun(ctx, DebugSink, ": " + std::string(s.expanded) + "\n");
  (void)RunProgram(ctx, ExpandWords(ctx, operands.text));
  return true;
}

bool MkdirStatement(RunContext& ctx, const Statement& s) {
  return OnPath(ctx, s, [](const std::string& path) { (void)platform::MakeFolders(path); });
}

bool RmStatement(RunContext& ctx, const Statement& s) {
  return OnPath(ctx, s, [](const std::string& path) { (void)platform::RemoveFile(path); });
}

bool DelayedJobStatement(RunContext& ctx, const Statement& s) {
  QueueDelayedJob(ctx, s);
  return true;
}

}  // namespace tarvo::convert
