// kill -9 while images arrive: after a restart every acknowledged image is there whole, an
// image being replaced is the old one or the new one, and no row points at a missing or
// partial file.
//
// The provider is this test program itself, started again with STORE_PROVIDER_INI and
// STORE_PROVIDER_PORT set and the filter on StoreCrash.Provider, which then serves
// associations until it is killed.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "dicomlib/data/file.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "store/storage_service.h"
#include "store_fixture.h"

namespace {

using namespace tarvo;
using namespace store_test;
using namespace std::chrono_literals;

// In an ordinary run the two variables are absent and this test skips itself. In the child it
// serves one association at a time, and the usual end is the kill. An accept that sees no caller
// for 60 seconds returns, so a provider whose parent has gone does not stay for good.
TEST(StoreCrash, Provider) {
  const char* ini = std::getenv("STORE_PROVIDER_INI");
  const char* port = std::getenv("STORE_PROVIDER_PORT");
  if (!ini || !port) GTEST_SKIP() << "run by StoreCrash.KilledWhileStoring";
  // Tables and folders are already there, made by the parent's Archive. The child only opens them,
  // so what one round stored is still there for the next.
  SetConfigFile(ini);
  ReadMainConfig();
  ReadServerSettings();
  GlobalDictionary.LoadDictionary((Source() + "/config/tarvo.dic").c_str());
  LoadKFactorFile(Source() + "/config/dicom.sql");
  auto listener = platform::ListenTcp(port, 8, "127.0.0.1");
  ASSERT_TRUE(listener);
  // Written only once the socket listens, so a parent that sees this file can connect at once.
  std::ofstream(std::string(ini) + ".ready") << "up";
  while (true) {
    auto s = listener->Accept(60000ms);
    if (!s) return;
    ExtendedPDU_Service scp;
    if (!scp.Multiplex(s->Release())) continue;
    scp.SetTimeOut(20);
    Database db;
    if (!OpenImageDatabase(db)) return;
    MyUnknownStorage storage;
    storage.DB = &db;
    while (true) {
      DICOMCommandObject command;
      if (!scp.Read(&command) || !storage.Read(&scp, &command)) break;
    }
  }
}

// An image of `size` pixel bytes all equal to `fill`.
std::string WriteImage(const fs::path& folder, int n, std::uint8_t fill, int size) {
  // Image 7 with fill 2 becomes 7_2.dcm in series 1.2.3.1.1 with SOP 1.2.3.1.9.7. The SOP depends
  // on n alone, so the same n with another fill replaces the stored image.
  Ids ids;
  ids.series = "1.2.3.1." + std::to_string(n % 3);
  ids.sop = "1.2.3.1.9." + std::to_string(n);
  ids.image = std::to_string(n);
  // Zero pixels makes MakeObject leave the pixel data out; it is pushed here with the wanted size
  // and fill.
  auto o = MakeObject(ids, 0);
  std::vector<std::byte> px(static_cast<std::size_t>(size), std::byte{fill});
  o->Push(VR::Copy(0x7FE0, 0x0010, px, vrtype::OW));
  o->SetStringVR(0x0002, 0x0010, "1.2.840.10008.1.2.1", vrtype::UI, false);
  std::string path = (folder / (std::to_string(n) + "_" + std::to_string(fill) + ".dcm")).string();
  EXPECT_TRUE(SaveDICOMFile(path, o.get()));
  return path;
}

// Each of four rounds sends the same 40 SOPs with the round number as fill, and kills the provider
// part way. The fill found in a stored file therefore tells which round wrote it. The checks run
// after the last kill, on what all rounds left behind.
TEST(StoreCrash, KilledWhileStoring) {
  if (std::getenv("STORE_PROVIDER_INI")) GTEST_SKIP();
  Archive a;
  const fs::path sent = a.root / "sent";
  fs::create_directories(sent);
  std::mt19937 random(12345);
  constexpr int kImages = 40, kSize = 2 << 20;
  std::map<std::string, std::set<int>> acknowledged;  // SOP -> fills answered with success
  std::map<std::string, std::set<int>> attempted;
  const std::string ini = (a.root / "dicom.ini").string();
  char self[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);

  for (int round = 1; round <= 4; ++round) {
    std::string port;
    {
      // Port 0 lets the system pick a free port. The probe closes at the end of this block, so
      // that the child can listen on that number.
      auto probe = platform::ListenTcp("0", 1, "127.0.0.1");
      port = std::to_string(probe->LocalPort());
    }
    // A ready file left from the round before would end the wait below before the new provider
    // listens.
    fs::remove(ini + ".ready");
    ::setenv("STORE_PROVIDER_INI", ini.c_str(), 1);
    ::setenv("STORE_PROVIDER_PORT", port.c_str(), 1);
    platform::ProcessOptions quiet;
    quiet.output_file = a.root / "provider.log";
    auto provider = platform::StartProcess({self, "--gtest_filter=StoreCrash.Provider"}, quiet);
    ::unsetenv("STORE_PROVIDER_INI");
    ::unsetenv("STORE_PROVIDER_PORT");
    ASSERT_TRUE(provider);
    // Waits at most 500 times 10 ms, about five seconds.
    for (int i = 0; i < 500 && !fs::exists(ini + ".ready"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(ini + ".ready"));

    std::vector<std::string> files;
    for (int n = 0; n < kImages; ++n)
      files.push_back(WriteImage(sent, n, static_cast<std::uint8_t>(round), kSize));
    ::setenv("TCP_NODELAY", "1", 1);
    std::vector<std::string> argv = {"storescu", "-v", "-aec", "TARVO", "127.0.0.1", port};
    argv.insert(argv.end(), files.begin(), files.end());
    platform::ProcessOptions options;
    const fs::path log = a.root / ("storescu" + std::to_string(round) + ".log");
    options.output_file = log;
    auto sender = platform::StartProcess(argv, options);
    ASSERT_TRUE(sender);
    // A delay of 30 to 429 ms, so the kill falls at different points of the transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 400));
    provider->Kill();
    (void)provider->Wait(10000ms);
    (void)sender->Wait(30000ms);

    // storescu logs "Sending file: X" and then the response to it.
    std::ifstream in(log);
    std::string line, current;
    const std::regex sending("Sending file: .*/(\\d+)_(\\d+)\\.dcm");
    std::smatch m;
    while (std::getline(in, line)) {
      // An image counts as attempted when its sending is logged and as acknowledged only at the
      // success line after it. One cut off by the kill is thus attempted only.
      if (std::regex_search(line, m, sending)) {
        current = "1.2.3.1.9." + m[1].str();
        attempted[current].insert(round);
      } else if (line.find("Received Store Response (Success)") != std::string::npos &&
                 !current.empty()) {
        acknowledged[current].insert(round);
      }
    }
  }
  int held = 0;
  for (const auto& [sop, fills] : acknowledged) {
    const std::string name = a.Value("DICOMImages", "ObjectFile", "SOPInstanc = '" + sop + "'");
    ASSERT_NE(name, "<none>") << sop << " was acknowledged";
    auto object = LoadDICOMFile(a.Mag(0) + NativePath(name));
    ASSERT_TRUE(object) << name;
    const VR* px = object->GetVR(0x7FE0, 0x0010);
    ASSERT_TRUE(px && px->Length == kSize) << name;
    const auto fill = static_cast<int>(px->bytes()[0]);
    // One differing byte would mean a file mixed from two versions or only partly written.
    for (std::byte b : px->bytes()) ASSERT_EQ(static_cast<int>(b), fill) << name;
    // The newest acknowledged version, or one sent after it.
    EXPECT_GE(fill, *fills.rbegin()) << sop;
    // With rounds 1 and 2 acknowledged and round 3 sent without an answer, fill 2 or 3 passes and
    // fill 1 fails above.
    EXPECT_TRUE(attempted[sop].count(fill)) << sop;
    ++held;
  }
  // With nothing acknowledged the loop above would check nothing and still pass.
  EXPECT_GT(held, 0) << "no store was acknowledged before the kills";
  int sends = 0, acks = 0;
  for (const auto& [sop, r] : attempted) sends += static_cast<int>(r.size());
  for (const auto& [sop, r] : acknowledged) acks += static_cast<int>(r.size());
  std::printf("%d of %d stores acknowledged before the kills\n", acks, sends);
  // Every row names a whole file.
  Database d;
  ASSERT_TRUE(OpenImageDatabase(d));
  ASSERT_TRUE(d.Query("DICOMImages", "ObjectFile", ""));
  char buffer[256] = {};
  long long length = 0;
  d.BindField(1, kBindText, buffer, sizeof buffer, &length);
  int rows = 0;
  while (d.NextRecord()) {
    auto object = LoadDICOMFile(a.Mag(0) + NativePath(buffer));
    ASSERT_TRUE(object) << buffer;
    const VR* px = object->GetVR(0x7FE0, 0x0010);
    EXPECT_TRUE(px && px->Length == kSize) << buffer;
    ++rows;
  }
  // There may be more rows than acknowledged images, since a kill can fall between the commit of a
  // row and its answer.
  EXPECT_GE(rows, held);
}

}  // namespace
