// The printer side of the toolkit: reading N requests of the print SOP classes, answering
// them and keeping the meta object's print tree up to date, and the client writers that wait
// for their response (overlay boxes, deletes).

#include <functional>
#include <optional>

#include "dicomlib/dimse/command_set.h"
#include "dicomlib/net/pdu_service.h"
#include "dicomlib/print/print_meta.h"

namespace tarvo {

namespace {

constexpr std::uint16_t kSuccess = 0x0000;
constexpr std::uint16_t kAlreadyExists = 0x0213;
constexpr std::uint16_t kNoSuchFilmBox = 0x0214;
constexpr std::uint16_t kRefused = 0x0FFF;
constexpr std::uint16_t kPrintAction = 1;

// How one reader recognises its request.
struct ReadForm {
  std::uint16_t field;
  Tag sop_class;  // (0000,0002) for N-CREATE, else (0000,0003)
  Tag instance;
  bool takes_data;
};
constexpr ReadForm kCreate{dimse::command::kNCreateRQ, tag::AffectedSOPClassUID,
                           tag::AffectedSOPInstanceUID, true};
constexpr ReadForm kSet{dimse::command::kNSetRQ, tag::RequestedSOPClassUID,
                        tag::RequestedSOPInstanceUID, true};
constexpr ReadForm kDelete{dimse::command::kNDeleteRQ, tag::RequestedSOPClassUID,
                           tag::RequestedSOPInstanceUID, false};
constexpr ReadForm kAction{dimse::command::kNActionRQ, tag::RequestedSOPClassUID,
                           tag::RequestedSOPInstanceUID, true};

// The instance UID of a recognised request, or nullopt when the command is not the request
// of `form` for class `own` (or its data set could not be read into `data`). An N-SET reader
// empties `data` first, whatever the command.
std::optional<std::optional<UID>> ReadNRequest(const UID& own, PDU_Service* pdu,
                                               DICOMCommandObject* command, DICOMDataObject* data,
                                               const ReadForm& form) {
  if (!pdu || !command || (form.takes_data && !data)) return std::nullopt;
  if (form.field == dimse::command::kNSetRQ) data->Reset();
  UID named;
  if (!named.SetFromVR(command->GetVR(form.sop_class)) || !(named == own)) return std::nullopt;
  std::optional<UID> instance;
  if (const VR* vr = command->GetVR(form.instance)) {
    instance.emplace();
    instance->SetFromVR(vr);
  }
  if (dimse::CommandField(*command) != form.field) return std::nullopt;
  if (form.takes_data && dimse::AnnouncesDataSet(*command) && !pdu->Read(data)) return std::nullopt;
  return instance;
}

const UID* Or(const std::optional<UID>& uid) { return uid ? &*uid : nullptr; }

// Reads and drops the data set a refused request announces.
void SkipDataSet(PDU_Service* pdu, DICOMCommandObject* command) {
  if (!dimse::AnnouncesDataSet(*command)) return;
  DICOMDataObject ignored;
  pdu->Read(&ignored);
}

// The loop of the waiting writers: reads until the response `expected` arrives, answering
// event reports meanwhile. `attributes` (may be null) receives a create or set response's
// data set; `assign` an N-CREATE's assigned instance UID. `whatever_status`: a delete, which
// succeeds on any status.
bool AwaitResponse(PDU_Service* pdu, AbstractPrintManagementMeta* manager, std::uint16_t expected,
                   DICOMDataObject* attributes, UID* assign, bool whatever_status) {
  while (true) {
    if (attributes && !whatever_status) attributes->Reset();
    DICOMCommandObject answer;
    if (!pdu->Read(&answer)) return false;
    if (dimse::CommandField(answer) == expected) {
      if (whatever_status) return true;
      if (dimse::AnnouncesDataSet(answer) && attributes && !pdu->Read(attributes)) return false;
      if (answer.GetUINT16(tag::Status) != kSuccess) return false;
      if (assign) assign->SetFromVR(answer.GetVR(tag::AffectedSOPInstanceUID));
      return true;
    }
    if (!HandleNEventReport(manager, pdu, &answer)) return false;
  }
}

template <class T>
T* FindByInstance(PrintChildren<T>* list, const UID& instance) {
  if (!list) return nullptr;
  for (auto& child : *list)
    if (child->InstanceUID && *child->InstanceUID == instance) return child.get();
  return nullptr;
}

template <class T>
void Remove(PrintChildren<T>& list, const T* child) {
  std::erase_if(list, [&](const std::unique_ptr<T>& c) { return c.get() == child; });
}

}  // namespace

// ---- Readers ----

namespace {

// The readers shared by the SOP objects that take the request: answered with status 0.
template <class SOP>
bool ReadCreateOf(SOP& sop, PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* data) {
  UID own;
  sop.GetSOPClassUID(own);
  const auto instance = ReadNRequest(own, pdu, command, data, kCreate);
  return instance && sop.NCreateRSP::Write(pdu, command, Or(*instance), kSuccess);
}

template <class SOP>
bool ReadSetOf(SOP& sop, PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* data) {
  UID own;
  sop.GetSOPClassUID(own);
  const auto instance = ReadNRequest(own, pdu, command, data, kSet);
  return instance && sop.NSetRSP::Write(pdu, command, Or(*instance), kSuccess);
}

template <class SOP>
bool ReadDeleteOf(SOP& sop, PDU_Service* pdu, DICOMCommandObject* command) {
  UID own;
  sop.GetSOPClassUID(own);
  const auto instance = ReadNRequest(own, pdu, command, nullptr, kDelete);
  const UID none;
  return instance && sop.NDeleteRSP::Write(pdu, command, *instance ? &**instance : &none, kSuccess);
}

}  // namespace

bool StandardFilm::ReadCreate(PDU_Service* pdu, DICOMCommandObject* command,
                              DICOMDataObject* data) {
  return ReadCreateOf(*this, pdu, command, data);
}

bool StandardFilm::ReadSet(PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* data) {
  return ReadSetOf(*this, pdu, command, data);
}

bool StandardFilm::ReadDelete(PDU_Service* pdu, DICOMCommandObject* command) {
  return ReadDeleteOf(*this, pdu, command);
}

bool StandardFilm::ReadAction(PDU_Service* pdu, DICOMCommandObject* command,
                              DICOMDataObject* data) {
  UID own;
  GetSOPClassUID(own);
  const auto instance = ReadNRequest(own, pdu, command, data, kAction);
  return instance && NActionRSP::Write(pdu, command, Or(*instance), kPrintAction, kSuccess);
}

bool StandardFilm::Read(PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* data) {
  return ReadCreate(pdu, command, data) || ReadSet(pdu, command, data) ||
         ReadDelete(pdu, command) || ReadAction(pdu, command, data);
}

bool StandardBox::ReadSet(PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* data) {
  return ReadSetOf(*this, pdu, command, data);
}

bool StandardAdvancedBox::ReadCreate(PDU_Service* pdu, DICOMCommandObject* command,
                                     DICOMDataObject* data) {
  return ReadCreateOf(*this, pdu, command, data);
}

bool StandardAdvancedBox::ReadSet(PDU_Service* pdu, DICOMCommandObject* command,
                                  DICOMDataObject* data) {
  return ReadSetOf(*this, pdu, command, data);
}

bool StandardAdvancedBox::ReadDelete(PDU_Service* pdu, DICOMCommandObject* command) {
  return ReadDeleteOf(*this, pdu, command);
}

bool StandardStatus::ReadGet(PDU_Service* pdu, DICOMCommandObject* command) {
  if (!pdu || !command) return false;
  UID own, named;
  GetSOPClassUID(own);
  if (!named.SetFromVR(command->GetVR(tag::RequestedSOPClassUID)) || !(named == own)) return false;
  if (dimse::CommandField(*command) != dimse::command::kNGetRQ) return false;
  UID instance;
  instance.SetFromVR(command->GetVR(tag::RequestedSOPInstanceUID));
  DICOMDataObject attributes;
  NGetRQ::Read(command, pdu, &attributes);
  return NGetRSP::Write(pdu, command, &instance, kSuccess, &attributes);
}

bool StandardStatus::WriteEventReport(PDU_Service* pdu, const UID* instance,
                                      std::uint16_t event_type, DICOMDataObject* data) {
  if (!NEventReportRQ::Write(pdu, data, instance, event_type)) return false;
  if (data) data->Reset();
  DICOMCommandObject answer;
  if (!pdu->Read(&answer) || dimse::CommandField(answer) != dimse::command::kNEventReportRSP)
    return false;
  if (!dimse::AnnouncesDataSet(answer) || !data) return true;
  return pdu->Read(data);
}

// ---- Waiting writers ----

bool StandardAdvancedBox::WriteCreate(PDU_Service* pdu, UID* instance, DICOMDataObject* attributes,
                                      AbstractPrintManagementMeta* manager) {
  const bool assign = !instance || instance->empty();
  if (!pdu || !NCreateRQ::Write(pdu, attributes, assign ? nullptr : instance)) return false;
  return AwaitResponse(pdu, manager, dimse::command::kNCreateRSP, attributes,
                       assign ? instance : nullptr, false);
}

bool StandardAdvancedBox::WriteSet(PDU_Service* pdu, const UID* instance,
                                   DICOMDataObject* attributes,
                                   AbstractPrintManagementMeta* manager) {
  if (!pdu || !NSetRQ::Write(pdu, attributes, instance)) return false;
  return AwaitResponse(pdu, manager, dimse::command::kNSetRSP, attributes, nullptr, false);
}

bool StandardAdvancedBox::WriteDelete(PDU_Service* pdu, const UID* instance,
                                      AbstractPrintManagementMeta* manager) {
  if (!pdu || !NDeleteRQ::Write(pdu, instance)) return false;
  return AwaitResponse(pdu, manager, dimse::command::kNDeleteRSP, nullptr, nullptr, true);
}

bool StandardFilm::WriteDelete(PDU_Service* pdu, const UID* instance,
                               AbstractPrintManagementMeta* manager) {
  if (!pdu || !NDeleteRQ::Write(pdu, instance)) return false;
  return AwaitResponse(pdu, manager, dimse::command::kNDeleteRSP, nullptr, nullptr, true);
}

// ---- The meta object's requests ----

namespace {

// The boxes' part of DispatchRequest: finds the box the request names in the film boxes of
// `meta` and serves it. `answer_create` answers an overlay box N-CREATE.
int DispatchToBoxes(AbstractPrintManagementMeta& meta, PDU_Service* pdu,
                    DICOMCommandObject* command, std::uint16_t field, const UID& instance,
                    DICOMDataObject& created, std::optional<Tag> referenced,
                    const std::function<int(std::uint16_t)>& answer_create) {
  UID referenced_box;
  if (referenced)
    if (const VR* vr = meta.GetVR(*referenced); vr && vr->SQObjectArray && vr->SQObjectArray->Count)
      referenced_box.SetFromVR(vr->SQObjectArray->Get(0)->GetVR(tag::SOPInstanceUID));
  if (!meta.FilmBoxes) return 0;
  for (auto& film_box : *meta.FilmBoxes) {
    if (film_box->ImageBoxes)
      for (auto& image_box : *film_box->ImageBoxes) {
        AbstractImageBox& box = *image_box;
        if (referenced && !referenced_box.empty() && box.InstanceUID &&
            *box.InstanceUID == referenced_box) {
          const bool overlay = *referenced == printtag::OverlayReferencedImageBoxSequence;
          std::unique_ptr<PrintObject> made;
          if (overlay)
            made = std::make_unique<AbstractOverlayBox>(&meta);
          else
            made = std::make_unique<AbstractLUTBox>(&meta);
          while (auto vr = created.Pop())
            if (vr->Element != 0) made->Push(std::move(vr));
          if (overlay) {
            auto* added = box.AddOverlayBox(std::unique_ptr<AbstractOverlayBox>(
                static_cast<AbstractOverlayBox*>(made.release())));
            added->NewInstance();
            box.SetOverlayBoxSequence();
            return answer_create(kSuccess);
          } else {
            auto* added = box.AddLUTBox(
                std::unique_ptr<AbstractLUTBox>(static_cast<AbstractLUTBox*>(made.release())));
            added->NewInstance();
            box.SetLUTBoxSequence();
          }
          return 1;
        }
        if (box.InstanceUID && *box.InstanceUID == instance) {
          if (!meta.ReadImageBox(pdu, command, &box)) return 0;
          box.NewInstance();
          meta.ObjectChanged(&box);
          return 1;
        }
        if (box.OverlayBoxes)
          for (auto& overlay : *box.OverlayBoxes) {
            if (!overlay->InstanceUID || !(*overlay->InstanceUID == instance)) continue;
            if (field == dimse::command::kNSetRQ)
              return meta.OverlayBoxSOP.ReadSet(pdu, command, overlay.get()) ? 1 : 0;
            if (field == dimse::command::kNDeleteRQ) {
              if (!meta.OverlayBoxSOP.ReadDelete(pdu, command)) return 0;
              Remove(*box.OverlayBoxes, overlay.get());
              box.SetOverlayBoxSequence();
              return 1;
            }
            // An N-CREATE naming an existing overlay box: refused, and the box kept.
            return answer_create(kRefused);
          }
        if (box.LUTBoxes)
          for (auto& lut : *box.LUTBoxes) {
            if (!lut->InstanceUID || !(*lut->InstanceUID == instance)) continue;
            if (field == dimse::command::kNCreateRQ) return 1;
            meta.ObjectChanging(lut.get());
            if (!meta.ReadImageBox(pdu, command, lut.get())) return 0;
            if (field == dimse::command::kNSetRQ) {
              meta.ObjectChanged(lut.get());
              return 1;
            }
            Remove(*box.LUTBoxes, lut.get());
            box.SetLUTBoxSequence();
            return 1;
          }
      }
    if (film_box->AnnotationBoxes)
      for (auto& annotation : *film_box->AnnotationBoxes) {
        if (!annotation->InstanceUID || !(*annotation->InstanceUID == instance)) continue;
        if (!meta.AnnotationBoxSOP.ReadSet(pdu, command, annotation.get())) return 0;
        meta.ObjectChanged(annotation.get());
        return 1;
      }
  }
  return 0;
}

}  // namespace

int AbstractPrintManagementMeta::DispatchRequest(PDU_Service* pdu, DICOMCommandObject* command) {
  if (!pdu || !command) return 0;
  const std::uint16_t field = dimse::CommandField(*command);
  UID instance;
  const VR* named = command->GetVR(tag::AffectedSOPInstanceUID);
  if (!named) named = command->GetVR(tag::RequestedSOPInstanceUID);
  instance.SetFromVR(named);
  UID class_uid;
  const VR* sop = command->GetVR(tag::AffectedSOPClassUID);
  class_uid.SetFromVR(sop ? sop : command->GetVR(tag::RequestedSOPClassUID));
  if (!AcceptSOPClass(class_uid)) return 0;
  UID session_class, film_box_class;
  FilmSessionSOP.GetSOPClassUID(session_class);
  FilmBoxSOP.GetSOPClassUID(film_box_class);
  if (class_uid == session_class) return HandleFilmSession(pdu, command, field, instance);
  if (class_uid == film_box_class) return HandleFilmBox(pdu, command, field, instance);
  if (field != dimse::command::kNSetRQ && field != dimse::command::kNCreateRQ &&
      field != dimse::command::kNDeleteRQ)
    return 0;

  // An N-CREATE makes an overlay or LUT box for the image box its reference names. An overlay
  // box N-CREATE is answered once, when it is known whether a box was made.
  DICOMDataObject created;
  std::optional<Tag> referenced;
  std::optional<std::optional<UID>> overlay_create;
  if (field == dimse::command::kNCreateRQ) {
    UID overlay_class;
    OverlayBoxSOP.GetSOPClassUID(overlay_class);
    if (ReadImageBox(pdu, command, &created))
      referenced = printtag::ReferencedImageSequence;
    else if ((overlay_create = ReadNRequest(overlay_class, pdu, command, &created, kCreate)))
      referenced = printtag::OverlayReferencedImageBoxSequence;
    else
      return 0;
  }
  bool answered = !overlay_create;
  auto answer_create = [&](std::uint16_t status) {
    answered = true;
    const UID* named = status == kSuccess ? Or(*overlay_create) : InstanceUID.get();
    return OverlayBoxSOP.NCreateRSP::Write(pdu, command, named, status) ? 1 : 0;
  };
  const int handled =
      DispatchToBoxes(*this, pdu, command, field, instance, created, referenced, answer_create);
  // An N-CREATE that made nothing is refused, never answered as done.
  if (!answered) answer_create(kRefused);
  return handled;
}

int AbstractPrintManagementMeta::HandleFilmSession(PDU_Service* pdu, DICOMCommandObject* command,
                                                   std::uint16_t field, const UID& instance) {
  const bool ours = InstanceUID && instance == *InstanceUID;
  switch (field) {
    case dimse::command::kNCreateRQ:
      if (instance.empty()) {
        if (!FilmSessionSOP.ReadCreate(pdu, command, this)) return 0;
        NewInstance();
        return 1;
      }
      // A data set left unread would be taken for the next command.
      SkipDataSet(pdu, command);
      if (ours) FilmSessionSOP.NCreateRSP::Write(pdu, command, &instance, kAlreadyExists);
      return 0;
    case dimse::command::kNSetRQ: {
      if (!ours) return 0;
      DICOMDataObject changes;
      if (!FilmSessionSOP.ReadSet(pdu, command, &changes)) return 0;
      // The attributes the list names are replaced, the others kept.
      DICOMDataObject kept;
      while (auto vr = Pop())
        if (vr->Element != 0 && !changes.GetVR(vr->Group, vr->Element)) kept.Push(std::move(vr));
      while (auto vr = changes.Pop())
        if (vr->Element != 0) Push(std::move(vr));
      while (auto vr = kept.Pop())
        if (vr->Element != 0) Push(std::move(vr));
      NewInstance();
      return 1;
    }
    case dimse::command::kNDeleteRQ:
      if (!ours || !FilmSessionSOP.ReadDelete(pdu, command)) return 0;
      Clear();
      Reset();
      NewInstance();
      return 1;
    case dimse::command::kNActionRQ: {
      if (!ours) return 0;
      if (command->GetUINT16(tag::ActionTypeID) == kPrintAction) {
        DICOMDataObject data;
        if (!FilmSessionSOP.ReadAction(pdu, command, &data)) return 0;
        return PrintFilmSessionAction(this, &data);
      }
      SkipDataSet(pdu, command);
      FilmSessionSOP.NActionRSP::Write(pdu, command, &instance, kPrintAction, kRefused);
      return 0;
    }
    default:
      return 0;
  }
}

int AbstractPrintManagementMeta::HandleFilmBox(PDU_Service* pdu, DICOMCommandObject* command,
                                               std::uint16_t field, const UID& instance) {
  AbstractFilmBox* known = FindByInstance(FilmBoxes.get(), instance);
  // A request for a film box that does not exist, refused with its own response type.
  auto refuse = [&] {
    SkipDataSet(pdu, command);
    if (field == dimse::command::kNSetRQ)
      FilmBoxSOP.NSetRSP::Write(pdu, command, &instance, kNoSuchFilmBox);
    else if (field == dimse::command::kNDeleteRQ)
      FilmBoxSOP.NDeleteRSP::Write(pdu, command, &instance, kNoSuchFilmBox);
    else
      FilmBoxSOP.NActionRSP::Write(pdu, command, &instance, kPrintAction, kNoSuchFilmBox);
    return 0;
  };
  switch (field) {
    case dimse::command::kNCreateRQ: {
      auto box = std::make_unique<AbstractFilmBox>(this);
      box->InstanceUID->SetFromVR(command->GetVR(tag::AffectedSOPInstanceUID));
      box->ClassUID->SetFromVR(command->GetVR(tag::AffectedSOPClassUID));
      if (FindByInstance(FilmBoxes.get(), *box->InstanceUID)) {
        SkipDataSet(pdu, command);
        FilmBoxSOP.NCreateRSP::Write(pdu, command, &instance, kAlreadyExists);
        return 0;
      }
      if (!FilmBoxSOP.ReadCreate(pdu, command, box.get())) return 0;
      if (VR* sequence = GetVR(printtag::ReferencedFilmBoxSequence))
        AddSequenceReference(sequence, *box->ClassUID, *box->InstanceUID);
      box->NewInstance();
      AddFilmBox(std::move(box));
      return 1;
    }
    case dimse::command::kNSetRQ:
      if (!known) return refuse();
      if (!FilmBoxSOP.ReadSet(pdu, command, known)) return 0;
      known->NewInstance();
      return 1;
    case dimse::command::kNDeleteRQ: {
      if (!known) return refuse();
      if (!FilmBoxSOP.ReadDelete(pdu, command)) return 0;
      // Answered as deleted, so deleted, whether or not the session keeps references.
      Remove(*FilmBoxes, known);
      if (VR* sequence = GetVR(printtag::ReferencedFilmBoxSequence)) {
        sequence->Reset();
        sequence->TypeCode = vrtype::SQ;
        for (auto& box : *FilmBoxes)
          AddSequenceReference(sequence, *box->ClassUID, *box->InstanceUID);
      }
      return 1;
    }
    case dimse::command::kNActionRQ:
      if (command->GetUINT16(tag::ActionTypeID) == kPrintAction) {
        if (!known) return refuse();
        DICOMDataObject data;
        if (!FilmBoxSOP.ReadAction(pdu, command, &data)) return 0;
        return PrintFilmBoxAction(known, &data);
      }
      SkipDataSet(pdu, command);
      FilmBoxSOP.NActionRSP::Write(pdu, command, &instance, kPrintAction, kRefused);
      return 0;
    default:
      return 0;
  }
}

}  // namespace tarvo
