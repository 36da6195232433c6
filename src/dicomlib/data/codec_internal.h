// Pieces shared by the element decoders and encoders; private to the codec sources.
//
// Every length read from a stream is checked against the bytes that remain before any
// storage is sized by it, and every header is read only when all of its bytes are there,
// so cut, over-long or random input ends in a report and a failed (or, without an error
// hook, a shortened) decode.
#ifndef TARVO_DICOMLIB_DATA_CODEC_INTERNAL_H_
#define TARVO_DICOMLIB_DATA_CODEC_INTERNAL_H_

#include <cstdint>
#include <memory>

#include "dicomlib/data/object.h"
#include "dicomlib/data/vr.h"
#include "dicomlib/net/buffer.h"

namespace tarvo {

namespace codec {

inline constexpr std::uint32_t kUndefinedLength = 0xFFFFFFFF;
inline constexpr std::uint16_t kItemGroup = 0xFFFE;
inline constexpr std::uint16_t kItem = 0xE000;
inline constexpr std::uint16_t kItemDelimiter = 0xE00D;
inline constexpr std::uint16_t kSequenceDelimiter = 0xE0DD;
inline constexpr std::uint16_t kPixelGroup = 0x7FE0;
inline constexpr std::uint16_t kPixelElement = 0x0010;
// Deepest nesting of sequences and items a decoder follows.
inline constexpr std::uint32_t kMaxDepth = kMaxSequenceDepth;

inline std::uint32_t Tag(std::uint32_t group, std::uint32_t element) {
  return group << 16 | element;
}
inline std::uint32_t Even(std::uint32_t length) { return length + (length & 1); }
inline bool IsPixelData(const VR& vr) {
  return vr.Group == kPixelGroup && vr.Element == kPixelElement;
}

// What an element handler tells the decoding loop.
enum class Step : int { kNext, kDone, kFail };

// Texts of one decoder for the shared checks.
struct ParserTexts {
  const char* group_order;
  const char* element_order;
  const char* invalid_length_plain;  // plain elements
  const char* invalid_length_item;   // items (and group 0000 in explicit streams)
};

// Per-call decoder state: the previous tag and the group length in force.
struct ParseState {
  std::uint16_t previous_group = 0;
  std::uint16_t previous_element = 0;
  std::uint32_t group_limit = 0xFFFFFFFF;

  // The order checks; false when the decode must fail (strict).
  bool CheckOrder(std::uint16_t group, std::uint16_t element, const ParserTexts& texts) {
    return CheckGroup(group, texts) && CheckElement(group, element, texts);
  }
  bool CheckGroup(std::uint16_t group, const ParserTexts& texts);
  // Also starts a new group (no group length in force) and records the tag.
  bool CheckElement(std::uint16_t group, std::uint16_t element, const ParserTexts& texts);
  // Takes the group length from a decoded (gggg,0000) value (at most its first 4 bytes).
  void TakeGroupLength(const VR& vr) { group_limit = vr.GetUINT(); }
};

// The shared rule for odd lengths and lengths above the group length: reports, and
// returns false when the decode must fail.
bool InvalidLengthRule(const char* text, std::uint32_t tag, std::uint32_t length,
                       std::uint32_t group_limit);

// "Length exceeds remaining file size": kFail with a hook, kDone (this level ends with
// success) without one.
Step LengthBeyondRemaining(std::uint32_t length);

// A header needs more bytes than remain: reports, drops what is left (so every level of
// the decode ends) and answers as for a length beyond the remaining bytes.
Step CutHeader(Buffer& in);

// The nesting limit; kFail (with a report) past kMaxDepth.
class DepthGuard {
 public:
  explicit DepthGuard(std::uint32_t& depth);
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  std::uint32_t& depth_;
  bool ok_;
};

// Reads a value of `length` bytes (already checked against the remaining bytes) into
// `vr`, with a pad byte for an odd length: the stream's next byte when there is one, else
// 0. Large values rest in the stream's block when it can be shared. False when the value
// cannot be allocated (reported at level 1).
bool ReadValue(Buffer& in, VR& vr, std::uint32_t length);

// The `length` bytes of a sequence or item value (plus the pad of an odd length when
// present) as a stream of their own, in `in`'s byte order; borrowed from `in`'s block
// where possible. Null when the storage cannot be allocated (reported).
std::unique_ptr<MemoryBuffer> NestedStream(Buffer& in, std::uint32_t length);

// Appends an item to the element pushed last; deletes it when the object refuses it.
void AttachItem(DICOMObject* object, std::unique_ptr<DICOMDataObject> item);

// Writes the value bytes of `vr` (reversed by type when `swap`), then, with `pad`, a 0x00
// byte after an odd length. Large owned values are handed to the stream, not copied; `vr`
// is about to be deleted, so it may be changed.
void WriteValue(Buffer& out, VR& vr, bool swap, bool pad = true);

// Group lengths as written: the (gggg,0000) value is patched once its group has been
// written, so it always equals the bytes that follow it in that group.
class GroupLengthPatcher {
 public:
  explicit GroupLengthPatcher(Buffer& out) : out_(out) {}
  // A group begins (its group length element was popped): closes the previous one.
  void GroupStarts() { Close(); }
  // The 4-byte value of a group length element is about to be written in `order`.
  void ValueAt(std::int32_t order);
  // The last group has been written.
  void Close();

 private:
  Buffer& out_;
  bool pending_ = false;
  std::uint32_t value_offset_ = 0;
  std::int32_t order_ = 1;
};

// VR letters whose explicit form has two reserved bytes and a 32-bit length; only these
// may carry values of 0x10000 bytes or more.
bool IsLongForm(std::uint16_t type);
// The VRs that the standard added later with the long form (OL, SV, UV); old writers
// gave them a 16-bit length, which the reader still accepts.
bool IsLateLongForm(std::uint16_t type);

// The length after explicit VR letters `type` (16 bits, or 2 reserved bytes and 32 bits);
// false when the stream ends inside it. The caller has made sure that 2 bytes remain.
bool ReadExplicitLength(Buffer& in, std::uint16_t type, std::uint32_t& length);
// The VR letters and the length; the caller has made sure that 4 bytes remain.
bool ReadExplicitHeader(Buffer& in, std::uint16_t& type, std::uint32_t& length);

}  // namespace codec

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_CODEC_INTERNAL_H_
