// An association whose peer is a block of memory, for the network fuzz targets: the first
// input byte chooses how the bytes arrive (pieces of 1 to 64 bytes or all at once), the rest
// is what the peer sends. What the server sends goes nowhere.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dicomlib/net/extended_pdu_service.h"

namespace tarvo {

class MemoryPeer : public ExtendedPDU_Service {
 public:
  MemoryPeer(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(data), size_(size), piece_(piece) {}
  std::int32_t ReceiveRaw(std::uint8_t* into, std::uint32_t max) override {
    if (position_ >= size_) return -1;
    const std::size_t n = std::min<std::size_t>({max, size_ - position_, piece_});
    std::memcpy(into, data_ + position_, n);
    position_ += n;
    return static_cast<std::int32_t>(n);
  }
  bool SendRaw(const std::uint8_t*, std::uint32_t) override { return Link.Connected != 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t position_ = 0;
};

// The piece size that the first input byte chooses.
inline std::size_t PieceSize(const std::uint8_t* data, std::size_t size) {
  return data[0] < 0x80 ? (data[0] % 64) + 1 : size;
}

// Reads an association request from the peer and negotiates it; true when it was accepted
// and messages may follow.
inline bool AcceptFromMemory(MemoryPeer& peer) {
  std::uint8_t type = 0;
  if (!peer.Buffer::Read(&type, 1) || type != 1) return false;
  peer.AAssociateRQ::ReadDynamic(peer);
  if (!peer.AAssociateRQ::Received || !peer.InterogateAAssociateRQ()) return false;
  peer.Link.Connected = 1;  // the link is the memory above
  return true;
}

}  // namespace tarvo
