// The retrieve classes and the sender with its read-ahead thread, over a
// small archive of real files on one MAG device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dicomlib/data/file.h"
#include "platform/process.h"
#include "query/association_services.h"
#include "query/db_query.h"
#include "query/file_location.h"
#include "query/finder.h"
#include "query/query_fixture.h"
#include "query/read_ahead.h"
#include "query/retrieve_classes.h"
#include "query/server_classes.h"
#include "query/test_acceptor.h"
#include "query/upcalls.h"
#include "runtime/acrnema.h"
#include "runtime/device_config.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using query_test::MakeObject;
using query_test::Text;

// Images are numbered from 1 to kImages. The row loop, the Expected lists and the size checks
// share this count, so changing it resizes the archive and the expectations together.
constexpr int kImages = 12;
const std::string kStudy = "1.2.826.0.1.3680043.9.4.1";
const std::string kSeries = kStudy + ".1";
std::string Sop(int k) { return kSeries + "." + std::to_string(k); }
// Two digits make text order agree with numeric order: 2 becomes "02", which sorts before "10",
// while a plain "2" would sort after it. This holds up to 99 images.
std::string Number(int k) { return (k < 10 ? "0" : "") + std::to_string(k); }
// Odd and even images get different classes, so neighbours in the list always differ. A sender
// that kept the previous image's class would fail the comparison in SendAll.
std::string SopClass(int k) {
  return k % 2 ? "1.2.840.10008.5.1.4.1.1.7" : "1.2.840.10008.5.1.4.1.1.2";
}

// Gives each test its own SQLite database and device folder, in which every image exists twice: as
// a database row that the search finds, and as a file that the retrieve loads. The two must agree
// on name, UID and class.
class Retrieve : public ::testing::Test {
 protected:
  // The layout and the back end's settings must be in place before the database is opened. A
  // failed ASSERT ends SetUp and GoogleTest skips the test body, but TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(query_test::LoadShippedLayout());
    ASSERT_TRUE(back_end_.SetUp("sqlite"));
    mag_ = fs::temp_directory_path() / query_test::UniqueName("tarvo_mag");
    fs::create_directories(mag_ / "P1");
    tarvo::DeviceTable devices;
    // The single entry is the device that the image rows below call MAG0.
    devices.MAG = {mag_.string() + "/"};
    tarvo::InstallDevices(devices);
    tarvo::ChangeSettings([](tarvo::Settings& s) {
      // Tests that don't change this setting themselves run with the value 1.
      s.EnableReadAheadThread = 1;
      s.VirtualServerFor = {};
    });
    Database db;
    ASSERT_EQ(OpenQueryDatabase(db), 1);
    // Success is 0 here, unlike the opening and inserting calls around it, which return 1.
    ASSERT_EQ(InitializeTables(kSchemaWithIndexes, db), 0);
    ASSERT_EQ(OpenQueryDatabase(db), 1);
    const auto s = tarvo::CurrentSettings();
    // The rows form a chain: the image rows name only their series, and the series row names the
    // study. Without the series row, an image could not be tied to kStudy through the tables.
    ASSERT_EQ(
        MakeInsertValues(db, StudyLayout, s->StudyTableName,
                         *MakeObject({{tag::StudyInstanceUID, kStudy}, {tag::PatientID, "P1"}})),
        1);
    ASSERT_EQ(MakeInsertValues(db, SeriesLayout, s->SeriesTableName,
                               *MakeObject({{tag::SeriesInstanceUID, kSeries},
                                            {tag::StudyInstanceUID, kStudy}})),
              1);
    for (int k = 1; k <= kImages; ++k) {
      // The row keeps the name relative to the device and with a backslash. For k = 5 it is
      // P1\5.dcm on MAG0, which stands for the file 5.dcm in the P1 folder under mag_. File names
      // carry no zero pad, unlike the instance number.
      const std::string stored = "P1\\" + std::to_string(k) + ".dcm";
      const std::string device = "MAG0";
      ASSERT_EQ(MakeInsertValues(db, ImageLayout, s->ImageTableName,
                                 *MakeObject({{tag::SOPInstanceUID, Sop(k)},
                                              {tag::SOPClassUID, SopClass(k)},
                                              {tag::InstanceNumber, Number(k)},
                                              {tag::PatientID, "P1"},
                                              {tag::SeriesInstanceUID, kSeries}}),
                                 &stored, &device),
                1);
      // The file repeats the row's UIDs, class and instance number, so a test can tell from a
      // loaded object which row it came from. It also holds the study UID, which the image row
      // lacks.
      auto image = MakeObject({{tag::TransferSyntaxUID, "1.2.840.10008.1.2.1"},
                               {tag::SOPClassUID, SopClass(k)},
                               {tag::SOPInstanceUID, Sop(k)},
                               {tag::PatientID, "P1"},
                               {tag::StudyInstanceUID, kStudy},
                               {tag::SeriesInstanceUID, kSeries},
                               {tag::InstanceNumber, Number(k)}});
      std::string file = (mag_ / "P1" / (std::to_string(k) + ".dcm")).string();
      ASSERT_TRUE(SaveDICOMFile(file, image.get()));
    }
  }
  void TearDown() override {
    // The converters that tests install capture local variables by reference. Those are gone once
    // the test body has returned, so the upcalls are cleared before anything else can call them.
    SetQueryUpcalls({});
    // With an error code, remove_all reports a failure there instead of throwing, so the back end
    // is still torn down.
    std::error_code ignored;
    fs::remove_all(mag_, ignored);
    back_end_.TearDown();
  }

  // The images of the series as the retrieve lists them, in instance order.
  RetrieveList Search(ServerRetrieve& retrieve, std::vector<query_test::Value> extra = {}) {
    // The sort column is a field name of ten characters, in line with the TruncateFieldNames value
    // of 10 that BackEnd::SetUp sets. The tests compare by position and so depend on this order.
    std::vector<query_test::Value> keys = {{tag::SeriesInstanceUID, kSeries},
                                           {tagx::SortColumn, "ImageNumbe"}};
    keys.insert(keys.end(), extra.begin(), extra.end());
    auto identifier = MakeObject(keys);
    RetrieveList list;
    // EXPECT is needed because an ASSERT macro can't be used in a function that returns a value.
    // After a failure the list is returned as it stands, and the caller's own comparison shows the
    // damage.
    EXPECT_EQ(retrieve.SearchOn(*identifier, list), 1) << back_end_.Log();
    return list;
  }

  // Sends every listed image like the server's retrieve step; the SOP
  // Instance UIDs sent, "-" for a failed sub-operation.
  std::vector<std::string> SendAll(ServerRetrieve& retrieve, RetrieveList& list,
                                   ReadAheadState& state, std::chrono::milliseconds pause = {}) {
    DICOMCommandObject request;
    std::vector<std::string> sent;
    for (size_t k = 0; k < list.size(); ++k) {
      std::unique_ptr<DICOMDataObject> image;
      // Indexes go up one by one with the same list and state, as one association would do it. A
      // failed image still adds an entry, so positions in the result keep matching those in
      // Expected.
      if (retrieve.RetrieveOn(k, image, request, list, state)) {
        const std::string sop = Text(*image, tag::SOPInstanceUID);
        EXPECT_EQ(retrieve.Storage.sop_class_uid, Text(*image, tag::SOPClassUID)) << sop;
        sent.push_back(sop);
      } else {
        sent.push_back("-");
      }
      list[k].reset();  // the sender deletes each search result after its turn
      {
        // The read-ahead thread changes the counter too, so it is read under the state's lock. It
        // is sampled once per image, so max_loaded_ is the highest value seen, which may be below
        // the true peak.
        std::lock_guard<std::mutex> hold(state.lock);
        max_loaded_ = std::max(max_loaded_, state.loaded);
      }
      // Stands in for the time a receiver takes. The default of zero adds no wait.
      std::this_thread::sleep_for(pause);
    }
    return sent;
  }

  // Image numbers start at 1, so the default 0 marks nothing as missing. Expected(5) has "-" in
  // fifth place and the UIDs of the other eleven images around it.
  std::vector<std::string> Expected(int missing = 0) {
    std::vector<std::string> all;
    for (int k = 1; k <= kImages; ++k) all.push_back(k == missing ? "-" : Sop(k));
    return all;
  }

  query_test::BackEnd back_end_;
  fs::path mag_;
  // Not reset between SendAll calls, so it covers a whole test. GoogleTest builds a new fixture
  // for the next one.
  int max_loaded_ = 0;
};

// The result refers to an object owned by the vector, which must outlive it. Both UID and kind
// have to match; without a match the first class is returned, so the vector must not be empty.
ServerRetrieve& StudyRootMove(std::vector<std::unique_ptr<ServerRetrieve>>& classes) {
  for (auto& c : classes)
    if (c->SOPClassUID() == "1.2.840.10008.5.1.4.1.2.2.2" &&
        c->Kind() == RetrieveKind::kGenericMove)
      return *c;
  return *classes.front();
}

TEST_F(Retrieve, EveryImageIsSentOnceWithItsClassOnBothPaths) {
  auto classes = MakeRetrieveClasses();
  ASSERT_EQ(classes.size(), 12u);
  ServerRetrieve& move = StudyRootMove(classes);
  // The list and order of images sent must not depend on this setting, so the same expectation is
  // used for all three values.
  for (const int setting : {0, 1, 2}) {
    SCOPED_TRACE(setting);
    tarvo::ChangeSettings([&](tarvo::Settings& s) { s.EnableReadAheadThread = setting; });
    // A new state for each setting keeps whatever was read ahead under one value out of the next
    // round.
    ReadAheadState state;
    RetrieveList list = Search(move);
    ASSERT_EQ(list.size(), static_cast<size_t>(kImages));
    EXPECT_EQ(SendAll(move, list, state), Expected());
    // A second retrieve on the same association starts afresh.
    ResetReadAheadFlags(state);
    // The search has to be repeated because SendAll has reset every entry of the first list.
    RetrieveList again = Search(move);
    EXPECT_EQ(SendAll(move, again, state), Expected());
  }
}

TEST_F(Retrieve, AMissingFileFailsOnlyItsImage) {
  // Only the file goes; its row stays. The search therefore still lists twelve images, and the
  // failure shows up when the fifth is loaded.
  fs::remove(mag_ / "P1" / "5.dcm");
  auto classes = MakeRetrieveClasses();
  ServerRetrieve& move = *classes.front();
  for (const int setting : {0, 1}) {
    tarvo::ChangeSettings([&](tarvo::Settings& s) { s.EnableReadAheadThread = setting; });
    ReadAheadState state;
    RetrieveList list = Search(move);
    // Besides the "-" for image 5, this demands that images 6 to 12 still arrive, so one failed
    // load must not end the retrieve or shift later results.
    EXPECT_EQ(SendAll(move, list, state), Expected(5)) << setting;
  }
}

TEST_F(Retrieve, ASlowReceiverHoldsOnlyTheReadAhead) {
  tarvo::ChangeSettings([](tarvo::Settings& s) { s.EnableReadAheadThread = 2; });
  auto classes = MakeRetrieveClasses();
  ServerRetrieve& move = StudyRootMove(classes);
  ReadAheadState state;
  RetrieveList list = Search(move);
  // The 30 ms pause after each image lets the loader get ahead of the sender. With twelve images
  // listed, a loader without a limit could exceed the bound of five checked below.
  EXPECT_EQ(SendAll(move, list, state, std::chrono::milliseconds(30)), Expected());
  EXPECT_LE(max_loaded_, 2 + 2 + 1);  // depth, the margin, and the awaited slot
  // Without this lower bound the test would also pass if nothing were ever read ahead.
  EXPECT_GE(max_loaded_, 1);
}

TEST_F(Retrieve, ACancelledRetrieveFreesItsThreadBeforeTheNextCommand) {
  auto classes = MakeRetrieveClasses();
  ServerRetrieve& move = StudyRootMove(classes);
  ReadAheadState state;
  RetrieveList list = Search(move);
  DICOMCommandObject request;
  std::unique_ptr<DICOMDataObject> image;
  // Takes one image of twelve, so the retrieve is abandoned with eleven still to go.
  ASSERT_EQ(move.RetrieveOn(0, image, request, list, state), 1);
  // The peer cancels: the association stops the thread before its next command.
  ReleaseReadAheadState(state);
  // A thread that is not joinable has been joined or was never started, so none is left running on
  // this state, and no loaded image stays in a slot.
  EXPECT_FALSE(state.thread.joinable());
  EXPECT_TRUE(state.slots.empty());
  ResetReadAheadFlags(state);
  RetrieveList again = Search(move);
  // The new retrieve must deliver all twelve, including image 1, which the cancelled one had
  // already taken.
  EXPECT_EQ(SendAll(move, again, state), Expected());
}

// The lookup needs no database, so this is a plain test without the fixture. The flag is true when
// a get is asked for and false for a move.
TEST(RetrieveClasses, EachRequestFindsItsClass) {
  AssociationQueryServices services;
  ServerRetrieve* generic = services.RetrieveClass("1.2.840.10008.5.1.4.1.2.2.2", false);
  ASSERT_NE(generic, nullptr);
  EXPECT_STREQ(generic->Name(), "MyStudyRootRetrieveGeneric");
  ServerRetrieve* vek =
      services.RetrieveClass("1.2.999.0.7.5501127.4.246.2207.5.1.4.1.2.2.2", false);
  ASSERT_NE(vek, nullptr);
  EXPECT_STREQ(vek->Name(), "MyStudyRootRetrieveVEK");
  ServerRetrieve* get = services.RetrieveClass("1.2.840.10008.5.1.4.1.2.1.3", true);
  ASSERT_NE(get, nullptr);
  EXPECT_STREQ(get->Name(), "MyPatientRootGetGeneric");
  // The same UID was found just above with the flag set, so the UID alone doesn't decide the
  // match.
  EXPECT_EQ(services.RetrieveClass("1.2.840.10008.5.1.4.1.2.1.3", false), nullptr);
  EXPECT_EQ(services.RetrieveClass("1.2.3", false), nullptr);
}

TEST_F(Retrieve, SearchAndHooks) {
  auto classes = MakeRetrieveClasses();
  ServerRetrieve& move = StudyRootMove(classes);
  // A count-only key plays no part; the sender's keys are added.
  RetrieveList list = Search(move, {{tagx::CountOnly, ""}});
  ASSERT_EQ(list.size(), static_cast<size_t>(kImages));
  // The sort puts image 1 at index 0. File name, device and class are not among the keys Search
  // passes, yet the sender needs them to find and offer the image.
  EXPECT_EQ(Text(*list[0], tagx::ObjectFile), "P1\\1.dcm");
  EXPECT_EQ(Text(*list[0], tagx::DeviceName), "MAG0");
  EXPECT_EQ(Text(*list[0], tag::SOPClassUID), SopClass(1));
  auto none = MakeObject({{tag::SOPInstanceUID, "9.9.9"}});
  RetrieveList empty;
  // A search without matches returns 0, where Search expects 1 for a filled list.
  EXPECT_EQ(move.SearchOn(*none, empty), 0);

  std::string station;
  QueryUpcalls up;
  // The hook's answer depends on the converter's result: 1 lets the retrieve go on and the hook
  // returns 1, while 2 stops it and the hook returns 0.
  up.execute_converter = [&](DICOMObject*, DICOMDataObject*, int number, std::string_view s,
                             ExtendedPDU_Service*) {
    if (number != converter::kRetrieve) return 0;
    station = std::string(s);
    return station == "BLOCKED" ? 2 : 1;
  };
  SetQueryUpcalls(up);
  // The destination is padded with two blanks on purpose: the converter must receive "DEST"
  // without them, or station names would not compare equal.
  DICOMCommandObject request;
  request.Push(
      VR::Text(tag::MoveDestination.group, tag::MoveDestination.element, "DEST  ", vrtype::AE));
  DICOMDataObject identifier;
  EXPECT_EQ(move.RetrieveConverterHook(nullptr, request, identifier), 1);
  EXPECT_EQ(station, "DEST");
  // The old element is removed first so that the command holds a single destination.
  request.DeleteVR(tag::MoveDestination);
  request.Push(
      VR::Text(tag::MoveDestination.group, tag::MoveDestination.element, "BLOCKED", vrtype::AE));
  EXPECT_EQ(move.RetrieveConverterHook(nullptr, request, identifier), 0);
}

TEST_F(Retrieve, RetrieveResultConvertersRunAlsoWhenDownsizingFails) {
  int converted = 0;
  QueryUpcalls up;
  up.execute_converter = [&](DICOMObject*, DICOMDataObject*, int number, std::string_view,
                             ExtendedPDU_Service*) {
    if (number == converter::kRetrieveResult) ++converted;
    return 0;
  };
  SetQueryUpcalls(up);
  DICOMCommandObject request;
  // The limit is passed as the four bytes of a 32-bit value, the size of one UL element. An image
  // of 64 by 64 exceeds 16, one of 8 by 8 does not.
  const uint32_t limit = 16;
  request.Push(VR::Copy(tagx::DownsizeLimit.group, tagx::DownsizeLimit.element,
                        std::as_bytes(std::span(&limit, 1)), vrtype::UL));
  // A multi-frame image larger than the limit: the downsizing refuses it.
  auto image = MakeObject({{tag::SOPInstanceUID, Sop(1)},
                           {tag::PhotometricInterpretation, "MONOCHROME2"},
                           {tag::NumberOfFrames, "2"}});
  image->SetUS(tag::Rows, 64);
  image->SetUS(tag::Columns, 64);
  image->SetUS(tag::SamplesPerPixel, 1);
  image->SetUS(tag::BitsAllocated, 8);
  image->SetUS(tag::BitsStored, 8);
  image->SetUS(tag::HighBit, 7);
  image->SetUS(tag::PixelRepresentation, 0);
  // Two frames of 64 by 64 pixels, with one sample of one byte each, make 8192 bytes, in agreement
  // with the attributes set above.
  std::vector<std::byte> pixels(64 * 64 * 2);
  image->Push(VR::Copy(tag::PixelData.group, tag::PixelData.element, pixels, vrtype::OB));
  EXPECT_EQ(PrepareImageForSending(image, &request, nullptr), 0);
  // The call gets the owning pointer itself and could empty it. The steps below dereference the
  // image, so the test must stop here if it is gone.
  ASSERT_TRUE(image);
  EXPECT_EQ(converted, 1);
  // A small image is not touched and also passes the converters.
  image->SetUS(tag::Rows, 8);
  // Rows and columns alone bring the image under the limit; it keeps its two frames and its pixel
  // data. The converter count then rises from 1 to 2, one run per call.
  image->SetUS(tag::Columns, 8);
  EXPECT_EQ(PrepareImageForSending(image, &request, nullptr), 1);
  EXPECT_EQ(converted, 2);
}

// Five spellings must lead to image 3: patient and image, an empty patient, a leading bar, the
// study, series and image path, and a plain file name.
TEST_F(Retrieve, StoredObjectsLoadByReference) {
  const std::string sop = Sop(3);
  for (const std::string& reference :
       {"P1:" + sop, ":" + sop, "|" + sop, kStudy + "\\" + kSeries + "\\" + sop,
        (mag_ / "P1" / "3.dcm").string()}) {
    auto object = query::LoadImageByReference(reference);
    ASSERT_TRUE(object) << reference;
    EXPECT_EQ(Text(*object, tag::SOPInstanceUID), sop) << reference;
  }
  EXPECT_FALSE(query::LoadImageByReference("P2:" + sop));  // another patient's image
  // Study and series exist here and only the image is unknown, so a match on the upper levels must
  // not be enough.
  EXPECT_FALSE(query::LoadImageByReference(kStudy + "\\" + kSeries + "\\9.9"));
  EXPECT_FALSE(query::LoadImageByReference("P1\\..\\..\\etc\\passwd"));
}

TEST_F(Retrieve, ImageListsInInstanceOrder) {
  std::string out;
  // The leading # is not printed, and the * stands only between entries. The first entry reads
  // "MAG0 P1\1.dcm 0 1;" and the last "MAG0 P1\12.dcm 11 12;", with one number counting from 0 and
  // the other from 1.
  EXPECT_EQ(ListImagesToFile("local", "", "", kSeries, "", "#%s %s %s %s;*", out), 1);
  std::string expected;
  for (int k = 1; k <= kImages; ++k)
    expected += "MAG0 P1\\" + std::to_string(k) + ".dcm " + std::to_string(k - 1) + " " +
                std::to_string(k) + ";" + (k < kImages ? "*" : "");
  EXPECT_EQ(out, expected);
  out.clear();
  // A format that starts with a question mark yields just the number of images, here "12".
  EXPECT_EQ(ListImagesToFile("local", "", "", kSeries, "", "?%d", out), 1);
  EXPECT_EQ(out, std::to_string(kImages));
}

TEST_F(Retrieve, MovescuReceivesTheStoredObjects) {
  const fs::path received = mag_ / "received";
  fs::create_directories(received);
  // Port 0 makes the system choose a free port. The socket is closed before storescp starts, since
  // storescp has to listen on that same port.
  auto socket = platform::ListenTcp("0", 1, "127.0.0.1");
  const std::string dest_port = std::to_string(socket->LocalPort());
  socket.reset();
  platform::ProcessOptions options;
  options.output_file = mag_ / "peers.log";
  auto dest = platform::StartProcess(
      {"/usr/bin/storescp", "-od", received.string(), "-aet", "DEST", dest_port}, options);
  ASSERT_TRUE(dest);
  // The first field must equal the name that movescu passes as its destination. NOWHERE, used
  // further down, has no entry.
  tarvo::SetACRNemaMap({{"DEST", "127.0.0.1", dest_port, "un"}});
  // The acceptor's callback holds this object by reference, so it is declared first and is
  // destroyed after the acceptor.
  MyStudyRootRetrieve move;
  query_test::TestAcceptor acceptor([&](ExtendedPDU_Service& pdu, DICOMCommandObject& command) {
    return move.Read(&pdu, &command);
  });
  acceptor.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // storescp listens
  const auto run = [&](const std::string& destination) {
    return platform::RunProcess({"/usr/bin/movescu", "-S", "-aec", "TARVO", "-aem", destination,
                                 "-k", "QueryRetrieveLevel=SERIES", "-k",
                                 "SeriesInstanceUID=" + kSeries, "127.0.0.1", acceptor.port()},
                                std::chrono::seconds(60), options);
  };
  EXPECT_EQ(run("DEST"), 0);
  std::set<std::string> sops;
  PDU_Service codec;
  codec.AttachRTC(&GlobalDictionary, false);
  for (const auto& entry : fs::directory_iterator(received)) {
    auto object = ReadDICOMFile(codec, entry.path());
    ASSERT_TRUE(object);
    const std::string sop = Text(*object, tag::SOPInstanceUID);
    sops.insert(sop);
    // Cutting off the series UID and its dot leaves the image number: a UID ending in ".1.7" gives
    // 7, and so "07". This ties the content of a received file to its image, whatever the file is
    // called.
    EXPECT_EQ(Text(*object, tag::InstanceNumber),
              Number(std::stoi(sop.substr(kSeries.size() + 1))));
    EXPECT_EQ(Text(*object, tag::SOPClassUID), SopClass(std::stoi(sop.substr(kSeries.size() + 1))));
  }
  const auto expected = Expected();
  // Sets are compared because directory iteration has no defined order.
  EXPECT_EQ(sops, std::set<std::string>(expected.begin(), expected.end()));
  // An unknown destination is refused; the service goes on serving.
  run("NOWHERE");
  // The folder is emptied so that the count below comes from the second successful move alone and
  // not from files of the first.
  fs::remove_all(received);
  fs::create_directories(received);
  EXPECT_EQ(run("DEST"), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(received), fs::directory_iterator()), kImages);
  // The acceptor stops before its move destination does, so no association is still being served
  // when storescp ends.
  acceptor.Stop();
  dest->Terminate();
  (void)dest->Wait(std::chrono::seconds(10));
}

}  // namespace
}  // namespace tarvo
