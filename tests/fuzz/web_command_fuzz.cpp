// Server-command texts through the dispatcher, as a C-ECHO from an instructing peer carries
// them. The input is one command text. Only the commands that read and answer (settings, the
// AE title map, lists, the dictionary, status texts, UIDs and their changes, checksums) and the
// database family (queries and finders with conditions, record changes on the sandbox's
// database) are run; a text naming any other command is passed over, since those change files,
// start programs or reach peers by design. The same text from a peer that may not instruct the
// server must be refused.
//
// Besides crashes, checked: the refusal, and that an answer file, which the caller sends and
// then deletes, is always a file of the temporary folder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "runtime/log.h"
#include "runtime/temp_file.h"
#include "sandbox.h"
#include "web/dispatcher.h"

using namespace tarvo;

namespace {

constexpr std::string_view kRun[] = {
    "get_ini:",       "get_param:",     "get_ini_param:", "get_ini_num:",    "get_amap:",
    "get_amaps:",     "get_sqldef:",    "get_sop:",       "get_transfer:",   "get_application:",
    "get_localae:",   "get_remoteae:",  "get_dic:",       "status_string:",  "genuid:",
    "changeuid:",     "changeuidback:", "checksum:",      "query:",          "query2:",
    "patientfinder:", "studyfinder:",   "seriesfinder:",  "imagefinder:",    "imagelister:",
    "serieslister:",  "addrecord:",     "deleterecord:",  "display_status:", "unknown:",
};

bool Runs(std::string_view command) {
  for (const std::string_view name : kRun)
    if (command.starts_with(name)) return true;
  return false;
}

// An address in network order, as the association keeps it.
std::uint32_t Address(int a, int b, int c, int d) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                  static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  std::uint32_t address;
  std::memcpy(&address, bytes, 4);
  return address;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietSandbox();
  MakeFuzzTables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 14) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!Runs(text)) return 0;

  DICOMCommandObject request;
  {
    ExtendedPDU_Service stranger;
    stranger.Link.PeerAddress = Address(192, 0, 2, 7);
    std::string command = text;
    tarvo::CommandAnswer answer;
    Check(!tarvo::web::ExecuteServerCommand(command, stranger, request, stranger.Link.PeerAddress,
                                            1, answer));
    Check(answer.text.empty() && answer.file.empty());
  }
  ExtendedPDU_Service host;
  host.Link.PeerAddress = Address(127, 0, 0, 1);
  std::string command = text;
  tarvo::CommandAnswer answer;
  Check(tarvo::web::ExecuteServerCommand(command, host, request, host.Link.PeerAddress, 1, answer));
  if (!answer.file.empty()) {
    Check(std::filesystem::path(answer.file).parent_path().string() + "/" == tarvo::TempFolder());
    std::error_code ignored;
    std::filesystem::remove(answer.file, ignored);
  }
  return 0;
}
