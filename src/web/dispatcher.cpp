#include "web/dispatcher.h"

#include <array>
#include <charconv>

#include "runtime/instructing_peers.h"
#include "runtime/log.h"
#include "web/families.h"
#include "web/not_yet.h"

namespace tarvo::web {
namespace {

enum class Family { kConfiguration, kStatus, kDatabase, kObjects, kImages, kTransfer };

struct CommandName {
  std::string_view name;
  Family family;
};

using enum Family;

// Every command, in the order the names are tested. Each name ends with a colon, so no name is
// the start of another and the order decides nothing.
constexpr std::array kCommands = std::to_array<CommandName>({
    {"lua:", kStatus},
    {"luastart:", kStatus},
    {"globallua:", kStatus},
    {"extract:", kDatabase},
    {"todbf:", kDatabase},
    {"query:", kDatabase},
    {"query2:", kDatabase},
    {"patientfinder:", kDatabase},
    {"studyfinder:", kDatabase},
    {"seriesfinder:", kDatabase},
    {"imagefinder:", kDatabase},
    {"imagelister:", kDatabase},
    {"serieslister:", kDatabase},
    {"addrecord:", kDatabase},
    {"deleterecord:", kDatabase},
    {"deleteimagefromdb:", kObjects},
    {"deletesopfromdb:", kObjects},
    {"deleteimagefile:", kObjects},
    {"deletepatient:", kObjects},
    {"deletestudy:", kObjects},
    {"deletestudies:", kObjects},
    {"deleteseries:", kObjects},
    {"deleteimage:", kObjects},
    {"movepatient:", kTransfer},
    {"movestudy:", kTransfer},
    {"moveaccession:", kTransfer},
    {"movestudies:", kTransfer},
    {"moveseries:", kTransfer},
    {"packdbf:", kDatabase},
    {"clonedb:", kDatabase},
    {"indexdbf:", kDatabase},
    {"browsepatient:", kStatus},
    {"regenfile:", kObjects},
    {"addimagefile:", kObjects},
    {"loadanddeletedir:", kObjects},
    {"modifypatid:", kObjects},
    {"modifyimage:", kObjects},
    {"modifystudy:", kObjects},
    {"modifyseries:", kObjects},
    {"modifier:", kObjects},
    {"anonymize:", kObjects},
    {"mergeseriesfile:", kObjects},
    {"mergestudyfile:", kObjects},
    {"mergeseries:", kObjects},
    {"mergestudy:", kObjects},
    {"initializetables:", kDatabase},
    {"regen:", kObjects},
    {"regendevice:", kObjects},
    {"regendir:", kObjects},
    {"makespace:", kTransfer},
    {"selectlruforarchival:", kTransfer},
    {"selectseriestomove:", kTransfer},
    {"preparebunchforburning:", kTransfer},
    {"movedatatodevice:", kTransfer},
    {"moveseriestodevice:", kTransfer},
    {"restoremagflags:", kTransfer},
    {"comparebunchafterburning:", kTransfer},
    {"verifymirrordisk:", kTransfer},
    {"testimages:", kTransfer},
    {"deletebunchafterburning:", kTransfer},
    {"renamedevice:", kTransfer},
    {"testcompress:", kImages},
    {"debuglevel:", kStatus},
    {"testmode:", kStatus},
    {"debuglog_on:", kStatus},
    {"log_on:", kStatus},
    {"read_amap:", kConfiguration},
    {"read_ini:", kConfiguration},
    {"get_ini:", kConfiguration},
    {"get_param:", kConfiguration},
    {"get_ini_param:", kConfiguration},
    {"get_ini_num:", kConfiguration},
    {"put_param:", kConfiguration},
    {"delete_param:", kConfiguration},
    {"get_freestore:", kStatus},
    {"get_amap:", kConfiguration},
    {"get_amaps:", kConfiguration},
    {"write_amap:", kConfiguration},
    {"put_amap:", kConfiguration},
    {"delete_amap:", kConfiguration},
    {"get_sqldef:", kConfiguration},
    {"get_sop:", kConfiguration},
    {"put_sop:", kConfiguration},
    {"put_transfer:", kConfiguration},
    {"put_localae:", kConfiguration},
    {"put_remoteae:", kConfiguration},
    {"put_application:", kConfiguration},
    {"delete_sop:", kConfiguration},
    {"delete_transfer:", kConfiguration},
    {"delete_localae:", kConfiguration},
    {"delete_remoteae:", kConfiguration},
    {"delete_application:", kConfiguration},
    {"get_transfer:", kConfiguration},
    {"get_application:", kConfiguration},
    {"get_localae:", kConfiguration},
    {"get_remoteae:", kConfiguration},
    {"get_dic:", kConfiguration},
    {"mk_binary_dic:", kConfiguration},
    {"dump_header:", kImages},
    {"display_status:", kStatus},
    {"status_string:", kStatus},
    {"echo:", kStatus},
    {"forward:", kTransfer},
    {"convert_to_gif:", kImages},
    {"convert_to_bmp:", kImages},
    {"convert_to_jpg:", kImages},
    {"convert_to_dicom:", kImages},
    {"uncompress:", kImages},
    {"compress:", kImages},
    {"extract_frames:", kImages},
    {"wadorequest:", kImages},
    {"count_frames:", kImages},
    {"grabimagesfromserver:", kTransfer},
    {"prefetch:", kTransfer},
    {"loadhl7:", kObjects},
    {"quit:", kStatus},
    {"safequit:", kStatus},
    {"checklargestmalloc:", kStatus},
    {"genuid:", kStatus},
    {"changeuid:", kStatus},
    {"changeuidback:", kStatus},
    {"checksum:", kStatus},
    {"attachrtplantortstruct:", kObjects},
    {"attachanytopatient:", kObjects},
    {"attachanytostudy:", kObjects},
    {"attachanytoseries:", kObjects},
    {"attachfile:", kObjects},
    {"submit:", kTransfer},
    {"submit2:", kTransfer},
    {"export:", kTransfer},
    {"move:", kTransfer},
});

std::string_view FamilyText(Family family) {
  switch (family) {
    case kConfiguration:
      return "configuration";
    case kStatus:
      return "status, logging, Lua and process";
    case kDatabase:
      return "database";
    case kObjects:
      return "object change, import and deletion";
    case kImages:
      return "image conversion and WADO";
    case kTransfer:
      return "transfer, export and storage-device";
  }
  return "";
}

CommandHandler HandlerOf(const CommandName& entry) {
  switch (entry.family) {
    case kConfiguration:
      return ConfigurationCommand(entry.name);
    default:
      return nullptr;
  }
}

// The dotted form of an address kept in network order.
std::string AddressText(std::uint32_t address) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

}  // namespace

std::vector<std::string> SplitFields(std::string_view text, char separator, std::size_t limit) {
  std::vector<std::string> fields;
  while (true) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos || (limit != 0 && fields.size() + 1 == limit)) {
      fields.emplace_back(text);
      return fields;
    }
    fields.emplace_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
}

int Number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  if (error == std::errc::result_out_of_range) return text.starts_with("-") ? INT32_MIN : INT32_MAX;
  if (error != std::errc()) return 0;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int>(value);
}

std::optional<std::string> Field(const std::vector<std::string>& fields, std::size_t index) {
  if (index >= fields.size()) return std::nullopt;
  return fields[index];
}

std::vector<std::string_view> CommandNames() {
  std::vector<std::string_view> names;
  for (const CommandName& entry : kCommands) names.push_back(entry.name);
  return names;
}

bool ExecuteServerCommand(std::string& command, ExtendedPDU_Service& association,
                          DICOMCommandObject& request, std::uint32_t peer_address,
                          int thread_number, CommandAnswer& answer) {
  const std::string address = AddressText(association.Link.PeerAddress);
  if (!InstructingPeers(address)) {
    ConsoleSink.Printf(
        "*** Server command from %s refused: not an instructing peer (InstructingPeers)\n",
        address.c_str());
    return false;
  }
  if (command.size() > kMaxCommandLength) {
    ConsoleSink.Printf("*** Server command of %zu bytes refused: longer than %zu\n", command.size(),
                       kMaxCommandLength);
    return true;
  }
  for (const CommandName& entry : kCommands) {
    if (!command.starts_with(entry.name)) continue;
    const CommandHandler handler = HandlerOf(entry);
    if (!handler) {
      SayNotYet("the " + std::string(FamilyText(entry.family)) + " server commands; \"" +
                std::string(entry.name) + "\" ignored");
      return true;
    }
    CommandContext context{command,       entry.name, command.substr(entry.name.size()),
                           association,   request,    peer_address,
                           thread_number, answer};
    handler(context);
    return true;
  }
  return true;
}

}  // namespace tarvo::web
