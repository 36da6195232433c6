// The data sets of print requests, with the framing made here: where printmgmt_scp_fuzz
// mutates whole connections (and so mostly their lengths), this target keeps the association
// and the commands well formed and mutates only what the requests carry.
//
// The input is a list of requests, each a kind byte, a 16-bit little-endian length and that
// many bytes of data set (implicit little endian). The kind chooses the request: N-CREATE of a
// film session or a film box, N-SET of a grayscale or colour image box (with the instance UID
// the next byte chooses: a UID, a path or none), of a film session or a film box, N-ACTION of a
// film box, N-GET of the printer, N-DELETE. All go over one association of both print classes
// to the print server, whose image device is a folder of the fuzz sandbox.
//
// Besides crashes, checked: every file that an image box writes lies directly in the
// printer_files folder of the device.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "dicomlib/data/error.h"
#include "dicomlib/data/object.h"
#include "memory_peer.h"
#include "printmgmt/print_scp.h"
#include "runtime/log.h"
#include "sandbox.h"

using namespace tarvo;

namespace {

void QuietHook(std::uint32_t, const char*, std::uint32_t) {}

void Big16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}
void Big32(std::string& out, std::uint32_t v) {
  Big16(out, v >> 16);
  Big16(out, v & 0xFFFF);
}
void Little16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v);
  out += static_cast<char>(v >> 8);
}
void Little32(std::string& out, std::uint32_t v) {
  Little16(out, v & 0xFFFF);
  Little16(out, v >> 16);
}

std::string Item(int kind, std::string_view payload) {
  std::string out(1, static_cast<char>(kind));
  out += '\0';
  Big16(out, static_cast<std::uint32_t>(payload.size()));
  return out += payload;
}

// An association request for both print meta classes, implicit little endian.
std::string Request() {
  std::string body;
  Big16(body, 1);
  Big16(body, 0);
  body += std::string("ARCHIVE") + std::string(9, ' ') + "PEER" + std::string(12, ' ');
  body += std::string(32, '\0');
  body += Item(0x10, "1.2.840.10008.3.1.1.1");
  int context = 1;
  for (const std::string_view meta : {"1.2.840.10008.5.1.1.9", "1.2.840.10008.5.1.1.18"}) {
    std::string sub = Item(0x30, meta) + Item(0x40, "1.2.840.10008.1.2");
    body += Item(0x20, std::string{static_cast<char>(context), 0, 0, 0} + sub);
    context += 2;
  }
  std::string max;
  Big32(max, 16384);
  body += Item(0x50, Item(0x51, max) + Item(0x52, "1.2.3"));
  std::string out{1, 0};
  Big32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

std::string Element(std::uint16_t group, std::uint16_t element, std::string_view value) {
  std::string out;
  Little16(out, group);
  Little16(out, element);
  Little32(out, static_cast<std::uint32_t>(value.size()));
  return out += value;
}

std::string Uid(std::string text) {
  if (text.size() % 2) text += '\0';
  return text;
}

std::string PData(int context, int control, std::string_view payload) {
  std::string pdv;
  Big32(pdv, static_cast<std::uint32_t>(payload.size() + 2));
  pdv += static_cast<char>(context);
  pdv += static_cast<char>(control);
  pdv += payload;
  std::string out{4, 0};
  Big32(out, static_cast<std::uint32_t>(pdv.size()));
  return out + pdv;
}

struct Kind {
  std::string_view sop_class;
  std::uint16_t field;
  bool requested;  // the class and instance go in the Requested* elements
  int context;
};

constexpr Kind kKinds[] = {
    {"1.2.840.10008.5.1.1.1", 0x0140, false, 1},   // N-CREATE film session
    {"1.2.840.10008.5.1.1.2", 0x0140, false, 1},   // N-CREATE film box
    {"1.2.840.10008.5.1.1.4", 0x0120, true, 1},    // N-SET grayscale image box
    {"1.2.840.10008.5.1.1.4.1", 0x0120, true, 3},  // N-SET colour image box
    {"1.2.840.10008.5.1.1.1", 0x0120, true, 1},    // N-SET film session
    {"1.2.840.10008.5.1.1.2", 0x0120, true, 3},    // N-SET film box
    {"1.2.840.10008.5.1.1.2", 0x0130, true, 1},    // N-ACTION film box
    {"1.2.840.10008.5.1.1.16", 0x0110, true, 1},   // N-GET printer
    {"1.2.840.10008.5.1.1.2", 0x0150, true, 1},    // N-DELETE film box
};

constexpr std::string_view kInstances[] = {"1.2.3.4", "../../x", "1.2..3", "", "9"};

// The connection of the requests in `input`.
std::string Connection(std::string_view input) {
  std::string out = Request();
  std::uint16_t id = 1;
  while (input.size() >= 4) {
    const Kind& kind = kKinds[static_cast<unsigned char>(input[0]) % std::size(kKinds)];
    const std::string_view instance =
        kInstances[static_cast<unsigned char>(input[1]) % std::size(kInstances)];
    const std::size_t length =
        static_cast<unsigned char>(input[2]) |
        (static_cast<std::size_t>(static_cast<unsigned char>(input[3])) << 8);
    input.remove_prefix(4);
    const std::string_view data_set = input.substr(0, length);
    input.remove_prefix(data_set.size());
    const bool has_data = !data_set.empty();
    std::string command =
        Element(0, kind.requested ? 0x0003 : 0x0002, Uid(std::string(kind.sop_class)));
    command += Element(
        0, 0x0100,
        std::string{static_cast<char>(kind.field & 0xFF), static_cast<char>(kind.field >> 8)});
    command +=
        Element(0, 0x0110, std::string{static_cast<char>(id & 0xFF), static_cast<char>(id >> 8)});
    command +=
        Element(0, 0x0800, has_data ? std::string("\x02\x01", 2) : std::string("\x01\x01", 2));
    if (kind.requested && !instance.empty())
      command += Element(0, 0x1001, Uid(std::string(instance)));
    if (kind.field == 0x0130) command += Element(0, 0x1008, std::string("\x01\x00", 2));
    ++id;
    out += PData(kind.context, 3, command);
    // Data sets longer than a PDU go in pieces, as a peer sends them.
    for (std::size_t at = 0; at < data_set.size(); at += 8192) {
      const std::string_view piece = data_set.substr(at, 8192);
      out += PData(kind.context, at + 8192 >= data_set.size() ? 2 : 0, piece);
    }
  }
  std::string release{5, 0};
  Big32(release, 4);
  Big32(release, 0);
  return out + release;
}

// Every image file written lies directly in printer_files; the folder is emptied now and then.
void CheckFiles(std::size_t run) {
  const auto folder = FuzzSandbox::Get().Folder() / "data" / "printer_files";
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    Check(entry.is_regular_file() && entry.path().parent_path() == folder);
  }
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(FuzzSandbox::Get().Folder() / "data", error)) {
    const auto parent = entry.path().parent_path();
    Check(parent == folder || entry.path() == folder);
  }
  if (run % 256 == 0) {
    std::filesystem::remove_all(folder, error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietSandbox();
  SetDicomErrorHandler(QuietHook);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::size_t runs = 0;
  if (size > 1 << 16) return 0;
  const std::string stream =
      Connection(std::string_view(reinterpret_cast<const char*>(data), size));
  MemoryPeer peer(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(),
                  stream.size());
  if (!AcceptFromMemory(peer)) std::abort();
  printmgmt::PrintState state;
  for (int message = 0; message < 256 && peer.Link.Connected; ++message) {
    DICOMCommandObject command;
    if (!peer.Read(&command)) break;
    if (!printmgmt::PrintSCP(peer, command, state, 1, "")) break;
  }
  peer.Link.Connected = 0;
  CheckFiles(++runs);
  return 0;
}
