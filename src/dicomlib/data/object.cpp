/*
 * Keeps elements in two sorted levels, groups by number and elements within their group, so that
 * look-ups are binary searches. Pop drains this through two cursors, pop_group_ across the groups
 * and next_ inside one, leaving null slots behind them; the searching methods therefore refuse
 * while popping_ is set. last_vr_ borrows the element pushed last and is cleared wherever that
 * element could go away. The size functions recurse through sequence items, and their sums become
 * the group length values that Pop hands out.
 */
#include "dicomlib/data/object.h"

#include <algorithm>
#include <utility>

#include "dicomlib/data/error.h"
#include "dicomlib/data/util.h"

namespace tarvo {

namespace {

constexpr uint32_t kHeader = 8;  // implicit VR element, item or delimiter header

uint64_t EncodedSize(const DICOMObject& object);

// Bytes one element takes in implicit VR little endian.
uint64_t EncodedSize(const VR& vr) {
  uint64_t size = kHeader;
  if (!vr.SQObjectArray) return size + vr.Length + (vr.Length & 1u);
  const bool pixels = vr.Group == tag::PixelData.group && vr.Element == tag::PixelData.element;
  for (const DICOMDataObject* item : *vr.SQObjectArray) {
    if (item == nullptr) continue;
    // Fragments are written as bare items; other items get an item header and an
    // item delimiter around their elements.
    size += EncodedSize(*item) + (pixels ? 0 : 2 * kHeader);
  }
  // A sequence of one item holding one 4-byte value takes 8 + (12 + 16) + 8 = 44 bytes.
  return size + kHeader;  // sequence delimiter
}

uint64_t EncodedSize(const DICOMObject& object) {
  uint64_t size = 0;
  for (const VR& vr : object) size += EncodedSize(vr);
  return size;
}

// Sums run in 64 bits and saturate here, so that an oversized object does not wrap round to a
// small length.
uint32_t Clamp32(uint64_t n) { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n); }

struct ByElement {
  bool operator()(const std::unique_ptr<VR>& a, uint16_t e) const { return a->Element < e; }
  bool operator()(uint16_t e, const std::unique_ptr<VR>& a) const { return e < a->Element; }
};

}  // namespace

// ---- VRGroupPQueue ----------------------------------------------------------------

bool VRGroupPQueue::Push(std::unique_ptr<VR>&& vr) {
  if (!vr || vr->Group != Group) return false;
  auto& list = elements_;
  // Decoders push in ascending order: appending is the common case.
  auto at = (list.empty() || list.back()->Element <= vr->Element)
                ? list.end()
                : std::upper_bound(list.begin() + next_, list.end(), vr->Element, ByElement());
  // upper_bound places a duplicate after its equals, which keeps push order: 0x0010 pushed into
  // 0x0008, 0x0010, 0x0020 lands at index 2. The search starts at next_ because the popped slots
  // before it are null.
  list.insert(at, std::move(vr));
  return true;
}

std::unique_ptr<VR> VRGroupPQueue::Pop() {
  if (next_ >= elements_.size()) return nullptr;
  std::unique_ptr<VR> vr = std::move(elements_[next_++]);
  if (next_ == elements_.size()) {
    elements_.clear();
    next_ = 0;
  }
  return vr;
}

uint32_t VRGroupPQueue::Length() const {
  uint64_t size = 0;
  for (size_t i = next_; i < elements_.size(); ++i) size += EncodedSize(*elements_[i]);
  return Clamp32(size);
}

// The new element is not put in the list, so Length() does not count it. DICOMObject::Pop calls
// this before it takes anything from the group, so the whole group is measured.
std::unique_ptr<VR> VRGroupPQueue::MakeGroupLengthVR() {
  auto vr = std::make_unique<VR>(Group, 0, 4, true);
  vr->TypeCode = vrtype::UL;
  if (vr->Data) StoreLE32(vr->Data, Length());
  GroupLengthVR = vr.get();
  return vr;
}

// ---- DICOMObject ------------------------------------------------------------------

DICOMObject::~DICOMObject() = default;

// Elements live on the heap, so the last_vr_ taken over still points to the right one. The source
// is left empty and building.
DICOMObject::DICOMObject(DICOMObject&& other) noexcept
    : groups_(std::move(other.groups_)),
      pop_group_(std::exchange(other.pop_group_, 0)),
      in_group_(std::exchange(other.in_group_, false)),
      popping_(std::exchange(other.popping_, false)),
      last_vr_(std::exchange(other.last_vr_, nullptr)) {
  other.groups_.clear();
}

DICOMObject& DICOMObject::operator=(DICOMObject&& other) noexcept {
  if (this != &other) {
    groups_ = std::move(other.groups_);
    other.groups_.clear();
    pop_group_ = std::exchange(other.pop_group_, 0);
    in_group_ = std::exchange(other.in_group_, false);
    popping_ = std::exchange(other.popping_, false);
    last_vr_ = std::exchange(other.last_vr_, nullptr);
  }
  return *this;
}

// Dereferences the groups it probes, so callers must first rule out popping, when finished groups
// are null.
VRGroupPQueue* DICOMObject::FindGroup(uint16_t group) const {
  auto it = std::lower_bound(groups_.begin(), groups_.end(), group,
                             [](const auto& g, uint16_t n) { return g->Group < n; });
  return it != groups_.end() && (*it)->Group == group ? it->get() : nullptr;
}

VR* DICOMObject::Find(uint16_t group, uint16_t element, VRGroupPQueue** in, size_t* index) const {
  if (popping_) return nullptr;
  VRGroupPQueue* g = FindGroup(group);
  if (g == nullptr) return nullptr;
  auto it = std::lower_bound(g->elements_.begin(), g->elements_.end(), element, ByElement());
  if (it == g->elements_.end() || (*it)->Element != element) return nullptr;
  if (in) *in = g;
  if (index) *index = static_cast<size_t>(it - g->elements_.begin());
  return it->get();
}

bool DICOMObject::Push(std::unique_ptr<VR>&& vr) {
  if (popping_ || !vr) return false;
  if (vr->Length == 0xFFFFFFFFu) vr->Length = 0;
  // Returns before last_vr_ is touched, so a following PushSequenceItem still goes to the element
  // pushed before this one.
  if (vr->Element == 0) {
    vr.reset();  // group lengths are recomputed when popping
    return true;
  }
  VRGroupPQueue* group = FindGroup(vr->Group);
  if (group == nullptr) {
    auto at = std::lower_bound(groups_.begin(), groups_.end(), vr->Group,
                               [](const auto& g, uint16_t n) { return g->Group < n; });
    group = groups_.insert(at, std::make_unique<VRGroupPQueue>(vr->Group))->get();
  }
  // Taken before the move empties `vr`; the address stays good because a growing list moves
  // pointers, not elements.
  last_vr_ = vr.get();
  group->Push(std::move(vr));
  return true;
}

// Each call resumes where the last one stopped. An object holding (0008,0018) and (0010,0010)
// gives (0008,0000), (0008,0018), (0010,0000), (0010,0010), then null, and only that null makes it
// accept elements again.
std::unique_ptr<VR> DICOMObject::Pop() {
  if (!popping_) {
    if (groups_.empty()) return nullptr;
    popping_ = true;
    pop_group_ = 0;
    in_group_ = false;
    last_vr_ = nullptr;
  }
  while (pop_group_ < groups_.size()) {
    VRGroupPQueue& group = *groups_[pop_group_];
    if (!in_group_) {
      in_group_ = true;
      if (!group.empty()) return group.MakeGroupLengthVR();
    }
    if (auto vr = group.Pop()) return vr;
    // Frees the group at once but keeps its slot, so the indexes of later groups hold;
    // ElementCount and Length test for this null.
    groups_[pop_group_].reset();
    ++pop_group_;
    in_group_ = false;
  }
  groups_.clear();
  pop_group_ = 0;
  popping_ = false;
  return nullptr;
}

bool DICOMObject::Reset() {
  groups_.clear();
  pop_group_ = 0;
  in_group_ = false;
  popping_ = false;
  last_vr_ = nullptr;
  return true;
}

bool DICOMObject::PushSequenceItem(std::unique_ptr<DICOMDataObject>&& item) {
  if (popping_ || last_vr_ == nullptr || !item) return false;
  last_vr_->AddItem(std::move(item));
  return true;
}

VR* DICOMObject::GetVR(uint16_t group, uint16_t element) { return Find(group, element); }

const VR* DICOMObject::GetVR(uint16_t group, uint16_t element) const {
  return Find(group, element);
}

std::unique_ptr<VR> DICOMObject::TakeVR(uint16_t group, uint16_t element) {
  VRGroupPQueue* g = nullptr;
  size_t index = 0;
  if (Find(group, element, &g, &index) == nullptr) return nullptr;
  std::unique_ptr<VR> vr = std::move(g->elements_[index]);
  g->elements_.erase(g->elements_.begin() + static_cast<std::ptrdiff_t>(index));
  if (g->elements_.empty()) {
    auto it =
        std::find_if(groups_.begin(), groups_.end(), [g](const auto& p) { return p.get() == g; });
    groups_.erase(it);
  }
  // Cleared even when another element was taken, so PushSequenceItem refuses until the next Push
  // rather than risk a dangling target.
  last_vr_ = nullptr;
  return vr;
}

bool DICOMObject::DeleteVR(uint16_t group, uint16_t element) {
  return TakeVR(group, element) != nullptr;
}

bool DICOMObject::DeleteVR(const VR* key) {
  if (key == nullptr) return false;
  const uint16_t group = key->Group, element = key->Element;  // key may be ours
  return DeleteVR(group, element);
}

void DICOMObject::RemoveMetaGroup() {
  if (popping_) return;
  auto it = std::find_if(groups_.begin(), groups_.end(),
                         [](const auto& g) { return g->Group == 0x0002; });
  if (it == groups_.end()) return;
  groups_.erase(it);
  last_vr_ = nullptr;
}

// While popping, begin() equals end(), so this is true even with elements left; ElementCount still
// counts those.
bool DICOMObject::empty() const { return begin() == end(); }

uint32_t DICOMObject::ElementCount() const {
  uint32_t n = 0;
  for (const auto& g : groups_) n += g ? g->Count() : 0;
  return n;
}

uint32_t DICOMObject::Length() const {
  uint64_t size = 0;
  for (const auto& g : groups_) {
    // The 12 bytes are the group length element, an 8-byte header and a 4-byte value: a group with
    // one 4-byte element adds 12 + 12 = 24.
    if (g && !g->empty()) size += 12 + g->Length();
  }
  return Clamp32(size);
}

// ---- copying ----------------------------------------------------------------------

namespace {

std::unique_ptr<VR> CloneVR(const VR& source) {
  std::unique_ptr<VR> copy;
  if (source.SQObjectArray) {
    copy = std::make_unique<VR>(source.Group, source.Element, 0, false);
    copy->SQObjectArray = std::make_unique<SequenceItems>();
    for (const DICOMDataObject* item : *source.SQObjectArray) {
      copy->SQObjectArray->Add(CloneDICOMObject(item).release());
    }
  } else {
    copy = VR::Copy(source.Group, source.Element, source.bytes());
  }
  // Set here for both branches, since neither way of making the copy is given the type.
  copy->TypeCode = source.TypeCode;
  return copy;
}

}  // namespace

std::unique_ptr<DICOMDataObject> CloneDICOMObject(const DICOMObject* source) {
  if (source == nullptr) return nullptr;
  auto copy = std::make_unique<DICOMDataObject>();
  // Iteration runs in tag order, so each Push appends and duplicates keep their order. A source
  // that is popping iterates as empty and gives an empty copy.
  for (const VR& vr : *source) copy->Push(CloneVR(vr));
  return copy;
}

}  // namespace tarvo
