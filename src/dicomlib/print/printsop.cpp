#include "dicomlib/print/printsop.h"

#include <cstring>
#include <functional>
#include <span>

#include "dicomlib/dimse/command_set.h"
#include "dicomlib/net/pdu_service.h"
#include "dicomlib/print/print_meta.h"

namespace tarvo {

bool WritePrintUID(UID& uid, std::string_view text) {
  uid.Clear();
  std::memcpy(uid.Text, text.data(), text.size());
  uid.Length = static_cast<std::uint32_t>(text.size());
  return true;
}

// ---- Client requests ----

namespace {

struct StatusText {
  std::uint16_t status;
  std::uint32_t code;
  const char* message;
};

// The fixed parts of one request operation: names, the line numbers its error points report
// (before any error, write failure, read failure, unexpected answer, status), its error
// sources, texts and statuses.
struct RequestForm {
  const char* class_name;
  const char* method;
  int lines[5];
  std::uint32_t request_source, answer_source;
  std::uint16_t expected;
  const char* write_failure;
  const char* unexpected;
  std::span<const StatusText> statuses;
};

constexpr StatusText kCreateStatuses[] = {
    {0xB600, printerror::kWarning, "Memory Allocation Not Supported"},
    {0x0107, printerror::kWarning, "Attribute(s) Not Recognized in Context of this SOP Class"},
    {0x0106, printerror::kFailure, "Invalid Attribute Value or Memory Requested Unavailable"},
    {0x0110, printerror::kFailure, "Cannot decode DIMSE Attribute"},
    {0x0111, printerror::kFailure, "Specified SOP Instance UID already in use"},
    {0x0117, printerror::kFailure, "Invalid SOP Instance UID syntax"},
    {0x0120, printerror::kFailure, "Mandatory Attribute Missing"},
    {0x0121, printerror::kFailure, "Mandatory Attribute was given, but had no value"},
    {0x0213, printerror::kFailure, "Resource Limitation: Can't Create Session or Film"},
};
constexpr StatusText kSetStatuses[] = {
    {0xB600, printerror::kWarning, "Memory Allocation Not Supported"},
    {0x0107, printerror::kWarning, "Attribute(s) Not Recognized in Context of this SOP Class"},
    {0x0106, printerror::kFailure, "Invalid Attribute Value or Memory Requested Unavailable"},
    {0x0110, printerror::kFailure, "Cannot decode DIMSE Attribute"},
    {0x0112, printerror::kFailure, "Specified SOP Instance does not exist"},
    {0x0117, printerror::kFailure, "Invalid SOP Instance UID syntax"},
    {0x0120, printerror::kFailure, "Mandatory Attribute Missing"},
    {0x0121, printerror::kFailure, "Mandatory Attribute was given, but had no value"},
};
constexpr StatusText kPrintStatuses[] = {
    {0xB600, printerror::kWarning, "Memory Allocation Not Supported"},
    {0xB601, printerror::kWarning, "Film Session Printing (Collation) Not Supported"},
    {0xB602, printerror::kWarning, "Film Session Contains No Images (Empty Page)"},
    {0xB603, printerror::kWarning, "Film Session Contains No Images (Empty Page)"},
    {0x0106, printerror::kFailure, "Invalid Attribute"},
    {0x0213, printerror::kFailure, "Requested Resource Temporarily Unavailable"},
    {0xC600, printerror::kFailure, "Film Session Contains No Film Instances"},
    {0xC601, printerror::kFailure, "Print Queue Full"},
    {0xC603, printerror::kFailure,
     "Specified Magnification Produces Image Size Larger Than Image Box Size"},
    {0xC604, printerror::kFailure, "Multiple Images Assigned to Image Position (Image Collision)"},
};
constexpr StatusText kBoxStatuses[] = {
    {0x0106, printerror::kFailure, "Invalid Attribute or Memory Requested Unavailable"},
    {0x0213, printerror::kFailure, "Requested Memory Allocation Temporarily Unavailable"},
    {0xC605, printerror::kFailure, "Insufficient memory in printer to store image"},
    {0xC606, printerror::kFailure, "More than one VOI LUT Box contained in the image"},
};

constexpr RequestForm kWriteCreate{"StandardFilm",
                                   "WriteCreate",
                                   {227, 245, 269, 288, 306},
                                   9,
                                   10,
                                   dimse::command::kNCreateRSP,
                                   "NCreateRQ::Write() failed",
                                   "NCreateRSP::Read() received unexpected response",
                                   kCreateStatuses};
constexpr RequestForm kWriteSet{"StandardFilm",
                                "WriteSet",
                                {441, 447, 471, 489, 507},
                                25,
                                26,
                                dimse::command::kNSetRSP,
                                "NSetRQ::Write() failed",
                                "NSetRSP::Read() received unexpected response",
                                kSetStatuses};
constexpr RequestForm kWritePrint{"StandardFilm",
                                  "WritePrint",
                                  {709, 715, 733, 755, 780},
                                  5,
                                  6,
                                  dimse::command::kNActionRSP,
                                  "NActionRQ::Write() failed",
                                  "NActionRSP::Read() received unexpected response",
                                  kPrintStatuses};
constexpr RequestForm kBoxWrite{"StandardBox",
                                "Write",
                                {939, 943, 966, 985, 1002},
                                25,
                                26,
                                dimse::command::kNSetRSP,
                                "NSetRQ::Write() failed",
                                "NSetRSP::Read received unexpected response",
                                kBoxStatuses};

void Fail(AbstractPrintManagementMeta* manager, PrintError& error, int line, std::uint32_t source,
          std::uint32_t code, const char* message) {
  error.source_line = line;
  error.error_source = source;
  error.error_code = code;
  error.message = message;
  if (manager) manager->HandleError(error);
}

// The shared steps of the four request operations: send, then read until the answer,
// answering event reports meanwhile. `target` gives the object that receives an answer's
// data set (made afresh for each answer read); `done` runs on the answer.
bool RequestAndAnswer(PDU_Service* pdu, AbstractPrintManagementMeta* manager,
                      const RequestForm& form, const std::function<bool()>& send,
                      const std::function<DICOMDataObject*()>& target,
                      const std::function<void(DICOMCommandObject&, DICOMDataObject*)>& done) {
  PrintError error;
  error.source_file = __FILE__;
  error.source_line = form.lines[0];
  error.class_name = form.class_name;
  error.method_name = form.method;
  if (!pdu || !send()) {
    Fail(manager, error, form.lines[1], form.request_source, printerror::kNotWritten,
         form.write_failure);
    return false;
  }
  while (true) {
    DICOMDataObject* into = target();
    DICOMCommandObject answer;
    if (!pdu->Read(&answer)) {
      Fail(manager, error, form.lines[2], 2, printerror::kReadFailed, "PDU::Read() failed");
      return false;
    }
    if (dimse::CommandField(answer) == form.expected &&
        (!dimse::AnnouncesDataSet(answer) || (into && pdu->Read(into)))) {
      const std::uint16_t status = answer.GetUINT16(tag::Status);
      if (status != 0) {
        error.error_code = printerror::kUnknownStatus;
        error.message = "Unknown Status Returned";
        for (const StatusText& known : form.statuses)
          if (known.status == status) error.error_code = known.code, error.message = known.message;
        error.source_line = form.lines[4];
        error.error_source = form.answer_source;
        error.status = status;
        error.answer = &answer;
        error.data = into;
        if (!manager || !manager->HandleError(error)) return false;
      }
      done(answer, into);
      return true;
    }
    if (HandleNEventReport(manager, pdu, &answer)) continue;
    error.answer = &answer;
    error.data = into;
    Fail(manager, error, form.lines[3], form.answer_source, printerror::kUnexpectedAnswer,
         form.unexpected);
    return false;
  }
}

// The attribute object emptied for each answer.
std::function<DICOMDataObject*()> Emptied(DICOMDataObject* attributes) {
  return [attributes] {
    if (attributes) attributes->Reset();
    return attributes;
  };
}

}  // namespace

bool StandardFilm::WriteCreate(PDU_Service* pdu, UID* instance, DICOMDataObject* attributes,
                               AbstractPrintManagementMeta* manager) {
  const bool assign = !instance || instance->empty();
  return RequestAndAnswer(
      pdu, manager, kWriteCreate,
      [&] { return NCreateRQ::Write(pdu, attributes, assign ? nullptr : instance); },
      Emptied(attributes),
      [&](DICOMCommandObject& answer, DICOMDataObject*) {
        if (assign && instance) instance->SetFromVR(answer.GetVR(tag::AffectedSOPInstanceUID));
      });
}

bool StandardFilm::WriteSet(PDU_Service* pdu, const UID* instance, DICOMDataObject* attributes,
                            AbstractPrintManagementMeta* manager) {
  return RequestAndAnswer(
      pdu, manager, kWriteSet, [&] { return NSetRQ::Write(pdu, attributes, instance); },
      Emptied(attributes), [](DICOMCommandObject&, DICOMDataObject*) {});
}

bool StandardFilm::WritePrint(PDU_Service* pdu, const UID* instance,
                              AbstractPrintManagementMeta* manager) {
  std::unique_ptr<AbstractPrintJob> job;
  return RequestAndAnswer(
      pdu, manager, kWritePrint, [&] { return NActionRQ::Write(pdu, nullptr, instance, 1); },
      [&] {
        job = std::make_unique<AbstractPrintJob>(manager);
        return job.get();
      },
      [&](DICOMCommandObject&, DICOMDataObject*) {
        if (manager && job->GetPrintJobUIDs()) manager->AddPrintJob(std::move(job));
      });
}

bool StandardBox::Write(PDU_Service* pdu, const UID* instance, DICOMDataObject* attributes,
                        AbstractPrintManagementMeta* manager) {
  return RequestAndAnswer(
      pdu, manager, kBoxWrite, [&] { return NSetRQ::Write(pdu, attributes, instance); },
      Emptied(attributes), [](DICOMCommandObject&, DICOMDataObject*) {});
}

bool StandardStatus::ReadEventReport(PDU_Service* pdu, DICOMCommandObject* command,
                                     DICOMDataObject* data, const UID* expected) {
  if (!pdu || !command) return false;
  UID own, named, instance;
  GetUID(own);
  if (!named.SetFromVR(command->GetVR(tag::AffectedSOPClassUID)) || !(named == own)) return false;
  if (!instance.SetFromVR(command->GetVR(tag::AffectedSOPInstanceUID))) return false;
  if (expected && !(instance == *expected)) return false;
  if (data) data->Reset();
  if (dimse::CommandField(*command) != dimse::command::kNEventReportRQ) return false;
  if (dimse::AnnouncesDataSet(*command)) {
    DICOMDataObject scratch;
    if (!pdu->Read(data ? data : &scratch)) return false;
  }
  return NEventReportRSP::Write(pdu, command, &instance, 0, command->GetUINT16(tag::EventTypeID),
                                nullptr);
}

}  // namespace tarvo
