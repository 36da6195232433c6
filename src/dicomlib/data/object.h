// The container of data elements: data sets, command sets, query identifiers and
// stored images.
//
// An object lives in two phases. While building, elements are pushed in any order,
// looked up, deleted and given sequence items. The first Pop starts the popping
// phase: the object hands out every element in ascending tag order, each group
// preceded by a fresh group length element (gggg,0000) of type UL, until Pop returns
// null and the object is empty and building again. While popping, Push,
// PushSequenceItem, DeleteVR and the setters refuse and look-ups find nothing.
//
// Ownership: Push takes the element it accepts (a refused element stays with the
// caller); Pop hands its element to the caller; GetVR and iteration only lend.
// Destroying an object deletes every element still in it, sequence items included.
// An element whose tag is already present is kept as a second one: GetVR returns the
// first pushed, Pop hands out both in the order they were pushed.
//
// Group lengths are computed when a group starts popping, from the elements as they
// are then: the bytes the group takes in implicit VR little endian (8-byte headers,
// even values; sequences and items of undefined length with their delimiters; the
// group length elements of items are not counted, since they are not written).
//
// Threads: an object takes no locks and is used by one thread at a time.
#ifndef TARVO_DICOMLIB_DATA_OBJECT_H_
#define TARVO_DICOMLIB_DATA_OBJECT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicomlib/data/tags.h"
#include "dicomlib/data/vr.h"

namespace tarvo {

// The deepest nesting of sequences and items that the decoders read, and that scripts may
// build: every walk over an object (copies, encoders, dumps, destruction) recurses at most
// this deep.
inline constexpr std::uint32_t kMaxSequenceDepth = 128;

// The elements of one group, in ascending element order (equal tags in push order).
class VRGroupPQueue {
 public:
  explicit VRGroupPQueue(uint16_t group) : Group(group) {}
  virtual ~VRGroupPQueue() = default;

  // Adds the element; false (element kept by the caller) when it is of another group.
  bool Push(std::unique_ptr<VR>&& vr);
  // The element with the least Element, or null when empty.
  std::unique_ptr<VR> Pop();
  // A new (Group,0000) UL element holding Length(); remembered in GroupLengthVR.
  std::unique_ptr<VR> MakeGroupLengthVR();

  // Encoded length of what is left in the group (see the object's contract).
  uint32_t Length() const;
  uint32_t Count() const { return static_cast<uint32_t>(elements_.size() - next_); }
  bool empty() const { return Count() == 0; }

  bool operator<(const VRGroupPQueue& o) const { return Group < o.Group; }
  bool operator>(const VRGroupPQueue& o) const { return Group > o.Group; }
  bool operator==(const VRGroupPQueue& o) const { return Group == o.Group; }

  const uint16_t Group;
  // The group length element last made; not owned (it went to the caller of Pop).
  const VR* GroupLengthVR = nullptr;

 private:
  friend class DICOMObject;
  std::vector<std::unique_ptr<VR>> elements_;  // sorted; [next_, end) are live
  size_t next_ = 0;
};

class DICOMDataObject;

class DICOMObject {
 public:
  DICOMObject() = default;
  virtual ~DICOMObject();
  DICOMObject(const DICOMObject&) = delete;
  DICOMObject& operator=(const DICOMObject&) = delete;
  DICOMObject(DICOMObject&& other) noexcept;
  DICOMObject& operator=(DICOMObject&& other) noexcept;

  // Appends `item` to the sequence of the element pushed last; the element then owns
  // it. False (item kept by the caller) while popping or when nothing was pushed
  // since the last delete.
  virtual bool PushSequenceItem(std::unique_ptr<DICOMDataObject>&& item);
  // Takes the element (moved from on success). An undefined length (0xFFFFFFFF)
  // becomes 0; a group length element is deleted and true returned. False while
  // popping: `vr` is left as it was.
  virtual bool Push(std::unique_ptr<VR>&& vr);
  // The next element in ascending tag order, group length elements included; null
  // when exhausted (the object is then empty and building again).
  virtual std::unique_ptr<VR> Pop();
  // Deletes every element. True.
  virtual bool Reset();

  // The first element with the tag, lent; null when none or while popping.
  VR* GetVR(uint16_t group, uint16_t element);
  const VR* GetVR(uint16_t group, uint16_t element) const;
  VR* GetVR(Tag t) { return GetVR(t.group, t.element); }
  const VR* GetVR(Tag t) const { return GetVR(t.group, t.element); }

  // Removes and deletes the first element with the key's tag (the key may be the
  // object's own element; it is gone after a true result). False when absent or
  // while popping.
  bool DeleteVR(const VR* key);
  bool DeleteVR(uint16_t group, uint16_t element);
  bool DeleteVR(Tag t) { return DeleteVR(t.group, t.element); }
  // Removes the first element with the tag and hands it to the caller; null when
  // absent or while popping.
  std::unique_ptr<VR> TakeVR(uint16_t group, uint16_t element);
  std::unique_ptr<VR> TakeVR(Tag t) { return TakeVR(t.group, t.element); }

  // Removes every element of group 0002.
  void RemoveMetaGroup();

  bool Popping() const { return popping_; }
  bool empty() const;
  // Number of elements held (group length elements excluded).
  uint32_t ElementCount() const;
  // Bytes the whole object takes in implicit VR little endian with a group length
  // element per group (what a command encoder writes).
  uint32_t Length() const;

  // Readers; an empty element (absent, Length 0 or no Data) reads as 0 / "".
  uint8_t GetByte(uint16_t group, uint16_t element) const;
  // First byte for a 1-byte value, else the first two bytes little endian.
  uint16_t GetUINT16(uint16_t group, uint16_t element) const;
  uint32_t GetUINT(uint16_t group, uint16_t element) const;
  uint64_t GetUINT64(uint16_t group, uint16_t element) const;
  // The text value as a decimal integer (leading blanks, a sign; the 32-bit limits
  // on overflow; 0 without digits). At most 12 characters are read.
  int32_t GetInteger(uint16_t group, uint16_t element) const;
  // At most `max` characters of the value, stopping at a NUL.
  std::string GetString(uint16_t group, uint16_t element, uint32_t max = 0xFFFFFFFF) const;
  uint16_t GetUINT16(Tag t) const { return GetUINT16(t.group, t.element); }
  uint32_t GetUINT(Tag t) const { return GetUINT(t.group, t.element); }
  int32_t GetInteger(Tag t) const { return GetInteger(t.group, t.element); }
  std::string GetString(Tag t, uint32_t max = 0xFFFFFFFF) const {
    return GetString(t.group, t.element, max);
  }

  // Sets the text (odd lengths padded with a space when `pad`, else a NUL),
  // replacing the first element with the tag or adding one of `type`. Returns 2
  // added, 1 replaced, 0 nothing set (popping, out of memory).
  int SetStringVR(uint16_t group, uint16_t element, std::string_view text, uint16_t type = 0,
                  bool pad = true);
  int SetStringVR(Tag t, std::string_view text, uint16_t type = 0, bool pad = true) {
    return SetStringVR(t.group, t.element, text, type, pad);
  }

  // Iteration over the elements in ascending tag order (no group length elements)
  // while building. Do not change an element's Group or Element through it.
  template <typename Obj, typename V>
  class Iter {
   public:
    using value_type = VR;
    using difference_type = std::ptrdiff_t;
    using reference = V&;
    Iter() = default;
    Iter(Obj* obj, size_t g, size_t e) : obj_(obj), g_(g), e_(e) { Settle(); }
    V& operator*() const { return *obj_->groups_[g_]->elements_[e_]; }
    V* operator->() const { return &**this; }
    Iter& operator++() {
      ++e_;
      Settle();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iter& o) const { return g_ == o.g_ && e_ == o.e_; }
    bool operator!=(const Iter& o) const { return !(*this == o); }

   private:
    void Settle() {
      while (g_ < obj_->groups_.size()) {
        const auto& group = *obj_->groups_[g_];
        if (e_ < group.next_) e_ = group.next_;
        if (e_ < group.elements_.size()) return;
        ++g_;
        e_ = 0;
      }
      e_ = 0;
    }
    Obj* obj_ = nullptr;
    size_t g_ = 0, e_ = 0;
  };
  using iterator = Iter<DICOMObject, VR>;
  using const_iterator = Iter<const DICOMObject, const VR>;
  iterator begin() { return popping_ ? end() : iterator(this, 0, 0); }
  iterator end() { return iterator(this, groups_.size(), 0); }
  const_iterator begin() const { return popping_ ? end() : const_iterator(this, 0, 0); }
  const_iterator end() const { return const_iterator(this, groups_.size(), 0); }

 protected:
  VRGroupPQueue* FindGroup(uint16_t group) const;
  // The first element with the tag, its group and index; null while popping.
  VR* Find(uint16_t group, uint16_t element, VRGroupPQueue** in = nullptr,
           size_t* index = nullptr) const;
  // Runs an allocating setter step: refuses while popping.
  bool Building() const { return !popping_; }

 private:
  // Groups in ascending group order; while popping, [pop_group_, end) are left.
  std::vector<std::unique_ptr<VRGroupPQueue>> groups_;
  size_t pop_group_ = 0;
  bool in_group_ = false;  // popping: the group at pop_group_ has begun
  bool popping_ = false;
  VR* last_vr_ = nullptr;  // target of PushSequenceItem
};

class DICOMDataObject : public DICOMObject {
 public:
  DICOMDataObject() = default;
  ~DICOMDataObject() override = default;
  DICOMDataObject(DICOMDataObject&&) noexcept = default;
  DICOMDataObject& operator=(DICOMDataObject&&) noexcept = default;

  // Numeric setters: replace the value of an existing element of the setter's size
  // (4, 2, 2 bytes) or add one of `type`. Returns 2 added, 1 replaced, 0 nothing set
  // (an existing element of another size, popping, out of memory).
  int SetUL(uint16_t group, uint16_t element, uint32_t value, uint16_t type = vrtype::UL);
  int SetUS(uint16_t group, uint16_t element, uint16_t value, uint16_t type = vrtype::US);
  // Two bytes: the value's low byte, then 0.
  int SetUSByte(uint16_t group, uint16_t element, uint32_t value, uint16_t type = vrtype::US);
  int SetUL(Tag t, uint32_t value, uint16_t type = vrtype::UL) {
    return SetUL(t.group, t.element, value, type);
  }
  int SetUS(Tag t, uint16_t value, uint16_t type = vrtype::US) {
    return SetUS(t.group, t.element, value, type);
  }
  int SetUSByte(Tag t, uint32_t value, uint16_t type = vrtype::US) {
    return SetUSByte(t.group, t.element, value, type);
  }

  // Applies VR::SetIf with `source` to every element, descending into the items of
  // elements it did not change. Always false (the result carries nothing).
  bool SetIfAll(const VR* source);

 private:
  int SetNumber(uint16_t group, uint16_t element, const uint8_t* bytes, uint32_t size,
                uint16_t type);
};

class DICOMCommandObject : public DICOMObject {
 public:
  DICOMCommandObject() = default;
  ~DICOMCommandObject() override = default;
  DICOMCommandObject(DICOMCommandObject&&) noexcept = default;
  DICOMCommandObject& operator=(DICOMCommandObject&&) noexcept = default;
};

// A deep copy of every element of `source` (values, TypeCode, sequence items); the
// source is unchanged. Null source gives null. A value that cannot be allocated is
// reported (level 1) and that element of the copy has no value.
std::unique_ptr<DICOMDataObject> CloneDICOMObject(const DICOMObject* source);

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_OBJECT_H_
