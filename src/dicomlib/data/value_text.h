// Small helpers of the text views of values (the dump and element references).
#ifndef TARVO_DICOMLIB_DATA_VALUE_TEXT_H_
#define TARVO_DICOMLIB_DATA_VALUE_TEXT_H_

#include <cstddef>
#include <cstring>
#include <string>

namespace tarvo {

namespace value_text {

// Appends one formatted number or short piece (at most 63 characters) to `s`.
void AppendF(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A value of type T from unaligned memory; element values are held little endian.
template <typename T>
T Load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace value_text

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_VALUE_TEXT_H_
