/*
 * Finds where the last whole top-level element of a file ends by hopping from header to header and
 * seeking past the values. MeasureElements sizes the file and gives a Walk a Reader on it;
 * TopLevel then asks ReadHeader for a header and Element for the offset behind its value, which
 * for undefined lengths comes from DataSet or Fragments. A nullopt from those helpers means "not
 * whole within the limit" and passes up to TopLevel, which answers with the start of the element
 * it was on. Offsets are absolute file positions throughout.
 */
#include "dicomlib/data/element_extent.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dicomlib/data/codec_internal.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/data/vr.h"

namespace tarvo {
namespace {

constexpr std::uint64_t kPreambleLength = 128;
// The preamble and the four bytes "DICM": 128 + 4.
constexpr std::uint64_t kPart10Start = 132;
constexpr std::size_t kWindow = 64 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Bytes at offsets through one window of the file.
class Reader {
 public:
  Reader(std::FILE* file, std::uint64_t size) : file_(file), size_(size), window_(kWindow) {}

  // Copies the `n` bytes at `at`; false when the file does not hold them all.
  bool At(std::uint64_t at, std::uint8_t* out, std::size_t n) {
    // Testing `at` first keeps size_ - at from wrapping, and comparing against the difference
    // avoids the sum at + n, which could overflow.
    if (at > size_ || n > size_ - at) return false;
    // A miss refills the window from `at` itself, so the headers of small elements that follow
    // within 64 KiB need no further read. At the start filled_ is 0, which makes the first read a
    // miss.
    if (at < start_ || at + n > start_ + filled_) {
      // fseek takes a long, so an offset that does not fit one is refused instead of being cut
      // down to a wrong position.
      if (at > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ||
          std::fseek(file_, static_cast<long>(at), SEEK_SET) != 0)
        return false;
      start_ = at;
      filled_ = std::fread(window_.data(), 1, window_.size(), file_);
      // The file may have shrunk since it was sized; filled_ keeps the true count, so stale window
      // bytes are not handed out later.
      if (filled_ < n) return false;
    }
    std::memcpy(out, window_.data() + (at - start_), n);
    return true;
  }

 private:
  std::FILE* file_;
  std::uint64_t size_;
  std::vector<std::uint8_t> window_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

struct Layout {
  bool explicit_vr = true;
  bool big_endian = false;
};

// A header as read from the file. type stays 0 for items, delimiters and implicit elements; size
// becomes 12 for the long explicit form, and the value starts at the header's offset plus size.
struct Header {
  std::uint16_t group = 0, element = 0, type = 0;
  std::uint32_t length = 0;
  std::uint32_t size = 8;  // bytes of the header itself
};

bool IsCapital(std::uint8_t c) { return c >= 'A' && c <= 'Z'; }

std::uint16_t U16(const std::uint8_t* b, bool big) {
  return static_cast<std::uint16_t>(big ? b[0] << 8 | b[1] : b[1] << 8 | b[0]);
}
// The bytes are widened to 32 unsigned bits before the shift: a byte of 0x80 or more shifted left
// by 24 would not fit an int.
std::uint32_t U32(const std::uint8_t* b, bool big) {
  return big ? std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
                   b[3]
             : std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 |
                   b[0];
}

class Walk {
 public:
  Walk(Reader& reader, std::uint64_t size) : in_(reader), size_(size) {}

  // The end of the last whole element of the top-level data set.
  std::uint64_t TopLevel() {
    std::uint8_t head[kPart10Start];
    // A file shorter than 132 bytes fails this read and is walked as a bare data set from offset
    // 0.
    const bool part10 =
        in_.At(0, head, sizeof head) && std::memcmp(head + kPreambleLength, "DICM", 4) == 0;
    std::uint64_t at = part10 ? kPart10Start : 0;
    std::uint8_t first[6];
    Layout layout;
    // VR letters at bytes 4 and 5 mean explicit elements; an implicit element has part of its
    // length there. With fewer than 6 bytes the walk starts as implicit.
    layout.explicit_vr = in_.At(at, first, 6) && IsCapital(first[4]) && IsCapital(first[5]);
    bool detect = true;
    std::string syntax;
    bool have_syntax = false;
    Tag previous{0, 0};
    bool any = false;
    while (at < size_) {
      std::uint8_t tag[4];
      if (!in_.At(at, tag, 4)) return at;
      // Read as little-endian because the meta group is. A following big-endian group 0x0008 shows
      // up here as 0x0800, which is still above 2, so the change of layout is noticed either way.
      const std::uint16_t raw_group = U16(tag, false);
      // The syntax named in the meta group takes effect at the first element behind that group,
      // and clearing have_syntax makes this happen once. An unknown syntax ends the walk here,
      // with the meta group counted.
      if (raw_group > 2 && have_syntax) {
        const TransferSyntaxEntry* entry = FindTransferSyntax(syntax);
        if (!entry) return at;
        layout.big_endian = entry->Code == kExplicitBigEndianCode;
        layout.explicit_vr = entry->Code != kImplicitLittleEndianCode;
        have_syntax = false;
      }
      if (detect && U16(tag, layout.big_endian) > 2) {
        detect = false;
        std::uint8_t b[6];
        if (!in_.At(at, b, 6)) return at;
        const bool letters = b[5] > 10 && IsCapital(b[4]) && IsCapital(b[5]);
        // For little-endian data the letters found outweigh the named syntax: a file that names
        // implicit but has "UI" at bytes 4 and 5 is walked as explicit, and one without letters as
        // implicit. Big-endian data keeps the explicit layout its syntax gave it.
        if (!layout.big_endian) layout.explicit_vr = letters;
        if (letters) layout.explicit_vr = true;
      }
      const auto header = ReadHeader(at, layout, size_);
      if (!header || header->group == codec::kItemGroup) return at;
      // Top-level tags must rise strictly, so a repeated or lower tag ends the measured part just
      // before it.
      if (any && !Ascends(previous, *header)) return at;
      const auto next = Element(at, *header, layout, 0, size_);
      if (!next) return at;
      if (header->group == 0x0002 && header->element == 0x0010 && !ReadSyntax(at, *header, syntax))
        return at;
      if (header->group == 0x0002 && header->element == 0x0010) have_syntax = true;
      previous = {header->group, header->element};
      any = true;
      at = *next;
    }
    return std::min(at, size_);
  }

 private:
  static bool Ascends(Tag previous, const Header& h) { return Tag{h.group, h.element} > previous; }

  // The (0002,0010) text: up to its first NUL, one trailing space removed.
  bool ReadSyntax(std::uint64_t at, const Header& h, std::string& out) {
    // Keeps the copy within text[64]; an undefined length is refused here as well.
    if (h.length > 64) return false;
    std::uint8_t text[64];
    if (!in_.At(at + h.size, text, h.length)) return false;
    out.assign(reinterpret_cast<const char*>(text), h.length);
    out = out.substr(0, out.find('\0'));
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return true;
  }

  // After a zero "reserved" field of OL, SV or UV: whether an older writer's 16-bit length 0
  // stands there (as the decoder reads it).
  bool ShortFormZero(std::uint64_t after, bool big, std::uint64_t limit) {
    // ReadHeader has already seen 8 bytes before `after`, so this difference cannot wrap.
    const std::uint64_t left = limit - after;
    if (left < 4) return true;
    std::uint8_t b[6];
    const std::size_t peek = left >= 6 ? 6 : 4;
    if (!in_.At(after, b, peek)) return true;
    const std::uint32_t long_length = U32(b, big);
    // Example: an empty short-form element followed by (0028,0010) US. The next bytes 28 00 10 00
    // read as a length of 0x00100028, or 1048616; if less than that is left, the short form is
    // meant. Otherwise the letters "US" behind them decide.
    if (long_length != codec::kUndefinedLength && long_length > left - 4) return true;
    return peek == 6 && IsCapital(b[4]) && IsCapital(b[5]);
  }

  std::optional<Header> ReadHeader(std::uint64_t at, Layout layout, std::uint64_t limit) {
    // `at` must not lie beyond `limit`, or the difference wraps; the callers' loops and length
    // checks keep to that.
    if (limit - at < 8) return std::nullopt;
    std::uint8_t b[12];
    if (!in_.At(at, b, 8)) return std::nullopt;
    Header h;
    const bool big = layout.big_endian;
    h.group = U16(b, big);
    h.element = U16(b + 2, big);
    // Items and delimiters carry a plain 32-bit length and no VR, even in explicit data.
    if (h.group == codec::kItemGroup || !layout.explicit_vr) {
      h.length = U32(b + 4, big);
      return h;
    }
    // The letters are packed first letter high in either byte order, so "OB" is 0x4F42.
    h.type = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
    const std::uint16_t first = U16(b + 6, big);
    // Short form: a 16-bit length right behind the VR. For the late long-form types a nonzero
    // field can only be such a length, while a zero one needs ShortFormZero to tell it from the
    // reserved field.
    if (!codec::IsLongForm(h.type) ||
        (codec::IsLateLongForm(h.type) && (first != 0 || ShortFormZero(at + 8, big, limit)))) {
      h.length = first;
      return h;
    }
    if (limit - at < 12 || !in_.At(at + 8, b + 8, 4)) return std::nullopt;
    h.length = U32(b + 8, big);
    h.size = 12;
    return h;
  }

  // Where the element whose header is at `at` ends, or nullopt when it is not whole within
  // `limit`.
  std::optional<std::uint64_t> Element(std::uint64_t at, const Header& h, Layout layout, int depth,
                                       std::uint64_t limit) {
    const std::uint64_t value = at + h.size;
    if (h.length != codec::kUndefinedLength) {
      if (h.length > limit - value) return std::nullopt;
      // An odd last value may lack its padding byte; capping at `limit` still counts it as whole.
      // With length 5 and 5 bytes left, the end is `limit`, not one byte past it.
      return std::min(value + codec::Even(h.length), limit);
    }
    if (h.group == codec::kPixelGroup && h.element == codec::kPixelElement)
      return Fragments(value, layout, limit);
    Layout nested = layout;
    // The content of a UN element of undefined length is implicit little-endian, whatever the
    // layout around it.
    if (layout.explicit_vr && h.type == vrtype::UN) nested = Layout{false, false};
    return DataSet(value, nested, depth + 1, limit);
  }

  // Encapsulated pixel data: items of defined length up to the sequence delimiter.
  std::optional<std::uint64_t> Fragments(std::uint64_t at, Layout layout, std::uint64_t limit) {
    for (;;) {
      // Fragment items have no VR, so only the byte order of the outer layout matters.
      const auto h = ReadHeader(at, Layout{false, layout.big_endian}, limit);
      if (!h || h->group != codec::kItemGroup) return std::nullopt;
      if (h->element == codec::kSequenceDelimiter) return at + 8;
      if (h->element != codec::kItem || h->length > limit - at - 8) return std::nullopt;
      at += 8 + h->length;
    }
  }

  // The elements and items of a sequence or item of undefined length, up to the delimiter
  // that ends it (the end of the file ends it too, as it does for the decoder).
  std::optional<std::uint64_t> DataSet(std::uint64_t at, Layout layout, int depth,
                                       std::uint64_t limit) {
    // Bounds the recursion on hostile nesting. A sequence and an item of undefined length take one
    // level each, so such a pair uses two.
    if (depth > static_cast<int>(codec::kMaxDepth)) return std::nullopt;
    // One loop serves both a sequence's items and an item's elements; the tag order is tested for
    // elements alone.
    Tag previous{0, 0};
    bool any = false;
    while (at < limit) {
      const auto h = ReadHeader(at, layout, limit);
      if (!h) return std::nullopt;
      if (h->group == codec::kItemGroup) {
        // Either delimiter closes the current level, whichever kind opened it.
        if (h->element == codec::kItemDelimiter || h->element == codec::kSequenceDelimiter)
          return at + 8;
        if (h->element != codec::kItem) return std::nullopt;
        std::optional<std::uint64_t> next;
        // An item of defined length is stepped over without looking at its elements. One that
        // reaches past `limit` leaves `next` empty and fails the whole enclosing element.
        if (h->length == codec::kUndefinedLength) {
          next = DataSet(at + 8, layout, depth + 1, limit);
        } else if (h->length <= limit - at - 8) {
          next = std::min(at + 8 + codec::Even(h->length), limit);
        }
        if (!next) return std::nullopt;
        at = *next;
        continue;
      }
      // Tags ascend within each data set; a repeated one is no element (a run of zero bytes
      // would otherwise read as endless empty elements).
      if (h->group == 0 || (any && !Ascends(previous, *h))) return std::nullopt;
      const auto next = Element(at, *h, layout, depth, limit);
      if (!next) return std::nullopt;
      previous = {h->group, h->element};
      any = true;
      at = *next;
    }
    return limit;
  }

  Reader& in_;
  std::uint64_t size_;
};

}  // namespace

std::optional<ElementExtent> MeasureElements(const std::filesystem::path& file) {
  // The "e" closes the descriptor on exec, so a child program does not inherit it.
  std::unique_ptr<std::FILE, FileCloser> stream(std::fopen(file.c_str(), "rbe"));
  if (!stream) return std::nullopt;
  if (std::fseek(stream.get(), 0, SEEK_END) != 0) return std::nullopt;
  const long end = std::ftell(stream.get());
  if (end < 0) return std::nullopt;
  ElementExtent extent;
  extent.file_size = static_cast<std::uint64_t>(end);
  Reader reader(stream.get(), extent.file_size);
  extent.elements_end = Walk(reader, extent.file_size).TopLevel();
  return extent;
}

}  // namespace tarvo
