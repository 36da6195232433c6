#include "web/client.h"

#include <span>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/data/vr.h"
#include "dicomlib/dimse/command_set.h"
#include "dicomlib/net/pdu_service.h"
#include "query/dimse_client.h"
#include "runtime/run_mode.h"
#include "runtime/settings.h"

namespace tarvo::web {
namespace {

constexpr Tag kLogText = tag::ServerLogText;
constexpr Tag kCommand = tag::ServerCommand;
constexpr Tag kAnswer = tag::ServerCommandAnswer;
constexpr Tag kUpload = tag::ServerCommandUpload;

// The uploaded bytes, one zero byte added to an odd length.
std::unique_ptr<VR> UploadElement(const std::string& bytes) {
  std::string even = bytes;
  if (even.size() % 2 == 1) even.push_back('\0');
  return VR::Copy(kUpload.group, kUpload.element,
                  std::as_bytes(std::span(even.data(), even.size())));
}

}  // namespace

CommandReply SendServerCommand(std::string_view log_text, std::string_view command,
                               const std::string* upload) {
  return SendServerCommandTo(CommandTargetIP(), CurrentSettings()->TCPPort, log_text, command,
                             upload);
}

CommandReply SendServerCommandTo(std::string_view address, std::string_view port,
                                 std::string_view log_text, std::string_view command,
                                 const std::string* upload) {
  CommandSession session{std::string(address), std::string(port)};
  return session.Send(log_text, command, upload);
}

namespace {

// Why an association to the server could not be had.
std::string OpenFailure(const PDU_Service& pdu, const std::string& address,
                        const std::string& port) {
  const std::string at = address + " port " + port;
  const std::string title = CurrentSettings()->MyACRNema;
  const std::uint8_t reason = pdu.AAssociateRJ::Reason;
  if (pdu.AAssociateRJ::Source == 0) return "no server answers at " + at;
  if (pdu.AAssociateRJ::Result == AAssociateRJ::kRejectedTransient)
    return "the server at " + at + " cannot take an association now; try again";
  if (reason == AAssociateRJ::kCallingAENotRecognized)
    return "the server at " + at + " refused the calling AE title " + title +
           " (MyACRNema): its SOP list does not name it as a RemoteAE";
  if (reason == AAssociateRJ::kCalledAENotRecognized)
    return "the server at " + at + " refused the called AE title " + title + " (MyACRNema)";
  return "the server at " + at + " refused the association (reason " + std::to_string(reason) + ")";
}

}  // namespace

CommandSession::CommandSession(std::string address, std::string port)
    : address_(std::move(address)), port_(std::move(port)) {}

CommandSession::~CommandSession() { End(); }

std::uint16_t CommandSession::NextMessageId() {
  if (++message_id_ == 0) message_id_ = 1;
  return message_id_;
}

void CommandSession::End() {
  if (pdu_) pdu_->Close();
  pdu_.reset();
}

CommandReply CommandSession::Send(std::string_view log_text, std::string_view command,
                                  const std::string* upload) {
  CommandReply reply;
  if (!pdu_) {
    // No dictionary: an answer is read for its status and its text, which no element type
    // changes, so a page that only asks the server never loads it.
    auto pdu = std::make_unique<PDU_Service>();
    pdu->AAssociateRJ::Source = 0;  // set by a rejection, if one comes
    if (!dimse_client::Open(*pdu, CurrentSettings()->MyACRNema, address_, port_,
                            {dimse_client::kVerification})) {
      reply.failure = OpenFailure(*pdu, address_, port_);
      return reply;
    }
    pdu_ = std::move(pdu);
  }
  DICOMCommandObject request;
  dimse_client::MakeRequest(request, dimse_client::kVerification, dimse_client::kCEchoRQ,
                            NextMessageId(), false);
  if (!log_text.empty()) dimse_client::PutText(request, kLogText, log_text, ' ');
  if (!command.empty()) dimse_client::PutText(request, kCommand, command, ' ');
  if (upload) request.Push(UploadElement(*upload));
  // A refused verification context sends nothing, so no answer can come either.
  DICOMCommandObject response;
  if (!dimse_client::Send(*pdu_, request, dimse_client::kVerification, nullptr) ||
      !pdu_->Read(&response)) {
    End();
    reply.failure = "the server at " + address_ + " port " + port_ + " sent no answer";
    return reply;
  }
  if (dimse::Get16(response, tag::Status) == dimse::status::kRefusedNotAuthorized) {
    reply.failure = "the server at " + address_ + " port " + port_ +
                    " refused the command: this host is not one of its InstructingPeers";
    return reply;
  }
  reply.result = 0;
  if (dimse::Get16(response, tag::Status) == dimse::status::kProcessingFailure) {
    const VR* comment = response.GetVR(tag::ErrorComment);
    reply.refusal = comment ? std::string(comment->text()) : "the command failed\n";
    while (reply.refusal.size() > 1 && reply.refusal.back() == ' ') reply.refusal.pop_back();
    if (reply.refusal.back() != '\n') reply.refusal.push_back('\n');
  }
  if (const VR* answer = response.GetVR(kAnswer)) {
    reply.answer = std::string(answer->text());
    reply.result = -1;
  }
  return reply;
}

std::string EscapeLinkBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inside = false;
  for (std::size_t p = 0; p < text.size(); ++p) {
    const char c = text[p];
    if (inside && c == ' ') {
      out += "%20";
    } else {
      out += c;
      if (c == '>') inside = false;
    }
    if (p >= 3 && text[p - 2] == '<' && text[p - 1] == 'A') inside = true;
  }
  return out;
}

std::string HtmlAnswer(std::string_view answer) {
  if (!answer.empty() && answer.size() % 2 == 0 && answer.back() == '\0') answer.remove_suffix(1);
  return EscapeLinkBlanks(answer);
}

std::string ScriptAnswer(std::string answer) {
  if (answer.size() >= 2 && (answer.back() == ' ' || answer.back() == '\0')) answer.pop_back();
  return answer;
}

}  // namespace tarvo::web
