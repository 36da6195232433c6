#pragma once
// The seven upper-layer PDUs. The association object derives from all of them, so each one is
// also a part of the association's state: the last request, answer, rejection, release and
// abort, and the P-DATA state of the message being read or written.
//
// Every PDU is read whole before it is interpreted: its length is checked (an association
// request or answer may not exceed kMaxAssociatePDULength) and its bytes are received, then a
// bounds-checked reader walks them. Every PDU is written whole and leaves in one send.

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "dicomlib/net/buffer.h"
#include "dicomlib/net/items.h"

namespace tarvo {

// When not 0, AE title fields are padded with zero bytes instead of spaces. Set by the server
// from its configuration at start.
inline std::atomic<std::uint32_t> PadAEWithZeros{0};

namespace net {
// The application context that every association proposes and accepts.
inline constexpr char kApplicationContextUID[] = "1.2.840.10008.3.1.1.1";
// Largest A-ASSOCIATE-RQ or -AC accepted from a peer (a request of 128 contexts with a dozen
// transfer syntaxes each is well under 200 KB).
inline constexpr std::uint32_t kMaxAssociatePDULength = 1u << 20;
// Reads and discards `count` bytes through a fixed scratch area. False when the link failed.
bool Discard(Buffer& stream, std::uint64_t count);
// Fills a 16-byte AE title field (and its terminating zero) with `title`, padded as
// PadAEWithZeros says; longer titles are cut to 16 characters.
void SetAETitle(char (&field)[17], const char* title);
// Reads a PDU length (after the type and reserved byte); the reserved byte goes to `reserved`.
bool ReadPDUHeader(Buffer& stream, std::uint8_t& reserved, std::uint32_t& length);
}  // namespace net

// Fields and items shared by A-ASSOCIATE-RQ and A-ASSOCIATE-AC.
class AAssociateBase {
 public:
  explicit AAssociateBase(std::uint8_t type);
  AAssociateBase(std::uint8_t type, const char* calling, const char* called);
  virtual ~AAssociateBase() = default;

  void SetCalledAETitle(const char* title) { tarvo::net::SetAETitle(CalledAETitle, title); }
  void SetCallingAETitle(const char* title) { tarvo::net::SetAETitle(CallingAETitle, title); }
  void SetApplicationContext(const ApplicationContext& item) { AppContext = item; }
  void SetApplicationContext(const UID& uid) { AppContext.Set(uid); }
  void SetUserInformation(const UserInformation& item) { UserInfo = item; }

  std::uint8_t PDUType;
  std::uint8_t Reserved1 = 0;
  std::uint32_t Length = 0;
  std::uint16_t ProtocolVersion = 1;
  std::uint16_t Reserved2 = 0;
  char CalledAETitle[17];
  char CallingAETitle[17];
  std::uint8_t Reserved3[32] = {};
  ApplicationContext AppContext;
  UserInformation UserInfo;
  // Set by ReadDynamic when the whole PDU arrived (whether or not its items were well formed).
  bool Received = false;

 protected:
  // Sizes the fixed part and the application context and user information items.
  std::uint32_t SizeCommon();
  void EncodeFixed(tarvo::net::WireWriter& out) const;
};

class AAssociateRQ : public AAssociateBase {
 public:
  AAssociateRQ() : AAssociateBase(1) {}
  AAssociateRQ(const char* calling, const char* called) : AAssociateBase(1, calling, called) {}

  void AddPresentationContext(const PresentationContext& context) {
    PresentationContexts.push_back(context);
  }
  void ClearPresentationContexts() { PresentationContexts.clear(); }

  std::uint32_t Size();
  bool Write(Buffer& stream);
  bool Read(Buffer& stream);
  // Reads the PDU after its type byte and appends the received contexts to
  // PresentationContexts. False when the PDU is shorter than 68 bytes, longer than
  // kMaxAssociatePDULength, cut short (Received stays false), or its items overrun it or hold
  // a refused value. An item of an unknown type ends the PDU; the items before it stay.
  bool ReadDynamic(Buffer& stream);
  // The same from bytes in memory (the content after the 6-byte PDU header).
  bool Decode(tarvo::net::WireReader& in);
  void Encode(tarvo::net::WireWriter& out) const;

  std::vector<PresentationContext> PresentationContexts;
};

class AAssociateAC : public AAssociateBase {
 public:
  AAssociateAC() : AAssociateBase(2) {}
  AAssociateAC(const char* calling, const char* called) : AAssociateBase(2, calling, called) {}

  void AddPresentationContextAccept(const PresentationContextAccept& answer) {
    PresentationContextAccepts.push_back(answer);
  }

  std::uint32_t Size();
  bool Write(Buffer& stream);
  bool Read(Buffer& stream);
  // Replaces PresentationContextAccepts with the received answers.
  bool ReadDynamic(Buffer& stream);
  bool Decode(tarvo::net::WireReader& in);
  void Encode(tarvo::net::WireWriter& out) const;

  std::vector<PresentationContextAccept> PresentationContextAccepts;
};

// The fixed-size control PDUs: a type, a length of 4 and four bytes of content.
class AAssociateRJ {
 public:
  // Result: rejected for good, or for now (the peer may try again later).
  static constexpr std::uint8_t kRejectedPermanent = 1;
  static constexpr std::uint8_t kRejectedTransient = 2;
  // Source: the service user, whose reasons are these.
  static constexpr std::uint8_t kServiceUser = 1;
  static constexpr std::uint8_t kNoReasonGiven = 1;
  static constexpr std::uint8_t kApplicationContextNotSupported = 2;
  static constexpr std::uint8_t kCallingAENotRecognized = 3;
  static constexpr std::uint8_t kCalledAENotRecognized = 7;

  AAssociateRJ() = default;
  AAssociateRJ(std::uint8_t result, std::uint8_t source, std::uint8_t reason)
      : Result(result), Source(source), Reason(reason) {}
  virtual ~AAssociateRJ() = default;
  std::uint32_t Size() {
    Length = 4;
    return 10;
  }
  bool Write(Buffer& stream);
  bool Read(Buffer& stream);
  bool ReadDynamic(Buffer& stream);

  std::uint8_t PDUType = 3;
  std::uint8_t Reserved1 = 0;
  std::uint32_t Length = 0;
  std::uint8_t Reserved2 = 0;
  std::uint8_t Result = 1;
  std::uint8_t Source = 3;
  std::uint8_t Reason = 1;
};

// A-RELEASE-RQ and A-RELEASE-RP differ in their type alone.
class ReleasePDU {
 public:
  explicit ReleasePDU(std::uint8_t type) : PDUType(type) {}
  virtual ~ReleasePDU() = default;
  std::uint32_t Size() {
    Length = 4;
    return 10;
  }
  bool Write(Buffer& stream);
  bool Read(Buffer& stream);
  bool ReadDynamic(Buffer& stream);

  std::uint8_t PDUType;
  std::uint8_t Reserved1 = 0;
  std::uint32_t Length = 0;
  std::uint32_t Reserved2 = 0;
};

class AReleaseRQ : public ReleasePDU {
 public:
  AReleaseRQ() : ReleasePDU(5) {}
};

class AReleaseRP : public ReleasePDU {
 public:
  AReleaseRP() : ReleasePDU(6) {}
};

class AAbortRQ {
 public:
  virtual ~AAbortRQ() = default;
  // Always sent with source 0 (service user).
  bool Write(Buffer& stream);
  bool Read(Buffer& stream);
  // Source reads as 0 afterwards.
  bool ReadDynamic(Buffer& stream);

  std::uint8_t PDUType = 7;
  std::uint8_t Reserved1 = 0;
  std::uint32_t Length = 0;
  std::uint8_t Reserved2 = 0;
  std::uint8_t Reserved3 = 0;
  std::uint8_t Source = 0;
  std::uint8_t Reason = 1;
};

// Where the fragments of a data set message go as they arrive, besides the message being
// gathered (a store writes them to its file while the rest is still on the wire).
class DataSetSink {
 public:
  virtual ~DataSetSink() = default;
  // `bytes` of the data set, in order, received on presentation context `context`.
  virtual void Arrived(std::uint8_t context, std::span<const std::uint8_t> bytes) = 0;
};

// P-DATA-TF state of one association: the message being gathered from PDVs, or being cut
// into PDUs. Reading and writing are part of the message exchange of the association object.
class PDataTF {
 public:
  // Outcome of reading the PDVs of one P-DATA-TF PDU.
  enum class PDVResult { kFailed, kIncomplete, kComplete };

  virtual ~PDataTF() = default;

  // Reads PDVs of the current PDU (its header too, when at a PDU boundary) and appends their
  // fragments to MessageBuffer. kFailed: a PDV does not fit its PDU, is shorter than 2 bytes, or
  // the link failed inside it; the stream is then out of step and must be closed.
  PDVResult ReadPDVs(Buffer& stream);
  // Forgets the message gathered so far.
  void ClearMessage();
  // Legacy form of ReadPDVs: true unless it failed.
  bool ReadDynamic(Buffer& stream) { return ReadPDVs(stream) != PDVResult::kFailed; }
  // Sends the message held in `parts` (in order) as PDUs of at most FragmentLimit bytes, one
  // PDV each and the last marked, on MessageContextID with MessageControlHeader. Many PDUs go
  // out in one send. With `hold_last` the last PDUs stay in the stream's outgoing bytes, to
  // go with what is written next (the caller sends them before it waits for the peer). False
  // when FragmentLimit leaves no room for data or a send failed.
  bool Write(Buffer& stream, const std::vector<std::span<const std::uint8_t>>& parts,
             bool hold_last = false);

  std::uint8_t PDUType = 4;
  std::uint8_t Reserved1 = 0;
  // While reading: bytes of the current P-DATA-TF PDU not yet read; 0 at a PDU boundary.
  std::uint32_t Length = 0;
  // The message gathered so far: the PDV data, copied once from the association's stream
  // into one growing block, in which the decoded values then rest without a further copy.
  LinkedBuffer MessageBuffer;
  // The size of the last command (1) and data set (0) message, as room for the next one.
  std::uint32_t LastMessageLength[2] = {0, 0};
  std::int32_t MessageComplete = 0;
  std::uint32_t FragmentLimit = 4096;
  std::uint32_t PDVLength = 0;
  std::uint8_t PDVContextID = 0;
  std::uint8_t PDVControlHeader = 0;
  std::uint8_t MessageContextID = 0;
  std::uint8_t MessageControlHeader = 0;
  // The context of the last command received: a response goes back on it.
  std::uint8_t CommandContextID = 0;
  // Not owned; while set, each data set fragment read is also handed to it.
  DataSetSink* DataSink = nullptr;
  // The most bytes a command message may have (0: no limit). A PDV that would take a command
  // past it fails the read before its bytes are taken from the link.
  std::uint32_t CommandLimit = 0;
  // The kind of message due (kAnyMessage, else a control header's low bit: 1 a command, 0 a
  // data set). A PDV of the other kind fails the read before its bytes are taken from the
  // link, so nothing is gathered where no message of its kind is due.
  static constexpr int kAnyMessage = -1;
  int DueKind = kAnyMessage;

 protected:
  // Whether PDVs may arrive on presentation context `id`; one that may not fails the read
  // before its bytes are taken. Every context by default.
  virtual bool ContextOpen(std::uint8_t id) const;
};

}  // namespace tarvo
