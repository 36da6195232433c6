// One server command as a family's handler receives it, and the argument helpers the
// families share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {
class DICOMCommandObject;
class ExtendedPDU_Service;
}  // namespace tarvo

namespace tarvo::web {

// The command text as received (a handler may write a marker such as "text/plain" over it),
// its arguments (the text after the name's colon), the association that carried it and where
// the answer goes: an answer file wins over the answer text.
struct CommandCall {
  std::string& command;
  std::string arguments;
  ExtendedPDU_Service& association;
  DICOMCommandObject& request;
  std::uint32_t peer = 0;
  int thread = 0;
  std::string& answer_text;
  std::string& answer_file;
};

using CallHandler = void (*)(CommandCall&);

// The fields of `text` split at `separator`, at most `limit` of them (0: no limit): the last
// keeps any further separators. A missing trailing field is absent.
std::vector<std::string> CutFields(std::string_view text, char separator = ',',
                                   std::size_t limit = 0);

// The field `index` of `fields`, or absent.
std::optional<std::string> FieldAt(const std::vector<std::string>& fields, std::size_t index);

// A decimal integer read from the start of `text` (leading blanks skipped, a sign allowed); 0
// without digits.
int LeadingNumber(std::string_view text);

// Whether a key of a move, export or deletion names objects exactly: it holds no wildcard
// ('*', '?') and no list of values ('\\'), so it never selects more than it says.
bool IsExactKey(std::string_view key);

// The uploaded file of the request, (9999,0402), when it carries one.
std::optional<std::string> UploadedBytes(const DICOMCommandObject& request);

// The extension of `name` from its last '.', or empty when it has none or it holds a folder
// separator or a control byte (an uploaded file's temporary name may not leave its folder).
std::string SafeExtension(std::string_view name);

}  // namespace tarvo::web
