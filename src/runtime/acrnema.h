// The AE title map: for an application entity title, where it listens and in which compression
// it wants objects. Every outgoing association resolves its peer here.
//
// The map is one immutable snapshot: loading and editing build a new list and swap it in, so a
// lookup on any thread sees either the old list or the new one, whole.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// One entry. A title ending in '*' is a wildcard entry; its address and port may end in '*',
// which a lookup replaces by the part of the title that the '*' matched.
struct ACRNemaAddress {
  std::string title;
  std::string address;
  std::string port;
  std::string compression = "un";
};

using ACRNemaList = std::vector<ACRNemaAddress>;

// The entries of a map file's text, in file order. Comments: "/*" to "*/" across lines, and
// "//", '#' or ';' to the end of the line. Each remaining non-empty line gives an entry of up to
// four blank- or tab-separated words (title, address, port, compression); further words are
// ignored, missing ones stay empty (compression "un"). A comment after an entry ends at the line
// end and the next line stays an entry of its own.
ACRNemaList ParseACRNemaMap(std::string_view text);

// Appends the entries of `file` (or, without an argument, of the file the ACRNemaMap setting
// names) to the map. False, and the map unchanged, when the file cannot be read. Callers log
// "***Error loading acr-nema map file:%s" themselves.
bool LoadACRNemaMap();
bool LoadACRNemaMap(const std::string& file);

// Empties the map. Returns true.
bool FreeACRNemaMap();

// The entries in force. Never null.
std::shared_ptr<const ACRNemaList> ACRNemaMap();

// Replaces the whole map (the editing server commands).
void SetACRNemaMap(ACRNemaList entries);

// The entry for `title` (trailing blanks, tabs and line ends removed): the first entry, in
// order, that equals it exactly or is a wildcard entry whose text before the '*' begins the
// title without regard to case; failing that, the first entry equal to it without regard to
// case. From a wildcard entry a trailing '*' of the address or port is replaced by the rest of
// the title; a numeric address pattern must then give an IPv4 address and a port pattern digits
// only, else that entry does not match. Nothing when no entry matches.
std::optional<ACRNemaAddress> LookupACRNema(std::string_view title);

// The same lookup on a given list.
std::optional<ACRNemaAddress> LookupACRNema(const ACRNemaList& map, std::string_view title);

}  // namespace tarvo
