// The print toolkit: SOP class UIDs, the object tree, the client requests against a scripted
// printer, and the printer side answering our own requests, over loopback.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "association_pair.h"
#include "dicomlib/dimse/command_set.h"
#include "dicomlib/print/print_meta.h"
#include "dicomlib/print/printsop.h"

namespace tarvo {

namespace {

// A manager that records errors and events and gives each new object a UID of its own.
class TestManager : public BasicGrayscalePrintManagementMeta {
 public:
  int HandlePrinterEvent(AbstractPrinter*, const UID&, std::uint16_t type, void*) override {
    events.push_back(type);
    return 1;
  }
  int HandlePrintJobEvent(AbstractPrintJob*, const UID&, std::uint16_t, void*) override {
    return 1;
  }
  int HandleError(const PrintError& e) override {
    errors.push_back({e.error_code, e.source_line, e.message});
    return error_answer;
  }
  int PrintFilmBoxAction(AbstractFilmBox*, DICOMDataObject*) override { return 1; }
  int GetUID(const UID&, UID& instance) override {
    instance.Set("1.2.3.9." + std::to_string(++made));
    return 1;
  }

  struct Error {
    std::uint32_t code;
    int line;
    std::string message;
  };
  std::vector<Error> errors;
  std::vector<std::uint16_t> events;
  int error_answer = 1;
  int made = 0;
};

constexpr const char* kPrintClasses[] = {"1.2.840.10008.5.1.1.1",  "1.2.840.10008.5.1.1.2",
                                         "1.2.840.10008.5.1.1.4",  "1.2.840.10008.5.1.1.16",
                                         "1.2.840.10008.5.1.1.14", "1.2.840.10008.5.1.1.24"};

struct PrintPair : Pair {
  PrintPair()
      : Pair({kPrintClasses[0], kPrintClasses[1], kPrintClasses[2], kPrintClasses[3],
              kPrintClasses[4], kPrintClasses[5]}) {}
};

std::string Text(const UID& uid) { return std::string(uid.view()); }

TEST(PrintSOP, ClassUIDs) {
  UID uid;
  SBCIBRQ().GetUID(uid);
  EXPECT_EQ(Text(uid), "1.2.840.10008.5.1.1.4.1");
  EXPECT_EQ(uid.Length, 23u);
  CFSRQ().GetUID(uid);
  EXPECT_EQ(uid.Length, 21u);
  UID printer;
  BasicPrinter().GetUID(printer);
  GPRQ().GetUID(uid);
  EXPECT_EQ(printer, uid);
  BasicPrintJob().GetUID(uid);
  EXPECT_EQ(Text(uid), "1.2.840.10008.5.1.1.14");
  // One SOP object answers every one of its message parts.
  BasicFilmBox box;
  static_cast<NSetRQ&>(box).GetUID(uid);
  EXPECT_EQ(Text(uid), "1.2.840.10008.5.1.1.2");
}

TEST(PrintObjects, FreshMetaObjectAndUIDs) {
  TestManager manager;
  ASSERT_NE(manager.Printer, nullptr);
  EXPECT_EQ(Text(*manager.Printer->InstanceUID), "1.2.840.10008.5.1.1.17");
  EXPECT_EQ(Text(*manager.Printer->ClassUID), "1.2.840.10008.5.1.1.16");
  EXPECT_EQ(manager.FilmBoxes, nullptr);
  EXPECT_EQ(manager.PrintJobs, nullptr);
  EXPECT_TRUE(manager.InstanceUID->empty() && manager.ClassUID->empty());
  EXPECT_EQ(manager.SetPrinterEventContext(&manager), nullptr);
  EXPECT_EQ(manager.SetPrinterEventContext(nullptr), &manager);

  AbstractPrintJob job(&manager);
  UID long_uid(std::string(60, '1') + ".234");
  ASSERT_EQ(long_uid.Length, 64u);
  job.SetUID(long_uid);
  UID copy;
  job.GetUID(copy);
  EXPECT_EQ(copy, long_uid);

  // The base session has only a placeholder for new instance UIDs; no LUT box class exists.
  AbstractFilmSession session;
  UID placeholder;
  EXPECT_EQ(session.GetUID(UID("1.2"), placeholder), 0);
  EXPECT_EQ(placeholder.Length, 36u);
  AbstractLUTBox lut(&manager);
  EXPECT_EQ(lut.NewInstance(), 0);
  EXPECT_TRUE(lut.InstanceUID->empty());
  AbstractImageBox image(&manager);
  EXPECT_EQ(image.NewInstance(), 1);
  EXPECT_EQ(Text(*image.ClassUID), "1.2.840.10008.5.1.1.4");
}

TEST(PrintObjects, ReferenceSequences) {
  TestManager manager;
  manager.NewInstance();
  manager.Push(std::make_unique<VR>(0x2000, 0x0500, 0, false));
  for (int i = 0; i < 2; ++i) {
    auto box = std::make_unique<AbstractFilmBox>(&manager);
    box->NewInstance();
    manager.AddFilmBox(std::move(box));
  }
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(manager.SetFilmBoxSequence(), 1);
    const VR* sequence = manager.GetVR(printtag::ReferencedFilmBoxSequence);
    ASSERT_TRUE(sequence && sequence->SQObjectArray);
    ASSERT_EQ(sequence->SQObjectArray->Count, 2u);
    for (std::uint32_t n = 0; n < 2; ++n) {
      UID named;
      named.SetFromVR(sequence->SQObjectArray->Get(n)->GetVR(tag::ReferencedSOPInstanceUID));
      EXPECT_EQ(named, *(*manager.FilmBoxes)[n]->InstanceUID);
      const VR* back = (*manager.FilmBoxes)[n]->GetVR(printtag::ReferencedFilmSessionSequence);
      ASSERT_TRUE(back && back->SQObjectArray);
      EXPECT_EQ(back->SQObjectArray->Count, 1u);  // one reference, however often it runs
    }
  }

  // Children take their UIDs item by item; pads are dropped; children beyond stay.
  AbstractFilmBox film(&manager);
  for (int i = 0; i < 3; ++i) film.AddImageBox(std::make_unique<AbstractImageBox>(&manager));
  (*film.ImageBoxes)[2]->InstanceUID->Set("9.9");
  auto sequence = std::make_unique<VR>(0x2010, 0x0510, 0, false);
  for (const char* uid : {"1.2.3", "1.2.4 "}) {
    auto item = std::make_unique<DICOMDataObject>();
    item->Push(VR::Text(0x0008, 0x1150, "1.2.840.10008.5.1.1.4", 0, '\0'));
    item->Push(VR::Text(0x0008, 0x1155, uid, 0, ' '));
    sequence->AddItem(std::move(item));
  }
  film.Push(std::move(sequence));
  EXPECT_EQ(film.GetImageBoxUIDs(), 1);
  EXPECT_EQ(Text(*(*film.ImageBoxes)[0]->InstanceUID), "1.2.3");
  EXPECT_EQ(Text(*(*film.ImageBoxes)[1]->InstanceUID), "1.2.4");
  EXPECT_EQ(Text(*(*film.ImageBoxes)[2]->InstanceUID), "9.9");
  EXPECT_EQ(film.GetAnnotationBoxUIDs(), 1);  // no annotation boxes
  film.AddAnnotationBox(std::make_unique<AbstractAnnotationBox>(&manager));
  EXPECT_EQ(film.GetAnnotationBoxUIDs(), 0);  // no (2010,0520)

  VR twice(0x2020, 0x0130, 0, false);
  AddSequenceReference(&twice, UID("1.2"), UID("1.2.5"));
  AddSequenceReference(&twice, UID("1.2"), UID("1.2.5"));
  EXPECT_EQ(twice.SQObjectArray->Count, 1u);
  EXPECT_EQ(AddSequenceReference(nullptr, UID("1.2"), UID("1.2.5")), 0);
}

// ---- Client requests against a scripted printer ----

// Reads one request (with its data set) on the printer side.
bool ReadRequest(PDU_Service& scp, DICOMCommandObject& command, DICOMDataObject& data) {
  if (!scp.Read(&command)) return false;
  return !dimse::AnnouncesDataSet(command) || scp.Read(&data);
}

TEST(PrintRequests, StatusesEventReportsAndUnexpectedAnswers) {
  PrintPair pair;
  ASSERT_TRUE(pair.connected);
  TestManager manager;

  // A warning status is reported (code 7) and lets the request succeed; the printer's
  // padded instance UID arrives without its pad.
  auto printer = std::async(std::launch::async, [&] {
    DICOMCommandObject command;
    DICOMDataObject data;
    if (!ReadRequest(pair.scp, command, data)) return false;
    // An event report about the printer comes first.
    UID printer_instance("1.2.840.10008.5.1.1.17");
    if (!EPRQ().Write(&pair.scp, &printer_instance, 3)) return false;
    DICOMCommandObject event_answer;
    if (!pair.scp.Read(&event_answer) || event_answer.GetUINT16(tag::EventTypeID) != 3 ||
        dimse::CommandField(event_answer) != 0x8100)
      return false;
    UID assigned("1.2.3.44");
    DICOMCommandObject response;
    return CFSRSP().Write(&pair.scp, &command, &assigned, 0x0107, nullptr);
  });
  UID instance;
  DICOMDataObject attributes;
  attributes.SetStringVR(Tag{0x2000, 0x0010}, "1");
  EXPECT_TRUE(manager.FilmSessionSOP.WriteCreate(&pair.scu, &instance, &attributes, &manager));
  EXPECT_TRUE(printer.get());
  EXPECT_EQ(Text(instance), "1.2.3.44");
  ASSERT_EQ(manager.errors.size(), 1u);
  EXPECT_EQ(manager.errors[0].code, 7u);
  EXPECT_EQ(manager.errors[0].line, 306);
  EXPECT_EQ(manager.errors[0].message, "Attribute(s) Not Recognized in Context of this SOP Class");
  EXPECT_EQ(manager.events, std::vector<std::uint16_t>{3});

  // A failure status that the manager refuses ends the request with 0.
  manager.errors.clear();
  manager.error_answer = 0;
  printer = std::async(std::launch::async, [&] {
    DICOMCommandObject command;
    DICOMDataObject data;
    return ReadRequest(pair.scp, command, data) &&
           SBGIBRRSP().Write(&pair.scp, &command, nullptr, 0xC605);
  });
  AbstractImageBox box(&manager);
  EXPECT_FALSE(manager.WriteImageBox(&pair.scu, box.InstanceUID.get(), &box));
  EXPECT_TRUE(printer.get());
  ASSERT_EQ(manager.errors.size(), 1u);
  EXPECT_EQ(manager.errors[0].code, 8u);
  EXPECT_EQ(manager.errors[0].message, "Insufficient memory in printer to store image");

  // An N-ACTION answered with a print job reference adds the job; without one, none.
  for (bool with_job : {false, true}) {
    printer = std::async(std::launch::async, [&] {
      DICOMCommandObject command;
      DICOMDataObject data;
      if (!ReadRequest(pair.scp, command, data)) return false;
      DICOMDataObject answer;
      if (with_job) {
        auto sequence = std::make_unique<VR>(0x2100, 0x0500, 0, false);
        auto item = std::make_unique<DICOMDataObject>();
        item->Push(VR::Text(0x0008, 0x1150, "1.2.840.10008.5.1.1.14", 0, '\0'));
        item->Push(VR::Text(0x0008, 0x1155, "1.2.3.77", 0, '\0'));
        sequence->AddItem(std::move(item));
        answer.Push(std::move(sequence));
      }
      return AFBRSP().Write(&pair.scp, &command, nullptr, 1, 0, with_job ? &answer : nullptr);
    });
    UID film("1.2.3.5");
    EXPECT_TRUE(manager.FilmBoxSOP.WritePrint(&pair.scu, &film, &manager));
    EXPECT_TRUE(printer.get());
  }
  ASSERT_TRUE(manager.PrintJobs);
  ASSERT_EQ(manager.PrintJobs->size(), 1u);
  EXPECT_EQ(Text(*manager.PrintJobs->front()->InstanceUID), "1.2.3.77");

  // Any other command instead of the answer ends the request with the unexpected answer.
  manager.errors.clear();
  printer = std::async(std::launch::async, [&] {
    DICOMCommandObject command;
    DICOMDataObject data;
    if (!ReadRequest(pair.scp, command, data)) return false;
    UID film_box("1.2.3.6");
    return SFBRQ().Write(&pair.scp, &data, &film_box);
  });
  DICOMDataObject changes;
  changes.SetStringVR(Tag{0x2010, 0x0040}, "PORTRAIT");
  UID film("1.2.3.5");
  EXPECT_FALSE(manager.FilmBoxSOP.WriteSet(&pair.scu, &film, &changes, &manager));
  EXPECT_TRUE(printer.get());
  ASSERT_EQ(manager.errors.size(), 1u);
  EXPECT_EQ(manager.errors[0].code, 4u);
  EXPECT_EQ(manager.errors[0].line, 489);
  // The foreign request's data set is still waiting on the link: drain it.
  DICOMDataObject rest;
  pair.scu.Read(&rest);
}

// ---- The printer side ----

// One request written by `send` on the requester, read and dispatched on the printer, and its
// answer read back (command; the data set into `data` when one follows).
struct Served {
  int handled;
  std::uint16_t field, status;
  DICOMCommandObject answer;
};

template <class Send>
Served Exchange(Pair& pair, TestManager& printer, Send send, DICOMDataObject* data = nullptr) {
  Served out{};
  EXPECT_TRUE(send());
  DICOMCommandObject command;
  EXPECT_TRUE(pair.scp.Read(&command));
  out.handled = printer.DispatchRequest(&pair.scp, &command);
  EXPECT_TRUE(pair.scu.Read(&out.answer));
  out.field = dimse::CommandField(out.answer);
  out.status = out.answer.GetUINT16(tag::Status);
  if (dimse::AnnouncesDataSet(out.answer)) {
    DICOMDataObject ignored;
    EXPECT_TRUE(pair.scu.Read(data ? data : &ignored));
  }
  return out;
}

TEST(PrintProvider, FilmSessionAndFilmBoxesOnTheTree) {
  PrintPair pair;
  ASSERT_TRUE(pair.connected);
  TestManager printer;
  BasicFilmSession session;
  BasicFilmBox box;

  // The session is made from the data set and gets an instance UID of the printer's.
  auto created = Exchange(pair, printer, [&] {
    DICOMDataObject attributes;
    attributes.SetStringVR(Tag{0x2000, 0x0010}, "1");
    attributes.SetStringVR(Tag{0x2000, 0x0030}, "PAPER");
    auto references = std::make_unique<VR>(0x2000, 0x0500, 0, false);
    references->TypeCode = vrtype::SQ;
    attributes.Push(std::move(references));
    return session.NCreateRQ::Write(&pair.scu, &attributes, nullptr);
  });
  EXPECT_EQ(created.handled, 1);
  EXPECT_EQ(created.field, 0x8140);
  EXPECT_EQ(created.status, 0);
  EXPECT_EQ(printer.GetString(Tag{0x2000, 0x0030}), "PAPER ");
  ASSERT_TRUE(printer.FilmBoxes && printer.FilmBoxes->empty());
  const UID session_uid = *printer.InstanceUID;
  EXPECT_FALSE(session_uid.empty());
  auto again = Exchange(pair, printer, [&] {
    DICOMDataObject attributes;
    attributes.SetStringVR(Tag{0x2000, 0x0010}, "2");
    return session.NCreateRQ::Write(&pair.scu, &attributes, &session_uid);
  });
  EXPECT_EQ(again.handled, 0);
  EXPECT_EQ(again.status, 0x0213);

  // An N-SET keeps what it does not name and replaces what it names.
  auto set = Exchange(pair, printer, [&] {
    DICOMDataObject changes;
    changes.SetStringVR(Tag{0x2000, 0x0030}, "BLUE FILM");
    UID current = *printer.InstanceUID;
    return session.NSetRQ::Write(&pair.scu, &changes, &current);
  });
  EXPECT_EQ(set.handled, 1);
  EXPECT_EQ(printer.GetString(Tag{0x2000, 0x0030}), "BLUE FILM ");
  EXPECT_EQ(printer.GetString(Tag{0x2000, 0x0010}), "1 ");

  // Two film boxes; a third naming an existing one is refused and changes nothing.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Exchange(pair, printer,
                       [&] {
                         DICOMDataObject attributes;
                         attributes.SetStringVR(Tag{0x2010, 0x0010}, "STANDARD\\1,1");
                         UID named("1.2.5." + std::to_string(i));
                         return box.NCreateRQ::Write(&pair.scu, &attributes, &named);
                       })
                  .handled,
              1);
  ASSERT_EQ(printer.FilmBoxes->size(), 2u);
  const UID first = *printer.FilmBoxes->front()->InstanceUID;
  const UID second = *printer.FilmBoxes->back()->InstanceUID;
  auto duplicate = Exchange(pair, printer, [&] {
    DICOMDataObject attributes;
    attributes.SetStringVR(Tag{0x2010, 0x0010}, "STANDARD\\1,1");
    return box.NCreateRQ::Write(&pair.scu, &attributes, &first);
  });
  EXPECT_EQ(duplicate.status, 0x0213);
  EXPECT_EQ(printer.FilmBoxes->size(), 2u);

  // Requests for a film box that does not exist: 0x0214 in the request's own response type.
  const UID unknown("1.2.3.404");
  auto missing_set = Exchange(pair, printer, [&] {
    DICOMDataObject changes;
    changes.SetStringVR(Tag{0x2010, 0x0040}, "PORTRAIT");
    return box.NSetRQ::Write(&pair.scu, &changes, &unknown);
  });
  EXPECT_EQ(missing_set.field, 0x8120);
  EXPECT_EQ(missing_set.status, 0x0214);
  auto missing_delete =
      Exchange(pair, printer, [&] { return box.NDeleteRQ::Write(&pair.scu, &unknown); });
  EXPECT_EQ(missing_delete.field, 0x8150);
  EXPECT_EQ(missing_delete.status, 0x0214);
  // Another action than print: 0x0FFF, Action Type ID 1.
  auto other_action =
      Exchange(pair, printer, [&] { return box.NActionRQ::Write(&pair.scu, nullptr, &first, 2); });
  EXPECT_EQ(other_action.status, 0x0FFF);
  EXPECT_EQ(other_action.answer.GetUINT16(tag::ActionTypeID), 1);
  auto print =
      Exchange(pair, printer, [&] { return box.NActionRQ::Write(&pair.scu, nullptr, &first, 1); });
  EXPECT_EQ(print.handled, 1);
  EXPECT_EQ(print.field, 0x8130);

  // Deleting a known film box leaves one reference per remaining box.
  auto deleted = Exchange(pair, printer, [&] { return box.NDeleteRQ::Write(&pair.scu, &first); });
  EXPECT_EQ(deleted.handled, 1);
  ASSERT_EQ(printer.FilmBoxes->size(), 1u);
  const VR* references = printer.GetVR(printtag::ReferencedFilmBoxSequence);
  ASSERT_TRUE(references && references->SQObjectArray);
  ASSERT_EQ(references->SQObjectArray->Count, 1u);
  UID kept;
  kept.SetFromVR(references->SQObjectArray->Get(0)->GetVR(tag::ReferencedSOPInstanceUID));
  EXPECT_EQ(kept, second);
  // A session without references: a deletion answered as done still deletes.
  printer.DeleteVR(printtag::ReferencedFilmBoxSequence);
  auto last = Exchange(pair, printer, [&] { return box.NDeleteRQ::Write(&pair.scu, &second); });
  EXPECT_EQ(last.handled, 1);
  EXPECT_EQ(last.status, 0);
  EXPECT_TRUE(printer.FilmBoxes->empty());

  // A request of another class for no known box is not handled (and not answered).
  DICOMDataObject none;
  const UID nobody("1.2.3.405");
  ASSERT_TRUE(BasicGrayscaleImageBox().NSetRQ::Write(&pair.scu, &none, &nobody));
  DICOMCommandObject unanswered;
  ASSERT_TRUE(pair.scp.Read(&unanswered));
  EXPECT_EQ(printer.DispatchRequest(&pair.scp, &unanswered), 0);
  DICOMDataObject unread;  // its data set is left for the caller, which ends the association
  EXPECT_TRUE(pair.scp.Read(&unread));
}

TEST(PrintProvider, OverlayBoxesOfAnImageBox) {
  PrintPair pair;
  ASSERT_TRUE(pair.connected);
  TestManager printer;
  printer.NewInstance();
  auto film = std::make_unique<AbstractFilmBox>(&printer);
  film->NewInstance();
  AbstractImageBox* image = film->AddImageBox(std::make_unique<AbstractImageBox>(&printer));
  image->NewInstance();
  image->Push(std::make_unique<VR>(0x2020, 0x0130, 0, false));
  printer.AddFilmBox(std::move(film));
  // The referenced image box comes from the session's attributes.
  auto reference = std::make_unique<VR>(0x2040, 0x0500, 0, false);
  auto item = std::make_unique<DICOMDataObject>();
  item->Push(VR::Text(0x0008, 0x0018, image->InstanceUID->view(), 0, '\0'));
  reference->AddItem(std::move(item));
  printer.Push(std::move(reference));

  ImageOverlayBox overlay;
  auto create = [&](const UID* instance) {
    DICOMDataObject attributes;
    attributes.SetStringVR(Tag{0x6000, 0x0022}, "overlay");
    return overlay.NCreateRQ::Write(&pair.scu, &attributes, instance);
  };
  auto made = Exchange(pair, printer, [&] { return create(nullptr); });
  EXPECT_EQ(made.handled, 1);
  EXPECT_EQ(made.status, 0);
  ASSERT_TRUE(image->OverlayBoxes && image->OverlayBoxes->size() == 1u);
  const UID box = *image->OverlayBoxes->front()->InstanceUID;
  EXPECT_EQ(image->GetVR(0x2020, 0x0130)->SQObjectArray->Count, 1u);

  // An N-CREATE naming the existing overlay box is refused in its one answer; one that names
  // no image box makes nothing and is refused too.
  printer.DeleteVR(Tag{0x2040, 0x0500});
  auto again = Exchange(pair, printer, [&] { return create(&box); });
  EXPECT_EQ(again.handled, 1);
  EXPECT_EQ(again.field, 0x8140);
  EXPECT_EQ(again.status, 0x0FFF);
  EXPECT_EQ(image->OverlayBoxes->size(), 1u);
  auto nowhere = Exchange(pair, printer, [&] { return create(nullptr); });
  EXPECT_EQ(nowhere.handled, 0);
  EXPECT_EQ(nowhere.status, 0x0FFF);
  EXPECT_EQ(image->OverlayBoxes->size(), 1u);
  // Nothing else waits on the link: the next answer read is the N-DELETE's own.

  auto deleted = Exchange(pair, printer, [&] { return overlay.NDeleteRQ::Write(&pair.scu, &box); });
  EXPECT_EQ(deleted.handled, 1);
  EXPECT_EQ(deleted.field, 0x8150);
  EXPECT_TRUE(image->OverlayBoxes->empty());
  EXPECT_EQ(image->GetVR(0x2020, 0x0130)->SQObjectArray, nullptr);
}

TEST(PrintProvider, PrinterGetEventReportAndDelete) {
  PrintPair pair;
  ASSERT_TRUE(pair.connected);
  TestManager printer, client;
  const UID instance("1.2.840.10008.5.1.1.17");

  // N-GET: the listed attributes come back, empty.
  DICOMDataObject asked;
  asked.SetStringVR(Tag{0x2110, 0x0010}, "x");
  asked.SetStringVR(Tag{0x2110, 0x0020}, "x");
  auto get = std::async(std::launch::async, [&] {
    DICOMCommandObject command;
    return pair.scp.Read(&command) && printer.PrinterSOP.ReadGet(&pair.scp, &command);
  });
  EXPECT_EQ(client.GetPrinter(&pair.scu, &asked), 1);
  EXPECT_TRUE(get.get());
  ASSERT_NE(asked.GetVR(Tag{0x2110, 0x0010}), nullptr);
  EXPECT_EQ(asked.GetVR(Tag{0x2110, 0x0010})->Length, 0u);
  EXPECT_EQ(asked.GetVR(Tag{0x2110, 0x0030}), nullptr);  // only what was asked

  // An event report from the printer side is answered by the client's printer object.
  auto report = std::async(std::launch::async, [&] {
    DICOMCommandObject command;
    return pair.scu.Read(&command) && HandleNEventReport(&client, &pair.scu, &command);
  });
  EXPECT_TRUE(printer.PrinterSOP.WriteEventReport(&pair.scp, &instance, 2, nullptr));
  EXPECT_TRUE(report.get());
  EXPECT_EQ(client.events, std::vector<std::uint16_t>{2});

  // A delete succeeds on any status.
  auto refused = std::async(std::launch::async, [&] {
    DICOMCommandObject command;
    UID film("1.2.3");
    return pair.scp.Read(&command) && DFBRSP().Write(&pair.scp, &command, &film, 0xC000);
  });
  UID film("1.2.3");
  EXPECT_TRUE(client.FilmBoxSOP.WriteDelete(&pair.scu, &film, &client));
  EXPECT_TRUE(refused.get());
}

}  // namespace

}  // namespace tarvo
