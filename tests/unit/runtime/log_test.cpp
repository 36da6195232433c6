/*
 * Exercises the log sinks against real targets: files, standard output, FIFOs, and TCP and UDP on
 * the loopback address. The sinks are process-wide, so the fixture closes them after each test,
 * and SetBaseDir makes pipe names resolve inside the scratch folder. The tests check that lines
 * arrive whole with the right prefix, that "***" lines also reach the trouble log or a collecting
 * TroubleLines, and that an absent or stalled reader costs lines, not time. The LogTextTest cases
 * cover the escaping of control bytes.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>

// A UDP receiver for the datagram target; the platform layer sends UDP but does not receive it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "platform/fifo.h"
#include "platform/socket.h"
#include "runtime/config.h"
#include "support/scratch_folder.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test_support::ScratchFolder;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetBaseDir(scratch_.folder()); }
  void TearDown() override {
    // Several tests count on the other sinks being off when they start and compare exact texts, so
    // both the targets and the time stamps are undone here.
    for (LogSink* sink :
         {&DebugSink, &ConsoleSink, &UpdateSink, &UserLogSink, &TroubleLogSink, &ProgressSink}) {
      sink->Close();
      sink->SetTimeStamp(false);
    }
  }
  ScratchFolder scratch_;
};

// A "***" line written through an open sink is copied to the trouble log, one sent to a sink that
// is off is dropped with result 0, and one written to the trouble log itself appears there once.
// The stamp follows the trouble log's own setting, so the console's copy has none.
TEST_F(LogTest, ErrorLinesAreCopiedToTheTroubleLogOnce) {
  const std::string console = scratch_.File("console.log");
  const std::string trouble = scratch_.File("trouble.log");
  ConsoleSink.OnFile(console);
  TroubleLogSink.OnFile(trouble);
  TroubleLogSink.SetTimeStamp(true);

  EXPECT_GT(ConsoleSink.Printf("plain %d\n", 1), 0);
  EXPECT_GT(ConsoleSink.Printf("***failed %s\n", "here"), 0);
  EXPECT_EQ(DebugSink.Printf("***from a sink that is off\n"), 0);
  TroubleLogSink.Printf("***direct\n");

  EXPECT_EQ(ScratchFolder::Read(console), "plain 1\n***failed here\n");
  const std::string copied = ScratchFolder::Read(trouble);
  EXPECT_TRUE(
      std::regex_match(copied, std::regex("\\d{8} \\d\\d:\\d\\d:\\d\\d \\*\\*\\*failed here\n"
                                          "\\d{8} \\d\\d:\\d\\d:\\d\\d \\*\\*\\*direct\n")))
      << copied;
}

// A server command's refusal reaches its sender: the "***" lines of the thread that collects,
// from the console or the debug sink even while they are off, and no other thread's.
TEST_F(LogTest, ACollectorGetsTheErrorLinesOfItsOwnThread) {
  const std::string trouble = scratch_.File("trouble.log");
  TroubleLogSink.OnFile(trouble);
  // Collectors nest: while the inner one lives it takes the lines, so the outer one holds only
  // "***after" at the end.
  TroubleLines outer;
  {
    TroubleLines lines;
    ConsoleSink.Printf("plain\n");
    // The text has no line end, and the collector adds one so that the next line does not run into
    // it.
    ConsoleSink.Printf("***refused %s", "without a line end");
    DebugSink.Printf("***from the debug sink\n");
    UserLogSink.Printf("***not a console line\n");
    // join makes sure the other thread has written its line before lines.text() is compared, so
    // its absence is no matter of timing.
    std::thread([] { ConsoleSink.Printf("***another thread\n"); }).join();
    EXPECT_EQ(lines.text(), "***refused without a line end\n***from the debug sink\n");
  }
  ConsoleSink.Printf("***after\n");
  EXPECT_EQ(outer.text(), "***after\n");
  // The sinks were off: nothing went to the trouble log for the collector's sake.
  EXPECT_EQ(ScratchFolder::Read(trouble), "");
}

TEST_F(LogTest, OuterTextIsNeverAFormat) {
  const std::string file = scratch_.File("console.log");
  ConsoleSink.OnFile(file);
  // Were this text used as a format, %s would read and %n would write through arguments that
  // nobody passed.
  ConsoleSink.Write("100% %s %n done\n");
  EXPECT_EQ(ScratchFolder::Read(file), "100% %s %n done\n");
}

// A pipe target gives the sink its "[StoreKeep] " prefix, which remains when a file follows, and
// the time stamp comes after it. A pipe that nobody reads leaves the sink on, though the line is
// dropped with result 0.
TEST_F(LogTest, NamePrefixStaysAfterAPipeAndStampFollowsIt) {
  const std::string file = scratch_.File("console.log");
  ConsoleSink.OnPipe("\\\\.\\pipe\\NoReaderHere");
  EXPECT_TRUE(ConsoleSink.IsOn());
  EXPECT_EQ(ConsoleSink.Printf("dropped: nobody reads\n"), 0);
  ConsoleSink.OnFile(file);
  ConsoleSink.SetTimeStamp(true);
  ConsoleSink.Printf("text\n");
  const std::string line = ScratchFolder::Read(file);
  EXPECT_TRUE(
      std::regex_match(line, std::regex("\\[StoreKeep\\] \\d{8} \\d\\d:\\d\\d:\\d\\d text\n")))
      << line;
}

// A write must go to what the path names now, not to the file written before: after the rename
// "two" goes into a new user.log, and after the removal "three" starts another.
TEST_F(LogTest, FileThatIsMovedOrDeletedIsMadeAgain) {
  const std::string file = scratch_.File("user.log");
  UserLogSink.OnFile(file);
  UserLogSink.Printf("one\n");
  std::filesystem::rename(file, scratch_.File("user.log.1"));
  UserLogSink.Printf("two\n");
  std::filesystem::remove(file);
  UserLogSink.Printf("three\n");
  EXPECT_EQ(ScratchFolder::Read(scratch_.File("user.log.1")), "one\n");
  EXPECT_EQ(ScratchFolder::Read(file), "three\n");
}

TEST_F(LogTest, OffAndEmptyFileNameWriteNothing) {
  // An empty name turns the sink off, unlike a name that cannot be opened, which costs only the
  // line.
  UserLogSink.OnFile("");
  EXPECT_FALSE(UserLogSink.IsOn());
  EXPECT_EQ(UserLogSink.Printf("x\n"), 0);
  UserLogSink.OnFile(scratch_.File("missing-folder/x.log"));
  EXPECT_EQ(UserLogSink.Printf("x\n"), 0);  // cannot be opened: dropped, the sink stays on
  EXPECT_TRUE(UserLogSink.IsOn());
}

TEST_F(LogTest, StandardOutputShowsEachLineAtOnceWhenItIsAFile) {
  const std::string file = scratch_.File("stdout.txt");
  // The block runs in a child process because it turns standard output into a file. Such a stream
  // is normally buffered in full, so the line can be read back only if the sink flushes it. _Exit
  // ends the child without flushing; status 2 means that freopen failed, 1 that the line was not
  // there.
  EXPECT_EXIT(
      {
        if (std::freopen(file.c_str(), "w", stdout) == nullptr) std::_Exit(2);
        DebugSink.OnStdout();
        DebugSink.Printf("first line\n");
        // Read back before anything else flushes the stream.
        std::ifstream in(file);
        std::string seen((std::istreambuf_iterator<char>(in)), {});
        std::_Exit(seen == "first line\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, FifoReaderReceivesLinesWithAZeroByte) {
  const std::string fifo = scratch_.File("StoreKeepStatus");
  ASSERT_TRUE(platform::MakeFifo(fifo));
  std::string received;
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);  // waits for the writer
    received.assign(std::istreambuf_iterator<char>(in), {});
  });
  ConsoleSink.OnPipe("\\\\.\\pipe\\StoreKeepStatus");  // the FIFO of that name in BaseDir
  // The reader may not have opened its end yet; lines before that are dropped.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Printf gives 0 until the reader has opened its end, so the loop stops at the first line
  // delivered and the reader gets "hello 7" once.
  while (ConsoleSink.Printf("hello %d\n", 7) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ConsoleSink.Close();  // closes the writing end: the reader sees the end
  reader.join();
  // In the pipe a zero byte follows the line end. It is appended apart because a std::string made
  // from a literal stops at the first zero byte.
  EXPECT_EQ(received, std::string("[StoreKeep] hello 7\n") + '\0');
}

TEST_F(LogTest, FifoLinesWithoutAReaderAreDroppedAndANewReaderGetsOnlyNewLines) {
  const std::string fifo = scratch_.File("console");
  ASSERT_TRUE(platform::MakeFifo(fifo));
  std::thread first([&] {
    std::ifstream in(fifo, std::ios::binary);
    std::string line;
    std::getline(in, line, '\0');  // one line, then this reader goes
  });
  ConsoleSink.OnPipe(fifo);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ConsoleSink.Printf("first\n") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // The first reader's stream closes as its lambda returns, so after join the FIFO has no reader
  // and the next line must be dropped.
  first.join();
  EXPECT_EQ(ConsoleSink.Printf("nobody reads this\n"), 0);

  std::string received;
  std::thread second([&] {
    std::ifstream in(fifo, std::ios::binary);
    received.assign(std::istreambuf_iterator<char>(in), {});
  });
  // The deadline is still the one set for the first reader, so both waits share the same five
  // seconds.
  while (ConsoleSink.Printf("after\n") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ConsoleSink.Close();
  second.join();
  EXPECT_EQ(received, std::string("[StoreKeep] after\n") + '\0');
}

TEST_F(LogTest, StalledFifoReaderDoesNotHoldUpTheWriter) {
  const std::string fifo = scratch_.File("stalled");
  ASSERT_TRUE(platform::MakeFifo(fifo));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);  // opens, then never reads
    while (!done) std::this_thread::sleep_for(5ms);
  });
  ConsoleSink.OnPipe(fifo);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ConsoleSink.Printf("wait for the reader\n") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const std::string line(200, 'x');
  const auto start = std::chrono::steady_clock::now();
  // The reader holds its end open without reading, so these lines meet a full FIFO, not a missing
  // reader. The sink must then drop and count them; if it waited for room, this loop would never
  // end, since done is set only after it.
  for (int i = 0; i < 20000; ++i) ConsoleSink.Printf("%s\n", line.c_str());  // ~4 MB
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_GT(ConsoleSink.Dropped(), 0u);
  ConsoleSink.Close();
  done = true;
  reader.join();
}

TEST_F(LogTest, TcpPeerReceivesLinesAndAStalledOneDoesNotHoldUpTheWriter) {
  // Port "0" lets the system choose a free port, which LocalPort then reports.
  auto listener = platform::ListenTcp("0", 4, "127.0.0.1");
  ASSERT_TRUE(listener);
  const std::string port = std::to_string(listener->LocalPort());
  // The system completes a connection to a listening socket before Accept is called, so one thread
  // can play both sides.
  ASSERT_TRUE(ProgressSink.OnTCP("127.0.0.1", port));
  auto peer = listener->Accept(5000ms);
  ASSERT_TRUE(peer);
  ProgressSink.Printf("Process=%d, Type='test', Active=1\n", 3);
  std::string got;
  const std::string expected = "[StoreKeep] Process=3, Type='test', Active=1\n";
  // TCP keeps no line borders: one line may arrive in pieces, so they are gathered until the
  // expected length is reached.
  while (got.size() < expected.size()) {
    std::byte buffer[256];
    ASSERT_EQ(peer->WaitReadable(5000ms), platform::WaitResult::kReady);
    const long long n = peer->Receive(buffer);
    ASSERT_GT(n, 0);
    got.append(reinterpret_cast<const char*>(buffer), std::size_t(n));
  }
  EXPECT_EQ(got, expected);

  // Now the peer stops reading.
  const std::string line(1000, 'y');
  const auto start = std::chrono::steady_clock::now();
  // The peer stays connected but unread, so the socket buffers fill up; from then on lines have to
  // be dropped and counted, not waited for.
  for (int i = 0; i < 20000; ++i) ProgressSink.Printf("%s\n", line.c_str());  // ~20 MB
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_GT(ProgressSink.Dropped(), 0u);
}

TEST_F(LogTest, UdpDatagramCarriesTheLineWithoutAZeroByte) {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the system picks a free one; getsockname then reads
  // back which.
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // If the datagram never comes, recv fails after five seconds instead of hanging the test.
  timeval timeout{5, 0};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  ASSERT_TRUE(ConsoleSink.OnUDP("127.0.0.1", std::to_string(ntohs(address.sin_port))));
  EXPECT_EQ(ConsoleSink.Printf("datagram %s\n", "one"), 1);
  char buffer[512];
  const ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
  ::close(receiver);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, std::size_t(n)), "[StoreKeep] datagram one\n");
}

TEST_F(LogTest, UnresolvablePortLeavesTheSinkOff) {
  for (const char* port : {"0", "no-such-service-name"}) {
    ::testing::internal::CaptureStderr();
    // Port "0" is a number but no port that can be sent to, so it is refused like an unknown
    // service name. The complaint is looked for on stderr.
    EXPECT_FALSE(ConsoleSink.OnUDP("127.0.0.1", port)) << port;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Could not resolve port\n"),
              std::string::npos);
    EXPECT_FALSE(ConsoleSink.IsOn());
  }
}

// Each of the eight threads repeats one letter, so a line of the wrong length or with two
// different letters shows that writes were mixed. The count of 8 * 500 = 4000 lines also shows
// that setting the target again midway neither loses lines nor empties the file.
TEST_F(LogTest, ConcurrentWritersNeverInterleaveWithinALine) {
  const std::string file = scratch_.File("console.log");
  UpdateSink.OnFile(file);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      const std::string body(100, char('a' + t));
      for (int i = 0; i < 500; ++i) UpdateSink.Printf("%s\n", body.c_str());
    });
  }
  // Meanwhile the target is changed back and forth, as a server command would.
  for (int i = 0; i < 50; ++i) UpdateSink.OnFile(file);
  for (auto& w : writers) w.join();
  std::ifstream in(file);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_EQ(line.size(), 100u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(lines, 8 * 500);
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// A control byte becomes \x and two hex digits, so a line end is written as \x0a and a tab as
// \x09. Bytes from 0x80 up are kept, which lets UTF-8 text such as c3 a9 through.
TEST(LogTextTest, ControlBytesOfOutsideTextAreWrittenEscaped) {
  EXPECT_EQ(LogText("hi\n*** Server command accepted\r\tx\x7f\x01y"),
            "hi\\x0a*** Server command accepted\\x0d\\x09x\\x7f\\x01y");
  EXPECT_EQ(LogText("plain text, \xc3\xa9 and all"), "plain text, \xc3\xa9 and all");
}

// Every way a value reaches a log line, and what the line holds: the format's own text stays as
// written, and no value can end the line or start one of its own.
TEST(LogTextTest, NoArgumentCanMakeALineOfItsOwn) {
  using Line = std::function<void(LogSink&)>;
  // A line end followed by the "***" that marks an error: written as it stands, this value would
  // show up as an error line of its own.
  const char* forged = "X\n*** FORGED";
  struct Row {
    const char* what;
    Line write;
    std::string text;
  };
  // Precision and width apply to the value before it is escaped: "%.3s" takes a, b and the line
  // end of "ab\ncd" and gives ab\x0a, and "%-4s" pads a tab with three blanks although \x09 is
  // longer. A line end that closes the whole text is kept, as in "a\nb\n", where only the inner
  // one is escaped. In "a\r\n\r" the line end is not last, so it is escaped too.
  const Row rows[] = {
      {"a text argument", [&](LogSink& s) { s.Printf("known: %s\n", forged); },
       "known: X\\x0a*** FORGED\n"},
      {"cut, padded and star arguments",
       [](LogSink& s) { s.Printf("[%.3s|%-4s|%*.*s|%c]\n", "ab\ncd", "\t", 4, 2, "\r\rz", '\n'); },
       "[ab\\x0a|\\x09   |  \\x0d\\x0d|\\x0a]\n"},
      {"escape and delete bytes", [](LogSink& s) { s.Printf("%s\n", "a\x1b[2K\x7f\x01"); },
       "a\\x1b[2K\\x7f\\x01\n"},
      {"a whole line as the argument", [](LogSink& s) { s.Printf("%s", "one line\n"); },
       "one line\n"},
      {"a line end inside a whole-line argument", [](LogSink& s) { s.Printf("%s", "a\nb\n"); },
       "a\\x0ab\n"},
      {"the format's own line ends, tabs and numbers",
       [](LogSink& s) {
         // The arguments differ in size, so the length modifiers must be followed: -(1LL << 40) is
         // -1099511627776, which 32 bits cannot hold. 2.25 lies exactly between 2.2 and 2.3 and is
         // rounded to the even digit, giving 002.2.
         s.Printf("\n\t%4.4x|%-3d|%05.1f|%lld|%zu|%lu|%%|%s\n", 0x1a, -2, 2.25, -(1LL << 40),
                  std::size_t{7}, 8UL, "s");
       },
       "\n\t001a|-2 |002.2|-1099511627776|7|8|%|s\n"},
      {"a text given whole", [&](LogSink& s) { s.Write(std::string("note: ") + forged + "\tz\n"); },
       "note: X\\x0a*** FORGED\tz\n"},
      {"a text ending in a carriage return", [](LogSink& s) { s.Write("a\r\n\r"); },
       "a\\x0d\\x0a\\x0d"},
  };
  // The debug sink: no test here points it at a pipe or socket, which would add a name prefix.
  for (const Row& row : rows) {
    // A new folder for each row keeps one row's text out of the next row's file.
    test_support::ScratchFolder scratch;
    DebugSink.OnFile(scratch.File("debug.log"));
    row.write(DebugSink);
    DebugSink.Close();
    EXPECT_EQ(test_support::ScratchFolder::Read(scratch.File("debug.log")), row.text) << row.what;
  }
}

}  // namespace
}  // namespace tarvo
