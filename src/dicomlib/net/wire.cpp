/*
 * Reads and writes big-endian integers and byte runs. Each integer read takes its bytes through
 * Bytes, which checks the bounds, and one failure makes the later reads fail too, so a caller can
 * parse a whole header and test ok() once at the end.
 */
#include "dicomlib/net/wire.h"

namespace tarvo::net {

std::span<const std::uint8_t> WireReader::Bytes(std::size_t count) {
  // Comparing count with what remains, not pos_ + count with the size, keeps a huge count from
  // wrapping around.
  if (!ok_ || count > Remaining()) {
    ok_ = false;
    pos_ = bytes_.size();
    return {};
  }
  auto part = bytes_.subspan(pos_, count);
  pos_ += count;
  return part;
}

std::uint8_t WireReader::U8() {
  auto b = Bytes(1);
  return b.empty() ? 0 : b[0];
}

std::uint16_t WireReader::U16() {
  auto b = Bytes(2);
  return b.empty() ? 0 : static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t WireReader::U32() {
  auto b = Bytes(4);
  if (b.empty()) return 0;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

WireReader WireReader::Sub(std::size_t count) {
  if (!ok_ || count > Remaining()) {
    // The returned reader spans the leftover bytes but starts out failed, so its reads yield 0 as
    // well.
    WireReader rest(bytes_.subspan(pos_));
    rest.ok_ = false;
    ok_ = false;
    pos_ = bytes_.size();
    return rest;
  }
  WireReader part(bytes_.subspan(pos_, count));
  pos_ += count;
  return part;
}

void WireWriter::U16(std::uint16_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void WireWriter::U32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void WireWriter::PatchU32(std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_[offset + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace tarvo::net
