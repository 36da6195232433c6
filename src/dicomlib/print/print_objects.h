// The print object tree of the toolkit: a film session owns its film boxes and print jobs, a
// film box its image and annotation boxes, an image box its overlay and LUT boxes; the print
// management meta object (print_meta.h), which is a film session, also owns the printer.
//
// Every object is a DICOMDataObject whose elements are its attributes as sent to or received
// from the peer, and carries its SOP instance and class UIDs, a busy count and, below the
// film session, the meta object that made it (`Parent`, not owned). Child lists are null until
// first needed; deleting a node deletes its subtree.
//
// Threads: a tree is used by one thread. Destruction, Clear and NewInstance first wait while
// the busy count is not zero; nothing in the system raises it, so they never wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "dicomlib/data/object.h"
#include "dicomlib/data/uid.h"
#include "dicomlib/print/printsop.h"

namespace tarvo {

class AbstractPrintManagementMeta;
class AbstractFilmBox;
class AbstractImageBox;
class AbstractAnnotationBox;
class AbstractOverlayBox;
class AbstractLUTBox;
class AbstractPrintJob;

// The children of one print object, in order; the list owns them.
template <class T>
using PrintChildren = std::vector<std::unique_ptr<T>>;

using BusyCounter = std::atomic<std::uint32_t>;
// Waits, in steps of 1000 ms, until `count` is 0; then 1. A count of 0 returns at once.
int WaitWhileBusy(const BusyCounter& count);

// Adds a reference item ((0008,1150) `class_uid`, (0008,1155) `instance_uid`) to `sequence`
// unless an item already names `instance_uid`. 1; 0 without a sequence element.
int AddSequenceReference(VR* sequence, const UID& class_uid, const UID& instance_uid);
// The same on element `tag` of `object`, which is made (an empty sequence) when absent.
int AddObjectReference(DICOMObject& object, Tag tag, const UID& class_uid, const UID& instance_uid);

// Film session.
class AbstractFilmSession : public DICOMDataObject {
 public:
  AbstractFilmSession();
  ~AbstractFilmSession() override;

  // The source of SOP instance UIDs for new objects of `class_uid`. This one writes a
  // placeholder text and returns 0; a printer built on the toolkit gives real ones.
  virtual int GetUID(const UID& class_uid, UID& instance);
  // Hooks the printer side calls after and before a request changes `object`; 1.
  virtual int ObjectChanged(DICOMDataObject* object);
  virtual int ObjectChanging(DICOMDataObject* object);

  int Clear();
  int NewInstance();
  AbstractFilmBox* AddFilmBox(std::unique_ptr<AbstractFilmBox> box);
  AbstractPrintJob* AddPrintJob(std::unique_ptr<AbstractPrintJob> job);
  // Gives each film box a reference to the session, then rebuilds (2000,0500) from the film
  // boxes; 0 when the session holds no (2000,0500).
  int SetFilmBoxSequence();

  std::unique_ptr<PrintChildren<AbstractFilmBox>> FilmBoxes;
  std::unique_ptr<PrintChildren<AbstractPrintJob>> PrintJobs;
  BusyCounter BusyCount{0};
  std::unique_ptr<UID> InstanceUID;
  std::unique_ptr<UID> ClassUID;
  BasicFilmSession FilmSessionSOP;
  BasicPrinter PrinterSOP;
  BasicPrintJob PrintJobSOP;
  std::uint32_t Created = 0;  // 1 once made on the printer

 private:
  void DeleteChildren();
};

// The members every box and job has.
class PrintObject : public DICOMDataObject {
 public:
  explicit PrintObject(AbstractPrintManagementMeta* parent);
  // Frees the UIDs; the classes that wait have waited before.
  ~PrintObject() override = default;

  BusyCounter BusyCount{0};
  std::unique_ptr<UID> InstanceUID;
  std::unique_ptr<UID> ClassUID;
  AbstractPrintManagementMeta* Parent;

 protected:
  // Waits while busy, frees both UIDs.
  void ClearUIDs();
  // Fresh empty UIDs, `class_uid` as the class UID and an instance UID from the session's
  // GetUID; 1, or 0 without a class (no SOP object of the kind; the UIDs stay empty).
  int FreshUIDs(const UID* class_uid);
};

class AbstractFilmBox : public PrintObject {
 public:
  explicit AbstractFilmBox(AbstractPrintManagementMeta* parent) : PrintObject(parent) {}
  ~AbstractFilmBox() override;

  int Clear();
  int NewInstance();
  AbstractImageBox* AddImageBox(std::unique_ptr<AbstractImageBox> box);
  AbstractAnnotationBox* AddAnnotationBox(std::unique_ptr<AbstractAnnotationBox> box);
  // Rebuild (2010,0510) / (2010,0520) from the children; 0 without the element.
  int SetImageBoxSequence();
  int SetAnnotationBoxSequence();
  // The n-th child takes its UIDs from the n-th item of (2010,0510) / (2010,0520); 1 at once
  // without children, 0 without the element or its items.
  int GetImageBoxUIDs();
  int GetAnnotationBoxUIDs();

  std::unique_ptr<PrintChildren<AbstractImageBox>> ImageBoxes;
  std::unique_ptr<PrintChildren<AbstractAnnotationBox>> AnnotationBoxes;
  std::uint32_t Created = 0;
};

class AbstractImageBox : public PrintObject {
 public:
  explicit AbstractImageBox(AbstractPrintManagementMeta* parent) : PrintObject(parent) {}
  ~AbstractImageBox() override;

  int Clear();
  int NewInstance();
  AbstractOverlayBox* AddOverlayBox(std::unique_ptr<AbstractOverlayBox> box);
  AbstractLUTBox* AddLUTBox(std::unique_ptr<AbstractLUTBox> box);
  int SetOverlayBoxSequence();
  int SetLUTBoxSequence();

  std::unique_ptr<PrintChildren<AbstractOverlayBox>> OverlayBoxes;
  std::unique_ptr<PrintChildren<AbstractLUTBox>> LUTBoxes;
};

// Annotation, overlay and LUT boxes: no children.
class AbstractAnnotationBox : public PrintObject {
 public:
  using PrintObject::PrintObject;
  ~AbstractAnnotationBox() override { WaitWhileBusy(BusyCount); }
  int Clear();
  int NewInstance();
};

class AbstractOverlayBox : public PrintObject {
 public:
  using PrintObject::PrintObject;
  ~AbstractOverlayBox() override { WaitWhileBusy(BusyCount); }
  int Clear();
  int NewInstance();
};

class AbstractLUTBox : public PrintObject {
 public:
  using PrintObject::PrintObject;
  ~AbstractLUTBox() override { WaitWhileBusy(BusyCount); }
  int Clear();
  int NewInstance();
};

// The printer: the well-known instance 1.2.840.10008.5.1.1.17 of the parent's printer class.
class AbstractPrinter : public PrintObject {
 public:
  explicit AbstractPrinter(AbstractPrintManagementMeta* parent);
  ~AbstractPrinter() override = default;  // does not wait
  // Copies InstanceUID into `uid`; 1.
  virtual int GetUID(UID& uid);
  // Replaces InstanceUID without waiting; 1.
  virtual int SetUID(const UID& uid);
};

class AbstractPrintJob : public PrintObject {
 public:
  explicit AbstractPrintJob(AbstractPrintManagementMeta* parent);
  ~AbstractPrintJob() override { WaitWhileBusy(BusyCount); }
  virtual int GetUID(UID& uid);
  virtual int SetUID(const UID& uid);
  int Clear();
  // Takes the job's UIDs from the first item of (2100,0500) that names the print job class;
  // 1 when one did.
  int GetPrintJobUIDs();
};

}  // namespace tarvo
