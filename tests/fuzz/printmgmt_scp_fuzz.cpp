// Feeds the print server from memory: the input is what a print peer sends on a new
// connection. The first byte chooses how the bytes arrive (pieces of 1 to 64 bytes or all at
// once); the rest is read as an association request, negotiated, and then each command read
// goes to PrintSCP until it refuses one or the association ends. No MAG0 device is set up,
// so image boxes are answered without files. Nothing may crash, hang or read past the input.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "printmgmt/print_scp.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = data[0] < 0x80 ? (data[0] % 64) + 1 : size;
  MemoryPeer peer(data + 1, size - 1, piece);
  std::uint8_t type = 0;
  if (!peer.Buffer::Read(&type, 1) || type != 1) return 0;
  peer.AAssociateRQ::ReadDynamic(peer);
  if (!peer.AAssociateRQ::Received || !peer.InterogateAAssociateRQ()) return 0;
  peer.Link.Connected = 1;  // the link is the memory above
  printmgmt::PrintState state;
  for (int message = 0; message < 256 && peer.Link.Connected; ++message) {
    DICOMCommandObject command;
    if (!peer.Read(&command)) break;
    if (!printmgmt::PrintSCP(peer, command, state, 1, "")) break;
  }
  peer.Link.Connected = 0;  // nothing to release on destruction
  return 0;
}
