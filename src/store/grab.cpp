/*
 * Fetches a date's images from a remote server over two associations held open together: one lists
 * the matches, the other asks the server to send those the local database lacks. A match is dealt
 * with completely, its move included, before the next is read. The images don't pass through this
 * code; the server sends them to `destination`, and only the status comes back here. The first
 * failure ends the whole grab, while images already moved stay moved.
 */
#include "store/grab.h"

#include <string>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/dump.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/data/uid.h"
#include "dicomlib/dimse/command_set.h"
#include "dicomlib/dimse/services.h"
#include "dicomlib/net/pdu_service.h"
#include "runtime/acrnema.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "store/db_common.h"
#include "store/filter.h"
#include "store/storage_service.h"

namespace tarvo {

namespace {

constexpr const char* kFind = sop::kStudyRootFind;
constexpr const char* kMove = sop::kStudyRootMove;

// Advances the ID shared by both associations. The 16-bit value wraps from 65535 to 0, which is
// skipped like the two named IDs; a loop is needed because skipped values may be neighbours.
std::uint16_t NextID(std::uint16_t& id) {
  ++id;
  while (id == kOwnBridgeMove || id == kOwnMoveWithoutConverters || id == 0) ++id;
  return id;
}

// Everything set here must precede Connect, which negotiates with it. An association gets just the
// one abstract syntax, so the find and the move need one each.
bool Prepare(PDU_Service& pdu, const char* abstract, const std::string& called,
             const ACRNemaAddress& address) {
  pdu.AttachRTC(&GlobalDictionary, false);
  pdu.SetCallingAETitle(CurrentSettings()->MyACRNema.c_str());
  pdu.SetCalledAETitle(called.c_str());
  pdu.SetApplicationContext(UID(net::kApplicationContextUID));
  pdu.AddAbstractSyntax(UID(abstract));
  pdu.SetTimeOut(CurrentSettings()->TCPIPTimeOut);
  return pdu.Connect(address.address.c_str(), address.port.c_str());
}

// The command announces a data set, so an identifier must be sent with it or the server keeps
// waiting for one.
DICOMCommandObject Request(const char* abstract, std::uint16_t field, std::uint16_t id) {
  DICOMCommandObject c;
  dimse::PutUID(c, tag::AffectedSOPClassUID, UID(abstract));
  dimse::PutUS(c, tag::CommandField, field);
  dimse::PutUS(c, tag::MessageID, id);
  dimse::PutUS(c, tag::Priority, dimse::kPriorityMedium);
  dimse::PutUS(c, tag::CommandDataSetType, dimse::kDataSetFollows);
  return c;
}

// Serves both requests: an empty `sop` matches any image and asks for its UID, a filled one names
// the single image to move.
void Identifier(DICOMDataObject& o, const std::string& date, const std::string& sop) {
  o.SetStringVR(tag::QueryRetrieveLevel, "IMAGE", vrtype::CS);
  o.SetStringVR(tag::StudyDate, date, vrtype::DA);
  o.SetStringVR(tag::SOPInstanceUID, sop, vrtype::UI, false);
}

// 1 moved, 0 the grab must end.
int MoveOne(PDU_Service& move, const std::string& date, const std::string& sop,
            const std::string& destination, std::uint16_t& id, PDU_Service& find) {
  DICOMCommandObject command = Request(kMove, dimse::command::kCMoveRQ, NextID(id));
  // An AE title holds at most 16 characters.
  dimse::PutAETitle(command, tag::MoveDestination, destination.substr(0, 16));
  DICOMDataObject identifier;
  Identifier(identifier, date, sop);
  if (!dimse::SendMessage(move, command, UID(kMove), &identifier)) {
    // The failure paths here close `find` as well, because the caller just returns on 0.
    find.Close();
    ConsoleSink.Printf("*** Grab - C-MOVE association lost\n");
    return 0;
  }
  // One move can bring several responses: pending ones (0xFF00) keep the loop going, and any other
  // status ends it.
  while (true) {
    DICOMCommandObject response;
    if (!move.Read(&response)) {
      find.Close();
      ConsoleSink.Printf("*** Grab - C-MOVE association lost\n");
      return 0;
    }
    // 0x8021 marks a C-MOVE response.
    if (dimse::CommandField(response) != 0x8021) {
      find.Close();
      move.Close();
      ConsoleSink.Printf("*** Grab - C-MOVE got a wrong response\n");
      return 0;
    }
    // An attached data set has to be read off, or the next Read would meet it in place of a
    // response.
    if (dimse::AnnouncesDataSet(response)) {
      DICOMDataObject discard;
      move.Read(&discard);
    }
    const std::uint16_t status = response.GetUINT16(tag::Status);
    if (status == 0) {
      ConsoleSink.Printf("Grabbed %s\n", sop.c_str());
      return 1;
    }
    if (status == 0xFF00) continue;
    // Warning statuses land here too, so a move that is only partly successful ends the grab.
    ConsoleSink.Printf("*** Grab - remote C-MOVE DICOM Error code %x (%d)\n", status, status);
    DumpDICOMObject(response);
    find.Close();
    move.Close();
    return 0;
  }
}

}  // namespace

int GrabImagesFromServer(std::string_view server_view, std::string_view date_view,
                         std::string_view destination_view, int process) {
  const std::string server(server_view), date(date_view), destination(destination_view);
  const auto address = LookupACRNema(server);
  if (!address) return 0;
  PDU_Service find, move;
  if (!Prepare(find, kFind, server, *address)) {
    ConsoleSink.Printf("*** Grab - failed to connect for C-FIND\n");
    return 0;
  }
  // The find association can't carry the moves, since its remaining answers are still to be read
  // while they run.
  if (!Prepare(move, kMove, server, *address)) {
    find.Close();
    ConsoleSink.Printf("*** Grab - failed to connect for C-MOVE\n");
    return 0;
  }
  // Reported once both connections stand, so the returns above need no closing message; from here
  // on, returns go through `end`.
  if (process) ProgressSink.Printf("Process=%d, Type='grabimagesfromserver', Active=1\n", process);
  // NextID adds before it returns, so the first ID sent is above 2.
  std::uint16_t id = 2;
  auto end = [&](int result) {
    if (process) ProgressSink.Printf("Process=%d, Active=0\n", process);
    return result;
  };
  DICOMCommandObject command = Request(kFind, dimse::command::kCFindRQ, NextID(id));
  DICOMDataObject identifier;
  Identifier(identifier, date, "");
  identifier.SetStringVR(tag::PatientID, "", vrtype::LO);
  if (!dimse::SendMessage(find, command, UID(kFind), &identifier)) {
    move.Close();
    ConsoleSink.Printf("*** Grab - association lost in C-FIND\n");
    return end(0);
  }
  for (int handled = 0;; ++handled) {
    DICOMCommandObject response;
    if (!find.Read(&response)) {
      move.Close();
      ConsoleSink.Printf("*** Grab - association lost in C-FIND\n");
      return end(0);
    }
    if (dimse::CommandField(response) != 0x8020) {
      find.Close();
      move.Close();
      ConsoleSink.Printf("*** Grab - wrong response for C-FIND\n");
      return end(0);
    }
    // A response without a data set ends the list, so 1 is also the result when nothing matched.
    if (!dimse::AnnouncesDataSet(response)) {
      find.Close();
      move.Close();
      // The final response: a failure status is a failed grab, no match is none.
      const std::uint16_t status = response.GetUINT16(tag::Status);
      if (dimse::status::IsFailure(status)) {
        ConsoleSink.Printf("*** Grab - C-FIND failed with status %x\n", status);
        return end(0);
      }
      ConsoleSink.Printf("Grab - finished\n");
      return end(1);
    }
    DICOMDataObject result;
    // A match comes with a pending status, so a data set alongside status 0 is refused.
    if (response.GetUINT16(tag::Status) == 0 || !find.Read(&result)) {
      find.Close();
      move.Close();
      ConsoleSink.Printf("*** Grab - C-FIND failed\n");
      return end(0);
    }
    // Group 0 belongs to commands; finding it in a match means the stream isn't where this loop
    // expects it.
    for (const VR& vr : result) {
      if (vr.Group == 0x0000) {
        find.Close();
        move.Close();
        ConsoleSink.Printf("*** Grab - C-FIND error\n");
        return end(0);
      }
    }
    std::string sop = ValueText(result.GetVR(tag::SOPInstanceUID));
    // TestFilter needs a string it may change. Left empty, it makes the test a plain lookup by
    // UID, whatever the patient, so images already stored are skipped and a repeated grab moves
    // just the rest.
    std::string none;
    if (!sop.empty() && !TestFilter(none, sop, 10) &&
        !MoveOne(move, date, sop, destination, id, find))
      return end(0);
    // Total is 100 whatever the number of matches; Current counts answers from 0, skipped images
    // included.
    if (process) ProgressSink.Printf("Process=%d, Total=%d, Current=%d\n", process, 100, handled);
  }
}

}  // namespace tarvo
