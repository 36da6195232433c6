// Message exchange on an established association: reading one complete command or data set
// from P-DATA-TF PDUs, sending one, answering the peer's release and abort, and releasing.

#include <algorithm>
#include <array>
#include <limits>

#include "dicomlib/data/error.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/net/pdu_service.h"

namespace tarvo {

namespace {

// PDV data is taken from the link in pieces of at most this size, so memory grows only as
// bytes arrive, whatever length a peer announces.
constexpr std::uint64_t kReadPiece = 1u << 20;
// A message is given at most this much room before its bytes arrive (it grows by doubling
// from there), so that one huge message does not make every later one map as much.
constexpr std::uint32_t kMaxReserve = 16u << 20;
// Outgoing PDUs are gathered up to this many bytes per send.
constexpr std::uint32_t kSendBatch = 0x40000;
// The command's data-set type that announces no data set.
constexpr std::uint16_t kNoDataSet = 0x0101;

std::uint32_t BigEndian32(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

void PutBigEndian32(std::uint8_t* b, std::uint32_t v) {
  b[0] = static_cast<std::uint8_t>(v >> 24);
  b[1] = static_cast<std::uint8_t>(v >> 16);
  b[2] = static_cast<std::uint8_t>(v >> 8);
  b[3] = static_cast<std::uint8_t>(v);
}

// Encodes a data set in the transfer syntax accepted for context `id`; the ID, or 0.
std::uint8_t EncodeOnContext(PDU_Service& pdu, DICOMObject* object, Buffer& out, std::uint8_t id) {
  UID transfer;
  if (!object || !GetAcceptedPresentationContext(pdu, id, transfer)) return 0;
  const TransferSyntaxEntry* entry = FindTransferSyntax(transfer.view());
  if (!entry) return 0;
  switch (entry->Code) {
    case kImplicitLittleEndianCode:
      return pdu.ImplicitLittleEndian_ParseDCMIntoRawVR(object, out) ? id : 0;
    case kExplicitLittleEndianCode:
      return pdu.ExplicitLittleEndian_ParseDCMIntoRawVR(object, out) ? id : 0;
    case kExplicitBigEndianCode:
      return pdu.ExplicitBigEndian_ParseDCMIntoRawVR(object, out) ? id : 0;
    default:
      return 0;
  }
}

}  // namespace

bool PDataTF::ContextOpen(std::uint8_t) const { return true; }

bool PDU_Service::ContextOpen(std::uint8_t id) const {
  return std::any_of(AcceptedPresentationContexts.begin(), AcceptedPresentationContexts.end(),
                     [id](const auto& accepted) { return accepted.PresentationContextID == id; });
}

void PDataTF::ClearMessage() {
  if (MessageBuffer.GetIncomingCount() > 0) MessageBuffer.Discard(MessageBuffer.GetIncomingCount());
  MessageBuffer.IncomingBlocks.clear();
}

PDataTF::PDVResult PDataTF::ReadPDVs(Buffer& stream) {
  MessageComplete = 0;
  if (Length == 0) {
    std::uint8_t reserved = 0;
    std::uint32_t length = 0;
    if (!tarvo::net::ReadPDUHeader(stream, reserved, length)) return PDVResult::kFailed;
    Reserved1 = reserved;
    Length = length;
  }
  while (Length > 0) {
    // A PDV item is at least its 4-byte length, its context ID and its control header.
    if (Length < 6) return PDVResult::kFailed;
    std::array<std::uint8_t, 6> head{};
    if (!stream.Read(head.data(), 6)) return PDVResult::kFailed;
    PDVLength = BigEndian32(head.data());
    PDVContextID = head[4];
    PDVControlHeader = head[5];
    if (PDVLength < 2 || std::uint64_t{PDVLength} + 4 > Length) return PDVResult::kFailed;
    std::uint64_t left = PDVLength - 2;
    // A message is counted in 32 bits.
    if (left > std::numeric_limits<std::uint32_t>::max() - MessageBuffer.GetIncomingCount())
      return PDVResult::kFailed;
    const std::size_t kind = PDVControlHeader & 1;
    if (DueKind != kAnyMessage && kind != static_cast<std::size_t>(DueKind)) {
      DicomError(3, kind == 0 ? "Data set fragment where a command is due"
                              : "Command fragment where a data set is due");
      return PDVResult::kFailed;
    }
    if (!ContextOpen(PDVContextID)) {
      DicomError(3, "Fragment on presentation context %u, which was not accepted",
                 unsigned{PDVContextID});
      return PDVResult::kFailed;
    }
    if (kind == 1 && CommandLimit != 0 && left + MessageBuffer.GetIncomingCount() > CommandLimit) {
      DicomError(3, "Command of more than %u bytes refused", CommandLimit);
      return PDVResult::kFailed;
    }
    // A message of the same kind as the last is given that one's size as room at once.
    const std::uint32_t reserve =
        MessageBuffer.GetIncomingCount() == 0 ? std::min(LastMessageLength[kind], kMaxReserve) : 0;
    DataSetSink* sink = (PDVControlHeader & 1) == 0 ? DataSink : nullptr;
    while (left > 0) {
      const auto piece = static_cast<std::uint32_t>(std::min(left, kReadPiece));
      if (!MessageBuffer.Gather(stream, piece, reserve)) return PDVResult::kFailed;
      if (sink) sink->Arrived(PDVContextID, MessageBuffer.GatheredTail(piece));
      left -= piece;
    }
    Length -= PDVLength + 4;
    MessageContextID = PDVContextID;
    if (PDVControlHeader & 2) {
      MessageComplete = 1;
      MessageBuffer.TrimLast();
      LastMessageLength[kind] = MessageBuffer.GetIncomingCount();
      return PDVResult::kComplete;  // further PDVs of this PDU wait for the next message
    }
  }
  return PDVResult::kIncomplete;
}

bool PDataTF::Write(Buffer& stream, const std::vector<std::span<const std::uint8_t>>& parts,
                    bool hold_last) {
  std::uint64_t total = 0;
  for (const auto& part : parts) total += part.size();
  if (FragmentLimit <= 6) return false;  // no room for a single message byte
  if (total == 0) {
    // An empty message (an identifier without elements) still goes out, as one empty last
    // fragment: the peer waits for it.
    std::array<std::uint8_t, 12> head{4,
                                      0,
                                      0,
                                      0,
                                      0,
                                      6,
                                      0,
                                      0,
                                      0,
                                      2,
                                      MessageContextID,
                                      static_cast<std::uint8_t>(MessageControlHeader | 2)};
    stream.Write(head.data(), head.size());
    return hold_last || stream.Flush();
  }
  const std::uint64_t most = FragmentLimit - 6;
  std::size_t part = 0;
  std::size_t offset = 0;
  std::uint64_t sent = 0;
  while (sent < total) {
    const auto fragment = static_cast<std::uint32_t>(std::min(total - sent, most));
    sent += fragment;
    const bool last = sent == total;
    const std::uint8_t control =
        last ? static_cast<std::uint8_t>(MessageControlHeader | 2) : (MessageControlHeader & 1);
    std::array<std::uint8_t, 12> head{4, 0};
    PutBigEndian32(&head[2], fragment + 6);
    PutBigEndian32(&head[6], fragment + 2);
    head[10] = MessageContextID;
    head[11] = control;
    PDVLength = fragment + 2;
    PDVContextID = MessageContextID;
    PDVControlHeader = control;
    stream.Write(head.data(), head.size());
    for (std::uint32_t left = fragment; left > 0;) {
      const auto& span = parts[part];
      const auto take =
          static_cast<std::uint32_t>(std::min<std::size_t>(left, span.size() - offset));
      stream.Write(span.data() + offset, take);
      left -= take;
      offset += take;
      if (offset == span.size()) {
        ++part;
        offset = 0;
      }
    }
    if (stream.GetOutgoingCount() >= kSendBatch && !stream.Flush()) return false;
  }
  return hold_last || stream.Flush();
}

void PDU_Service::ResetStream() {
  PDataTF::Length = 0;
  released_by_peer_ = false;
  if (GetIncomingCount() > 0) Discard(GetIncomingCount());
  DropOutgoing();
  ClearMessage();
  MessageComplete = 0;
}

void PDU_Service::AbortAndClose() {
  AAbortRQ::Reason = 1;
  AAbortRQ::Write(*this);
  Link.CloseAfterSending();
  ResetStream();
}

bool PDU_Service::Read(DICOMObject* object) {
  // A command held back for its data set goes now at the latest: the peer may be waiting for
  // it before it sends anything.
  if (GetOutgoingCount() > 0 && Link.Connected && !Flush()) {
    Link.Close();
    ResetStream();
  }
  if (!Link.Connected) {
    DicomError(3, "Link.Connected false in PDU:Read");
    return false;
  }
  // Nothing of an earlier, failed message may enter this one.
  ClearMessage();
  MessageComplete = 0;
  // Only the kind of message the caller reads is taken: fragments of a data set that no
  // command announced (or of a command in the middle of a data set) end the association.
  DueKind = dynamic_cast<DICOMCommandObject*>(object) ? 1 : 0;
  bool continuing = PDataTF::Length != 0;
  while (true) {
    std::uint8_t type = 4;  // the rest of a P-DATA-TF PDU that the last message left
    if (!continuing) {
      type = 0;
      Buffer::Read(&type, 1);
    }
    continuing = false;
    switch (type) {
      case 4: {
        const PDVResult result = ReadPDVs(*this);  // continues a part-read PDU first
        if (result == PDVResult::kFailed) {
          DicomError(3, "ReadDynamic in PDU:Read failed");
          AbortAndClose();
          return false;
        }
        if (result == PDVResult::kIncomplete) continue;
        const bool decoded = ParseRawVRIntoDCM(MessageContextID, MessageBuffer, object);
        ClearMessage();  // what a short decode left does not enter the next message
        if (!decoded) {
          DicomError(3, "ParseRawVRIntoDCM in PDU:Read failed");
          AbortAndClose();
          return false;
        }
        if (PDVControlHeader & 1) CommandContextID = MessageContextID;
        return true;
      }
      case 5:
        AReleaseRQ::ReadDynamic(*this);
        AReleaseRP::Write(*this);
        released_by_peer_ = true;
        return false;
      case 6:
      case 7:
        Link.Close();
        ResetStream();
        return false;
      case 1:
        if (!AAssociateRQ::ReadDynamic(*this))
          DicomError(3, "AAssociateRQ :: Read in unexpected state 1 in PDU:Read failed");
        else
          DicomError(3, "State 1 in PDU:Read unexpected");
        AbortAndClose();
        return false;
      case 2:
        if (!AAssociateAC::ReadDynamic(*this))
          DicomError(3, "AAssociateAC :: Read un unexpected state 2 in PDU:Read failed");
        else
          DicomError(3, "State 2 in PDU:Read unexpected");
        AbortAndClose();
        return false;
      case 3:
        DicomError(3, "State 3 in PDU:Read unexpected");
        AbortAndClose();
        return false;
      default:
        // Also a time-out or a lost link while a PDU was awaited (type 0).
        DicomError(3, "Protocol error %d in PDU:Read", type);
        AbortAndClose();
        return false;
    }
  }
}

bool PDU_Service::WriteMessage(DICOMObject* object, const UID& abstract, bool data,
                               std::uint8_t context_id, const char* no_context,
                               const char* no_encoding) {
  if (GetPresentationContextID(abstract) == 0) {
    DicomErrorText(3, no_context);
    return false;
  }
  // The file meta group (and the transfer syntax that every received object gains) never
  // travels in a data set.
  if (data) object->RemoveMetaGroup();
  // A command whose data set follows at once is sent together with it, in one send: a peer
  // then never sees the command alone and waits for the rest (one segment less on the wire).
  const bool data_set_follows = !data && object->GetVR(tag::CommandDataSetType) &&
                                object->GetUINT16(tag::CommandDataSetType) != kNoDataSet;
  LinkedBuffer message;
  const std::uint8_t encoded = data && context_id != 0
                                   ? EncodeOnContext(*this, object, message, context_id)
                                   : ParseDCMIntoRawVR(object, message, abstract, data);
  if (encoded == 0) {
    DicomErrorText(3, no_encoding);
    return false;
  }
  MessageContextID = context_id != 0 ? context_id : encoded;
  MessageControlHeader = data ? 0 : 1;
  if (!Link.Connected) return false;
  if (!PDataTF::Write(*this, message.OutgoingSpans(), data_set_follows)) {
    // A half-sent message leaves the stream out of step: the association is over.
    Link.Close();
    ResetStream();
    return false;
  }
  return true;
}

bool PDU_Service::Write(DICOMDataObject* object, const UID& abstract, std::uint8_t context_id) {
  return WriteMessage(object, abstract, true, context_id,
                      "GetPresentationContextID in PDU:Write(DICOMDataObject, UID) failed",
                      "ParseDCMIntoRawVR in PDU:Write(DICOMDataObject, UID) failed");
}

bool PDU_Service::Write(DICOMCommandObject* object, const UID& abstract) {
  return WriteMessage(object, abstract, false, 0,
                      "GetPresentationContextID in PDU:Write(DICOMCommandObject, UID) failed",
                      "ParseDCMIntoRawVR in PDU:Write(DICOMCommandObject, UID) failed");
}

bool PDU_Service::Write(DICOMDataObject* object, const UID& abstract) {
  return WriteMessage(object, abstract, true, 0,
                      "GetPresentationContextID in PDU:Write(DICOMDataObject, UID) failed",
                      "ParseDCMIntoRawVR in PDU:Write(DICOMDataObject, UID) failed");
}

bool PDU_Service::Write(DICOMCommandObject* object, const UID& abstract, std::uint8_t context_id) {
  return WriteMessage(object, abstract, false, context_id,
                      "GetPresentationContextID in PDU:Write(DICOMCommandObject, UID, BYTE) failed",
                      "ParseDCMIntoRawVR in PDU:Write(DICOMCommandObject, UID, BYTE) failed");
}

bool PDU_Service::Close() {
  PDataTF::Length = 0;
  if (Link.Connected && AReleaseRQ::Write(*this)) {
    // Wait for the answer; a peer that closes or stays silent ends the wait at once or at
    // the time-out, and the first failure ends it.
    std::uint8_t type = 0;
    if (Buffer::Read(&type, 1) && type == 6) AReleaseRP::ReadDynamic(*this);
  }
  Link.Close();
  ResetStream();
  return true;
}

}  // namespace tarvo
