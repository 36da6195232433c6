#include "dicomlib/data/uid.h"

#include <cstring>

#include "dicomlib/data/vr.h"

namespace tarvo {

UID::UID(const char* text) {
  Clear();
  if (text != nullptr) Set(std::string_view(text, strnlen(text, kMaxLength + 1)));
}

UID::UID(std::string_view text) {
  Clear();
  Set(text);
}

void UID::Clear() {
  Length = 0;
  std::memset(Text, 0, sizeof Text);
}

bool UID::Set(std::string_view text) {
  if (text.size() > kMaxLength) return false;
  Clear();
  // An empty view may carry a null pointer, which memcpy must not see even for 0 bytes.
  if (!text.empty()) std::memcpy(Text, text.data(), text.size());
  Length = static_cast<uint32_t>(text.size());
  return true;
}

bool UID::SetFromVR(const VR* vr) {
  if (vr == nullptr || vr->Data == nullptr || vr->Length > kMaxLength) return false;
  Set(vr->text());
  if (Length == 0) return true;
  char last = Text[Length - 1];
  if (last != '.' && (last < '0' || last > '9')) Text[--Length] = '\0';
  return true;
}

}  // namespace tarvo
