// Byte streams: a pair of byte queues over a virtual raw read and raw write.
//
// A `Buffer` queues incoming bytes that its raw read delivers and outgoing bytes that
// typed writes append; nothing leaves without a flush. Each direction has its own byte
// order for 16- and 32-bit values (1 little endian, anything else big endian), so one
// stream can carry big-endian PDU headers and little-endian element data.
//
// Threads: a stream is used by one thread at a time and takes no locks.
// Failure: typed reads deliver zero bytes for what the raw read failed to deliver and
// report nothing; `Read` says false. A refused block allocation is reported at level 1.
#ifndef TARVO_DICOMLIB_NET_BUFFER_H_
#define TARVO_DICOMLIB_NET_BUFFER_H_

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace tarvo {

// One block of a queue. Incoming: `Size` bytes held, `Index` consumed. Outgoing: `Size`
// is the capacity and `Index` the bytes written so far.
class BufferSpace {
 public:
  using ReleaseFn = void (*)(void*);

  std::uint32_t Size = 0;
  std::uint32_t Index = 0;
  std::uint32_t Borrowed = 0;  // nonzero: `Data` belongs to someone else
  // Bytes allocated at `Data` when this block made them itself (0 otherwise): such a block
  // may take more bytes at its end, and grow or shrink in place.
  std::uint32_t Room = 0;
  // Set on the blocks that raw reads fill: once consumed, one may serve the next raw read.
  bool Reusable = false;
  std::uint8_t* Data = nullptr;
  // Frees owned `Data` (std::free, or the element allocator for an adopted value).
  ReleaseFn Release = nullptr;
  // Keeps borrowed `Data` alive for as long as this block lives, when set.
  std::shared_ptr<const void> Owner;

  BufferSpace() = default;
  // Allocates `size` bytes; reports "Bufferspace: out of memory ..." and leaves the
  // block empty (Size 0, no Data) when the storage is refused.
  explicit BufferSpace(std::uint32_t size);
  // Takes over `data` holding `size` filled bytes (freed with `release`), or borrows it
  // (`release` null).
  BufferSpace(std::uint8_t* data, std::uint32_t size, ReleaseFn release);
  ~BufferSpace();

  // Changes the allocation to `room` bytes (at least `Size`), moving the block where the
  // allocator must; false, block unchanged, when refused or not this block's own.
  bool Resize(std::uint32_t room);

  // Whether values may rest in this block after it has been consumed.
  bool Shareable() const { return !Borrowed || Owner != nullptr; }
  BufferSpace(const BufferSpace&) = delete;
  BufferSpace& operator=(const BufferSpace&) = delete;

  std::uint32_t Unread() const { return Size - Index; }
};

class Buffer {
 public:
  Buffer();
  virtual ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Raw read: 1..max bytes placed at `into`, 0 when nothing is available yet (the caller
  // asks again at once), -1 at end of data or on failure.
  virtual std::int32_t ReceiveRaw(std::uint8_t* into, std::uint32_t max) = 0;
  // Raw write: true when the bytes were handed on.
  virtual bool SendRaw(const std::uint8_t* data, std::uint32_t count) = 0;

  // Copies exactly `count` bytes into `dest`; false (with `dest` zeroed) when the raw
  // read ends first, and false for a count of 0.
  bool Read(void* dest, std::uint32_t count);
  Buffer& ReadByte(std::uint8_t& value);
  Buffer& ReadUInt16(std::uint16_t& value);
  Buffer& ReadUInt32(std::uint32_t& value);

  // Appends to the outgoing queue; always true.
  bool Write(const void* src, std::uint32_t count);
  Buffer& WriteByte(std::uint8_t value);
  Buffer& WriteUInt16(std::uint16_t value);
  Buffer& WriteUInt32(std::uint32_t value);

  // Sends the whole outgoing queue, one raw write per block; false when a raw write fails
  // (that block and all later ones stay queued).
  bool Flush();
  // Sends the first `count` outgoing bytes.
  bool Flush(std::uint32_t count);

  // Reads `count` bytes and drops them; false as `Read` is.
  bool Skip(std::uint32_t count);
  // Reads through the raw read until `count` more bytes are queued than at the start.
  bool Fill(std::uint32_t count);
  // One raw read appended as an incoming block; false when the raw read gives -1.
  bool FillChunk();

  std::uint32_t GetIncomingCount() const { return IncomingCount; }
  std::uint32_t GetOutgoingCount() const { return OutgoingCount; }
  bool SetBlockSize(std::uint32_t size) {
    BlockSize = size;
    return true;
  }
  bool SetIncomingByteOrder(std::int32_t order) {
    IncomingByteOrder = order;
    return true;
  }
  bool SetOutgoingByteOrder(std::int32_t order) {
    OutgoingByteOrder = order;
    return true;
  }

  // --- Zero-copy helpers for the element codec and file writers. ---

  // The next `count` queued bytes when they lie in one block, else null. Pulls nothing
  // through the raw read; the bytes stay queued until `Discard`.
  const std::uint8_t* PeekContiguous(std::uint32_t count);
  // Drops `count` queued bytes (at most `GetIncomingCount()`); false when fewer are queued.
  bool Discard(std::uint32_t count);
  // Consumes the next `count` queued bytes when they lie in one block whose storage can
  // outlive the queue: `data` points at them and `keep` keeps them valid. False (nothing
  // consumed) otherwise.
  bool TakeShared(std::uint32_t count, std::shared_ptr<const void>& keep, std::uint8_t*& data);
  // Appends `data` (`count` bytes, freed with `release`) as an outgoing block of its
  // own, taking ownership: large element values leave without being copied.
  void WriteAdopted(std::uint8_t* data, std::uint32_t count, BufferSpace::ReleaseFn release);
  // Appends `count` bytes that `keep` keeps valid as an outgoing block of their own,
  // without copying them (a value resting in a received block).
  void WriteShared(std::uint8_t* data, std::uint32_t count, std::shared_ptr<const void> keep);
  // Overwrites `count` already queued outgoing bytes at `offset` from the start of the
  // outgoing queue (a group length written before its group); false when out of range.
  bool PatchOutgoing(std::uint32_t offset, const void* src, std::uint32_t count);
  // The filled parts of the outgoing blocks, oldest first, for a gathering write.
  std::vector<std::span<const std::uint8_t>> OutgoingSpans() const;
  // Forgets the outgoing queue (after a gathering write has sent it).
  void DropOutgoing();
  // Queues `block` as received bytes (taken over, `Size` bytes from `Index` unread).
  void AppendIncoming(std::shared_ptr<BufferSpace> block);

  // Queues at least `count` incoming bytes, each raw read going straight into a new block
  // of the size still wanted; false on -1.
  bool FillTo(std::uint32_t count);
  // Moves up to `count` queued incoming bytes into `into` (whole blocks change hands
  // where they fit and are mostly filled); returns the bytes moved.
  std::uint32_t GiveIncoming(Buffer& into, std::uint32_t count);
  // Reads `count` bytes from `source` onto the end of this stream's incoming queue. They
  // join the last block when this stream alone holds it, growing it (in place where the
  // allocator can), so that a message gathered from many fragments ends as one block in
  // which its values can rest. A new block is given `reserve` bytes of room when that is
  // more than `count` and can be had. False when `source` ends first (then nothing is
  // queued) or the storage is refused (reported).
  bool Gather(Buffer& source, std::uint32_t count, std::uint32_t reserve = 0);
  // The last `count` bytes that Gather put on the end of the incoming queue (one Gather
  // always ends in one block); valid until the queue changes.
  std::span<const std::uint8_t> GatheredTail(std::uint32_t count) const;
  // Gives back the room that the last incoming block holds beyond its bytes.
  void TrimLast();

  static constexpr std::uint32_t kDefaultBlockSize = 0x40000;
  static constexpr std::uint32_t kMaxRawRead = 102400;

  std::uint32_t BlockSize;
  std::int32_t IncomingByteOrder;
  std::int32_t OutgoingByteOrder;
  std::uint32_t IncomingCount;
  std::uint32_t OutgoingCount;
  // Owned blocks, oldest first. A deque removes from the front without moving the rest.
  // Incoming blocks are shared so that element values can rest in them (TakeShared).
  std::deque<std::shared_ptr<BufferSpace>> IncomingBlocks;
  std::deque<std::unique_ptr<BufferSpace>> OutgoingBlocks;

 private:
  bool AppendRaw(std::uint32_t want);
  void CopyOut(std::uint8_t* dest, std::uint32_t count);
  void DropExhaustedFront();
  // Keeps `block` as spare_ when it may serve a later raw read (and is larger).
  void KeepSpare(std::shared_ptr<BufferSpace>& block);
  // The last incoming block when more bytes may be added at its end, else null.
  BufferSpace* OpenTail();
  // Puts `count` bytes (already read) back in the queue after a failed read.
  void Requeue(const std::uint8_t* data, std::uint32_t count);

  // A consumed raw-read block kept for the next raw read, so that a steady stream of
  // PDUs reuses one block's pages instead of faulting in fresh ones.
  std::shared_ptr<BufferSpace> spare_;
};

// Raw read and raw write go to another stream, `Linked` (not owned).
class LinkedBuffer : public Buffer {
 public:
  LinkedBuffer() = default;
  ~LinkedBuffer() override;

  // Takes exactly `max` bytes from `Linked`'s incoming side; -1 (with `into` zeroed) when
  // `Linked` runs dry, and -1 for a request of 0 bytes.
  std::int32_t ReceiveRaw(std::uint8_t* into, std::uint32_t max) override;
  // Writes the bytes into `Linked` and flushes `Linked` through its raw write.
  bool SendRaw(const std::uint8_t* data, std::uint32_t count) override;

  // Takes exactly `count` bytes out of `source`'s incoming side into this stream.
  bool Fill(Buffer* source, std::uint32_t count);
  // Sends the first `count` outgoing bytes into `target`, which is flushed per block.
  bool Flush(Buffer* target, std::uint32_t count);
  using Buffer::Fill;
  using Buffer::Flush;

  Buffer* Linked = nullptr;
};

// Reads one memory block; everything is readable from construction on.
class MemoryBuffer : public LinkedBuffer {
 public:
  // `block` (from std::malloc when `owns`) is read in `incomingOrder`. Without `owns` the
  // block must outlive the stream.
  MemoryBuffer(std::uint8_t* block, std::uint32_t length, bool owns, std::int32_t incomingOrder);
  // Over bytes that `keep` keeps valid (a span of another stream's block).
  MemoryBuffer(std::uint8_t* block, std::uint32_t length, std::shared_ptr<const void> keep,
               std::int32_t incomingOrder);
  ~MemoryBuffer() override;

  std::int32_t ReceiveRaw(std::uint8_t* into, std::uint32_t max) override;
  bool SendRaw(const std::uint8_t* data, std::uint32_t count) override;

  std::uint8_t* Block;
  std::uint32_t BlockLength;
  std::uint32_t Position;
  std::uint32_t OwnsBlock;
};

// A stream over a buffered file. Destruction leaves the file open: `Close` closes it.
class FileBuffer : public LinkedBuffer {
 public:
  FileBuffer() = default;
  ~FileBuffer() override;

  bool OpenForRead(const char* path);
  bool OpenForWrite(const char* path);
  // Closes the file; false when buffered output could not be written.
  bool Close();

  std::int32_t ReceiveRaw(std::uint8_t* into, std::uint32_t max) override;
  // False when fewer than `count` bytes reached the file.
  bool SendRaw(const std::uint8_t* data, std::uint32_t count) override;

  // Queues the rest of the file as one incoming block (one sized read); false when the
  // file cannot be sized or read, or is larger than a stream can count.
  bool FillAll();

  std::FILE* File = nullptr;
};

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_NET_BUFFER_H_
