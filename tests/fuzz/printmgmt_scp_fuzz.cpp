// Feeds the print server from memory: the input is what a print peer sends on a new
// connection. The first byte chooses how the bytes arrive (pieces of 1 to 64 bytes or all at
// once); the rest is read as an association request, negotiated, and then each command read
// goes to PrintSCP until it refuses one or the association ends. No MAG0 device is set up,
// so image boxes are answered without files. Nothing may crash, hang or read past the input.

#include <cstdint>

#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "memory_peer.h"
#include "printmgmt/print_scp.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  MemoryPeer peer(data + 1, size - 1, PieceSize(data, size));
  if (!AcceptFromMemory(peer)) return 0;
  printmgmt::PrintState state;
  for (int message = 0; message < 256 && peer.Link.Connected; ++message) {
    DICOMCommandObject command;
    if (!peer.Read(&command)) break;
    if (!printmgmt::PrintSCP(peer, command, state, 1, "")) break;
  }
  peer.Link.Connected = 0;  // nothing to release on destruction
  return 0;
}
