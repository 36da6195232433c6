#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dicomlib/data/codec_internal.h"
#include "dicomlib/data/error.h"

namespace tarvo {

namespace codec {
namespace {

// Values at least this large rest in the received block instead of being copied.
constexpr std::uint32_t kShareThreshold = 1024;
// Owned values at least this large leave as blocks of their own when written.
constexpr std::uint32_t kAdoptThreshold = 16384;

void ReleaseValue(void* data) { VR::FreeValueBytes(data); }

}  // namespace

bool ParseState::CheckGroup(std::uint16_t group, const ParserTexts& texts) {
  return group >= previous_group ||
         !DicomError(2, texts.group_order, Tag(previous_group, previous_element));
}

bool ParseState::CheckElement(std::uint16_t group, std::uint16_t element,
                              const ParserTexts& texts) {
  if (group != previous_group) {
    group_limit = 0xFFFFFFFF;
  } else if (element < previous_element &&
             DicomError(2, texts.element_order, Tag(group, previous_element))) {
    return false;
  }
  previous_group = group;
  previous_element = element;
  return true;
}

bool InvalidLengthRule(const char* text, std::uint32_t tag, std::uint32_t length,
                       std::uint32_t group_limit) {
  const bool hooked = DicomError(2, text, tag) != 0;
  DicomError(2, "Length = %d\n", length);
  if (length > group_limit) DicomError(2, "Group Length = %u\n", group_limit);
  if (hooked && length > 0xFFFF && group_limit != 0) return false;
  DicomError(2, "Continuing parsing");
  return true;
}

Step LengthBeyondRemaining(std::uint32_t length) {
  return DicomError(2, "Length exceeds remaining file size: %08x\n", length) ? Step::kFail
                                                                             : Step::kDone;
}

Step CutHeader(Buffer& in) {
  const std::uint32_t left = in.GetIncomingCount();
  in.Discard(left);
  return DicomError(2, "Element header cut short at the end of the stream (%d bytes left)\n", left)
             ? Step::kFail
             : Step::kDone;
}

DepthGuard::DepthGuard(std::uint32_t& depth) : depth_(depth), ok_(++depth <= kMaxDepth) {
  if (!ok_)
    DicomError(2, "Sequences nested deeper than %d levels during load of DCM file\n", kMaxDepth);
}

bool ReadValue(Buffer& in, VR& vr, std::uint32_t length) {
  const std::uint32_t even = Even(length);
  const std::uint32_t available = std::min(even, in.GetIncomingCount());
  if (length == 0) return true;
  if (even >= kShareThreshold && available == even) {
    std::shared_ptr<const void> keep;
    std::uint8_t* data = nullptr;
    if (in.TakeShared(even, keep, data)) {
      vr.Share(std::move(keep), data, even);
      return true;
    }
  }
  VR::ValueBuffer value = VR::NewValueForOverwrite(even);
  if (!value) {
    DicomError(1, "VR:ReAlloc out of memory allocating %d bytes\n", even);
    return false;
  }
  // An odd length at the very end of the stream keeps its bytes; the pad is then 0.
  in.Read(value.get(), available);
  std::memset(value.get() + available, 0, even - available);
  vr.Adopt(std::move(value), even);
  return true;
}

std::unique_ptr<MemoryBuffer> NestedStream(Buffer& in, std::uint32_t length) {
  const std::uint32_t size = std::min(Even(length), in.GetIncomingCount());
  const std::int32_t order = in.IncomingByteOrder;
  std::shared_ptr<const void> keep;
  std::uint8_t* data = nullptr;
  if (size > 0 && in.TakeShared(size, keep, data))
    return std::make_unique<MemoryBuffer>(data, size, std::move(keep), order);
  auto* block = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
  if (!block) {
    DicomError(1, "VR:ReAlloc out of memory allocating %d bytes\n", size);
    return nullptr;
  }
  if (size) in.Read(block, size);
  return std::make_unique<MemoryBuffer>(block, size, true, order);
}

void AttachItem(DICOMObject* object, std::unique_ptr<DICOMDataObject> item) {
  object->PushSequenceItem(std::move(item));  // a refused item is deleted here
}

void WriteValue(Buffer& out, VR& vr, bool swap, bool pad) {
  if (vr.Length == 0 || !vr.Data) return;
  if (swap) vr.SwapByteOrder();
  const std::uint32_t length = vr.Length;
  if (length < kAdoptThreshold) {
    out.Write(vr.Data, length);
  } else {
    // The value leaves as a block of its own: owned bytes are handed over, bytes resting
    // in a received block go with their keep-alive, others are copied while still valid.
    VR::Detached value = vr.Detach();
    auto* data = static_cast<std::uint8_t*>(value.data);
    if (value.owned)
      out.WriteAdopted(data, length, ReleaseValue);
    else if (value.keep_alive)
      out.WriteShared(data, length, std::move(value.keep_alive));
    else
      out.Write(data, length);
  }
  if (pad && (length & 1)) out.WriteByte(0);
}

void GroupLengthPatcher::ValueAt(std::int32_t order) {
  Close();
  pending_ = true;
  value_offset_ = out_.GetOutgoingCount();
  order_ = order;
}

void GroupLengthPatcher::Close() {
  if (!pending_) return;
  pending_ = false;
  const std::uint32_t length = out_.GetOutgoingCount() - value_offset_ - 4;
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) {
    const int shift = order_ == 1 ? 8 * i : 8 * (3 - i);
    b[i] = static_cast<std::uint8_t>(length >> shift);
  }
  out_.PatchOutgoing(value_offset_, b, 4);
}

namespace {

// After a zero "reserved" field of OL, SV or UV: whether it was an older writer's 16-bit length
// 0 rather than the long form. It was when the next four bytes, read as the long form's
// length, would run past the stream, or when they are followed by two upper-case letters, as
// the next element's tag is by its VR.
bool ShortFormZero(Buffer& in) {
  const std::uint32_t left = in.GetIncomingCount();
  if (left < 4) return true;
  const std::uint32_t peek = left >= 6 ? 6 : 4;
  const std::uint8_t* b = in.PeekContiguous(peek);
  if (!b) return false;
  const std::uint32_t long_length = in.IncomingByteOrder == 2
                                        ? (std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                                           std::uint32_t{b[2]} << 8 | b[3])
                                        : (std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 |
                                           std::uint32_t{b[1]} << 8 | b[0]);
  if (long_length != kUndefinedLength && long_length > left - 4) return true;
  auto upper = [](std::uint8_t c) { return c >= 'A' && c <= 'Z'; };
  return peek == 6 && upper(b[4]) && upper(b[5]);
}

}  // namespace

bool ReadExplicitLength(Buffer& in, std::uint16_t type, std::uint32_t& length) {
  std::uint16_t first;
  in.ReadUInt16(first);
  // OL, SV and UV came late to the long form: older writers give them the 16-bit length of
  // the short form, in the place of the "reserved" field.
  if (!IsLongForm(type) || (IsLateLongForm(type) && (first != 0 || ShortFormZero(in)))) {
    length = first;
    return true;
  }
  if (in.GetIncomingCount() < 4) return false;
  in.ReadUInt32(length);
  return true;
}

bool ReadExplicitHeader(Buffer& in, std::uint16_t& type, std::uint32_t& length) {
  std::uint8_t letters[2];
  in.Read(letters, 2);
  type = static_cast<std::uint16_t>(letters[0] << 8 | letters[1]);
  return ReadExplicitLength(in, type, length);
}

bool IsLongForm(std::uint16_t type) {
  switch (type) {
    case vrtype::OB:
    case vrtype::OD:
    case vrtype::OF:
    case vrtype::OL:
    case vrtype::OV:
    case vrtype::OW:
    case vrtype::SQ:
    case vrtype::SV:
    case vrtype::UC:
    case vrtype::UN:
    case vrtype::UR:
    case vrtype::UT:
    case vrtype::UV:
      return true;
    default:
      return false;
  }
}

bool IsLateLongForm(std::uint16_t type) {
  return type == vrtype::OL || type == vrtype::SV || type == vrtype::UV;
}

}  // namespace codec

}  // namespace tarvo
