// Shared memory, FIFOs, dynamic loading, threads, signals and the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "platform/fifo.h"
#include "platform/heap.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/signals.h"
#include "platform/thread.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

TEST(SharedMemory, CreatorPublishesAndRemovesTheName) {
  const std::string name = "tarvo-test-" + std::to_string(CurrentProcessId());
  {
    auto region = SharedMemory::Create(name, 64);
    ASSERT_TRUE(region.has_value());
    const std::uint32_t word = 0xA1B2C3D4;
    std::memcpy(region->bytes().data(), &word, sizeof word);
    EXPECT_FALSE(SharedMemory::Create(name, 64).has_value());  // exists already
    EXPECT_EQ(ReadSharedMemoryWord("/" + name).value(), word);
  }
  EXPECT_FALSE(ReadSharedMemoryWord(name).has_value());
  EXPECT_FALSE(SharedMemory::Create("../escape", 8).has_value());
}

TEST(Fifo, WritesOnlyWhileAReaderListens) {
  const auto path =
      std::filesystem::temp_directory_path() / ("tarvo-fifo-" + std::to_string(CurrentProcessId()));
  std::filesystem::remove(path);
  ASSERT_TRUE(MakeFifo(path));
  EXPECT_FALSE(FifoWriter::Open(path).has_value());  // no reader: no wait, no writer

  std::string received;
  {
    std::atomic<bool> reader_open{false};
    std::thread reader([&] {
      FILE* file = std::fopen(path.c_str(), "r");
      reader_open = true;
      char buffer[64] = {};
      if (file && std::fgets(buffer, sizeof buffer, file)) received = buffer;
      if (file) std::fclose(file);
    });
    std::optional<FifoWriter> writer;
    for (int i = 0; i < 500 && !writer; ++i) {
      writer = FifoWriter::Open(path);
      if (!writer) Sleep(milliseconds(10));
    }
    ASSERT_TRUE(writer.has_value());
    EXPECT_TRUE(writer->Write("a line\n"));
    reader.join();
    // The reader has gone: writing fails and does not raise SIGPIPE.
    EXPECT_FALSE(writer->Write("lost\n"));
  }
  EXPECT_EQ(received, "a line\n");
  std::filesystem::remove(path);
}

TEST(DynamicLibrary, LoadsByNameAndFindsSymbols) {
  std::string error;
  auto library = DynamicLibrary::Open("libm.so.6", &error);
  ASSERT_NE(library, nullptr) << error;
  auto* cosine = library->Function<double(double)>("cos");
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(library->Symbol("no_such_symbol_here"), nullptr);
  EXPECT_EQ(DynamicLibrary::Open("libno-such-library.so", &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(Thread, DetachedThreadGetsTheStackItAskedFor) {
  std::atomic<int> done{0};
  // 4 MB of locals would overflow a default 2 MB stack.
  ASSERT_TRUE(StartDetachedThread(
      [&] {
        volatile char big[4 << 20];
        big[0] = 1;
        big[sizeof big - 1] = 2;
        done = big[0] + big[sizeof big - 1];
      },
      8 << 20));
  ASSERT_TRUE(StartDetachedThread([] { throw std::runtime_error("ends the thread only"); }));
  for (int i = 0; i < 500 && done == 0; ++i) Sleep(milliseconds(10));
  EXPECT_EQ(done, 3);
}

TEST(Signals, BrokenPipesAndTerminationRequestsDoNotEndTheProcess) {
  IgnoreBrokenPipes();
  std::atomic<bool> stop{false};
  SetFlagOnTermination(stop);
  // Each of these would end the process with the default disposition.
  ASSERT_EQ(RunProcess({"sh", "-c", "kill -PIPE " + std::to_string(CurrentProcessId())},
                       milliseconds(5000)),
            0);
  EXPECT_FALSE(stop);
  ASSERT_EQ(RunProcess({"sh", "-c", "kill -TERM " + std::to_string(CurrentProcessId())},
                       milliseconds(5000)),
            0);
  for (int i = 0; i < 500 && !stop; ++i) Sleep(milliseconds(10));
  EXPECT_TRUE(stop);
}

// A block is granted or not as the address space allows; nothing is touched, so a large one
// costs no memory, and one larger than any address space is refused rather than wrapped.
TEST(Heap, CanAllocateGrantsWhatFitsAndRefusesTheImpossible) {
  EXPECT_TRUE(platform::CanAllocate(0));
  EXPECT_TRUE(platform::CanAllocate(std::size_t{256} << 20));
  EXPECT_FALSE(platform::CanAllocate(std::size_t{1} << 62));
}

TEST(Clock, TicksAndTimes) {
  const std::uint64_t before = TickCountMs();
  Sleep(milliseconds(20));
  EXPECT_GE(TickCountMs() - before, 20u);
  const std::tm utc = UtcTime(86400 * 365);  // 1971-01-01
  EXPECT_EQ(utc.tm_year, 71);
  EXPECT_EQ(utc.tm_yday, 0);
  const std::tm local = LocalTimeNow();
  EXPECT_GE(local.tm_year, 120);
  EXPECT_GT(WallTime(), 1'600'000'000);
}

}  // namespace
}  // namespace platform
