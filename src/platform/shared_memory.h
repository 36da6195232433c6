#pragma once

// Named shared memory (POSIX shm) that another process opens by name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// A mapped region. The creator removes the name when it is destroyed; a process that
// only opened it leaves the name alone. Move-only.
class SharedMemory {
 public:
  // Creates a new region of `size` bytes (zero-filled); fails when the name exists.
  // Names are made of letters, digits, '_', '-' and '.'; a leading '/' is optional.
  [[nodiscard]] static std::optional<SharedMemory> Create(std::string_view name, std::size_t size);
  // Maps an existing region whole.
  [[nodiscard]] static std::optional<SharedMemory> Open(std::string_view name);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  [[nodiscard]] std::span<std::byte> bytes() const { return {data_, size_}; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  SharedMemory(std::string name, std::byte* data, std::size_t size, bool owner)
      : name_(std::move(name)), data_(data), size_(size), owner_(owner) {}
  void Release();

  std::string name_;
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  bool owner_ = false;
};

// The first four bytes of the named region, in this machine's byte order; nullopt when
// it does not exist or is shorter.
[[nodiscard]] std::optional<std::uint32_t> ReadSharedMemoryWord(std::string_view name);

}  // namespace platform
