/*
 * Queues bytes in both directions as lists of blocks, between callers that want typed values and a
 * raw end that is another buffer, a memory block or a stdio file. Reads take from the front of the
 * incoming queue and pull more through ReceiveRaw when it runs short; writes collect in the
 * outgoing queue until Flush hands them to SendRaw. Index is the read position in an incoming
 * block but the number of bytes filled in an outgoing one. IncomingCount and OutgoingCount have to
 * follow the queues. Blocks can move between buffers or be shared with other holders, and the use
 * count decides whether one may still be resized or reused.
 */
#include "dicomlib/net/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "dicomlib/data/error.h"

namespace tarvo {

namespace {

// A block less than half filled is copied rather than handed to another stream, so that
// small PDU headers do not pin 100 kB each.
constexpr std::uint32_t kShrinkFactor = 2;
// Consumed raw-read blocks of at least this size are kept for the next raw read.
constexpr std::uint32_t kMinSpare = 4096;
// Reads at least this large go straight from the raw read into the caller's storage when
// nothing is queued.
constexpr std::uint32_t kDirectRead = 16384;
// One raw read asks for at most this much, so that its signed count cannot overflow.
constexpr std::uint32_t kMaxDirectRead = 1u << 30;

// Order 1 puts the low byte first and any other value the high byte first: bytes 34 12 (hex) give
// 0x1234 under order 1 and 0x3412 otherwise.
std::uint16_t Combine16(const std::uint8_t* b, std::int32_t order) {
  return order == 1 ? static_cast<std::uint16_t>(b[0] | (b[1] << 8))
                    : static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

void Split16(std::uint16_t v, std::uint8_t* b, std::int32_t order) {
  if (order == 1) {
    b[0] = static_cast<std::uint8_t>(v);
    b[1] = static_cast<std::uint8_t>(v >> 8);
  } else {
    b[0] = static_cast<std::uint8_t>(v >> 8);
    b[1] = static_cast<std::uint8_t>(v);
  }
}

}  // namespace

// Allocation failure is reported but not thrown, so a caller has to test Data before using the
// block. Size starts at the full request; code that fills the block gradually must lower it first.
BufferSpace::BufferSpace(std::uint32_t size) {
  if (size == 0) return;
  Data = static_cast<std::uint8_t*>(std::malloc(size));
  if (!Data) {
    DicomError(1, "Bufferspace: out of memory allocating %d bytes\n", size);
    return;
  }
  Size = size;
  Room = size;
  Release = std::free;
}

// Works for blocks that the allocating constructor made, since realloc needs memory from malloc;
// wrapped memory is refused. Room below Size would cut off stored bytes. When realloc fails, the
// old block stays valid and unchanged. Success may move the bytes, so earlier pointers into the
// block no longer hold.
bool BufferSpace::Resize(std::uint32_t room) {
  if (Room == 0 || Borrowed || room == 0 || room < Size) return false;
  void* moved = std::realloc(Data, room);
  if (!moved) return false;
  Data = static_cast<std::uint8_t*>(moved);
  Room = room;
  return true;
}

// Wraps memory allocated elsewhere. Without a release function the block counts as borrowed: it is
// not freed here, and whoever supplies it must keep the memory alive, for instance through Owner.
BufferSpace::BufferSpace(std::uint8_t* data, std::uint32_t size, ReleaseFn release)
    : Size(size), Index(0), Borrowed(release ? 0 : 1), Data(data), Release(release) {}

BufferSpace::~BufferSpace() {
  if (!Borrowed && Data && Release) Release(Data);
}

// Both byte orders start as 1, low byte first; a stream in the other order has to set them before
// its first multi-byte value.
Buffer::Buffer()
    : BlockSize(kDefaultBlockSize),
      IncomingByteOrder(1),
      OutgoingByteOrder(1),
      IncomingCount(0),
      OutgoingCount(0) {}

Buffer::~Buffer() = default;

// Afterwards the queue is either empty or has at least one unread byte in front, which the copying
// loops rely on to make progress.
void Buffer::DropExhaustedFront() {
  while (!IncomingBlocks.empty() && IncomingBlocks.front()->Unread() == 0) {
    KeepSpare(IncomingBlocks.front());
    IncomingBlocks.pop_front();
  }
}

void Buffer::KeepSpare(std::shared_ptr<BufferSpace>& block) {
  // Only a raw-read block that nothing else holds, and only the larger one.
  if (!block->Reusable || block.use_count() != 1 || block->Room < kMinSpare ||
      block->Room > kMaxRawRead || (spare_ && spare_->Room >= block->Room))
    return;
  // The move leaves the caller's pointer empty, so the caller must not use the block after this
  // call; DropExhaustedFront just pops the entry.
  spare_ = std::move(block);
}

// Makes one successful raw read of at most want bytes and queues what came, which may be less than
// asked. A ReceiveRaw result of 0 means nothing yet and is tried again; a negative one ends the
// attempt with the queue unchanged.
bool Buffer::AppendRaw(std::uint32_t want) {
  if (want == 0) want = 1;
  // A read goes into the room that the last raw-read block has left after a short read, so
  // that a peer sending a few bytes at a time fills one block instead of making a block of
  // the whole request for each few bytes.
  if (BufferSpace* tail = OpenTail(); tail && tail->Reusable && tail->Room > tail->Size) {
    const std::uint32_t room = std::min(want, tail->Room - tail->Size);
    std::int32_t got;
    while ((got = ReceiveRaw(tail->Data + tail->Size, room)) == 0) {
    }
    if (got < 0) return false;
    // The count is capped at the space offered, so Size cannot pass Room whatever ReceiveRaw
    // reports.
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(got, room));
    tail->Size += n;
    IncomingCount += n;
    return true;
  }
  std::shared_ptr<BufferSpace> block;
  // The spare may be larger than want. The surplus is not lost: Room stays above Size, so the next
  // raw read can continue in the same block.
  if (spare_ && spare_->Room >= want) {
    block = std::exchange(spare_, nullptr);
  } else {
    block = std::make_shared<BufferSpace>(want);
    if (!block->Data) throw std::bad_alloc();
    block->Reusable = true;
  }
  block->Index = 0;
  std::int32_t got;
  while ((got = ReceiveRaw(block->Data, want)) == 0) {
  }
  if (got < 0) {
    // The unused block goes back as the spare, so a failed read does not cost the next one an
    // allocation.
    KeepSpare(block);
    return false;
  }
  const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(got, want));
  block->Size = n;
  IncomingCount += n;
  IncomingBlocks.push_back(std::move(block));
  return true;
}

// Puts bytes that were received into a caller's storage back at the end of the incoming queue, as
// a copy, because the caller keeps that storage.
void Buffer::Requeue(const std::uint8_t* data, std::uint32_t count) {
  if (count == 0) return;
  auto keep = std::make_shared<BufferSpace>(count);
  if (!keep->Data) throw std::bad_alloc();
  std::memcpy(keep->Data, data, count);
  AppendIncoming(std::move(keep));
}

// Gives the last incoming block if it may be extended in place. A second holder rules that out,
// since a resize could move the bytes its pointer refers to; so does memory this class did not
// allocate.
BufferSpace* Buffer::OpenTail() {
  if (IncomingBlocks.empty()) return nullptr;
  const std::shared_ptr<BufferSpace>& last = IncomingBlocks.back();
  return last.use_count() == 1 && last->Room != 0 && !last->Borrowed ? last.get() : nullptr;
}

// Moves count bytes from source to the end of this queue, extending the last block where possible
// so that a message arriving in pieces stays contiguous. Size, IncomingCount and the queue change
// only after the read succeeded, so a failure adds no bytes here.
bool Buffer::Gather(Buffer& source, std::uint32_t count, std::uint32_t reserve) {
  if (count == 0) return true;
  if (count > std::numeric_limits<std::uint32_t>::max() - IncomingCount) return false;
  BufferSpace* tail = OpenTail();
  if (tail && tail->Room - tail->Size < count) {
    // The room doubles, so a large message moves only a few times (and, once the
    // allocator maps it by itself, is remapped rather than copied); the room not yet
    // filled is given back when the message is complete.
    const std::uint64_t need = std::uint64_t{tail->Size} + count;
    // With Room 1000, Size 900 and count 300, need is 1200 and doubled is 2000, so 2000 is tried
    // first and 1200 if that fails. The sums are 64-bit because either can pass the 32-bit range.
    const std::uint64_t doubled = std::min<std::uint64_t>(
        std::uint64_t{tail->Room} * 2, std::numeric_limits<std::uint32_t>::max());
    const bool grown = need <= std::numeric_limits<std::uint32_t>::max() &&
                       (tail->Resize(static_cast<std::uint32_t>(std::max(need, doubled))) ||
                        tail->Resize(static_cast<std::uint32_t>(need)));
    // If the block cannot grow, the bytes go into a new one, and the message is then no longer
    // contiguous.
    if (!grown) tail = nullptr;
  }
  std::shared_ptr<BufferSpace> fresh;
  if (!tail) {
    fresh = std::make_shared<BufferSpace>(count);
    if (!fresh->Data) return false;  // reported
    // The constructor set Size to count, but nothing is filled yet; the read below writes at Data
    // + Size.
    fresh->Size = 0;
    if (reserve > count) fresh->Resize(reserve);  // a hint: the block works without it
    tail = fresh.get();
  }
  if (!source.Read(tail->Data + tail->Size, count)) return false;
  tail->Size += count;
  IncomingCount += count;
  if (fresh) IncomingBlocks.push_back(std::move(fresh));
  return true;
}

// Views the last count bytes of the last block, or fewer if that block is shorter; it does not
// reach back into earlier blocks. The view ends with the next resize or removal of that block.
std::span<const std::uint8_t> Buffer::GatheredTail(std::uint32_t count) const {
  if (IncomingBlocks.empty()) return {};
  const BufferSpace& last = *IncomingBlocks.back();
  const std::uint32_t n = std::min(count, last.Size);
  return {last.Data + last.Size - n, n};
}

// Gives back the room that doubling in Gather left unused. Call it once the message is complete,
// as a later Gather would have to grow the block again.
void Buffer::TrimLast() {
  BufferSpace* tail = OpenTail();
  if (tail && tail->Size > 0 && tail->Room > tail->Size) tail->Resize(tail->Size);
}

void Buffer::AppendIncoming(std::shared_ptr<BufferSpace> block) {
  if (!block) return;
  IncomingCount += block->Unread();
  IncomingBlocks.push_back(std::move(block));
}

// Requires count to be no more than IncomingCount; beyond that the loop would take the front of an
// empty queue.
void Buffer::CopyOut(std::uint8_t* dest, std::uint32_t count) {
  while (count > 0) {
    DropExhaustedFront();
    BufferSpace& front = *IncomingBlocks.front();
    const std::uint32_t n = std::min(count, front.Unread());
    std::memcpy(dest, front.Data + front.Index, n);
    front.Index += n;
    IncomingCount -= n;
    dest += n;
    count -= n;
  }
  DropExhaustedFront();
}

// Delivers all count bytes or none. On failure the destination is zeroed and the bytes received so
// far stay queued in order, so they can still be read. A count of 0 returns false.
bool Buffer::Read(void* dest, std::uint32_t count) {
  auto* out = static_cast<std::uint8_t*>(dest);
  // With 100 bytes queued, a read of 20000 lacks 19900, which is at least 16384, so it takes the
  // direct path; a read of 10000 goes through the queue.
  if (count > IncomingCount && count - IncomingCount >= kDirectRead) {
    // Much more is wanted than is queued: the raw read fills the rest of the destination
    // itself, and the queued bytes are copied in front of it once that has succeeded.
    const std::uint32_t queued = IncomingCount;
    std::uint32_t got = queued;
    while (got < count) {
      const std::int32_t r = ReceiveRaw(out + got, std::min(count - got, kMaxDirectRead));
      if (r == 0) continue;
      if (r < 0) {
        // The first queued bytes of out were not written yet, as those are still in the queue, so
        // only the part behind them is put back.
        Requeue(out + queued, got - queued);  // after the bytes still queued
        std::memset(out, 0, count);
        return false;
      }
      got += std::min(static_cast<std::uint32_t>(r), count - got);
    }
    CopyOut(out, queued);
    return true;
  }
  while (count > IncomingCount) {
    if (!AppendRaw(std::min(BlockSize, kMaxRawRead))) {
      std::memset(out, 0, count);
      return false;
    }
  }
  if (count == 0) return false;
  CopyOut(out, count);
  return true;
}

// The result of Read is not passed on. At the end of input the value is 0, which looks the same as
// a zero byte that was really received.
Buffer& Buffer::ReadByte(std::uint8_t& value) {
  Read(&value, 1);
  return *this;
}

Buffer& Buffer::ReadUInt16(std::uint16_t& value) {
  std::uint8_t b[2];
  if (IncomingCount >= 2) {
    CopyOut(b, 2);
  } else {
    // Too few bytes are queued, so each ReadByte may trigger a raw read; a byte that cannot be had
    // counts as 0.
    ReadByte(b[0]);
    ReadByte(b[1]);
  }
  value = Combine16(b, IncomingByteOrder);
  return *this;
}

Buffer& Buffer::ReadUInt32(std::uint32_t& value) {
  std::uint16_t first, second;
  if (IncomingCount >= 4) {
    std::uint8_t b[4];
    CopyOut(b, 4);
    first = Combine16(b, IncomingByteOrder);
    second = Combine16(b + 2, IncomingByteOrder);
  } else {
    ReadUInt16(first);
    ReadUInt16(second);
  }
  // The order applies to the halves as well as to the bytes in them. Bytes 01 02 03 04 give halves
  // 0x0201 and 0x0403 and the value 0x04030201 under order 1, and 0x01020304 otherwise.
  value = IncomingByteOrder == 1 ? (static_cast<std::uint32_t>(second) << 16) | first
                                 : (static_cast<std::uint32_t>(first) << 16) | second;
  return *this;
}

// Copies src into the outgoing queue without sending anything. It returns true in all cases that
// return; running out of memory throws instead.
bool Buffer::Write(const void* src, std::uint32_t count) {
  auto* in = static_cast<const std::uint8_t*>(src);
  auto append = [this](std::uint32_t size) {
    auto block = std::make_unique<BufferSpace>(size);
    if (size && !block->Data) throw std::bad_alloc();
    OutgoingBlocks.push_back(std::move(block));
  };
  // The loop below works on the last block, so there has to be one.
  if (OutgoingBlocks.empty()) append(BlockSize);
  if (count == 0) return true;
  for (;;) {
    BufferSpace& last = *OutgoingBlocks.back();
    const std::uint32_t free = last.Size - last.Index;
    // Reached after WriteAdopted or WriteShared, whose blocks count as full, and when BlockSize is
    // 0. Using the default size here keeps the loop from adding empty blocks forever.
    if (free == 0) {
      append(kDefaultBlockSize);
      continue;
    }
    if (free > count) {
      std::memcpy(last.Data + last.Index, in, count);
      last.Index += count;
      OutgoingCount += count;
      return true;
    }
    std::memcpy(last.Data + last.Index, in, free);
    last.Index += free;
    OutgoingCount += free;
    in += free;
    count -= free;
    // A write that exactly fills the block also opens the next one, so the queue can end in a
    // block with Index 0, which the flushing code has to pass over.
    append(BlockSize);
    if (count == 0) return true;
  }
}

Buffer& Buffer::WriteByte(std::uint8_t value) {
  Write(&value, 1);
  return *this;
}

Buffer& Buffer::WriteUInt16(std::uint16_t value) {
  std::uint8_t b[2];
  Split16(value, b, OutgoingByteOrder);
  Write(b, 2);
  return *this;
}

Buffer& Buffer::WriteUInt32(std::uint32_t value) {
  std::uint8_t b[4];
  const auto low = static_cast<std::uint16_t>(value);
  const auto high = static_cast<std::uint16_t>(value >> 16);
  // The halves are placed in the same order as their bytes, mirroring ReadUInt32: 0x04030201 goes
  // out as 01 02 03 04 under order 1.
  if (OutgoingByteOrder == 1) {
    Split16(low, b, 1);
    Split16(high, b + 2, 1);
  } else {
    Split16(high, b, OutgoingByteOrder);
    Split16(low, b + 2, OutgoingByteOrder);
  }
  Write(b, 4);
  return *this;
}

// Hands out the next count bytes without copying, which works only if they all lie in the front
// block. On false nothing was consumed and the caller can fall back to Read.
bool Buffer::TakeShared(std::uint32_t count, std::shared_ptr<const void>& keep,
                        std::uint8_t*& data) {
  DropExhaustedFront();
  if (count == 0 || IncomingBlocks.empty()) return false;
  const std::shared_ptr<BufferSpace>& front = IncomingBlocks.front();
  if (front->Unread() < count || !front->Shareable()) return false;
  data = front->Data + front->Index;
  // This second reference keeps the bytes alive after the block leaves the queue, and it also
  // stops OpenTail and KeepSpare from resizing or refilling the block while the holder uses it.
  keep = front;
  front->Index += count;
  IncomingCount -= count;
  DropExhaustedFront();
  return true;
}

// Takes over data and frees it through release once the block is dropped. With count 0 no block is
// queued, so the release happens at once.
void Buffer::WriteAdopted(std::uint8_t* data, std::uint32_t count, BufferSpace::ReleaseFn release) {
  if (count == 0) {
    if (data && release) release(data);
    return;
  }
  auto block = std::make_unique<BufferSpace>(data, count, release);
  block->Index = count;  // full: later writes open a new block
  OutgoingCount += count;
  OutgoingBlocks.push_back(std::move(block));
}

void Buffer::WriteShared(std::uint8_t* data, std::uint32_t count,
                         std::shared_ptr<const void> keep) {
  if (count == 0) return;
  // No release function makes the block borrowed; keep, stored as its Owner, is what holds the
  // memory until the block is sent or dropped.
  auto block = std::make_unique<BufferSpace>(data, count, nullptr);
  block->Owner = std::move(keep);
  block->Index = count;
  OutgoingCount += count;
  OutgoingBlocks.push_back(std::move(block));
}

// Overwrites queued bytes, for example a length known only after its content was written. The
// offset counts from the first byte still queued, so the range must not have been flushed. A range
// past the end is refused before anything changes.
bool Buffer::PatchOutgoing(std::uint32_t offset, const void* src, std::uint32_t count) {
  if (static_cast<std::uint64_t>(offset) + count > OutgoingCount) return false;
  auto* in = static_cast<const std::uint8_t*>(src);
  for (auto& block : OutgoingBlocks) {
    if (count == 0) break;
    if (offset >= block->Index) {
      offset -= block->Index;
      continue;
    }
    // A patch may cross blocks: with 10 and 20 bytes filled, offset 8 and count 4 put two bytes at
    // the end of the first block and two at the start of the second.
    const std::uint32_t n = std::min(count, block->Index - offset);
    std::memcpy(block->Data + offset, in, n);
    in += n;
    count -= n;
    offset = 0;
  }
  return count == 0;
}

// The spans point into the queue's own blocks and copy nothing, so they hold only until the
// outgoing queue is next written, flushed or dropped.
std::vector<std::span<const std::uint8_t>> Buffer::OutgoingSpans() const {
  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(OutgoingBlocks.size());
  for (const auto& block : OutgoingBlocks)
    if (block->Index) spans.emplace_back(block->Data, block->Index);
  return spans;
}

void Buffer::DropOutgoing() {
  OutgoingBlocks.clear();
  OutgoingCount = 0;
}

bool Buffer::Flush() {
  while (!OutgoingBlocks.empty()) {
    BufferSpace& front = *OutgoingBlocks.front();
    // A block leaves the queue only after it was sent, so on failure the unsent block is still in
    // front.
    if (front.Index != 0 && !SendRaw(front.Data, front.Index)) return false;
    OutgoingBlocks.pop_front();
  }
  OutgoingCount = 0;
  return true;
}

// Sends the first count bytes and keeps the rest; asking for more than is queued sends everything.
// With blocks of 10 and 20 bytes, a count of 15 sends the first whole and 5 bytes of the second,
// which keeps 15.
bool Buffer::Flush(std::uint32_t count) {
  if (count > OutgoingCount) return Flush();
  OutgoingCount -= count;
  if (count == 0) return true;
  while (!OutgoingBlocks.empty()) {
    BufferSpace& front = *OutgoingBlocks.front();
    if (front.Index == 0) {
      OutgoingBlocks.pop_front();
      continue;
    }
    if (front.Index > count) {
      if (!SendRaw(front.Data, count)) return false;
      if (front.Borrowed) {
        // Borrowed bytes are not ours to move: the block starts later instead.
        front.Data += count;
        // Size shrinks together with Index, so the block still counts as full and Write does not
        // append to memory it does not own.
        front.Size -= count;
      } else {
        // An owned block has to keep its Data pointer, since that is what Release gets in the end;
        // the remaining bytes are moved to its start instead.
        std::memmove(front.Data, front.Data + count, front.Index - count);
      }
      front.Index -= count;
      return true;
    }
    if (!SendRaw(front.Data, front.Index)) return false;
    count -= front.Index;
    OutgoingBlocks.pop_front();
    if (count == 0) return true;
  }
  OutgoingCount = 0;
  return false;
}

// Drops bytes that are already queued and receives none; if fewer than count are there, it drops
// nothing.
bool Buffer::Discard(std::uint32_t count) {
  if (count > IncomingCount) return false;
  while (count > 0) {
    DropExhaustedFront();
    BufferSpace& front = *IncomingBlocks.front();
    const std::uint32_t n = std::min(count, front.Unread());
    front.Index += n;
    IncomingCount -= n;
    count -= n;
  }
  DropExhaustedFront();
  return true;
}

bool Buffer::Skip(std::uint32_t count) {
  // Dropped in place rather than copied into scratch storage of the asked size, so a
  // length taken from the input never sizes an allocation.
  if (count == 0) return false;
  if (!FillTo(count)) return false;
  return Discard(count);
}

// Returns null if the bytes are spread over several blocks, even when IncomingCount is large
// enough, so null does not mean the end of input. The bytes stay unread, and the pointer holds
// only as long as the front block stays in place.
const std::uint8_t* Buffer::PeekContiguous(std::uint32_t count) {
  DropExhaustedFront();
  if (IncomingBlocks.empty() || IncomingBlocks.front()->Unread() < count) return nullptr;
  const BufferSpace& front = *IncomingBlocks.front();
  return front.Data + front.Index;
}

// Here count is the total to have queued, while for Fill it is the number to add: with 10 bytes
// queued, FillTo(30) receives 20 more and Fill(30) receives 30. On failure the bytes that did
// arrive stay queued.
bool Buffer::FillTo(std::uint32_t count) {
  while (IncomingCount < count) {
    if (!AppendRaw(std::min(count - IncomingCount, kMaxRawRead))) return false;
  }
  return true;
}

bool Buffer::Fill(std::uint32_t count) {
  const std::uint64_t target = static_cast<std::uint64_t>(IncomingCount) + count;
  if (target > std::numeric_limits<std::uint32_t>::max()) return false;
  return FillTo(static_cast<std::uint32_t>(target));
}

// One raw read of up to a block, for a caller that can work with whatever has arrived; the queue
// may grow by less than BlockSize.
bool Buffer::FillChunk() { return AppendRaw(std::min(BlockSize, kMaxRawRead)); }

// Moves up to count queued bytes to another buffer without receiving any, and returns how many
// moved; less than count means this queue is now empty.
std::uint32_t Buffer::GiveIncoming(Buffer& into, std::uint32_t count) {
  std::uint32_t moved = 0;
  while (moved < count) {
    DropExhaustedFront();
    if (IncomingBlocks.empty()) break;
    BufferSpace& front = *IncomingBlocks.front();
    const std::uint32_t want = count - moved;
    const bool filled = front.Room == 0 || front.Unread() >= front.Room / kShrinkFactor;
    // A block is handed over whole if it holds no more than is wanted, is not borrowed and is at
    // least half filled. One with room for 100000 bytes and 200 unread is copied. Wrapped memory
    // has no Room and passes the fill test. Copying borrowed bytes frees the receiver from their
    // owner's lifetime.
    if (front.Unread() <= want && !front.Borrowed && filled) {
      const std::uint32_t n = front.Unread();
      IncomingCount -= n;
      into.AppendIncoming(std::move(IncomingBlocks.front()));
      IncomingBlocks.pop_front();
      moved += n;
      continue;
    }
    const std::uint32_t n = std::min(want, front.Unread());
    auto copy = std::make_unique<BufferSpace>(n);
    if (!copy->Data) throw std::bad_alloc();
    CopyOut(copy->Data, n);
    into.AppendIncoming(std::move(copy));
    moved += n;
  }
  return moved;
}

LinkedBuffer::~LinkedBuffer() { Linked = nullptr; }

// Takes max bytes from the linked buffer, all or nothing. If that buffer cannot supply them, what
// it did receive stays in its own queue.
std::int32_t LinkedBuffer::ReceiveRaw(std::uint8_t* into, std::uint32_t max) {
  if (max == 0 || !Linked) return -1;
  // The byte count is returned as a signed 32-bit number, so a larger request could not be
  // reported.
  if (max > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return -1;
  if (!Linked->FillTo(max)) {
    std::memset(into, 0, max);
    return -1;
  }
  Linked->Read(into, max);
  return static_cast<std::int32_t>(max);
}

bool LinkedBuffer::SendRaw(const std::uint8_t* data, std::uint32_t count) {
  if (!Linked) return false;
  // Queuing behind what the target already holds keeps the byte order; the loop then sends the
  // whole queue, including those earlier bytes.
  Linked->Write(data, count);
  while (!Linked->OutgoingBlocks.empty()) {
    BufferSpace& front = *Linked->OutgoingBlocks.front();
    if (front.Index != 0 && !Linked->SendRaw(front.Data, front.Index)) return false;
    Linked->OutgoingCount -= std::min(Linked->OutgoingCount, front.Index);
    Linked->OutgoingBlocks.pop_front();
  }
  Linked->OutgoingCount = 0;
  return true;
}

// Leaves source linked, so later reads that run short continue from it. On failure the bytes
// already moved stay in this queue.
bool LinkedBuffer::Fill(Buffer* source, std::uint32_t count) {
  Linked = source;
  if (!source) return false;
  // Bytes already queued in the source move first; the rest is received into blocks of
  // exactly the size wanted, which then change hands without a copy.
  std::uint32_t moved = source->GiveIncoming(*this, count);
  while (moved < count) {
    // GiveIncoming stopped short because the source ran empty, so the total that FillTo counts
    // equals the number of bytes still to come.
    if (!source->FillTo(std::min(count - moved, kMaxRawRead))) return false;
    moved += source->GiveIncoming(*this, count - moved);
  }
  return true;
}

bool LinkedBuffer::Flush(Buffer* target, std::uint32_t count) {
  Linked = target;
  return Buffer::Flush(count);
}

// The whole block is queued at once and Position starts at its end, so a read past the block fails
// instead of delivering the bytes again. With owns set, the block must come from malloc, as it is
// released with free.
MemoryBuffer::MemoryBuffer(std::uint8_t* block, std::uint32_t length, bool owns,
                           std::int32_t incomingOrder)
    : Block(block), BlockLength(length), Position(length), OwnsBlock(owns ? 1 : 0) {
  IncomingByteOrder = incomingOrder;
  // An owned block is freed by its queue entry, which values decoded from it may share.
  AppendIncoming(std::make_shared<BufferSpace>(block, length, owns ? std::free : nullptr));
}

MemoryBuffer::MemoryBuffer(std::uint8_t* block, std::uint32_t length,
                           std::shared_ptr<const void> keep, std::int32_t incomingOrder)
    : Block(block), BlockLength(length), Position(length), OwnsBlock(0) {
  IncomingByteOrder = incomingOrder;
  auto space = std::make_shared<BufferSpace>(block, length, nullptr);
  // The block itself is borrowed; keep holds the memory for as long as the queue entry, or anyone
  // sharing that entry, exists.
  space->Owner = std::move(keep);
  AppendIncoming(std::move(space));
}

MemoryBuffer::~MemoryBuffer() {
  // The block goes with the last queue entry or value that holds it.
  IncomingBlocks.clear();
}

std::int32_t MemoryBuffer::ReceiveRaw(std::uint8_t* into, std::uint32_t max) {
  if (Position >= BlockLength) return -1;
  const std::uint32_t n = std::min(max, BlockLength - Position);
  std::memcpy(into, Block + Position, n);
  Position += n;
  return static_cast<std::int32_t>(n);
}

// Memory is a source only: flushing queued bytes fails.
bool MemoryBuffer::SendRaw(const std::uint8_t*, std::uint32_t) { return false; }

FileBuffer::~FileBuffer() { Linked = nullptr; }

bool FileBuffer::OpenForRead(const char* path) {
  // 'e': close-on-exec, so programs the server starts do not inherit the file.
  File = std::fopen(path, "rbe");
  return File != nullptr;
}

bool FileBuffer::OpenForWrite(const char* path) {
  File = std::fopen(path, "wbe");
  return File != nullptr;
}

// The result matters after writing, since stdio may write its last buffered bytes only in fclose.
// Bytes still in the outgoing queue are not written here, so Flush has to come first. With no file
// open it returns true.
bool FileBuffer::Close() {
  if (!File) return true;
  const bool ok = std::fclose(File) == 0;
  File = nullptr;
  return ok;
}

// May return 0 when the file ends exactly where the previous read stopped. The caller then tries
// again, and the end-of-file flag set by that fread turns the next call into -1, so the retry
// loops end.
std::int32_t FileBuffer::ReceiveRaw(std::uint8_t* into, std::uint32_t max) {
  if (!File || std::feof(File) || std::ferror(File)) return -1;
  const std::size_t n = std::fread(into, 1, max, File);
  if (n == 0 && std::ferror(File)) return -1;
  return static_cast<std::int32_t>(n);
}

bool FileBuffer::SendRaw(const std::uint8_t* data, std::uint32_t count) {
  if (!File) return false;
  return std::fwrite(data, 1, count, File) == count;
}

// Loads the rest of the file, from the current position to its end, into a single block behind the
// bytes already queued. The size is found by seeking, so the file must be seekable.
bool FileBuffer::FillAll() {
  if (!File) return false;
  const long here = std::ftell(File);
  if (here < 0 || std::fseek(File, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(File);
  if (end < here || std::fseek(File, here, SEEK_SET) != 0) return false;
  const auto size = static_cast<std::uint64_t>(end - here);
  if (size + IncomingCount > std::numeric_limits<std::uint32_t>::max() ||
      size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return false;
  if (size == 0) return true;
  auto block = std::make_unique<BufferSpace>(static_cast<std::uint32_t>(size));
  if (!block->Data) return false;
  const std::size_t got = std::fread(block->Data, 1, size, File);
  // A short read, as when the file shrank after it was measured, queues nothing, though the file
  // position has moved on.
  if (got != size) return false;
  AppendIncoming(std::move(block));
  return true;
}

}  // namespace tarvo
