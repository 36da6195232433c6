// The option readers of forwarding and delayed-job statements, on arbitrary statement text:
// "forward to DEST org ... dest ... channel ... script ..." as both interpreters read it, the
// options of the level statements (forward study ..., delete series ..., process patient by
// ..., submit ...) and the queue records they are kept in.
//
// The first byte chooses the study date's form and the day; the rest is the statement. Besides
// crashes, checked: a delayed job's record reads back as it was written wherever the field fits
// its slot, a process job's command words come back as they were quoted, and an export entry
// reads back as it was written.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "convert/delayed_jobs.h"
#include "convert/export_queue.h"
#include "convert/forward.h"
#include "sandbox.h"

using namespace tarvo;

namespace {

using namespace tarvo::convert;

// What a record keeps of a text: up to its slot's room, cut at a zero byte.
std::string Kept(const std::string& text, std::size_t room) {
  return text.substr(0, std::min(text.find('\0'), room));
}

void Forward(std::string_view statement) {
  ForwardOptions options;
  if (!ParseForwardStatement(statement, options)) return;
  Check(!options.destination.empty());
  for (const bool keep : {false, true}) {
    const ForwardAddress address = ResolveForwardDestination(options, keep);
    Check(address.in_map || !address.host.empty() || options.destination[0] == ':');
  }
}

void DelayedJob(std::string_view statement, std::uint8_t mode) {
  static constexpr std::array<std::string_view, 4> kDates = {"", "20240316", "2024", "99999999"};
  const std::int64_t today = std::int64_t{mode >> 2} * 86400 * 97;
  const DelayedJobParse parse = ParseDelayedJob(statement, kDates[mode & 3], today);
  std::array<std::byte, kDelayedJobSize> entry{};
  EncodeDelayedJob(parse.job, entry);
  const DelayedJobFields back = DecodeDelayedJob(entry);
  Check(back.verb == Kept(parse.job.verb, 16));
  Check(back.patient == Kept(parse.job.patient, 64));
  Check(back.ae == Kept(parse.job.ae, 17));
  Check(back.study == Kept(parse.job.study, 64));
  Check(back.delay == parse.job.delay);
  (void)DelayedJobReady(entry);

  const std::vector<std::string> words = CommandWords(statement);
  const std::string quoted = QuoteCommandWords(words);
  Check(CommandWords(quoted) == words);
}

void ExportEntry(std::string_view text) {
  ExportEntryFields fields;
  fields.file = std::string(text.substr(0, 200));
  fields.patient = std::string(text.substr(0, 64));
  fields.calling = std::string(text.substr(0, 16));
  fields.text = std::string(text.substr(0, 303));
  fields.number = static_cast<signed char>(text.empty() ? 0 : text[0]);
  std::array<std::byte, kExportEntrySize> entry{};
  if (!EncodeExportEntry(fields, entry)) return;
  const ExportEntryFields back = DecodeExportEntry(entry);
  Check(back.file == Kept(fields.file, 1023));
  Check(back.patient == Kept(fields.patient, 65));
  Check(back.number == fields.number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 13) return 0;
  const std::string_view statement(reinterpret_cast<const char*>(data + 1), size - 1);
  Forward(statement);
  DelayedJob(statement, data[0]);
  ExportEntry(statement);
  return 0;
}
