/*
 * Reads the stored files of a patient or study from start to end and keeps nothing of them but a
 * count. QueuePrefetch turns an identifier into a fixed-size entry and pushes it; the worker's
 * Step takes it, Handle has FilesOf list the files, and each later Step reads one file or takes a
 * newer entry. PrefetchPatientData does the same work on the caller's thread, with its own
 * connection and its own memory of the last patient. The switch is atomic, the queue pointer and
 * that last patient each have a mutex, and the state of a running prefetch belongs to the worker
 * alone.
 */
#include "archival/prefetch.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "archival/archive_db.h"
#include "devices/device_dir.h"
#include "devices/locate.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "runtime/log.h"
#include "runtime/processing_queue.h"
#include "runtime/settings.h"

namespace tarvo {
namespace {

// One kind byte, 64 characters and a closing zero make the 66 bytes of an entry. Raising this
// without kPrefetchEntrySize would let the copy in MakePrefetchEntry run over the zero.
constexpr std::size_t kIdentifierLength = 64;
constexpr std::size_t kBlock = 16384;

std::atomic<int> prefetch_switch{0};

// Serves PrefetchPatientData only. The worker remembers its own last identifier in
// Prefetcher::last_, so neither path skips a patient because the other has read it.
struct LastPatient {
  std::mutex lock;
  std::string patient;
};

// Left allocated for good, so a thread still running while statics are destroyed finds the mutex
// alive.
LastPatient& LastPrefetched() {
  static auto* last = new LastPatient;
  return *last;
}

std::string ValueOf(const DICOMDataObject& object, Tag key) { return object.GetString(key); }

// The bound of 65 bytes keeps the scan inside the entry; a shorter identifier ends at its first
// zero.
std::string IdentifierOf(const PrefetchEntry& entry) {
  const char* text = reinterpret_cast<const char*>(entry.data() + 1);
  return std::string(text, ::strnlen(text, kPrefetchEntrySize - 1));
}

// The files of one patient or study: (DeviceName, ObjectFile) pairs. The dBase engine cannot
// join, so a study's series are looked up first and their images after.
std::optional<std::vector<std::pair<std::string, std::string>>> FilesOf(Database& db, char kind,
                                                                        const std::string& id) {
  const std::string image = archival::ImageTableName(), series = archival::SeriesTableName();
  const std::string columns = image + ".DeviceName, " + image + ".ObjectFile";
  const std::string quoted = archival::Literal(id, db);
  std::vector<std::string> conditions;
  std::string tables = image;
  if (kind == 'P') {
    conditions.push_back(image + ".ImagePat = " + quoted);
  } else if (!db.JoinsTables()) {
    // The series UIDs are gathered in full before the image queries start, because those run on
    // the same connection. Three series give three conditions and so three queries; a study
    // without series gives an empty list, which is not a failure.
    if (!db.Query(series, series + ".SeriesInst", series + ".StudyInsta = " + quoted))
      return std::nullopt;
    char uid[256] = {};
    if (!db.BindField(1, kBindText, uid, sizeof uid, nullptr)) return std::nullopt;
    std::vector<std::string> uids;
    while (db.NextRecord()) uids.emplace_back(uid);
    for (const std::string& u : uids)
      conditions.push_back(image + ".SeriesInst = " + archival::Literal(u, db));
  } else {
    tables = series + ", " + image;
    conditions.push_back(series + ".StudyInsta = " + quoted + " and " + series +
                         ".SeriesInst = " + image + ".SeriesInst");
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& where : conditions) {
    if (!db.Query(tables, columns, where)) return std::nullopt;
    // Bound anew for each query; NextRecord then fills these two buffers, and each pair is copied
    // out before the next record overwrites it.
    char device[256] = {}, file[256] = {};
    if (!db.BindField(1, kBindText, device, sizeof device, nullptr) ||
        !db.BindField(2, kBindText, file, sizeof file, nullptr))
      return std::nullopt;
    while (db.NextRecord()) files.emplace_back(device, file);
  }
  return files;
}

// Reads one stored file through; nullopt when it is not found anywhere, else its KB (0 when
// it could not be read, with `failed` set to the full path).
std::optional<std::uint64_t> ReadStoredFile(const std::string& device, const std::string& name,
                                            std::string* failed = nullptr) {
  std::string folder;
  if (!LocateImageFile(device, folder, name)) return std::nullopt;
  const std::string path = JoinStoredName(folder, name);
  DebugSink.Printf("Prefetching file: %s\n", path.c_str());
  std::uint64_t kb = 0;
  // Rounds each block to the nearest KB: 16384 bytes add 16, a last piece of 600 bytes adds 1 and
  // one of 500 adds 0. A small file can thus give 0 KB although it was read.
  const auto read =
      platform::ReadSequentially(path, kBlock, [&](std::size_t n) { kb += (n + 512) / 1024; });
  // The KB counted so far are returned either way, so a caller learns of a read error through
  // `failed` alone.
  if (!read && failed) *failed = path;
  return kb;
}

// The worker: one prefetch at a time, pre-empted by every new entry before its next file.
class Prefetcher {
 public:
  explicit Prefetcher(ProcessingQueue& queue) : queue_(queue) {}

  [[noreturn]] void Run() {
    for (;;) Step();
  }

 private:
  // Does one unit of work: an entry, a file or the closing line. When idle it waits in TryTake and
  // returns if nothing came; during a prefetch the timeout is 0, so looking for a newer entry does
  // not delay the reading.
  void Step() {
    PrefetchEntry entry{};
    if (!running_) {
      if (queue_.TryTake(entry, 60000)) Handle(entry);
      return;
    }
    if (queue_.TryTake(entry, 0)) {
      Handle(entry);
    } else if (next_ < files_.size()) {
      // The index moves on before the read, so a file that is not found is passed over and not
      // tried again.
      const auto& [device, name] = files_[next_++];
      if (const auto kb = ReadStoredFile(device, name)) {
        kb_ += *kb;
        ++images_;
      }
    } else {
      ConsoleSink.Printf("Prefetch done: read %d images (%d MB) in %d s\n", images_,
                         static_cast<int>((kb_ + 512) / 1024), Seconds());
      End();
    }
  }

  // An abort entry ends the running prefetch; any other entry replaces it, and the files not yet
  // read are dropped without an "Aborted" line.
  void Handle(const PrefetchEntry& entry) {
    const char kind = static_cast<char>(entry[0]);
    if (kind == 0) {
      if (!running_) return;
      ConsoleSink.Printf(
          "Aborted prefetch after reading %d images (%d MB) in %d s, %d images skipped\n", images_,
          static_cast<int>((kb_ + 512) / 1024), Seconds(), static_cast<int>(files_.size() - next_));
      // Forgotten so that the same identifier can start a fresh prefetch after an abort. A
      // prefetch that ran to its end keeps it.
      last_.clear();
      End();
      return;
    }
    const std::string id = IdentifierOf(entry);
    if (id == last_) return;
    // A prefetch that replaces a running one reuses its connection. End drops it, also after a
    // failed Open, so a non-null db_ is one that was opened.
    if (!db_) {
      db_ = std::make_unique<Database>();
      const auto s = CurrentSettings();
      if (!db_->Open(s->SQLServer, s->Username, s->Password, s->SQLHost)) {
        ConsoleSink.Printf("***Unable to open database for prefetch\n");
        End();
        return;
      }
    }
    start_ = platform::WallTime();
    images_ = 0;
    kb_ = 0;
    ConsoleSink.Printf(kind == 'P' ? "Prefetching patient %s\n" : "Prefetching study %s\n",
                       id.c_str());
    auto files = FilesOf(*db_, kind, id);
    if (!files) {
      ConsoleSink.Printf(kind == 'P'
                             ? "***Unable to query for image records for prefetch\n"
                             : "***Unable to query on study for image records for prefetch\n");
      End();
      return;
    }
    files_ = std::move(*files);
    next_ = 0;
    running_ = true;
    // Set only once the file list is there, so an identifier whose lookup failed is tried again
    // when it comes back.
    last_ = id;
  }

  void End() {
    running_ = false;
    files_.clear();
    next_ = 0;
    db_.reset();
  }

  int Seconds() const { return static_cast<int>(platform::WallTime() - start_); }

  ProcessingQueue& queue_;
  std::unique_ptr<Database> db_;
  bool running_ = false;
  std::vector<std::pair<std::string, std::string>> files_;
  // Index of the next file to read; files_.size() - next_ is the number skipped on an abort.
  std::size_t next_ = 0;
  int images_ = 0;
  std::uint64_t kb_ = 0;
  std::int64_t start_ = 0;
  std::string last_;
};

std::mutex& QueueLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Returned by reference so that PrefetchQueue can set it; hold QueueLock around every use.
ProcessingQueue*& TheQueue() {
  static ProcessingQueue* queue = nullptr;
  return queue;
}

// The queue and its worker, made once (never destroyed: the worker outlives every caller).
ProcessingQueue* PrefetchQueue() {
  // Held through the whole creation, so two first callers cannot start two workers.
  std::lock_guard<std::mutex> hold(QueueLock());
  if (TheQueue()) return TheQueue();
  QueueOptions spec;
  spec.capacity = 1000;
  spec.entry_size = kPrefetchEntrySize;
  spec.idle_ms = 10;
  auto* queue = new ProcessingQueue(std::move(spec), 0);
  const bool started = platform::StartDetachedThread([queue] { Prefetcher(*queue).Run(); });
  if (!started) {
    ConsoleSink.Printf("***Failed to start the prefetcher thread\n");
    // No thread has the queue at this point, so it can go. TheQueue stays null and the next call
    // tries again.
    delete queue;
    return nullptr;
  }
  TheQueue() = queue;
  return queue;
}

}  // namespace

std::optional<PrefetchEntry> MakePrefetchEntry(const DICOMDataObject& identifier, int retrieve) {
  PrefetchEntry entry{};
  if (retrieve) {
    // A retrieve that names a single image leaves a running prefetch alone.
    if (!ValueOf(identifier, tag::SOPInstanceUID).empty()) return std::nullopt;
    return entry;  // an abort
  }
  // Cuts the value to 64 characters; the bytes behind it are still zero from the initialisation,
  // which ends the text.
  auto fill = [&](char kind, std::string value) {
    entry[0] = static_cast<std::byte>(kind);
    value.resize(std::min(value.size(), kIdentifierLength));
    std::memcpy(entry.data() + 1, value.data(), value.size());
    return entry;
  };
  if (identifier.GetVR(tag::PatientID)) {
    // Trailing spaces go, but the last character stays: "AB  " becomes "AB", and an ID of spaces
    // becomes one space. An ID that is empty or holds a '*' falls through to the study UID.
    std::string patient = ValueOf(identifier, tag::PatientID).substr(0, kIdentifierLength);
    while (patient.size() > 1 && patient.back() == ' ') patient.pop_back();
    if (!patient.empty() && patient.find('*') == std::string::npos) return fill('P', patient);
  }
  const std::string study = ValueOf(identifier, tag::StudyInstanceUID);
  if (!study.empty()) return fill('S', study);
  return std::nullopt;
}

void StartPrefetcher(int mode) {
  // Switching off stops new entries only; a prefetch under way reads on.
  prefetch_switch.store(mode);
  if (mode == 0) return;
  if (PrefetchQueue()) ConsoleSink.Printf("Started prefetcher queue thread\n");
}

int QueuePrefetch(const DICOMDataObject* identifier, int retrieve) {
  if (prefetch_switch.load() == 0) return 0;
  ProcessingQueue* queue = PrefetchQueue();
  if (!queue || !identifier) return 0;
  const auto entry = MakePrefetchEntry(*identifier, retrieve);
  if (!entry) return 0;
  queue->Push(*entry);
  return (*entry)[0] == std::byte{0} ? 0 : 1;
}

int PrefetchPatientData(std::string_view patient_id, int process) {
  const std::string patient(patient_id);
  LastPatient& last = LastPrefetched();
  {
    // Held for the comparison and not for the reading, so a long read does not block other
    // callers.
    std::lock_guard<std::mutex> hold(last.lock);
    if (patient == last.patient) return 1;
  }
  ConsoleSink.Printf("Prefetching patient %s\n", patient.c_str());
  Database db;
  if (!archival::OpenArchiveDatabase(db)) return 0;
  const auto files = FilesOf(db, 'P', patient);
  if (!files) {
    ConsoleSink.Printf("***Unable to query for image records for prefetch\n");
    return 0;
  }
  if (process) ProgressSink.Printf("Process=%d, Type='prefetchpatientdata', Active=1\n", process);
  int result = 1;
  int found = 0;
  for (const auto& [device, name] : *files) {
    std::string failed;
    // A file that is not found is skipped and leaves the result at 1; only a failed read turns it
    // to 0.
    if (!ReadStoredFile(device, name, &failed)) continue;
    if (!failed.empty()) {
      ConsoleSink.Printf("***Prefetch read failed for file: %s\n", failed.c_str());
      result = 0;
    }
    if (process) ProgressSink.Printf("Process=%d, Total=%d, Current=%d\n", process, 100, found);
    ++found;
  }
  db.Close();
  {
    std::lock_guard<std::mutex> hold(last.lock);
    last.patient = patient;
  }
  if (process) ProgressSink.Printf("Process=%d, Active=0\n", process);
  return result;
}

}  // namespace tarvo
