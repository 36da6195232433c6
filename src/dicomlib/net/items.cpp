/*
 * Turns association items (presentation contexts, their answers, user information and its
 * sub-items) into wire bytes and back. Most writes go through WriteItem, which encodes the whole
 * item into memory and then sends and flushes it. Most reads take the type byte, the 3-byte rest
 * of the header and then the content, and decode from that memory, so nested items never touch the
 * stream. The Size methods also store Length, which the Encode methods shown here write out as it
 * stands, so Size has to run after the last change and before writing. ReadDynamic is the entry
 * point for a caller that has already taken the type byte.
 */
#include "dicomlib/net/items.h"

#include <algorithm>
#include <array>

#include "dicomlib/net/buffer.h"

namespace tarvo {

namespace net {

// Clearing first means that empty text leaves an empty UID, which counts as success.
bool SetUidText(UID& uid, std::string_view text) {
  uid.Clear();
  if (text.empty()) return true;  // an empty view may have no data pointer
  // A value may carry zero bytes (a padding NUL); it keeps exactly what was received.
  return uid.Set(text);
}

std::string_view UidText(const UID& uid) { return uid.view(); }

// Expects the type byte to be consumed already. The length is big-endian: bytes 01 2C give 300. A
// length of zero succeeds without a second read. If the header cannot be read, the outputs keep
// the caller's values; if the content cannot, it is still `length` bytes long.
bool ReadItemContent(Buffer& stream, std::uint8_t& reserved, std::uint16_t& length,
                     std::vector<std::uint8_t>& content) {
  std::array<std::uint8_t, 3> head{};
  if (!stream.Read(head.data(), 3)) return false;
  reserved = head[0];
  length = static_cast<std::uint16_t>((head[1] << 8) | head[2]);
  content.assign(length, 0);
  return length == 0 || stream.Read(content.data(), length);
}

bool SendBytes(Buffer& stream, const std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) stream.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return stream.Flush();
}

namespace {

template <typename Item>
bool WriteItem(const Item& item, Buffer& stream) {
  std::vector<std::uint8_t> bytes;
  WireWriter out(bytes);
  item.Encode(out);
  return SendBytes(stream, bytes);
}

// Reads the content of an item whose type byte has been taken, then decodes it.
template <typename Item>
bool ReadItemDynamic(Item& item, Buffer& stream) {
  std::uint8_t reserved = 0;
  std::uint16_t length = 0;
  std::vector<std::uint8_t> content;
  const bool received = ReadItemContent(stream, reserved, length, content);
  WireReader in(content);
  // Decoding runs even after a failed read, so the item may hold partly filled fields when the
  // result is false.
  const bool decoded = item.Decode(reserved, length, in);
  return received && decoded;
}

template <typename Item>
bool ReadItem(Item& item, Buffer& stream) {
  std::uint8_t type = 0;
  const bool got = stream.Read(&type, 1);
  // The type is stored as received and not compared with an expected value; a caller that cares
  // has to look at ItemType.
  item.ItemType = type;
  return ReadItemDynamic(item, stream) && got;
}

}  // namespace
}  // namespace net

using tarvo::net::WireReader;
using tarvo::net::WireWriter;

template <std::uint8_t kItemType>
bool UIDValuedItem<kItemType>::Write(Buffer& stream) {
  return tarvo::net::WriteItem(*this, stream);
}
template <std::uint8_t kItemType>
bool UIDValuedItem<kItemType>::Read(Buffer& stream) {
  return tarvo::net::ReadItem(*this, stream);
}
template <std::uint8_t kItemType>
bool UIDValuedItem<kItemType>::ReadDynamic(Buffer& stream) {
  return tarvo::net::ReadItemDynamic(*this, stream);
}
// The member templates are defined in this source file, so each item type used elsewhere needs an
// instantiation here, or its Read and Write calls do not link.
template class UIDValuedItem<0x10>;
template class UIDValuedItem<0x30>;
template class UIDValuedItem<0x40>;
template class UIDValuedItem<0x52>;
template class UIDValuedItem<0x55>;

// ---- PresentationContext ----

PresentationContext::PresentationContext(const AbstractSyntax& abstract,
                                         const TransferSyntax& transfer) {
  SetAbstractSyntax(abstract);
  AddTransferSyntax(transfer);
}

// Length leaves out the item's own 4-byte header, while the result includes it. The 4 added first
// is for the context ID and three reserved bytes. With an abstract syntax of 21 bytes and one
// transfer syntax of 21, Length is 46 and the result 50.
std::uint32_t PresentationContext::Size() {
  std::uint32_t length = AbsSyntax.Size() + 4;
  for (auto& transfer : TrnSyntax) length += transfer.Size();
  Length = static_cast<std::uint16_t>(length);
  return length + 4;
}

void PresentationContext::Encode(WireWriter& out) const {
  out.U8(ItemType);
  out.U8(Reserved1);
  out.U16(Length);
  out.U8(PresentationContextID);
  out.U8(Reserved2);
  out.U8(Reserved3);
  out.U8(Reserved4);
  AbsSyntax.Encode(out);
  for (const auto& transfer : TrnSyntax) transfer.Encode(out);
}

bool PresentationContext::Decode(std::uint8_t reserved, std::uint16_t length, WireReader& in) {
  Reserved1 = reserved;
  Length = length;
  PresentationContextID = in.U8();
  Reserved2 = in.U8();
  Reserved3 = in.U8();
  Reserved4 = in.U8();
  if (!in.ok()) return false;
  bool good = true;
  bool first = true;
  // The first sub-item is the abstract syntax and every later one a transfer syntax, whatever
  // their type bytes say.
  while (in.Remaining() > 0) {
    const std::uint8_t type = in.U8();
    const std::uint8_t sub_reserved = in.U8();
    const std::uint16_t sub_length = in.U16();
    if (!in.ok() || sub_length > in.Remaining()) return false;  // overruns the item
    WireReader sub = in.Sub(sub_length);
    if (first) {
      AbsSyntax.ItemType = type;
      // The call stands before `&& good` so that a sub-item is decoded even when an earlier one
      // failed; the other order would skip it.
      good = AbsSyntax.Decode(sub_reserved, sub_length, sub) && good;
      first = false;
    } else {
      TransferSyntax transfer;
      transfer.ItemType = type;
      good = transfer.Decode(sub_reserved, sub_length, sub) && good;
      // Transfer syntaxes are appended to those the object already holds.
      TrnSyntax.push_back(transfer);
    }
  }
  // An abstract syntax is required, but a context without transfer syntaxes still decodes
  // successfully.
  return good && !first;
}

bool PresentationContext::Write(Buffer& stream) {
  return tarvo::net::WriteItem(*this, stream) && !TrnSyntax.empty();
}
bool PresentationContext::Read(Buffer& stream) { return tarvo::net::ReadItem(*this, stream); }
bool PresentationContext::ReadDynamic(Buffer& stream) {
  return tarvo::net::ReadItemDynamic(*this, stream);
}

// ---- PresentationContextAccept ----

std::uint32_t PresentationContextAccept::Size() {
  // Without a transfer syntax only the four fixed bytes follow the header: Length 4, 8 in all.
  // With one of 21 bytes, Length is 25 and the result 29.
  if (!TransferSyntaxPresent) {
    Length = 4;
    return 8;
  }
  Length = static_cast<std::uint16_t>(TrnSyntax.Size() + 4);
  return Length + 4u;
}

void PresentationContextAccept::Encode(WireWriter& out) const {
  out.U8(ItemType);
  out.U8(Reserved1);
  out.U16(Length);
  out.U8(PresentationContextID);
  out.U8(Reserved2);
  out.U8(Result);
  out.U8(Reserved4);
  if (TransferSyntaxPresent) TrnSyntax.Encode(out);
}

bool PresentationContextAccept::Decode(std::uint8_t reserved, std::uint16_t length,
                                       WireReader& in) {
  Reserved1 = reserved;
  Length = length;
  PresentationContextID = in.U8();
  Reserved2 = in.U8();
  Result = in.U8();
  Reserved4 = in.U8();
  if (!in.ok()) return false;
  // Presence follows from the bytes left after the four fixed ones, not from Result, so a rejected
  // context may come with or without a transfer syntax.
  TransferSyntaxPresent = in.Remaining() > 0;
  if (!TransferSyntaxPresent) return true;
  TrnSyntax.ItemType = in.U8();
  const std::uint8_t sub_reserved = in.U8();
  const std::uint16_t sub_length = in.U16();
  if (!in.ok() || sub_length > in.Remaining()) return false;
  WireReader sub = in.Sub(sub_length);
  return TrnSyntax.Decode(sub_reserved, sub_length, sub);  // bytes after it are passed over
}

bool PresentationContextAccept::Write(Buffer& stream) {
  return tarvo::net::WriteItem(*this, stream);
}
bool PresentationContextAccept::Read(Buffer& stream) { return tarvo::net::ReadItem(*this, stream); }
bool PresentationContextAccept::ReadDynamic(Buffer& stream) {
  return tarvo::net::ReadItemDynamic(*this, stream);
}

// ---- MaximumSubLength ----

void MaximumSubLength::Encode(WireWriter& out) const {
  out.U8(ItemType);
  out.U8(Reserved1);
  out.U16(Length);
  out.U32(MaximumLength);
}
bool MaximumSubLength::Write(Buffer& stream) { return tarvo::net::WriteItem(*this, stream); }
bool MaximumSubLength::Read(Buffer& stream) {
  std::uint8_t type = 0;
  stream.Read(&type, 1);
  return ReadDynamic(stream);
}
// This item has a fixed size, so the reserved byte, 2-byte length and 4-byte value are taken in
// one read without a content buffer.
bool MaximumSubLength::ReadDynamic(Buffer& stream) {
  std::array<std::uint8_t, 7> bytes{};
  const bool got = stream.Read(bytes.data(), 7);
  WireReader in(bytes);
  Reserved1 = in.U8();
  Length = in.U16();
  MaximumLength = in.U32();
  return got;
}

// ---- SCPSCURoleSelect ----

std::uint32_t SCPSCURoleSelect::Size() {
  const auto uid_length = static_cast<std::uint16_t>(tarvo::net::UidText(SOPClassUID).size());
  Length = static_cast<std::uint16_t>(uid_length + 4);
  return uid_length + 8u;
}

void SCPSCURoleSelect::Encode(WireWriter& out) const {
  const auto text = tarvo::net::UidText(SOPClassUID);
  // The type is a constant because UserInformation encodes roles directly, without passing through
  // Write, which sets ItemType.
  out.U8(0x54);
  out.U8(Reserved1);
  out.U16(Length);
  out.U16(static_cast<std::uint16_t>(text.size()));
  out.Text(text);
  out.U8(SCURole);
  out.U8(SCPRole);
}

bool SCPSCURoleSelect::Decode(std::uint8_t reserved, std::uint16_t length, WireReader& in) {
  Reserved1 = reserved;
  Length = length;
  const std::uint16_t uid_length = in.U16();
  auto bytes = in.Bytes(uid_length);
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const bool value_ok = tarvo::net::SetUidText(SOPClassUID, text);
  SCURole = in.U8();
  SCPRole = in.U8();
  return value_ok && in.ok();
}

bool SCPSCURoleSelect::Write(Buffer& stream) {
  ItemType = 0x54;
  return tarvo::net::WriteItem(*this, stream);
}
bool SCPSCURoleSelect::Read(Buffer& stream) { return tarvo::net::ReadItem(*this, stream); }
bool SCPSCURoleSelect::ReadDynamic(Buffer& stream) {
  return tarvo::net::ReadItemDynamic(*this, stream);
}

// ---- UserInformation ----

std::uint32_t UserInformation::Size() {
  MaxSubLength.Size();
  std::uint32_t length = ImpClass.Size() + 8;
  if (VersionPresent) length += ImpVersion.Size();
  for (auto& role : RoleSelections) length += role.Size();
  Length = static_cast<std::uint16_t>(length);
  // Length covers what Encode writes. The result also adds the bytes that the last Decode counted
  // but did not put into the encoded fields, such as received roles.
  return length + 4 + UnkeptByteCount;
}

void UserInformation::Encode(WireWriter& out) const {
  out.U8(ItemType);
  out.U8(Reserved1);
  out.U16(Length);
  MaxSubLength.Encode(out);
  ImpClass.Encode(out);
  for (const auto& role : RoleSelections) role.Encode(out);
  if (VersionPresent) ImpVersion.Encode(out);
}

bool UserInformation::Decode(std::uint8_t reserved, std::uint16_t length, WireReader& in) {
  Reserved1 = reserved;
  Length = length;
  // Results of an earlier Decode are reset here. RoleSelections, the roles to send, is left alone;
  // received ones go to ReceivedRoles.
  VersionPresent = 0;
  UnkeptByteCount = 0;
  ReceivedRoles.clear();
  bool good = true;
  while (in.Remaining() > 0) {
    const std::size_t start = in.Remaining();
    const std::uint8_t type = in.U8();
    if (type != 0x51 && type != 0x52 && type != 0x54 && type != 0x55) {
      // An unknown sub-item ends the item: its rest is passed over.
      UnkeptByteCount += static_cast<std::uint32_t>(start);
      in.Skip(in.Remaining());
      break;
    }
    const std::uint8_t sub_reserved = in.U8();
    const std::uint16_t sub_length = in.U16();
    if (!in.ok() || sub_length > in.Remaining()) return false;  // overruns the item
    WireReader sub = in.Sub(sub_length);
    switch (type) {
      case 0x51:
        MaxSubLength.Reserved1 = sub_reserved;
        MaxSubLength.MaximumLength = sub.U32();
        MaxSubLength.Length = 4;
        break;
      case 0x52:
        good = ImpClass.Decode(sub_reserved, sub_length, sub) && good;
        break;
      case 0x55:
        good = ImpVersion.Decode(sub_reserved, sub_length, sub) && good;
        VersionPresent = 1;
        break;
      case 0x54: {
        SCPSCURoleSelect role;
        good = role.Decode(sub_reserved, sub_length, sub) && good;
        // SCPSCURole ends up holding the last role received, while ReceivedRoles keeps every one
        // in order of arrival.
        SCPSCURole = role;
        ReceivedRoles.push_back(role);
        // The 4 is the sub-item's header: a role with length 21 adds 25.
        UnkeptByteCount += sub_length + 4u;
        break;
      }
    }
  }
  return good;
}

bool UserInformation::Write(Buffer& stream) { return tarvo::net::WriteItem(*this, stream); }
bool UserInformation::Read(Buffer& stream) { return tarvo::net::ReadItem(*this, stream); }
bool UserInformation::ReadDynamic(Buffer& stream) {
  return tarvo::net::ReadItemDynamic(*this, stream);
}

}  // namespace tarvo
