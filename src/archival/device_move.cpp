/*
 * Moves the files and rows of one device to another by patient or by series, and builds the
 * date-ordered series lists used for moves and archival selection. MoveRun checks both folders,
 * lists the keys, converts and sizes them, collects their rows and gives these to a MoveSet, which
 * makes, syncs, compares, settles and deletes in that order. Each phase covers every unit before
 * the next begins. The connection opened in Run serves all of them through db_.
 */
#include "archival/device_move.h"

#include <ctime>
#include <set>

#include "archival/archive_db.h"
#include "archival/image_files.h"
#include "archival/move_set.h"
#include "archival/selection.h"
#include "devices/device_dir.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "runtime/log.h"

namespace tarvo {
namespace {

using archival::ImageRow;
using archival::KeyLevel;
using archival::RunDatabase;

// Upper limit of one series list. A series move of a device that holds more takes only the first
// 10000 by date in one run.
constexpr int kListSlots = 10000;

// The words a move writes, for patients or for series.
struct MoveKind {
  KeyLevel level;
  const char* prefix;  // "MoveDataToDevice: "
  const char* word;    // "patient"
};

constexpr MoveKind kPatientMove{KeyLevel::kPatient, "MoveDataToDevice: ", "patient"};
constexpr MoveKind kSeriesMove{KeyLevel::kSeries, "MoveSeriesToDevice: ", "series"};

// The rows of one patient or series, read once before any file is transferred, so that making,
// comparing and deleting work on the same list.
struct Unit {
  std::string key;
  std::vector<ImageRow> rows;
};

class MoveRun {
 public:
  MoveRun(const MoveKind& kind, std::string_view from, std::string_view to)
      : kind_(kind), from_(from), to_(to) {}

  int Run() {
    if (!GetDeviceDirectory(from_, from_folder_))
      return Say("*** invalid from-device: %s\n", from_);
    // Two device names can lead to one folder. Deleting the sources would then remove the only
    // files, so such a pair is refused here.
    if (!GetDeviceDirectory(to_, to_folder_) || SameFolder(from_folder_, to_folder_))
      return Say("*** invalid to-device: %s\n", to_);
    RunDatabase db(nullptr);
    // OpenArchiveDatabase has already logged the failure.
    if (!db) return 0;
    db_ = db.get();
    // Comes before the listing, so that any row it changes is seen with its new device by the
    // queries below.
    archival::FinishInterruptedMoves(db_);
    std::vector<std::string> keys;
    if (!List(keys)) return 0;
    long long sum = 0;
    // Every key is converted and sized before the first file is transferred, so a unit that cannot
    // be sized stops the run before the target holds anything from it.
    for (const std::string& key : keys) {
      const int kb = Prepare(key);
      if (kb < 0)
        return Say(std::string("*** could not compute KB used for ") + kind_.word + ": %s\n", key);
      sum += kb;
    }
    // Having nothing to move gives 0, the same result as a failure. Keys whose sizes add up to 0
    // KB count as nothing too.
    if (keys.empty() || sum == 0) return Say("Nothing to do\n");
    // Adding 512 rounds to the nearest MB: 1535 KB gives 2047 / 1024 = 1, and 1536 KB gives 2048 /
    // 1024 = 2.
    ConsoleSink.Printf("%smoving %lld MB to: %s\n", kind_.prefix, (sum + 512) / 1024,
                       to_folder_.c_str());
    (void)platform::MakeFolders(Bare(to_folder_));
    // The rows are read only after the converters have run for all keys, so any stored name they
    // changed is picked up.
    for (const std::string& key : keys) {
      auto rows = archival::RowsFor(*db_, kind_.level, key, from_,
                                    "***Unable to query for image records to copy data\n");
      if (!rows) return Say(Words("*** could not copy image data for %s: %s\n"), key);
      units_.push_back({key, std::move(*rows)});
    }
    // A file can have a second name only within its own file system, so this test chooses between
    // linking and copying.
    return Transfer(SameFileSystem(Bare(from_folder_), Bare(to_folder_)));
  }

 private:
  bool List(std::vector<std::string>& keys) {
    if (kind_.level == KeyLevel::kPatient) {
      if (MakePatientList(from_, keys, db_) >= 0) return true;
      Say("*** could not create patient list\n");
      return false;
    }
    // Age 0 and amount 0 switch both limits off; only the list's maximum length remains.
    if (SelectLRUSeries(from_, keys, 0, 0, db_) >= 0) return true;
    Say("*** could not create series list\n");
    return false;
  }

  // The move-device converter, then the size of what is left to move.
  int Prepare(const std::string& key) {
    if (kind_.level == KeyLevel::kPatient) {
      // The converter runs first so that the size is that of the converted files.
      RunMoveDeviceConverterForPatient(from_, key, db_);
      return ComputePatientSize(from_, key, 1, db_);
    }
    RunMoveDeviceConverterForSeries(from_, key, db_);
    return ComputeSeriesSize(from_, key, 1, db_);
  }

  // Each unit's files get their names in the target folder (second names on one file system,
  // else copies), are compared, and the rows that did not change meanwhile are re-pointed;
  // then their sources go (archival/move_set.h).
  int Transfer(bool link) {
    archival::MoveSet set(*db_, from_folder_, to_folder_, to_, kind_.prefix);
    for (const Unit& unit : units_) {
      const auto made = set.Make(unit.rows, link);
      // Linking can prove impossible even where the file systems look the same. The transfer then
      // starts again at the first unit, with a new set that copies.
      if (made == archival::MoveSet::Made::kNoLinks) return Transfer(false);
      if (made != archival::MoveSet::Made::kDone) {
        // Undo works on the whole set, so units made before the failing one are covered as well.
        set.Undo();
        return Say(Words("*** could not copy image data for %s: %s\n"), unit.key);
      }
      Tell(Words("copied image data for %s: "), unit.key);
    }
    // The new files must be on disk before rows name them and sources go, or a crash could lose
    // both.
    set.Sync();
    for (const Unit& unit : units_) {
      if (!set.Compare(unit.rows)) {
        set.Undo();
        return Say(Words("*** error comparing data for %s: %s\n"), unit.key);
      }
      Tell(Words("compared image data for %s: "), unit.key);
    }
    // This is the turning point. Until here the rows still name the old device and the sources are
    // untouched; afterwards the new device holds the data and there is no way back.
    if (!set.Settle(*db_)) return Say("*** could not set new device name\n");
    for (const Unit& unit : units_) {
      DebugSink.Printf("To delete: %s %s from %s\n", to_.c_str(), unit.key.c_str(),
                       from_folder_.c_str());
      if (!set.DeleteSources(unit.rows)) {
        // A source that cannot be deleted does not fail the move, since the data is already in
        // place under the new device. The other units still get their turn, and the result stays
        // 1.
        Say(Words("*** error deleting data for %s: %s\n"), unit.key);
        continue;
      }
      Tell(Words("deleted source data for %s: "), unit.key);
    }
    return 1;
  }

  // A format with the object word filled in ("%s" stays for the key).
  std::string Words(const std::string& format) const {
    // Only the first "%s" is replaced: "for %s: %s" becomes "for patient: %s". The format must
    // hold at least one.
    const std::size_t at = format.find("%s");
    return format.substr(0, at) + kind_.word + format.substr(at + 2);
  }
  // Returns 0 in every case, so a failing step can log and return in one statement. The key is
  // passed as an argument, not joined into the format, so a percent sign in it is printed as it
  // stands.
  int Say(const std::string& format, const std::string& value = {}) const {
    const std::string line = kind_.prefix + format;
    ConsoleSink.Printf(line.c_str(), value.c_str());  // NOLINT: formats are our own texts
    return 0;
  }
  void Tell(const std::string& text, const std::string& key) const {
    ConsoleSink.Printf("%s%s%s\n", kind_.prefix, text.c_str(), key.c_str());
  }
  static std::string Bare(std::string folder) {
    // Drops one trailing slash but keeps a lone "/", which would otherwise become an empty path.
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }

  // Refers to one of the two constants above, which outlive any run.
  const MoveKind& kind_;
  std::string from_, to_;
  std::string from_folder_, to_folder_;
  // Points into the RunDatabase local to Run, so it is valid only while Run is active.
  Database* db_ = nullptr;
  std::vector<Unit> units_;
};

struct SeriesEntry {
  std::string uid, date;
};

// Series of the device in series-date order: one joined query, or, on dBase, the series table
// in date order kept where the device's image rows name the series.
std::optional<std::vector<SeriesEntry>> SeriesOfDevice(Database& db, std::string_view device) {
  const std::string image = archival::ImageTableName(), series = archival::SeriesTableName();
  const std::string device_condition =
      image + ".DeviceName " + archival::DeviceCondition(device, db);
  const std::string columns =
      series + ".SeriesInst, " + series + ".SeriesDate, " + series + ".AccessTime";
  char uid[256] = {}, date[256] = {}, access[256] = {};
  // Both ways of reading call this after their query on the series columns; the positions must
  // match the order in `columns`.
  auto bind = [&] {
    return db.BindField(1, kBindText, uid, sizeof uid, nullptr) &&
           db.BindField(2, kBindText, date, sizeof date, nullptr) &&
           db.BindField(3, kBindText, access, sizeof access, nullptr);
  };
  std::vector<SeriesEntry> out;
  if (db.JoinsTables()) {
    const std::string where =
        device_condition + " and " + image + ".SeriesInst = " + series + ".SeriesInst";
    if (!db.QueryDistinct(image + ", " + series, columns, where, series + ".SeriesDate") || !bind())
      return std::nullopt;
    // DISTINCT merges only records equal in UID, date and access time. The set also drops a UID
    // that returns with another date or time and keeps the first, which has the earlier date.
    std::set<std::string> seen;
    while (db.NextRecord())
      if (seen.insert(uid).second) out.push_back({uid, date});
    return out;
  }
  if (!db.Query(image, image + ".SeriesInst", device_condition)) return std::nullopt;
  if (!db.BindField(1, kBindText, uid, sizeof uid, nullptr)) return std::nullopt;
  std::set<std::string> on_device;
  while (db.NextRecord()) on_device.insert(uid);
  if (on_device.empty()) return out;
  if (!db.Query(series, columns, "", series + ".SeriesDate") || !bind()) return std::nullopt;
  // Erasing succeeds once per UID, so it tests that the device has the series and drops repeats in
  // one step.
  while (db.NextRecord())
    if (on_device.erase(uid)) out.push_back({uid, date});
  return out;
}

}  // namespace

namespace archival {

std::optional<long long> SeriesDateTime(std::string_view date) {
  // Only the first eight characters are read; longer text is accepted and its rest ignored.
  if (date.size() < 8) return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::size_t widths[3] = {4, 2, 2};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    // `at` runs on across the three parts: "20240315" gives 2024, 3 and 15.
    for (std::size_t k = 0; k < widths[i]; ++k, ++at) {
      const char c = date[at];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  std::tm day{};
  day.tm_year = parts[0] - 1900;
  day.tm_mon = parts[1] - 1;
  day.tm_mday = parts[2];
  day.tm_isdst = 0;  // read without daylight saving
  // mktime carries parts that are out of range over instead of refusing them, so "20230230"
  // becomes 2 March 2023.
  const std::time_t t = std::mktime(&day);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<long long>(t);
}

bool PassesAge(std::optional<long long> date, int age, long long now) {
  if (age == 0) return true;
  const long long span = static_cast<long long>(age < 0 ? -age : age) * 86400;
  if (!date) return age > 0;  // an unreadable date is older than any age
  // Both limits are inclusive. Age 30 keeps dates up to now - 2592000 seconds; age -7 keeps dates
  // from now - 604800 on.
  return age > 0 ? *date <= now - span : *date >= now - span;
}

}  // namespace archival

int MoveDataToDevice(std::string_view from_device, std::string_view to_device) {
  return MoveRun(kPatientMove, from_device, to_device).Run();
}

int MoveSeriesToDevice(std::string_view from_device, std::string_view to_device) {
  return MoveRun(kSeriesMove, from_device, to_device).Run();
}

int SetNewDeviceName(std::string_view old_device, std::string_view new_device) {
  RunDatabase db(nullptr);
  // This text is only for the log lines; the update gets new_device itself. Without a connection
  // there is no dialect to quote for, hence the plain quotes.
  const std::string set = db ? "DeviceName = " + archival::Literal(new_device, *db)
                             : "DeviceName = '" + std::string(new_device) + "'";
  if (db && UpdateImageDevice(old_device, "", new_device, db.get())) {
    ConsoleSink.Printf("Archival: set new device name %s\n", set.c_str());
    return 1;
  }
  ConsoleSink.Printf("Archival: *** could not set new device name %s\n", set.c_str());
  return 0;
}

int SelectLRUSeries(std::string_view device, std::vector<std::string>& list, int age, int amount,
                    Database* lent) {
  list.clear();
  RunDatabase db(lent);
  if (!db) return -1;
  const auto series = SeriesOfDevice(*db, device);
  // A failed read gives -1, which callers tell apart from an empty list with count 0.
  if (!series) return -1;
  const long long now = platform::WallTime();
  long long total = 0;
  for (const SeriesEntry& entry : *series) {
    if (list.size() >= static_cast<std::size_t>(kListSlots)) break;
    if (!archival::PassesAge(archival::SeriesDateTime(entry.date), age, now)) continue;
    list.push_back(entry.uid);
    if (amount > 0) {
      total += ComputeSeriesSize(device, entry.uid, 1, db.get());
      // The series that passes the amount is already in the list. With amount 100 and sizes 60, 50
      // and 40, the total is 110 after the second, and the list ends with two.
      if (total > amount) break;
    }
  }
  return static_cast<int>(list.size());
}

int ComputeSeriesSize(std::string_view device, std::string_view series, int measure,
                      Database* lent) {
  RunDatabase db(lent);
  if (!db) return -1;
  return archival::ComputeScopeSize(*db, KeyLevel::kSeries, series, device, measure);
}

int UpdateSeriesDevice(std::string_view device, std::string_view series,
                       std::string_view new_device, Database* lent) {
  RunDatabase db(lent);
  if (!db) return 0;
  // The other scope fields keep their defaults, so the update is limited to this series and the
  // device name is read as a pattern.
  return archival::UpdateScopeDevice(
      *db, archival::RowScope{KeyLevel::kSeries, std::string(series), std::string(device)},
      new_device);
}

int SelectSeriesToMove(std::string_view device, int age, int amount) {
  RunDatabase db(nullptr);
  std::vector<std::string> list;
  // The connection is tested first, because SelectLRUSeries would take a null one as a request to
  // open its own.
  if (!db || SelectLRUSeries(device, list, age, amount, db.get()) < 0) {
    ConsoleSink.Printf("Archival: *** could not create series list\n");
    return 0;
  }
  for (const std::string& series : list) {
    if (!archival::MarkForArchival(*db, KeyLevel::kSeries, series, device)) {
      ConsoleSink.Printf("Archival: *** could not set device name to archiving for series: %s\n",
                         series.c_str());
      archival::UndoAllMarks(db.get());
      return 0;
    }
    ConsoleSink.Printf("Archival: set archive flag for series: %s\n", series.c_str());
  }
  return 1;
}

}  // namespace tarvo
