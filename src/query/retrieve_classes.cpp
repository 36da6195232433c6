#include "query/retrieve_classes.h"

#include "database/layout.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/dump.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/dimse/services.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "query/db_query.h"
#include "query/file_location.h"
#include "query/query_log.h"
#include "query/upcalls.h"
#include "query/virtual_query.h"
#include "runtime/acrnema.h"
#include "runtime/config.h"
#include "runtime/settings.h"
#include "runtime/text.h"
#include "store/db_entry.h"
#include "store/file_names.h"
#include "store/fiximage.h"

namespace tarvo {

namespace {

std::string TextOf(const DICOMObject& object, Tag t) {
  return std::string(tarvo::text::TrimPadding(object.GetString(t)));
}

bool WildcardDate(const DICOMDataObject& query) {
  for (const Tag t : {tag::PatientBirthDate, tag::StudyDate, tag::SeriesDate, tag::AcquisitionDate,
                      tag::ContentDate}) {
    const VR* vr = query.GetVR(t);
    if (vr && !vr->empty() && static_cast<const char*>(vr->Data)[0] == '*') return true;
  }
  return false;
}

// Empty keys for every column of `layout` that the query lacks.
void AskLayout(DICOMDataObject& query, const DBENTRY* layout) {
  for (const DBENTRY* row = layout; row && row->Element; ++row)
    if (row->DICOMType != DT_STARTSEQUENCE && row->DICOMType != DT_ENDSEQUENCE &&
        !query.GetVR(row->Group, row->Element))
      query.Push(std::make_unique<VR>(row->Group, row->Element, 0, false));
}

void PrepareCopy(DICOMDataObject& copy, bool kodak, ExtendedPDU_Service& association) {
  if (kodak) FixKodakPatientID(copy, 1);
  RunConverter(nullptr, &copy, converter::kVirtualServerQuery, {}, &association);
}

// Enters one reported record; true when a row was added.
bool EnterRecord(DICOMDataObject& record, int server, const std::string& ae, Database& db,
                 ExtendedPDU_Service& association) {
  const std::string sop = TextOf(record, tag::SOPInstanceUID);
  if (sop.empty()) return false;
  // An image the database knows already keeps its row and its file: naming
  // it anew could remove a stored copy or enter it twice.
  if (GetImageFileFromDB(db, sop)) return false;
  tarvo::Fiximage(record);
  tarvo::NameChoice choice;
  const std::string own = tarvo::CurrentSettings()->MyACRNema;
  if (!tarvo::GenerateFileName(record, choice, true, 0, own, ae, db))
    query_log::Console("**** Virtual query (%s) filename problem - %s\n", ae.c_str(),
                       choice.name.c_str());
  // A name is run as Lua only when the naming rule itself is a Lua
  // expression, never because of what a remote record holds.
  if (choice.lua_expression) {
    const auto upcalls = Upcalls();
    const auto& run = upcalls->run_lua;
    const std::string chunk =
        choice.name.rfind("lua:", 0) == 0 ? choice.name.substr(4) : choice.name;
    const auto named = run ? run(&association, "return " + chunk, &record) : std::nullopt;
    if (!named || named->empty()) return false;
    choice.name = *named;
    if (!tarvo::ReserveName(choice, sop, db)) return false;
  }
  if (!choice.is_new || choice.not_on_mag) return false;
  std::string device = choice.device;
  if (device.find('.') == std::string::npos) device += "." + std::to_string(server);
  if (tarvo::SaveToDB(db, record, choice.name, device) != tarvo::RowOutcome::kEntered) {
    query_log::Console("**** Virtual query db problem - %s\n", choice.name.c_str());
    return false;
  }
  query_log::Debug("Virtual query (%s) added - %s\n", ae.c_str(), choice.name.c_str());
  return true;
}

struct ClassInfo {
  const char* name;
  std::string_view uid;
  RetrieveKind kind;
  bool patient_root;
};

constexpr ClassInfo kClasses[] = {
    {"MyPatientRootRetrieveVEK", sop::kPatientRootMovePrivate, RetrieveKind::kPrivateMove, true},
    {"MyPatientRootRetrieveGeneric", sop::kPatientRootMove, RetrieveKind::kGenericMove, true},
    {"MyPatientRootGetGeneric", sop::kPatientRootGet, RetrieveKind::kGet, true},
    {"MyStudyRootRetrieveVEK", sop::kStudyRootMovePrivate, RetrieveKind::kPrivateMove, false},
    {"MyStudyRootRetrieveGeneric", sop::kStudyRootMove, RetrieveKind::kGenericMove, false},
    {"MyStudyRootGetGeneric", sop::kStudyRootGet, RetrieveKind::kGet, false},
    {"MyPatientStudyOnlyRetrieveVEK", sop::kPatientStudyOnlyMovePrivate, RetrieveKind::kPrivateMove,
     false},
    {"MyPatientStudyOnlyRetrieveGeneric", sop::kPatientStudyOnlyMove, RetrieveKind::kGenericMove,
     false},
    {"MyPatientStudyOnlyGetGeneric", sop::kPatientStudyOnlyGet, RetrieveKind::kGet, false},
    // Never offered a request (the generic classes answer their SOP classes);
    // they behave like the generic ones.
    {"MyPatientRootRetrieve", sop::kPatientRootMove, RetrieveKind::kStandardMove, true},
    {"MyStudyRootRetrieve", sop::kStudyRootMove, RetrieveKind::kStandardMove, false},
    {"MyPatientStudyOnlyRetrieve", sop::kPatientStudyOnlyMove, RetrieveKind::kStandardMove, false},
};

}  // namespace

std::vector<std::unique_ptr<ServerRetrieve>> MakeRetrieveClasses() {
  std::vector<std::unique_ptr<ServerRetrieve>> classes;
  for (const ClassInfo& c : kClasses)
    classes.push_back(std::make_unique<ServerRetrieve>(c.name, c.uid, c.kind, c.patient_root));
  return classes;
}

int ServerRetrieve::RetrieveConverterHook(ExtendedPDU_Service* association,
                                          DICOMCommandObject& request,
                                          DICOMDataObject& identifier) {
  // An AE title has at most 16 characters; a longer destination is cut.
  std::string destination = request.GetString(tag::MoveDestination, 16);
  while (!destination.empty() && destination.back() == '\0') destination.pop_back();
  if (!destination.empty() && destination[0] > ' ')
    while (!destination.empty() && destination.back() == ' ') destination.pop_back();
  return RunConverter(&request, &identifier, converter::kRetrieve, destination, association) ==
                 converter::kDestroy
             ? 0
             : 1;
}

int ServerRetrieve::QualifyOn(std::string& destination, std::string& own_title,
                              std::string& address, std::string& port, std::string& compression) {
  own_title = tarvo::CurrentSettings()->MyACRNema;
  destination = destination.substr(0, 16);
  const auto entry = tarvo::LookupACRNema(destination);
  if (!entry) return 0;
  address = entry->address;
  port = entry->port;
  compression = entry->compression;
  if (tarvo::GetMainIniInt("SendUpperCaseAE", "0"))
    for (char& c : destination)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  query_log::Debug("(QualifyOn) (mapped) IP:%s, PORT:%s\n", address.c_str(), port.c_str());
  return 1;
}

int ServerRetrieve::SearchOn(DICOMDataObject& identifier, RetrieveList& results) {
  QueuePrefetch(identifier, 1);
  query_log::Debug("%s :: SearchOn\n", name_);
  if (query_log::Level() >= 2) DumpDICOMObject(identifier);
  unsigned mask = VRValueAsUINT16(identifier.GetVR(tagx::VirtualServerMask));
  if (mask == 0) mask = kAllVirtualServers;
  for (int n = 0; n < 10; ++n)
    if (mask & (1u << n)) VirtualQueryToDB(identifier, n, nullptr);
  identifier.DeleteVR(tagx::CountOnly);  // a retrieve always lists its images
  for (const Tag t : {tag::SOPInstanceUID, tag::SOPClassUID, tag::StudyInstanceUID,
                      tag::SeriesInstanceUID, tagx::ObjectFile, tagx::DeviceName})
    if (!identifier.GetVR(t)) identifier.Push(std::make_unique<VR>(t.group, t.element, 0, false));
  QueryResults found;
  QueryOnImage(identifier, found);
  for (auto& record : found.records) results.push_back(std::move(record));
  if (results.empty()) return 0;
  query_log::Console(
      patient_root_ ? "Number of images to send: %d\n" : "Number of Images to send: %d\n",
      static_cast<int>(results.size()));
  return 1;
}

int ServerRetrieve::RetrieveOn(size_t k, std::unique_ptr<DICOMDataObject>& out,
                               DICOMCommandObject& request, RetrieveList& results,
                               ReadAheadState& state) {
  query_log::Debug("%s :: RetrieveOn\n", name_);
  return RetrieveOnWorker(k, out, Storage, request, results, state);
}

int VirtualQueryToDB(const DICOMDataObject& identifier, int server, const char* ae) {
  const std::string text = ae ? std::string(ae).substr(0, 47) : VirtualServerEntry(server);
  if (text.empty()) return 0;
  const VirtualServerName name = SplitVirtualServerEntry(text);
  const bool kodak = name.flags.find("FIXKODAK") != std::string::npos ||
                     name.flags.find("fixkodak") != std::string::npos;
  ExtendedPDU_Service association;
  association.AttachRTC(&GlobalDictionary, false);
  if (kodak) {
    const bool blocked = WildcardDate(identifier);
    if (tarvo::CurrentSettings()->FixKodak == 0)
      query_log::Console(
          "*** Virtual query to db - FIXKODAK is set for server %s but FixKodak is not set in "
          "dicom.ini\n",
          name.ae.c_str());
    if (blocked) {
      query_log::Console("Virtual query to db - blocked wildcard date query to %s\n",
                         name.ae.c_str());
      return 0;
    }
  }
  auto copy = CloneDICOMObject(&identifier);
  copy->DeleteVR(tag::QueryRetrieveLevel);
  copy->Push(VR::Text(tag::QueryRetrieveLevel.group, tag::QueryRetrieveLevel.element, "IMAGE",
                      vrtype::CS));
  copy->DeleteVR(tag::TransferSyntaxUID);
  copy->DeleteVR(tagx::CountOnly);
  PrepareCopy(*copy, kodak, association);
  AskLayout(*copy, StudyLayout);
  AskLayout(*copy, SeriesLayout);
  QueryDatabase db;
  if (!db.ok()) {
    query_log::Console("**** Virtualquery: failed to connect to database: %s\n", name.ae.c_str());
    return 0;
  }
  AskLayout(*copy, ImageLayout);
  PrepareCopy(*copy, kodak, association);

  QueryResults results;
  if (ae)
    VirtualQuery(*copy, "IMAGE", server, results, ae);
  else
    VirtualQueryCached(*copy, "IMAGE", server, results);
  int entered = 0;
  for (auto& record : results.records)
    if (record && EnterRecord(*record, server, name.ae, *db, association)) ++entered;
  return entered;
}

}  // namespace tarvo
