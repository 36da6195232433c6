#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// The shm name: one leading '/', no other '/'.
std::optional<std::string> ShmName(std::string_view name) {
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty() || name.size() > 250 || name == "." || name == "..") {
    errno = EINVAL;
    return std::nullopt;
  }
  for (const char c : name) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
    if (!fits) {
      errno = EINVAL;
      return std::nullopt;
    }
  }
  return "/" + std::string(name);
}

std::byte* Map(int fd, std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return data == MAP_FAILED ? nullptr : static_cast<std::byte*>(data);
}

}  // namespace

std::optional<SharedMemory> SharedMemory::Create(std::string_view name, std::size_t size) {
  auto shm_name = ShmName(name);
  if (!shm_name) return std::nullopt;
  if (size == 0) {
    errno = EINVAL;
    return std::nullopt;
  }
  UniqueFd fd(::shm_open(shm_name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::nullopt;
  std::byte* data = nullptr;
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) == 0) data = Map(fd.get(), size);
  if (!data) {
    const int error = errno;
    ::shm_unlink(shm_name->c_str());
    errno = error;
    return std::nullopt;
  }
  return SharedMemory(std::move(*shm_name), data, size, true);
}

std::optional<SharedMemory> SharedMemory::Open(std::string_view name) {
  auto shm_name = ShmName(name);
  if (!shm_name) return std::nullopt;
  UniqueFd fd(::shm_open(shm_name->c_str(), O_RDWR | O_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  if (info.st_size <= 0) {
    errno = ENODATA;
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  std::byte* data = Map(fd.get(), size);
  if (!data) return std::nullopt;
  return SharedMemory(std::move(*shm_name), data, size, false);
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : name_(std::move(other.name_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      owner_(std::exchange(other.owner_, false)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Release();
    name_ = std::move(other.name_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

SharedMemory::~SharedMemory() { Release(); }

void SharedMemory::Release() {
  if (data_) ::munmap(data_, size_);
  if (owner_) ::shm_unlink(name_.c_str());
  data_ = nullptr;
  size_ = 0;
  owner_ = false;
}

std::optional<std::uint32_t> ReadSharedMemoryWord(std::string_view name) {
  const auto region = SharedMemory::Open(name);
  if (!region || region->bytes().size() < sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t word = 0;
  std::memcpy(&word, region->bytes().data(), sizeof word);
  return word;
}

}  // namespace platform
