// The print management meta object: the root of one print session of the toolkit. It is the
// film session, owns the printer, and holds one SOP object of each box class, through which
// the boxes of the session find their SOP class and their N messages. The toolkit reports to
// the application through its virtual operations: printer and print job events, errors of the
// print requests, print actions and changes made by a peer.
//
// AbstractPrintManagementMeta leaves the application's operations pure;
// BasicGrayscalePrintManagementMeta adds the grayscale image box (and no LUT box).
//
// Threads: used by the thread that owns its association.
#pragma once

#include <cstdint>
#include <string>

#include "dicomlib/print/print_objects.h"

namespace tarvo {

class PDU_Service;

// What a failed print request tells the manager.
struct PrintError {
  std::string source_file;  // the print layer's source file
  int source_line = 0;      // a number per operation and error point
  std::string class_name;   // "StandardFilm" or "StandardBox"
  std::string method_name;  // "WriteCreate", "WriteSet", "WritePrint" or "Write"
  std::string message;
  // Where it arose: 1 before any error, 2 reading, 5/6 N-ACTION request/answer, 9/10
  // N-CREATE, 25/26 N-SET.
  std::uint32_t error_source = 1;
  // 0 before any error; 2 read failed, 4 unexpected answer, 5 request not written, 7 warning
  // status, 8 failure status, 9 unknown status.
  std::uint32_t error_code = 0;
  std::uint16_t status = 0;                    // of the answer, 0 without one
  const DICOMCommandObject* answer = nullptr;  // status and unexpected-answer errors
  const DICOMDataObject* data = nullptr;       // the attributes involved, likewise
};

namespace printerror {
inline constexpr std::uint32_t kReadFailed = 2;
inline constexpr std::uint32_t kUnexpectedAnswer = 4;
inline constexpr std::uint32_t kNotWritten = 5;
inline constexpr std::uint32_t kWarning = 7;
inline constexpr std::uint32_t kFailure = 8;
inline constexpr std::uint32_t kUnknownStatus = 9;
}  // namespace printerror

class AbstractPrintManagementMeta : public AbstractFilmSession {
 public:
  AbstractPrintManagementMeta();
  ~AbstractPrintManagementMeta() override;

  // Called after the printer or a print job answered an event report that arrived while a
  // request waited.
  virtual int HandlePrinterEvent(AbstractPrinter* printer, const UID& instance,
                                 std::uint16_t event_type, void* context) = 0;
  // Store the context handed back with every event; the previous one.
  virtual void* SetPrinterEventContext(void* context);
  virtual int HandlePrintJobEvent(AbstractPrintJob* job, const UID& instance,
                                  std::uint16_t event_type, void* context) = 0;
  virtual void* SetPrintJobEventContext(void* context);
  // Every failure of a print request. 0 stops a request that got a non-success status.
  virtual int HandleError(const PrintError& error) = 0;
  // N-GET of the printer / of a print job into `attributes` (whose elements name what is
  // asked); 0 without an association or object.
  virtual int GetPrinter(PDU_Service* pdu, DICOMDataObject* attributes);
  virtual int GetPrintJob(PDU_Service* pdu, const UID* job, DICOMDataObject* attributes);
  // The SOP objects of image boxes and LUT boxes (none: null).
  virtual StandardBox* GetImageBoxSOP() = 0;
  virtual StandardBox* GetLUTBoxSOP() = 0;
  // Printer side (print_provider.cpp): one request on the film session or a film box.
  virtual int HandleFilmSession(PDU_Service* pdu, DICOMCommandObject* command, std::uint16_t field,
                                const UID& instance);
  virtual int HandleFilmBox(PDU_Service* pdu, DICOMCommandObject* command, std::uint16_t field,
                            const UID& instance);
  // A peer asks to print a film box / the session; the result answers the request.
  virtual int PrintFilmBoxAction(AbstractFilmBox* box, DICOMDataObject* data) = 0;
  virtual int PrintFilmSessionAction(AbstractFilmSession* session, DICOMDataObject* data);
  // 1 lets the printer side handle a request of `class_uid`.
  virtual int AcceptSOPClass(const UID& class_uid);
  // Printer side: reads an image box N-SET into `box`; client side: sets an image box.
  virtual int ReadImageBox(PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* box) = 0;
  virtual int WriteImageBox(PDU_Service* pdu, const UID* instance, DICOMDataObject* box) = 0;

  // Printer side: one received request on the session's objects; 1 when handled.
  int DispatchRequest(PDU_Service* pdu, DICOMCommandObject* command);
  // Client steps: write the session and its film boxes, then print the session / one film
  // box (0xFFFF: the last); `job` receives the last print job's UID (empty: none).
  int PrintFilmSession(PDU_Service* pdu, UID* job);
  int PrintFilmBox(PDU_Service* pdu, UID* job, std::uint16_t index);
  // Deletes the last film box on the printer and here; 1 without film boxes.
  int DeleteLastFilmBox(PDU_Service* pdu);

  std::unique_ptr<AbstractPrinter> Printer;
  BasicFilmBox FilmBoxSOP;
  BasicAnnotationBox AnnotationBoxSOP;
  ImageOverlayBox OverlayBoxSOP;
  void* PrinterEventContext = nullptr;
  void* PrintJobEventContext = nullptr;
};

class BasicGrayscalePrintManagementMeta : public AbstractPrintManagementMeta {
 public:
  StandardBox* GetImageBoxSOP() override { return &ImageBoxSOP; }
  StandardBox* GetLUTBoxSOP() override { return nullptr; }
  int ReadImageBox(PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* box) override;
  int WriteImageBox(PDU_Service* pdu, const UID* instance, DICOMDataObject* box) override;

  BasicGrayscaleImageBox ImageBoxSOP;
};

// Offers a command that arrived while a request waited to the manager's printer and print
// jobs; 1 when it was an event report that one of them answered (the manager is then told).
int HandleNEventReport(AbstractPrintManagementMeta* manager, PDU_Service* pdu,
                       DICOMCommandObject* command);

// Makes the manager's film session and every film box not yet made exist on the printer and
// sets all their image and annotation boxes; 1, or 0 at the first failure.
int WriteFilmBox(AbstractPrintManagementMeta& manager, PDU_Service& pdu);

}  // namespace tarvo
