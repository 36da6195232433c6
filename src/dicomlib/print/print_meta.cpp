/*
 * Drives the client side of a print session and routes incoming event reports to the application's
 * handlers. Both print calls first go through WriteFilmBox, which creates the session and then the
 * film boxes that have no Created mark, and only afterwards send the print request. The manager is
 * itself the film session, so it is passed to requests both as the attributes to send and as the
 * manager. The first failure ends a sequence with 0, and what was already created stays marked.
 */
#include "dicomlib/print/print_meta.h"

#include "dicomlib/dimse/command_set.h"
#include "dicomlib/net/pdu_service.h"

namespace tarvo {

// AbstractPrinter's constructor reads PrinterSOP from this half-built object. That works because
// PrinterSOP belongs to the base class, which is complete by now; FilmBoxSOP and the other members
// declared after Printer are not, so the constructor must not touch them.
AbstractPrintManagementMeta::AbstractPrintManagementMeta()
    : Printer(std::make_unique<AbstractPrinter>(this)) {}

// Printer is declared before the SOP objects, so without this reset it would be destroyed after
// them.
AbstractPrintManagementMeta::~AbstractPrintManagementMeta() { Printer.reset(); }

void* AbstractPrintManagementMeta::SetPrinterEventContext(void* context) {
  void* previous = PrinterEventContext;
  PrinterEventContext = context;
  return previous;
}

void* AbstractPrintManagementMeta::SetPrintJobEventContext(void* context) {
  void* previous = PrintJobEventContext;
  PrintJobEventContext = context;
  return previous;
}

int AbstractPrintManagementMeta::GetPrinter(PDU_Service* pdu, DICOMDataObject* attributes) {
  if (!pdu || !attributes) return 0;
  UID instance;
  if (Printer) Printer->GetUID(instance);
  return PrinterSOP.NGetRQ::Write(pdu, &instance, attributes, this) ? 1 : 0;
}

int AbstractPrintManagementMeta::GetPrintJob(PDU_Service* pdu, const UID* job,
                                             DICOMDataObject* attributes) {
  if (!pdu || !attributes) return 0;
  return PrintJobSOP.NGetRQ::Write(pdu, job, attributes, this) ? 1 : 0;
}

int AbstractPrintManagementMeta::PrintFilmSessionAction(AbstractFilmSession* session,
                                                        DICOMDataObject*) {
  return session ? 1 : 0;
}

// Accepts every class by default; override it to restrict what the printer side handles.
int AbstractPrintManagementMeta::AcceptSOPClass(const UID&) { return 1; }

int BasicGrayscalePrintManagementMeta::ReadImageBox(PDU_Service* pdu, DICOMCommandObject* command,
                                                    DICOMDataObject* box) {
  return ImageBoxSOP.ReadSet(pdu, command, box) ? 1 : 0;
}

int BasicGrayscalePrintManagementMeta::WriteImageBox(PDU_Service* pdu, const UID* instance,
                                                     DICOMDataObject* box) {
  return ImageBoxSOP.Write(pdu, instance, box, this) ? 1 : 0;
}

// ---- Event reports ----

int HandleNEventReport(AbstractPrintManagementMeta* manager, PDU_Service* pdu,
                       DICOMCommandObject* command) {
  if (!manager || !pdu || !command) return 0;
  UID instance;
  instance.SetFromVR(command->GetVR(tag::AffectedSOPInstanceUID));
  const std::uint16_t event_type = command->GetUINT16(tag::EventTypeID);
  AbstractPrinter* printer = manager->Printer.get();
  if (printer) {
    UID expected;
    printer->GetUID(expected);
    // The expected UID decides whose event this is: the printer is tried first, then the jobs in
    // list order, and the first one whose ReadEventReport succeeds ends the search, so one command
    // reaches at most one handler.
    if (manager->PrinterSOP.ReadEventReport(pdu, command, printer, &expected)) {
      manager->HandlePrinterEvent(printer, instance, event_type, manager->PrinterEventContext);
      return 1;
    }
  }
  if (!manager->PrintJobs) return 0;
  for (auto& job : *manager->PrintJobs) {
    UID expected;
    job->GetUID(expected);
    if (manager->PrintJobSOP.ReadEventReport(pdu, command, job.get(), &expected)) {
      manager->HandlePrintJobEvent(job.get(), instance, event_type, manager->PrintJobEventContext);
      return 1;
    }
  }
  // An event about a print job the manager does not know is answered all the same.
  DICOMDataObject scratch;
  // With no expected UID and a throwaway object for the data, the report can be answered without a
  // job, and no handler is called.
  return manager->PrintJobSOP.ReadEventReport(pdu, command, &scratch, nullptr) ? 1 : 0;
}

// ---- Client steps ----

namespace {

int CreateFilmBox(AbstractPrintManagementMeta& manager, PDU_Service& pdu, AbstractFilmBox& box) {
  if (!box.ClassUID) box.ClassUID = std::make_unique<UID>();
  if (!box.InstanceUID) box.InstanceUID = std::make_unique<UID>();
  manager.FilmBoxSOP.GetSOPClassUID(*box.ClassUID);
  // AddObjectReference only ever adds, so a reference left from an earlier session would stay
  // beside the new one. Removing the element first leaves exactly one item, the current session.
  box.DeleteVR(printtag::ReferencedFilmSessionSequence);
  AddObjectReference(box, printtag::ReferencedFilmSessionSequence, *manager.ClassUID,
                     *manager.InstanceUID);
  if (!manager.FilmBoxSOP.WriteCreate(&pdu, box.InstanceUID.get(), &box, &manager)) return 0;
  box.Created = 1;
  // Must follow WriteCreate: a DICOM printer names the image boxes in its N-CREATE answer, and the
  // N-SETs below are addressed with those UIDs.
  box.GetImageBoxUIDs();
  if (box.ImageBoxes)
    for (auto& image : *box.ImageBoxes)
      if (!manager.WriteImageBox(&pdu, image->InstanceUID.get(), image.get())) return 0;
  box.GetAnnotationBoxUIDs();
  if (box.AnnotationBoxes)
    for (auto& annotation : *box.AnnotationBoxes)
      if (!manager.AnnotationBoxSOP.Write(&pdu, annotation->InstanceUID.get(), annotation.get(),
                                          &manager))
        return 0;
  return 1;
}

// The last print job's UID into `job` (empty without one).
void LastPrintJob(AbstractPrintManagementMeta& manager, UID* job) {
  if (!job) return;
  // Cleared first so that the caller never sees a UID from an earlier print.
  job->Clear();
  if (manager.PrintJobs && !manager.PrintJobs->empty()) manager.PrintJobs->back()->GetUID(*job);
}

}  // namespace

int WriteFilmBox(AbstractPrintManagementMeta& manager, PDU_Service& pdu) {
  if (!manager.ClassUID) manager.ClassUID = std::make_unique<UID>();
  if (!manager.InstanceUID) manager.InstanceUID = std::make_unique<UID>();
  // The session goes first because each film box refers to it by UID. The mark lets a second print
  // reuse the same session.
  if (!manager.Created) {
    manager.FilmSessionSOP.GetSOPClassUID(*manager.ClassUID);
    if (!manager.FilmSessionSOP.WriteCreate(&pdu, manager.InstanceUID.get(), &manager, &manager))
      return 0;
    manager.Created = 1;
  }
  if (manager.FilmBoxes)
    for (auto& box : *manager.FilmBoxes)
      if (!box->Created && !CreateFilmBox(manager, pdu, *box)) return 0;
  return 1;
}

int AbstractPrintManagementMeta::PrintFilmSession(PDU_Service* pdu, UID* job) {
  if (!pdu || !FilmBoxes || FilmBoxes->empty()) return 0;
  if (!WriteFilmBox(*this, *pdu)) return 0;
  if (!FilmSessionSOP.WritePrint(pdu, InstanceUID.get(), this)) return 0;
  LastPrintJob(*this, job);
  return 1;
}

int AbstractPrintManagementMeta::PrintFilmBox(PDU_Service* pdu, UID* job, std::uint16_t index) {
  if (!pdu || !FilmBoxes || FilmBoxes->empty()) return 0;
  // With three boxes, 0xFFFF gives 2, the last one, while index 3 fails the next test before
  // anything is sent.
  const std::size_t at = index == 0xFFFF ? FilmBoxes->size() - 1 : index;
  if (at >= FilmBoxes->size()) return 0;
  if (!WriteFilmBox(*this, *pdu)) return 0;
  if (!FilmBoxSOP.WritePrint(pdu, (*FilmBoxes)[at]->InstanceUID.get(), this)) return 0;
  LastPrintJob(*this, job);
  return 1;
}

int AbstractPrintManagementMeta::DeleteLastFilmBox(PDU_Service* pdu) {
  if (!FilmBoxes || FilmBoxes->empty()) return 1;
  if (!FilmBoxSOP.WriteDelete(pdu, FilmBoxes->back()->InstanceUID.get(), this)) return 0;
  // Dropped here only after the printer's delete succeeded, so a failed call leaves the list
  // unchanged.
  FilmBoxes->pop_back();
  return 1;
}

}  // namespace tarvo
