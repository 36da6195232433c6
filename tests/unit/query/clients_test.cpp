// The C-ECHO, C-FIND (virtual query) and C-MOVE clients against DCMTK's
// dcmqrscp as the peer archive and storescp as a move destination.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "database/layout.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/tags.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "query/clients.h"
#include "query/db_query.h"
#include "query/dimse_client.h"
#include "query/query_fixture.h"
#include "query/read_ahead.h"
#include "query/retrieve_classes.h"
#include "query/test_acceptor.h"
#include "query/virtual_query.h"
#include "runtime/acrnema.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/settings.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// The first port of the kernel's ephemeral range, below which no outgoing connection of a
// parallel test is given its local port.
int EphemeralStart() {
  // The file holds the low and the high bound, and the first number is the one wanted. The
  // fallback also replaces a low bound of 21000 or less, which keeps the range FreePort draws from
  // wide enough: 21001 still leaves 20000 to 21000, 1001 ports, and 32768 leaves 12768.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > 21000 ? low : 32768;
}

// A loopback port for a peer program that binds it later: below the ephemeral range, free
// now, and reserved against every other test process (the system tests' helper takes the
// same locks) by a lock on a file named after it, held while this process lives.
std::string FreePort() {
  const char* env = std::getenv("TARVO_PORT_LOCKS");
  const std::string folder = env && *env ? env : "/tmp/tarvo-test-ports";
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  (void)::chmod(folder.c_str(), 01777);
  static std::set<int> taken;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, EphemeralStart() - 1);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int port = pick(random);
    if (taken.contains(port)) continue;
    const std::string lock = folder + "/" + std::to_string(port);
    // Close-on-exec keeps the peer programs started later from inheriting the descriptor. A flock
    // lasts until the last copy of its descriptor is closed, so a child could otherwise hold the
    // port reserved after this process ended.
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    // The lock comes before the trial bind, so two processes that drew the same number do not both
    // probe it. LOCK_NB makes a held lock fail at once, and the loop then draws another port. If
    // the lock is won but the bind fails, closing the descriptor gives the lock back.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        !platform::ListenTcp(std::to_string(port), 1, "127.0.0.1")) {
      ::close(fd);
      continue;
    }
    taken.insert(port);  // the descriptor stays open, and with it the lock
    return std::to_string(port);
  }
  return "0";
}

// StartProcess returning does not mean that the peer has bound its port, so this connects until
// one attempt succeeds. When attempts are refused at once, the pauses alone make up 5 s (200 times
// 25 ms); if each attempt also used its 200 ms, the wait would be 45 s.
bool WaitListening(const std::string& port) {
  for (int i = 0; i < 200; ++i) {
    if (platform::ConnectTcp("127.0.0.1", port, std::chrono::milliseconds(200))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// The root of the tests' UID scheme: study 3 ends in .5.3, its series adds .1 and its sixth image
// .1.6. The database rows and the files on the peer are both built this way, which is what makes
// them match.
std::string StudyUID(int n) { return "1.2.826.0.1.3680043.9.5." + std::to_string(n); }

// Fresh tables holding one study of patient PEER1 and one series in it, on `db`, open.
void FreshStudyAndSeries(Database& db, const std::string& study, const std::string& series) {
  // The assertions return from this function and not from its caller, which is why callers wrap it
  // in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(OpenQueryDatabase(db), 1);
  ASSERT_EQ(InitializeTables(kSchemaWithIndexes, db), 0);
  ASSERT_EQ(OpenQueryDatabase(db), 1);
  const auto s = tarvo::CurrentSettings();
  ASSERT_EQ(MakeInsertValues(db, StudyLayout, s->StudyTableName,
                             *query_test::MakeObject(
                                 {{tag::StudyInstanceUID, study}, {tag::PatientID, "PEER1"}})),
            1);
  ASSERT_EQ(MakeInsertValues(db, SeriesLayout, s->SeriesTableName,
                             *query_test::MakeObject({{tag::SeriesInstanceUID, series},
                                                      {tag::StudyInstanceUID, study}})),
            1);
}

// A small secondary-capture image.
void WriteImage(const fs::path& file, const std::string& patient, int study, int k) {
  // The UIDs follow from study and k, so a test can name an object on the peer without reading it
  // back. The data set has no pixel data; the tests look at identifiers and counts.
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

// The three peer processes, their ports and the folder are static, started once for the suite and
// shared by its tests. Settings and the title map are program-wide and changed by tests, so SetUp
// puts them back before each one.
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
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before dcmqrscp reads it. HostTable lists the destinations the archive can move to, DEST and
    // TARVO; another title is answered with a failure, which the move test uses. AETable gives the
    // storage area QRSCP with read and write access for any peer.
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
    // Study 1 gets two images, study 2 one and study 3 six, nine files in all. The expected
    // numbers in the tests rest on this: two files moved, three studies found, six images fetched.
    for (int study = 1; study <= 3; ++study)
      for (int k = 1; k <= (study == 1 ? 2 : study == 2 ? 1 : 6); ++k) {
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
    // NOBODY, which the tests also use, has no entry, so it fails before any connection is tried.
    // CLOSED has one, but its port is merely reserved by FreePort and no program listens there, so
    // connecting to it fails.
    tarvo::SetACRNemaMap({{"QRSCP", "127.0.0.1", qr_port_, "un"},
                          {"DEST", "127.0.0.1", dest_port_, "un"},
                          {"CLOSED", "127.0.0.1", FreePort(), "un"}});
    // Servers 0 and 1 are the same archive and 1 adds FIXKODAK, so a difference in their answers
    // comes from that flag. Numbers from 2 up stay without a title.
    tarvo::ChangeSettings([](tarvo::Settings& s) {
      s.MyACRNema = "TARVO";
      s.VirtualServerFor = {};
      s.VirtualServerFor[0] = "QRSCP";
      s.VirtualServerFor[1] = "QRSCP,FIXKODAK";
      s.FixKodak = 1;
    });
  }

  // Files on MAG0 in the test's folder; the peer archive as virtual server 0.
  static void UseVirtualServerWithReadAhead(int read_ahead) {
    tarvo::DeviceTable devices;
    // This is the folder that the storescp named TARVO writes to, so an object moved to this
    // server turns up where MAG0 is read.
    devices.MAG = {(folder_ / "mag").string() + "/"};
    tarvo::InstallDevices(devices);
    tarvo::ChangeSettings([&](tarvo::Settings& s) {
      s.EnableReadAheadThread = read_ahead;
      // Clearing the list first drops server 1, set in SetUp, so the archive is not asked twice.
      s.VirtualServerFor = {};
      s.VirtualServerFor[0] = "QRSCP";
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
  EXPECT_EQ(VirtualQuery(*query, "STUDY", 0, results, nullptr), 3);
  ASSERT_EQ(results.records.size(), 4u);
  EXPECT_TRUE(LastVirtualQueryCompleted());
  std::set<std::string> studies;
  for (size_t i = 1; i < results.records.size(); ++i) {
    const DICOMDataObject& r = *results.records[i];
    studies.insert(query_test::Text(r, tag::StudyInstanceUID));
    EXPECT_EQ(query_test::Text(r, tag::PatientID), "PEER1");
    // The query level and character set that belong to the exchange with the peer are not passed
    // on to the caller, which leaves the three asked keys.
    EXPECT_EQ(r.GetVR(tag::QueryRetrieveLevel), nullptr);
    EXPECT_EQ(r.GetVR(tag::SpecificCharacterSet), nullptr);
    EXPECT_EQ(r.ElementCount(), 3u);
  }
  EXPECT_EQ(studies, (std::set<std::string>{StudyUID(1), StudyUID(2), StudyUID(3)}));
  EXPECT_EQ(query->ElementCount(), 3u) << "the caller's query is not changed";

  // Image level, naming the server by its title.
  auto images = query_test::MakeObject({{tag::StudyInstanceUID, StudyUID(1)},
                                        {tag::SeriesInstanceUID, ""},
                                        {tag::SOPInstanceUID, ""}});
  QueryResults found;
  // The title takes precedence over the number: server 5 is not configured, yet the two images of
  // study 1 are found.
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
  // IssueCMove answers 0 for a completed move, 1 when the title is not mapped or the provider
  // reports a failure, and 2 when the connection cannot be made or is lost.
  EXPECT_EQ(IssueCMove(move), 0);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder_ / "received"))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 2);

  // Each failure says why, naming the peer it concerns.
  std::string why = "stale";
  EXPECT_EQ(IssueCMove(move, &why), 0);
  EXPECT_EQ(why, "");
  move.destination = "UNKNOWN";  // the provider answers with a failure status
  EXPECT_EQ(IssueCMove(move, &why), 1);
  EXPECT_EQ(why.rfind("QRSCP answered status 0xA801 (the move destination is unknown to it)", 0),
            0u)
      << why;
  move.source = "NOBODY";
  EXPECT_EQ(IssueCMove(move, &why), 1);
  EXPECT_EQ(why, "NOBODY is not in the AE title map (acrnema.map)");
  move.source = "CLOSED";
  EXPECT_EQ(IssueCMove(move, &why), 2);
  EXPECT_EQ(why.rfind("CLOSED is not reachable at 127.0.0.1 port ", 0), 0u) << why;
}

TEST_F(Peers, ImagesOnlyAVirtualServerHoldsAreFetchedOnRetrieval) {
  // This runs the whole path: the search lists two rows without files, RetrieveOn sees the device
  // MAG0.0, has the archive move the objects to TARVO, and reads what storescp wrote in the mag
  // folder.
  query_test::BackEnd back_end;
  ASSERT_TRUE(back_end.SetUp("sqlite"));
  UseVirtualServerWithReadAhead(1);
  {
    Database db;
    ASSERT_NO_FATAL_FAILURE(FreshStudyAndSeries(db, StudyUID(1), StudyUID(1) + ".1"));
    const auto s = tarvo::CurrentSettings();
    // Virtual entries: rows without files, marked with the server's number.
    for (int k = 1; k <= 2; ++k) {
      const std::string sop = StudyUID(1) + ".1." + std::to_string(k);
      // The digits after the point are the index into VirtualServerFor: MAG0.0 means device MAG0
      // and server 0, here QRSCP.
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

// A virtual entry that no virtual server can deliver loses its own rows, found by its SOP
// instance UID, and nothing else: a worklist entry without a patient ID stays.
TEST_F(Peers, AVirtualEntryNoServerHoldsLosesOnlyItsOwnRows) {
  query_test::BackEnd back_end;
  ASSERT_TRUE(back_end.SetUp("sqlite"));
  UseVirtualServerWithReadAhead(1);
  const std::string series = StudyUID(1) + ".1", gone = series + ".9";
  Database db;
  ASSERT_NO_FATAL_FAILURE(FreshStudyAndSeries(db, StudyUID(1), series));
  const auto s = tarvo::CurrentSettings();
  const std::string file = "SC." + gone, device = "MAG0.0";
  ASSERT_EQ(
      MakeInsertValues(db, ImageLayout, s->ImageTableName,
                       *query_test::MakeObject({{tag::SOPInstanceUID, gone},
                                                {tag::SOPClassUID, "1.2.840.10008.5.1.4.1.1.7"},
                                                {tag::PatientID, "PEER1"},
                                                {tag::SeriesInstanceUID, series}}),
                       &file, &device),
      1);
  // A deletion that went by patient ID, with an empty one to hand, would take this row too.
  ASSERT_EQ(MakeInsertValues(
                db, WorkListLayout, s->WorkListTableName,
                *query_test::MakeObject({{tag::PatientID, ""}, {tag::AccessionNumber, "ACC1"}})),
            1);
  auto classes = MakeRetrieveClasses();
  ServerRetrieve& move = *classes.front();
  auto identifier = query_test::MakeObject({{tag::SeriesInstanceUID, series}});
  // With the mask set, the search works on the local rows. If the archive were asked too, its
  // images .1 and .2 of this series would join the list and the size would be 3, not 1.
  identifier->SetUS(tagx::VirtualServerMask, kNoVirtualServers);
  RetrieveList list;
  ASSERT_EQ(move.SearchOn(*identifier, list), 1) << back_end.Log();
  ASSERT_EQ(list.size(), 1u);
  {
    ReadAheadState state;
    DICOMCommandObject request;
    std::unique_ptr<DICOMDataObject> image;
    EXPECT_EQ(move.RetrieveOn(0, image, request, list, state), 0);
    ReleaseReadAheadState(state);
  }
  // EXPECT is used because ASSERT returns without a value and cannot stand in a lambda that
  // returns int. The rows are counted by reading them to the end.
  auto count = [&](const std::string& table, const std::string& where) {
    EXPECT_TRUE(db.Query(table, "*", where)) << table;
    int n = 0;
    while (db.NextRecord()) ++n;
    return n;
  };
  EXPECT_EQ(count(s->ImageTableName, "SopInstanc = '" + gone + "'"), 0);
  EXPECT_EQ(count(s->WorkListTableName, "AccessionN = 'ACC1'"), 1);
  back_end.TearDown();
}

// Accepted is MAG in either case, a device number, one point and then digits up to the end. A
// missing number (MAG.3), no digits (MAG0.), a tail (MAG0.3x) or another kind of device
// (JUKEBOX0.3) rules an entry out.
TEST(VirtualEntries, AreMarkedByAPointAndDigits) {
  for (const char* yes : {"MAG0.0", "MAG0.3", "MAG10.3", "MAG0.12", "mag1.2"})
    EXPECT_TRUE(IsVirtualEntryDevice(yes)) << yes;
  for (const char* no :
       {"MAG0", "MAG0.Archiving", "MAG0.", "MAG0.3x", "MAG.3", "JUKEBOX0.3", "CACHE0.1.2", ""})
    EXPECT_FALSE(IsVirtualEntryDevice(no)) << no;
}

// Objects that arrive last-first while the fetch goes on: the sender takes
// the list from its end and still gives every image out exactly once.
TEST_F(Peers, ImagesArrivingFromTheEndAreEachSentOnce) {
  query_test::BackEnd back_end;
  ASSERT_TRUE(back_end.SetUp("sqlite"));
  // Files left by earlier tests would be found at once and hide the order of arrival, so the
  // folder starts empty. It must exist again before the fetch, as the running storescp writes to
  // it.
  fs::remove_all(folder_ / "mag");
  fs::create_directories(folder_ / "mag");
  std::ofstream(folder_ / "dicom.ini") << "[sscscp]\nOverlapVirtualGet = 1\n";
  tarvo::SetConfigFile((folder_ / "dicom.ini").string());
  UseVirtualServerWithReadAhead(2);
  constexpr int kCount = 6;
  const std::string series = StudyUID(3) + ".1";
  {
    Database db;
    ASSERT_NO_FATAL_FAILURE(FreshStudyAndSeries(db, StudyUID(3), series));
    const auto s = tarvo::CurrentSettings();
    // Listed in the opposite order to the one the peer sends them in.
    for (int k = 1; k <= kCount; ++k) {
      const std::string sop = series + "." + std::to_string(k);
      const std::string file = "SC." + sop, device = "MAG0.0";
      // With kCount 6, image .1 gets number 6 and image .6 number 1. Sorted by number the list
      // runs from .6 to .1, while storescu stored the files from .1 to .6.
      ASSERT_EQ(MakeInsertValues(
                    db, ImageLayout, s->ImageTableName,
                    *query_test::MakeObject({{tag::SOPInstanceUID, sop},
                                             {tag::SOPClassUID, "1.2.840.10008.5.1.4.1.1.7"},
                                             {tag::InstanceNumber, std::to_string(kCount + 1 - k)},
                                             {tag::PatientID, "PEER1"},
                                             {tag::SeriesInstanceUID, series}}),
                    &file, &device),
                1);
    }
  }
  auto classes = MakeRetrieveClasses();
  ServerRetrieve& move = *classes.front();
  auto identifier =
      query_test::MakeObject({{tag::SeriesInstanceUID, series}, {tagx::SortColumn, "ImageNumbe"}});
  identifier->SetUS(tagx::VirtualServerMask, kNoVirtualServers);
  RetrieveList list;
  ASSERT_EQ(move.SearchOn(*identifier, list), 1) << back_end.Log();
  ASSERT_EQ(list.size(), static_cast<size_t>(kCount));
  ReadAheadState state;
  DICOMCommandObject request;
  // A multiset keeps duplicates: an image given out twice makes an extra entry, which a set would
  // hide.
  std::multiset<std::string> sent;
  for (size_t k = 0; k < list.size(); ++k) {
    std::unique_ptr<DICOMDataObject> image;
    if (move.RetrieveOn(k, image, request, list, state)) {
      sent.insert(query_test::Text(*image, tag::SOPInstanceUID));
      EXPECT_EQ(move.Storage.sop_class_uid, "1.2.840.10008.5.1.4.1.1.7");
    }
    list[k].reset();
  }
  std::multiset<std::string> all;
  for (int k = 1; k <= kCount; ++k) all.insert(series + "." + std::to_string(k));
  EXPECT_EQ(sent, all);
  // Put back for the tests that follow, as the file in the suite's folder is deleted at the end.
  tarvo::SetConfigFile("./dicom.ini");
  back_end.TearDown();
}

// A provider that records each C-MOVE request and answers with `statuses`.
class MoveRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(query_test::LoadShippedLayout());
    tarvo::SetACRNemaMap({{"PROVIDER", "127.0.0.1", provider_.port(), "un"}});
    tarvo::ChangeSettings([](tarvo::Settings& s) { s.MyACRNema = "TARVO"; });
    provider_.Start();
  }
  bool Serve(ExtendedPDU_Service& pdu, DICOMCommandObject& command) {
    auto data = std::make_unique<DICOMDataObject>();
    if (!pdu.Read(data.get())) return false;
    // UIDs are padded with a null to even length. The bare text is what Write is given below, and
    // PutText gets the null as its pad character.
    std::string sop_class = command.GetString(tag::AffectedSOPClassUID);
    while (!sop_class.empty() && sop_class.back() == '\0') sop_class.pop_back();
    // Both lists grow together and before the first response goes out, so once IssueCMove has its
    // final answer a test can read entry i of each for move i.
    commands_.push_back(CloneDICOMObject(&command));
    identifiers_.push_back(std::move(data));
    for (const uint16_t status : statuses_) {
      DICOMCommandObject response;
      dimse_client::PutText(response, tag::AffectedSOPClassUID, sop_class, '\0');
      dimse_client::PutUS(response, tag::CommandField, dimse_client::kCMoveRSP);
      dimse_client::PutUS(response, tag::MessageIDBeingRespondedTo,
                          command.GetUINT16(tag::MessageID));
      dimse_client::PutUS(response, tag::CommandDataSetType, dimse_client::kNoDataSet);
      dimse_client::PutUS(response, tag::Status, status);
      // The same numbers go into each response, the last one too. No failed count is sent, which
      // is why the text expected for 0xB000 does not say how many images were not sent.
      dimse_client::PutUS(response, tag::NumberOfRemainingSuboperations, 5);
      dimse_client::PutUS(response, tag::NumberOfCompletedSuboperations, 3);
      if (!pdu.Write(&response, UID(sop_class))) return false;
    }
    if (!statuses_.empty() && statuses_.back() == dimse_client::kPending) {
      pdu.Link.Close();  // the provider dies before its final response
      return false;
    }
    return true;
  }
  // One response is sent per entry, in order. A list that ends on a final status completes the
  // move; one that ends on kPending makes Serve drop the connection. Tests replace the list
  // between moves.
  std::vector<uint16_t> statuses_ = {dimse_client::kPending, 0x0000};
  std::vector<std::unique_ptr<DICOMDataObject>> commands_, identifiers_;
  // Declared after the lists its callback uses: members are built in order and destroyed in
  // reverse, so the provider is gone before they are.
  query_test::TestAcceptor provider_{[this](ExtendedPDU_Service& pdu, DICOMCommandObject& command) {
    return Serve(pdu, command);
  }};
};

TEST_F(MoveRecorder, RequestsCarryTheLevelAndKeysOfTheirArguments) {
  struct Row {
    CMoveRequest request;
    const char* level;
    const char* sop_class;
  };
  auto request = [](const std::function<void(CMoveRequest&)>& fill) {
    CMoveRequest r;
    r.source = "PROVIDER";
    // This has 20 characters and an AE title holds 16, so the request must carry A_DESTINATION_OF.
    r.destination = "A_DESTINATION_OF_20C";
    fill(r);
    return r;
  };
  // A patient ID alone gives the PATIENT level and the patient root class, ending in 2.1.2. A
  // study, series or image key gives a deeper level and the study root class, ending in 2.2.2,
  // with or without a patient ID. ACC9 is not a UID, so it goes out as an accession number.
  const std::vector<Row> rows = {
      {request([](CMoveRequest& r) { r.patient_id = "P1", r.message_id = 6; }), "PATIENT",
       "1.2.840.10008.5.1.4.1.2.1.2"},
      {request([](CMoveRequest& r) { r.patient_id = "P1", r.study = "1.2.3", r.message_id = 7; }),
       "STUDY", "1.2.840.10008.5.1.4.1.2.2.2"},
      {request([](CMoveRequest& r) { r.study = "ACC9", r.message_id = 7777; }), "STUDY",
       "1.2.840.10008.5.1.4.1.2.2.2"},
      {request([](CMoveRequest& r) { r.series_description = "axial", r.message_id = 9; }), "SERIES",
       "1.2.840.10008.5.1.4.1.2.2.2"},
      {request([](CMoveRequest& r) { r.image_type = "1/3", r.message_id = 10; }), "IMAGE",
       "1.2.840.10008.5.1.4.1.2.2.2"},
  };
  for (const Row& row : rows) EXPECT_EQ(IssueCMove(row.request), 0);
  ASSERT_EQ(identifiers_.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(query_test::Text(*identifiers_[i], tag::QueryRetrieveLevel), rows[i].level);
    EXPECT_EQ(query_test::Text(*commands_[i], tag::AffectedSOPClassUID), rows[i].sop_class);
    EXPECT_EQ(commands_[i]->GetUINT16(tag::MessageID), rows[i].request.message_id);
    EXPECT_EQ(commands_[i]->GetString(tag::MoveDestination), "A_DESTINATION_OF");
  }
  EXPECT_EQ(query_test::Text(*identifiers_[2], tag::AccessionNumber), "ACC9");
  EXPECT_EQ(identifiers_[2]->GetVR(tag::StudyInstanceUID), nullptr);
  // The image selection 1/3 travels in the command as PartSelector and stays out of the
  // identifier, where ImageType would act as a matching key.
  EXPECT_EQ(query_test::Text(*commands_[4], tagx::PartSelector), "1/3");
  EXPECT_EQ(identifiers_[4]->GetVR(tag::ImageType), nullptr);
}

TEST_F(MoveRecorder, TheFinalStatusDecidesTheResult) {
  CMoveRequest move;
  move.patient_id = "P1";
  move.source = "PROVIDER";
  move.destination = "D";
  std::string why;
  // The pending status does not end the move; the last one decides. 0xB000 counts as a failure
  // although some images may have arrived.
  statuses_ = {0xFF00, 0xB000};  // completed with failures
  EXPECT_EQ(IssueCMove(move, &why), 1);
  EXPECT_EQ(why, "PROVIDER answered status 0xB000 (some images could not be sent)");
  statuses_ = {0xFF00, 0xA801};
  EXPECT_EQ(IssueCMove(move, &why), 1);
  statuses_ = {0xFF00};  // the provider goes away without a final response
  EXPECT_EQ(IssueCMove(move, &why), 2);
  EXPECT_EQ(why, "the association to PROVIDER was lost before the move ended");
}

TEST(MoveStatusText, NamesTheStatusAndTheImagesNotSent) {
  // The total is failed plus completed plus warned: 1 + 3 + 1 gives 1 of 5. With no failed images
  // the count is left out. The provider's comment follows a semicolon, and a status without a
  // known meaning, such as 0xA123, stands by its number alone.
  const struct {
    std::uint16_t status;
    int failed, completed, warned;
    const char* comment;
    const char* text;
  } cases[] = {
      {0xC005, 2, 0, 0, "",
       "status 0xC005 (the move destination is not reachable or refused the association): 2 of 2 "
       "images not sent"},
      {0xB000, 1, 3, 1, "",
       "status 0xB000 (some images could not be sent): 1 of 5 images not sent"},
      {0xC0FF, 0, 0, 0, "disk full", "status 0xC0FF (it could not process the move); disk full"},
      {0xA123, 0, 0, 0, "", "status 0xA123"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MoveStatusText(c.status, c.failed, c.completed, c.warned, c.comment), c.text);
}

}  // namespace
}  // namespace tarvo
