// The toolkit's own configuration readers on arbitrary text: the first byte chooses the
// dictionary (text or binary form, through a file, as start-up loads it) or the SOP list;
// the rest is the file. Each loaded table is then looked up, with names and values taken
// from the input itself. Nothing may crash, hang or read past what was loaded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/net/checked_pdu_service.h"
#include "dicomlib/net/items.h"
#include "temporary_file.h"

using namespace tarvo;

namespace {

bool WriteFile(const std::string& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

// The words of `text` (runs of printable non-blank characters), at most `limit` of them.
template <typename Use>
void ForEachWord(std::string_view text, int limit, Use use) {
  std::size_t at = 0;
  while (limit-- > 0 && at < text.size()) {
    while (at < text.size() && (text[at] <= ' ' || text[at] == '"')) ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] > ' ' && text[at] != '"') ++at;
    if (at > start) use(text.substr(start, at - start));
  }
}

void Dictionary(const std::string& path, std::string_view text, bool keep_names) {
  RTC dictionary(keep_names ? 1 : 0, nullptr);
  if (!dictionary.LoadDictionary(path.c_str())) return;
  char description[RTC::kMaxLine + 1];
  for (std::uint32_t i = 0; i < dictionary.Count(); ++i) {
    const _RTCElement& entry = dictionary.Table->Entries[i];
    dictionary.GetTypeCode(entry.Group, entry.Element, description);
    if (dictionary.GetDescription(entry.Group, entry.Element) != description) __builtin_trap();
    if (entry.Description && !dictionary.FindByName(entry.Description)) __builtin_trap();
  }
  ForEachWord(text, 64, [&](std::string_view word) { (void)dictionary.FindByName(word); });
}

void SopListFile(std::string_view text) {
  CheckedPDU_Service pdu;
  pdu.ParseSOPList(text);
  ForEachWord(text, 64, [&](std::string_view word) {
    const std::string value(word);
    (void)pdu.AcceptCallingAE(value.c_str());
    (void)pdu.AcceptCalledAE(value.c_str());
    AbstractSyntax abstract(value.c_str());
    (void)pdu.AcceptAbstractSyntax(abstract);
    TransferSyntax transfer(value.c_str());
    (void)pdu.AcceptTransferSyntax(transfer);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 18)) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  static const TemporaryFile temporary("dicomlib_config_fuzz");
  switch (choice % 3) {
    case 0:
      if (WriteFile(temporary.path, text)) Dictionary(temporary.path, text, choice & 0x80);
      break;
    case 1:  // the binary form, whatever the input's first bytes say
      if (WriteFile(temporary.path, std::string("#!BinRTC").append(text)))
        Dictionary(temporary.path, text, choice & 0x80);
      break;
    default:
      SopListFile(text);
      break;
  }
  return 0;
}
