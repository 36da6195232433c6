/*
 * Answers a storage commitment request (N-ACTION) and reports which of the named objects this
 * server holds (N-EVENT-REPORT). StorageCommitment acknowledges the request, has
 * MakeCommitmentReport turn the request's data set into the report, and sends that on the same
 * association. The report is kept in the caller's pending until the peer has replied. A later call
 * that finds pending set skips the request and sends the report over a new association to the
 * peer's own address.
 */
#include "store/commitment.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "database/database.h"
#include "devices/locate.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/data/uid.h"
#include "dicomlib/dimse/command_set.h"
#include "dicomlib/dimse/messages.h"
#include "dicomlib/net/pdu_service.h"
#include "platform/files.h"
#include "runtime/acrnema.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/text.h"
#include "store/db_common.h"
#include "store/db_delete.h"

namespace tarvo {

namespace {

constexpr const char* kCommitmentClass = "1.2.840.10008.1.20.1";
constexpr const char* kCommitmentInstance = "1.2.840.10008.1.20.1.1";
// The referenced performed procedure step sequence, which the report leaves out.
constexpr Tag kReferencedProcedureStepSequence{0x0008, 0x1111};

// Supplies the commitment class as the UID of the response; ESCPRQ does the same for the report.
class ASCPRSP : public NActionRSP {
 public:
  bool GetUID(UID& uid) override {
    uid = UID(kCommitmentClass);
    return true;
  }
};
class ESCPRQ : public NEventReportRQ {
 public:
  bool GetUID(UID& uid) override {
    uid = UID(kCommitmentClass);
    return true;
  }
};

// A database record alone is not enough: the file it names must also be found on its device. An
// empty UID counts as not held.
bool Holds(Database& db, const std::string& sop) {
  std::string file, device;
  if (sop.empty() || !GetObjectFileAndDevice(sop, file, device, db)) return false;
  return !LocateImagePath(device, file).empty();
}

std::string Text(const DICOMObject& o, Tag t) {
  return std::string(text::TrimRight(ValueText(o.GetVR(t), 64), " "));
}

// True only when the report was written and a reply to it was read.
bool SendReport(PDU_Service& pdu, DICOMDataObject& data, int event_type) {
  ESCPRQ report;
  const UID instance(kCommitmentInstance);
  if (!report.Write(&pdu, &data, &instance, static_cast<std::uint16_t>(event_type))) return false;
  DICOMCommandObject answer;
  return pdu.Read(&answer);
}

}  // namespace

// Rewrites the request's data set in place and returns the event type: 1 when no reference failed,
// 2 when at least one did. With three references of which one is missing, two stay in
// ReferencedSOPSequence, one goes to FailedSOPSequence, and the result is 2.
int MakeCommitmentReport(DICOMDataObject& data) {
  data.DeleteVR(kReferencedProcedureStepSequence);
  std::string own = CurrentSettings()->MyACRNema;
  // DICOM values have an even length; a title of five characters gets one space.
  if (own.size() % 2) own.push_back(' ');
  data.SetStringVR(tag::RetrieveAETitle, own, vrtype::AE);
  VR* list = data.GetVR(tag::ReferencedSOPSequence);
  if (!list || !list->IsSequence()) return 1;
  Database db;
  // If the database does not open, each reference is reported as failed rather than the request
  // going unanswered.
  const bool open = OpenImageDatabase(db) != 0;
  auto failed =
      std::make_unique<VR>(tag::FailedSOPSequence.group, tag::FailedSOPSequence.element, 0, false);
  failed->TypeCode = vrtype::SQ;
  auto kept = std::make_unique<VR>(tag::ReferencedSOPSequence.group,
                                   tag::ReferencedSOPSequence.element, 0, false);
  kept->TypeCode = vrtype::SQ;
  int failures = 0;
  for (uint32_t i = 0; i < list->SQObjectArray->Count; ++i) {
    DICOMDataObject* item = list->SQObjectArray->Get(i);
    if (!item) continue;
    // The items belong to the old sequence, which is deleted below, so the new sequences need
    // copies.
    auto copy = CloneDICOMObject(item);
    if (open && Holds(db, Text(*item, tag::ReferencedSOPInstanceUID))) {
      kept->AddItem(std::move(copy));
    } else {
      // 0x0112 is the DICOM failure reason "no such object instance".
      copy->SetUS(tag::FailureReason, 0x0112);
      failed->AddItem(std::move(copy));
      ++failures;
    }
  }
  // The old sequence goes before the new one with the same tag is pushed; list must not be used
  // after this. An empty sequence is left out of the report.
  data.DeleteVR(tag::ReferencedSOPSequence);
  if (kept->SQObjectArray && kept->SQObjectArray->Count) data.Push(std::move(kept));
  if (failures) data.Push(std::move(failed));
  return failures ? 2 : 1;
}

// Returns 1 only when the report was sent and answered on this association. 0 covers a request
// that is not a commitment request as well as failures and the later delivery.
int StorageCommitment(PDU_Service& association, DICOMCommandObject& request,
                      std::unique_ptr<DICOMDataObject>& pending) {
  if (!pending) {
    // Class, instance, action type 1 and the N-ACTION command must all match before the data set
    // is read, so another kind of request is left with its data set still unread.
    if (std::string(text::TrimRight(ValueText(request.GetVR(tag::RequestedSOPClassUID)), " ")) !=
            kCommitmentClass ||
        std::string(text::TrimRight(ValueText(request.GetVR(tag::RequestedSOPInstanceUID)), " ")) !=
            kCommitmentInstance ||
        !request.GetVR(tag::ActionTypeID) || request.GetUINT16(tag::ActionTypeID) != 1 ||
        dimse::CommandField(request) != NActionRQ::kCommandField)
      return 0;
    auto data = std::make_unique<DICOMDataObject>();
    if (dimse::AnnouncesDataSet(request) && !association.Read(data.get())) return 0;
    ConsoleSink.Printf("Storage commitment request recieved\n");
    ASCPRSP response;
    const UID instance(kCommitmentInstance);
    if (!response.Write(&association, &request, &instance, 1, 0)) {
      pending = std::move(data);
      return 0;
    }
    const int event_type = MakeCommitmentReport(*data);
    // Stored before sending, so that a failed send leaves the report for a later call.
    pending = std::move(data);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // peers expect the pause
    // A copy is sent, which leaves the one in pending untouched if sending fails.
    DICOMDataObject sent(std::move(*CloneDICOMObject(pending.get())));
    if (!SendReport(association, sent, event_type)) return 0;
    pending.reset();
    return 1;
  }
  // An AE title has at most 16 characters; the extra zero byte ends it. Padding is trimmed so that
  // the lookup gets the bare title.
  char title[17] = {};
  association.GetCallingAETitle(title);
  std::string calling(title, ::strnlen(title, 16));
  if (!calling.empty() && calling[0] > ' ') calling = std::string(text::TrimRight(calling, " "));
  const auto address = LookupACRNema(calling);
  if (!address) {
    ConsoleSink.Printf("*** Storage commitment - host not found: %s\n", calling.c_str());
    return 0;
  }
  PDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);
  // The roles are turned round: this server calls, and the peer that made the request is called.
  pdu.SetCallingAETitle(CurrentSettings()->MyACRNema.c_str());
  pdu.SetCalledAETitle(calling.c_str());
  pdu.SetApplicationContext(UID(net::kApplicationContextUID));
  pdu.AddAbstractSyntax(UID(kCommitmentClass));
  pdu.SetTimeOut(CurrentSettings()->TCPIPTimeOut);
  if (!pdu.Connect(address->address.c_str(), address->port.c_str())) {
    ConsoleSink.Printf("*** Storage commitment - failed to reconnect to %s (%s %s) for N-EVENT\n",
                       calling.c_str(), address->address.c_str(), address->port.c_str());
    return 0;
  }
  DICOMDataObject sent(std::move(*CloneDICOMObject(pending.get())));
  // The event type is not stored with the report; it is derived from FailedSOPSequence, which
  // MakeCommitmentReport adds only when a reference failed.
  const int event_type = sent.GetVR(tag::FailedSOPSequence) ? 2 : 1;
  SendReport(pdu, sent, event_type);
  pdu.Close();
  return 0;
}

}  // namespace tarvo
