// The print layer of the toolkit: the DIMSE N message classes bound to the SOP classes of
// Basic Grayscale (and Color) Print Management.
//
// Two families. A print message class is one N message class that answers one print SOP
// class through GetUID (CFSRQ: the N-CREATE-RQ of the film session, ...); the server's print
// SCP reads and answers through them. A print SOP class (BasicFilmSession, BasicFilmBox, ...)
// joins every N message class its SOP class uses through one of four bases and answers
// GetUID for all of them through GetSOPClassUID, so one object writes and reads every
// message of its class. Their request and answer operations live with the print objects
// (printsop.cpp for the client side, print_provider.cpp for the printer side).
//
// None of these classes holds data; objects are made on the stack or embedded and can be
// used by several operations in turn. GetUID and GetSOPClassUID never fail.
#pragma once

#include <cstdint>
#include <string_view>

#include "dicomlib/data/object.h"
#include "dicomlib/data/uid.h"
#include "dicomlib/dimse/messages.h"
#include "dicomlib/print/print_tags.h"

namespace tarvo {

class AbstractPrintManagementMeta;
class PDU_Service;

// Writes `text` into `uid`: every character past it zero, the length without a pad. 1.
bool WritePrintUID(UID& uid, std::string_view text);

// One N message class that carries the print SOP class `kClass`.
template <class Message, const std::string_view& kClass>
class PrintMessage : public Message {
 public:
  bool GetUID(UID& uid) override { return WritePrintUID(uid, kClass); }
};

class CFSRQ : public PrintMessage<NCreateRQ, printuid::kBasicFilmSession> {};
class CFSRSP : public PrintMessage<NCreateRSP, printuid::kBasicFilmSession> {};
class DFSRQ : public PrintMessage<NDeleteRQ, printuid::kBasicFilmSession> {};
class DFSRSP : public PrintMessage<NDeleteRSP, printuid::kBasicFilmSession> {};
class SFSRQ : public PrintMessage<NSetRQ, printuid::kBasicFilmSession> {};
class SFSRSP : public PrintMessage<NSetRSP, printuid::kBasicFilmSession> {};
class AFSRQ : public PrintMessage<NActionRQ, printuid::kBasicFilmSession> {};
class AFSRSP : public PrintMessage<NActionRSP, printuid::kBasicFilmSession> {};
class CFBRQ : public PrintMessage<NCreateRQ, printuid::kBasicFilmBox> {};
class CFBRSP : public PrintMessage<NCreateRSP, printuid::kBasicFilmBox> {};
class DFBRQ : public PrintMessage<NDeleteRQ, printuid::kBasicFilmBox> {};
class DFBRSP : public PrintMessage<NDeleteRSP, printuid::kBasicFilmBox> {};
class AFBRQ : public PrintMessage<NActionRQ, printuid::kBasicFilmBox> {};
class AFBRSP : public PrintMessage<NActionRSP, printuid::kBasicFilmBox> {};
class SFBRQ : public PrintMessage<NSetRQ, printuid::kBasicFilmBox> {};
class SFBRSP : public PrintMessage<NSetRSP, printuid::kBasicFilmBox> {};
class SBGIBRQ : public PrintMessage<NSetRQ, printuid::kBasicGrayscaleImageBox> {};
class SBGIBRRSP : public PrintMessage<NSetRSP, printuid::kBasicGrayscaleImageBox> {};
class SBCIBRQ : public PrintMessage<NSetRQ, printuid::kBasicColorImageBox> {};
class SBCIBRRSP : public PrintMessage<NSetRSP, printuid::kBasicColorImageBox> {};
class GPRQ : public PrintMessage<NGetRQ, printuid::kPrinter> {};
class GPRSP : public PrintMessage<NGetRSP, printuid::kPrinter> {};
class EPRQ : public PrintMessage<NEventReportRQ, printuid::kPrinter> {};
class EPRSP : public PrintMessage<NEventReportRSP, printuid::kPrinter> {};

// ---- Print SOP classes ----

// A base of print SOP classes: the N message classes `Messages` answer GetUID through the one
// GetSOPClassUID of the concrete class.
template <class... Messages>
class PrintSOPBase : public Messages... {
 public:
  bool GetUID(UID& uid) override { return GetSOPClassUID(uid); }
  virtual bool GetSOPClassUID(UID& uid) = 0;
};

// Film session and film box: N-CREATE, N-SET, N-DELETE and N-ACTION.
class StandardFilm : public PrintSOPBase<NCreateRQ, NCreateRSP, NSetRQ, NSetRSP, NDeleteRQ,
                                         NDeleteRSP, NActionRQ, NActionRSP> {
 public:
  // Client side: each sends its request and waits for the answer, answering the event
  // reports that arrive meanwhile. 1 when the answer came (and the manager's HandleError let
  // a non-success status pass). The attribute object then holds the answer's attributes.
  // WriteCreate: an empty `instance` receives the UID the printer assigned.
  bool WriteCreate(PDU_Service* pdu, UID* instance, DICOMDataObject* attributes,
                   AbstractPrintManagementMeta* manager);
  bool WriteSet(PDU_Service* pdu, const UID* instance, DICOMDataObject* attributes,
                AbstractPrintManagementMeta* manager);
  // Prints (Action Type ID 1); a print job the answer names joins the manager's print jobs.
  bool WritePrint(PDU_Service* pdu, const UID* instance, AbstractPrintManagementMeta* manager);
  // Deletes; 1 as soon as the N-DELETE-RSP arrives, whatever its status.
  bool WriteDelete(PDU_Service* pdu, const UID* instance, AbstractPrintManagementMeta* manager);

  // Printer side: each answers its request (for this object's SOP class only) with status 0
  // and returns the writer's result, or 0 when the command is not its request.
  bool ReadCreate(PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* data);
  bool ReadSet(PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* data);
  bool ReadDelete(PDU_Service* pdu, DICOMCommandObject* command);
  bool ReadAction(PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* data);
  // Tries the four readers in turn.
  bool Read(PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* data);
};

// Image and annotation boxes: N-SET.
class StandardBox : public PrintSOPBase<NSetRQ, NSetRSP> {
 public:
  // Client side: sets the box; 1 when the N-SET-RSP came (see StandardFilm).
  bool Write(PDU_Service* pdu, const UID* instance, DICOMDataObject* attributes,
             AbstractPrintManagementMeta* manager);
  // Printer side: `data` is reset, then receives the modification list.
  bool ReadSet(PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* data);
};

// Overlay boxes: N-SET, N-CREATE and N-DELETE.
class StandardAdvancedBox
    : public PrintSOPBase<NSetRQ, NSetRSP, NCreateRQ, NCreateRSP, NDeleteRQ, NDeleteRSP> {
 public:
  // Client side: 1 when the answer has status 0 (delete: when it arrived).
  bool WriteCreate(PDU_Service* pdu, UID* instance, DICOMDataObject* attributes,
                   AbstractPrintManagementMeta* manager);
  bool WriteSet(PDU_Service* pdu, const UID* instance, DICOMDataObject* attributes,
                AbstractPrintManagementMeta* manager);
  bool WriteDelete(PDU_Service* pdu, const UID* instance, AbstractPrintManagementMeta* manager);

  bool ReadCreate(PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* data);
  bool ReadSet(PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* data);
  bool ReadDelete(PDU_Service* pdu, DICOMCommandObject* command);
};

// Printer and print job: N-GET and N-EVENT-REPORT.
class StandardStatus : public NGetRQ,
                       public NGetRSP,
                       public NEventReportRQ,
                       public NEventReportRSP {
 public:
  bool GetUID(UID& uid) override { return GetSOPClassUID(uid); }
  virtual bool GetSOPClassUID(UID& uid) = 0;

  // Reads and answers an N-EVENT-REPORT-RQ of this class (status 0, its Event Type ID);
  // `expected`, when given, must be its instance. `data` receives the event's data set.
  bool ReadEventReport(PDU_Service* pdu, DICOMCommandObject* command, DICOMDataObject* data,
                       const UID* expected);
  // Printer side: answers an N-GET-RQ with one empty element per listed attribute.
  bool ReadGet(PDU_Service* pdu, DICOMCommandObject* command);
  // Printer side: sends an N-EVENT-REPORT-RQ and reads its response (data set into `data`).
  bool WriteEventReport(PDU_Service* pdu, const UID* instance, std::uint16_t event_type,
                        DICOMDataObject* data);
};

template <class Base, const std::string_view& kClass>
class PrintSOP : public Base {
 public:
  bool GetSOPClassUID(UID& uid) override { return WritePrintUID(uid, kClass); }
};

class BasicFilmSession : public PrintSOP<StandardFilm, printuid::kBasicFilmSession> {};
class BasicFilmBox : public PrintSOP<StandardFilm, printuid::kBasicFilmBox> {};
class BasicGrayscaleImageBox : public PrintSOP<StandardBox, printuid::kBasicGrayscaleImageBox> {};
class BasicAnnotationBox : public PrintSOP<StandardBox, printuid::kBasicAnnotationBox> {};
class ImageOverlayBox : public PrintSOP<StandardAdvancedBox, printuid::kImageOverlayBox> {};
class BasicPrinter : public PrintSOP<StandardStatus, printuid::kPrinter> {};
class BasicPrintJob : public PrintSOP<StandardStatus, printuid::kPrintJob> {};

}  // namespace tarvo
