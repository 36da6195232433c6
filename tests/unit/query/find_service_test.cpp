// DCMTK's findscu against the server's C-FIND classes, served through the
// toolkit's C-FIND provider on a test acceptor, over the archive on every
// back end: patient root, study root and patient/study only at their levels.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <thread>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "query/archive_fixture.h"
#include "query/association_services.h"
#include "query/test_acceptor.h"
#include "runtime/settings.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace query_test;

struct FindCase {
  const char* name;
  const char* model;  // -P, -S or -O
  std::vector<std::string> keys;
  Tag returned;
  std::set<std::string> expect;
  // The dBase engine compares a multi-valued field as a whole.
  std::optional<std::set<std::string>> dbase = std::nullopt;
};

std::vector<FindCase> FindCases() {
  return {
      {"patient root, patient level",
       "-P",
       {"QueryRetrieveLevel=PATIENT", "PatientName=O'B*", "PatientID"},
       tag::PatientID,
       {"P1"}},
      {"patient root, study level",
       "-P",
       {"QueryRetrieveLevel=STUDY", "PatientID=P2", "StudyInstanceUID"},
       tag::StudyInstanceUID,
       {StudyUID(2), StudyUID(3)}},
      {"patient root, series level",
       "-P",
       {"QueryRetrieveLevel=SERIES", "StudyInstanceUID=" + StudyUID(1), "SeriesInstanceUID"},
       tag::SeriesInstanceUID,
       {SeriesUID("1a"), SeriesUID("1b")}},
      {"patient root, image level",
       "-P",
       {"QueryRetrieveLevel=IMAGE", "SeriesInstanceUID=" + SeriesUID("1b"), "SOPInstanceUID"},
       tag::SOPInstanceUID,
       {ImageUID("1b", 1), ImageUID("1b", 2)}},
      {"study root, date range",
       "-S",
       {"QueryRetrieveLevel=STUDY", "StudyDate=20200101-20201231", "StudyInstanceUID"},
       tag::StudyInstanceUID,
       {StudyUID(1), StudyUID(2)}},
      {"study root, modality in study",
       "-S",
       {"QueryRetrieveLevel=STUDY", "ModalitiesInStudy=MR", "StudyInstanceUID"},
       tag::StudyInstanceUID,
       {StudyUID(1), StudyUID(2)},
       {{StudyUID(2)}}},
      {"study root, Latin-1 name",
       "-S",
       {"QueryRetrieveLevel=STUDY", "PatientName=M\xdc*", "StudyInstanceUID"},
       tag::StudyInstanceUID,
       {StudyUID(4)}},
      {"study root, no patient level",
       "-S",
       {"QueryRetrieveLevel=PATIENT", "PatientID"},
       tag::PatientID,
       {}},
      {"patient/study only, study level",
       "-O",
       {"QueryRetrieveLevel=STUDY", "AccessionNumber=A_3", "StudyInstanceUID"},
       tag::StudyInstanceUID,
       {StudyUID(3)}},
  };
}

class FindService : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadShippedLayout());
    ASSERT_TRUE(back_end_.SetUp(GetParam())) << back_end_.failure;
    tarvo::ChangeSettings([](tarvo::Settings& s) { s.VirtualServerFor = {}; });
    auto db = std::make_unique<Database>();
    ASSERT_EQ(OpenQueryDatabase(*db), 1) << back_end_.Log();
    FillArchive(*db, back_end_);
    folder_ = fs::temp_directory_path() / UniqueName("tarvo_find");
    fs::create_directories(folder_);
    acceptor_.Start();
  }
  void TearDown() override {
    acceptor_.Stop();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    back_end_.TearDown();
  }

  // Runs findscu; the values of `returned` in its responses.
  std::optional<std::multiset<std::string>> Find(const FindCase& c) {
    const fs::path out = folder_ / UniqueName("rsp");
    fs::create_directories(out);
    std::vector<std::string> argv = {"/usr/bin/findscu", c.model, "-X",    "-od",
                                     out.string(),       "-aec",  "TARVO", "127.0.0.1",
                                     acceptor_.port()};
    for (const std::string& key : c.keys) {
      argv.push_back("-k");
      argv.push_back(key);
    }
    platform::ProcessOptions options;
    options.output_file = folder_ / "findscu.log";
    int before;
    {
      std::lock_guard hold(served_lock_);
      before = served_;
    }
    if (platform::RunProcess(argv, std::chrono::seconds(60), options) != 0) return std::nullopt;
    {
      std::unique_lock hold(served_lock_);
      served_changed_.wait_for(hold, std::chrono::seconds(10), [&] { return served_ > before; });
    }
    std::multiset<std::string> values;
    PDU_Service codec;
    codec.AttachRTC(&GlobalDictionary, false);
    for (const auto& entry : fs::directory_iterator(out))
      if (auto object = ReadDICOMFile(codec, entry.path()))
        values.insert(Text(*object, c.returned));
    return values;
  }

  BackEnd back_end_;
  AssociationQueryServices services_;
  // What the last C-FIND counted, written by the acceptor's thread once the find is served:
  // findscu can have ended before that, so Find waits for it.
  std::mutex served_lock_;
  std::condition_variable served_changed_;
  int served_ = 0;
  int records_ = -1;
  const char* name_ = nullptr;
  TestAcceptor acceptor_{[this](ExtendedPDU_Service& pdu, DICOMCommandObject& command) {
    int records = -1;
    const char* name = nullptr;
    const bool served = services_.ServeFind(pdu, command, records, name);
    {
      std::lock_guard hold(served_lock_);
      records_ = records;
      name_ = name;
      ++served_;
    }
    served_changed_.notify_all();
    return served;
  }};
  fs::path folder_;
};

TEST_P(FindService, FindscuGetsExactlyTheExpectedRecords) {
  for (const FindCase& c : FindCases()) {
    SCOPED_TRACE(c.name);
    const auto found = Find(c);
    ASSERT_TRUE(found) << "findscu failed";
    const auto& expect = GetParam() == "dbase" && c.dbase ? *c.dbase : c.expect;
    EXPECT_EQ(std::set<std::string>(found->begin(), found->end()), expect);
    EXPECT_EQ(found->size(), expect.size());
    std::lock_guard hold(served_lock_);
    EXPECT_EQ(records_, static_cast<int>(expect.size())) << name_;
  }
}

INSTANTIATE_TEST_SUITE_P(AllBackEnds, FindService,
                         ::testing::Values("sqlite", "dbase", "postgres", "mariadb", "odbc"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarvo

// The PostgreSQL and MariaDB client libraries and the ODBC driver keep allocations past
// their unloading, out of this program's reach; the query layer's own code is leak-checked
// by its other tests.
extern "C" int __lsan_is_turned_off() { return 1; }
