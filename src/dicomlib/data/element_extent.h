// How far the elements of a file reach, measured without reading their values.
//
// A file that comes from outside (dropped into a watched folder, say) may be far longer than
// the object it holds: an image extended by a hole costs no disk, but a reader that takes the
// whole file into memory pays for every byte. Walking the element headers first (values are
// skipped, sequences and items of undefined length are followed up to the decoder's depth
// limit) tells where the last whole element at the top level ends; a reader can then refuse
// the file before it reads it.
//
// The walk follows the decoder's layout rules (the Part-10 header and meta group, the transfer
// syntax it names, explicit or implicit elements, either byte order) but not its leniency:
// where the decoder would skip or repair something, the walk stops. It reads a few bytes per
// element through one small buffer. Threads: no shared state.
#ifndef TARVO_DICOMLIB_DATA_ELEMENT_EXTENT_H_
#define TARVO_DICOMLIB_DATA_ELEMENT_EXTENT_H_

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarvo {

struct ElementExtent {
  std::uint64_t file_size = 0;
  // The end of the last whole element at the top level (file_size when all of it is
  // elements).
  std::uint64_t elements_end = 0;
};

// Nullopt when the file cannot be opened or sized.
std::optional<ElementExtent> MeasureElements(const std::filesystem::path& file);

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_ELEMENT_EXTENT_H_
