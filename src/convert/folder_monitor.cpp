#include "convert/folder_monitor.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "codec/recompress.h"
#include "convert/archive_unpack.h"
#include "convert/converter.h"
#include "convert/hl7_import.h"
#include "convert/import_attempts.h"
#include "convert/self_tests.h"
#include "convert/upcalls.h"
#include "database/database.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "dicomlib/net/pdu_service.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folder_watch.h"
#include "platform/record_file.h"
#include "platform/thread.h"
#include "query/file_location.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/text.h"
#include "store/compression_trial.h"
#include "store/db_common.h"
#include "store/modify.h"
#include "store/save.h"

namespace tarvo::convert {
namespace {

constexpr int kRejectedImageNumber = 2100;
// What one pass over a folder tree left behind.
struct PassResult {
  bool waiting = false;  // a file that failed waits for its next attempt
  bool kept = false;     // a file stays because the server could not store it
};
std::optional<PassResult> WalkPass(const std::string& folder,
                                   const std::optional<std::string>& patient,
                                   ExtendedPDU_Service* association, int process,
                                   const std::optional<std::string>& script);

// The longest wait between two passes over a watched folder.
constexpr auto kPassPause = std::chrono::milliseconds(1000);
constexpr std::string_view kCompressTestCodes = "unasn1n2n3n4j1j2j3j4j5j6jkjlk1k2k4k8";
constexpr std::array<std::string_view, 18> kForwardTestCodes = {"un", "as", "n1", "n2", "n3", "n4",
                                                                "j1", "j2", "j3", "j4", "j5", "j6",
                                                                "jk", "jl", "k1", "k2", "k4", "k8"};

bool IsHL7File(std::string_view path) {
  return path.size() > 4 && text::EndsWithNoCase(path, ".hl7");
}

// Only these exact forms: ".Zip" is a DICOM file. ".tar.gz", ".tar.bz2" and ".tar.xz" end in
// a compressed form; their tar is unpacked in turn as an archive inside the archive.
bool IsArchive(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 20> kinds = {
      ".gz",  ".GZ",  ".zip", ".ZIP", ".tar",  ".TAR",  ".7z", ".7Z", ".tgz", ".TGZ",
      ".bz2", ".BZ2", ".tbz", ".TBZ", ".tbz2", ".TBZ2", ".xz", ".XZ", ".txz", ".TXZ"};
  const std::string_view ending = path.substr(dot);
  for (std::string_view kind : kinds)
    if (ending == kind) return true;
  return false;
}

bool IsTestForm(const std::optional<std::string>& patient) {
  if (!patient || patient->size() < 2 || (*patient)[0] != '$') return false;
  const char c = (*patient)[1];
  return c == 'c' || c == 't' || c == 's' || c == 'r';
}

void RunTestForm(const std::string& path, const std::string& form,
                 ExtendedPDU_Service* association) {
  switch (form[1]) {
    case 'c':
      TestCompress(path, kCompressTestCodes, association);
      break;
    case 't':
      for (std::string_view code : kForwardTestCodes)
        TestForward(path, code, std::string_view(form).substr(2), association);
      break;
    case 's':
      for (int syntax = 1; syntax <= 10; ++syntax) TestSyntax(path, syntax, association);
      break;
    case 'r':
      for (int i = IniNumber(std::string_view(form).substr(2)); i > 0; --i)
        TestSyntax(path, 0, association);
      break;
  }
}

// Folders below each other that a walk may enter, archives' unpack folders included: each
// level holds a connection and a few kB of stack, and a folder tree (or an archive that
// unpacks to one) may be as deep as a path can be long.
constexpr int kMaxWalkDepth = 64;
thread_local int walk_depth = 0;

// A file is read by its path, whatever its name holds (a ':' or '*' in it names no stored
// object here), and only as far as its elements reach. A name that is no file (given to -fa or
// a server command) may still be a reference of a stored object.
std::unique_ptr<DICOMDataObject> LoadDroppedFile(const std::string& path) {
  if (!platform::IsRegularFile(NativePath(path))) return query::LoadImageByReference(path);
  PDU_Service codec;
  codec.AttachRTC(&GlobalDictionary, false);
  std::string refusal;
  auto object = ReadOutsideDICOMFile(codec, NativePath(path), refusal);
  if (!refusal.empty())
    ConsoleSink.Printf("***[AddImageFile] %s not read: %s\n", LogText(path).c_str(),
                       refusal.c_str());
  return object;
}

void MakeLuaStateWithFilename(ExtendedPDU_Service* association, const std::string& path) {
  ConverterScriptData data;
  data.association = association;
  RunLua(association, "", data);
  SetLuaGlobal(association, "Filename", path);
}

// A file whose object the store refused fares no better next time; one that met a failing
// server is kept for a later pass.
ImportOutcome OutcomeOfRefusal(const SaveResult& saved) {
  return saved.outcome == Saved::kRefused ? ImportOutcome::kBadFile : ImportOutcome::kServerFailed;
}

bool HasIdentity(DICOMDataObject& object) {
  return object.GetVR(tag::PatientID) && object.GetVR(tag::StudyInstanceUID) &&
         object.GetVR(tag::SeriesInstanceUID) && object.GetVR(tag::SOPInstanceUID);
}

ImportOutcome ImportObject(const std::string& path, const std::optional<std::string>& patient,
                           ExtendedPDU_Service* association, Database& db, bool drag_and_drop) {
  std::unique_ptr<DICOMDataObject> object = LoadDroppedFile(path);
  if (!object) {
    ConsoleSink.Printf("***[AddImageFile] %s -FAILED: Error on Load\n", LogText(path).c_str());
    return ImportOutcome::kBadFile;
  }
  MakeLuaStateWithFilename(association, path);
  if (patient && !ModifyPATIDofDDO(*object, *patient)) {
    ConsoleSink.Printf("***[AddImageFile] Error changing patient ID for file: %s\n",
                       LogText(path).c_str());
    return ImportOutcome::kBadFile;
  }
  if (!HasIdentity(*object)) {
    ConsoleSink.Printf("***[AddImageFile] %s -FAILED: file does not contain correct UIDs\n",
                       LogText(path).c_str());
    return ImportOutcome::kBadFile;
  }
  const std::string mode = CurrentSettings()->DroppedFileCompression;
  const bool strip = !mode.empty() && (mode[0] == 'n' || mode[0] == 'N');
  (void)codec::recompress(object, mode, "", strip, association);
  const SaveResult saved = SaveToDisk(
      db, std::move(object),
      {.association = association, .fallback_device = false, .run_converters = drag_and_drop});
  if (saved.Accepted()) {
    ConsoleSink.Printf("Added file: %s\n", saved.path.c_str());
    return ImportOutcome::kDone;
  }
  ConsoleSink.Printf("***[AddImageFile] Error entering object into server: %s\n",
                     LogText(path).c_str());
  return OutcomeOfRefusal(saved);
}

ImportOutcome AttachOne(const std::string& path, const std::string& script, std::string& stored,
                        ExtendedPDU_Service* association) {
  if (IsArchive(path)) {
    return UnpackAndWalk(path, [&](const std::string& folder) {
      const auto walked = WalkPass(folder, std::nullopt, association, 0, script);
      return walked && !walked->kept;
    });
  }
  Database db;
  if (!OpenImageDatabase(db)) {
    ConsoleSink.Printf("***Error Connecting to SQL\n");
    return ImportOutcome::kServerFailed;
  }
  std::unique_ptr<DICOMDataObject> object = LoadDroppedFile(path);
  if (!object) {
    ConsoleSink.Printf("***[AttachFile] %s -FAILED: Error on Load (input) \n",
                       LogText(path).c_str());
    return ImportOutcome::kBadFile;
  }
  const int status = ExecuteConverter(nullptr, object.get(), kCallerText, nullptr, nullptr, nullptr,
                                      nullptr, association, nullptr, script);
  if (status == kDestroy || status == kReject) {
    ConsoleSink.Printf("[AttachFile] %s rejected by script\n", LogText(path).c_str());
    return ImportOutcome::kBadFile;
  }
  const SaveResult saved =
      SaveToDisk(db, std::move(object),
                 {.association = association, .fallback_device = false, .run_converters = false});
  stored = saved.path;
  if (saved.Accepted()) {
    ConsoleSink.Printf("Attached image: %s\n", stored.c_str());
    return ImportOutcome::kDone;
  }
  ConsoleSink.Printf("***[AttachFile] Error entering object into server: %s\n",
                     LogText(path).c_str());
  return OutcomeOfRefusal(saved);
}

// Size and modification time of files seen on earlier passes, for file systems without leases.
struct Sighting {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::chrono::steady_clock::time_point since;  // when this size and time were first seen
};
struct SeenFiles {
  std::mutex lock;
  std::map<std::string, Sighting> files;
};
SeenFiles& Seen() {
  static SeenFiles* seen = new SeenFiles;
  return *seen;
}

bool StillBeingWritten(const std::string& path, const platform::FileInfo& info) {
  if (const auto open = platform::IsOpenForWriting(path)) return *open;
  SeenFiles& seen = Seen();
  const std::lock_guard<std::mutex> hold(seen.lock);
  const auto now = std::chrono::steady_clock::now();
  const auto [at, added] = seen.files.try_emplace(path, Sighting{info.size, info.modified, now});
  if (added) return true;
  if (at->second.size != info.size || at->second.modified != info.modified) {
    at->second = Sighting{info.size, info.modified, now};
    return true;
  }
  // Passes may follow each other closely when files arrive: a file counts as finished only
  // once it has kept its size and time for a whole pause between passes.
  return now - at->second.since < kPassPause;
}

void Forget(const std::string& path) {
  SeenFiles& seen = Seen();
  const std::lock_guard<std::mutex> hold(seen.lock);
  seen.files.erase(path);
}

void RunRejectedImageConverter(const std::string& path, ExtendedPDU_Service* association) {
  MakeLuaStateWithFilename(association, path);
  DICOMDataObject empty;
  (void)ExecuteConverter(nullptr, &empty, kRejectedImageNumber, nullptr, nullptr, nullptr, nullptr,
                         association, nullptr);
}

void SetAside(const std::string& path, ExtendedPDU_Service* association, bool run_rejected) {
  if (run_rejected) RunRejectedImageConverter(path, association);
  (void)platform::RemoveFile(NativePath(path));
  Forget(path);
  ForgetAttempts(path);
}

// One attempt at one file of a walk. Done or refused for good (an archive past the limits):
// deleted. A bad file waits for a later pass, up to kAttempts attempts, and is then set aside
// (the RejectedImage converter, unless a script attaches it, then deleted); in an unpack
// folder, whose entries cannot change, its first failure is its last. A file the server could
// not store stays for a later pass.
void WalkFile(const std::string& path, const platform::FileInfo& info,
              const std::optional<std::string>& patient, ExtendedPDU_Service* association,
              const std::optional<std::string>& script, Database& db, PassResult& result) {
  std::string stored;
  const ImportOutcome outcome = script ? AttachOne(path, *script, stored, association)
                                       : ImportFile(path, patient, association, &db);
  switch (outcome) {
    case ImportOutcome::kDone:
      SetAside(path, association, false);
      return;
    case ImportOutcome::kRefused:
      SetAside(path, association, !script);
      return;
    case ImportOutcome::kServerFailed:
      ConsoleSink.Printf(
          "***[LoadAndDeleteDir] %s kept: the server could not store it; it is "
          "tried again on a later pass\n",
          LogText(path).c_str());
      (void)NoteFailedAttempt(path, info, false);
      result.kept = true;
      return;
    case ImportOutcome::kBadFile:
      if (InsideArchive() || NoteFailedAttempt(path, info, true) >= kAttempts) {
        SetAside(path, association, !script);
      } else {
        result.waiting = true;
      }
      return;
  }
}

// Whether the walk has already said that `path` is neither a file nor a folder (it says so
// once, not on every pass).
bool ReportedOddEntry(const std::string& path) {
  static std::mutex lock;
  static auto* reported = new std::set<std::string>;
  const std::lock_guard<std::mutex> hold(lock);
  return !reported->insert(path).second;
}

}  // namespace

ImportOutcome ImportFile(const std::string& path, const std::optional<std::string>& patient,
                         ExtendedPDU_Service* association, Database* db) {
  std::unique_ptr<Database> own;
  if (!db) {
    own = std::make_unique<Database>();
    if (!OpenImageDatabase(*own)) {
      ConsoleSink.Printf("***Error Connecting to SQL\n");
      return ImportOutcome::kServerFailed;
    }
    db = own.get();
  }
  const bool drag_and_drop = GetMainIniInt("ImportExportDragAndDrop", "1") != 0;
  if (!IsTestForm(patient) && platform::GetFileInfo(NativePath(path)) &&
      !platform::IsRegularFile(NativePath(path))) {
    ConsoleSink.Printf("***[AddImageFile] %s -FAILED: not a file\n", LogText(path).c_str());
    return ImportOutcome::kBadFile;
  }
  if (IsTestForm(patient)) {
    RunTestForm(path, *patient, association);
    return ImportOutcome::kDone;
  }
  if (IsHL7File(path)) {
    const auto text = platform::ReadTextFile(NativePath(path));
    if (!text || text->empty()) {
      ConsoleSink.Printf("*** [AddImageFile] could not open HL7 file: %s\n", LogText(path).c_str());
      return ImportOutcome::kBadFile;
    }
    ProcessHL7Data(*text, *db);
    ConsoleSink.Printf("[AddImageFile] loaded HL7 file: %s\n", LogText(path).c_str());
    return ImportOutcome::kDone;
  }
  if (IsArchive(path)) {
    return UnpackAndWalk(path, [&](const std::string& folder) {
      const auto walked = WalkPass(folder, patient, association, 0, std::nullopt);
      return walked && !walked->kept;
    });
  }
  return ImportObject(path, patient, association, *db, drag_and_drop);
}

int AddImageFile(const std::string& path, const std::optional<std::string>& patient,
                 ExtendedPDU_Service* association, Database* db) {
  return ImportFile(path, patient, association, db) == ImportOutcome::kDone ? 1 : 0;
}

int AttachFile(const std::string& path, const std::string& script, std::string& stored,
               ExtendedPDU_Service* association) {
  return AttachOne(path, script, stored, association) == ImportOutcome::kDone ? 1 : 0;
}

namespace {

// One pass over the folder tree: every file that is due gets one attempt. Nullopt when the
// folder cannot be listed or no database opens.
std::optional<PassResult> WalkPass(const std::string& folder,
                                   const std::optional<std::string>& patient,
                                   ExtendedPDU_Service* association, int process,
                                   const std::optional<std::string>& script) {
  const auto entries = platform::ListFolder(NativePath(folder));
  if (!entries) return std::nullopt;
  PassResult result;
  if (entries->empty()) return result;  // an empty pass costs one listing, no connection
  Database db;
  if (!OpenImageDatabase(db)) {
    ConsoleSink.Printf("***Error Connecting to SQL\n");
    return std::nullopt;
  }
  if (process != 0) ProgressSink.Printf("Process=%d, Type='loadanddeletedir', Active=1\n", process);
  struct Level {
    Level() { ++walk_depth; }
    ~Level() { --walk_depth; }
  } level;
  int handled = 0;
  for (const platform::FolderEntry& entry : *entries) {
    const std::string path = folder + entry.name;
    const bool partial = entry.name.find(".partial") != std::string::npos;
    if (platform::IsSymbolicLink(NativePath(path))) {
      // Never followed: what it points to lies outside the watched tree.
      (void)platform::RemoveFile(NativePath(path));
      continue;
    }
    if (entry.is_folder) {
      if (partial) continue;
      if (walk_depth >= kMaxWalkDepth) {
        ConsoleSink.Printf("***[LoadAndDeleteDir] %s removed: folders nested more than %d deep\n",
                           LogText(path).c_str(), kMaxWalkDepth);
        std::error_code ignored;
        std::filesystem::remove_all(NativePath(path), ignored);
        continue;
      }
      const auto below =
          WalkPass(path + "/", patient, association, process != 0 ? process + 1 : 0, script);
      if (below) {
        result.waiting |= below->waiting;
        result.kept |= below->kept;
      } else {
        result.kept = true;
      }
      (void)platform::RemoveFolder(NativePath(path));
      continue;
    }
    if (partial) continue;
    if (!platform::IsRegularFile(NativePath(path))) {
      // A named pipe, socket or device: opening it could wait for ever, so it is never opened.
      if (platform::GetFileInfo(NativePath(path)) && !ReportedOddEntry(path))
        ConsoleSink.Printf("***[LoadAndDeleteDir] %s left alone: not a file or a folder\n",
                           LogText(path).c_str());
      continue;
    }
    const auto info = platform::GetFileInfo(NativePath(path));
    if (!info || (info->permissions & 0222) == 0) continue;  // gone, or read-only: left alone
    if (StillBeingWritten(NativePath(path), *info)) continue;
    if (!AttemptDue(path, *info)) {
      result.waiting = true;
      continue;
    }
    WalkFile(path, *info, patient, association, script, db, result);
    if (process != 0)
      ProgressSink.Printf("Process=%d, Total=%d, Current=%d\n", process, 100, handled);
    ++handled;
  }
  if (process != 0) ProgressSink.Printf("Process=%d, Active=0\n", process);
  return result;
}

}  // namespace

// A walk of its own (a server command's, an unpack folder's) has no later pass to wait for:
// it passes over the tree again, a pause apart, until no failed file waits any more.
int LoadAndDeleteDir(const std::string& folder, const std::optional<std::string>& patient,
                     ExtendedPDU_Service* association, int process,
                     const std::optional<std::string>& script) {
  for (;;) {
    const auto result = WalkPass(folder, patient, association, process, script);
    if (!result) return 0;
    if (!result->waiting) return 1;
    platform::Sleep(kPauseBetweenAttempts);
  }
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): a thread entry that owns its folder
void MonitorThread(std::string folder) {
  ExtendedPDU_Service association;
  association.SetCallingAETitle("monitor");
  association.SetCalledAETitle("monitor");
  // A pass runs at least every pause, and sooner when something arrives in the folder.
  platform::FolderWatch arrivals(NativePath(folder));
  for (;;) {
    (void)WalkPass(folder, std::nullopt, &association, 0, std::nullopt);
    (void)arrivals.Wait(kPassPause);
  }
}

bool StartMonitorThread(std::string folder) {
  return platform::StartDetachedThread([folder = std::move(folder)] { MonitorThread(folder); });
}

}  // namespace tarvo::convert
