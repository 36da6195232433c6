/*
 * Tests an address against a comma-separated list of whole entries and prefixes ending in '*'; the
 * setting supplies the list, with loopback as its default.
 */
#include "runtime/instructing_peers.h"

#include "runtime/config.h"
#include "runtime/text.h"

namespace tarvo {

bool InstructingPeerMatches(std::string_view list, std::string_view address) {
  address = text::Trim(address, " \t");
  // Refused here, before a "*" entry could accept it.
  if (address.empty()) return false;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = text::Trim(list.substr(0, comma), " \t");
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // The dot before the star counts: "x.1.*" accepts x.1.7 but not x.10.7.
    if (entry.back() == '*') {
      entry.remove_suffix(1);
      if (address.starts_with(entry)) return true;
    } else if (text::EqualsNoCase(entry, address)) {
      return true;
    }
  }
  return false;
}

bool InstructingPeers(std::string_view address) {
  return InstructingPeerMatches(GetMainIni("InstructingPeers", "127.0.0.1,::1"), address);
}

}  // namespace tarvo
