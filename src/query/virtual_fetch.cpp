// Fetching the images of a retrieve that are missing here from a virtual
// server (FetchFromVirtualServer).
#include <string>
#include <vector>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/dump.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "query/dimse_client.h"
#include "query/file_location.h"
#include "query/query_log.h"
#include "query/read_ahead.h"
#include "query/result_records.h"
#include "query/upcalls.h"
#include "query/virtual_query.h"
#include "runtime/acrnema.h"
#include "runtime/config.h"
#include "runtime/settings.h"

namespace tarvo {

namespace {

// Upper limit of slots in one batch, and so of the instance UIDs joined into one identifier.
constexpr size_t kBatch = 64;

// Whether server n is to be asked for this slot. The slot must not have a located file yet, and a
// device name with a dot must carry n after its first dot: with n = 3, "MAG0.3" is asked and
// "MAG0.2" is not. A name without a dot is asked from whichever server is tried.
bool Asked(const ReadAheadSlot& slot, int n) {
  if (!slot.located.empty()) return false;
  const size_t point = slot.device_name.find('.');
  if (point == std::string::npos) return true;
  return std::atoi(slot.device_name.c_str() + point + 1) == n;
}

// Holds indexes into st.slots, not copies, because the lock is released between building a batch
// and sending it; MoveBatch looks the slots up again under the lock. A batch is created together
// with its first slot, so front() is valid.
struct Batch {
  std::vector<size_t> slots;
};

// Sends one C-MOVE and follows its responses. False when the association is
// gone or the caller asked to stop.
bool MoveBatch(PDU_Service& pdu, ReadAheadState& st, const Batch& batch, uint16_t message_id,
               int per_series, const std::string& ae, bool kodak, ExtendedPDU_Service& association,
               int& images) {
  std::string patient, study, series, uids;
  {
    // What the exchange needs is copied here, so that st.lock is not held while waiting on the
    // network. The first slot can speak for the batch because its slots share patient, study and
    // series.
    std::lock_guard<std::mutex> hold(st.lock);
    const ReadAheadSlot& first = st.slots[batch.slots.front()];
    patient = first.patient_id;
    study = first.study_uid;
    series = first.series_uid;
    for (const size_t i : batch.slots) uids += (uids.empty() ? "" : "\\") + st.slots[i].sop_uid;
  }
  DICOMDataObject identifier;
  // With per_series 10, a batch of 11 images asks for the whole series and sends no instance UIDs,
  // while a batch of 10 asks at IMAGE level with the UID list. Zero keeps every request at IMAGE
  // level.
  const bool whole_series = per_series != 0 && static_cast<int>(batch.slots.size()) > per_series;
  identifier.Push(VR::Text(tag::QueryRetrieveLevel.group, tag::QueryRetrieveLevel.element,
                           whole_series ? "SERIES" : "IMAGE", vrtype::CS));
  if (!whole_series) identifier.Push(MakeVRFromText(tag::SOPInstanceUID, uids));
  identifier.Push(MakeVRFromText(tag::PatientID, patient));
  identifier.Push(MakeVRFromText(tag::StudyInstanceUID, study));
  identifier.Push(MakeVRFromText(tag::SeriesInstanceUID, series));
  // The patient ID changes form before the converters run, so they work on the identifier as this
  // server would send it.
  if (kodak) FixKodakPatientID(identifier, 1);
  RunConverter(nullptr, &identifier, converter::kVirtualServerQuery, {}, &association);

  DICOMCommandObject command;
  dimse_client::MakeRequest(command, dimse_client::kStudyRootMove, dimse_client::kCMoveRQ,
                            message_id, true);
  // The move destination is this server itself: the images arrive by C-STORE on other
  // associations, and this one carries only the move's responses.
  dimse_client::PutAETitle(command, tag::MoveDestination, tarvo::CurrentSettings()->MyACRNema);
  if (query_log::Level() >= 4) {
    query_log::Debug("Move request sent to virtual server %s (VirtualServerPerSeries = %d):\n",
                     ae.c_str(), per_series);
    DumpDICOMObject(identifier);
  }
  dimse_client::Send(pdu, command, dimse_client::kStudyRootMove, &identifier);
  const int overlap = [&] {
    std::lock_guard<std::mutex> hold(st.lock);
    return st.overlap;
  }();
  while (true) {
    DICOMCommandObject response;
    if (!pdu.Read(&response)) {
      query_log::Console("*** Virtual server - C-MOVE association lost to %s\n", ae.c_str());
      return false;
    }
    const auto field = dimse_client::Get16(response, tag::CommandField);
    const bool wrong = !field || *field != dimse_client::kCMoveRSP;
    if (wrong)
      query_log::Console("*** Virtual server - C-MOVE got a wrong response from %s\n", ae.c_str());
    // An announced data set has to be read off the association even though nothing uses it, or the
    // next read would meet it in place of a command.
    if (dimse_client::AnnouncesData(response)) {
      DICOMDataObject discarded;
      pdu.Read(&discarded);
    }
    const auto status = dimse_client::Get16(response, tag::Status);
    // A response without a status ends the batch like a success. The number logged is the running
    // total over the batches so far, not this batch alone.
    if (!status || *status == 0) {
      query_log::Console("Virtual server - Grabbed %d images for %s from %s\n", images,
                         patient.c_str(), ae.c_str());
      return true;
    }
    // A pending status is counted even on a response of the wrong kind, which then ends the
    // batch.
    if (*status == dimse_client::kPending) {
      ++images;
      bool stop = false;
      {
        // The stop request is noticed only when a pending response comes in, not while Read is
        // waiting.
        std::lock_guard<std::mutex> hold(st.lock);
        stop = st.abort;
      }
      if (stop) {
        // The cancel names the C-MOVE by its message ID. The final response is not awaited;
        // returning false makes the caller leave its loop and close the association.
        DICOMCommandObject cancel;
        dimse_client::PutUS(cancel, tag::CommandField, dimse_client::kCCancelRQ);
        dimse_client::PutUS(cancel, tag::MessageIDBeingRespondedTo, message_id);
        dimse_client::PutUS(cancel, tag::CommandDataSetType, dimse_client::kNoDataSet);
        dimse_client::Send(pdu, cancel, dimse_client::kStudyRootMove, nullptr);
        return false;
      }
      // With an overlap of 5, arrived images are processed at the 5th, 10th and 15th pending
      // response, while the move is still running. Zero or less turns this off. st.lock is not
      // held at the call.
      if (overlap > 0 && images % overlap == 0) ProcessRATData(st, overlap);
      if (wrong) return true;
      continue;
    }
    // Other statuses end this batch only: returning true lets the next batch go out on the same
    // association.
    query_log::Console("*** Virtual server - remote C-MOVE DICOM Error code %x (%d) from %s\n",
                       *status, *status, ae.c_str());
    DumpDICOMObject(response);
    return true;
  }
}

}  // namespace

// Returns 1 when no slot lacks its file any more, else 0. The early returns also give 0 and leave
// st.missing as it was.
int FetchFromVirtualServer(ReadAheadState& st, int n) {
  const std::string entry = VirtualServerEntry(n);
  // An n outside 0 to 9 yields an empty entry as well, so this test must stay ahead of the array
  // index below.
  if (entry.empty()) return 0;
  const VirtualServerName name = SplitVirtualServerEntry(entry);
  const auto settings = tarvo::CurrentSettings();
  const int per_series = settings->VirtualServerPerSeries[static_cast<size_t>(n)];
  const bool kodak = name.flags.find("FIXKODAK") != std::string::npos ||
                     name.flags.find("fixkodak") != std::string::npos;

  std::vector<Batch> batches;
  {
    std::lock_guard<std::mutex> hold(st.lock);
    st.overlap = tarvo::GetMainIniInt("OverlapVirtualGet", "0");
    query_log::Console("Virtual server - collecting %d missing objects from %s\n", st.missing,
                       name.ae.c_str());
    // Batches of at most 64 images of one patient, study and series.
    const ReadAheadSlot* current = nullptr;
    // Only runs of matching slots are joined, the list is not sorted: series A, A, B, A gives
    // three batches. Slots that are not asked do not break a run.
    for (size_t i = 0; i < st.slots.size(); ++i) {
      const ReadAheadSlot& slot = st.slots[i];
      if (!Asked(slot, n)) continue;
      const bool same = current && current->patient_id == slot.patient_id &&
                        current->study_uid == slot.study_uid &&
                        current->series_uid == slot.series_uid;
      // The first asked slot is never "same", so back() is not reached while batches is empty. A
      // run of 130 slots is split into 64, 64 and 2.
      if (!same || batches.back().slots.size() >= kBatch) batches.emplace_back();
      batches.back().slots.push_back(i);
      current = &slot;
    }
  }
  if (batches.empty()) return 0;
  const auto address = tarvo::LookupACRNema(name.ae);
  if (!address) return 0;

  ExtendedPDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);
  if (!dimse_client::Open(pdu, name.ae, address->address, address->port,
                          {dimse_client::kStudyRootMove}, settings->TCPIPTimeOut)) {
    query_log::Console("*** Virtual server - failed to connect %s (%s %s) for C-MOVE\n",
                       name.ae.c_str(), address->address.c_str(), address->port.c_str());
    return 0;
  }
  int images = 0;
  uint16_t message_id = 4;
  // Each batch gets its own message ID. pdu is passed twice, as the connection to use and as the
  // association handed to the converters.
  for (const Batch& batch : batches)
    if (!MoveBatch(pdu, st, batch, message_id++, per_series, name.ae, kodak, pdu, images)) break;
  pdu.Close();

  // Count what is still missing by looking for the files, not by the
  // responses: a failed sub-operation must leave its image to the next server.
  std::lock_guard<std::mutex> hold(st.lock);
  int missing = 0;
  for (ReadAheadSlot& slot : st.slots) {
    if (!slot.located.empty()) continue;
    if (auto found = LocateImageFile(slot.device_name, slot.object_file))
      slot.located = *found;
    else
      ++missing;
  }
  st.missing = missing;
  return missing == 0 ? 1 : 0;
}

}  // namespace tarvo
