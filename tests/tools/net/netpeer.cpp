// netpeer: a DICOM peer made of the toolkit alone, for system tests.
//
//   netpeer scp PORT DIR [--sop-list FILE] [--timeout S] [--move AE=HOST:PORT]...
//       Serves associations (one thread each) until killed: C-ECHO; C-STORE into DIR as
//       <SOP instance UID>.dcm in the transfer syntax received (one line per object in
//       DIR/received.log: instance, transfer syntax, calling title); study-root and
//       patient-root C-FIND, C-MOVE and C-GET over the files in DIR. Prints "listening PORT"
//       once it accepts (PORT 0 picks a free port).
//   netpeer echo HOST PORT CALLED
//   netpeer store HOST PORT CALLED [--compression CODE] FILE...
//   netpeer find HOST PORT CALLED PATIENTID
//   netpeer move HOST PORT CALLED DESTINATION
//   netpeer get HOST PORT CALLED SOPCLASS...  (the objects are written to the current folder)
// Client modes exit 0 on success, 1 on failure; find prints one line per match.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dicomlib/data/data_services.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/error.h"
#include "dicomlib/data/file.h"
#include "dicomlib/dimse/services.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/socket.h"

using namespace tarvo;

namespace fs = std::filesystem;

namespace {

constexpr char kApplicationContext[] = "1.2.840.10008.3.1.1.1";
constexpr char kCallingTitle[] = "NETPEER";

// Association threads reach ErrorHook, StderrServices::Write and the received.log append at the
// same time; this lock keeps their lines whole.
std::mutex log_lock;
// These settings are filled in by main before RunSCP starts the first thread and are only read
// afterwards, so they need no lock. Code that changes them while serving would need one.
std::string store_dir;
std::string sop_list;
int timeout_seconds = 30;
// Keyed by AE title, with host and port text as the value: "--move A=h:104" gives "A" -> {"h",
// "104"}.
std::map<std::string, std::pair<std::string, std::string>> move_destinations;

// The format comes from the caller and gets exactly one unsigned 32-bit argument, so it may
// consume no more than that.
void ErrorHook(std::uint32_t level, const char* format, std::uint32_t value) {
  std::lock_guard lock(log_lock);
  std::fprintf(stderr, "[%u] ", level);
  std::fprintf(stderr, format, value);  // the toolkit's own constant formats
  std::fputc('\n', stderr);
}

class StderrServices final : public DataServices {
 public:
  void Write(DataLogSink, std::string_view text) override {
    std::lock_guard lock(log_lock);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  int DebugLevel() override { return 0; }
  std::unique_ptr<DICOMDataObject> LoadImageByReference(std::string_view) override {
    return nullptr;
  }
};

// Each call builds its own PDU_Service with the dictionary attached, so threads share no reader.
// Callers must test the result for null, which stands for a file that could not be read.
std::unique_ptr<DICOMDataObject> LoadFile(const fs::path& path) {
  PDU_Service reader;
  reader.AttachRTC(&GlobalDictionary, false);
  return ReadDICOMFile(reader, path);
}

// The folder is scanned again on each search, so objects stored by other associations show up
// without any shared index. The order is whatever the directory iterator gives, and the extension
// must be exactly ".dcm".
std::vector<fs::path> StoredFiles() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(store_dir))
    if (entry.path().extension() == ".dcm") files.push_back(entry.path());
  return files;
}

class DirectoryStorage : public UnknownStorage {
 public:
  // Returns a C-STORE status: 0 once the object is on disk, 0xA900 when its instance UID cannot be
  // used, 0xA700 when the file cannot be written.
  std::uint32_t StoreObject(DICOMCommandObject*, std::unique_ptr<DICOMDataObject>& data,
                            PDU_Service* pdu) override {
    const std::string instance = data->GetString(tag::SOPInstanceUID);
    // What travelled: the transfer syntax of the context the data set came on (a big-endian
    // object is held, and named, as explicit little endian once decoded).
    UID travelled;
    GetAcceptedPresentationContext(*pdu, pdu->MessageContextID, travelled);
    const std::string syntax(travelled.view());
    // The UID becomes a file name: an empty one would give just ".dcm", and a slash would turn the
    // name into a path through other folders.
    if (instance.empty() || instance.find('/') != std::string::npos) return 0xA900;
    PDU_Service writer;
    writer.AttachRTC(&GlobalDictionary, false);
    if (!WriteDICOMFile(writer, fs::path(store_dir) / (instance + ".dcm"), kFileModePart10,
                        data.get()))
      return 0xA700;
    // Locked only now, so that threads write their object files in parallel. A line in the log
    // therefore means the file is complete. The stream is declared after the lock and so is
    // closed, and flushed, before the lock is released.
    std::lock_guard lock(log_lock);
    std::ofstream log(fs::path(store_dir) / "received.log", std::ios::app);
    // Exactly 16 characters are taken, the fixed width of an AE title, without relying on a
    // terminator; padding stays in the line.
    log << instance << ' ' << syntax << ' ' << std::string(pdu->AAssociateRQ::CallingAETitle, 16)
        << '\n';
    return 0;
  }
};

// Matches are the stored objects with the patient ID asked for (any when empty).
bool Search(DICOMDataObject* query, DICOMDataObjectList& results) {
  const std::string wanted = query->GetString(tag::PatientID);
  for (const auto& file : StoredFiles()) {
    auto object = LoadFile(file);
    // A file that cannot be read is left out and does not fail the search.
    if (!object) continue;
    // The comparison is exact. "*" alone counts as no restriction, but "AB*" matches only an ID
    // spelled that way. Other keys of the query, such as a study UID, do not narrow the result.
    if (!wanted.empty() && wanted != "*" && object->GetString(tag::PatientID) != wanted) continue;
    auto result = std::make_unique<DICOMDataObject>();
    // There is one result per stored object, whatever level was asked for: a study of three images
    // gives three results.
    for (Tag t : {tag::PatientID, tag::StudyInstanceUID, tag::SOPInstanceUID, tag::SOPClassUID})
      result->SetStringVR(t, object->GetString(t), 0, false);
    // The path travels inside the result so that Move::RetrieveOn and Get::Serve can load the file
    // without a second search. Query removes it again in ResultConverterHook.
    result->SetStringVR(Tag{0x0088, 0x0200}, file.string(), 0, false);  // where it lies
    results.push_back(std::move(result));
  }
  // Finding nothing is a success with an empty list.
  return true;
}

template <typename Base>
class Query : public Base {
 public:
  bool QueryConverterHook(PDU_Service*, DICOMCommandObject*, DICOMDataObject*) override {
    return true;
  }
  bool ResultConverterHook(PDU_Service*, DICOMCommandObject*, DICOMDataObject* r) override {
    // The local path is meant for this process only and must not go out with the match.
    r->DeleteVR(Tag{0x0088, 0x0200});
    return true;
  }
  bool SearchOn(DICOMDataObject* query, DICOMDataObjectList& results) override {
    // The member belongs to a template parameter's class, so it is found only through this->.
    this->QueryLevel = query->GetString(tag::QueryRetrieveLevel, 10);
    return Search(query, results);
  }
  bool CallBack(DICOMCommandObject*, DICOMDataObject*) override { return true; }
};

template <typename Base>
class Move : public Base {
 public:
  bool RetrieveConverterHook(PDU_Service*, DICOMCommandObject*, DICOMDataObject*) override {
    return true;
  }
  bool SearchOn(DICOMDataObject* identifier, DICOMDataObjectList& results) override {
    return Search(identifier, results);
  }
  // Loads the file that Search noted in the entry. The object passes to the caller, while storage
  // is only lent: it points to storage_, whose class UID changes with the next call.
  bool RetrieveOn(DICOMDataObject* entry, std::unique_ptr<DICOMDataObject>& object,
                  StandardStorage*& storage) override {
    object = LoadFile(entry->GetString(Tag{0x0088, 0x0200}));
    if (!object) return false;
    UID sop;
    sop.SetFromVR(object->GetVR(tag::SOPClassUID));
    storage_.SetUID(sop);
    storage = &storage_;
    return true;
  }
  // Turns a move destination into an address; a title not given with --move is refused. The
  // caller's buffers must hold 17, 64 and 64 bytes, and longer text is cut to fit with its
  // terminator.
  bool QualifyOn(const char* destination, char* calling, char* host, char* port) override {
    auto it = move_destinations.find(destination);
    if (it == move_destinations.end()) return false;
    std::snprintf(calling, 17, "%s", kCallingTitle);
    std::snprintf(host, 64, "%s", it->second.first.c_str());
    std::snprintf(port, 64, "%s", it->second.second.c_str());
    return true;
  }
  bool CallBack(DICOMCommandObject*, DICOMDataObject*) override { return true; }

 private:
  // A member, not a local of RetrieveOn, because the pointer handed out there must outlive the
  // call. Serve creates one Move per association, so threads do not share it.
  RunTimeClassStorage storage_;
};

// C-GET as provider: the stored objects go back as C-STORE sub-operations on the same
// association, each followed by a pending response.
template <typename Base>
class Get : public Base {
 public:
  bool RetrieveConverterHook(PDU_Service*, DICOMCommandObject*, DICOMDataObject*) override {
    return true;
  }
  bool SearchOn(DICOMDataObject* identifier, DICOMDataObjectList& results) override {
    return Search(identifier, results);
  }
  // Serve below searches, loads and sends by itself, so this hook and QualifyOn have nothing to
  // offer and decline.
  bool RetrieveOn(DICOMDataObject*, std::unique_ptr<DICOMDataObject>&, StandardStorage*&,
                  DICOMCommandObject*, DICOMDataObjectList*, void*) override {
    return false;
  }
  bool QualifyOn(const char*, char*, char*, char*, char*) override { return false; }
  bool CallBack(DICOMCommandObject*, DICOMDataObject*) override { return true; }

  // False means that the command is not a C-GET of this class, that the identifier could not be
  // read, or that the final response could not be sent.
  bool Serve(PDU_Service* pdu, DICOMCommandObject* command) {
    UID get_class;
    this->GetUID(get_class);
    if (!dimse::SOPClassIs(*command, get_class) || !this->CGetRQ::Read(command)) return false;
    // Copied before anything else is read from the association, so that the responses below all
    // name the context the request came on.
    const std::uint8_t context = pdu->CommandContextID;
    DICOMDataObject identifier;
    if (!pdu->Read(&identifier)) return false;
    DICOMDataObjectList results;
    Search(&identifier, results);
    std::uint16_t done = 0, failed = 0;
    const auto n = static_cast<std::uint16_t>(results.size());
    for (auto& result : results) {
      auto object = LoadFile(result->GetString(Tag{0x0088, 0x0200}));
      RunTimeClassStorage storage;
      UID sop;
      if (object) sop.SetFromVR(object->GetVR(tag::SOPClassUID));
      storage.SetUID(sop);
      // A file that did not load is never sent; it counts as failed and the loop goes on.
      if (object && SendCStore(&storage, pdu, object.get(), command->GetVR(tag::MessageID)))
        ++done;
      else
        ++failed;
      // The counts are remaining, completed, failed and warnings. With n = 3 and only the second
      // object failing, the pending responses carry 2/1/0, 1/1/1 and 0/2/1.
      this->WriteCGetRSP(pdu, command, 0xFF00, n - done - failed, done, failed, 0, context);
    }
    // Closes the exchange with 0xB000, a warning, if at least one object failed, else with 0. With
    // no matches this is the only response.
    return this->WriteCGetRSP(pdu, command, failed ? 0xB000 : 0, 0, done, failed, 0, context);
  }
};

// Body of one association's thread. The service objects are locals, so state such as storage_ or
// QueryLevel belongs to this association alone. The loop ends when no further command can be read
// or when one is not served.
void Serve(int fd) {
  ExtendedPDU_Service pdu(sop_list.empty() ? nullptr : sop_list.c_str());
  pdu.AttachRTC(&GlobalDictionary, false);
  pdu.SetTimeOut(timeout_seconds);
  if (!pdu.Multiplex(fd)) return;
  DirectoryStorage storage;
  Verification verification;
  Query<StudyRootQuery> study_find;
  Query<PatientRootQuery> patient_find;
  Move<StudyRootRetrieve> study_move;
  Move<PatientRootRetrieve> patient_move;
  Get<PatientRootGetGeneric> patient_get;
  Get<StudyRootGetGeneric> study_get;
  while (true) {
    DICOMCommandObject command;
    if (!pdu.Read(&command)) break;
    if (verification.Read(&pdu, &command)) {
      if (!verification.CEchoRSP::Write(&pdu, &command)) break;
    } else if (dimse::CommandField(command) == 0x0001) {
      // Chosen by command field, not by the result of Read, so a failed store ends the association
      // and is not offered to the query and retrieve classes.
      if (!storage.Read(&pdu, &command)) break;
    } else if (study_find.Read(&pdu, &command) || patient_find.Read(&pdu, &command) ||
               study_move.Read(&pdu, &command) || patient_move.Read(&pdu, &command) ||
               patient_get.Serve(&pdu, &command) || study_get.Serve(&pdu, &command)) {
    } else {
      // Also reached when a class above recognised the command but returned false while serving
      // it.
      std::fprintf(stderr, "netpeer: command %04x not served\n", dimse::CommandField(command));
      break;
    }
  }
}

// Returns only if the port cannot be opened; otherwise it accepts until the process is killed.
int RunSCP(const std::string& port) {
  auto listener = platform::ListenTcp(port, 128);
  if (!listener) return 1;
  std::printf("listening %u\n", listener->LocalPort());
  // Standard output is buffered when it goes to a pipe; without the flush, a test waiting for this
  // line would not see it.
  std::fflush(stdout);
  while (true) {
    auto connection = listener->Accept();
    if (!connection) continue;
    // Release hands the descriptor to the thread, since connection itself ends with this turn of
    // the loop.
    std::thread(Serve, connection->Release()).detach();
  }
}

// Adds the given classes to those the caller has already proposed. Proposals travel in the
// association request, so they must all be in place before Connect; Store and the get mode add
// theirs first and pass an empty list.
bool Open(ExtendedPDU_Service& pdu, const char* host, const char* port, const char* called,
          std::initializer_list<std::string> classes) {
  pdu.AttachRTC(&GlobalDictionary, false);
  pdu.SetTimeOut(timeout_seconds);
  pdu.SetApplicationContext(UID(kApplicationContext));
  pdu.SetCallingAETitle(kCallingTitle);
  pdu.SetCalledAETitle(called);
  for (const auto& c : classes) pdu.AddAbstractSyntax(UID(c.c_str()));
  return pdu.Connect(host, port);
}

int Store(char** argv, int argc) {
  ExtendedPDU_Service pdu;
  int first = 5;
  // Files start at argv[5], or at argv[7] when argv[5] and argv[6] hold the compression option and
  // its code.
  if (argc > 6 && std::strcmp(argv[5], "--compression") == 0) {
    pdu.SetRequestedCompressionType(argv[6]);
    first = 7;
  }
  // All files are loaded before connecting, because their SOP classes have to be proposed. One
  // unreadable file thus ends the run before anything is sent.
  std::vector<std::unique_ptr<DICOMDataObject>> objects;
  for (int i = first; i < argc; ++i) {
    auto object = LoadFile(argv[i]);
    if (!object) return 1;
    pdu.AddAbstractSyntax(UID(object->GetString(tag::SOPClassUID).c_str()));
    objects.push_back(std::move(object));
  }
  if (!Open(pdu, argv[2], argv[3], argv[4], {})) return 1;
  for (auto& object : objects) {
    RunTimeClassStorage storage;
    UID sop(object->GetString(tag::SOPClassUID).c_str());
    storage.SetUID(sop);
    std::printf("accepted %s\n", GetAcceptedCompression(pdu, sop));
    if (!SendCStore(&storage, &pdu, object.get())) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  StderrServices services;
  // Installed before the dictionary is loaded, so that messages from loading it have somewhere to
  // go. services must live as long as the toolkit is used, which holds because main stays in
  // RunSCP while threads run.
  SetDataServices(&services);
  SetDicomErrorHandler(ErrorHook);
  if (!GlobalDictionary.LoadDictionary(TARVO_DEFAULT_DICTIONARY)) return 2;
  const std::string mode = argv[1];
  if (mode == "scp" && argc >= 4) {
    store_dir = argv[3];
    // Options come in pairs: an unknown pair is passed over, and so is a last option without a
    // value.
    for (int i = 4; i + 1 < argc; i += 2) {
      const std::string option = argv[i], value = argv[i + 1];
      if (option == "--sop-list") sop_list = value;
      if (option == "--timeout") timeout_seconds = std::stoi(value);
      if (option == "--move") {
        // The last colon splits off the port, so a host may contain colons: "A=::1:104" has eq = 1
        // and colon = 5, giving host "::1" and port "104". A repeated title replaces the earlier
        // entry.
        const auto eq = value.find('='), colon = value.rfind(':');
        move_destinations[value.substr(0, eq)] = {value.substr(eq + 1, colon - eq - 1),
                                                  value.substr(colon + 1)};
      }
    }
    return RunSCP(argv[2]);
  }
  if (argc < 5) return 2;
  if (mode == "echo") {
    ExtendedPDU_Service pdu;
    Verification echo;
    return Open(pdu, argv[2], argv[3], argv[4], {sop::kVerification}) && echo.Write(&pdu) ? 0 : 1;
  }
  if (mode == "store") return Store(argv, argc);
  if (mode == "find" && argc >= 6) {
    ExtendedPDU_Service pdu;
    if (!Open(pdu, argv[2], argv[3], argv[4], {sop::kStudyRootFind})) return 1;
    Query<StudyRootQuery> find;
    DICOMDataObject query;
    query.SetStringVR(tag::QueryRetrieveLevel, "STUDY");
    query.SetStringVR(tag::PatientID, argv[5]);
    // An empty key asks the peer to return the value without restricting the match.
    query.SetStringVR(tag::StudyInstanceUID, "");
    DICOMDataObjectList matches;
    if (!find.Write(&pdu, &query, &matches)) return 1;
    for (const auto& m : matches)
      std::printf("match %s\n", m->GetString(tag::SOPInstanceUID).c_str());
    return 0;
  }
  if (mode == "get" && argc >= 6) {
    // netpeer get HOST PORT CALLED SOPCLASS...: the objects come back into the current folder.
    ExtendedPDU_Service pdu;
    pdu.AddAbstractSyntax(UID(sop::kStudyRootGet));
    // The objects come back as C-STORE requests on this same association, so their storage classes
    // must be proposed along with the C-GET class.
    for (int i = 5; i < argc; ++i) pdu.AddAbstractSyntax(UID(argv[i]));
    if (!Open(pdu, argv[2], argv[3], argv[4], {})) return 1;
    Get<StudyRootGetGeneric> get;
    DICOMDataObject identifier;
    identifier.SetStringVR(tag::QueryRetrieveLevel, "STUDY");
    identifier.SetStringVR(tag::StudyInstanceUID, "");
    DICOMDataObjectList objects;
    // The result is kept until the end, so that objects received before a failure are still
    // written; the exit status is then 1.
    const bool done = get.WriteGet(&pdu, &identifier, &objects);
    for (const auto& object : objects) {
      PDU_Service writer;
      writer.AttachRTC(&GlobalDictionary, false);
      const std::string name = object->GetString(tag::SOPInstanceUID) + ".dcm";
      if (!WriteDICOMFile(writer, name, kFileModePart10, object.get())) return 1;
      std::printf("got %s\n", name.c_str());
    }
    return done ? 0 : 1;
  }
  if (mode == "move" && argc >= 6) {
    ExtendedPDU_Service pdu;
    if (!Open(pdu, argv[2], argv[3], argv[4], {sop::kStudyRootMove})) return 1;
    Move<StudyRootRetrieve> move;
    DICOMDataObject identifier;
    identifier.SetStringVR(tag::QueryRetrieveLevel, "STUDY");
    // An optional seventh argument names the study. No patient ID is sent, so a netpeer scp, which
    // compares nothing else, selects all the objects it can read.
    identifier.SetStringVR(tag::StudyInstanceUID, argc > 6 ? argv[6] : "");
    return move.Write(&pdu, &identifier, argv[5]) ? 0 : 1;
  }
  return 2;
}
