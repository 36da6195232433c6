/*
 * Plays the far end of a link from memory, so that code written against Buffer can run without a
 * socket. A test loads `input`, usually with bytes from the builders below, and lets a PDU read
 * them, or lets a PDU write and compares `sent`. The builders nest: UidItem makes the sub-items
 * that ContextItem wraps, Join strings items together, and AssociatePDU puts the fixed fields in
 * front. They compute their length fields from well-formed content, so a test that needs malformed
 * input edits the finished vector.
 */
#pragma once
// A byte stream for tests of the association layer: what is sent is kept in `sent`, and what
// is received comes from `input`, in pieces of at most `chunk` bytes, then end of data.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "dicomlib/net/buffer.h"

namespace tarvo {

class TestStream : public Buffer {
 public:
  // Order 2 is big-endian, the order in which PDU lengths and numbers travel.
  TestStream() {
    SetIncomingByteOrder(2);
    SetOutgoingByteOrder(2);
  }
  explicit TestStream(std::vector<std::uint8_t> bytes) : TestStream() { input = std::move(bytes); }

  // With 10 bytes of input and a `chunk` of 7, large requests return 7, then 3, then -1.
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
    // A failed send still counts in `sends` but leaves nothing in `sent`.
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
  // The highest byte goes first: 0x1234 with width 2 gives 0x12, 0x34. Bits above `width` bytes
  // are dropped.
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void PutText(std::vector<std::uint8_t>& out, const char* text) {
  out.insert(out.end(), text, text + std::strlen(text));
}

// The content of an A-ASSOCIATE PDU after its 6-byte header: protocol version, titles,
// reserved bytes, then `items`.
inline std::vector<std::uint8_t> AssociatePDU(int type, const std::vector<std::uint8_t>& items) {
  std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(type), 0};
  // The fixed part takes 68 bytes: 2 + 2 + 16 + 16 + 32. The 6 header bytes are not counted.
  PutBE(pdu, 68 + items.size(), 4);
  PutBE(pdu, 1, 2);
  PutBE(pdu, 0, 2);
  PutText(pdu, "CALLED          ");
  PutText(pdu, "CALLING         ");
  pdu.insert(pdu.end(), 32, 0);
  pdu.insert(pdu.end(), items.begin(), items.end());
  return pdu;
}

inline std::vector<std::uint8_t> UidItem(int type, const std::string& text) {
  std::vector<std::uint8_t> item{static_cast<std::uint8_t>(type), 0};
  // The length leaves out the 4-byte item header, and no pad is added: "1.2.3" gives length 5 and
  // 9 bytes in all.
  PutBE(item, text.size(), 2);
  item.insert(item.end(), text.begin(), text.end());
  return item;
}

inline std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<std::uint8_t> ContextItem(int id, const std::string& abstract,
                                             std::initializer_list<std::string> transfers) {
  // These four bytes belong to the counted content. With two 17-character UIDs it is 4 + 21 + 21 =
  // 46 bytes.
  std::vector<std::uint8_t> content{static_cast<std::uint8_t>(id), 0, 0, 0};
  auto a = UidItem(0x30, abstract);
  content.insert(content.end(), a.begin(), a.end());
  for (const auto& t : transfers) {
    auto ts = UidItem(0x40, t);
    content.insert(content.end(), ts.begin(), ts.end());
  }
  std::vector<std::uint8_t> item{0x20, 0};
  PutBE(item, content.size(), 2);
  item.insert(item.end(), content.begin(), content.end());
  return item;
}

inline std::vector<std::uint8_t> UserInfoItem(const std::vector<std::uint8_t>& subitems) {
  std::vector<std::uint8_t> item{0x50, 0};
  PutBE(item, subitems.size(), 2);
  item.insert(item.end(), subitems.begin(), subitems.end());
  return item;
}

inline std::vector<std::uint8_t> MaxLengthItem(std::uint32_t max) {
  std::vector<std::uint8_t> item{0x51, 0, 0, 4};
  PutBE(item, max, 4);
  return item;
}

}  // namespace tarvo
