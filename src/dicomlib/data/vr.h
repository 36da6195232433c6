// One DICOM data element in memory.
//
// A VR has a tag (Group, Element), a value of Length bytes at Data and, for a sequence,
// its items. Its value is either owned (ReleaseMemory 1: a block from AllocateValue,
// released with FreeValueBytes) or borrowed (ReleaseMemory 0: the bytes belong to
// someone else, who keeps them alive for as long as the element points at them; a
// shared keep-alive may be attached with Share, so that a value can rest inside a
// larger received buffer without a copy). Values of the multi-byte numeric types are
// held little endian whatever the transfer syntax; others keep the stream's order.
//
// Sequence items are always owned: destroying or resetting the element deletes every
// item and the item array.
//
// Threads: a VR is used by one thread at a time.
// Failure: a value that cannot be allocated is reported through DicomError at level 1
// and the element is left without a value (Data null, Length 0).
#ifndef TARVO_DICOMLIB_DATA_VR_H_
#define TARVO_DICOMLIB_DATA_VR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "dicomlib/data/array.h"

namespace tarvo {

class DICOMDataObject;

// The two VR letters as one number, first letter in the high byte ("UL" is 0x554C).
constexpr uint16_t MakeTypeCode(char first, char second) {
  return static_cast<uint16_t>((static_cast<uint8_t>(first) << 8) | static_cast<uint8_t>(second));
}
constexpr uint16_t MakeTypeCode(std::string_view letters) {
  return letters.size() < 2 ? 0 : MakeTypeCode(letters[0], letters[1]);
}

// Named type codes: vrtype::UL etc.
namespace vrtype {
inline constexpr uint16_t AE = MakeTypeCode("AE");
inline constexpr uint16_t AS = MakeTypeCode("AS");
inline constexpr uint16_t AT = MakeTypeCode("AT");
inline constexpr uint16_t CS = MakeTypeCode("CS");
inline constexpr uint16_t DA = MakeTypeCode("DA");
inline constexpr uint16_t DS = MakeTypeCode("DS");
inline constexpr uint16_t DT = MakeTypeCode("DT");
inline constexpr uint16_t FD = MakeTypeCode("FD");
inline constexpr uint16_t FL = MakeTypeCode("FL");
inline constexpr uint16_t IS = MakeTypeCode("IS");
inline constexpr uint16_t LO = MakeTypeCode("LO");
inline constexpr uint16_t LT = MakeTypeCode("LT");
inline constexpr uint16_t OB = MakeTypeCode("OB");
inline constexpr uint16_t OD = MakeTypeCode("OD");
inline constexpr uint16_t OF = MakeTypeCode("OF");
inline constexpr uint16_t OL = MakeTypeCode("OL");
inline constexpr uint16_t OV = MakeTypeCode("OV");
inline constexpr uint16_t OW = MakeTypeCode("OW");
inline constexpr uint16_t PN = MakeTypeCode("PN");
inline constexpr uint16_t SH = MakeTypeCode("SH");
inline constexpr uint16_t SL = MakeTypeCode("SL");
inline constexpr uint16_t SQ = MakeTypeCode("SQ");
inline constexpr uint16_t SS = MakeTypeCode("SS");
inline constexpr uint16_t ST = MakeTypeCode("ST");
inline constexpr uint16_t SV = MakeTypeCode("SV");
inline constexpr uint16_t TM = MakeTypeCode("TM");
inline constexpr uint16_t UC = MakeTypeCode("UC");
inline constexpr uint16_t UI = MakeTypeCode("UI");
inline constexpr uint16_t UL = MakeTypeCode("UL");
inline constexpr uint16_t UN = MakeTypeCode("UN");
inline constexpr uint16_t UR = MakeTypeCode("UR");
inline constexpr uint16_t US = MakeTypeCode("US");
inline constexpr uint16_t UT = MakeTypeCode("UT");
inline constexpr uint16_t UV = MakeTypeCode("UV");
}  // namespace vrtype

// The items of a sequence element, in order. The owning VR deletes them.
using SequenceItems = Array<DICOMDataObject*>;

class VR {
 public:
  // Releases an owned value block.
  struct ValueDeleter {
    void operator()(void* p) const;
  };
  using ValueBuffer = std::unique_ptr<std::byte, ValueDeleter>;

  // A zero-filled block of `size` bytes for a value (null on failure, nothing
  // reported). Blocks handed to an element with ReleaseMemory 1 come from here.
  static void* AllocateValue(size_t size);
  static void FreeValueBytes(void* data);
  static ValueBuffer NewValue(size_t size) {
    return ValueBuffer(static_cast<std::byte*>(AllocateValue(size)));
  }
  // As NewValue, but the contents are left as the allocator gives them: for a value whose
  // every byte is written at once (a copy of received or read bytes).
  static ValueBuffer NewValueForOverwrite(size_t size);

  VR() = default;
  // An element of `length` made even; with `allocate`, an owned zeroed value of that
  // size (none for 0). Without it Data stays null but Length holds the even length.
  VR(uint16_t group, uint16_t element, uint32_t length, bool allocate);
  // Wraps `data` (Length exactly `length`, odd stays odd). The element owns it
  // (release true) or only borrows it (release false); an owned block must come from
  // AllocateValue.
  VR(uint16_t group, uint16_t element, uint32_t length, void* data, bool release = true);
  ~VR();
  VR(VR&& other) noexcept;
  VR& operator=(VR&& other) noexcept;
  VR(const VR&) = delete;
  VR& operator=(const VR&) = delete;

  // A new element holding a copy of `bytes` (odd sizes padded with 0) and `type`.
  static std::unique_ptr<VR> Copy(uint16_t group, uint16_t element,
                                  std::span<const std::byte> bytes, uint16_t type = 0);
  // A new element holding `text`, padded to even length with `pad` when odd.
  static std::unique_ptr<VR> Text(uint16_t group, uint16_t element, std::string_view text,
                                  uint16_t type = 0, char pad = ' ');

  // Frees the value as the destructor does (for a VR held by value); leaves the
  // element without value or items.
  void FreeValue();
  // FreeValue, then ReleaseMemory 0. Group, Element and TypeCode stay. True.
  bool Reset();
  // Replaces the value by a new owned block of `size` made even (the contents are
  // zero) and drops the items. False, with the element empty, when out of memory.
  bool ReAlloc(uint32_t size);
  // Changes the value's size to `size` keeping its first bytes (a borrowed value is
  // copied into an owned block first); grows in place where the allocator can.
  // Items stay. False, value unchanged, when out of memory.
  bool Resize(uint32_t size);
  // Takes an owned block as the value (Length exactly `length`).
  void Adopt(ValueBuffer value, uint32_t length);
  // Points at bytes that `keep_alive` keeps valid (borrowed, ReleaseMemory 0).
  void Share(std::shared_ptr<const void> keep_alive, void* data, uint32_t length);

  // The value handed over whole, leaving the element without value (items stay). An
  // owned block is the caller's to release with FreeValueBytes; a borrowed one stays
  // valid while `keep_alive` (may be null: the lender's own promise) is held.
  struct Detached {
    void* data = nullptr;
    uint32_t length = 0;
    bool owned = false;
    std::shared_ptr<const void> keep_alive;
  };
  Detached Detach();

  // The value read as an unsigned little-endian number from its first 4 (8) bytes or
  // fewer; 0 without a value.
  uint32_t GetUINT() const;
  uint64_t GetUINT64() const;

  // Replaces this element's value from `source` when the tags match, or runs the
  // command the source's value names ("[[FIX_TMS]]", "[[RGB_TO_MONO]]",
  // "[[RGB_TO_MONO_PLUS]]"). True when changed or a command was recognised.
  bool SetIf(const VR* source);

  // Reverses the bytes of each unit of the value by type (8: FD OD OV SV UV; 4: FL OF
  // OL SL UL; 2: AT OW SS US); other types are left as they are. A remainder shorter
  // than a unit stays.
  void SwapByteOrder();

  // The value as bytes or text (empty without a value).
  std::span<const std::byte> bytes() const {
    return Data ? std::span<const std::byte>(static_cast<const std::byte*>(Data), Length)
                : std::span<const std::byte>();
  }
  std::span<std::byte> bytes() {
    return Data ? std::span<std::byte>(static_cast<std::byte*>(Data), Length)
                : std::span<std::byte>();
  }
  std::string_view text() const {
    return Data ? std::string_view(static_cast<const char*>(Data), Length) : std::string_view();
  }
  bool empty() const { return Data == nullptr || Length == 0; }
  bool IsSequence() const { return SQObjectArray != nullptr; }

  // Appends an item, creating the item array on first use; the element owns it.
  void AddItem(std::unique_ptr<DICOMDataObject> item);

  bool operator<(const VR& o) const { return Key() < o.Key(); }
  bool operator>(const VR& o) const { return Key() > o.Key(); }
  bool operator==(const VR& o) const { return Key() == o.Key(); }
  uint32_t Key() const { return static_cast<uint32_t>(Group) << 16 | Element; }

  uint16_t Group = 0;
  uint16_t Element = 0;
  uint32_t Length = 0;
  void* Data = nullptr;
  uint32_t ReleaseMemory = 1;
  std::unique_ptr<SequenceItems> SQObjectArray;
  uint16_t TypeCode = 0;

 private:
  void DeleteItems();
  std::shared_ptr<const void> keep_alive_;
};

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_VR_H_
