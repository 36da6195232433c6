/*
 * Keeps the tree of print objects and the UIDs that tie it to the printer's objects. Parents own
 * their children through lists that Append creates on demand. NewInstance empties a node and asks
 * the session's virtual GetUID for a new instance UID, while the Get...UIDs methods take over UIDs
 * that a peer sent in a reference sequence. The Set...Sequence methods go the other way and write
 * the children's UIDs into such a sequence. Clear leaves the UID pointers null, so code that reads
 * them later has to allow for that.
 */
#include "dicomlib/print/print_objects.h"

#include <chrono>
#include <thread>

#include "dicomlib/dimse/command_set.h"
#include "dicomlib/print/print_meta.h"

namespace tarvo {

namespace {

// What AbstractFilmSession::GetUID hands out until a derived class overrides it.
constexpr std::string_view kPlaceholderUID = "You.Need.To.Override.This.For.An.SCP";

std::unique_ptr<UID> EmptyUID() { return std::make_unique<UID>(); }

// The returned pointer stays valid while the list grows, since the vector moves only the owning
// pointers and not the children. It dies with the child, for instance when the parent is cleared.
template <class T>
T* Append(std::unique_ptr<PrintChildren<T>>& list, std::unique_ptr<T> child) {
  if (!list) list = std::make_unique<PrintChildren<T>>();
  list->push_back(std::move(child));
  return list->back().get();
}

// The element's items deleted; the element stays as an empty sequence.
void EmptySequence(VR& sequence) {
  sequence.Reset();
  // Set after Reset, so the element is a sequence whatever type Reset leaves behind.
  sequence.TypeCode = vrtype::SQ;
}

// Rebuilds an element that is already there and never makes one. Null children leave it as an
// empty sequence, and a child without UIDs is written with empty ones. AddSequenceReference skips
// a repeated instance UID, so there can be fewer items than children.
template <class T>
int SetReferenceSequence(DICOMObject& object, Tag tag, const PrintChildren<T>* children) {
  VR* sequence = object.GetVR(tag);
  if (!sequence) return 0;
  EmptySequence(*sequence);
  if (children)
    for (const auto& child : *children)
      AddSequenceReference(sequence, child->ClassUID ? *child->ClassUID : UID(),
                           child->InstanceUID ? *child->InstanceUID : UID());
  return 1;
}

// The n-th child takes its UIDs from the n-th item of `tag`.
template <class T>
int GetChildUIDs(DICOMObject& object, Tag tag, PrintChildren<T>* children) {
  if (!children) return 1;
  const VR* sequence = object.GetVR(tag);
  if (!sequence || !sequence->SQObjectArray) return 0;
  const auto& items = *sequence->SQObjectArray;
  // Pairing is by position alone and stops at the shorter side. With three children and two items,
  // the third child keeps the UIDs it had and the result is still 1.
  for (std::uint32_t n = 0; n < items.Count && n < children->size(); ++n) {
    T& child = *(*children)[n];
    const DICOMDataObject* item = items.Get(n);
    if (!child.InstanceUID) child.InstanceUID = EmptyUID();
    if (!child.ClassUID) child.ClassUID = EmptyUID();
    child.InstanceUID->SetFromVR(item->GetVR(tag::ReferencedSOPInstanceUID));
    child.ClassUID->SetFromVR(item->GetVR(tag::ReferencedSOPClassUID));
  }
  return 1;
}

std::unique_ptr<DICOMDataObject> ReferenceItem(const UID& class_uid, const UID& instance_uid) {
  auto item = std::make_unique<DICOMDataObject>();
  item->Push(NewUIDVR(&class_uid, tag::ReferencedSOPClassUID));
  item->Push(NewUIDVR(&instance_uid, tag::ReferencedSOPInstanceUID));
  return item;
}

}  // namespace

int WaitWhileBusy(const BusyCounter& count) {
  while (count.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  return 1;
}

int AddSequenceReference(VR* sequence, const UID& class_uid, const UID& instance_uid) {
  if (!sequence) return 0;
  if (sequence->SQObjectArray) {
    const auto& items = *sequence->SQObjectArray;
    for (std::uint32_t n = 0; n < items.Count; ++n) {
      UID named;
      // Only the instance UID is compared. An item that already names it stays as it is, even if
      // its class differs from class_uid.
      if (named.SetFromVR(items.Get(n)->GetVR(tag::ReferencedSOPInstanceUID)) &&
          named == instance_uid)
        return 1;
    }
  }
  sequence->AddItem(ReferenceItem(class_uid, instance_uid));
  return 1;
}

int AddObjectReference(DICOMObject& object, Tag tag, const UID& class_uid,
                       const UID& instance_uid) {
  VR* sequence = object.GetVR(tag);
  if (!sequence) {
    auto made = std::make_unique<VR>(tag.group, tag.element, 0, false);
    made->TypeCode = vrtype::SQ;
    if (!object.Push(std::move(made))) return 0;
    // Push took ownership of the new element, so it is looked up again in the object.
    sequence = object.GetVR(tag);
  }
  return AddSequenceReference(sequence, class_uid, instance_uid);
}

// ---- Film session ----

AbstractFilmSession::AbstractFilmSession() : InstanceUID(EmptyUID()), ClassUID(EmptyUID()) {}

// The children are deleted here, while the session's UIDs and SOP objects still exist. In a meta
// object the derived part, with its printer and box SOP objects, is already gone by now, so a
// child's destructor must not reach for those through Parent.
AbstractFilmSession::~AbstractFilmSession() {
  WaitWhileBusy(BusyCount);
  DeleteChildren();
}

void AbstractFilmSession::DeleteChildren() {
  FilmBoxes.reset();
  PrintJobs.reset();
}

int AbstractFilmSession::GetUID(const UID&, UID& instance) {
  WritePrintUID(instance, kPlaceholderUID);
  return 0;
}

int AbstractFilmSession::ObjectChanged(DICOMDataObject*) { return 1; }
int AbstractFilmSession::ObjectChanging(DICOMDataObject*) { return 1; }

// Frees the UIDs and the children, but does not touch the attribute elements.
int AbstractFilmSession::Clear() {
  WaitWhileBusy(BusyCount);
  InstanceUID.reset();
  ClassUID.reset();
  DeleteChildren();
  return 1;
}

int AbstractFilmSession::NewInstance() {
  Clear();
  InstanceUID = EmptyUID();
  ClassUID = EmptyUID();
  FilmBoxes = std::make_unique<PrintChildren<AbstractFilmBox>>();
  FilmSessionSOP.GetSOPClassUID(*ClassUID);
  // The class UID has to be filled in first, because GetUID receives it to choose an instance UID.
  // The call is virtual, so an application's override supplies the value; its result is not
  // checked.
  GetUID(*ClassUID, *InstanceUID);
  return 1;
}

AbstractFilmBox* AbstractFilmSession::AddFilmBox(std::unique_ptr<AbstractFilmBox> box) {
  return Append(FilmBoxes, std::move(box));
}

// Order matters: the print calls report the last job in this list as the one just made.
AbstractPrintJob* AbstractFilmSession::AddPrintJob(std::unique_ptr<AbstractPrintJob> job) {
  return Append(PrintJobs, std::move(job));
}

int AbstractFilmSession::SetFilmBoxSequence() {
  // Tested before the loop, so a session without the element changes none of its film boxes.
  if (!GetVR(printtag::ReferencedFilmBoxSequence)) return 0;
  const UID session_class = ClassUID ? *ClassUID : UID();
  const UID session_instance = InstanceUID ? *InstanceUID : UID();
  if (FilmBoxes)
    for (auto& box : *FilmBoxes)
      AddObjectReference(*box, printtag::ReferencedFilmSessionSequence, session_class,
                         session_instance);
  return SetReferenceSequence(*this, printtag::ReferencedFilmBoxSequence, FilmBoxes.get());
}

// ---- Boxes ----

PrintObject::PrintObject(AbstractPrintManagementMeta* parent)
    : InstanceUID(EmptyUID()), ClassUID(EmptyUID()), Parent(parent) {}

void PrintObject::ClearUIDs() {
  WaitWhileBusy(BusyCount);
  InstanceUID.reset();
  ClassUID.reset();
}

// Both UIDs are replaced before the test, so neither pointer is null even when the result is 0.
// ClassUID must be set before Parent's GetUID, which is handed it.
int PrintObject::FreshUIDs(const UID* class_uid) {
  InstanceUID = EmptyUID();
  ClassUID = EmptyUID();
  if (!class_uid || !Parent) return 0;
  *ClassUID = *class_uid;
  Parent->GetUID(*ClassUID, *InstanceUID);
  return 1;
}

AbstractFilmBox::~AbstractFilmBox() {
  // The PrintObject destructor does not wait, so each class that needs to does it itself, before
  // its children go.
  WaitWhileBusy(BusyCount);
  ImageBoxes.reset();
  AnnotationBoxes.reset();
}

int AbstractFilmBox::Clear() {
  // Comes first because it also does the waiting; the child lists may be freed only after that.
  ClearUIDs();
  ImageBoxes.reset();
  AnnotationBoxes.reset();
  return 1;
}

int AbstractFilmBox::NewInstance() {
  Clear();
  ImageBoxes = std::make_unique<PrintChildren<AbstractImageBox>>();
  AnnotationBoxes = std::make_unique<PrintChildren<AbstractAnnotationBox>>();
  UID sop;
  if (Parent) Parent->FilmBoxSOP.GetSOPClassUID(sop);
  // A null class tells FreshUIDs that there is no parent to ask. The result is then 0, but the box
  // still has its two empty lists and empty UIDs.
  return FreshUIDs(Parent ? &sop : nullptr);
}

AbstractImageBox* AbstractFilmBox::AddImageBox(std::unique_ptr<AbstractImageBox> box) {
  return Append(ImageBoxes, std::move(box));
}

AbstractAnnotationBox* AbstractFilmBox::AddAnnotationBox(
    std::unique_ptr<AbstractAnnotationBox> box) {
  return Append(AnnotationBoxes, std::move(box));
}

int AbstractFilmBox::SetImageBoxSequence() {
  return SetReferenceSequence(*this, printtag::ReferencedImageBoxSequence, ImageBoxes.get());
}

int AbstractFilmBox::SetAnnotationBoxSequence() {
  return SetReferenceSequence(*this, printtag::ReferencedBasicAnnotationBoxSequence,
                              AnnotationBoxes.get());
}

// CreateFilmBox calls this after N-CREATE, so that each image box is then set under the UID held
// in the film box's sequence.
int AbstractFilmBox::GetImageBoxUIDs() {
  return GetChildUIDs(*this, printtag::ReferencedImageBoxSequence, ImageBoxes.get());
}

int AbstractFilmBox::GetAnnotationBoxUIDs() {
  return GetChildUIDs(*this, printtag::ReferencedBasicAnnotationBoxSequence, AnnotationBoxes.get());
}

AbstractImageBox::~AbstractImageBox() {
  WaitWhileBusy(BusyCount);
  OverlayBoxes.reset();
  LUTBoxes.reset();
}

int AbstractImageBox::Clear() {
  ClearUIDs();
  OverlayBoxes.reset();
  LUTBoxes.reset();
  return 1;
}

int AbstractImageBox::NewInstance() {
  Clear();
  OverlayBoxes = std::make_unique<PrintChildren<AbstractOverlayBox>>();
  LUTBoxes = std::make_unique<PrintChildren<AbstractLUTBox>>();
  // The meta object chooses the SOP object, so the same box class gets its class UID from
  // whichever image box kind that object supports.
  StandardBox* sop = Parent ? Parent->GetImageBoxSOP() : nullptr;
  UID class_uid;
  if (sop) sop->GetSOPClassUID(class_uid);
  return FreshUIDs(sop ? &class_uid : nullptr);
}

AbstractOverlayBox* AbstractImageBox::AddOverlayBox(std::unique_ptr<AbstractOverlayBox> box) {
  return Append(OverlayBoxes, std::move(box));
}

AbstractLUTBox* AbstractImageBox::AddLUTBox(std::unique_ptr<AbstractLUTBox> box) {
  return Append(LUTBoxes, std::move(box));
}

int AbstractImageBox::SetOverlayBoxSequence() {
  return SetReferenceSequence(*this, printtag::ReferencedImageOverlayBoxSequence,
                              OverlayBoxes.get());
}

int AbstractImageBox::SetLUTBoxSequence() {
  return SetReferenceSequence(*this, printtag::ReferencedVOILUTBoxSequence, LUTBoxes.get());
}

int AbstractAnnotationBox::Clear() {
  ClearUIDs();
  return 1;
}

int AbstractAnnotationBox::NewInstance() {
  Clear();
  UID sop;
  if (Parent) Parent->AnnotationBoxSOP.GetSOPClassUID(sop);
  return FreshUIDs(Parent ? &sop : nullptr);
}

int AbstractOverlayBox::Clear() {
  ClearUIDs();
  return 1;
}

int AbstractOverlayBox::NewInstance() {
  Clear();
  UID sop;
  if (Parent) Parent->OverlayBoxSOP.GetSOPClassUID(sop);
  return FreshUIDs(Parent ? &sop : nullptr);
}

int AbstractLUTBox::Clear() {
  ClearUIDs();
  return 1;
}

int AbstractLUTBox::NewInstance() {
  Clear();
  // A meta object may support no LUT box. BasicGrayscalePrintManagementMeta returns null here, so
  // NewInstance gives 0 and the UIDs stay empty.
  StandardBox* sop = Parent ? Parent->GetLUTBoxSOP() : nullptr;
  UID class_uid;
  if (sop) sop->GetSOPClassUID(class_uid);
  return FreshUIDs(sop ? &class_uid : nullptr);
}

// ---- Printer and print job ----

AbstractPrinter::AbstractPrinter(AbstractPrintManagementMeta* parent) : PrintObject(parent) {
  InstanceUID->Set(printuid::kPrinterInstance);
  // ClassUID already points to an empty UID made by the PrintObject constructor, and stays empty
  // without a parent.
  if (parent) parent->PrinterSOP.GetSOPClassUID(*ClassUID);
}

// Reports the object's own UID, unlike the session's GetUID, which supplies UIDs for new objects.
// After ClearUIDs the answer is an empty UID.
int AbstractPrinter::GetUID(UID& uid) {
  uid = InstanceUID ? *InstanceUID : UID();
  return 1;
}

int AbstractPrinter::SetUID(const UID& uid) {
  InstanceUID = std::make_unique<UID>(uid);
  return 1;
}

// Only the class is known at this point; the instance UID stays empty until SetUID or
// GetPrintJobUIDs provides one.
AbstractPrintJob::AbstractPrintJob(AbstractPrintManagementMeta* parent) : PrintObject(parent) {
  if (parent) parent->PrintJobSOP.GetSOPClassUID(*ClassUID);
}

int AbstractPrintJob::GetUID(UID& uid) {
  uid = InstanceUID ? *InstanceUID : UID();
  return 1;
}

int AbstractPrintJob::SetUID(const UID& uid) {
  InstanceUID = std::make_unique<UID>(uid);
  return 1;
}

int AbstractPrintJob::Clear() {
  ClearUIDs();
  return 1;
}

int AbstractPrintJob::GetPrintJobUIDs() {
  const VR* sequence = GetVR(printtag::ReferencedPrintJobSequence);
  if (!sequence || !sequence->SQObjectArray || sequence->SQObjectArray->Count == 0) return 0;
  UID job_class;
  if (Parent) Parent->PrintJobSOP.GetSOPClassUID(job_class);
  const auto& items = *sequence->SQObjectArray;
  for (std::uint32_t n = 0; n < items.Count; ++n) {
    const DICOMDataObject* item = items.Get(n);
    UID named;
    // Items of another class, or without a readable one, are passed over. Given a foreign item
    // followed by two print jobs, the first of the two is taken and the second is never looked at.
    if (!named.SetFromVR(item->GetVR(tag::ReferencedSOPClassUID)) || !(named == job_class))
      continue;
    ClassUID = std::make_unique<UID>(named);
    UID instance;
    instance.SetFromVR(item->GetVR(tag::ReferencedSOPInstanceUID));
    return SetUID(instance);
  }
  // Without a match, both UIDs keep their earlier values.
  return 0;
}

}  // namespace tarvo
