#include "dicomlib/print/printsop.h"

#include <cstring>

bool WritePrintUID(UID& uid, std::string_view text) {
  uid.Clear();
  std::memcpy(uid.Text, text.data(), text.size());
  uid.Length = static_cast<std::uint32_t>(text.size());
  return true;
}
