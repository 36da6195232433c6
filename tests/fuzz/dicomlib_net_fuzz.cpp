// Feeds the acceptor and the message reader from memory: the input is what a peer sends on
// a new connection. The first byte chooses how the bytes arrive (pieces of 1 to 64 bytes or
// all at once); the rest is read as an association request, negotiated, and then read as
// messages until the association ends. Nothing may crash, hang or read past the input.

#include <cstdint>

#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "memory_peer.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  MemoryPeer peer(data + 1, size - 1, PieceSize(data, size));
  if (!AcceptFromMemory(peer)) return 0;
  for (int message = 0; message < 256 && peer.Link.Connected; ++message) {
    DICOMCommandObject command;
    if (!peer.Read(&command) && !peer.Link.Connected) break;
  }
  peer.Link.Connected = 0;  // nothing to release on destruction
  return 0;
}
