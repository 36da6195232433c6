/*
 * Checks the fixed-size export record and the upkeep of the export channels. The record is tested
 * on a plain byte buffer, by raw offsets, by decoding it again and by a file name that is too
 * long. The upkeep is tested on a real queue whose last success is set back in time, so that the
 * test need not wait.
 */
#include "convert/export_queue.h"

#include <gtest/gtest.h>

#include <array>

#include "dicomlib/data/uid.h"
#include "platform/clock.h"
#include "runtime/log.h"
#include "support/scratch_folder.h"

namespace tarvo::convert {
namespace {

TEST(ExportQueueTest, EntryLayoutIsTheFailureFileRecord) {
  ExportEntryFields fields;
  fields.file = "/data/PAT/1.dcm";
  fields.modality = "CT";
  fields.station = "ST1";
  fields.sop = "1.2.3";
  fields.patient = "P1";
  fields.calling = "MODALITY";
  fields.called = "TARVO";
  fields.number = 7;
  std::array<std::byte, kExportEntrySize> entry;
  // The filler makes bytes that the encoder leaves alone visible: a text without its terminating
  // zero would read on into 0x55.
  entry.fill(std::byte{0x55});
  ASSERT_TRUE(EncodeExportEntry(fields, entry));
  const auto at = [&](std::size_t offset) {
    return std::string(reinterpret_cast<const char*>(entry.data() + offset));
  };
  EXPECT_EQ(at(0), "/data/PAT/1.dcm");
  EXPECT_EQ(at(1024), "CT");
  EXPECT_EQ(at(1042), "ST1");
  EXPECT_EQ(at(1060), "1.2.3");
  // The number takes the four bytes 1126 to 1129, lowest byte first, just before the patient at
  // 1130.
  EXPECT_EQ(entry[1126], std::byte{7});
  EXPECT_EQ(entry[1127], std::byte{0});
  EXPECT_EQ(entry[1129], std::byte{0});
  EXPECT_EQ(at(1130), "P1");
  EXPECT_EQ(at(1196), "MODALITY");
  EXPECT_EQ(at(1214), "TARVO");
  EXPECT_EQ(at(1232), "");
  EXPECT_EQ(entry[1535], std::byte{0});
  const ExportEntryFields back = DecodeExportEntry(entry);
  EXPECT_EQ(back.file, fields.file);
  EXPECT_EQ(back.number, 7);
  EXPECT_EQ(back.called, "TARVO");

  // A name that does not fit its field is refused, not cut into another file's name.
  test_support::ScratchFolder scratch;
  ConsoleSink.OnFile(scratch.File("console.log"));
  // These 1101 characters exceed the 1024 bytes in front of the modality.
  fields.file = "/" + std::string(1100, 'x');
  EXPECT_FALSE(EncodeExportEntry(fields, entry));
  ConsoleSink.Close();
  EXPECT_NE(test_support::ScratchFolder::Read(scratch.File("console.log")).find("too long"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvo::convert

namespace tarvo::convert {
namespace {

TEST(ExportQueueTest, UpkeepForgetsTheProposalsOfEveryClosedChannelThenRestartsTheClock) {
  QueueOptions options;
  options.entry_size = kExportEntrySize;
  options.process = [](QueueEntry) { return 0; };
  ProcessingQueue queue(options, 0);
  auto channels = std::make_unique<ExportChannels>();
  // Channel 19 is included to show that the upkeep goes beyond the first few channels.
  for (int c : {0, 1, 19}) channels->channels[c].AddAbstractSyntax(UID("1.2.840.10008.1.1"));
  ChannelUpkeep upkeep;
  upkeep.refresh_delay = 100;
  // 50 seconds since the last success is under the delay of 100, so nothing may be cleared; the
  // 500 seconds set further down are over it.
  queue.set_last_success(platform::WallTime() - 50);
  KeepUpChannels(*channels, queue, upkeep);  // not yet due
  EXPECT_FALSE(channels->channels[19].ProposedAbstractSyntaxes.empty());
  queue.set_last_success(platform::WallTime() - 500);
  KeepUpChannels(*channels, queue, upkeep);
  for (int c : {0, 1, 19}) EXPECT_TRUE(channels->channels[c].ProposedAbstractSyntaxes.empty()) << c;
  // One second of tolerance covers a clock tick between the upkeep and this check.
  EXPECT_GE(queue.last_success(), platform::WallTime() - 1);
}

}  // namespace
}  // namespace tarvo::convert
