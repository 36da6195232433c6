/*
 * Checks the status text by setting the process-wide statistics and device table and then
 * searching the report for fragments. Both are shared state that outlives a test, so each test
 * installs its own table before it asks for the text. Free space and thread counts vary by
 * machine, so only their labels are matched.
 */
#include "web/status_report.h"

#include <gtest/gtest.h>

#include "runtime/device_config.h"
#include "runtime/statistics.h"

namespace tarvo {
namespace {

TEST(StatusReportTest, SumsAndDeviceLines) {
  ServerStatistics& c = Statistics();
  c.EchoRequest = 3;
  c.C_Find_StudyRoot = 1;
  c.C_Find_ModalityWorkList = 1;
  c.C_Move_StudyRoot = 1;
  c.C_Get_StudyRoot = 5;  // not a move
  // Kept in milliseconds and cut to whole seconds: 1999 shows as 1.
  c.QueryTime = 1999;
  c.IncomingAssociations = 7;
  DeviceTable devices;
  devices.MAG = {"/", "/tmp/"};
  InstallDevices(devices);
  const std::string text = ServerStatusText();
  // Find adds the study root and worklist counters, 1 + 1 = 2.
  EXPECT_NE(text.find("Activity: Echo:3, Find:2, Move:1, Unknown:0"), std::string::npos) << text;
  EXPECT_NE(text.find("Run time (s) total 0, query 1,"), std::string::npos) << text;
  EXPECT_NE(text.find("Associations=7; Threads="), std::string::npos);
  EXPECT_NE(text.find("Space on MAG0  : "), std::string::npos);
  EXPECT_NE(text.find("Space on MAG1  : "), std::string::npos);
  EXPECT_EQ(text.find("Space on CACHE"), std::string::npos);
  // Position 0 means that the report begins with this text.
  EXPECT_EQ(text.find("DICOM server '"), 0u);
}

// The report measures as the store does: a CACHE pattern on its folder before the first '%',
// and every device as 10000 MB when thresholds are ignored.
TEST(StatusReportTest, DeviceSpaceAsTheStoreMeasuresIt) {
  DeviceTable devices;
  devices.MAG = {"/tmp/"};
  devices.CACHE = {"/tmp/cache%d/"};
  InstallDevices(devices);
  std::string text = ServerStatusText();
  // Measuring the literal pattern, which names no real folder, would give 0.
  EXPECT_EQ(text.find("Space on CACHE0: 0 MByte"), std::string::npos) << text;
  EXPECT_NE(text.find("Space on CACHE0: "), std::string::npos) << text;
  devices.IgnoreMAGDeviceThreshHold = 1;
  InstallDevices(devices);
  text = ServerStatusText();
  EXPECT_NE(text.find("Space on MAG0  : 10000 MByte"), std::string::npos) << text;
  EXPECT_NE(text.find("Space on CACHE0: 10000 MByte"), std::string::npos) << text;
  // Leaves an empty table behind instead of the /tmp devices.
  InstallDevices(DeviceTable{});
}

}  // namespace
}  // namespace tarvo
