/*
 * Turns queueing statements such as forward, get, delete, merge, submit and process into jobs that
 * run later. QueueDelayedJobStatement parses a statement and copies the identifiers it needs from
 * the object, and EnqueueDelayedJob writes the job as a fixed-size record into one shared queue.
 * That queue is given DelayedJobReady, which says how long a record must still wait, and
 * ProcessDelayedJob, which decodes it and does the work. Encoding and decoding must stay mirror
 * images, and so must QuoteCommandWords and CommandWords, which carry a command through the
 * record.
 */
#include "convert/delayed_jobs.h"

#include <array>
#include <cstring>
#include <ctime>

#include "archival/prefetch.h"
#include "convert/converter.h"
#include "convert/macros.h"
#include "convert/queue_setup.h"
#include "convert/statement_util.h"
#include "convert/upcalls.h"
#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "query/clients.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/run_mode.h"
#include "runtime/settings.h"
#include "runtime/text.h"
#include "store/storage_service.h"
#include "uidmods/batch.h"
#include "uidmods/export.h"
#include "uidmods/merge.h"

namespace tarvo::convert {
namespace {

// The place of one text in the record. It takes chars + 1 bytes, the extra one for the ending
// zero: kKey fills bytes 0 to 64, so kVerb starts at 65.
struct Field {
  std::size_t offset, chars;
};
// kCommand lies over the fields from kCompression into kScript, so a record holds either those or
// a command, never both; the verb tells which.
constexpr Field kKey{0, 64}, kVerb{65, 16}, kAE{82, 17}, kStudy{100, 64}, kSeries{165, 64},
    kCompression{230, 25}, kModality{256, 19}, kDate{276, 23}, kSop{300, 64}, kSelector{366, 128},
    kText{500, 64}, kScript{570, 400}, kCommand{230, 360};
constexpr std::size_t kDelayAt = 992, kQueuedAt = 996;
// How many leading bytes are compared to find a job that is already queued. 992 stops just before
// the delay and the queueing time, so a repeated job is recognised although its time differs; 230
// ends after the series field.
constexpr std::size_t kKeyLength = 992, kProcessKeyLength = 230;

void Put(std::span<std::byte> entry, Field f, std::string_view text) {
  PutField(entry, f.offset, f.chars + 1, text);
}
std::string Get(std::span<const std::byte> entry, Field f) {
  return std::string(GetField(entry, f.offset, f.chars));
}
// Lowest byte first on any machine: 300 (0x12C) is stored as 2C 01 00 00.
void PutU32(std::span<std::byte> entry, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) entry[at + i] = static_cast<std::byte>(value >> (8 * i));
}
std::uint32_t GetU32(std::span<const std::byte> entry, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::to_integer<std::uint32_t>(entry[at + i]) << (8 * i);
  return value;
}

bool IsProcess(std::string_view verb) { return text::StartsWithNoCase(verb, "process "); }

// The association that queued scripts and merges run with, as they have no caller's association.
// It is made at the first call and never deleted, so it outlives the static objects destroyed at
// exit.
ExtendedPDU_Service& Host() {
  static ExtendedPDU_Service* host = [] {
    auto* made = new ExtendedPDU_Service();
    made->SetCallingAETitle("prefetch");
    made->SetCalledAETitle("prefetch");
    return made;
  }();
  return *host;
}

QueueHolder& Holder() {
  static QueueHolder holder;
  return holder;
}

std::string Word(std::string_view text) { return std::string(text.substr(0, text.find(' '))); }

// "%04d%02d%02d" of local time `seconds`.
std::string DateText(std::int64_t seconds) {
  const std::tm t = platform::LocalTime(seconds);
  char out[40];  // room for any int, so the compiler sees no cut
  std::snprintf(out, sizeof out, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return out;
}

// The range of "now n[+m]" or "age n[+m]" from `base`; the sign of m is looked for only in the
// word of n.
std::string DateRange(std::string_view word, std::int64_t base) {
  // "-7" gives n = -7 and m = 0: from seven days before the base up to the base. The search for
  // m's sign starts at the second character, or the minus of "-7" itself would be taken for it.
  const int n = IniNumber(word);
  int m = 0;
  if (word.size() > 1) {
    const std::string_view after = word.substr(1);
    auto sign = after.find('+');
    if (sign == std::string_view::npos) sign = after.find('-');
    if (sign != std::string_view::npos) m = IniNumber(after.substr(sign));
  }
  return DateText(base + std::int64_t{n} * 86400) + "-" + DateText(base + std::int64_t{m} * 86400);
}

// Noon of a DICOM date in local time; 0 when it is not one.
std::int64_t DateBase(std::string_view date) {
  if (date.size() < 8) return 0;
  std::tm t{};
  t.tm_year = IniNumber(date.substr(0, 4)) - 1900;
  t.tm_mon = IniNumber(date.substr(4, 2)) - 1;
  t.tm_mday = IniNumber(date.substr(6, 2));
  // Whole days of 86400 seconds are added to this time later; from noon, an hour gained or lost by
  // a clock change still lands on the right date. With tm_isdst = -1 mktime works out whether
  // summer time applies.
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(MakeTimeFromTm(&t));
}

std::string ElementText(DICOMDataObject* object, Tag t) {
  if (!object) return {};
  const VR* vr = object->GetVR(t);
  if (!vr || !vr->Data || vr->Length == 0) return {};
  // Cut to 64 bytes, as wide as the record's UID fields. DICOM pads values to an even length with
  // a blank or a zero byte, which the loop below takes off.
  std::string value(static_cast<const char*>(vr->Data), std::min<std::size_t>(vr->Length, 64));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
  return value;
}

// A Lua string literal of any bytes: every byte as a decimal escape.
std::string LuaLiteral(std::string_view text) {
  std::string out = "\"";
  // The escapes need no padding to three digits, because each is followed by a backslash or the
  // closing quote and no digit can run into it: the text a1 becomes \97\49.
  for (const unsigned char c : text) out += "\\" + std::to_string(c);
  return out + "\"";
}

// A first word ending in .lua with further words after it runs as a script on the shared host;
// other commands start as a detached program. For "a.lua 1  2" the script reads "1 2" in
// command_line, the words joined again with single blanks.
void RunProcessCommand(const std::string& command) {
  const std::vector<std::string> words = CommandWords(command);
  if (words.empty()) return;
  if (words.size() > 1 && text::EndsWithNoCase(words[0], ".lua")) {
    ExtendedPDU_Service& host = Host();
    std::string rest;
    for (std::size_t i = 1; i < words.size(); ++i) rest += (i > 1 ? " " : "") + words[i];
    ConverterScriptData data;
    data.association = &host;
    RunLua(&host, "", data);
    SetLuaGlobal(&host, "command_line", rest);
    SetLuaGlobal(&host, "version", kVersionText);
    DICOMDataObject empty;
    data.object = &empty;
    RunLua(&host, "dofile(" + LuaLiteral(words[0]) + ")", data);
    return;
  }
  if (!platform::StartDetachedProcess(words))
    ConsoleSink.Printf("***Failed to create process %s\n", LogText(words[0]).c_str());
}

// Gives the shared fields their meaning for a move: selector is the image type, text the series
// description. Source and destination are left to the caller, since forward and get fill them in
// opposite ways.
CMoveRequest MoveOf(const DelayedJobFields& job) {
  CMoveRequest move;
  move.patient_id = job.patient;
  move.study = job.study;
  move.series = job.series;
  move.compression = job.compression;
  move.modality = job.modality;
  move.study_date = job.date;
  move.sop_instance = job.sop;
  move.image_type = job.selector;
  move.series_description = job.text;
  move.script = job.script;
  return move;
}

}  // namespace

void EncodeDelayedJob(const DelayedJobFields& job, std::span<std::byte> entry) {
  // The gaps between fields and the bytes behind short texts lie within the compared key, so
  // leftovers there would make equal jobs look different.
  std::fill(entry.begin(), entry.end(), std::byte{0});
  Put(entry, kKey, job.patient);
  Put(entry, kVerb, job.verb);
  Put(entry, kAE, job.ae);
  Put(entry, kStudy, job.study);
  Put(entry, kSeries, job.series);
  if (IsProcess(job.verb)) {
    Put(entry, kCommand, job.command);
  } else {
    Put(entry, kCompression, job.compression);
    Put(entry, kModality, job.modality);
    Put(entry, kDate, job.date);
    Put(entry, kSop, job.sop);
    Put(entry, kSelector, job.selector);
    Put(entry, kText, job.text);
    Put(entry, kScript, job.script);
  }
  PutU32(entry, kDelayAt, static_cast<std::uint32_t>(job.delay));
  PutU32(entry, kQueuedAt, job.queued);
}

DelayedJobFields DecodeDelayedJob(std::span<const std::byte> entry) {
  DelayedJobFields job;
  job.patient = Get(entry, kKey);
  job.verb = Get(entry, kVerb);
  job.ae = Get(entry, kAE);
  job.study = Get(entry, kStudy);
  job.series = Get(entry, kSeries);
  // The verb has to be read before this point: it decides what the bytes from 230 on mean, by the
  // same test that EncodeDelayedJob uses.
  if (IsProcess(job.verb)) {
    job.command = Get(entry, kCommand);
  } else {
    job.compression = Get(entry, kCompression);
    job.modality = Get(entry, kModality);
    job.date = Get(entry, kDate);
    job.sop = Get(entry, kSop);
    job.selector = Get(entry, kSelector);
    job.text = Get(entry, kText);
    job.script = Get(entry, kScript);
  }
  job.delay = static_cast<std::int32_t>(GetU32(entry, kDelayAt));
  job.queued = GetU32(entry, kQueuedAt);
  return job;
}

ProcessingQueue& DelayedJobQueue() {
  return Holder().Get([] {
    (void)Host();
    QueueOptions options = QueueOptionsFor(kDelayedJobSize, "DelayedFetchForwardFailures");
    options.process = ProcessDelayedJob;
    options.ready_in_ms = DelayedJobReady;
    // A job of an empty patient ID starts with a zero byte: the zero after the key says done.
    options.done_mark_at = kKey.chars;
    options.max_retries = GetMainIniInt("MaximumDelayedFetchForwardRetries", "0");
    return ProcessingQueue::Create(std::move(options));
  });
}

PushResult EnqueueDelayedJob(DelayedJobFields job) {
  ProcessingQueue& queue = DelayedJobQueue();
  // A delay of 0 stands for "not given", so an explicit "after 0" gets ForwardCollectDelay as
  // well.
  if (job.delay == 0) job.delay = CurrentSettings()->ForwardCollectDelay;
  job.queued = static_cast<std::uint32_t>(platform::WallTime());
  std::array<std::byte, kDelayedJobSize> entry{};
  EncodeDelayedJob(job, entry);
  const PushResult result =
      queue.PushUnique(entry, IsProcess(job.verb) ? kProcessKeyLength : kKeyLength);
  if (result == PushResult::kFull) {
    ConsoleSink.Printf("*** Delayed job queue full: %s of patient %s lost\n", job.verb.c_str(),
                       LogText(job.patient).c_str());
  }
  return result;
}

std::int64_t DelayedJobReady(std::span<const std::byte> entry) {
  // Queued at 1000 with a delay of 60, a job is due at 1060; asked at 1050, the answer is 10000
  // milliseconds. A negative delay wraps in 32 bits to a moment before the queueing, so the job is
  // ready at once.
  const std::uint32_t due = GetU32(entry, kQueuedAt) + GetU32(entry, kDelayAt);
  const std::uint32_t now = static_cast<std::uint32_t>(platform::WallTime());
  if (now >= due) return 0;
  return std::int64_t{due - now} * 1000;
}

// Answers 1, for another try, just when IssueCMove returns 2; everything else is finished with 0.
// The verb still carries the start of its level word ("forward stu"), so the tests are on
// prefixes, and their blank keeps "submit " from matching "submit2".
int ProcessDelayedJob(std::span<std::byte> entry) {
  const DelayedJobFields job = DecodeDelayedJob(entry);
  const std::string_view verb = job.verb;
  const std::string own = CurrentSettings()->MyACRNema;
  if (text::StartsWithNoCase(verb, "prefetch")) {
    (void)PrefetchPatientData(job.patient, 0);
    return 0;
  }
  if (text::StartsWithNoCase(verb, "forward ")) {
    CMoveRequest move = MoveOf(job);
    move.source = own;
    move.destination = job.ae;
    move.message_id = 5;
    return IssueCMove(move) == 2 ? 1 : 0;
  }
  // The forward move with its ends swapped: job.ae is the source and this server the destination.
  if (text::StartsWithNoCase(verb, "preretrieve") || text::StartsWithNoCase(verb, "get ")) {
    CMoveRequest move = MoveOf(job);
    move.source = job.ae;
    move.destination = own;
    move.message_id = kOwnMoveWithoutConverters;
    return IssueCMove(move) == 2 ? 1 : 0;
  }
  // Deletions, merges and submissions are never retried: their results are not looked at.
  if (text::StartsWithNoCase(verb, "delete ")) {
    (void)DeleteImagesByKeys(job.patient, job.study, job.series, job.modality, job.date, job.sop,
                             job.selector);
  } else if (text::StartsWithNoCase(verb, "merge ")) {
    (void)MergeStudiesOrSeries("local", job.patient, job.study, job.modality, job.text, job.script,
                               &Host());
  } else if (text::StartsWithNoCase(verb, "submit ") || text::StartsWithNoCase(verb, "submit2 ")) {
    const std::optional<std::string> script =
        job.script.empty() ? std::nullopt : std::optional<std::string>(job.script);
    if (text::StartsWithNoCase(verb, "submit ")) {
      ExportImages(job.patient, job.study, job.series, job.sop, script, "sftp", job.selector, 0,
                   job.text, 0);
    } else {
      // The command is kept as words (see Submit2Command): no shell sees its values.
      ExportImagesToProgram(job.patient, job.study, job.series, job.sop, script, job.selector,
                            CommandWords(job.text), 0);
    }
  } else if (IsProcess(verb)) {
    RunProcessCommand(job.command);
  }
  return 0;
}

// Reads a statement without touching the object. "forward study after 60 to X" gives the verb
// "forward stu", the selection "study", a delay of 60 and the ae X. Operands are expanded one by
// one, script text is not, and the *_written fields keep what the caller must see before
// expansion. A repeated option overwrites the earlier one.
DelayedJobParse ParseDelayedJob(std::string_view statement, std::string_view study_date,
                                std::int64_t today, const OperandExpander& expand) {
  const auto operand = [&expand](std::string_view word) {
    return expand ? expand(word) : std::string(word);
  };
  DelayedJobParse out;
  DelayedJobFields& job = out.job;
  const std::size_t blank = statement.find(' ');
  const std::string_view command = statement.substr(0, blank);
  std::string_view rest = blank == std::string_view::npos ? "" : statement.substr(blank + 1);
  const std::string level = Word(rest);
  out.selection = level;
  job.verb = (std::string(command) + " " + level).substr(0, 11);
  // The level word has to go before options are searched for: in "study to X" the search would
  // otherwise take "study " for the option and "to" for its UID.
  rest.remove_prefix(std::min(rest.size(), level.size()));

  enum Kind { kWord, kRest, kBracket, kQuotedRest };
  struct Option {
    std::string_view keyword;
    Kind kind;
    std::string* field;
    const char* selection;  // null: unchanged
  };
  std::string after, now, age;
  // The first match wins, so "command [" must stand before "command ", and the quoted script
  // before the plain one. Several keywords may fill one field, such as text. The last column
  // replaces the selection: after "date" it no longer names a level, so the object's UIDs are not
  // added, while imagetype and seriesdesc keep the study's.
  const Option options[] = {
      {"compressed as ", kWord, &job.compression, nullptr},
      {"to ", kWord, &job.ae, nullptr},
      {"from ", kWord, &job.ae, nullptr},
      {"after ", kWord, &after, nullptr},
      {"by ", kRest, &job.ae, nullptr},
      {"date ", kWord, &job.date, "selection"},
      {"now ", kWord, &now, "selection"},
      {"age ", kWord, &age, "selection"},
      {"modality ", kWord, &job.modality, "selection"},
      {"sop ", kWord, &job.sop, "selection"},
      {"imagetype ", kWord, &job.selector, "study"},
      {"split ", kWord, &job.selector, nullptr},
      {"target ", kWord, &job.selector, nullptr},
      {"seriesdesc ", kWord, &job.text, "study"},
      {"password ", kWord, &job.text, nullptr},
      {"command [", kBracket, &job.text, nullptr},
      {"command ", kWord, &job.text, nullptr},
      {"script \"", kQuotedRest, &job.script, nullptr},
      {"script ", kRest, &job.script, nullptr},
      {"series ", kWord, &job.series, "selection"},
      {"study ", kWord, &job.study, "selection"},
  };
  std::size_t at = 0;
  bool ended = false;
  while (at < rest.size() && !ended) {
    const Option* found = nullptr;
    for (const Option& option : options) {
      if (text::StartsWithNoCase(rest.substr(at), option.keyword)) {
        found = &option;
        break;
      }
    }
    if (!found) {
      ++at;
      continue;
    }
    std::string_view value = rest.substr(at + found->keyword.size());
    std::size_t used = value.size();
    bool code = false;  // a script: converter text, never expanded here
    switch (found->kind) {
      case kWord:
        used = std::min(value.find(' '), value.size());
        value = value.substr(0, used);
        break;
      case kBracket:
        used = std::min(value.find(']'), value.size());
        value = value.substr(0, used);
        if (used < rest.size()) ++used;
        break;
      // Takes all that is left of the statement, so words in a program's arguments or a script
      // that look like options stay text. Such an option must therefore come last.
      case kRest:
        ended = true;
        if (found->field == &job.ae) out.by_written = std::string(value);
        code = found->field == &job.script;
        break;
      case kQuotedRest:
        ended = true;
        code = true;
        if (!value.empty() && value.back() == '"') value.remove_suffix(1);
        break;
    }
    if (found->field == &job.text && found->keyword.starts_with("command"))
      out.command_written = std::string(value);
    if (found->field == &job.compression) out.compression_written = std::string(value);
    *found->field = code ? std::string(value) : operand(value);
    if (found->selection) out.selection = found->selection;
    at += found->keyword.size() + used;
  }
  if (!after.empty()) job.delay = IniNumber(after);
  // Worked out after the loop, so the order of the options does not matter: age wins over now, and
  // now over a plain date. An age without a usable study date leaves the date as it was.
  if (!now.empty()) job.date = DateRange(now, today);
  if (!age.empty()) {
    const std::int64_t base = DateBase(study_date);
    if (base != 0) job.date = DateRange(age, base);
  }
  return out;
}

// Splits into words first and expands afterwards, so a macro value with blanks stays inside its
// word. The %s placeholders are left for the export to fill, and a '%' in the expanded text is
// doubled: a value of 50% is written as 50%%.
std::string Submit2Command(std::string_view written, const OperandExpander& expand) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < written.size()) {
    while (i < written.size() && written[i] == ' ') ++i;
    if (i >= written.size()) break;
    const std::size_t end = std::min(written.find(' ', i), written.size());
    const std::string_view word = written.substr(i, end - i);
    i = end;
    // Pieces between the placeholders expand on their own; their '%' stay text at export.
    std::string made;
    std::size_t piece = 0;
    for (std::size_t at = 0; at < word.size(); ++at) {
      if (word[at] != '%' || at + 1 >= word.size()) continue;
      if (word[at + 1] != 's' && word[at + 1] != 'S') {
        ++at;  // "%%" and a macro's letter start no placeholder
        continue;
      }
      std::string value = expand ? expand(word.substr(piece, at - piece))
                                 : std::string(word.substr(piece, at - piece));
      for (const char c : value) made += c == '%' ? std::string("%%") : std::string(1, c);
      made += "%s";
      piece = at + 2;
      ++at;
    }
    const std::string value = expand ? expand(word.substr(piece)) : std::string(word.substr(piece));
    for (const char c : value) made += c == '%' ? std::string("%%") : std::string(1, c);
    words.push_back(std::move(made));
  }
  return QuoteCommandWords(words);
}

void QueueDelayedJobStatement(RunContext& ctx, const Statement& statement) {
  const std::string_view s = statement.written;
  const OperandExpander expand = [&ctx](std::string_view word) { return ExpandMacros(ctx, word); };
  DelayedJobFields job;
  const std::string patient = ctx.values ? ctx.values->PatientID() : std::string();
  const std::string prefix = ctx.Prefix();
  // This verb and preretrieve need just the patient ID, so both are dealt with before the object
  // is asked for.
  if (text::StartsWithNoCase(s, "prefetch")) {
    job.verb = "prefetch";
    job.patient = patient;
    if (EnqueueDelayedJob(job) == PushResult::kAppended && ctx.LogExecutes())
      ConsoleSink.Printf("%s: queued prefetch %s\n", prefix.c_str(), LogText(patient).c_str());
    return;
  }
  if (text::StartsWithNoCase(s, "preretrieve ")) {
    job.verb = "preretrieve";
    job.patient = patient;
    job.ae = expand(s.substr(12));
    if (EnqueueDelayedJob(job) == PushResult::kAppended && ctx.LogExecutes())
      ConsoleSink.Printf("%s: queued preretrieve of patient %s from %s\n", prefix.c_str(),
                         LogText(patient).c_str(), LogText(job.ae).c_str());
    return;
  }
  DICOMDataObject* object = ctx.Object();
  // Jobs that carry the object's identifiers need the object (export runs read it now).
  if (!object) return;
  const std::string study_date = ElementText(object, tag::StudyDate);
  DelayedJobParse parse = ParseDelayedJob(s, study_date, platform::WallTime(), expand);
  if (ConverterCodeFromValue(ctx, statement, parse.compression_written, parse.job.compression))
    return;
  job = std::move(parse.job);
  job.patient = patient;
  std::string& selection = parse.selection;
  const auto starts = [&](std::string_view p) { return text::StartsWithNoCase(selection, p); };
  // Each level includes the ones above it: an image brings its series and study UIDs, a series its
  // study's. Three letters decide, so "image" and "images" are alike; "selection" matches none,
  // and the job keeps the UIDs written as options.
  const bool image = starts("ima"), series = image || starts("ser"),
             study = series || starts("stu");
  if (study) {
    if (const auto v = ElementText(object, tag::StudyInstanceUID); !v.empty()) job.study = v;
  }
  if (series) {
    if (const auto v = ElementText(object, tag::SeriesInstanceUID); !v.empty()) job.series = v;
  }
  if (image) {
    if (const auto v = ElementText(object, tag::SOPInstanceUID); !v.empty()) job.sop = v;
  }
  if (!job.sop.empty()) selection = "single object";
  if (IsProcess(job.verb)) {
    if (ProgramFromValue(ctx, statement, parse.by_written)) return;
    // The command's words as written, each expanded on its own.
    job.command = QuoteCommandWords(ExpandWords(ctx, parse.by_written));
    // The parser also put the whole text after "by" into ae; the command field now carries it word
    // by word.
    job.ae.clear();
  } else if (text::StartsWithNoCase(job.verb, "submit2 ") && !parse.command_written.empty()) {
    job.text = Submit2Command(parse.command_written, expand);
  }
  if (EnqueueDelayedJob(job) == PushResult::kAppended && ctx.LogExecutes()) {
    ConsoleSink.Printf("%s: queued %s - (%s %s %s of %s) to %s\n", prefix.c_str(), job.verb.c_str(),
                       selection.c_str(), LogText(job.modality).c_str(), LogText(job.date).c_str(),
                       LogText(patient).c_str(),
                       LogText(IsProcess(job.verb) ? job.command : job.ae).c_str());
  }
}

// Writes the words so that CommandWords gives back exactly the same list, blanks, quotes and
// backslashes included. The two words say and a b become "say" "a b", and an empty word becomes ""
// instead of getting lost.
std::string QuoteCommandWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (const char c : word) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Blanks separate words outside quotes only. A backslash escapes inside quotes and is an ordinary
// character outside them. Quotes may open in mid-word, so a"b c" is the single word ab c, and one
// that is never closed runs to the end.
std::vector<std::string> CommandWords(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quoted && c == '\\' && i + 1 < command.size()) {
      word += command[++i];
    } else if (c == '"') {
      quoted = !quoted;
      // Set even when nothing stands between the quotes, so that "" yields an empty word.
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace tarvo::convert
