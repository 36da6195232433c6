// The C-ECHO, C-FIND (virtual query) and C-MOVE clients against DCMTK's
// dcmqrscp as the peer archive and storescp as a move destination.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "database/layout.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/tags.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "query/clients.h"
#include "query/db_query.h"
#include "query/query_fixture.h"
#include "query/read_ahead.h"
#include "query/retrieve_classes.h"
#include "query/virtual_query.h"
#include "runtime/acrnema.h"
#include "runtime/device_config.h"
#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;

std::string FreePort() {
  auto socket = platform::ListenTcp("0", 1, "127.0.0.1");
  return socket ? std::to_string(socket->LocalPort()) : "0";
}

bool WaitListening(const std::string& port) {
  for (int i = 0; i < 200; ++i) {
    if (platform::ConnectTcp("127.0.0.1", port, std::chrono::milliseconds(200))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

std::string StudyUID(int n) { return "1.2.826.0.1.3680043.9.5." + std::to_string(n); }

// A small secondary-capture image.
void WriteImage(const fs::path& file, const std::string& patient, int study, int k) {
  auto o = query_test::MakeObject({
      {tag::TransferSyntaxUID, "1.2.840.10008.1.2.1"},
      {tag::SOPClassUID, "1.2.840.10008.5.1.4.1.1.7"},
      {tag::SOPInstanceUID, StudyUID(study) + ".1." + std::to_string(k)},
      {tag::StudyDate, "20190101"},
      {tag::Modality, "OT"},
      {tag::StudyDescription, "peer study"},
      {tag::PatientName, "PEER^ONE"},
      {tag::PatientID, patient},
      {tag::StudyInstanceUID, StudyUID(study)},
      {tag::SeriesInstanceUID, StudyUID(study) + ".1"},
      {tag::StudyID, "1"},
      {tag::SeriesNumber, "1"},
      {tag::InstanceNumber, std::to_string(k)},
  });
  std::string name = file.string();
  ASSERT_TRUE(SaveDICOMFile(name, o.get())) << name;
}

class Peers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!query_test::LoadShippedLayout()) return;
    folder_ = fs::temp_directory_path() / query_test::UniqueName("tarvo_peers");
    fs::create_directories(folder_ / "db");
    fs::create_directories(folder_ / "received");
    fs::create_directories(folder_ / "mag");
    own_port_ = FreePort();
    fs::create_directories(folder_ / "files");
    qr_port_ = FreePort();
    dest_port_ = FreePort();
    std::ofstream(folder_ / "qr.cfg")
        << "NetworkTCPPort = " << qr_port_ << "\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
        << "HostTable BEGIN\ndest = (DEST, 127.0.0.1, " << dest_port_
        << ")\nown = (TARVO, 127.0.0.1, " << own_port_
        << ")\nHostTable END\nVendorTable BEGIN\nVendorTable END\nAETable BEGIN\n"
        << "QRSCP " << (folder_ / "db").string() << " RW (200, 1024mb) ANY\nAETable END\n";
    platform::ProcessOptions options;
    options.output_file = folder_ / "peers.log";
    qr_ = platform::StartProcess(
        {"/usr/bin/dcmqrscp", "-c", (folder_ / "qr.cfg").string(), qr_port_}, options);
    dest_ = platform::StartProcess(
        {"/usr/bin/storescp", "-od", (folder_ / "received").string(), "-aet", "DEST", dest_port_},
        options);
    // Stands in for this server's own storage: objects moved to TARVO land in MAG0.
    own_ = platform::StartProcess(
        {"/usr/bin/storescp", "-od", (folder_ / "mag").string(), "-aet", "TARVO", own_port_},
        options);
    started_ = qr_ && dest_ && own_ && WaitListening(qr_port_) && WaitListening(dest_port_) &&
               WaitListening(own_port_);
    if (!started_) return;
    std::vector<std::string> store = {"/usr/bin/storescu", "-aec", "QRSCP", "127.0.0.1", qr_port_};
    for (int study = 1; study <= 2; ++study)
      for (int k = 1; k <= (study == 1 ? 2 : 1); ++k) {
        const fs::path file = folder_ / "files" / (std::to_string(study) + "_" + std::to_string(k));
        WriteImage(file, "PEER1", study, k);
        store.push_back(file.string());
      }
    started_ = platform::RunProcess(store, std::chrono::seconds(30), options) == 0;
  }
  static void TearDownTestSuite() {
    for (auto* p : {&qr_, &dest_, &own_})
      if (*p) {
        (*p)->Terminate();
        (void)(*p)->Wait(std::chrono::seconds(10));
        p->reset();
      }
    std::error_code ignored;
    if (started_) fs::remove_all(folder_, ignored);
  }
  void SetUp() override {
    ASSERT_TRUE(started_) << "dcmqrscp or storescp did not start:\n" << PeerLog();
    ASSERT_TRUE(query_test::LoadShippedLayout());
    tarvo::SetACRNemaMap({{"QRSCP", "127.0.0.1", qr_port_, "un"},
                          {"DEST", "127.0.0.1", dest_port_, "un"},
                          {"CLOSED", "127.0.0.1", FreePort(), "un"}});
    tarvo::ChangeSettings([](tarvo::Settings& s) {
      s.MyACRNema = "TARVO";
      s.VirtualServerFor = {};
      s.VirtualServerFor[0] = "QRSCP";
      s.VirtualServerFor[1] = "QRSCP,FIXKODAK";
      s.FixKodak = 1;
    });
  }

  static std::string PeerLog() {
    std::ifstream in(folder_ / "peers.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static inline fs::path folder_;
  static inline std::string qr_port_, dest_port_, own_port_;
  static inline std::optional<platform::Process> qr_, dest_, own_;
  static inline bool started_ = false;
};

TEST_F(Peers, EchoTellsWhoAnswers) {
  EXPECT_EQ(SendCEcho("QRSCP"), 1);
  EXPECT_EQ(SendCEcho("NOBODY"), 0);
  EXPECT_EQ(SendCEcho("CLOSED"), 0);
}

TEST_F(Peers, VirtualQueryReturnsTheAskedKeysOnly) {
  auto query = query_test::MakeObject(
      {{tag::PatientID, "PEER1"}, {tag::StudyInstanceUID, ""}, {tag::StudyDate, ""}});
  QueryResults results;
  results.records.push_back(std::make_unique<DICOMDataObject>());  // an earlier record stays
  EXPECT_EQ(VirtualQuery(*query, "STUDY", 0, results, nullptr), 2);
  ASSERT_EQ(results.records.size(), 3u);
  EXPECT_TRUE(LastVirtualQueryCompleted());
  std::set<std::string> studies;
  for (size_t i = 1; i < results.records.size(); ++i) {
    const DICOMDataObject& r = *results.records[i];
    studies.insert(query_test::Text(r, tag::StudyInstanceUID));
    EXPECT_EQ(query_test::Text(r, tag::PatientID), "PEER1");
    EXPECT_EQ(r.GetVR(tag::QueryRetrieveLevel), nullptr);
    EXPECT_EQ(r.GetVR(tag::SpecificCharacterSet), nullptr);
    EXPECT_EQ(r.ElementCount(), 3u);
  }
  EXPECT_EQ(studies, (std::set<std::string>{StudyUID(1), StudyUID(2)}));
  EXPECT_EQ(query->ElementCount(), 3u) << "the caller's query is not changed";

  // Image level, naming the server by its title.
  auto images = query_test::MakeObject({{tag::StudyInstanceUID, StudyUID(1)},
                                        {tag::SeriesInstanceUID, ""},
                                        {tag::SOPInstanceUID, ""}});
  QueryResults found;
  EXPECT_EQ(VirtualQuery(*images, "IMAGE", 5, found, "QRSCP"), 2);

  // Unknown titles and wildcard dates to a FIXKODAK server send nothing.
  QueryResults none;
  EXPECT_EQ(VirtualQuery(*query, "STUDY", 3, none, nullptr), 0);
  EXPECT_EQ(VirtualQuery(*query, "STUDY", 0, none, "NOBODY"), 0);
  auto wildcard = query_test::MakeObject({{tag::PatientID, ""}, {tag::StudyDate, "*2019"}});
  EXPECT_EQ(VirtualQuery(*wildcard, "STUDY", 1, none, nullptr), 0);
  EXPECT_TRUE(none.empty());
}

TEST_F(Peers, MoveBringsTheObjectsToTheDestination) {
  CMoveRequest move;
  move.source = "QRSCP";
  move.destination = "DEST";
  move.patient_id = "PEER1";
  move.study = StudyUID(1);
  move.message_id = 7;
  EXPECT_EQ(IssueCMove(move), 0);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder_ / "received"))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 2);

  move.destination = "UNKNOWN";  // the provider answers with a failure status
  EXPECT_EQ(IssueCMove(move), 1);
  move.source = "NOBODY";
  EXPECT_EQ(IssueCMove(move), 1);
  move.source = "CLOSED";
  EXPECT_EQ(IssueCMove(move), 2);
}

TEST_F(Peers, ImagesOnlyAVirtualServerHoldsAreFetchedOnRetrieval) {
  query_test::BackEnd back_end;
  ASSERT_TRUE(back_end.SetUp("sqlite"));
  tarvo::DeviceTable devices;
  devices.MAG = {(folder_ / "mag").string() + "/"};
  tarvo::InstallDevices(devices);
  tarvo::ChangeSettings([](tarvo::Settings& s) {
    s.EnableReadAheadThread = 1;
    s.VirtualServerFor = {};
    s.VirtualServerFor[0] = "QRSCP";
  });
  {
    Database db;
    ASSERT_EQ(OpenQueryDatabase(db), 1);
    ASSERT_EQ(InitializeTables(kSchemaWithIndexes, db), 0);
    ASSERT_EQ(OpenQueryDatabase(db), 1);
    const auto s = tarvo::CurrentSettings();
    ASSERT_EQ(MakeInsertValues(db, StudyLayout, s->StudyTableName,
                               *query_test::MakeObject({{tag::StudyInstanceUID, StudyUID(1)},
                                                        {tag::PatientID, "PEER1"}})),
              1);
    ASSERT_EQ(
        MakeInsertValues(db, SeriesLayout, s->SeriesTableName,
                         *query_test::MakeObject({{tag::SeriesInstanceUID, StudyUID(1) + ".1"},
                                                  {tag::StudyInstanceUID, StudyUID(1)}})),
        1);
    // Virtual entries: rows without files, marked with the server's number.
    for (int k = 1; k <= 2; ++k) {
      const std::string sop = StudyUID(1) + ".1." + std::to_string(k);
      const std::string file = "SC." + sop, device = "MAG0.0";
      ASSERT_EQ(
          MakeInsertValues(db, ImageLayout, s->ImageTableName,
                           *query_test::MakeObject({{tag::SOPInstanceUID, sop},
                                                    {tag::SOPClassUID, "1.2.840.10008.5.1.4.1.1.7"},
                                                    {tag::PatientID, "PEER1"},
                                                    {tag::SeriesInstanceUID, StudyUID(1) + ".1"}}),
                           &file, &device),
          1);
    }
  }
  auto classes = MakeRetrieveClasses();
  ServerRetrieve& move = *classes.front();
  auto identifier = query_test::MakeObject({{tag::SeriesInstanceUID, StudyUID(1) + ".1"}});
  identifier->SetUS(tagx::VirtualServerMask, kNoVirtualServers);
  RetrieveList list;
  ASSERT_EQ(move.SearchOn(*identifier, list), 1) << back_end.Log();
  ASSERT_EQ(list.size(), 2u);
  ReadAheadState state;
  DICOMCommandObject request;
  std::set<std::string> sent;
  for (size_t k = 0; k < list.size(); ++k) {
    std::unique_ptr<DICOMDataObject> image;
    if (move.RetrieveOn(k, image, request, list, state))
      sent.insert(query_test::Text(*image, tag::SOPInstanceUID));
  }
  EXPECT_EQ(sent, (std::set<std::string>{StudyUID(1) + ".1.1", StudyUID(1) + ".1.2"}));
  back_end.TearDown();
}

}  // namespace
