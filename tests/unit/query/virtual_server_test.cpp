// A second server of this kind as a virtual server: its records are merged
// into the local answers, image queries are answered from the query cache,
// and its absence is survived.
#include <gtest/gtest.h>

#include <atomic>

#include "query/archive_fixture.h"
#include "query/query_search.h"
#include "query/server_classes.h"
#include "query/test_acceptor.h"
#include "query/virtual_query.h"
#include "runtime/acrnema.h"
#include "runtime/device_config.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace query_test;

class VirtualServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadShippedLayout());
    ASSERT_TRUE(back_end_.SetUp("sqlite"));
    db_ = std::make_unique<Database>();
    ASSERT_EQ(OpenQueryDatabase(*db_), 1);
    FillArchive(*db_, back_end_);
    mag_ = fs::temp_directory_path() / UniqueName("tarvo_cache");
    fs::create_directories(mag_);
    tarvo::DeviceTable devices;
    devices.MAG = {mag_.string() + "/"};
    tarvo::InstallDevices(devices);
    tarvo::SetACRNemaMap({{"PEER", "127.0.0.1", peer_.port(), "un"}});
    tarvo::ChangeSettings([](tarvo::Settings& s) {
      s.MyACRNema = "TARVO";
      s.EnableComputedFields = 1;  // the peer reports instance counts
      s.VirtualServerFor = {};
    });
    peer_.Start();
  }
  void TearDown() override {
    peer_.Stop();
    tarvo::ChangeSettings([](tarvo::Settings& s) {
      s.EnableComputedFields = 0;
      s.VirtualServerFor = {};
    });
    std::error_code ignored;
    fs::remove_all(mag_, ignored);
    back_end_.TearDown();
  }
  void UseEntry(const std::string& entry) {
    tarvo::ChangeSettings([&](tarvo::Settings& s) { s.VirtualServerFor[0] = entry; });
  }

  BackEnd back_end_;
  std::unique_ptr<Database> db_;
  fs::path mag_;
  std::atomic<int> finds_{0};
  MyPatientRootQuery patient_;
  MyStudyRootQuery study_;
  int break_at_ = 0;  // the peer drops the association at this request (0: never)
  TestAcceptor peer_{[this](ExtendedPDU_Service& pdu, DICOMCommandObject& command) {
    if (break_at_ && finds_ + 1 == break_at_) {
      ++finds_;
      pdu.Link.Close();
      return false;
    }
    const bool served = patient_.Read(&pdu, &command) || study_.Read(&pdu, &command);
    if (served) ++finds_;
    return served;
  }};
};

std::set<std::string> Values(const QueryResults& results, Tag t) {
  std::set<std::string> out;
  for (const auto& r : results.records) out.insert(Text(*r, t));
  return out;
}

TEST_F(VirtualServer, RecordsAreMergedWithoutDuplicatesAndItsAbsenceIsSurvived) {
  UseEntry("PEER,NONVIRTUAL");
  StudyRootSearch search;
  auto query = MakeObject(
      {{tag::QueryRetrieveLevel, "STUDY"}, {tag::PatientID, "P2"}, {tag::StudyInstanceUID, ""}});
  QueryResults results;
  ASSERT_TRUE(search.SearchOn(*query, results)) << back_end_.Log();
  EXPECT_EQ(finds_.load(), 1);    // the peer was asked, and did not ask on
  EXPECT_EQ(results.size(), 2u);  // its answers were the same studies: no duplicates
  EXPECT_EQ(Values(results, tag::StudyInstanceUID),
            (std::set<std::string>{StudyUID(2), StudyUID(3)}));
  peer_.Stop();
  QueryResults alone;
  auto again = MakeObject(
      {{tag::QueryRetrieveLevel, "STUDY"}, {tag::PatientID, "P2"}, {tag::StudyInstanceUID, ""}});
  ASSERT_TRUE(search.SearchOn(*again, alone));
  EXPECT_EQ(alone.size(), 2u);
}

TEST_F(VirtualServer, ImageQueriesAreAnsweredFromTheCache) {
  UseEntry("PEER,CACHE,NONVIRTUAL");
  const std::set<std::string> images = {ImageUID("2a", 1), ImageUID("2a", 2), ImageUID("3a", 1),
                                        ImageUID("3a", 2), ImageUID("3a", 3)};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    finds_ = 0;
    auto query = MakeObject({{tag::PatientID, "P2"}, {tag::SOPInstanceUID, ""}});
    QueryResults results;
    EXPECT_EQ(VirtualQueryCached(*query, "IMAGE", 0, results), 1);
    EXPECT_EQ(Values(results, tag::SOPInstanceUID), images);
    EXPECT_EQ(results.size(), images.size());
    // One series query each time; the image queries of the two series only
    // the first time.
    EXPECT_EQ(finds_.load(), round == 0 ? 3 : 1);
    const VR* mask = query->GetVR(tagx::VirtualServerMask);
    EXPECT_TRUE(mask == nullptr || query->GetUINT16(tagx::VirtualServerMask) == 0);
  }
  EXPECT_TRUE(fs::exists(mag_ / "printer_files" / "querycache" / "2021" / "0301"));
}

TEST_F(VirtualServer, AnAnswerCutShortIsNotCached) {
  UseEntry("PEER,CACHE,NONVIRTUAL");
  break_at_ = 2;  // the first series' image query loses its association
  auto query = MakeObject({{tag::PatientID, "P2"}, {tag::SOPInstanceUID, ""}});
  QueryResults first;
  EXPECT_EQ(VirtualQueryCached(*query, "IMAGE", 0, first), 1);
  EXPECT_EQ(finds_.load(), 3);
  break_at_ = 0;
  finds_ = 0;
  QueryResults second;
  EXPECT_EQ(VirtualQueryCached(*query, "IMAGE", 0, second), 1);
  // The series query, and the image query of the series that was not cached.
  EXPECT_EQ(finds_.load(), 2);
  EXPECT_EQ(second.size(), 5u);
}

}  // namespace
}  // namespace tarvo
