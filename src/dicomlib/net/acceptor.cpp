// The accepting side of association establishment: taking the peer's A-ASSOCIATE-RQ,
// answering it with an A-ASSOCIATE-RJ or -AC through the acceptance hooks, and the entry
// points that take a connection.

#include <cstdlib>
#include <cstring>

#include "dicomlib/data/error.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/net/pdu_service.h"

namespace tarvo {

namespace {

constexpr char kImplementationClassUID[] = "1.2.999.0.7.5501127.4.246.2207.101";
constexpr char kImplementationVersion[] = "1.5.0/WIN32";
// The acceptor sends PDUs of this size, or smaller when the peer asks for it.
constexpr std::uint32_t kAcceptorFragmentLimit = 4096;
// Length of the shortest transfer syntax UID, that of implicit VR little endian.
constexpr std::size_t kShortestTransferSyntax = 17;

// Fills an answer's title field from the request's, up to its first zero byte.
void CopyTitle(char (&field)[17], const char (&from)[17]) {
  char title[17] = {};
  std::memcpy(title, from, strnlen(from, 16));
  tarvo::net::SetAETitle(field, title);
}

}  // namespace

bool PDU_Service::AcceptCallingAE(const char*) { return true; }
std::string PDU_Service::CallingAERefusal(const char*) { return "Calling AE title not accepted"; }
bool PDU_Service::AcceptCalledAE(const char*) { return true; }
bool PDU_Service::AcceptApplicationContext(ApplicationContext&) { return true; }
bool PDU_Service::AcceptAbstractSyntax(AbstractSyntax&) { return true; }

bool PDU_Service::AcceptTransferSyntax(TransferSyntax& item) {
  if (item.Text() != kImplicitLittleEndianUID) return false;
  item.Marker = 1;
  return true;
}

bool PDU_Service::AddTransferSyntaxes(PresentationContext& context) {
  context.AddTransferSyntax(TransferSyntax(kImplicitLittleEndianUID));
  return true;
}

std::vector<std::string> PDU_Service::SeparateTransferSyntaxes() { return {}; }

bool PDU_Service::GetImplementationClassUID(ImplementationClass& item) {
  tarvo::net::SetUidText(item.Value, kImplementationClassUID);
  return true;
}

bool PDU_Service::GetImplementationVersion(ImplementationVersion& item) {
  tarvo::net::SetUidText(item.Value, kImplementationVersion);
  return true;
}

bool PDU_Service::ReadyToServe() { return true; }

bool PDU_Service::Reject(std::uint8_t reason, const char* report, std::uint8_t result) {
  AAssociateRJ::Result = result;
  AAssociateRJ::Source = kServiceUser;
  AAssociateRJ::Reason = reason;
  AAssociateRJ::Write(*this);
  DicomErrorText(4, report);
  return false;
}

bool PDU_Service::InterogateAAssociateRQ() {
  if (!AcceptCallingAE(AAssociateRQ::CallingAETitle))
    return Reject(kCallingAENotRecognized, CallingAERefusal(AAssociateRQ::CallingAETitle).c_str());
  if (!AcceptCalledAE(AAssociateRQ::CalledAETitle))
    return Reject(kCalledAENotRecognized, "Called AE title not accepted");
  if (!AcceptApplicationContext(AAssociateRQ::AppContext))
    return Reject(kApplicationContextNotSupported, "AppContext Not-Supported");
  const std::uint32_t peer_max = AAssociateRQ::UserInfo.GetMax();
  if (peer_max != 0 && peer_max <= 6)
    return Reject(kNoReasonGiven, "Peer maximum PDU length too small");

  CopyTitle(AAssociateAC::CalledAETitle, AAssociateRQ::CalledAETitle);
  CopyTitle(AAssociateAC::CallingAETitle, AAssociateRQ::CallingAETitle);
  AAssociateAC::AppContext = AAssociateRQ::AppContext;
  AAssociateAC::UserInfo = AAssociateRQ::UserInfo;
  AAssociateAC::UserInfo.UnkeptByteCount = 0;
  AAssociateAC::UserInfo.RoleSelections.clear();
  AAssociateAC::PresentationContextAccepts.clear();

  AcceptedContextCount = 0;
  AcceptedPresentationContexts.clear();
  int candidates = 0;
  int found = 0;
  for (auto& context : PresentationContexts) {
    PresentationContextAccept answer;
    answer.PresentationContextID = context.PresentationContextID;
    answer.Result = PresentationContextAccept::kTransferSyntaxesNotSupported;
    candidates += static_cast<int>(context.TrnSyntax.size());
    for (auto& transfer : context.TrnSyntax) {
      // Only syntaxes that the codec can decode are offered to the hook.
      if (transfer.Text().size() < kShortestTransferSyntax) continue;
      if (!FindTransferSyntax(transfer.Text())) continue;
      if (!AcceptTransferSyntax(transfer)) continue;
      answer.SetTransferSyntax(transfer);
      answer.Result = PresentationContextAccept::kAcceptance;
      ++found;
      break;
    }
    if (!AcceptAbstractSyntax(context.AbsSyntax))
      answer.Result = PresentationContextAccept::kAbstractSyntaxNotSupported;
    if (answer.Result == PresentationContextAccept::kAcceptance) {
      AcceptedPresentationContexts.push_back(answer);
      ++AcceptedContextCount;
    }
    AAssociateAC::PresentationContextAccepts.push_back(answer);
  }

  if (found == 0) {
    DicomError(4, "No valid presentation contexts/transfer syntax found in %d candidates",
               candidates);
    DicomError(4, "In %d presentation contexts", static_cast<int>(PresentationContexts.size()));
    DicomError(4, "#Possible transfer syntaxes: %d", static_cast<int>(TransferSyntaxListSize()));
    AAssociateAC::Write(*this);
    return false;
  }
  // Everything asked for can be had; whether it can be served now is the owner's question.
  if (!ReadyToServe())
    return Reject(kNoReasonGiven, "Association cannot be served now", kRejectedTransient);

  UserInformation info;
  info.SetMax(MaximumSubLength(MaxPDULength));
  GetImplementationClassUID(info.ImpClass);
  GetImplementationVersion(info.ImpVersion);
  info.RoleSelections = GrantedRoles();
  AAssociateAC::UserInfo = info;
  // Never send more than the peer can take; otherwise PDUs of the acceptor's size.
  FragmentLimit =
      peer_max != 0 && peer_max < kAcceptorFragmentLimit ? peer_max : kAcceptorFragmentLimit;
  AAssociateAC::Write(*this);
  return true;
}

std::vector<SCPSCURoleSelect> PDU_Service::GrantedRoles() {
  // A role selection is answered, with the roles as proposed, for a SOP class that has an
  // accepted context: a C-GET requester then receives its objects as an SCP.
  std::vector<SCPSCURoleSelect> granted;
  for (const auto& role : AAssociateRQ::UserInfo.ReceivedRoles)
    if (IsAbstractSyntaxAccepted(role.SOPClassUID)) granted.push_back(role);
  return granted;
}

bool PDU_Service::TakeRequest() {
  ResetStream();
  ClearPresentationContexts();
  AAssociateAC::PresentationContextAccepts.clear();
  AcceptedPresentationContexts.clear();
  // The request timer: a connection that sends no request is let go after it, however long
  // the association would wait for its peer once established.
  const std::uint32_t association_timeout = Link.TimeOut;
  Link.TimeOut = association_timeout != 0 && association_timeout < kRequestTimerSeconds
                     ? association_timeout
                     : kRequestTimerSeconds;
  struct Restore {
    Socket& link;
    std::uint32_t timeout;
    ~Restore() { link.TimeOut = timeout; }
  } restore{Link, association_timeout};
  std::uint8_t type = 0;
  if (!Buffer::Read(&type, 1)) return false;  // the link is gone, or sent nothing in time
  AAssociateRQ::PDUType = type;
  if (type != 1) {
    // Anything but a request first is a protocol error.
    AbortAndClose();
    return false;
  }
  const bool well_formed = AAssociateRQ::ReadDynamic(*this);
  if (!AAssociateRQ::Received) {
    // A request that cannot be read at all is aborted before the link closes.
    AbortAndClose();
    return false;
  }
  // A request whose items overrun it is still negotiated with what was read.
  if (!well_formed) DicomError(3, "Invalid message in PDU:Multiplex");
  return true;
}

bool PDU_Service::Multiplex(int socket) {
  if (Link.Connected) {
    DicomError(3, "link is not connected");
    Link.Close();
  }
  Link.AdoptConnection(socket);
  if (!TakeRequest()) {
    DicomError(3, "Invalid message in PDU:Multiplex");
    Link.Close();
    ResetStream();
    return false;
  }
  if (InterogateAAssociateRQ()) return true;
  DicomError(3, "no transfer syntax could be negotiated");
  Link.CloseAfterSending();
  ResetStream();
  return false;
}

bool PDU_Service::Listen(const char* port) {
  ResetStream();
  if (Link.Connected) {
    DicomError(3, "Link not connected in PDU:Listen");
    Link.Close();
    return false;
  }
  if (!Link.Listen(port)) {
    DicomError(3, "Socket listen failed in PDU:Listen");
    return false;
  }
  if (!Link.Accept()) {
    DicomError(3, "Socket accept failed in PDU:Listen");
    return false;
  }
  if (!TakeRequest()) {
    DicomError(3, "AAssociateRQ :: Read failed in PDU:Listen");
    Link.Close();
    return false;
  }
  if (InterogateAAssociateRQ()) return true;
  DicomError(3, "InterogateAAssociateRQ failed in PDU:Listen");
  Link.CloseAfterSending();
  Link.Close();
  return false;
}

int PDU_Service::Listen(int socket) {
  if (Link.Connected) {
    DicomError(3, "link not connected in PDU:Listen");
    Link.Close();
    return 0;
  }
  Link.AdoptListenSocket(socket);
  return AcceptUntilNegotiated();
}

int PDU_Service::Multiplex(const char* port) {
  ResetStream();
  if (!Link.Listen(port)) {
    DicomError(3, "link.listen in PDU:Multiplex failed");
    return -1;
  }
  return AcceptUntilNegotiated();
}

int PDU_Service::AcceptUntilNegotiated() {
  while (Link.Listened) {
    if (!Link.Accept()) break;
    if (!TakeRequest()) {
      DicomError(3, "AAssociateRQ :: Read failed in PDU:Listen");
      Link.CloseAfterSending();
      continue;  // one bad peer does not end the listening
    }
    if (InterogateAAssociateRQ()) return Link.ReleaseListenSocket();
    Link.CloseAfterSending();
  }
  DicomError(3, "link.accept failed in PDU:Listen");
  return 0;
}

std::uint8_t PDU_Service::GetPresentationContextIDForTransferSyntax(const UID& transfer) {
  for (const auto& accepted : AcceptedPresentationContexts)
    if (accepted.TrnSyntax.Text() == transfer.view()) return accepted.PresentationContextID;
  return 0;
}

std::uint8_t PDU_Service::GetPresentationContextIDForSyntaxes(const UID& abstract,
                                                              const UID& transfer) {
  for (const auto& context : PresentationContexts) {
    if (context.AbsSyntax.Text() != abstract.view()) continue;
    for (const auto& accepted : AcceptedPresentationContexts)
      if (accepted.PresentationContextID == context.PresentationContextID &&
          accepted.TrnSyntax.Text() == transfer.view())
        return accepted.PresentationContextID;
  }
  return 0;
}

char* PDU_Service::GetTransferSyntaxUIDForCode(std::uint32_t code) {
  for (const TransferSyntaxEntry* entry = TransferSyntaxTable; entry->UID; ++entry) {
    if (entry->Code != code) continue;
    auto* block = static_cast<char*>(std::calloc(65, 1));
    if (block) std::memcpy(block, entry->UID, strnlen(entry->UID, 64));
    return block;
  }
  return nullptr;
}

bool PDU_Service::SpareAcceptHook() { return true; }

}  // namespace tarvo
