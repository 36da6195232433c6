// Reading hexadecimal numbers out of reference texts.
#ifndef TARVO_DICOMLIB_DATA_HEX_H_
#define TARVO_DICOMLIB_DATA_HEX_H_

#include <cstdint>
#include <string_view>

namespace tarvo {

// Within the first `max` characters of `text`: skips leading blanks, then reads
// hexadecimal digits (either case) up to the first other character. 0 when no digit
// is read.
uint32_t HexToInt(std::string_view text, uint32_t max);

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_HEX_H_
