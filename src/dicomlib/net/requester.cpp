// The requesting side of association establishment: proposals, A-ASSOCIATE-RQ, the answer.

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "dicomlib/data/error.h"
#include "dicomlib/net/pdu_service.h"

namespace tarvo {

namespace {
// Presentation context IDs are odd and one byte: 1, 3, ..., 255.
constexpr std::size_t kMaxProposedContexts = 128;

// The C-GET classes and the other query and retrieve classes (UID prefix), for the roles a
// C-GET requester proposes.
constexpr std::string_view kGetClasses[] = {
    "1.2.840.10008.5.1.4.1.2.1.3", "1.2.840.10008.5.1.4.1.2.2.3", "1.2.840.10008.5.1.4.1.2.3.3"};
constexpr std::string_view kQueryRetrievePrefix = "1.2.840.10008.5.1.4.1.2.";
constexpr std::string_view kVerification = "1.2.840.10008.1.1";

// A requester that proposes a C-GET class receives its objects as C-STORE sub-operations on
// the same association, which the peer may send only on contexts where the requester
// proposed the SCP role: one role selection (SCP only) per other proposed class.
std::vector<SCPSCURoleSelect> RolesForGet(const std::vector<AbstractSyntax>& proposed) {
  std::vector<SCPSCURoleSelect> roles;
  const bool get = std::any_of(proposed.begin(), proposed.end(), [](const AbstractSyntax& a) {
    return std::find(std::begin(kGetClasses), std::end(kGetClasses), a.Text()) !=
           std::end(kGetClasses);
  });
  if (!get) return roles;
  for (const auto& abstract : proposed) {
    // The prefix ends in a dot and covers the find, move and get classes alike, so the C-GET class
    // that switched this on gets no role itself. With CT storage 1.2.840.10008.5.1.4.1.1.2 and
    // 1.2.840.10008.5.1.4.1.2.2.3 proposed, the result is one entry, for CT storage.
    if (abstract.Text().starts_with(kQueryRetrievePrefix) || abstract.Text() == kVerification)
      continue;
    SCPSCURoleSelect role;
    role.SOPClassUID = abstract.Value;
    role.SCURole = 0;
    role.SCPRole = 1;
    roles.push_back(role);
  }
  return roles;
}

}  // namespace

bool PDU_Service::AddAbstractSyntax(const UID& uid) {
  // A duplicate counts as success and adds nothing. Connect gives each entry at least one context
  // of its own, so a repeated UID would use up IDs.
  for (const auto& proposed : ProposedAbstractSyntaxes)
    if (proposed.Text() == uid.view()) return true;
  ProposedAbstractSyntaxes.emplace_back(uid);
  return true;
}

bool PDU_Service::ClearAbstractSyntaxes() {
  ProposedAbstractSyntaxes.clear();
  return true;
}

bool PDU_Service::SetApplicationContext(const UID& uid) {
  AAssociateRQ::SetApplicationContext(uid);
  return true;
}

bool PDU_Service::SetCallingAETitle(const char* title) {
  AAssociateRQ::SetCallingAETitle(title);
  return true;
}

bool PDU_Service::SetCalledAETitle(const char* title) {
  AAssociateRQ::SetCalledAETitle(title);
  return true;
}

bool PDU_Service::GetCallingAETitle(char* title) {
  // Copies from the AAssociateAC part, whereas SetCallingAETitle stores into the AAssociateRQ
  // part. The caller's buffer needs 17 bytes, because the title field is copied without a
  // terminator.
  std::memcpy(title, AAssociateAC::CallingAETitle, 16);
  title[16] = 0;
  return true;
}

bool PDU_Service::GetCalledAETitle(char* title) {
  std::memcpy(title, AAssociateAC::CalledAETitle, 16);
  title[16] = 0;
  return true;
}

// The copy keeps the presentation context ID of its source and differs only in the abstract
// syntax. Looking up `added` therefore yields the ID of `existing`, and IsAbstractSyntaxAccepted
// answers the same for both. Returns false only when neither syntax has a context.
bool PDU_Service::CloneContextForAbstractSyntax(const UID& existing, const UID& added) {
  if (GetPresentationContextID(added) != 0) return true;
  // A peer may propose `existing` once per transfer syntax: the copy takes the context that
  // was accepted, else the first proposed.
  const PresentationContext* source = nullptr;
  for (const auto& context : PresentationContexts) {
    if (context.AbsSyntax.Text() != existing.view()) continue;
    const bool accepted =
        std::any_of(AcceptedPresentationContexts.begin(), AcceptedPresentationContexts.end(),
                    [&](const PresentationContextAccept& a) {
                      return a.PresentationContextID == context.PresentationContextID;
                    });
    if (accepted) {
      source = &context;
      break;
    }
    if (!source) source = &context;
  }
  if (!source) return false;
  // `source` points into PresentationContexts, and push_back may move that storage, so the entry
  // is copied out before the vector grows.
  PresentationContext copy = *source;
  copy.SetAbstractSyntax(AbstractSyntax(added));
  PresentationContexts.push_back(std::move(copy));
  return true;
}

// Rebuilds the accepted list from the answer read last, so nothing from an earlier association
// survives. IsAbstractSyntaxAccepted relies on this list, and an answer that accepts no context at
// all counts as a failure.
bool PDU_Service::InterogateAAssociateAC() {
  AcceptedPresentationContexts.clear();
  for (const auto& answer : PresentationContextAccepts)
    if (answer.Result == PresentationContextAccept::kAcceptance)
      AcceptedPresentationContexts.push_back(answer);
  if (AcceptedPresentationContexts.empty()) {
    DicomError(4, "No accepted presentation contexts/transfer syntax found in %d candidates",
               static_cast<int>(PresentationContextAccepts.size()));
    return false;
  }
  return true;
}

// Builds the whole request before it opens the link, so a caller error is reported without
// contacting the peer. After that the first byte of the answer decides the outcome: only an
// acceptance with a usable context and a workable PDU length returns true, and the other outcomes
// give up the link.
bool PDU_Service::Connect(const char* host, const char* port) {
  ResetStream();
  if (ProposedAbstractSyntaxes.empty()) {
    DicomError(3, "connect failed due to no proposed syntaxes (caller error)");
    return false;
  }
  if (ProposedAbstractSyntaxes.size() > kMaxProposedContexts) {
    DicomError(3, "connect failed: %d abstract syntaxes are more than 128 contexts can carry",
               static_cast<int>(ProposedAbstractSyntaxes.size()));
    return false;
  }
  ClearPresentationContexts();
  AcceptedPresentationContexts.clear();
  // With 128 contexts the last one takes ID 255 and the next addition wraps to 1. That value is
  // not used, because the size check above and the limit in the second loop stop at 128.
  std::uint8_t id = 1;
  for (const auto& abstract : ProposedAbstractSyntaxes) {
    PresentationContext context;
    context.SetAbstractSyntax(abstract);
    AddTransferSyntaxes(context);
    context.PresentationContextID = id;
    id += 2;
    AddPresentationContext(context);
  }
  std::size_t contexts = ProposedAbstractSyntaxes.size();
  const std::vector<std::string> separate = SeparateTransferSyntaxes();
  for (const auto& abstract : ProposedAbstractSyntaxes)
    for (const std::string& syntax : separate) {
      // Leaves the inner loop only; the remaining abstract syntaxes then stop here at once. With
      // 60 abstract syntaxes and 2 separate transfer syntaxes, 68 of the 120 extra contexts fit,
      // so the first 34 abstract syntaxes get theirs and the other 26 keep just their first
      // context.
      if (contexts >= kMaxProposedContexts) break;
      PresentationContext context;
      context.SetAbstractSyntax(abstract);
      context.AddTransferSyntax(TransferSyntax(syntax.c_str()));
      context.PresentationContextID = id;
      id += 2;
      ++contexts;
      AddPresentationContext(context);
    }
  UserInformation info;
  info.SetMax(MaximumSubLength(MaxPDULength));
  GetImplementationClassUID(info.ImpClass);
  GetImplementationVersion(info.ImpVersion);
  info.RoleSelections = RolesForGet(ProposedAbstractSyntaxes);
  AAssociateRQ::UserInfo = info;

  if (!Link.Open(host, port)) {
    DicomError(3, "connect failed on socket level (called not running)");
    return false;
  }
  AAssociateRQ::Write(*this);
  // Zero matches neither answer type, so a read that stores nothing ends in the corrupt
  // transmission branch below.
  std::uint8_t type = 0;
  Buffer::Read(&type, 1);
  // PDU type 2 is A-ASSOCIATE-AC and type 3 is A-ASSOCIATE-RJ. The type byte is already consumed
  // here, so each ReadDynamic starts with the byte after it.
  if (type == 2) {
    if (!AAssociateAC::ReadDynamic(*this)) {
      DicomError(3, "AAssociateAC :: ReadDynamic failed in PDU:Connect");
      AbortAndClose();  // an answer we cannot read leaves nothing to talk over
      return false;
    }
    if (!InterogateAAssociateAC()) {
      DicomError(3, "InterogateAAssociateAC failed in PDU:Connect");
      Link.Close();
      ResetStream();
      return false;
    }
    const std::uint32_t peer_max = AAssociateAC::UserInfo.GetMax();
    // In DICOM a maximum length of 0 means the peer sets no limit; our own maximum then bounds the
    // fragments.
    FragmentLimit = peer_max != 0 ? peer_max : MaxPDULength;
    // Each presentation data value starts with 6 bytes, a 4-byte length, the context ID and the
    // control header, which count towards the PDU length. A limit of 7 still carries one byte of
    // data per PDU, while 6 would carry none.
    if (FragmentLimit <= 6) {
      DicomError(3, "peer maximum PDU length %d leaves no room for data in PDU:Connect",
                 static_cast<int>(FragmentLimit));
      AbortAndClose();
      return false;
    }
    return true;
  }
  if (type == 3) {
    AAssociateRJ::ReadDynamic(*this);
    DicomError(3, "PDU:Connect failed due to reject");
    Link.Close();
    ResetStream();
    return false;
  }
  Link.Close();
  ResetStream();
  DicomError(3, "PDU:Connect failed due to corrupt transmission %d", type);
  return false;
}

}  // namespace tarvo
