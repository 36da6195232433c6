/*
 * Checks a delayed job on its way from statement text to queue record. The text is parsed into
 * fields, with date ranges worked out from a "now" that the test passes in, and the fields are
 * then encoded into a fixed-size record and decoded again. The record is also read at raw byte
 * offsets, so a moved field fails even if the encoder and decoder still agree with each other.
 * Ready times, unlike the parse, depend on the real clock.
 */
#include "convert/delayed_jobs.h"

#include <gtest/gtest.h>

#include <array>
#include <ctime>

#include "convert/converter.h"
#include "platform/clock.h"

namespace tarvo::convert {
namespace {

// Noon of a local calendar day, as the "now" of a parse.
std::int64_t Noon(int year, int month, int day) {
  // A tm counts years from 1900 and months from 0. With tm_isdst at -1 the library decides on
  // daylight saving, and noon keeps an hour's shift from changing the date.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(MakeTimeFromTm(&t));
}

TEST(DelayedJobTest, OptionsFillTheirFields) {
  struct Case {
    std::string_view statement;
    std::string verb, ae, selection, modality, date, text, script;
    int delay;
  };
  const std::int64_t today = Noon(2024, 3, 3);
  // Verbs are expected cut to 11 characters, as in "forward stu". With 3 March 2024 as today, -7
  // gives 25 February, because that February has 29 days, and +7 gives 10 March.
  const Case cases[] = {
      {"forward study to PACS2 after 30", "forward stu", "PACS2", "study", "", "", "", "", 30},
      {"forward image to PACS2 modality CT", "forward ima", "PACS2", "selection", "CT", "", "", "",
       0},
      // The sign of m is looked for in the word of n only: "-2" of the AE title is no m.
      {"get patient now -7 from PACS-2", "get patient", "PACS-2", "selection", "",
       "20240225-20240303", "", "", 0},
      {"delete series now -7+7", "delete seri", "", "selection", "", "20240225-20240310", "", "",
       0},
      {"submit study target x command [a b] script \"set x\"", "submit stud", "", "study", "", "",
       "a b", "set x", 0},
      {"forward series compressed as j2 to X seriesdesc abc", "forward ser", "X", "study", "", "",
       "abc", "", 0},
  };
  for (const Case& c : cases) {
    const DelayedJobParse parse = ParseDelayedJob(c.statement, "", today);
    EXPECT_EQ(parse.job.verb, c.verb) << c.statement;
    EXPECT_EQ(parse.job.ae, c.ae) << c.statement;
    EXPECT_EQ(parse.selection, c.selection) << c.statement;
    EXPECT_EQ(parse.job.modality, c.modality) << c.statement;
    EXPECT_EQ(parse.job.date, c.date) << c.statement;
    EXPECT_EQ(parse.job.text, c.text) << c.statement;
    EXPECT_EQ(parse.job.script, c.script) << c.statement;
    EXPECT_EQ(parse.job.delay, c.delay) << c.statement;
  }
  // Here the range starts at the study date in the second argument, not at today: 15 January plus
  // 30 days is 14 February.
  EXPECT_EQ(ParseDelayedJob("forward study to X age 0+30", "20240115", today).job.date,
            "20240115-20240214");
  EXPECT_EQ(ParseDelayedJob("process study by x.lua %i", "", today).by_written, "x.lua %i");
}

TEST(DelayedJobTest, RecordLayoutAndReadyTime) {
  DelayedJobFields job;
  job.verb = "forward stu";
  job.patient = std::string(70, 'p');  // cut to its 64 characters
  job.ae = "PACS2";
  job.study = "1.2.3";
  job.delay = 3;
  job.queued = static_cast<std::uint32_t>(platform::WallTime());
  std::array<std::byte, kDelayedJobSize> entry{};
  EncodeDelayedJob(job, entry);
  // The patient field has 64 characters and a terminating zero, which puts the verb at byte 65.
  EXPECT_EQ(entry[64], std::byte{0});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.data() + 65)), "forward stu");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.data() + 100)), "1.2.3");
  EXPECT_EQ(entry[992], std::byte{3});
  const DelayedJobFields back = DecodeDelayedJob(entry);
  EXPECT_EQ(back.patient, std::string(64, 'p'));
  EXPECT_EQ(back.ae, "PACS2");
  const std::int64_t wait = DelayedJobReady(entry);
  // The wait is in milliseconds. The queue time holds whole seconds, so part of the 3 seconds may
  // already have passed, and the lower bound leaves room for that.
  EXPECT_GT(wait, 1000);
  EXPECT_LE(wait, 3000);
  // Queued five seconds earlier, the 3 second delay is over, and the result stops at 0 instead of
  // going negative.
  job.queued -= 5;
  EncodeDelayedJob(job, entry);
  EXPECT_EQ(DelayedJobReady(entry), 0);

  // A process job keeps its command where the other options would be.
  DelayedJobFields process;
  process.verb = "process stu";
  process.command = QuoteCommandWords({"prog", "a b"});
  EncodeDelayedJob(process, entry);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.data() + 230)), "\"prog\" \"a b\"");
  EXPECT_EQ(DecodeDelayedJob(entry).command, process.command);
}

TEST(DelayedJobTest, CommandWordsKeepHostileValuesWhole) {
  // The trailing backslash must not swallow the closing quote, and the empty last word must not
  // vanish.
  const std::vector<std::string> words = {"/bin/prog", "a b;touch X$(id)", "q\"uote\\", ""};
  EXPECT_EQ(CommandWords(QuoteCommandWords(words)), words);
}

}  // namespace
}  // namespace tarvo::convert
