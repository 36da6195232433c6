// Palette lookup tables over plain bytes: expansion of segmented tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo::codec {

// Expands a segmented table (16-bit little-endian words) into `entries` entries. The result has
// entries x bytes_per_entry bytes: the low bytes when every word fits a byte (bytes_per_entry 1),
// else little-endian words (2). Entries no segment fills are 0. Null after a message (through
// `log`) when a segment overruns the value or the table, a linear segment comes first or has no
// count, an indirect one points outside or loops, or the opcode is unknown.
struct SegmentedTable {
  std::vector<std::uint8_t> bytes;
  int bytes_per_entry = 1;
};
[[nodiscard]] std::optional<SegmentedTable> MakeSegTable(std::span<const std::uint8_t> value,
                                                         std::uint32_t entries,
                                                         std::vector<std::string>* log = nullptr);

}  // namespace tarvo::codec
