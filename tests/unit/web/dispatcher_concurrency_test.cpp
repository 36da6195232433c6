// Server commands on several association threads at once, as the web program and command
// clients send them: each thread's Lua state, answers and settings reads stay its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "lua/library.h"
#include "lua/state.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "support/scratch_folder.h"
#include "web/dispatcher.h"

namespace tarvo::web {
namespace {

// Copies the four bytes in network order, so the value has the same layout in memory whatever the
// byte order of the machine.
std::uint32_t Loopback() {
  const unsigned char bytes[4] = {127, 0, 0, 1};
  std::uint32_t address;
  std::memcpy(&address, bytes, 4);
  return address;
}

TEST(DispatcherConcurrency, CommandsOfManyThreadsGetTheirOwnAnswers) {
  ASSERT_TRUE(lua::LoadLuaLibrary());
  lua::InstallScripting();
  test_support::ScratchFolder dir;
  dir.Write("dicom.ini", "[sscscp]\nMyACRNema = ARCHIVE\nTCPPort = 5678\nMAGDevice0 = " +
                             dir.folder() + "mag0/\n");
  // The file and base folder are named first, then the cache is dropped, and only then are the
  // settings read. All of this is done before any thread starts.
  SetConfigFile(dir.File("dicom.ini"));
  SetBaseDir(dir.folder());
  ResetIniCache();
  ReadMainConfig();
  ReadServerSettings();
  ConsoleSink.Close();

  constexpr int kThreads = 4, kEach = 50;
  // One counter for each thread: they write to different elements, so no lock is needed, and the
  // totals are read only after the joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      ExtendedPDU_Service host;
      host.Link.PeerAddress = Loopback();
      DICOMCommandObject request;
      for (int i = 0; i < kEach; ++i) {
        // Different for every thread and round, since kEach is below 1000: round 7 of thread 2
        // gives 2007. An answer meant for another thread would therefore show up as wrong.
        const std::string mine = std::to_string(t * 1000 + i);
        const std::pair<std::string, std::string> commands[] = {
            {"lua:n = " + mine + " return n", mine},
            {"get_param:MyACRNema", "ARCHIVE"},
            {"checksum:" + mine, ""},
            {"status_string:", ""},
            {"genuid:", ""},
        };
        // An empty expected text means that the command only has to succeed, as its answer is not
        // compared.
        for (const auto& [text, expected] : commands) {
          std::string command = text;
          CommandAnswer answer;
          if (!ExecuteServerCommand(command, host, request, host.Link.PeerAddress, t + 1, answer) ||
              (!expected.empty() && answer.text != expected))
            ++wrong[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace tarvo::web
