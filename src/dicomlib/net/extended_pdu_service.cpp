#include "dicomlib/net/extended_pdu_service.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <string_view>

#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/net/net_log.h"

namespace tarvo {

namespace {

std::atomic<ScriptStateCloser*> closer{nullptr};

// The transfer syntaxes that the second character of a j code proposes.
struct JpegChoice {
  const char* seconds;  // second characters (either case) that select this row
  const char* syntaxes[3];
};
constexpr JpegChoice kJpegChoices[] = {
    {"12", {kJpegLosslessUID, kJpegLosslessFirstOrderUID}},
    {"34", {kJpegExtendedUID, kJpegBaselineUID}},
    {"5", {kJpegSpectralSelectionUID, kJpegExtendedUID, kJpegBaselineUID}},
    {"6", {kJpegFullProgressionUID, kJpegExtendedUID, kJpegBaselineUID}},
    {"7", {kJpegLsLosslessUID, kJpegLsNearLosslessUID}},
    {"kK", {kJpeg2000LosslessUID}},
    {"lL", {kJpeg2000UID, kJpeg2000LosslessUID}},
    {"sS", {kJpegLsLosslessUID}},
};
constexpr JpegChoice kJpegDefault{"", {kJpegLosslessUID, kJpegLosslessFirstOrderUID}};

// The uncompressed codes: their two letters and what they propose before implicit VR.
struct PlainChoice {
  const char* code;
  const char* syntaxes[2];
};
constexpr PlainChoice kPlainChoices[] = {
    {"ul", {kExplicitLittleEndianUID}},
    {"ub", {kExplicitBigEndianUID}},
    {"ue", {kExplicitLittleEndianUID, kExplicitBigEndianUID}},
};

// Accepted transfer syntax to code, for a requested j code.
struct AcceptedCode {
  const char* syntax;
  const char* code;
};
constexpr AcceptedCode kAcceptedCodes[] = {
    {kJpegLosslessFirstOrderUID, "j1"}, {kJpegLosslessUID, "j2"},
    {kJpegBaselineUID, "j3"},           {kJpegExtendedUID, "j4"},
    {kJpegSpectralSelectionUID, "j5"},  {kJpegFullProgressionUID, "j6"},
    {kJpeg2000LosslessUID, "jk"},       {kJpeg2000UID, "jl"},
    {kJpegLsLosslessUID, "js"},         {kJpegLsNearLosslessUID, "j7"},
    {kExplicitLittleEndianUID, "ul"},   {kExplicitBigEndianUID, "ub"},
    {kImplicitLittleEndianUID, "ui"},
};

// What converting to the codes that a requested j code's proposals map back to may produce,
// beyond the syntax agreed: the coder's choice follows the bits stored.
struct ResultChoice {
  const char* seconds;
  const char* syntaxes[4];
};
constexpr ResultChoice kResultChoices[] = {
    {"34", {kJpegBaselineUID, kJpegExtendedUID, kJpegLosslessFirstOrderUID}},
    {"56",
     {kJpegBaselineUID, kJpegExtendedUID, kJpegFullProgressionUID, kJpegLosslessFirstOrderUID}},
    {"7", {kJpegLsLosslessUID, kJpegLsNearLosslessUID}},
    {"lL", {kJpeg2000UID, kJpeg2000LosslessUID}},
};

bool FirstTwoAre(std::string_view code, const char* two) {
  return code.size() >= 2 && std::tolower(static_cast<unsigned char>(code[0])) == two[0] &&
         std::tolower(static_cast<unsigned char>(code[1])) == two[1];
}

template <std::size_t N>
void AddAll(PresentationContext& context, const char* const (&syntaxes)[N]) {
  for (const char* uid : syntaxes)
    if (uid) context.AddTransferSyntax(TransferSyntax(uid));
}

}  // namespace

UID SendingTransferSyntax(PDU_Service& pdu, const UID& abstract) {
  for (const TransferSyntaxEntry* entry = TransferSyntaxTable; entry->UID; ++entry)
    for (const auto& proposed : pdu.AAssociateRQ::PresentationContexts) {
      if (proposed.AbsSyntax.Text() != abstract.view()) continue;
      for (const auto& accepted : pdu.AcceptedPresentationContexts)
        if (accepted.PresentationContextID == proposed.PresentationContextID &&
            accepted.TrnSyntax.Text() == entry->UID)
          return accepted.TrnSyntax.Value;
    }
  return UID();
}

ScriptStateCloser* SetScriptStateCloser(ScriptStateCloser* c) { return closer.exchange(c); }

ExtendedPDU_Service::ExtendedPDU_Service(const char* sop_list_file)
    : CheckedPDU_Service(sop_list_file) {}

ExtendedPDU_Service::~ExtendedPDU_Service() {
  if (LuaState) {
    if (ScriptStateCloser* c = closer.load()) c->Close(LuaState);
    LuaState = nullptr;
  }
}

bool ExtendedPDU_Service::SetRequestedCompressionType(const char* code) {
  RequestedCompression = code ? std::string(code, strnlen(code, kMaxCompressionCode)) : "";
  return true;
}

bool ExtendedPDU_Service::AddTransferSyntaxes(PresentationContext& context) {
  const std::string_view code = RequestedCompression;
  if (FirstTwoAre(code, "as") || FirstTwoAre(code, "is"))
    NetLogPrintf(NetLogSink::kConsole,
                 "Warning: use of as is compression for outgoing associations not fully "
                 "implemented\n");
  for (const auto& plain : kPlainChoices)
    if (FirstTwoAre(code, plain.code)) AddAll(context, plain.syntaxes);
  if (!code.empty() && (code[0] == 'j' || code[0] == 'J')) {
    const JpegChoice* choice = &kJpegDefault;
    if (code.size() >= 2)
      for (const auto& c : kJpegChoices)
        if (std::strchr(c.seconds, code[1])) choice = &c;
    AddAll(context, choice->syntaxes);
  }
  if (code.find('!') == std::string_view::npos)
    context.AddTransferSyntax(TransferSyntax(kImplicitLittleEndianUID));
  return true;
}

std::vector<std::string> ExtendedPDU_Service::SeparateTransferSyntaxes() {
  std::vector<std::string> syntaxes;
  const std::string_view code = RequestedCompression;
  if (!ProposeEachResult || code.empty() || (code[0] != 'j' && code[0] != 'J')) return syntaxes;
  if (code.size() >= 2)
    for (const auto& choice : kResultChoices)
      if (std::strchr(choice.seconds, code[1]))
        for (const char* uid : choice.syntaxes)
          if (uid) syntaxes.emplace_back(uid);
  if (code.find('!') == std::string_view::npos) syntaxes.emplace_back(kImplicitLittleEndianUID);
  return syntaxes;
}

namespace {

bool PlainSyntax(std::string_view syntax) {
  return syntax == kImplicitLittleEndianUID || syntax == kExplicitLittleEndianUID ||
         syntax == kExplicitBigEndianUID;
}

// The syntax agreed on the first accepted context of `abstract`, in the order proposed.
UID FirstAcceptedSyntax(PDU_Service& pdu, const UID& abstract) {
  for (const auto& proposed : pdu.AAssociateRQ::PresentationContexts) {
    if (proposed.AbsSyntax.Text() != abstract.view()) continue;
    for (const auto& accepted : pdu.AcceptedPresentationContexts)
      if (accepted.PresentationContextID == proposed.PresentationContextID)
        return accepted.TrnSyntax.Value;
  }
  return UID();
}

}  // namespace

std::uint8_t ContextForSyntax(PDU_Service& pdu, const UID& abstract, std::string_view syntax) {
  const bool plain = PlainSyntax(syntax);
  std::uint8_t any_plain = 0;
  for (const auto& proposed : pdu.AAssociateRQ::PresentationContexts) {
    if (proposed.AbsSyntax.Text() != abstract.view()) continue;
    for (const auto& accepted : pdu.AcceptedPresentationContexts) {
      if (accepted.PresentationContextID != proposed.PresentationContextID) continue;
      const std::string_view agreed = accepted.TrnSyntax.Text();
      if (agreed == syntax) return accepted.PresentationContextID;
      if (plain && !any_plain && PlainSyntax(agreed)) any_plain = accepted.PresentationContextID;
    }
  }
  return any_plain;
}

const char* GetAcceptedCompression(ExtendedPDU_Service& pdu, const UID& sop_class) {
  if (pdu.GetPresentationContextID(sop_class) == 0) {
    pdu.AcceptedCompression.clear();
    return pdu.AcceptedCompression.c_str();
  }
  // With one context for the class this is the context the encoder uses; with contexts of
  // each result syntax besides it, the first proposed one decides and the sender picks the
  // context that suits the result.
  const UID accepted = pdu.ProposeEachResult ? FirstAcceptedSyntax(pdu, sop_class)
                                             : SendingTransferSyntax(pdu, sop_class);
  const std::string_view requested = pdu.RequestedCompression;
  if (requested.empty() || (requested[0] != 'j' && requested[0] != 'J')) {
    pdu.AcceptedCompression = pdu.RequestedCompression;
    return pdu.AcceptedCompression.c_str();
  }
  pdu.AcceptedCompression = "un";
  for (const auto& entry : kAcceptedCodes)
    if (accepted.view() == entry.syntax) {
      pdu.AcceptedCompression = entry.code;
      break;
    }
  NetLogPrintf(NetLogSink::kConsole, "Accepted compression: %s\n", pdu.AcceptedCompression.c_str());
  return pdu.AcceptedCompression.c_str();
}

const char* GetCompressionOfContext(ExtendedPDU_Service& pdu, const UID& sop_class) {
  pdu.AcceptedCompression.clear();
  if (pdu.GetPresentationContextID(sop_class) == 0) return pdu.AcceptedCompression.c_str();
  const UID accepted = SendingTransferSyntax(pdu, sop_class);
  // A plain syntax keeps the object as it is: the encoder writes plain pixels in the context's
  // own byte order, and compressed ones are decoded when the object is fitted to the syntax.
  // So does a compressed syntax without a code of its own.
  pdu.AcceptedCompression = "as";
  for (const auto& entry : kAcceptedCodes)
    if (accepted.view() == entry.syntax && entry.code[0] != 'u')
      pdu.AcceptedCompression = entry.code;
  return pdu.AcceptedCompression.c_str();
}

}  // namespace tarvo
