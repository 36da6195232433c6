/*
 * Manages the memory behind an element's value and converts that value on request. Blocks come
 * from calloc or malloc and go back through free, which is what lets Resize use realloc. ReAlloc,
 * Adopt, Share and move assignment call FreeValue before they change ReleaseMemory, because the
 * old flag decides whether the old block is released. SetIf sits on top: it copies a plain source
 * value, or runs the command that the source's text names on this element's own value.
 */
#include "dicomlib/data/vr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "dicomlib/data/error.h"
#include "dicomlib/data/object.h"

namespace tarvo {

namespace {

// Rounds up to even: 5 gives 6, 6 stays 6. 0xFFFFFFFF wraps to 0, so the constructor treats that
// length separately.
constexpr uint32_t Even(uint32_t n) { return n + (n & 1u); }

// Unit size by which SwapByteOrder reverses a value; 0 for none.
size_t SwapUnit(uint16_t type) {
  switch (type) {
    case vrtype::FD:
    case vrtype::OD:
    case vrtype::OV:
    case vrtype::SV:
    case vrtype::UV:
      return 8;
    case vrtype::FL:
    case vrtype::OF:
    case vrtype::OL:
    case vrtype::SL:
    case vrtype::UL:
      return 4;
    case vrtype::AT:
    case vrtype::OW:
    case vrtype::SS:
    case vrtype::US:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

void VR::ValueDeleter::operator()(void* p) const { std::free(p); }

// A size of 0 still gets a one-byte block, so a null result means failure and not an empty value.
void* VR::AllocateValue(size_t size) { return std::calloc(size ? size : 1, 1); }

VR::ValueBuffer VR::NewValueForOverwrite(size_t size) {
  return ValueBuffer(static_cast<std::byte*>(std::malloc(size ? size : 1)));
}

void VR::FreeValueBytes(void* data) { std::free(data); }

VR::VR(uint16_t group, uint16_t element, uint32_t length, bool allocate)
    : Group(group), Element(element), Length(Even(length)) {
  if (length == 0xFFFFFFFFu) Length = length;  // undefined length stays as given
  if (allocate && Length != 0 && length != 0xFFFFFFFFu) {
    Data = AllocateValue(Length);
    if (Data == nullptr) {
      DicomError(1, "VR: out of memory allocating %d bytes\n", Length);
      Length = 0;
    }
  }
}

VR::VR(uint16_t group, uint16_t element, uint32_t length, void* data, bool release)
    : Group(group), Element(element), Length(length), Data(data), ReleaseMemory(release) {}

VR::~VR() { FreeValue(); }

// The source is left with null Data and Length 0, so its destructor has no block to free a second
// time.
VR::VR(VR&& other) noexcept
    : Group(other.Group),
      Element(other.Element),
      Length(std::exchange(other.Length, 0)),
      Data(std::exchange(other.Data, nullptr)),
      ReleaseMemory(other.ReleaseMemory),
      SQObjectArray(std::move(other.SQObjectArray)),
      TypeCode(other.TypeCode),
      keep_alive_(std::move(other.keep_alive_)) {}

VR& VR::operator=(VR&& other) noexcept {
  if (this != &other) {
    // The old value and items must go while ReleaseMemory still describes them; the next lines
    // overwrite it.
    FreeValue();
    Group = other.Group;
    Element = other.Element;
    Length = std::exchange(other.Length, 0);
    Data = std::exchange(other.Data, nullptr);
    ReleaseMemory = other.ReleaseMemory;
    SQObjectArray = std::move(other.SQObjectArray);
    TypeCode = other.TypeCode;
    keep_alive_ = std::move(other.keep_alive_);
  }
  return *this;
}

std::unique_ptr<VR> VR::Copy(uint16_t group, uint16_t element, std::span<const std::byte> bytes,
                             uint16_t type) {
  auto vr = std::make_unique<VR>(group, element, static_cast<uint32_t>(bytes.size()), true);
  vr->TypeCode = type;
  // Five bytes land in a six-byte zeroed block, which is where the zero padding comes from. After
  // a failed allocation the element is still returned, without a value.
  if (vr->Data && !bytes.empty()) std::memcpy(vr->Data, bytes.data(), bytes.size());
  return vr;
}

std::unique_ptr<VR> VR::Text(uint16_t group, uint16_t element, std::string_view text, uint16_t type,
                             char pad) {
  auto vr = Copy(group, element, std::as_bytes(std::span(text.data(), text.size())), type);
  // Copy has already made the block even, so index text.size() is inside it: for "ABC" the pad
  // replaces the zero at index 3 of 4.
  if (vr->Data && (text.size() & 1)) static_cast<char*>(vr->Data)[text.size()] = pad;
  return vr;
}

// The array holds raw pointers, so the items are deleted one by one before the array itself goes.
void VR::DeleteItems() {
  if (!SQObjectArray) return;
  for (DICOMDataObject* item : *SQObjectArray) delete item;
  SQObjectArray.reset();
}

// ReleaseMemory is left as it was, so callers that store a new value set it themselves. The
// keep-alive is dropped here too, after which borrowed bytes may no longer be valid.
void VR::FreeValue() {
  if (ReleaseMemory && Data) FreeValueBytes(Data);
  Data = nullptr;
  Length = 0;
  keep_alive_.reset();
  DeleteItems();
}

bool VR::Reset() {
  FreeValue();
  ReleaseMemory = 0;
  return true;
}

bool VR::ReAlloc(uint32_t size) {
  FreeValue();
  ReleaseMemory = 1;
  size = Even(size);
  // For size 0 this yields a non-null Data with Length 0, which empty() still reports as empty.
  Data = AllocateValue(size);
  if (Data == nullptr) {
    DicomError(1, "VR:ReAlloc out of memory allocating %d bytes\n", size);
    return false;
  }
  Length = size;
  return true;
}

// Unlike ReAlloc, the size is taken as given and may be odd.
bool VR::Resize(uint32_t size) {
  if (ReleaseMemory && Data) {
    // On failure realloc leaves the old block alone, so Data must not be overwritten until the
    // result is known to be non-null.
    void* grown = std::realloc(Data, size ? size : 1);
    if (grown == nullptr) {
      DicomError(1, "VR:ReAlloc out of memory allocating %d bytes\n", size);
      return false;
    }
    // realloc does not clear the added tail; growing from 4 to 10 zeroes bytes 4 to 9.
    if (size > Length) std::memset(static_cast<char*>(grown) + Length, 0, size - Length);
    Data = grown;
    Length = size;
    return true;
  }
  void* fresh = AllocateValue(size);
  if (fresh == nullptr) {
    DicomError(1, "VR:ReAlloc out of memory allocating %d bytes\n", size);
    return false;
  }
  // Reached for a borrowed value or none. The keep-alive is released only after this copy, since
  // it may be all that holds the source bytes.
  if (Data) std::memcpy(fresh, Data, std::min(size, Length));
  Data = fresh;
  Length = size;
  ReleaseMemory = 1;
  keep_alive_.reset();
  return true;
}

void VR::Adopt(ValueBuffer value, uint32_t length) {
  // FreeValue would delete the items, so they are parked here and put back afterwards.
  auto items = std::move(SQObjectArray);
  FreeValue();
  SQObjectArray = std::move(items);
  Data = value.release();
  Length = Data ? length : 0;
  ReleaseMemory = 1;
}

// The by-value `keep_alive` holds its buffer through FreeValue, so an element can move to another
// part of the buffer it already shares.
void VR::Share(std::shared_ptr<const void> keep_alive, void* data, uint32_t length) {
  auto items = std::move(SQObjectArray);
  FreeValue();
  SQObjectArray = std::move(items);
  keep_alive_ = std::move(keep_alive);
  Data = data;
  Length = data ? length : 0;
  ReleaseMemory = 0;
}

// ReleaseMemory is not changed, so ownership has to be read from the result's `owned`.
VR::Detached VR::Detach() {
  Detached out{Data, Data ? Length : 0, Data != nullptr && ReleaseMemory != 0,
               std::move(keep_alive_)};
  keep_alive_.reset();
  Data = nullptr;
  Length = 0;
  return out;
}

uint32_t VR::GetUINT() const {
  if (Data == nullptr || Length == 0) return 0;
  const auto* b = static_cast<const uint8_t*>(Data);
  uint32_t v = 0;
  // Runs from the highest byte down, so the first byte ends up lowest: bytes 34 12 give 0x1234.
  for (uint32_t i = std::min<uint32_t>(Length, 4); i-- > 0;) v = v << 8 | b[i];
  return v;
}

uint64_t VR::GetUINT64() const {
  if (Data == nullptr || Length == 0) return 0;
  const auto* b = static_cast<const uint8_t*>(Data);
  uint64_t v = 0;
  for (uint32_t i = std::min<uint32_t>(Length, 8); i-- > 0;) v = v << 8 | b[i];
  return v;
}

// Depends on TypeCode being set, as type 0 has no unit. With US and Length 7, three pairs are
// reversed and the last byte stays.
void VR::SwapByteOrder() {
  size_t unit = SwapUnit(TypeCode);
  if (unit == 0 || Data == nullptr) return;
  auto* b = static_cast<uint8_t*>(Data);
  for (size_t at = 0; at + unit <= Length; at += unit) std::reverse(b + at, b + at + unit);
}

void VR::AddItem(std::unique_ptr<DICOMDataObject> item) {
  if (!SQObjectArray) SQObjectArray = std::make_unique<SequenceItems>();
  SQObjectArray->Add(item.release());
}

// ---- SetIf and its commands -------------------------------------------------------

namespace {

// Person-name repair: trailing blank or caret and a caret before it removed, the
// other carets made commas, the text padded to even length with a space.
std::string FixTms(std::string_view value) {
  // The text must not be empty, because text[n - 1] is read at once; SetIf checks that. "DOE^JOHN^
  // " loses its last two characters and becomes "DOE,JOHN".
  std::string text(value);
  size_t n = text.size();
  if (text[n - 1] == ' ' || text[n - 1] == '^') text[n - 1] = '\0';
  if (n >= 2 && text[n - 2] == '^') text[n - 2] = '\0';
  // Cuts at the first NUL, whether set above or already in the value; without one, find gives npos
  // and the size wins.
  text.resize(std::min(text.find('\0'), text.size()));
  std::replace(text.begin(), text.end(), '^', ',');
  if (text.size() & 1) text += ' ';
  return text;
}

// Interleaved 8-bit RGB to one grey byte per pixel, padded with 0 to even length.
// `strict`: grey only where the three agree, else 255; otherwise the average.
bool RgbToMono(VR& vr, bool strict) {
  // Bytes beyond the last whole pixel are dropped. Length 9 gives 3 pixels in a 4-byte block, the
  // fourth byte staying 0 from AllocateValue.
  uint32_t n = vr.Length / 3;
  uint32_t size = n + (n & 1u);
  auto* grey = static_cast<uint8_t*>(VR::AllocateValue(size));
  if (grey == nullptr) {
    DicomError(1, "VR:SetIf out of memory allocating %d bytes\n", size);
    return false;
  }
  const auto* rgb = static_cast<const uint8_t*>(vr.Data);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = rgb + size_t{3} * i;
    uint8_t r = p[0], g = p[1], b = p[2];
    // Pixel (10, 20, 30) becomes 255 when strict and 20 otherwise; (10, 10, 10) becomes 10 either
    // way.
    grey[i] = strict ? (r == g && g == b ? r : 255) : static_cast<uint8_t>((r + g + b) / 3);
  }
  auto items = std::move(vr.SQObjectArray);
  vr.Adopt(VR::ValueBuffer(reinterpret_cast<std::byte*>(grey)), size);
  vr.SQObjectArray = std::move(items);
  return true;
}

}  // namespace

// `source` must be a different element, since this value is freed before the source is read. A
// plain source replaces the value and drops this element's items; the source's items and type are
// not taken over. An empty source clears the value and still returns true.
bool VR::SetIf(const VR* source) {
  if (source == nullptr || source->Group != Group || source->Element != Element) return false;
  std::string_view command = source->text();
  if (source->Length < 4 || source->Data == nullptr || command.substr(0, 2) != "[[") {
    FreeValue();
    if (source->Length == 0 || source->Data == nullptr) {
      ReleaseMemory = 0;
      return true;
    }
    Data = AllocateValue(source->Length);
    if (Data == nullptr) {
      DicomError(1, "VR:SetIf out of memory allocating %d bytes\n", source->Length);
      return true;
    }
    std::memcpy(Data, source->Data, source->Length);
    Length = source->Length;
    ReleaseMemory = 1;
    return true;
  }
  // Commands arrive padded to even length: this one has 11 characters in 12 bytes, so the pad byte
  // is left out of the comparison.
  if (source->Length == 12 && command.substr(0, 11) == "[[FIX_TMS]]") {
    if (Length == 0 || Data == nullptr) return true;
    std::string fixed = FixTms(text());
    if (fixed.size() > Length) {
      // The repaired text can be one byte longer than an odd value: grow first.
      if (!Resize(static_cast<uint32_t>(fixed.size()))) return true;
    }
    std::memcpy(Data, fixed.data(), fixed.size());
    // A shorter result only lowers Length; the block keeps its size.
    Length = static_cast<uint32_t>(fixed.size());
    return true;
  }
  bool plus = source->Length == 20 && command == "[[RGB_TO_MONO_PLUS]]";
  bool mono = source->Length == 16 && command.substr(0, 15) == "[[RGB_TO_MONO]]";
  // An unknown text starting with "[[" changes nothing and is not stored as a value.
  if (!plus && !mono) return false;
  // The return value tells that the command was recognised, so a value too short for one pixel
  // also gives true.
  if (Length >= 3 && Data != nullptr) RgbToMono(*this, plus);
  return true;
}

}  // namespace tarvo
