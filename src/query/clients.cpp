#include "query/clients.h"

#include <cstdio>
#include <optional>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/dump.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/pdu_service.h"
#include "query/dimse_client.h"
#include "query/query_log.h"
#include "query/query_results.h"
#include "query/result_records.h"
#include "runtime/acrnema.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/text.h"
#include "store/storage_service.h"

namespace tarvo {

namespace {

void Progress(int process, const char* format, int a, int b = 0, int c = 0) {
  if (process) tarvo::ProgressSink.Printf(format, a, b, c);
}

void PutTextElement(DICOMDataObject& object, Tag t, const std::string& text) {
  if (!text.empty()) object.Push(MakeVRFromText(t, text));
}

// A move's failure: said on the console with the move's source and destination, and kept for
// the caller.
void SayFailure(const CMoveRequest& r, const std::string& source, const std::string& reason,
                std::string* why) {
  query_log::Console("***preretrieve/forward from %s to %s: %s\n", source.c_str(),
                     r.destination.c_str(), reason.c_str());
  if (why) *why = reason;
}

// Opens the association to the move's source: this server itself, or an AE of the map.
// 0 when open, else IssueCMove's failure code, having said why.
int OpenMoveSource(PDU_Service& pdu, const CMoveRequest& r, const std::string& source,
                   const tarvo::Settings& settings, std::string* why) {
  const std::string& own = settings.MyACRNema;
  std::string address, port;
  if (source != own) {
    const auto entry = tarvo::LookupACRNema(source);
    if (!entry) {
      query_log::Console("***preretrieve: AE not found: %s\n", source.c_str());
      if (why) *why = source + " is not in the AE title map (acrnema.map)";
      return 1;
    }
    address = entry->address;
    port = entry->port;
  } else {
    address = "127.0.0.1";
    port = settings.TCPPort;
  }
  if (dimse_client::Open(pdu, source, address, port,
                         {dimse_client::kPatientRootMove, dimse_client::kStudyRootMove}))
    return 0;
  if (source != own) {
    query_log::Console("***preretrieve: could not connect to AE: %s\n", source.c_str());
    if (why) *why = source + " is not reachable at " + address + " port " + port;
    return 2;
  }
  SayFailure(r, source, "this server does not answer at " + address + " port " + port, why);
  return 1;
}

// The C-MOVE request's command, with the private options the provider honours.
void MakeMoveCommand(DICOMCommandObject& command, const CMoveRequest& r, std::string_view sop_class,
                     bool part_selector) {
  dimse_client::MakeRequest(command, sop_class, dimse_client::kCMoveRQ,
                            static_cast<uint16_t>(r.message_id), true);
  dimse_client::PutAETitle(command, tag::MoveDestination, r.destination);
  if (part_selector)
    command.Push(VR::Text(tagx::PartSelector.group, tagx::PartSelector.element, r.image_type));
  if (!r.compression.empty())
    command.Push(
        VR::Text(tagx::CompressionMode.group, tagx::CompressionMode.element, r.compression));
  if (!r.script.empty())
    command.Push(VR::Text(tagx::ConverterMask.group, tagx::ConverterMask.element, r.script));
}

// The identifier: the level is the deepest that a given key belongs to.
void MakeMoveIdentifier(DICOMDataObject& identifier, const CMoveRequest& r, bool part_selector) {
  const char* level = "PATIENT";
  if (!r.sop_instance.empty() || !r.image_type.empty())
    level = "IMAGE";
  else if (!r.modality.empty() || !r.study_date.empty() || !r.series.empty() ||
           !r.series_description.empty())
    level = "SERIES";
  else if (!r.study.empty())
    level = "STUDY";
  identifier.Push(
      VR::Text(tag::QueryRetrieveLevel.group, tag::QueryRetrieveLevel.element, level, vrtype::CS));
  PutTextElement(identifier, tag::PatientID, r.patient_id);
  PutTextElement(identifier, r.message_id == 7777 ? tag::AccessionNumber : tag::StudyInstanceUID,
                 r.study);
  PutTextElement(identifier, tag::SeriesInstanceUID, r.series);
  PutTextElement(identifier, tag::SOPInstanceUID, r.sop_instance);
  PutTextElement(identifier, tag::Modality, r.modality);
  PutTextElement(identifier, tag::StudyDate, r.study_date);
  if (!r.image_type.empty() && !part_selector)
    identifier.Push(VR::Text(tag::ImageType.group, tag::ImageType.element, r.image_type));
  if (!r.series_description.empty())
    identifier.Push(VR::Text(tag::SeriesDescription.group, tag::SeriesDescription.element,
                             r.series_description));
}

// Reads the responses up to the final one, reporting progress; IssueCMove's result. `lost`
// is set when the association broke off, with the progress closed already.
int AwaitMoveResponses(PDU_Service& pdu, const CMoveRequest& r, const std::string& source,
                       bool& lost, std::string* why) {
  while (true) {
    DICOMCommandObject response;
    if (!pdu.Read(&response)) {
      SayFailure(r, source, "the association to " + source + " was lost before the move ended",
                 why);
      Progress(r.process, "Process=%d, Active=0\n", r.process);
      lost = true;
      return 2;
    }
    const auto field = dimse_client::Get16(response, tag::CommandField);
    if (!field || *field != dimse_client::kCMoveRSP) {
      SayFailure(r, source, source + " sent an invalid C-MOVE response", why);
      return 1;
    }
    if (dimse_client::AnnouncesData(response)) {
      DICOMDataObject discarded;
      pdu.Read(&discarded);
    }
    const auto status = dimse_client::Get16(response, tag::Status);
    if (!status || *status == 0) return 0;
    if (*status == dimse_client::kPending) {
      const int remaining = response.GetUINT16(tag::NumberOfRemainingSuboperations);
      const int completed = response.GetUINT16(tag::NumberOfCompletedSuboperations);
      Progress(r.process, "Process=%d, Total=%d, Current=%d\n", r.process, remaining + completed,
               completed);
      continue;
    }
    const VR* comment = response.GetVR(tag::ErrorComment);
    SayFailure(r, source,
               source + " answered " +
                   MoveStatusText(*status, response.GetUINT16(tag::NumberOfFailedSuboperations),
                                  response.GetUINT16(tag::NumberOfCompletedSuboperations),
                                  response.GetUINT16(tag::NumberOfWarningSuboperations),
                                  comment ? text::Trim(comment->text()) : std::string_view()),
               why);
    DumpDICOMObject(response);
    return tarvo::GetMainIniInt("RetryForwardRemoteDICOMError", "0") != 0 ? 2 : 1;
  }
}

}  // namespace

std::string MoveStatusText(std::uint16_t status, int failed, int completed, int warned,
                           std::string_view error_comment) {
  struct Meaning {
    std::uint16_t status;
    const char* text;
  };
  static constexpr Meaning kMeanings[] = {
      {0xA701, "out of resources: the number of matches could not be counted"},
      {0xA702, "out of resources: the images could not all be sent"},
      {0xA801, "the move destination is unknown to it"},
      {0xA900, "the identifier does not match the SOP class"},
      {0xB000, "some images could not be sent"},
      {0xC001, "no move destination was given"},
      {0xC002, "the move destination is empty"},
      {0xC003, "the move destination is not in its AE title map"},
      {0xC004, "its search for the images failed"},
      {0xC005, "the move destination is not reachable or refused the association"},
      {0xC011, "it refused the query"},
      {0xC013, "it refused the retrieve"},
      {0xFE00, "the move was cancelled"},
  };
  char code[8];
  std::snprintf(code, sizeof code, "0x%04X", status);
  std::string text = std::string("status ") + code;
  const char* meaning = nullptr;
  for (const Meaning& m : kMeanings)
    if (m.status == status) meaning = m.text;
  if (!meaning && (status & 0xF000) == 0xC000) meaning = "it could not process the move";
  if (meaning) text += std::string(" (") + meaning + ")";
  if (failed > 0)
    text += ": " + std::to_string(failed) + " of " + std::to_string(failed + completed + warned) +
            " images not sent";
  if (!error_comment.empty()) text += "; " + std::string(error_comment);
  return text;
}

int SendCEcho(std::string_view ae) {
  PDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);
  const auto address = tarvo::LookupACRNema(ae);
  if (!address) return 0;
  if (!dimse_client::Open(pdu, ae, address->address, address->port, {dimse_client::kVerification}))
    return 0;
  DICOMCommandObject command;
  dimse_client::MakeRequest(command, dimse_client::kVerification, dimse_client::kCEchoRQ, 2, false);
  dimse_client::Send(pdu, command, dimse_client::kVerification, nullptr);
  DICOMCommandObject response;
  if (!pdu.Read(&response)) return 0;
  pdu.Close();
  return 1;
}

int IssueCMove(const CMoveRequest& r, std::string* why) {
  if (why) why->clear();
  const auto settings = tarvo::CurrentSettings();
  PDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);
  const std::string source = r.source == "(local)" ? settings->MyACRNema : r.source;
  const bool part_selector = r.image_type.find('/') != std::string::npos;
  const bool study_root = !r.study.empty() || !r.series.empty() || !r.modality.empty() ||
                          !r.study_date.empty() || !r.sop_instance.empty() ||
                          !r.image_type.empty() || !r.series_description.empty();
  const std::string_view sop_class =
      study_root ? dimse_client::kStudyRootMove : dimse_client::kPatientRootMove;
  if (const int failed = OpenMoveSource(pdu, r, source, *settings, why)) return failed;
  Progress(r.process, "Process=%d, Type='dicommove', Active=1\n", r.process);
  // The store honours the marks of these moves only while one is under way from this source.
  std::optional<OwnMoveUnderWay> marked;
  if ((r.message_id == kOwnMoveWithoutConverters || r.message_id == kOwnBridgeMove) &&
      text::PaddedAETitle(r.destination) == text::PaddedAETitle(settings->MyACRNema))
    marked.emplace(static_cast<std::uint16_t>(r.message_id), source);

  DICOMCommandObject command;
  MakeMoveCommand(command, r, sop_class, part_selector);
  DICOMDataObject identifier;
  MakeMoveIdentifier(identifier, r, part_selector);
  dimse_client::Send(pdu, command, sop_class, &identifier);

  bool lost = false;
  const int result = AwaitMoveResponses(pdu, r, source, lost, why);
  if (lost) return result;
  pdu.Close();
  Progress(r.process, "Process=%d, Active=0\n", r.process);
  return result;
}

}  // namespace tarvo
