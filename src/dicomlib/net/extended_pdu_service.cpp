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

const char* GetAcceptedCompression(ExtendedPDU_Service& pdu, const UID& sop_class) {
  if (pdu.GetPresentationContextID(sop_class) == 0) {
    pdu.AcceptedCompression.clear();
    return pdu.AcceptedCompression.c_str();
  }
  // The same context as the encoder will use, so the object is converted to what is sent.
  const UID accepted = SendingTransferSyntax(pdu, sop_class);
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
