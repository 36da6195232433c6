/*
 * Gives files a second name or a copy in another folder, re-points their image rows and then
 * deletes the old names. The caller runs Make, Sync, Compare, Settle and DeleteSources in this
 * order, and calls Undo itself when Make or Compare fails. entries_ carries the state between the
 * steps: the row, the identities of both files, and whether the name was made here, dropped or
 * re-pointed. Settle takes the instance turns and writes a record of the pending deletes; both
 * last until Finish, which the destructor calls. A record that outlives its process is worked off
 * by FinishInterruptedMoves.
 */
#include "archival/move_set.h"

#include <cerrno>
#include <set>
#include <sstream>

#include "archival/image_files.h"
#include "devices/copy_file.h"
#include "devices/device_dir.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "store/instance_turn.h"

namespace tarvo::archival {
namespace {

// WriteRecord names its file with this prefix and suffix, and FinishInterruptedMoves finds it by
// them. The header must match in full, else FinishRecord leaves the file alone, so a changed
// layout needs a changed header.
constexpr char kRecordPrefix[] = "pending_move";
constexpr char kRecordSuffix[] = ".lst";
constexpr char kRecordHeader[] = "tarvo pending deletes 1";

// An empty path, which PathOf gives for a refused name, counts as no file. Make reads errno right
// after a failed lookup, so nothing that could change it may be added behind the call.
std::optional<platform::FileIdentity> IdentityOf(const std::string& path) {
  return path.empty() ? std::nullopt : platform::GetFileIdentity(path);
}

// The row of `sop` as it stands on `device` exactly (empty: on any device); nullopt when there
// is none (or the table cannot be read: then nothing is done to its files either).
std::optional<ImageRow> RowNow(Database& db, const std::string& sop, const std::string& device,
                               bool* unreadable = nullptr) {
  const std::string image = ImageTableName();
  const std::string columns =
      image + ".DeviceName, " + image + ".ObjectFile, " + image + "." + ImageKeyColumn();
  std::string where = image + "." + ImageKeyColumn() + " " + ExactCondition(sop, db);
  if (!device.empty()) where += " and " + image + ".DeviceName " + ExactCondition(device, db);
  char d[256] = {}, f[256] = {}, s[256] = {};
  if (!db.Query(image, columns, where) || !db.BindField(1, kBindText, d, sizeof d, nullptr) ||
      !db.BindField(2, kBindText, f, sizeof f, nullptr) ||
      !db.BindField(3, kBindText, s, sizeof s, nullptr)) {
    // Tells a failed query from a missing row, as both return nullopt. The flag is only ever set,
    // so the caller starts it at false.
    if (unreadable) *unreadable = true;
    return std::nullopt;
  }
  if (!db.NextRecord()) return std::nullopt;
  return ImageRow{d, f, s};
}

void RemoveName(const std::string& folder, const std::string& path) {
  if (platform::RemoveFile(path)) PruneFoldersBelow(folder, path);
}

}  // namespace

MoveSet::MoveSet(Database& db, std::string from_folder, std::string to_folder,
                 std::string to_device, std::string prefix)
    : db_(db),
      from_(std::move(from_folder)),
      to_(std::move(to_folder)),
      device_(std::move(to_device)),
      prefix_(std::move(prefix)) {}

// Removes the record and lets the turns go, but undoes nothing. The record is thus left for a
// recovery when the process dies before it gets here.
MoveSet::~MoveSet() { Finish(); }

// entries_ is keyed by ObjectFile, so the SOP is compared too: a row that shares its file name
// with another object gets null, as does a row that Make skipped.
MoveSet::Entry* MoveSet::Find(const ImageRow& row) {
  const auto found = entries_.find(row.object_file);
  return found == entries_.end() || found->second.row.sop != row.sop ? nullptr : &found->second;
}

MoveSet::Made MoveSet::Make(const std::vector<ImageRow>& rows, bool link) {
  for (const ImageRow& row : rows) {
    const std::string source = PathOf(from_, row), target = PathOf(to_, row);
    const auto before = IdentityOf(source);
    if (!before && errno == ENOENT && !source.empty()) continue;  // deleted meanwhile
    bool made = false, done = false;
    if (before && !target.empty()) {
      MakeFoldersBelow(to_, target);
      if (link) {
        DebugSink.Printf("Linking file: %s to %s\n", source.c_str(), target.c_str());
        made = platform::LinkFile(source, target);
        const int error = errno;
        // Missing support for links shows at the first file. Once an entry exists the same error
        // counts as a failure, because the caller answers kNoLinks by starting over without an
        // undo.
        if (!made && entries_.empty() && (error == EPERM || error == EOPNOTSUPP))
          return Made::kNoLinks;
        // A name or a copy left by a move that was cut short holds the file already.
        done = made || (error == EEXIST && SecondCopy(source, target));
      } else {
        DebugSink.Printf("Copying file: %s to %s\n", source.c_str(), target.c_str());
        // An existing target is not written over. It is accepted when it equals the source, but
        // `made` stays false, so that TakeAway leaves alone what this run did not create.
        made = !platform::GetFileInfo(target) && CopyFileContents(source, target);
        done = made || (platform::GetFileInfo(target) && SecondCopy(source, target));
      }
    }
    const auto after = done ? IdentityOf(target) : std::nullopt;
    if (!after && !IdentityOf(source) && errno == ENOENT) continue;  // deleted meanwhile
    if (!after) {
      ConsoleSink.Printf("***Unable to copy file: %s to %s\n", source.c_str(), target.c_str());
      if (made) RemoveName(to_, target);
      return Made::kFailed;
    }
    // `before` was read ahead of the linking or copying, so a source replaced during it is noticed
    // by StillTheSame. It is set here, since `after` needs `done` and `done` needs `before`.
    entries_[row.object_file] = Entry{row, *before, *after, made};
  }
  return Made::kDone;
}

void MoveSet::Sync() {
  std::vector<ImageRow> rows;
  for (const auto& [name, entry] : entries_) rows.push_back(entry.row);
  SyncMovedFolders(rows, to_);
  // Names and contents have to be on disk before Settle re-points the rows; otherwise a power loss
  // could leave rows naming files that were not written. An empty set waits for nothing.
  if (!rows.empty()) (void)platform::SyncFileSystem(to_);
}

bool MoveSet::Compare(const std::vector<ImageRow>& rows) {
  for (const ImageRow& row : rows) {
    Entry* entry = Find(row);
    if (!entry) continue;
    const std::string source = PathOf(from_, row), target = PathOf(to_, row);
    DebugSink.Printf("Comparing files: %s and %s\n", source.c_str(), target.c_str());
    // A source deleted or replaced meanwhile is no failure of the copy: the check under the
    // turns leaves it where it is.
    const auto now = IdentityOf(source);
    if (!now || *now != entry->source) {
      // Keeps the object out of the record and the re-pointing; Settle then takes its copy away.
      entry->dropped = true;
      continue;
    }
    if (SecondCopy(source, target)) continue;
    ConsoleSink.Printf("***Comparison failed for files: %s and %s\n", source.c_str(),
                       target.c_str());
    return false;
  }
  return true;
}

// Both sides count: a replaced source makes the copy outdated, and a replaced target no longer
// stands for the source.
bool MoveSet::StillTheSame(const Entry& entry) const {
  const auto source = IdentityOf(PathOf(from_, entry.row));
  const auto target = IdentityOf(PathOf(to_, entry.row));
  return source && *source == entry.source && target && *target == entry.target;
}

// A name this run made goes unless it has become the only copy: a row that still names its
// source while the source is gone.
void MoveSet::TakeAway(Entry& entry, Database& db) {
  const std::string source = PathOf(from_, entry.row), target = PathOf(to_, entry.row);
  const auto now = IdentityOf(target);
  // Names that were there before this run, and targets replaced since Make, are left alone.
  if (!entry.made || !now || *now != entry.target) return;
  if (!IdentityOf(source) && RowNow(db, entry.row.sop, entry.row.device)) {
    ConsoleSink.Printf("%s*** %s is gone; its copy stays: %s\n", prefix_.c_str(), source.c_str(),
                       target.c_str());
    return;
  }
  RemoveName(to_, target);
}

bool MoveSet::Settle(Database& db) {
  std::vector<std::string> sops;
  for (const auto& [name, entry] : entries_) sops.push_back(entry.row.sop);
  // Taken before the rows are read again and held until Finish, because what is checked below has
  // to hold through the re-pointing and the deletes.
  turns_ = std::make_unique<InstanceTurns>(std::move(sops));
  std::vector<ImageRow> passing;
  int changed = 0;
  for (auto& [name, entry] : entries_) {
    bool unreadable = false;
    const auto now = RowNow(db, entry.row.sop, entry.row.device, &unreadable);
    // Going on would treat a row that could not be read as a deleted one. Nothing is re-pointed
    // yet, so the whole set can still be undone.
    if (unreadable) {
      ConsoleSink.Printf("%s*** could not read the image rows again\n", prefix_.c_str());
      Undo();
      return false;
    }
    // An object passes only while its row stands on the old device with the same ObjectFile and
    // both files are those Make saw. If one of three objects was replaced meanwhile, two are
    // re-pointed and `changed` is 1.
    if (!entry.dropped && now && now->object_file == entry.row.object_file && StillTheSame(entry)) {
      passing.push_back(entry.row);
      continue;
    }
    DebugSink.Printf("Changed while it was moved, stays: %s\n", PathOf(from_, entry.row).c_str());
    entry.dropped = true;
    TakeAway(entry, db);
    ++changed;
  }
  if (changed)
    ConsoleSink.Printf(
        "%s%d objects were changed or deleted while they were moved; they stay "
        "where they are\n",
        prefix_.c_str(), changed);
  // The record comes first. A crash between the two steps leaves a record whose rows still name
  // the old device, and FinishRecord deletes nothing for those; a crash after the re-pointing
  // leaves one from which the deletes can be finished.
  if (!WriteRecord() || !RepointRows(db, passing, device_)) {
    Finish();
    Undo();
    return false;
  }
  // From here on Undo passes these entries over, and DeleteSources works on them alone.
  for (auto& [name, entry] : entries_) entry.repointed = !entry.dropped;
  return true;
}

bool MoveSet::DeleteSources(const std::vector<ImageRow>& rows) {
  bool all = true;
  for (const ImageRow& row : rows) {
    Entry* entry = Find(row);
    if (!entry || !entry->repointed) continue;
    const std::string source = PathOf(from_, row);
    // A replaced source may hold data the copy lacks. It stays and the result becomes false, but
    // the remaining rows are still worked on.
    if (!StillTheSame(*entry)) {
      ConsoleSink.Printf("***Attempt to delete file that was not copied: %s\n", source.c_str());
      all = false;
      continue;
    }
    // Under the source's lock a regeneration of the source folder waits, and the row is read
    // once more: one that was entered again from the source keeps it, and the copy no row
    // names goes instead.
    const auto lock = platform::FileLock::Exclusive(source);
    bool unreadable = false;
    // The empty device finds the row wherever it stands now. The source may go when that row names
    // the new device and this file, or when there is no row any more.
    const auto now = RowNow(db_, row.sop, {}, &unreadable);
    if (unreadable || (now && (now->device != device_ || now->object_file != row.object_file))) {
      ConsoleSink.Printf("%s%s was entered again while it was moved; it stays\n", prefix_.c_str(),
                         source.c_str());
      entry->repointed = false;
      // When the table cannot be read it is unknown which file the row names, so both stay.
      // Neither case makes the result false.
      if (!unreadable) TakeAway(*entry, db_);
      continue;
    }
    DebugSink.Printf("Deleting file: %s\n", source.c_str());
    if (!platform::RemoveFile(source)) {
      ConsoleSink.Printf("***Unable to delete file: %s\n", source.c_str());
      all = false;
      continue;
    }
    PruneFoldersBelow(from_, source);
  }
  return all;
}

// A re-pointed entry is passed over because its row names the target now. A second call does no
// harm: TakeAway finds no target and returns.
void MoveSet::Undo() {
  for (auto& [name, entry] : entries_)
    if (!entry.repointed) TakeAway(entry, db_);
  (void)platform::SyncFileSystem(to_);
}

bool MoveSet::WriteRecord() {
  std::ostringstream text;
  text << kRecordHeader << '\n' << from_ << '\n' << to_ << '\n' << device_ << '\n';
  // SOP 1.2.3 with the file P1/a.dcm gives the line "1.2.3", a tab, "P1/a.dcm". Dropped objects
  // are left out, so a recovery does not touch their sources.
  for (const auto& [name, entry] : entries_)
    if (!entry.dropped) text << entry.row.sop << '\t' << entry.row.object_file << '\n';
  const std::filesystem::path temporary = platform::TemporaryNameFor(InBaseDir(kRecordPrefix));
  const std::string record = temporary.string() + kRecordSuffix;
  // Locked before it gets its name, so a recovery never takes the record of a living run.
  auto lock = platform::ReplaceFile(temporary, text.str())
                  ? platform::FileLock::Exclusive(temporary)
                  : std::nullopt;
  // The rename gives the record the suffix a recovery looks for only when its text is complete.
  // The folder sync makes that name last before Settle re-points a row.
  if (!lock || !platform::RenameFile(temporary, record) ||
      !platform::SyncFolder(std::filesystem::path(record).parent_path())) {
    ConsoleSink.Printf("%s*** could not write the record of the deletes: %s\n", prefix_.c_str(),
                       record.c_str());
    (void)platform::RemoveFile(temporary);
    (void)platform::RemoveFile(record);
    return false;
  }
  record_ = record;
  record_lock_ = std::make_unique<platform::FileLock>(std::move(*lock));
  return true;
}

void MoveSet::Finish() {
  // Removed while its lock is still held, so no recovery can take the record of a finished run in
  // between. Clearing record_ lets the destructor call this again without effect.
  if (!record_.empty()) (void)platform::RemoveFile(record_);
  record_.clear();
  record_lock_.reset();
  turns_.reset();
}

namespace {

// One record: the sources of its rows that now name the target device go, where the target
// holds their file.
void FinishRecord(Database& db, const std::string& record) {
  const auto text = platform::ReadTextFile(record);
  if (!text) return;
  std::istringstream lines(*text);
  std::string header, from, to, device, line;
  if (!std::getline(lines, header) || header != kRecordHeader || !std::getline(lines, from) ||
      !std::getline(lines, to) || !std::getline(lines, device))
    return;
  int finished = 0;
  bool unreadable = false;
  while (std::getline(lines, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // The line is split at its first tab. In "1.2.3", tab, "P1/a.dcm" the tab is at 5, so the SOP
    // is characters 0 to 4 and the file name starts at 6.
    const ImageRow row{device, line.substr(tab + 1), line.substr(0, tab)};
    const auto now = RowNow(db, row.sop, device, &unreadable);
    // The record stays on this return. Sources already deleted are passed over on the next try,
    // since IdentityOf no longer finds them.
    if (unreadable) return;  // tried again next time
    const std::string source = PathOf(from, row), target = PathOf(to, row);
    // The files may have changed since the crash, so the record alone is not enough: the row must
    // name the target device and this file, and the target must hold what the source holds.
    if (!now || now->object_file != row.object_file || source.empty() || target.empty() ||
        !IdentityOf(source) || !SecondCopy(source, target))
      continue;
    if (platform::RemoveFile(source)) {
      PruneFoldersBelow(from, source);
      ++finished;
    }
  }
  ConsoleSink.Printf("Archival: finished the deletes of an interrupted move to %s: %d files\n",
                     device.c_str(), finished);
  (void)platform::RemoveFile(record);
}

}  // namespace

void FinishInterruptedMoves(Database* lent) {
  const std::string folder = InBaseDir(".");
  const auto entries = platform::ListFolder(folder);
  if (!entries) return;
  std::optional<RunDatabase> db;
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    // sizeof counts the closing zero, so the suffix has 4 characters: in "pending_move.x.lst", 18
    // long, the comparison starts at 14.
    if (entry.is_folder || name.rfind(kRecordPrefix, 0) != 0 ||
        name.size() < sizeof kRecordSuffix ||
        name.compare(name.size() - (sizeof kRecordSuffix - 1), std::string::npos, kRecordSuffix) !=
            0)
      continue;
    const std::string record = (std::filesystem::path(folder) / name).string();
    // A run still at work holds this lock, and its record is skipped. Held through FinishRecord,
    // the lock also keeps two recoveries off the same record.
    const auto lock = platform::FileLock::TryExclusive(record);
    if (!lock) continue;
    // The connection is set up at the first record found and serves the later ones too, so a call
    // that finds no record opens none.
    if (!db) db.emplace(lent);
    if (*db) FinishRecord(**db, record);
  }
}

}  // namespace tarvo::archival
