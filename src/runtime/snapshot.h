// A value that many threads read while a few replace it: readers get a shared pointer to an
// immutable version and keep it as long as they like; writers build the next version and swap it
// in. Writers are applied one after the other.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tarvo {

template <typename T>
class Snapshot {
 public:
  Snapshot() : value_(std::make_shared<const T>()) {}

  [[nodiscard]] std::shared_ptr<const T> Get() const {
    std::lock_guard lock(read_lock_);
    return value_;
  }

  void Set(T value) {
    std::lock_guard writer(write_lock_);
    Swap(std::make_shared<const T>(std::move(value)));
  }

  // Applies `edit` to a copy of the current version and installs the copy.
  template <typename Edit>
  void Update(Edit&& edit) {
    std::lock_guard writer(write_lock_);
    auto next = std::make_shared<T>(*Get());
    edit(*next);
    Swap(std::move(next));
  }

 private:
  void Swap(std::shared_ptr<const T> next) {
    std::lock_guard lock(read_lock_);
    value_.swap(next);
    // The old version, if last, is released here, after the lock.
  }

  mutable std::mutex read_lock_;
  std::mutex write_lock_;
  std::shared_ptr<const T> value_;
};

}  // namespace tarvo
