// The C-STORE provider against a real sender: dcmtk's storescu sends sample files, and what
// is stored must hold the same elements, values and transfer syntax, with its four rows.
#include <cstdlib>
#include <future>
#include <map>
#include <sstream>

#include "dicomlib/data/file.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "store/save.h"
#include "store/storage_service.h"
#include "store_fixture.h"

namespace {

using namespace tarvo;
using namespace store_test;
using namespace std::chrono_literals;

const char* kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// Serves one association on a free port with MyUnknownStorage; returns the port.
struct Provider {
  // The socket listens before the constructor returns, so a sender may connect at once, even if
  // the thread has not yet reached Accept. The result of the thread is the number of commands
  // stored, or 0 when no association came about.
  Provider() {
    listener = platform::ListenTcp("0", 4, "127.0.0.1");
    port = std::to_string(listener->LocalPort());
    served = std::async(std::launch::async, [this] {
      auto s = listener->Accept(20000ms);
      if (!s) return 0;
      ExtendedPDU_Service scp;
      if (!scp.Multiplex(s->Release())) return 0;
      scp.SetTimeOut(20);
      Database db;
      if (!OpenImageDatabase(db)) return 0;
      MyUnknownStorage storage;
      storage.DB = &db;
      int commands = 0;
      while (true) {
        DICOMCommandObject command;
        if (!scp.Read(&command)) break;
        // Worked out anew for each command, before Read handles it.
        storage.nopreget =
            IsOwnRetrieveWithoutConverters(command, CallingTitle(&scp), scp.Link.PeerAddressText());
        if (!storage.Read(&scp, &command)) break;
        ++commands;
      }
      return commands;
    });
  }
  std::optional<platform::Socket> listener;
  std::string port;
  // Declared last and so destroyed first: the destructor of a future from std::async waits for the
  // thread, which still uses the listener through this.
  std::future<int> served;
};

// Returns the exit code of storescu, -1 if it could not be started, or -2 if it had not ended
// after 60 seconds. Its output goes to the log, which callers print or search.
int Send(const std::string& called, const std::string& port, const std::vector<std::string>& files,
         const fs::path& log, const std::string& propose = "-x=") {
  ::setenv("TCP_NODELAY", "1", 1);
  std::vector<std::string> argv = {"storescu", "-v", propose, "-aec", called, "127.0.0.1", port};
  for (const auto& f : files) argv.push_back(f);
  platform::ProcessOptions options;
  options.output_file = log;
  auto p = platform::StartProcess(argv, options);
  if (!p) return -1;
  return p->Wait(60000ms).value_or(-2);
}

// A missing element gets its own text, so that it does not compare equal to an empty one.
std::string Text(const VR* vr) { return vr ? std::string(vr->text()) : "<absent>"; }

// Sends each sample over its own association, then compares the stored file with the sent one
// element by element, and at the end sends everything again to see that nothing is doubled.
TEST(StoreNetwork, StorescuObjectsAreStoredAsSent) {
  Archive a;
  // Each file with the transfer syntaxes that let storescu send it as it is.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"CT_small.dcm", "-x="}, {"MR_small.dcm", "-x="},     {"MR_small_implicit.dcm", "-x="},
      {"JPEG2000.dcm", "-xw"}, {"MR_small_RLE.dcm", "-xr"}, {"SC_rgb_jpeg_dcmtk.dcm", "-xy"}};
  std::vector<std::string> files;
  const fs::path log = a.root / "storescu.log";
  auto send_all = [&] {
    for (const auto& [n, propose] : names) {
      // A Provider serves one association only, so each file needs a new one.
      Provider provider;
      ASSERT_EQ(Send("TARVO", provider.port, {kSamples + n}, log, propose), 0)
          << n << std::ifstream(log).rdbuf();
      // Besides checking for exactly one stored command, get waits until the provider has
      // finished, so the counts below do not run ahead of it.
      EXPECT_EQ(provider.served.get(), 1) << n;
    }
  };
  send_all();
  for (const auto& n : names) files.push_back(kSamples + n.first);

  // Some samples are one image in several transfer syntaxes: the last one sent is kept.
  std::map<std::string, std::string> last;
  // Files are visited in the order they were sent, so a later file with the same SOP instance
  // takes the place of the earlier one, as it should in the archive.
  for (const auto& file : files) last[LoadDICOMFile(file)->GetString(0x0008, 0x0018)] = file;
  EXPECT_EQ(a.Count("DICOMImages"), static_cast<int>(last.size()));
  for (const auto& [uid, file] : last) {
    auto sent = LoadDICOMFile(file);
    ASSERT_TRUE(sent) << file;
    const std::string sop = sent->GetString(0x0008, 0x0018);
    // A UID of odd length is padded with a NUL, which must not get into the condition. Without a
    // NUL, find gives npos and substr keeps the whole text.
    const std::string object_file = a.Value("DICOMImages", "ObjectFile",
                                            "SOPInstanc = '" + sop.substr(0, sop.find('\0')) + "'");
    ASSERT_NE(object_file, "<none>") << file;
    auto stored = LoadDICOMFile(a.Mag(0) + NativePath(object_file));
    ASSERT_TRUE(stored) << object_file;
    EXPECT_EQ(Text(stored->GetVR(0x0002, 0x0010)), Text(sent->GetVR(0x0002, 0x0010))) << file;
    int compared = 0;
    for (const VR& vr : *sent) {
      // Group 0x0002 is the header of the file and 0xFFFC is trailing padding; neither belongs to
      // the image's own elements. The transfer syntax from the header was compared above.
      if (vr.Group == 0x0002 || vr.Group == 0x0000 || vr.Group == 0xFFFC) continue;
      if (vr.Group == 0x0010 && vr.Element == 0x0020) continue;  // the patient fixes may trim it
      const VR* got = stored->GetVR(vr.Group, vr.Element);
      ASSERT_TRUE(got) << file << " " << std::hex << vr.Group << "," << vr.Element;
      // Sequences are checked for presence only, not for their content.
      if (vr.IsSequence()) continue;
      EXPECT_TRUE(std::ranges::equal(got->bytes(), vr.bytes()))
          << file << " " << std::hex << vr.Group << "," << vr.Element;
      ++compared;
    }
    // Keeps the loop from passing when nearly every element was skipped.
    EXPECT_GT(compared, 10) << file;
  }

  // Sent twice: there once.
  send_all();
  // The second pass replaces rows and files, so both counts stay at the number of different SOP
  // instances.
  EXPECT_EQ(a.Count("DICOMImages"), static_cast<int>(last.size()));
  EXPECT_EQ(FileCount(a.root / "mag0"), static_cast<int>(last.size()));
}

// The parts share one archive and build on each other: the file count at the end includes what the
// earlier stores left.
TEST(StoreNetwork, CalledTitleSuffixesAndFailures) {
  Archive a;
  const std::string file = std::string(kSamples) + "CT_small.dcm";
  {
    Provider virtual_store;  // "~V": rows and a name, no file
    ASSERT_EQ(Send("TARVO~V", virtual_store.port, {file}, a.root / "v.log"), 0);
    virtual_store.served.get();
    EXPECT_EQ(a.Count("DICOMImages"), 1);
    EXPECT_EQ(FileCount(a.root / "mag0"), 0);
  }
  {
    Provider uncompressed;  // "~un": converted, then stored
    // Offered and sent as JPEG 2000, so that the conversion takes place on the provider's side.
    ASSERT_EQ(Send("TARVO~un", uncompressed.port, {std::string(kSamples) + "JPEG2000.dcm"},
                   a.root / "u.log", "-xw"),
              0);
    uncompressed.served.get();
    auto sent = LoadDICOMFile(std::string(kSamples) + "JPEG2000.dcm");
    const std::string sop = sent->GetString(0x0008, 0x0018);
    const std::string name = a.Value("DICOMImages", "ObjectFile",
                                     "SOPInstanc = '" + sop.substr(0, sop.find('\0')) + "'");
    auto stored = LoadDICOMFile(a.Mag(0) + NativePath(name));
    ASSERT_TRUE(stored);
    // The UID has 19 characters; the cut drops the padding NUL that follows it.
    EXPECT_EQ(stored->GetString(0x0002, 0x0010).substr(0, 19), "1.2.840.10008.1.2.1");
  }
  // A store that fails is answered with the failure status: storescu reports it.
  ASSERT_TRUE(a.db.Exec("DROP TABLE DICOMSeries"));
  // Started after the series table is gone, so its store cannot enter all its rows.
  Provider failing;
  const fs::path log = a.root / "f.log";
  // The exit code is left unchecked here; the status in the log is what counts.
  Send("TARVO", failing.port, {std::string(kSamples) + "MR_small.dcm"}, log);
  failing.served.get();
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_NE(text.str().find("Status: 0x110"), std::string::npos) << text.str();
  // The one file is from the "~un" store: the virtual store wrote none, and the failed one must
  // leave none behind.
  EXPECT_EQ(FileCount(a.root / "mag0"), 1);
}

// No database is opened for this service: both objects must end up as readable files in the
// failsafe_storage folder of the first device, without any image row.
TEST(StoreNetwork, FailSafeStorageKeepsEveryObjectAsAFile) {
  Archive a;
  auto listener = platform::ListenTcp("0", 4, "127.0.0.1");
  const std::string port = std::to_string(listener->LocalPort());
  auto served = std::async(std::launch::async, [&] {
    auto s = listener->Accept(20000ms);
    if (!s) return;
    ExtendedPDU_Service scp;
    if (!scp.Multiplex(s->Release())) return;
    scp.SetTimeOut(20);
    FailSafeStorage(scp);
  });
  const fs::path log = a.root / "failsafe.log";
  ASSERT_EQ(
      Send("TARVO", port,
           {std::string(kSamples) + "CT_small.dcm", std::string(kSamples) + "MR_small.dcm"}, log),
      0)
      << std::ifstream(log).rdbuf();
  // Waits for the service to end before its files are counted.
  served.get();
  EXPECT_EQ(FileCount(a.root / "mag0" / "failsafe_storage"), 2);
  EXPECT_EQ(a.Count("DICOMImages"), 0);
  for (const auto& e : fs::directory_iterator(a.root / "mag0" / "failsafe_storage"))
    EXPECT_TRUE(LoadDICOMFile(e.path())) << e.path();
}

}  // namespace
