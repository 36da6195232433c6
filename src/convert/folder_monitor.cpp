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
#include "convert/converter.h"
#include "convert/hl7_import.h"
#include "convert/self_tests.h"
#include "convert/upcalls.h"
#include "database/database.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folder_watch.h"
#include "platform/record_file.h"
#include "platform/thread.h"
#include "query/file_location.h"
#include "runtime/config.h"
#include "runtime/execute_process.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/temp_file.h"
#include "runtime/text.h"
#include "store/compression_trial.h"
#include "store/db_common.h"
#include "store/modify.h"
#include "store/save.h"

namespace tarvo::convert {
namespace {

constexpr int kAttempts = 4;
constexpr int kRejectedImageNumber = 2100;
constexpr auto kPauseBetweenAttempts = std::chrono::milliseconds(5000);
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

// What an archive may hold: how deep archives may lie inside archives, and how many bytes and
// entries one may unpack to (settings ArchiveMaxSize and ArchiveMaxEntries).
constexpr int kMaxArchiveDepth = 8;
constexpr std::uint64_t kDefaultArchiveMaxSize = std::uint64_t{4} << 30;
constexpr std::uint64_t kDefaultArchiveMaxEntries = 100000;

// The archives being unpacked on this thread, around the walk of each unpack folder.
thread_local int archive_depth = 0;
// Folders below each other that a walk may enter, archives' unpack folders included: each
// level holds a connection and a few kB of stack, and a folder tree (or an archive that
// unpacks to one) may be as deep as a path can be long.
constexpr int kMaxWalkDepth = 64;
thread_local int walk_depth = 0;

std::uint64_t SettingOr(std::string_view key, std::uint64_t fallback) {
  const std::string value = GetMainIni(key, "", 64);
  if (value.empty()) return fallback;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
  return end == value.c_str() ? fallback : number;
}

struct Contents {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};

// What 7za's technical listing says the archive holds; nullopt when it cannot list it.
std::optional<Contents> ListedContents(const std::string& archive) {
  const std::string listing = NewTempFile(".txt");
  platform::ProcessOptions options;
  options.output_file = NativePath(listing);
  const auto status = ExecuteProcess({"7za", "l", "-slt", NativePath(archive)}, options);
  const auto text = platform::ReadTextFile(NativePath(listing));
  (void)platform::RemoveFile(NativePath(listing));
  if (!status || *status != 0 || !text) return std::nullopt;
  Contents contents;
  // The archive's own description comes before the line of dashes, its entries after it.
  const std::size_t start = text->find("\n----------\n");
  if (start == std::string::npos) return contents;
  std::string_view rest = std::string_view(*text).substr(start);
  for (std::size_t at = 0; at < rest.size();) {
    std::size_t end = rest.find('\n', at);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view line = rest.substr(at, end - at);
    if (line.starts_with("Path = ")) ++contents.entries;
    if (line.starts_with("Size = "))
      contents.bytes += std::strtoull(std::string(line.substr(7)).c_str(), nullptr, 10);
    at = end + 1;
  }
  return contents;
}

// What an unpack folder really holds (an archive's listing may understate it).
Contents FolderContents(const std::string& folder) {
  Contents contents;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(NativePath(folder), error), end;
       !error && it != end; it.increment(error)) {
    ++contents.entries;
    if (it->is_regular_file(error)) contents.bytes += it->file_size(error);
  }
  return contents;
}

// Why `contents` may not be unpacked, or empty.
std::string OverLimits(const Contents& contents) {
  const std::uint64_t max_bytes = SettingOr("ArchiveMaxSize", kDefaultArchiveMaxSize);
  const std::uint64_t max_entries = SettingOr("ArchiveMaxEntries", kDefaultArchiveMaxEntries);
  if (contents.bytes > max_bytes)
    return std::to_string(contents.bytes) + " bytes, more than ArchiveMaxSize " +
           std::to_string(max_bytes);
  if (contents.entries > max_entries)
    return std::to_string(contents.entries) + " entries, more than ArchiveMaxEntries " +
           std::to_string(max_entries);
  return {};
}

// What a failed unpack of `archive` counts as, after its "***" line: a 7za that did not run,
// or a file system without room for what the archive lists, is the server's own failure and
// keeps the archive for a later pass; anything else is an attempt at a bad file.
ImportOutcome UnpackFailure(const std::string& archive, const std::string& folder,
                            std::optional<int> status, const std::optional<Contents>& listed) {
  constexpr std::uint64_t kSpare = 16u << 20;  // room that a partial unpack may still leave
  const auto free = platform::FreeSpace(NativePath(folder));
  const bool no_room = free && *free < (listed ? listed->bytes : 0) + kSpare;
  if (!status) {
    ConsoleSink.Printf("***[AddImageFile] %s not unpacked: 7za could not be started\n",
                       LogText(archive).c_str());
    return ImportOutcome::kServerFailed;
  }
  ConsoleSink.Printf("***[AddImageFile] %s not unpacked: 7za ended with %d%s\n",
                     LogText(archive).c_str(), *status,
                     no_room ? " (too little free space, kept for a later pass)" : "");
  return no_room ? ImportOutcome::kServerFailed : ImportOutcome::kBadFile;
}

// Unpacks `archive` with 7za into a new folder and hands the folder to `walk`; the folder goes
// afterwards. 7za keeps "../" and absolute names inside the output folder. An archive nested
// too deep, or one that holds more than the limits allow, is not unpacked (or not walked):
// kRefused, after a "***" line.
template <class Walk>
ImportOutcome Unpack(const std::string& archive, Walk walk) {
  if (archive_depth >= kMaxArchiveDepth) {
    ConsoleSink.Printf("***[AddImageFile] %s not unpacked: archives nested more than %d deep\n",
                       LogText(archive).c_str(), kMaxArchiveDepth);
    return ImportOutcome::kRefused;
  }
  const auto listed = ListedContents(archive);
  if (listed) {
    if (const std::string why = OverLimits(*listed); !why.empty()) {
      ConsoleSink.Printf("***[AddImageFile] %s not unpacked: it holds %s\n",
                         LogText(archive).c_str(), why.c_str());
      return ImportOutcome::kRefused;
    }
  }
  const std::string folder = NewTempFile("");
  (void)platform::MakeFolders(NativePath(folder));
  platform::ProcessOptions options;
  options.output_file = "/dev/null";
  const auto status =
      ExecuteProcess({"7za", "-y", "-o" + NativePath(folder), "x", NativePath(archive)}, options);
  // 7za's 1 is a warning; from 2 on it could not unpack the archive.
  if (!status || *status > 1) {
    const ImportOutcome failed = UnpackFailure(archive, folder, status, listed);
    std::error_code ignored;
    std::filesystem::remove_all(NativePath(folder), ignored);
    return failed;
  }
  ImportOutcome outcome = ImportOutcome::kDone;
  if (const std::string why = OverLimits(FolderContents(folder)); !why.empty()) {
    ConsoleSink.Printf("***[AddImageFile] %s not imported: it unpacked to %s\n",
                       LogText(archive).c_str(), why.c_str());
    outcome = ImportOutcome::kRefused;
  } else {
    ++archive_depth;
    walk(folder + "/");
    --archive_depth;
  }
  std::error_code ignored;
  std::filesystem::remove_all(NativePath(folder), ignored);
  return outcome;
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
  std::unique_ptr<DICOMDataObject> object = query::LoadImageByReference(path);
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
    return Unpack(path, [&](const std::string& folder) {
      (void)LoadAndDeleteDir(folder, std::nullopt, association, 0, script);
    });
  }
  Database db;
  if (!OpenImageDatabase(db)) {
    ConsoleSink.Printf("***Error Connecting to SQL\n");
    return ImportOutcome::kServerFailed;
  }
  std::unique_ptr<DICOMDataObject> object = query::LoadImageByReference(path);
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

// One file of a walk: its attempts, then its deletion (unless the server was at fault). A file
// refused for good (an archive past the limits) is not tried again.
void WalkFile(const std::string& path, const std::optional<std::string>& patient,
              ExtendedPDU_Service* association, const std::optional<std::string>& script,
              Database& db) {
  ImportOutcome outcome = ImportOutcome::kBadFile;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (script) {
      std::string stored;
      outcome = AttachOne(path, *script, stored, association);
    } else {
      outcome = ImportFile(path, patient, association, &db);
    }
    if (outcome == ImportOutcome::kDone || outcome == ImportOutcome::kRefused) break;
    if (attempt < kAttempts) platform::Sleep(kPauseBetweenAttempts);
  }
  if (outcome == ImportOutcome::kServerFailed) {
    ConsoleSink.Printf(
        "***[LoadAndDeleteDir] %s kept: the server could not store it; it is "
        "tried again on a later pass\n",
        LogText(path).c_str());
    return;
  }
  if (outcome != ImportOutcome::kDone && !script) RunRejectedImageConverter(path, association);
  (void)platform::RemoveFile(NativePath(path));
  Forget(path);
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
  const bool drag_and_drop = IniNumber(GetMainIni("ImportExportDragAndDrop", "1", 64)) != 0;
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
    return Unpack(path, [&](const std::string& folder) {
      (void)LoadAndDeleteDir(folder, patient, association, 0, std::nullopt);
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

int LoadAndDeleteDir(const std::string& folder, const std::optional<std::string>& patient,
                     ExtendedPDU_Service* association, int process,
                     const std::optional<std::string>& script) {
  const auto entries = platform::ListFolder(NativePath(folder));
  if (!entries) return 0;
  if (entries->empty()) return 1;  // an empty pass costs one listing, no connection
  Database db;
  if (!OpenImageDatabase(db)) {
    ConsoleSink.Printf("***Error Connecting to SQL\n");
    return 0;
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
      (void)LoadAndDeleteDir(path + "/", patient, association, process != 0 ? process + 1 : 0,
                             script);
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
    WalkFile(path, patient, association, script, db);
    if (process != 0)
      ProgressSink.Printf("Process=%d, Total=%d, Current=%d\n", process, 100, handled);
    ++handled;
  }
  if (process != 0) ProgressSink.Printf("Process=%d, Active=0\n", process);
  return 1;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): a thread entry that owns its folder
void MonitorThread(std::string folder) {
  ExtendedPDU_Service association;
  association.SetCallingAETitle("monitor");
  association.SetCalledAETitle("monitor");
  // A pass runs at least every pause, and sooner when something arrives in the folder.
  platform::FolderWatch arrivals(NativePath(folder));
  for (;;) {
    (void)LoadAndDeleteDir(folder, std::nullopt, &association, 0, std::nullopt);
    (void)arrivals.Wait(kPassPause);
  }
}

bool StartMonitorThread(std::string folder) {
  return platform::StartDetachedThread([folder = std::move(folder)] { MonitorThread(folder); });
}

}  // namespace tarvo::convert
