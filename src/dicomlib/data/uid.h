// A UID value: up to 64 characters, held by value.
//
// Every position of Text from Length on is 0 after each operation, so Text is always
// a terminated string. A text longer than 64 characters does not fit and is refused
// (the UID is left empty, or unchanged by Set).
#ifndef TARVO_DICOMLIB_DATA_UID_H_
#define TARVO_DICOMLIB_DATA_UID_H_

#include <cstdint>
#include <string_view>

namespace tarvo {

class VR;

class UID {
 public:
  static constexpr uint32_t kMaxLength = 64;

  UID() { Clear(); }
  // Copies a NUL-terminated text; null or too long gives the empty UID.
  explicit UID(const char* text);
  explicit UID(std::string_view text);

  // Length 0, every character 0.
  void Clear();
  // Copies `text`; false (unchanged) when it is longer than 64 characters.
  bool Set(std::string_view text);
  // From an element's value: false, unchanged, when the element is null, has no Data
  // or is longer than 64 bytes. A last character that is neither '.' nor a digit (a
  // pad) is dropped.
  bool SetFromVR(const VR* vr);

  std::string_view view() const { return std::string_view(Text, Length); }
  const char* c_str() const { return Text; }
  bool empty() const { return Length == 0; }
  bool operator==(const UID& o) const { return view() == o.view(); }
  bool operator==(std::string_view s) const { return view() == s; }

  uint32_t Length = 0;
  char Text[kMaxLength + 1];
};

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_UID_H_
