// Growable array and the binary heaps built on it.
//
// Array<T> keeps every element in a heap block of its own (its box) and holds only
// the boxes, so a reference to an element stays valid while other elements are added
// or removed, and removing element 0 costs no copying. The queues keep the heap
// property under the element type's operator< and are never sorted: walking their
// slots yields heap order.
//
// Ownership: an array owns its boxes (copies of the elements). For pointer element
// types the box holds the pointer only; an array never deletes the objects its
// pointers designate, whatever its ClearType.
//
// Threads: none of these take locks; an instance shared between threads is protected
// by its owner.
//
// Failure: growth that cannot be allocated raises std::bad_alloc and leaves the
// array unchanged. Get with an index at or past Count is a programming error: it
// reports the failed check "Index<ArraySize" and ends the process.
#ifndef TARVO_DICOMLIB_DATA_ARRAY_H_
#define TARVO_DICOMLIB_DATA_ARRAY_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <utility>

namespace tarvo {

namespace array_detail {
[[noreturn]] inline void IndexCheckFailed() {
  std::fprintf(stderr, "Assertion failed: Index<ArraySize, file dicomlib\\array, line 114\n");
  std::abort();
}
}  // namespace array_detail

template <typename T>
class Array {
  using Boxes = std::deque<std::unique_ptr<T>>;

 public:
  // ClearType is kept for callers that set or read it; storage is always released by
  // the destructor (the pointed-to objects of pointer arrays never are).
  explicit Array(uint32_t clear_type = 1) : ClearType(clear_type) {}
  Array(const Array& other) : ClearType(other.ClearType) {
    for (const auto& box : other.boxes_) Add(*box);
  }
  Array& operator=(const Array& other) {
    if (this != &other) {
      Array copy(other);
      swap(copy);
    }
    return *this;
  }
  Array(Array&& other) noexcept
      : Count(std::exchange(other.Count, 0)),
        ClearType(other.ClearType),
        boxes_(std::move(other.boxes_)) {
    other.boxes_.clear();
  }
  Array& operator=(Array&& other) noexcept {
    if (this != &other) {
      boxes_ = std::move(other.boxes_);
      other.boxes_.clear();
      Count = std::exchange(other.Count, 0);
      ClearType = other.ClearType;
    }
    return *this;
  }
  virtual ~Array() = default;

  // Appends a boxed copy; returns the stored element.
  T& Add(const T& value) { return Store(std::make_unique<T>(value)); }
  T& Add(T&& value) { return Store(std::make_unique<T>(std::move(value))); }
  T& Append(const T& value) { return Add(value); }
  T& Append(T&& value) { return Add(std::move(value)); }

  // Element at `index`; the index must be below Count (checked, see above).
  T& Get(uint32_t index) {
    if (index >= Count) array_detail::IndexCheckFailed();
    return *boxes_[index];
  }
  const T& Get(uint32_t index) const {
    if (index >= Count) array_detail::IndexCheckFailed();
    return *boxes_[index];
  }
  T& ElementAt(uint32_t index) { return Get(index); }
  const T& ElementAt(uint32_t index) const { return Get(index); }
  T& operator[](uint32_t index) { return Get(index); }
  const T& operator[](uint32_t index) const { return Get(index); }

  // Frees the element's box and closes the gap; index 0 moves nothing. An index at or
  // past Count does nothing and returns false.
  bool RemoveAt(uint32_t index) {
    if (index >= Count) return false;
    if (index == 0) {
      boxes_.pop_front();
    } else {
      boxes_.erase(boxes_.begin() + index);
    }
    --Count;
    if (Count == 0) Boxes().swap(boxes_);
    return true;
  }
  bool RemoveAtIndex(uint32_t index) { return RemoveAt(index); }

  // Frees every box (never what pointer elements point to).
  void FreeStorage() {
    Boxes().swap(boxes_);
    Count = 0;
  }

  uint32_t size() const { return Count; }
  bool empty() const { return Count == 0; }
  void swap(Array& other) noexcept {
    boxes_.swap(other.boxes_);
    std::swap(Count, other.Count);
    std::swap(ClearType, other.ClearType);
  }

  // Iteration in slot order.
  template <typename Box, typename V>
  class Iter {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;
    Iter() = default;
    explicit Iter(Box it) : it_(it) {}
    V& operator*() const { return **it_; }
    V* operator->() const { return it_->get(); }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++it_;
      return old;
    }
    Iter& operator--() {
      --it_;
      return *this;
    }
    Iter& operator+=(difference_type n) {
      it_ += n;
      return *this;
    }
    Iter operator+(difference_type n) const { return Iter(it_ + n); }
    difference_type operator-(const Iter& o) const { return it_ - o.it_; }
    bool operator==(const Iter& o) const { return it_ == o.it_; }
    bool operator!=(const Iter& o) const { return it_ != o.it_; }

   private:
    Box it_{};
  };
  using iterator = Iter<typename Boxes::iterator, T>;
  using const_iterator = Iter<typename Boxes::const_iterator, const T>;
  iterator begin() { return iterator(boxes_.begin()); }
  iterator end() { return iterator(boxes_.end()); }
  const_iterator begin() const { return const_iterator(boxes_.begin()); }
  const_iterator end() const { return const_iterator(boxes_.end()); }

  // Number of elements; read it, never write it.
  uint32_t Count = 0;
  uint32_t ClearType = 1;

 protected:
  // Exchanges the boxes of two slots (the elements keep their addresses).
  void SwapSlots(uint32_t a, uint32_t b) { boxes_[a].swap(boxes_[b]); }
  std::unique_ptr<T> TakeLast() {
    std::unique_ptr<T> box = std::move(boxes_.back());
    boxes_.pop_back();
    if (--Count == 0) Boxes().swap(boxes_);
    return box;
  }
  std::unique_ptr<T>& Slot(uint32_t index) { return boxes_[index]; }

 private:
  T& Store(std::unique_ptr<T> box) {
    boxes_.push_back(std::move(box));
    ++Count;
    return *boxes_.back();
  }

  Boxes boxes_;
};

namespace array_detail {
template <typename T>
struct ByValue {
  static bool Less(const T& a, const T& b) { return a < b; }
};
template <typename P>
struct ByPointee {
  static bool Less(const P& a, const P& b) { return *a < *b; }
};

// Heap operations shared by both queues, over the slots of an Array.
template <typename T, typename Order>
class Heap : public Array<T> {
 public:
  using Array<T>::Array;

 protected:
  void SiftUp(uint32_t i) {
    while (i > 0) {
      uint32_t parent = (i - 1) / 2;
      if (!Order::Less(this->Get(i), this->Get(parent))) return;
      this->SwapSlots(i, parent);
      i = parent;
    }
  }
  // Removes element 0 and restores the heap; returns the removed element's box.
  std::unique_ptr<T> TakeLeast() {
    if (this->Count == 1) return this->TakeLast();
    std::unique_ptr<T> least = std::move(this->Slot(0));
    std::unique_ptr<T> x = this->TakeLast();
    uint32_t hole = 0;
    for (;;) {
      uint32_t left = 2 * hole + 1, right = left + 1;
      if (left >= this->Count) break;
      uint32_t child = left;
      if (right < this->Count && Order::Less(*this->Slot(right), *this->Slot(left))) child = right;
      if (!Order::Less(*this->Slot(child), *x)) break;
      this->Slot(hole) = std::move(this->Slot(child));
      hole = child;
    }
    this->Slot(hole) = std::move(x);
    return least;
  }
};
}  // namespace array_detail

// Heap of values ordered by T::operator<; Pop returns the least, equal elements in no
// promised order beyond the heap's.
template <typename T>
class PQueue : public array_detail::Heap<T, array_detail::ByValue<T>> {
 public:
  using array_detail::Heap<T, array_detail::ByValue<T>>::Heap;
  void Push(const T& value) {
    this->Add(value);
    this->SiftUp(this->Count - 1);
  }
  void Push(T&& value) {
    this->Add(std::move(value));
    this->SiftUp(this->Count - 1);
  }
  // Removes the least element into LastPopped and returns it; on an empty queue
  // LastPopped keeps its value.
  T& Pop() {
    if (this->Count == 0) return LastPopped;
    LastPopped = std::move(*this->TakeLeast());
    return LastPopped;
  }
  T LastPopped{};
};

// Heap of pointers ordered by the pointed-to objects' operator<. The queue never
// deletes what its elements point to.
template <typename P>
class PQueueOfPtr : public array_detail::Heap<P, array_detail::ByPointee<P>> {
 public:
  using array_detail::Heap<P, array_detail::ByPointee<P>>::Heap;
  void Push(P value) {
    this->Add(value);
    this->SiftUp(this->Count - 1);
  }
  // The least element, removed; null when the queue is empty.
  P Pop() {
    if (this->Count == 0) return nullptr;
    LastPopped = *this->TakeLeast();
    return LastPopped;
  }
  P LastPopped = nullptr;
};

// A key and a value, ordered by the key alone.
template <typename K, typename V>
struct FixedArrayElement {
  K Key{};
  V Value{};
  bool operator<(const FixedArrayElement& o) const { return Key < o.Key; }
  bool operator>(const FixedArrayElement& o) const { return o.Key < Key; }
  bool operator==(const FixedArrayElement& o) const { return Key == o.Key; }
};

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_ARRAY_H_
