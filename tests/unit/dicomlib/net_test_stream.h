#pragma once
// A byte stream for tests of the association layer: what is sent is kept in `sent`, and what
// is received comes from `input`, in pieces of at most `chunk` bytes, then end of data.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "dicomlib/net/buffer.h"

class TestStream : public Buffer {
 public:
  TestStream() {
    SetIncomingByteOrder(2);
    SetOutgoingByteOrder(2);
  }
  explicit TestStream(std::vector<std::uint8_t> bytes) : TestStream() { input = std::move(bytes); }

  std::int32_t ReceiveRaw(std::uint8_t* into, std::uint32_t max) override {
    ++receives;
    if (position >= input.size()) return -1;
    const auto n = std::min<std::size_t>({max, input.size() - position, chunk});
    std::memcpy(into, input.data() + position, n);
    position += n;
    return static_cast<std::int32_t>(n);
  }
  bool SendRaw(const std::uint8_t* data, std::uint32_t count) override {
    ++sends;
    if (fail_sends) return false;
    sent.insert(sent.end(), data, data + count);
    return true;
  }
  // Bytes not yet taken by the raw read nor queued.
  std::size_t Unread() const { return input.size() - position + GetIncomingCount(); }

  std::vector<std::uint8_t> input;
  std::size_t position = 0;
  std::size_t chunk = 1 << 20;
  std::vector<std::uint8_t> sent;
  bool fail_sends = false;
  int sends = 0;
  int receives = 0;
};

inline std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Appends a big-endian number of `width` bytes.
inline void PutBE(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void PutText(std::vector<std::uint8_t>& out, const char* text) {
  out.insert(out.end(), text, text + std::strlen(text));
}
