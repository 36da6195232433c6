/*
 * Drives the byte-stream buffers over memory, a scripted link and a disk file, checking both the
 * bytes that come out and the state of the queues behind them. ScriptedStream replaces the raw
 * transport: a test loads its script before the first read, and the raw read and write records
 * then show how often the transport was touched. Incoming bytes pass from raw reads into queued
 * blocks and on to the caller, while outgoing bytes wait in blocks until a flush. Several tests
 * also pin down who owns a block, because a value can stay inside it after the stream is gone.
 */
#include "dicomlib/net/buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo {

namespace {

using Bytes = std::vector<std::uint8_t>;

// A stream whose raw reads follow a script (a count of 0 means "nothing yet", -1 the
// end) and whose raw writes are recorded; a write can be made to fail.
class ScriptedStream : public Buffer {
 public:
  struct Chunk {
    int result;  // 0, -1 or the number of bytes of `bytes` to deliver
    Bytes bytes;
  };
  std::deque<Chunk> script;
  std::vector<Bytes> sent;
  int reads = 0;
  bool fail_sends = false;

  // Plays one script entry per call, and empty or failing calls count in `reads` too. An exhausted
  // script acts as the end of the stream, so a test need not add a closing -1.
  std::int32_t ReceiveRaw(std::uint8_t* into, std::uint32_t max) override {
    ++reads;
    if (script.empty()) return -1;
    Chunk chunk = script.front();
    script.pop_front();
    if (chunk.result <= 0) return chunk.result;
    const auto n = std::min<std::uint32_t>(max, chunk.bytes.size());
    std::memcpy(into, chunk.bytes.data(), n);
    // A chunk larger than the request is split, and its tail goes back to the front so order is
    // kept: 10 bytes asked for with max 4 deliver 4 and leave a chunk of 6.
    if (n < chunk.bytes.size())
      script.push_front({static_cast<int>(chunk.bytes.size() - n),
                         Bytes(chunk.bytes.begin() + n, chunk.bytes.end())});
    return static_cast<std::int32_t>(n);
  }
  // Each raw write becomes one entry, so `sent.size()` counts the writes and shows whether blocks
  // were joined before sending.
  bool SendRaw(const std::uint8_t* data, std::uint32_t count) override {
    if (fail_sends) return false;
    sent.emplace_back(data, data + count);
    return true;
  }
};

// Allocates with malloc because the memory stream takes the block over; the tests never free it.
// At least one byte is requested, since malloc(0) may return null.
std::uint8_t* Copy(const Bytes& bytes) {
  auto* block = static_cast<std::uint8_t*>(std::malloc(bytes.size() ? bytes.size() : 1));
  std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

// Joins the outgoing spans without flushing, so a test can look at the queue and still send it
// afterwards.
Bytes Queued(const Buffer& b) {
  Bytes out;
  for (auto span : b.OutgoingSpans()) out.insert(out.end(), span.begin(), span.end());
  return out;
}

TEST(Buffer, MemoryStreamReadsItsBlockThenReportsTheEnd) {
  MemoryBuffer m(Copy({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 10, true, 1);
  std::uint8_t all[10];
  EXPECT_TRUE(m.Read(all, 10));
  EXPECT_EQ(all[9], 10);
  EXPECT_EQ(m.GetIncomingCount(), 0u);
  // The 0xAA filler makes the zeroing visible: a failed read must overwrite it, not leave it as it
  // was.
  std::uint8_t one = 0xAA;
  EXPECT_FALSE(m.Read(&one, 1));
  EXPECT_EQ(one, 0);
  one = 0xAA;
  m.ReadByte(one);
  EXPECT_EQ(one, 0);
  // Even a request for zero bytes reports false once the stream is at its end.
  EXPECT_FALSE(m.Read(all, 0));
}

TEST(Buffer, BytesTrickledOneAtATimeHoldOneBlockNotOnePerRead) {
  // A peer that sends one byte per segment: before each read was satisfied, every byte held
  // a block of the whole request.
  ScriptedStream s;
  Bytes sent(16000);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<std::uint8_t>(i * 7);
    // An empty raw read comes before each byte, so the read has to survive 16000 of them mixed
    // with 16000 single bytes.
    s.script.push_back({0, {}});
    s.script.push_back({1, {sent[i]}});
  }
  Bytes got(sent.size());
  ASSERT_TRUE(s.Read(got.data(), static_cast<std::uint32_t>(got.size())));
  EXPECT_EQ(got, sent);

  for (std::size_t i = 0; i < 3000; ++i) s.script.push_back({1, {static_cast<std::uint8_t>(i)}});
  // Fill queues the bytes without handing them out, which leaves the blocks in place to be
  // measured.
  ASSERT_TRUE(s.Fill(3000));
  std::uint64_t room = 0;
  // Sums the capacity, not the used bytes. With one block per raw read the sum would grow with the
  // 3000 reads instead of staying within a single raw read's limit.
  for (const auto& block : s.IncomingBlocks) room += block->Room;
  EXPECT_LE(room, Buffer::kMaxRawRead);
  Bytes rest(3000);
  ASSERT_TRUE(s.Read(rest.data(), 3000));
  EXPECT_EQ(rest[2999], static_cast<std::uint8_t>(2999));
}

TEST(Buffer, TypedValuesFollowTheByteOrderOfEachDirection) {
  struct Case {
    std::int32_t order;
    std::uint16_t u16;
    std::uint32_t u32;
    Bytes written;
  };
  // Order 1 is little endian and 2 is big endian. From the bytes 1 2 0 0 0 4, order 1 gives 0x0201
  // and 0x04000000, and order 2 gives 0x0102 and 4.
  const Case cases[] = {{1, 0x0201, 0x04000000, {4, 3, 2, 1}}, {2, 0x0102, 4, {1, 2, 3, 4}}};
  for (const Case& c : cases) {
    MemoryBuffer m(Copy({1, 2, 0, 0, 0, 4}), 6, true, c.order);
    std::uint16_t v16;
    std::uint32_t v32;
    m.ReadUInt16(v16).ReadUInt32(v32);
    EXPECT_EQ(v16, c.u16) << c.order;
    EXPECT_EQ(v32, c.u32) << c.order;

    ScriptedStream out;
    // The outgoing order is set on its own here; the memory stream above got its incoming order
    // through the constructor.
    out.SetOutgoingByteOrder(c.order);
    out.WriteUInt32(0x01020304);
    EXPECT_EQ(Queued(out), c.written) << c.order;
  }
}

TEST(Buffer, ReadRetriesEmptyRawReadsAndKeepsWhatItDidNotNeed) {
  ScriptedStream s;
  for (int i = 0; i < 5; ++i) s.script.push_back({0, {}});
  s.script.push_back({8, {1, 2, 3, 4, 5, 6, 7, 8}});
  std::uint8_t five[5];
  ASSERT_TRUE(s.Read(five, 5));
  // Five empty reads and one that delivers 8 bytes make 6. The 3 surplus bytes then serve the next
  // request, so the count stays at 6.
  EXPECT_EQ(s.reads, 6);
  EXPECT_EQ(s.GetIncomingCount(), 3u);
  std::uint8_t three[3];
  ASSERT_TRUE(s.Read(three, 3));
  EXPECT_EQ(s.reads, 6);
  EXPECT_EQ(three[2], 8);
}

TEST(Buffer, FailedReadZeroesTheDestinationAndKeepsQueuedBytes) {
  ScriptedStream s;
  // Two bytes arrive and the script then ends, so a request for 4 cannot be met. The first byte
  // must become 0, not 7, and both bytes stay readable.
  s.script.push_back({2, {7, 7}});
  std::uint8_t four[4] = {9, 9, 9, 9};
  EXPECT_FALSE(s.Read(four, 4));
  EXPECT_EQ(four[0], 0);
  EXPECT_EQ(s.GetIncomingCount(), 2u);
}

TEST(Buffer, LargeReadOnAnEmptyQueueGoesStraightToTheDestination) {
  ScriptedStream s;
  Bytes big(50000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  // The two chunks add up to exactly the 50000 bytes asked for, so one raw read is not enough and
  // nothing may remain queued afterwards.
  s.script.push_back({30000, Bytes(big.begin(), big.begin() + 30000)});
  s.script.push_back({20000, Bytes(big.begin() + 30000, big.end())});
  Bytes got(big.size());
  ASSERT_TRUE(s.Read(got.data(), got.size()));
  EXPECT_EQ(got, big);
  EXPECT_EQ(s.GetIncomingCount(), 0u);
}

TEST(Buffer, LargeReadTakesQueuedBytesFirstAndKeepsTheirOrderWhenTheLinkEnds) {
  Bytes big(40000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  struct Case {
    const char* name;
    size_t delivered;  // bytes the raw read gives after the first 10, then the end
  };
  // Of 40000 bytes, 10 arrive first and 4 are consumed, so the large read starts with 6 queued.
  // "whole" supplies the other 39990; "cut" supplies 20000 and then ends.
  for (const Case c : {Case{"whole", big.size() - 10}, Case{"cut", 20000}}) {
    SCOPED_TRACE(c.name);
    ScriptedStream s;
    s.script.push_back({10, Bytes(big.begin(), big.begin() + 10)});
    s.script.push_back(
        {static_cast<int>(c.delivered), Bytes(big.begin() + 10, big.begin() + 10 + c.delivered)});
    std::uint8_t four[4];
    ASSERT_TRUE(s.Read(four, 4));  // 6 bytes stay queued
    // Filled with 0xEE so that the failing case can prove the whole destination was zeroed,
    // including the part the raw read may have written to.
    Bytes got(big.size() - 4, 0xEE);
    const bool whole = s.Read(got.data(), got.size());
    EXPECT_EQ(whole, c.delivered == big.size() - 10);
    if (whole) {
      EXPECT_EQ(got, Bytes(big.begin() + 4, big.end()));
      EXPECT_EQ(s.reads, 2);  // straight into the destination, no block in between
      continue;
    }
    EXPECT_EQ(got, Bytes(got.size(), 0));
    // Nothing read is lost or reordered: the queued bytes, then what the raw read gave.
    ASSERT_EQ(s.GetIncomingCount(), 6 + c.delivered);
    Bytes rest(6 + c.delivered);
    ASSERT_TRUE(s.Read(rest.data(), rest.size()));
    EXPECT_EQ(rest, Bytes(big.begin() + 4, big.begin() + 10 + c.delivered));
  }
}

TEST(Buffer, ConsumedRawBlocksServeTheNextReadUnlessAValueRestsInThem) {
  ScriptedStream s;
  for (int chunk = 0; chunk < 3; ++chunk)
    s.script.push_back({2000, Bytes(2000, static_cast<std::uint8_t>(chunk + 1))});
  Bytes got(2000);
  ASSERT_TRUE(s.Read(got.data(), 1));
  // One byte is already consumed, so stepping back one from the next unread byte gives the start
  // of the storage.
  const std::uint8_t* first = s.PeekContiguous(1) - 1;
  ASSERT_TRUE(s.Read(got.data(), 1999));
  ASSERT_TRUE(s.Read(got.data(), 1));
  EXPECT_EQ(s.PeekContiguous(1) - 1, first);  // the same storage again
  EXPECT_EQ(got[0], 2);

  std::shared_ptr<const void> keep;
  std::uint8_t* value = nullptr;
  // Takes the rest of the second chunk as a shared value. While `keep` holds it, the third chunk
  // must land in other storage or the value would turn from 2s into 3s.
  ASSERT_TRUE(s.TakeShared(1999, keep, value));
  ASSERT_TRUE(s.Read(got.data(), 2000));
  EXPECT_EQ(got, Bytes(2000, 3));
  EXPECT_EQ(Bytes(value, value + 1999), Bytes(1999, 2));  // not overwritten by the read
}

TEST(Buffer, GatheredBytesJoinOneBlockUntilAValueRestsInIt) {
  Bytes data(420000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
  ScriptedStream source;
  for (size_t at = 0; at < data.size(); at += 30000) {
    source.script.push_back({0, {}});
    source.script.push_back({30000, Bytes(data.begin() + at, data.begin() + at + 30000)});
  }
  LinkedBuffer message;
  // Uneven pieces, as PDVs come; the first has room for little more than itself.
  const std::uint32_t pieces[] = {12, 4000, 16372, 32756, 80000, 100000, 60000};
  std::uint32_t total = 0;
  for (std::uint32_t piece : pieces) {
    ASSERT_TRUE(message.Gather(source, piece));
    total += piece;
  }
  ASSERT_EQ(message.IncomingBlocks.size(), 1u);
  ASSERT_EQ(message.GetIncomingCount(), total);
  // Growing the block may leave spare capacity at its end; after trimming, its room equals the
  // bytes it holds.
  message.TrimLast();
  EXPECT_EQ(message.IncomingBlocks.front()->Room, total);
  const std::uint8_t* joined = message.PeekContiguous(total);
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(Bytes(joined, joined + total), Bytes(data.begin(), data.begin() + total));

  // Once a value rests in the block, it never moves: later bytes go to a block of their
  // own, given the room asked for.
  std::shared_ptr<const void> keep;
  std::uint8_t* value = nullptr;
  // Leaves 8 bytes unread behind the shared value, so the later read of 7008 bytes has to cross
  // from the first block into the second.
  ASSERT_TRUE(message.TakeShared(total - 8, keep, value));
  ASSERT_TRUE(message.Gather(source, 7000, 50000));
  ASSERT_EQ(message.IncomingBlocks.size(), 2u);
  EXPECT_EQ(message.IncomingBlocks.back()->Room, 50000u);
  EXPECT_EQ(value, joined);
  EXPECT_EQ(Bytes(value, value + total - 8), Bytes(data.begin(), data.begin() + total - 8));
  Bytes rest(8 + 7000);
  ASSERT_TRUE(message.Read(rest.data(), rest.size()));
  EXPECT_EQ(rest, Bytes(data.begin() + total - 8, data.begin() + total + 7000));

  // A source that ends first queues nothing.
  EXPECT_FALSE(message.Gather(source, 1000000));
  EXPECT_EQ(message.GetIncomingCount(), 0u);
}

TEST(Buffer, WriteOfExactlyOneBlockLeavesAnEmptyBlockAndFlushesInOneRawWrite) {
  ScriptedStream s;
  Bytes block(Buffer::kDefaultBlockSize, 0x5A);
  s.Write(block.data(), block.size());
  // Filling a block to its last byte opens the next one at once. The flush must skip that empty
  // block and not issue a second raw write for it.
  EXPECT_EQ(s.OutgoingBlocks.size(), 2u);
  EXPECT_EQ(s.OutgoingBlocks.back()->Index, 0u);
  ASSERT_TRUE(s.Flush());
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0].size(), block.size());
  EXPECT_EQ(s.GetOutgoingCount(), 0u);
}

TEST(Buffer, FailedFlushKeepsEverythingQueued) {
  ScriptedStream s;
  s.Write("abcdef", 6);
  s.fail_sends = true;
  // Bytes leave the queue only after the raw write succeeds, so all six are still there for
  // another attempt.
  EXPECT_FALSE(s.Flush());
  EXPECT_EQ(s.GetOutgoingCount(), 6u);
  EXPECT_EQ(Queued(s), (Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
}

TEST(Buffer, PartialFlushSendsTheCountAndKeepsTheRestAtTheBlockStart) {
  ScriptedStream s;
  s.Write("0123456789", 10);
  ASSERT_TRUE(s.Flush(3));
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0], (Bytes{'0', '1', '2'}));
  EXPECT_EQ(s.GetOutgoingCount(), 7u);
  EXPECT_EQ(Queued(s), (Bytes{'3', '4', '5', '6', '7', '8', '9'}));
  // A count above what is queued is not an error: the 7 remaining bytes go out and the flush
  // succeeds.
  ASSERT_TRUE(s.Flush(100));
  EXPECT_EQ(s.sent.back().size(), 7u);
}

TEST(Buffer, LinkedFillTakesExactlyTheCountFromItsSource) {
  ScriptedStream source;
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  source.script.push_back({300, data});
  std::uint8_t first[10];
  ASSERT_TRUE(source.Read(first, 10));  // queues the rest in the source
  LinkedBuffer message;
  ASSERT_TRUE(message.Fill(&source, 100));
  EXPECT_EQ(message.GetIncomingCount(), 100u);
  // The source held 290 bytes after the first read and gives up exactly 100, so the message starts
  // at value 10 and ends at 109.
  EXPECT_EQ(source.GetIncomingCount(), 190u);
  std::uint8_t got[100];
  ASSERT_TRUE(message.Read(got, 100));
  EXPECT_EQ(got[0], 10);
  EXPECT_EQ(got[99], 109);
  EXPECT_FALSE(message.Fill(&source, 1000));  // the source ends first
}

TEST(Buffer, SkipOfAHugeCountOnShortInputFailsWithoutSizingStorage) {
  MemoryBuffer m(Copy({1, 2, 3}), 3, true, 1);
  // A count near the 32-bit limit must fail against the 3 bytes present and consume none of them,
  // as the following skip of 2 shows.
  EXPECT_FALSE(m.Skip(0xFFFFFFF0u));
  EXPECT_EQ(m.GetIncomingCount(), 3u);
  EXPECT_TRUE(m.Skip(2));
  EXPECT_EQ(m.GetIncomingCount(), 1u);
}

TEST(Buffer, SharedValuesOutliveTheStreamAndPatchesReachQueuedBytes) {
  std::shared_ptr<const void> keep;
  std::uint8_t* data = nullptr;
  {
    MemoryBuffer m(Copy({1, 2, 3, 4, 5, 6}), 6, true, 1);
    std::uint8_t skip[2];
    m.Read(skip, 2);
    ASSERT_TRUE(m.TakeShared(4, keep, data));
    EXPECT_EQ(m.GetIncomingCount(), 0u);
    // A failed take must leave `keep` and `data` alone, because both are used after the stream is
    // destroyed.
    EXPECT_FALSE(m.TakeShared(1, keep, data));
  }
  EXPECT_EQ(data[0], 3);  // still valid: `keep` holds the block
  EXPECT_EQ(data[3], 6);

  ScriptedStream out;
  out.Write("head", 4);
  auto* value = static_cast<std::uint8_t*>(std::malloc(3));
  std::memcpy(value, "xyz", 3);
  // The stream takes ownership and releases the value with the given function, which is why it was
  // allocated with malloc.
  out.WriteAdopted(value, 3, std::free);
  out.Write("!", 1);
  // Offsets count from the start of the queue: 3 and 4 are the last byte of "head" and the first
  // of "xyz". Offset 7 with two bytes would end past the 8 queued, so that patch is refused and
  // changes nothing.
  ASSERT_TRUE(out.PatchOutgoing(3, "DX", 2));  // spans two blocks
  EXPECT_FALSE(out.PatchOutgoing(7, "ab", 2));
  EXPECT_EQ(Queued(out), (Bytes{'h', 'e', 'a', 'D', 'X', 'y', 'z', '!'}));

  // Borrowed bytes leave in place; a partial flush never moves them.
  ScriptedStream lent;
  lent.WriteShared(data, 4, keep);
  // Moving the 3 unsent bytes to the block start would overwrite the shared value, whose first
  // byte must still be 3.
  ASSERT_TRUE(lent.Flush(1));
  EXPECT_EQ(lent.sent[0], Bytes{3});
  EXPECT_EQ(Queued(lent), (Bytes{4, 5, 6}));
  EXPECT_EQ(data[0], 3);
}

TEST(Buffer, FileStreamWritesReadsBackWholeAndReportsTheEnd) {
  const std::filesystem::path path = "tarvo_buffer_test.bin";  // the test's own folder
  {
    FileBuffer f;
    ASSERT_TRUE(f.OpenForWrite(path.c_str()));
    f.Write("hello file", 10);
    ASSERT_TRUE(f.Flush());
    EXPECT_TRUE(f.Close());
  }
  FileBuffer f;
  ASSERT_TRUE(f.OpenForRead(path.c_str()));
  std::uint8_t head[2];
  ASSERT_TRUE(f.Read(head, 2));  // queues what one raw read gave
  // Adds everything up to the end of the file to what the first read already queued; 10 bytes less
  // the 2 consumed leaves 8.
  ASSERT_TRUE(f.FillAll());
  EXPECT_EQ(f.GetIncomingCount(), 8u);
  char rest[8];
  ASSERT_TRUE(f.Read(rest, 8));
  EXPECT_EQ(std::string(rest, 8), "llo file");
  std::uint8_t more;
  EXPECT_FALSE(f.Read(&more, 1));
  EXPECT_TRUE(f.Close());
  std::filesystem::remove(path);
  EXPECT_FALSE(f.OpenForRead(path.c_str()));
}

TEST(Buffer, FileStreamReportsAWriteThatDidNotReachTheDisk) {
  // /dev/full is a Linux device that opens normally and rejects writes for lack of space. Systems
  // without it skip the test.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  FileBuffer f;
  ASSERT_TRUE(f.OpenForWrite("/dev/full"));
  f.Write("0123456789", 10);
  f.Flush();                // may sit in the stream's own buffer
  EXPECT_FALSE(f.Close());  // but cannot be written out
}

}  // namespace

}  // namespace tarvo
