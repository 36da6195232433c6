// One DICOM association and everything needed to serve it.
//
// A `PDU_Service` is at once the byte stream of its connection (a `Buffer` whose raw
// read and write go to its `Socket`, `Link`), the holder of one object of each PDU
// class, the negotiation state (abstract syntaxes to propose, presentation contexts
// accepted), the transfer-syntax codec and the holder of the data dictionary in use.
// Code that only reads or writes files builds one on the stack, attaches the
// process-wide dictionary without ownership and uses its codec alone.
//
// The codec's operations are virtual, and every nested step (a sequence, an item,
// encapsulated pixel data) goes through them, so an override applies at every depth.
// Decoders push new elements into the object they are given and keep what it held; a
// failed decode leaves the elements pushed before the failure. Encoders consume their
// object: every element is popped, written and deleted.
//
// Ownership: the object owns its arrays and their entries, its PDU parts, `Link` and,
// only when `OwnsAttachedRTC` is set, the dictionary.
// Threads: used by one thread at a time; nothing in it is locked.
// Failure: operations return 1 (true) for success and 0 for failure and report where
// the failure happens through DicomError. Decoders are strict while a hook receives the
// reports and lenient otherwise; structural errors fail either way.
#ifndef TARVO_DICOMLIB_NET_PDU_SERVICE_H_
#define TARVO_DICOMLIB_NET_PDU_SERVICE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/uid.h"
#include "dicomlib/net/buffer.h"
#include "dicomlib/net/items.h"
#include "dicomlib/net/pdu.h"
#include "dicomlib/net/socket.h"

namespace tarvo {

namespace codec {
struct ParseState;
class GroupLengthPatcher;
enum class Step : int;
}  // namespace codec

// The acceptor's request timer in seconds: how long a new connection may take to send its
// association request (the association's own time-out instead, when that is shorter).
inline constexpr std::uint32_t kRequestTimerSeconds = 30;

class PDU_Service : public Buffer,
                    public AAssociateRQ,
                    public AAssociateAC,
                    public AAssociateRJ,
                    public AReleaseRQ,
                    public AReleaseRP,
                    public AAbortRQ,
                    public PDataTF {
 public:
  // An unconnected association: no proposals, nothing accepted, no dictionary, both
  // byte orders big endian, receive time-out 300 s, maximum PDU length 32768.
  PDU_Service();
  // Releases a still connected association (as Close does), then frees what it owns.
  ~PDU_Service() override;

  // The stream's raw read and write, through `Link`.
  std::int32_t ReceiveRaw(std::uint8_t* into, std::uint32_t max) override;
  bool SendRaw(const std::uint8_t* data, std::uint32_t count) override;

  // --- Acceptance hooks and implementation identity (acceptor side). ---
  // Titles are 16 characters and a terminating zero.
  virtual bool AcceptCallingAE(const char* title);
  // The report of a calling title that AcceptCallingAE refused; an owner that knows why (the
  // list that lacks it) says so.
  virtual std::string CallingAERefusal(const char* title);
  virtual bool AcceptCalledAE(const char* title);
  virtual bool AcceptApplicationContext(ApplicationContext& context);
  virtual bool SpareAcceptHook();
  // The last say before an acceptable request is answered: false when the association
  // cannot be served now (its owner's resources are away), which rejects it transiently
  // instead of accepting it.
  virtual bool ReadyToServe();
  virtual bool AcceptAbstractSyntax(AbstractSyntax& syntax);
  // Adds the transfer syntaxes to propose to one presentation context.
  virtual bool AddTransferSyntaxes(PresentationContext& context);
  // Transfer syntaxes that Connect proposes once more for every abstract syntax, each in a
  // context of its own, after the contexts that AddTransferSyntaxes filled (as far as the
  // limit of contexts allows). None by default.
  virtual std::vector<std::string> SeparateTransferSyntaxes();
  virtual bool GetImplementationClassUID(ImplementationClass& item);
  virtual bool GetImplementationVersion(ImplementationVersion& item);

  // --- The codec. ---
  // Decodes a received message of presentation context `pcid` into `object`, which
  // then names the transfer syntax in (0002,0010).
  virtual bool ParseRawVRIntoDCM(std::uint8_t pcid, Buffer& in, DICOMObject* object);
  // Appends the encoding of `object` for the context chosen for `abstract` (implicit
  // VR little endian when `by_transfer_syntax` is 0); the context ID, or 0.
  virtual std::uint8_t ParseDCMIntoRawVR(DICOMObject* object, Buffer& out, const UID& abstract,
                                         std::uint32_t by_transfer_syntax);
  // The same for the first suitable accepted context of any abstract syntax.
  virtual std::uint8_t ParseDCMIntoRawVRAnyContext(DICOMObject* object, Buffer& out);
  virtual bool Implicit_Parse(Buffer& in, DICOMObject* object);
  virtual bool Implicit_Encode(DICOMObject* object, Buffer& out);
  virtual bool ImplicitLittleEndian_ParseRawVRIntoDCM(Buffer& in, DICOMObject* object);
  virtual bool ImplicitLittleEndian_ParseDCMIntoRawVR(DICOMObject* object, Buffer& out);
  virtual bool Explicit_ParseRaw(Buffer& in, DICOMObject* object);
  virtual bool Explicit_Encode(DICOMObject* object, Buffer& out);
  virtual bool ExplicitLittleEndian_ParseRawVRIntoDCM(Buffer& in, DICOMObject* object);
  virtual bool ExplicitLittleEndian_ParseDCMIntoRawVR(DICOMObject* object, Buffer& out);
  virtual bool ExplicitBigEndian_ParseRawVRIntoDCM(Buffer& in, DICOMObject* object);
  virtual bool ExplicitBigEndian_ParseDCMIntoRawVR(DICOMObject* object, Buffer& out);
  // A stored stream that begins in layout `code` (100, 101, 102) and switches to the
  // transfer syntax that (0002,0010) names where the data set begins.
  virtual bool Dynamic_Parse(Buffer& in, DICOMObject* object, std::uint32_t code);
  // Group 0002 in layout `code`, the rest in the syntax (0002,0010) names; false when
  // that syntax is unknown.
  virtual bool Dynamic_Encode(DICOMObject* object, Buffer& out, std::uint32_t code);
  // Writes encapsulated pixel data held as items; consumes the items' fragments.
  virtual void ParseImagePixelDataDCMToRaw(SequenceItems& items, Buffer& out);
  // Reads encapsulated pixel data into the element pushed last into `object`.
  virtual bool ParseImagePixelDataRawToDCM(Buffer& in, DICOMObject* object);

  // Acceptance test for one proposed transfer syntax.
  virtual bool AcceptTransferSyntax(TransferSyntax& syntax);
  // Replaces the file meta group of `object` for transfer syntax `uid`.
  virtual bool AddFileMetaGroup(DICOMObject* object, const char* uid);

  // --- Requester side. ---
  virtual bool AddAbstractSyntax(const UID& uid);
  virtual bool CloneContextForAbstractSyntax(const UID& existing, const UID& added);
  virtual bool SetApplicationContext(const UID& uid);
  virtual bool SetCallingAETitle(const char* title);
  virtual bool SetCalledAETitle(const char* title);
  // Copy 16 characters and a terminating zero into `title` (17 bytes).
  virtual bool GetCallingAETitle(char* title);
  virtual bool GetCalledAETitle(char* title);

  bool ClearAbstractSyntaxes();
  bool Connect(const char* host, const char* port);
  bool InterogateAAssociateAC();

  // --- Acceptor side. ---
  bool InterogateAAssociateRQ();
  // Entries of the transfer-syntax acceptance list (none in the plain object).
  virtual std::uint32_t TransferSyntaxListSize() const { return 0; }
  // On a connection socket already accepted by the caller: true when accepted.
  bool Multiplex(int socket);
  // On a listening socket opened here; the listening socket, or -1.
  int Multiplex(const char* port);
  // On a listening socket: that socket once an association was accepted, else 0.
  int Listen(int socket);
  bool Listen(const char* port);

  // --- Message exchange. ---
  using Buffer::Read;
  using Buffer::Write;
  // Reads PDUs until one message is complete and decodes it into `object`.
  bool Read(DICOMObject* object);
  bool Write(DICOMCommandObject* object, const UID& abstract);
  bool Write(DICOMDataObject* object, const UID& abstract);
  bool Write(DICOMCommandObject* object, const UID& abstract, std::uint8_t pcid);
  // A data set on accepted context `pcid`, encoded in that context's transfer syntax (0: the
  // context the encoder chooses for `abstract`). Responses use it to answer on the context
  // of their request.
  bool Write(DICOMDataObject* object, const UID& abstract, std::uint8_t pcid);
  // Ends the association; always 1.
  bool Close();
  // Ends the association at once: an A-ABORT goes out and the link closes after it.
  void AbortAndClose();
  // True once a Read has answered the peer's A-RELEASE-RQ on this link: the association is
  // over, and the peer closes the link next (no release of our own is due).
  bool ReleasedByPeer() const { return released_by_peer_; }

  // --- The object itself. ---
  // Makes `dictionary` (may be null) the codec's dictionary; deletes an owned previous
  // one. Always 1.
  bool AttachRTC(RTC* dictionary, bool owned);
  void DetachRTC();
  // Receive time-out of `Link` in seconds (0: wait without limit). Always 1.
  bool SetTimeOut(std::int32_t seconds);
  // ID of the first proposed context whose abstract syntax is `abstract`, else 0.
  std::uint8_t GetPresentationContextID(const UID& abstract);
  bool IsAbstractSyntaxAccepted(const UID& abstract);
  std::uint8_t GetPresentationContextIDForTransferSyntax(const UID& transfer);
  std::uint8_t GetPresentationContextIDForSyntaxes(const UID& abstract, const UID& transfer);
  // A new zero-filled 65-character block (std::malloc; the caller frees it) with the UID
  // of the first table entry of `code`, or null.
  static char* GetTransferSyntaxUIDForCode(std::uint32_t code);

  std::vector<AbstractSyntax> ProposedAbstractSyntaxes;
  std::vector<PresentationContextAccept> AcceptedPresentationContexts;
  RTC* AttachedRTC = nullptr;
  std::uint32_t OwnsAttachedRTC = 0;
  std::int32_t AcceptedContextCount = 0;
  Socket Link;
  std::uint32_t MaxPDULength = 32768;

 protected:
  // Accepted presentation contexts only.
  bool ContextOpen(std::uint8_t id) const override;
  // The dictionary's type for a tag, 0 when none is attached or it knows none.
  std::uint16_t DictionaryType(std::uint16_t group, std::uint16_t element) const;

 private:
  using ParseFn = bool (PDU_Service::*)(Buffer&, DICOMObject*);
  using EncodeFn = bool (PDU_Service::*)(DICOMObject*, Buffer&);
  // How one decoder treats a defined-length element once its header is read.
  struct ElementRules {
    ParseFn nested;            // decodes the value of a sequence
    const char* invalid_text;  // first text of the invalid length rule
    bool swap;                 // values come big endian
    bool rule_first;           // the length rule runs before the remaining check
  };

  // Codec steps shared by the decoders and encoders (the codec sources).
  codec::Step ItemTag(Buffer& in, DICOMObject* object, std::uint16_t element, std::uint32_t length,
                      codec::ParseState& state, ParseFn nested, const char* invalid_text);
  codec::Step UndefinedElement(Buffer& in, DICOMObject* object, std::unique_ptr<VR> vr,
                               ParseFn nested);
  codec::Step DefinedElement(Buffer& in, DICOMObject* object, std::unique_ptr<VR> vr,
                             std::uint32_t length, codec::ParseState& state,
                             const ElementRules& rules);
  codec::Step ExplicitCommandElement(Buffer& in, DICOMObject* object, std::uint16_t element,
                                     codec::ParseState& state);
  // The decoder of the items and sequences of a stream in layout `code`.
  static ParseFn NestedParser(std::uint32_t code);
  // An undefined-length UN holds implicit VR little endian whatever the stream's layout.
  bool ImplicitLittleEndianNested(Buffer& in, DICOMObject* object);
  using WriteFn = void (PDU_Service::*)(std::unique_ptr<VR>, Buffer&, codec::GroupLengthPatcher&);
  // Pops and writes every element; group lengths only for group 0000.
  bool EncodeElements(DICOMObject* object, Buffer& out, WriteFn write);
  void WriteImplicitElement(std::unique_ptr<VR> vr, Buffer& out,
                            codec::GroupLengthPatcher& lengths);
  void WriteExplicitElement(std::unique_ptr<VR> vr, Buffer& out,
                            codec::GroupLengthPatcher& lengths);
  // The explicit VR to write: own, dictionary's, else UN; long values and sequences
  // adjusted. A sequence kept as its encoded items is decoded into items first.
  std::uint16_t ExplicitType(VR& vr);
  void WriteItems(VR& vr, Buffer& out, EncodeFn encode);
  // Turns a sequence kept as its encoded items (implicit VR little endian) into items;
  // false, element unchanged, when the value is not a list of items.
  bool DecodeRawSequence(VR& vr);

  // Message exchange and acceptor steps (network sources).
  void ResetStream();
  bool WriteMessage(DICOMObject* object, const UID& abstract, bool data, std::uint8_t context_id,
                    const char* no_context, const char* no_encoding);
  bool Reject(std::uint8_t reason, const char* report, std::uint8_t result = kRejectedPermanent);
  std::vector<SCPSCURoleSelect> GrantedRoles();
  bool TakeRequest();
  int AcceptUntilNegotiated();

  std::uint32_t codec_depth_ = 0;
  bool released_by_peer_ = false;
};

// The transfer syntax of accepted context `pcid`, copied into `uid`; 0 (uid untouched)
// when no accepted context has that ID.
int GetAcceptedPresentationContext(PDU_Service& service, std::uint8_t pcid, UID& uid);

// A `PDU_Service` used by the print client; behaves exactly like one.
class PolaroidPDU_Service : public PDU_Service {
 public:
  PolaroidPDU_Service() = default;
  ~PolaroidPDU_Service() override = default;
};

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_NET_PDU_SERVICE_H_
