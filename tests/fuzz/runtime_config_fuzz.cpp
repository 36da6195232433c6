// The program's own setting files on arbitrary text: the first byte chooses the ini reader
// or the AE title map; the rest is the file's text. Each parsed table is then looked up with
// names taken from the input itself, so that what was read is also found. Nothing may crash,
// hang or read past the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/acrnema.h"
#include "runtime/ini.h"

using namespace tarvo;

namespace {

// The input's lines, at most `limit`, cut at blanks and the separators that the readers use.
std::vector<std::string_view> Words(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (words.size() < limit && at < text.size()) {
    while (at < text.size() &&
           std::string_view(" \t\r\n[]=").find(text[at]) != std::string_view::npos)
      ++at;
    const std::size_t start = at;
    while (at < text.size() &&
           std::string_view(" \t\r\n[]=").find(text[at]) == std::string_view::npos)
      ++at;
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

void Ini(std::string_view text) {
  const tarvo::IniTable table = tarvo::IniTable::Parse(text);
  const auto words = Words(text, 32);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t j = 0; j < words.size(); ++j) {
      if (const auto value = table.Find(words[i], words[j])) (void)tarvo::IniNumber(*value);
    }
  }
  (void)tarvo::IniNumber(text);
}

void AETitleMap(std::string_view text) {
  const tarvo::ACRNemaList map = tarvo::ParseACRNemaMap(text);
  for (const auto& entry : map) {
    (void)tarvo::LookupACRNema(map, entry.title);
    (void)tarvo::LookupACRNema(map, entry.title + "XYZ");
  }
  for (const auto word : Words(text, 32)) (void)tarvo::LookupACRNema(map, word);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 18)) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1)
    AETitleMap(text);
  else
    Ini(text);
  return 0;
}
