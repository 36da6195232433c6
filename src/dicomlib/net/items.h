#pragma once
// Items and sub-items of the A-ASSOCIATE-RQ and -AC PDUs: the application context, the
// presentation contexts of a request and of an answer with their abstract and transfer syntax
// sub-items, and the user information item with its maximum length, implementation and role
// selection sub-items.
//
// Every item sizes itself (`Size`, which stores the lengths that `Write` sends), writes itself
// (`Write`, one send) and reads itself (`Read` from its type byte, `ReadDynamic` after it).
// Decoding works on bytes that have fully arrived (`Decode` over a WireReader holding exactly
// the item's content), so the wire lengths alone decide where an item ends. A value longer than
// 64 characters is consumed and refused: the item keeps an empty value and reports false.

#include <cstdint>
#include <string_view>
#include <vector>

#include "dicomlib/data/uid.h"
#include "dicomlib/net/wire.h"

namespace tarvo {

class Buffer;

namespace net {
// The text of a UID value (its length, not its terminating zero).
std::string_view UidText(const UID& uid);
// Sets `uid` to `text`; a text of more than 64 characters leaves it empty and gives false.
bool SetUidText(UID& uid, std::string_view text);
// Reads the whole of an item's content that follows its 16-bit length: the length-prefixed
// bytes are taken from `stream` into `content`. False when the link failed.
bool ReadItemContent(Buffer& stream, std::uint8_t& reserved, std::uint16_t& length,
                     std::vector<std::uint8_t>& content);
// Appends `bytes` to the stream and sends everything queued. False when the send failed.
bool SendBytes(Buffer& stream, const std::vector<std::uint8_t>& bytes);
}  // namespace net

// An item whose content is one UID (or, for the implementation version, a short text).
template <std::uint8_t kItemType>
class UIDValuedItem {
 public:
  UIDValuedItem() = default;
  explicit UIDValuedItem(const UID& uid) { Set(uid); }
  explicit UIDValuedItem(const char* text) { Set(text); }

  void Set(const UID& uid) { Value = uid; }
  void Set(const char* text) {
    if (text) tarvo::net::SetUidText(Value, text);
  }
  std::string_view Text() const { return tarvo::net::UidText(Value); }

  std::uint32_t Size() {
    Length = static_cast<std::uint16_t>(Text().size());
    return Length + 4u;
  }
  void Encode(tarvo::net::WireWriter& out) const {
    out.U8(ItemType);
    out.U8(Reserved1);
    out.U16(Length);
    out.Text(Text().substr(0, Length));
  }
  // The content of the item (after its 4-byte header), `length` bytes in `in`.
  bool Decode(std::uint8_t reserved, std::uint16_t length, tarvo::net::WireReader& in) {
    Reserved1 = reserved;
    Length = length;
    auto bytes = in.Bytes(length);
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return tarvo::net::SetUidText(Value, text) && in.ok();
  }
  bool Write(Buffer& stream);
  bool Read(Buffer& stream);
  bool ReadDynamic(Buffer& stream);

  std::uint8_t ItemType = kItemType;
  std::uint8_t Reserved1 = 0;
  std::uint16_t Length = 0;
  UID Value;
  // Set by the constructors and by an accepting transfer-syntax hook; never on the wire.
  std::uint32_t Marker = 1;
};

class ApplicationContext : public UIDValuedItem<0x10> {
 public:
  using UIDValuedItem::UIDValuedItem;
};
class AbstractSyntax : public UIDValuedItem<0x30> {
 public:
  using UIDValuedItem::UIDValuedItem;
};
class TransferSyntax : public UIDValuedItem<0x40> {
 public:
  using UIDValuedItem::UIDValuedItem;
};
class ImplementationClass : public UIDValuedItem<0x52> {
 public:
  using UIDValuedItem::UIDValuedItem;
};
class ImplementationVersion : public UIDValuedItem<0x55> {
 public:
  using UIDValuedItem::UIDValuedItem;
};

// Presentation context item of a request (0x20): an ID, one abstract syntax, transfer syntaxes.
class PresentationContext {
 public:
  PresentationContext() = default;
  PresentationContext(const AbstractSyntax& abstract, const TransferSyntax& transfer);

  void SetAbstractSyntax(const AbstractSyntax& abstract) { AbsSyntax = abstract; }
  void AddTransferSyntax(const TransferSyntax& transfer) { TrnSyntax.push_back(transfer); }

  std::uint32_t Size();
  void Encode(tarvo::net::WireWriter& out) const;
  // The item's content; false when a sub-item overruns it or a value is refused.
  bool Decode(std::uint8_t reserved, std::uint16_t length, tarvo::net::WireReader& in);
  // False when the list of transfer syntaxes is empty (the item is still sent) or sending failed.
  bool Write(Buffer& stream);
  bool Read(Buffer& stream);
  bool ReadDynamic(Buffer& stream);

  std::uint8_t ItemType = 0x20;
  std::uint8_t Reserved1 = 0;
  std::uint16_t Length = 0;
  std::uint8_t PresentationContextID = 0;
  std::uint8_t Reserved2 = 0;
  std::uint8_t Reserved3 = 0;
  std::uint8_t Reserved4 = 0;
  AbstractSyntax AbsSyntax;
  std::vector<TransferSyntax> TrnSyntax;
};

// Presentation context item of an answer (0x21): the ID answered, a result, one transfer syntax.
class PresentationContextAccept {
 public:
  // Results a context can be answered with.
  static constexpr std::uint8_t kAcceptance = 0;
  static constexpr std::uint8_t kNoReason = 2;
  static constexpr std::uint8_t kAbstractSyntaxNotSupported = 3;
  static constexpr std::uint8_t kTransferSyntaxesNotSupported = 4;

  PresentationContextAccept() = default;
  explicit PresentationContextAccept(const TransferSyntax& transfer) : TrnSyntax(transfer) {}

  void SetTransferSyntax(const TransferSyntax& transfer) { TrnSyntax = transfer; }

  std::uint32_t Size();
  void Encode(tarvo::net::WireWriter& out) const;
  bool Decode(std::uint8_t reserved, std::uint16_t length, tarvo::net::WireReader& in);
  bool Write(Buffer& stream);
  bool Read(Buffer& stream);
  bool ReadDynamic(Buffer& stream);

  std::uint8_t ItemType = 0x21;
  std::uint8_t Reserved1 = 0;
  std::uint16_t Length = 0;
  std::uint8_t PresentationContextID = 0;
  std::uint8_t Reserved2 = 0;
  std::uint8_t Result = kNoReason;
  std::uint8_t TransferSyntaxPresent = 1;
  std::uint8_t Reserved4 = 0;
  TransferSyntax TrnSyntax;
};

// Maximum length sub-item (0x51): the largest PDU that the sender of the item accepts.
class MaximumSubLength {
 public:
  MaximumSubLength() = default;
  explicit MaximumSubLength(std::uint32_t max) : MaximumLength(max) {}
  void Set(std::uint32_t max) { MaximumLength = max; }
  std::uint32_t Get() const { return MaximumLength; }
  std::uint32_t Size() {
    Length = 4;
    return 8;
  }
  void Encode(tarvo::net::WireWriter& out) const;
  bool Write(Buffer& stream);
  bool Read(Buffer& stream);
  bool ReadDynamic(Buffer& stream);

  std::uint8_t ItemType = 0x51;
  std::uint8_t Reserved1 = 0;
  std::uint16_t Length = 0;
  std::uint32_t MaximumLength = 0;
};

// SCP/SCU role selection sub-item (0x54).
class SCPSCURoleSelect {
 public:
  std::uint32_t Size();
  void Encode(tarvo::net::WireWriter& out) const;
  bool Decode(std::uint8_t reserved, std::uint16_t length, tarvo::net::WireReader& in);
  bool Write(Buffer& stream);
  bool Read(Buffer& stream);
  bool ReadDynamic(Buffer& stream);

  std::uint8_t ItemType = 0x54;
  std::uint8_t Reserved1 = 0;
  std::uint16_t Length = 0;
  UID SOPClassUID;
  std::uint8_t SCURole = 0;
  std::uint8_t SCPRole = 0;
};

// User information item (0x50).
class UserInformation {
 public:
  void SetMax(const MaximumSubLength& max) { MaxSubLength = max; }
  std::uint32_t GetMax() const { return MaxSubLength.Get(); }

  std::uint32_t Size();
  void Encode(tarvo::net::WireWriter& out) const;
  // Sub-items 0x51, 0x52, 0x54 and 0x55 in any order; the first of another type ends the item
  // (its rest is passed over). False when a sub-item overruns the item or a value is refused.
  bool Decode(std::uint8_t reserved, std::uint16_t length, tarvo::net::WireReader& in);
  bool Write(Buffer& stream);
  bool Read(Buffer& stream);
  bool ReadDynamic(Buffer& stream);

  std::uint8_t ItemType = 0x50;
  std::uint8_t Reserved1 = 0;
  std::uint16_t Length = 0;
  std::uint32_t VersionPresent = 1;
  std::uint32_t UnkeptByteCount = 0;
  MaximumSubLength MaxSubLength;
  ImplementationClass ImpClass;
  ImplementationVersion ImpVersion;
  SCPSCURoleSelect SCPSCURole;  // the last one received
  // Every role selection received, in order (counted in UnkeptByteCount, never sent back).
  std::vector<SCPSCURoleSelect> ReceivedRoles;
  // Role selections to send after the implementation class UID: an acceptor answers the roles
  // it grants here. Empty unless set.
  std::vector<SCPSCURoleSelect> RoleSelections;
};

}  // namespace tarvo
