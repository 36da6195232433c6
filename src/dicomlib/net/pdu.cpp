/*
 * Turns the association and control PDUs into bytes and back. When an association PDU is written,
 * Size runs first because Encode only copies out the lengths that Size stored; the finished bytes
 * then leave through SendBytes. When reading, Read takes the type byte and ReadDynamic the rest,
 * so a caller that has already consumed the type goes straight to ReadDynamic. Association PDUs
 * are read whole into memory and decoded there item by item, while control PDUs keep at most four
 * content bytes and discard what follows.
 */
#include "dicomlib/net/pdu.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "dicomlib/net/buffer.h"

namespace tarvo {

namespace net {

bool Discard(Buffer& stream, std::uint64_t count) {
  std::array<std::uint8_t, 16384> scratch;
  while (count > 0) {
    // The minimum is taken in 64 bits, so a large count is not truncated before the comparison. A
    // count of 40000 is read as 16384, 16384 and 7232.
    const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, scratch.size()));
    if (!stream.Read(scratch.data(), part)) return false;
    count -= part;
  }
  return true;
}

void SetAETitle(char (&field)[17], const char* title) {
  // All 16 bytes are padded first, so a short or null title needs no further filling: "AB" becomes
  // two letters and 14 pad bytes.
  std::memset(field, PadAEWithZeros.load(std::memory_order_relaxed) ? 0 : ' ', 16);
  field[16] = 0;
  if (!title) return;
  std::memcpy(field, title, strnlen(title, 16));
}

bool ReadPDUHeader(Buffer& stream, std::uint8_t& reserved, std::uint32_t& length) {
  std::array<std::uint8_t, 5> head{};
  const bool got = stream.Read(head.data(), 5);
  // Both outputs are assigned even when the read failed, so the result must be tested before the
  // length is used.
  WireReader in(head);
  reserved = in.U8();
  length = in.U32();
  return got;
}

namespace {

// Reads the fixed 4-byte content of a control PDU after its type byte. A peer that gives
// another length has its bytes consumed all the same, so the stream stays in step.
bool ReadFixedPDU(Buffer& stream, std::uint8_t& reserved, std::uint32_t& length,
                  std::array<std::uint8_t, 4>& content) {
  content.fill(0);
  if (!ReadPDUHeader(stream, reserved, length)) return false;
  // Past this limit nothing more is consumed, so the stream is no longer at a PDU boundary.
  if (length > kMaxAssociatePDULength) return false;
  // A length of 10 keeps 4 bytes and discards 6; a length of 2 leaves the last two content bytes
  // zero.
  const std::uint32_t kept = std::min<std::uint32_t>(length, 4);
  if (kept > 0 && !stream.Read(content.data(), kept)) return false;
  return Discard(stream, length - kept);
}

bool SendFixedPDU(Buffer& stream, std::uint8_t type, std::array<std::uint8_t, 4> content) {
  std::vector<std::uint8_t> bytes;
  WireWriter out(bytes);
  out.U8(type);
  out.U8(0);
  out.U32(4);
  out.Bytes(content);
  return SendBytes(stream, bytes);
}

}  // namespace
}  // namespace net

using tarvo::net::WireReader;
using tarvo::net::WireWriter;

// ---- A-ASSOCIATE-RQ and -AC ----

AAssociateBase::AAssociateBase(std::uint8_t type) : PDUType(type) {
  // The title arrays have no initializer; a null title still fills them with padding.
  SetCalledAETitle(nullptr);
  SetCallingAETitle(nullptr);
}

AAssociateBase::AAssociateBase(std::uint8_t type, const char* calling, const char* called)
    : PDUType(type) {
  SetCallingAETitle(calling);
  SetCalledAETitle(called);
}

// 68 is the fixed part after the 6-byte PDU header: 2 + 2 for version and reserved, 16 + 16 for
// the titles, 32 reserved. The item Size calls also store the lengths that Encode sends.
std::uint32_t AAssociateBase::SizeCommon() { return 68 + AppContext.Size() + UserInfo.Size(); }

void AAssociateBase::EncodeFixed(WireWriter& out) const {
  out.U8(PDUType);
  out.U8(Reserved1);
  out.U32(Length);
  out.U16(ProtocolVersion);
  out.U16(Reserved2);
  // Only the 16 padded characters go out; the terminating zero at index 16 stays in memory.
  out.Bytes({reinterpret_cast<const std::uint8_t*>(CalledAETitle), 16});
  out.Bytes({reinterpret_cast<const std::uint8_t*>(CallingAETitle), 16});
  out.Bytes(Reserved3);
}

namespace {

// Decodes the fixed part and the items of an A-ASSOCIATE PDU held in `in` (its content after
// the PDU length). `on_item` gets each item's type, reserved byte, length and content reader
// and returns false for an item type it does not know, which ends the PDU.
template <typename OnItem>
bool DecodeAssociate(AAssociateBase& pdu, WireReader& in, OnItem&& on_item) {
  pdu.ProtocolVersion = in.U16();
  pdu.Reserved2 = in.U16();
  auto called = in.Bytes(16);
  auto calling = in.Bytes(16);
  auto reserved = in.Bytes(32);
  // Must come before the copies below, which take 16, 16 and 32 bytes without looking at the span
  // sizes.
  if (!in.ok()) return false;
  std::memcpy(pdu.CalledAETitle, called.data(), 16);
  std::memcpy(pdu.CallingAETitle, calling.data(), 16);
  pdu.CalledAETitle[16] = pdu.CallingAETitle[16] = 0;
  std::memcpy(pdu.Reserved3, reserved.data(), 32);
  bool good = true;
  // Gives one item to its reader; false for a type that this PDU does not carry.
  auto dispatch = [&](std::uint8_t type, std::uint8_t reserved, std::uint16_t length,
                      WireReader& content) {
    if (type == 0x10) {
      // Decode stands left of the && so that an item is still decoded after an earlier one was
      // refused; the other order would skip it.
      good = pdu.AppContext.Decode(reserved, length, content) && good;
      return true;
    }
    if (type == 0x50) {
      good = pdu.UserInfo.Decode(reserved, length, content) && good;
      return true;
    }
    return on_item(type, reserved, length, content);
  };
  while (in.Remaining() > 0) {
    const std::uint8_t type = in.U8();
    const std::uint8_t item_reserved = in.U8();
    const std::uint16_t length = in.U16();
    if (!in.ok() || length > in.Remaining()) {
      // The item overruns the PDU: keep what came before and what of it is there.
      WireReader rest = in.Sub(in.Remaining());
      // An item that claims 100 bytes with 40 left is decoded from those 40, and the PDU still
      // reports false.
      dispatch(type, item_reserved, static_cast<std::uint16_t>(rest.Remaining()), rest);
      return false;
    }
    WireReader content = in.Sub(length);
    if (!dispatch(type, item_reserved, length, content)) {
      in.Skip(in.Remaining());  // an unknown item ends the PDU; the items before it stay
      break;
    }
  }
  return good;
}

bool ReadAssociate(AAssociateBase& pdu, Buffer& stream, std::vector<std::uint8_t>& body) {
  // Cleared first so that a reused object does not keep the mark of an earlier PDU when this read
  // fails.
  pdu.Received = false;
  std::uint8_t reserved = 0;
  std::uint32_t length = 0;
  if (!tarvo::net::ReadPDUHeader(stream, reserved, length)) return false;
  pdu.Reserved1 = reserved;
  pdu.Length = length;
  // Checked before the allocation, so the peer's length field cannot demand more than 1 MiB; less
  // than 68 could not hold the fixed part.
  if (length < 68 || length > tarvo::net::kMaxAssociatePDULength) return false;
  body.assign(length, 0);
  if (!stream.Read(body.data(), length)) return false;
  pdu.Received = true;
  return true;
}

}  // namespace

// Length excludes the 6-byte PDU header, while the returned size includes it. The loop takes
// references because each context stores its own length.
std::uint32_t AAssociateRQ::Size() {
  std::uint32_t length = SizeCommon();
  for (auto& context : PresentationContexts) length += context.Size();
  Length = length;
  return length + 6;
}

void AAssociateRQ::Encode(WireWriter& out) const {
  EncodeFixed(out);
  AppContext.Encode(out);
  for (const auto& context : PresentationContexts) context.Encode(out);
  UserInfo.Encode(out);
}

bool AAssociateRQ::Write(Buffer& stream) {
  Size();
  std::vector<std::uint8_t> bytes;
  WireWriter out(bytes);
  Encode(out);
  return tarvo::net::SendBytes(stream, bytes);
}

// Contexts are appended to those already present, so reusing the object for a new request needs
// ClearPresentationContexts first.
bool AAssociateRQ::Decode(WireReader& in) {
  bool contexts_good = true;
  const bool good = DecodeAssociate(
      *this, in,
      [&](std::uint8_t type, std::uint8_t reserved, std::uint16_t length, WireReader& content) {
        if (type != 0x20) return false;
        PresentationContext context;
        contexts_good = context.Decode(reserved, length, content) && contexts_good;
        // A context that failed to decode is kept too; only the final result tells of the failure.
        PresentationContexts.push_back(std::move(context));
        return true;
      });
  return good && contexts_good;
}

bool AAssociateRQ::ReadDynamic(Buffer& stream) {
  std::vector<std::uint8_t> body;
  if (!ReadAssociate(*this, stream, body)) return false;
  WireReader in(body);
  return Decode(in);
}

bool AAssociateRQ::Read(Buffer& stream) {
  stream.Read(&PDUType, 1);
  return ReadDynamic(stream);
}

std::uint32_t AAssociateAC::Size() {
  std::uint32_t length = SizeCommon();
  for (auto& answer : PresentationContextAccepts) length += answer.Size();
  Length = length;
  return length + 6;
}

void AAssociateAC::Encode(WireWriter& out) const {
  EncodeFixed(out);
  AppContext.Encode(out);
  for (const auto& answer : PresentationContextAccepts) answer.Encode(out);
  UserInfo.Encode(out);
}

bool AAssociateAC::Write(Buffer& stream) {
  Size();
  std::vector<std::uint8_t> bytes;
  WireWriter out(bytes);
  Encode(out);
  return tarvo::net::SendBytes(stream, bytes);
}

bool AAssociateAC::Decode(WireReader& in) {
  PresentationContextAccepts.clear();
  bool answers_good = true;
  const bool good = DecodeAssociate(
      *this, in,
      [&](std::uint8_t type, std::uint8_t reserved, std::uint16_t length, WireReader& content) {
        if (type != 0x21) return false;
        PresentationContextAccept answer;
        answers_good = answer.Decode(reserved, length, content) && answers_good;
        PresentationContextAccepts.push_back(answer);
        return true;
      });
  return good && answers_good;
}

bool AAssociateAC::ReadDynamic(Buffer& stream) {
  // Cleared before the read so that a failed one leaves no answers from an earlier PDU. Decode
  // clears again for callers that start from bytes in memory.
  PresentationContextAccepts.clear();
  std::vector<std::uint8_t> body;
  if (!ReadAssociate(*this, stream, body)) return false;
  WireReader in(body);
  return Decode(in);
}

bool AAssociateAC::Read(Buffer& stream) {
  stream.Read(&PDUType, 1);
  return ReadDynamic(stream);
}

// ---- fixed-size control PDUs ----

bool AAssociateRJ::Write(Buffer& stream) {
  Length = 4;
  return tarvo::net::SendFixedPDU(stream, PDUType, {Reserved2, Result, Source, Reason});
}
bool AAssociateRJ::ReadDynamic(Buffer& stream) {
  std::array<std::uint8_t, 4> content{};
  const bool got = tarvo::net::ReadFixedPDU(stream, Reserved1, Length, content);
  // The fields are assigned whatever the outcome; if the header could not be read, all four become
  // 0.
  Reserved2 = content[0];
  Result = content[1];
  Source = content[2];
  Reason = content[3];
  return got;
}
bool AAssociateRJ::Read(Buffer& stream) {
  stream.Read(&PDUType, 1);
  return ReadDynamic(stream);
}

namespace {
// Most significant byte first: 0x01020304 gives 1, 2, 3, 4.
std::array<std::uint8_t, 4> BigEndian(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
std::uint32_t FromBigEndian(const std::array<std::uint8_t, 4>& b) {
  // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
  // more would not fit after shifting by 24.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}
}  // namespace

bool ReleasePDU::Write(Buffer& stream) {
  Length = 4;
  // Sends four zero bytes whatever Reserved2 holds, so a value received earlier is not echoed.
  return tarvo::net::SendFixedPDU(stream, PDUType, BigEndian(0));
}
bool ReleasePDU::ReadDynamic(Buffer& stream) {
  std::array<std::uint8_t, 4> content{};
  const bool got = tarvo::net::ReadFixedPDU(stream, Reserved1, Length, content);
  Reserved2 = FromBigEndian(content);
  return got;
}
bool ReleasePDU::Read(Buffer& stream) {
  stream.Read(&PDUType, 1);
  return ReadDynamic(stream);
}

bool AAbortRQ::Write(Buffer& stream) {
  Length = 4;
  // Reset in the object as well, so the member matches what is sent.
  Source = 0;
  return tarvo::net::SendFixedPDU(stream, PDUType, {Reserved2, Reserved3, Source, Reason});
}
bool AAbortRQ::ReadDynamic(Buffer& stream) {
  std::array<std::uint8_t, 4> content{};
  const bool got = tarvo::net::ReadFixedPDU(stream, Reserved1, Length, content);
  Reserved2 = content[0];
  Reserved3 = content[1];
  // Index 2, the peer's source byte, is not stored; Source is set to 0 instead.
  Reason = content[3];
  Source = 0;
  return got;
}
bool AAbortRQ::Read(Buffer& stream) {
  stream.Read(&PDUType, 1);
  return ReadDynamic(stream);
}

}  // namespace tarvo
