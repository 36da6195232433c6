#include "dicomlib/data/v2_file.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "dicomlib/data/data_services.h"
#include "dicomlib/data/error.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"

namespace tarvo {

namespace {

constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;
constexpr int kMaxDepth = 128;  // nested sequences and items

// Where the parser's bytes come from: a whole file in memory, or a file read through a
// small buffer.
class Source {
 public:
  explicit Source(uint64_t size) : size_(size) {}
  virtual ~Source() = default;
  uint64_t position() const { return position_; }
  uint64_t size() const { return size_; }
  // Exactly `n` bytes, or false (then position is unspecified).
  virtual bool Read(std::byte* into, size_t n) = 0;
  virtual bool Skip(uint64_t n) = 0;
  enum class Got { kValue, kCut, kNoMemory };
  // Gives `vr` the next `n` bytes as its value.
  virtual Got Value(VR& vr, uint32_t n) = 0;

 protected:
  uint64_t position_ = 0;
  const uint64_t size_;
};

class MemorySource final : public Source {
 public:
  MemorySource(std::span<std::byte> bytes, std::shared_ptr<const void> keep)
      : Source(bytes.size()), bytes_(bytes), keep_(std::move(keep)) {}
  bool Read(std::byte* into, size_t n) override {
    if (n > size_ - position_) return false;
    std::memcpy(into, bytes_.data() + position_, n);
    position_ += n;
    return true;
  }
  bool Skip(uint64_t n) override {
    if (n > size_ - position_) return false;
    position_ += n;
    return true;
  }
  // The value rests in the image, which it keeps alive.
  Got Value(VR& vr, uint32_t n) override {
    if (n > size_ - position_) return Got::kCut;
    vr.Share(keep_, bytes_.data() + position_, n);
    position_ += n;
    return Got::kValue;
  }

 private:
  std::span<std::byte> bytes_;
  std::shared_ptr<const void> keep_;
};

class FileSource final : public Source {
 public:
  FileSource(std::FILE* file, uint64_t size, size_t buffer) : Source(size), file_(file) {
    std::setvbuf(file_, nullptr, _IOFBF, buffer);
  }
  bool Read(std::byte* into, size_t n) override {
    const size_t got = std::fread(into, 1, n, file_);
    position_ += got;
    return got == n;
  }
  bool Skip(uint64_t n) override {
    if (n > size_ - position_) return false;
    position_ += n;
    return std::fseek(file_, static_cast<long>(position_), SEEK_SET) == 0;
  }
  Got Value(VR& vr, uint32_t n) override {
    VR::ValueBuffer value = VR::NewValueForOverwrite(n);
    if (!value) return Got::kNoMemory;
    if (!Read(value.get(), n)) return Got::kCut;
    vr.Adopt(std::move(value), n);
    return Got::kValue;
  }

 private:
  std::FILE* file_;
};

uint16_t U16(const std::byte* p) {
  return static_cast<uint16_t>(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}
uint32_t U32(const std::byte* p) { return uint32_t{U16(p)} | uint32_t{U16(p + 2)} << 16; }

class Parser {
 public:
  Parser(Source& source, uint32_t limit) : in_(source), limit_(limit) {}

  // One level: elements up to `end`, the end of the file or a delimitation item. True
  // when the level ended properly.
  bool Level(DICOMObject& object, uint64_t end, int depth) {
    if (depth > kMaxDepth) {
      DataLogPrintf(DataLogSink::kConsole,
                    "*** Nesting too deep during load of V2 file (previous %04x:%04x)\n",
                    previous_.group, previous_.element);
      return false;
    }
    Tag previous{0, 0};
    for (;;) {
      if (end - in_.position() < 8) return true;
      std::byte header[8];
      if (!in_.Read(header, sizeof header)) return true;
      const Tag tag{U16(header), U16(header + 2)};
      const uint32_t length = U32(header + 4);
      if (!InOrder(tag, previous)) return false;
      previous = previous_ = tag;
      if (tag.group == 0xFFFE) {
        if (tag.element == 0xE00D || tag.element == 0xE0DD) return true;
        if (length == kUndefinedLength || tag.element == 0xE000) {
          if (!Item(object, tag, length, end, depth)) return false;
          continue;
        }
      }
      if (length == kUndefinedLength) {
        if (!Sequence(object, tag, end, depth)) return false;
        continue;
      }
      if (!Element(object, tag, length, end)) return false;
    }
  }

 private:
  bool InOrder(Tag tag, Tag previous) {
    const char* text = nullptr;
    if (tag.group < previous.group) {
      text =
          "*** Encountered an invalid group order during load of V2 file (current %04x:%04x, "
          "previous %04x:%04x)\n";
    } else if (tag.group == previous.group && tag.element < previous.element) {
      text =
          "*** Encountered an invalid element order during load of V2 file (current %04x:%04x, "
          "previous %04x:%04x)\n";
    }
    if (!text) return true;
    DataLogPrintf(DataLogSink::kConsole, text, tag.group, tag.element, previous.group,
                  previous.element);
    return false;
  }

  bool BadLength(Tag tag, uint32_t length) {
    DataLogPrintf(
        DataLogSink::kConsole,
        "*** Encountered an invalid item length (%u) during load of V2 file in %04x:%04x\n", length,
        tag.group, tag.element);
    return false;
  }

  // An item: of undefined length up to its delimitation item, of defined length over
  // exactly that many bytes (an empty one holds nothing). It becomes an item of the
  // element pushed last.
  bool Item(DICOMObject& object, Tag tag, uint32_t length, uint64_t end, int depth) {
    uint64_t item_end = end;
    if (length != kUndefinedLength) {
      if (length % 2 != 0 || length > end - in_.position()) return BadLength(tag, length);
      item_end = in_.position() + length;
    }
    auto item = std::make_unique<DICOMDataObject>();
    if (!Level(*item, item_end, depth + 1)) return false;
    if (length != kUndefinedLength && in_.position() < item_end &&
        !in_.Skip(item_end - in_.position())) {
      return BadLength(tag, length);
    }
    object.PushSequenceItem(std::move(item));
    return true;
  }

  // A sequence of undefined length: its items are read at a new level into the same
  // object. Encapsulated pixel data keeps its fragments as items of one element each.
  bool Sequence(DICOMObject& object, Tag tag, uint64_t end, int depth) {
    object.Push(std::make_unique<VR>(tag.group, tag.element, 0, false));
    if (tag == tag::PixelData) return Fragments(object, end);
    return Level(object, end, depth + 1);
  }

  bool Fragments(DICOMObject& object, uint64_t end) {
    bool dropped = false;
    for (;;) {
      std::byte header[8];
      if (end - in_.position() < 8 || !in_.Read(header, sizeof header))
        return BadLength(tag::PixelData, 0);
      const Tag tag{U16(header), U16(header + 2)};
      const uint32_t length = U32(header + 4);
      if (tag == tag::SequenceDelimitationItem) break;
      if (tag != tag::Item || length > end - in_.position()) return BadLength(tag, length);
      if (length > limit_) {
        dropped = in_.Skip(length);
        if (!dropped) return BadLength(tag, length);
        continue;
      }
      auto fragment = std::make_unique<VR>(tag.group, tag.element, 0, false);
      if (length > 0 && !Value(*fragment, length)) return false;
      auto item = std::make_unique<DICOMDataObject>();
      item->Push(std::move(fragment));
      object.PushSequenceItem(std::move(item));
    }
    if (dropped) object.DeleteVR(tag::PixelData);  // not kept whole: not kept at all
    return true;
  }

  bool Element(DICOMObject& object, Tag tag, uint32_t length, uint64_t end) {
    if (length % 2 != 0 || length > in_.size()) return BadLength(tag, length);
    const uint64_t left = end - in_.position();
    // A value that the end of the file cuts short is kept with its header's length, the
    // bytes that never came as zeros; inside an item of defined length it is an error.
    const bool cut = length > left;
    if (cut && end != in_.size()) return BadLength(tag, length);
    if (length > limit_) {
      if (!in_.Skip(cut ? left : length)) return BadLength(tag, length);
      return true;
    }
    auto vr = std::make_unique<VR>(tag.group, tag.element, 0, false);
    if (cut ? !CutValue(*vr, length, static_cast<uint32_t>(left))
            : length > 0 && !Value(*vr, length))
      return false;
    object.Push(std::move(vr));
    return true;
  }

  bool CutValue(VR& vr, uint32_t length, uint32_t left) {
    VR::ValueBuffer value = VR::NewValueForOverwrite(length);
    if (!value) return NoMemory(vr, length);
    std::memset(value.get() + left, 0, length - left);
    if (left > 0 && !in_.Read(value.get(), left)) return BadLength({vr.Group, vr.Element}, length);
    vr.Adopt(std::move(value), length);
    return true;
  }

  bool Value(VR& vr, uint32_t length) {
    switch (in_.Value(vr, length)) {
      case Source::Got::kValue:
        return true;
      case Source::Got::kCut:
        return BadLength({vr.Group, vr.Element}, length);
      case Source::Got::kNoMemory:
        break;
    }
    return NoMemory(vr, length);
  }

  bool NoMemory(const VR& vr, uint32_t length) {
    DicomError(1, "VR:ReAlloc out of memory allocating %d bytes\n", static_cast<int>(length));
    DataLogPrintf(DataLogSink::kConsole,
                  "*** Element too large during load of V2 file in %04x:%04x\n", vr.Group,
                  vr.Element);
    return false;
  }

  Source& in_;
  const uint32_t limit_;

 public:
  // The tag read last, for reports.
  Tag previous_{0, 0};
};

std::unique_ptr<DICOMDataObject> Parse(Source& source, uint32_t limit) {
  // An allocation failure is reported and fails the load instead of ending the server.
  ScopedDicomErrorSuspension suspended;
  auto object = std::make_unique<DICOMDataObject>();
  Parser parser(source, limit);
  try {
    if (parser.Level(*object, source.size(), 0)) return object;
  } catch (const std::bad_alloc&) {
    DataLogPrintf(DataLogSink::kConsole,
                  "*** failed to allocate memory during load of V2 file (previous %04x:%04x)\n",
                  parser.previous_.group, parser.previous_.element);
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<DICOMDataObject> LoadV2FileImage(std::shared_ptr<std::vector<std::byte>> image,
                                                 uint32_t limit) {
  if (!image) return nullptr;
  const std::span<std::byte> bytes(*image);
  return LoadV2FileImage(bytes, std::move(image), limit);
}

std::unique_ptr<DICOMDataObject> LoadV2FileImage(std::span<std::byte> bytes,
                                                 std::shared_ptr<const void> keep, uint32_t limit) {
  MemorySource source(bytes, std::move(keep));
  return Parse(source, limit);
}

std::unique_ptr<DICOMDataObject> LoadV2FileStream(const std::filesystem::path& file, uint64_t size,
                                                  uint32_t limit) {
  std::FILE* stream = std::fopen(file.c_str(), "rbe");
  if (!stream) return nullptr;
  FileSource source(stream, size, limit < 4096 ? 4096 : 32768);
  auto object = Parse(source, limit);
  std::fclose(stream);
  return object;
}

}  // namespace tarvo
