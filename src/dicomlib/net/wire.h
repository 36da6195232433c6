#pragma once
// Bounds-checked big-endian access to upper-layer bytes.
//
// Every received A-ASSOCIATE, release, abort and P-DATA header is walked by a WireReader over
// bytes that have fully arrived, so a peer's lengths can never make a read leave the PDU.
// Writers build a whole PDU with a WireWriter, so that it leaves in one send.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvo::net {

class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Each read past the end yields 0 (or an empty span) and clears ok().
  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U32();
  std::span<const std::uint8_t> Bytes(std::size_t count);
  void Skip(std::size_t count) { (void)Bytes(count); }

  // A reader over the next `count` bytes; this reader moves past them. Short input gives a
  // reader over what is left and clears ok().
  WireReader Sub(std::size_t count);

  std::size_t Remaining() const { return bytes_.size() - pos_; }
  std::size_t Position() const { return pos_; }
  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class WireWriter {
 public:
  explicit WireWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v);
  void U32(std::uint32_t v);
  void Bytes(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void Text(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }
  void Zeros(std::size_t count) { out_.insert(out_.end(), count, 0); }
  std::size_t Size() const { return out_.size(); }
  // Overwrites a 32-bit field written earlier at `offset`.
  void PatchU32(std::size_t offset, std::uint32_t v);

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace tarvo::net
