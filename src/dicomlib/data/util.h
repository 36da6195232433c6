// Small helpers of the toolkit: byte packing, local time and the shared ID counter.
#ifndef TARVO_DICOMLIB_DATA_UTIL_H_
#define TARVO_DICOMLIB_DATA_UTIL_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>

namespace tarvo {

inline bool Pack16(uint8_t high, uint8_t low, uint16_t& out) {
  out = static_cast<uint16_t>(high << 8 | low);
  return true;
}
inline bool Unpack16(uint16_t value, uint8_t& high, uint8_t& low) {
  high = static_cast<uint8_t>(value >> 8);
  low = static_cast<uint8_t>(value);
  return true;
}
constexpr uint16_t SwapBytes16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }
constexpr uint32_t SwapBytes32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
inline bool CopyBytes(void* dest, const void* src, size_t count) {
  if (count) std::memmove(dest, src, count);
  return true;
}
inline bool ZeroBytes(void* dest, size_t count) {
  if (count) std::memset(dest, 0, count);
  return true;
}
inline bool SpaceFill(void* dest, size_t count) {
  if (count) std::memset(dest, ' ', count);
  return true;
}
inline size_t TextLength(const char* text) { return text ? std::strlen(text) : 0; }
inline int32_t ClampNonNegative(const char* /*text*/, int32_t length) {
  return length < 0 ? 0 : length;
}

// Little-endian reads and writes of unaligned values.
inline uint16_t LoadLE16(const void* p) {
  uint8_t b[2];
  std::memcpy(b, p, 2);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}
inline uint32_t LoadLE32(const void* p) {
  uint8_t b[4];
  std::memcpy(b, p, 4);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
inline void StoreLE16(void* p, uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  std::memcpy(p, b, 2);
}
inline void StoreLE32(void* p, uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  std::memcpy(p, b, 4);
}

// The local time of `*time` in a buffer of the calling thread, overwritten by the
// thread's next call; null when the conversion fails.
std::tm* LocalTime(const int64_t* time);

// The process-wide counter of message and presentation-context IDs; starts at 1 and
// is never reset. Any thread may draw at any time; no two draws return the same
// counter state.
class IDCounter {
 public:
  // The counter's value, then adds 1 (message IDs).
  uint32_t Next() { return value_.fetch_add(1, std::memory_order_relaxed); }
  // The counter when odd, else the counter + 1; the counter is left at that + 1
  // (presentation context IDs).
  uint32_t NextOdd() {
    uint32_t current = value_.load(std::memory_order_relaxed);
    uint32_t odd;
    do {
      odd = current | 1u;
    } while (!value_.compare_exchange_weak(current, odd + 1, std::memory_order_relaxed));
    return odd;
  }
  uint32_t Peek() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> value_{1};
};

extern IDCounter SharedIDCounter;

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_UTIL_H_
