// Typed readers and setters of object elements.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "dicomlib/data/error.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/util.h"

namespace tarvo {

namespace {

// Folds a missing element, one without data and one of zero length into a single null, so the
// getters below answer 0 or an empty string for all three.
const VR* NonEmpty(const VR* vr) { return vr && vr->Data && vr->Length ? vr : nullptr; }

// Decimal text to a 32-bit integer the way the C library reads it: leading white
// space, a sign, digits up to the first other character, the limits on overflow.
int32_t ParseDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The value is at most 2^32 before each step, so the 64-bit product cannot overflow.
    // 99999999999 stops at 9999999999 and is clamped to 2147483647.
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{1} << 32) break;  // far past either limit
  }
  // The sign is applied before the clamp, so -2147483648 can be reached. Text without digits gives
  // 0.
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

uint8_t DICOMObject::GetByte(uint16_t group, uint16_t element) const {
  const VR* vr = NonEmpty(GetVR(group, element));
  return vr ? *static_cast<const uint8_t*>(vr->Data) : 0;
}

uint16_t DICOMObject::GetUINT16(uint16_t group, uint16_t element) const {
  const VR* vr = NonEmpty(GetVR(group, element));
  if (vr == nullptr) return 0;
  // A one-byte value is read as a byte, because the 16-bit load would run past its end.
  if (vr->Length == 1) return *static_cast<const uint8_t*>(vr->Data);
  return LoadLE16(vr->Data);
}

uint32_t DICOMObject::GetUINT(uint16_t group, uint16_t element) const {
  const VR* vr = NonEmpty(GetVR(group, element));
  return vr ? vr->GetUINT() : 0;
}

uint64_t DICOMObject::GetUINT64(uint16_t group, uint16_t element) const {
  const VR* vr = NonEmpty(GetVR(group, element));
  return vr ? vr->GetUINT64() : 0;
}

int32_t DICOMObject::GetInteger(uint16_t group, uint16_t element) const {
  const VR* vr = NonEmpty(GetVR(group, element));
  if (vr == nullptr) return 0;
  // IS values hold up to 12 characters (a sign and eleven digits or blanks).
  std::string_view text = vr->text().substr(0, 12);
  return ParseDecimal(text.substr(0, std::min(text.find('\0'), text.size())));
}

std::string DICOMObject::GetString(uint16_t group, uint16_t element, uint32_t max) const {
  const VR* vr = NonEmpty(GetVR(group, element));
  if (vr == nullptr) return std::string();
  // The limit applies before the cut at the first NUL: a max of 4 turns ABCDEF into ABCD.
  std::string_view text = vr->text().substr(0, std::min(max, vr->Length));
  return std::string(text.substr(0, std::min(text.find('\0'), text.size())));
}

// Returns 1 when an existing element was overwritten, 2 when a new one was added and 0 on failure.
// The type is used only for a new element; an existing one keeps its own.
int DICOMObject::SetStringVR(uint16_t group, uint16_t element, std::string_view text, uint16_t type,
                             bool pad) {
  if (!Building()) return 0;
  const uint32_t length = static_cast<uint32_t>(text.size());
  VR* existing = GetVR(group, element);
  int result = 2;
  std::unique_ptr<VR> fresh;
  VR* target = existing;
  if (existing) {
    if (!existing->ReAlloc(length)) return 0;
    result = 1;
  } else {
    // The new element stays outside the object until its value is filled in, so a failed
    // allocation adds nothing.
    fresh = std::make_unique<VR>(group, element, length, true);
    fresh->TypeCode = type;
    if (length && fresh->Data == nullptr) return 0;
    target = fresh.get();
  }
  if (length) std::memcpy(target->Data, text.data(), length);
  // The pad goes one byte past the text, at index 5 for a length of 5, so the block must have room
  // beyond an odd length.
  if (length & 1u) static_cast<char*>(target->Data)[length] = pad ? ' ' : '\0';
  if (fresh && !Push(std::move(fresh))) return 0;
  return result;
}

int DICOMDataObject::SetNumber(uint16_t group, uint16_t element, const uint8_t* bytes,
                               uint32_t size, uint16_t type) {
  if (!Building()) return 0;
  if (VR* existing = GetVR(group, element)) {
    // A number never changes the size of an existing element: SetUS on a four-byte value returns 0
    // and leaves it alone.
    if (existing->Length != size) return 0;
    if (!existing->ReAlloc(size)) return 0;
    std::memcpy(existing->Data, bytes, size);
    return 1;
  }
  auto vr = std::make_unique<VR>(group, element, size, true);
  if (vr->Data == nullptr) return 0;
  vr->TypeCode = type;
  std::memcpy(vr->Data, bytes, size);
  return Push(std::move(vr)) ? 2 : 0;
}

int DICOMDataObject::SetUL(uint16_t group, uint16_t element, uint32_t value, uint16_t type) {
  uint8_t b[4];
  // The bytes are laid out little-endian whatever the host's order, matching the LoadLE16 read in
  // GetUINT16.
  StoreLE32(b, value);
  return SetNumber(group, element, b, 4, type);
}

int DICOMDataObject::SetUS(uint16_t group, uint16_t element, uint16_t value, uint16_t type) {
  uint8_t b[2];
  StoreLE16(b, value);
  return SetNumber(group, element, b, 2, type);
}

int DICOMDataObject::SetUSByte(uint16_t group, uint16_t element, uint32_t value, uint16_t type) {
  // Only the low byte is kept and the high one is zero: 300 is stored as 44.
  uint8_t b[2] = {static_cast<uint8_t>(value), 0};
  return SetNumber(group, element, b, 2, type);
}

// Offers the source to each element here and, depth first, to those in nested sequence items.
// Nothing happens when Popping() is true.
bool DICOMDataObject::SetIfAll(const VR* source) {
  if (Popping()) return false;
  for (VR& vr : *this) {
    // An element that took the source is not searched further, so its own items are left as they
    // are.
    if (vr.SetIf(source) || !vr.SQObjectArray) continue;
    for (DICOMDataObject* item : *vr.SQObjectArray) {
      if (item) item->SetIfAll(source);
    }
  }
  return false;
}

}  // namespace tarvo
