/*
 * Copies, compares, deletes, moves and test-reads the files that a list of image rows names, and
 * offers this for one patient or series. The public functions go through WithRows, which borrows
 * or opens a connection, collects the rows and only then hands them to a worker. These workers
 * join folder and stored name with PathOf, whose empty result marks a path they cannot handle.
 * Copy, compare and move stop at the first failure; the test read goes on to the last row. No step
 * here changes a database row itself.
 */
#include "archival/image_files.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>

#include "archival/test_read.h"
#include "archival/upward.h"
#include "devices/copy_file.h"
#include "devices/device_dir.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "runtime/device_config.h"
#include "runtime/log.h"

namespace tarvo {
namespace archival {
namespace {

// Longest full path the walks handle; a longer one fails like a file that cannot be handled.
constexpr std::size_t kMaxPath = 1023;

// The path as the messages show it: the native path, or folder and stored name as they stand
// for a refused name.
std::string Shown(std::string_view folder, const ImageRow& row);

// False for a missing path as well as for a folder.
bool IsRegularFile(const std::string& path) {
  const auto info = platform::GetFileInfo(path);
  return info && !info->is_folder;
}

// Whether `a` and `b` are two names of one file (a hard link), not one name twice.
bool LinkedNames(const std::string& a, const std::string& b) {
  // Equal identity alone would also hold for one path compared with itself or reached through
  // another spelling of its folder. Requiring different parent folders rules both out; it also
  // means that two links within one folder do not count.
  const auto first = platform::GetFileIdentity(a), second = platform::GetFileIdentity(b);
  return first && second && first->SameFile(*second) &&
         !SameFolder(std::filesystem::path(a).parent_path().string(),
                     std::filesystem::path(b).parent_path().string());
}

std::string Shown(std::string_view folder, const ImageRow& row) {
  const std::string path = PathOf(folder, row);
  return path.empty() ? std::string(folder) + row.object_file : path;
}

}  // namespace

std::string PathOf(std::string_view folder, const ImageRow& row) {
  std::string path = JoinStoredName(folder, row.object_file);
  // An empty path stands for one that cannot be handled. A path of 1023 characters passes, one of
  // 1024 is cleared.
  if (path.size() > kMaxPath) path.clear();
  return path;
}

bool SecondCopy(const std::string& a, const std::string& b) {
  // A hard link needs no reading of contents: both names share the data, and removing one leaves
  // the other.
  if (LinkedNames(a, b)) return true;
  // The SameFolder test rules out one file under two spellings, which would match itself and be
  // lost when deleted. A comparison that gives no answer counts as different.
  return IsRegularFile(b) && !SameFolder(a, b) && platform::SameFileContents(a, b).value_or(false);
}

std::optional<std::vector<ImageRow>> RowsFor(Database& db, KeyLevel level, std::string_view key,
                                             std::string_view device, const char* failure) {
  return CollectRows(db, RowScope{level, std::string(key), std::string(device)}, failure);
}

void MakeFoldersBelow(std::string_view folder, const std::string& path) {
  // Works from the top down, since a folder needs its parent first. With folder "/d/mag0/" and
  // path "/d/mag0/P1/S1/a.dcm" it makes /d/mag0/P1, then /d/mag0/P1/S1. Results are ignored
  // because the folders often exist already; a real failure shows when the file itself is written
  // or renamed.
  for (std::size_t i = folder.size(); i < path.size(); ++i)
    if (path[i] == '/') (void)platform::MakeFolder(path.substr(0, i));
}

void PruneFoldersBelow(std::string_view folder, const std::string& path) {
  // Works from the bottom up, since a parent can be empty only after its subfolder is gone. For
  // "/d/mag0/P1/S1/a.dcm" it tries S1, then P1, and stops before "/d/mag0/" itself when `folder`
  // ends in a slash. It relies on RemoveFolder refusing a folder that still holds something, which
  // is why the result is ignored.
  for (std::size_t i = path.size(); i-- > folder.size();)
    if (path[i] == '/') (void)platform::RemoveFolder(path.substr(0, i));
}

int CopyRows(const std::vector<ImageRow>& rows, std::string_view from, std::string_view to) {
  for (const ImageRow& row : rows) {
    const std::string source = PathOf(from, row), target = PathOf(to, row);
    if (!source.empty() && !target.empty()) {
      MakeFoldersBelow(to, target);
      DebugSink.Printf("Copying file: %s to %s\n", source.c_str(), target.c_str());
      // Only a finished copy goes on to the next row; a refused path and a failed copy share the
      // message below. Copies made for earlier rows stay where they are.
      if (CopyFileContents(source, target)) continue;
    }
    ConsoleSink.Printf("***Unable to copy file: %s to %s\n", Shown(from, row).c_str(),
                       Shown(to, row).c_str());
    return 0;
  }
  // The copies are about to become the only ones: make them durable first.
  if (!rows.empty()) (void)platform::SyncFileSystem(std::string(to));
  return 1;
}

int CompareRows(const std::vector<ImageRow>& rows, std::string_view first,
                std::string_view second) {
  for (const ImageRow& row : rows) {
    const std::string a = PathOf(first, row), b = PathOf(second, row);
    if (!a.empty() && !b.empty()) {
      DebugSink.Printf("Comparing files: %s and %s\n", a.c_str(), b.c_str());
      // The same file under two names is no copy: it compares equal with itself.
      const bool one_file = SameFolder(a, b);
      // A comparison that gives no answer, for instance because a file cannot be read, counts as a
      // mismatch.
      if (!one_file && platform::SameFileContents(a, b).value_or(false)) continue;
    }
    ConsoleSink.Printf("***Comparison failed for files: %s and %s\n", Shown(first, row).c_str(),
                       Shown(second, row).c_str());
    return 0;
  }
  return 1;
}

int DeleteRows(const std::vector<ImageRow>& rows, std::string_view folder,
               std::string_view copy_folder) {
  // Failures differ in weight: a file that cannot be deleted sets this to 0 and the loop goes on,
  // while a file without a valid copy ends the run at once.
  int result = 1;
  for (const ImageRow& row : rows) {
    const std::string path = PathOf(folder, row);
    if (path.empty()) {
      ConsoleSink.Printf("***Unable to delete file: %s\n", Shown(folder, row).c_str());
      result = 0;
      continue;
    }
    // With an empty copy_folder no copy is looked for and the files are deleted unconditionally.
    // Pass the folder whenever the files should survive elsewhere.
    if (!copy_folder.empty()) {
      const std::string copy = PathOf(copy_folder, row);
      // A missing file counts as done only when its copy exists, so a repeated run gets past rows
      // that were already dealt with. If the copy is missing too, the removal below is still
      // tried.
      const bool present = IsRegularFile(path);
      if (!present && !copy.empty() && IsRegularFile(copy)) continue;  // gone, its copy stays
      // Only a second name of this very file, or an equal copy, is a copy: another file under
      // the name (a newer version, say) is not.
      if (present && (copy.empty() || !SecondCopy(path, copy))) {
        ConsoleSink.Printf("***Attempt to delete file that was not copied: %s\n", path.c_str());
        // Rows deleted before this one stay deleted; the rows after it are not touched.
        return 0;
      }
    }
    DebugSink.Printf("Deleting file: %s\n", path.c_str());
    if (!platform::RemoveFile(path)) {
      ConsoleSink.Printf("***Unable to delete file: %s\n", path.c_str());
      result = 0;
    }
    PruneFoldersBelow(folder, path);
  }
  return result;
}

void SyncMovedFolders(const std::vector<ImageRow>& moved, std::string_view to) {
  // A set, so that a folder shared by many files is synced once.
  std::set<std::string> folders;
  for (const ImageRow& row : moved) {
    const std::string target = PathOf(to, row);
    // Each slash from the end of the path back to the end of `to` adds the folder before it, `to`
    // included. With to "/d/mag1/" and target "/d/mag1/P1/a.dcm" this gives /d/mag1/P1 and
    // /d/mag1, as the slash at index 7 still meets 7 + 1 >= 8. An empty target adds nothing.
    for (std::size_t i = target.size(); i-- > 0 && i + 1 >= to.size();)
      if (target[i] == '/') folders.insert(target.substr(0, i));
  }
  // A rename changes folder entries, not file data, so syncing the folders is what makes it last
  // through a crash.
  for (const std::string& folder : folders) (void)platform::SyncFolder(folder);
}

int MoveRows(const std::vector<ImageRow>& rows, std::string_view from, std::string_view to,
             std::vector<ImageRow>& moved) {
  for (const ImageRow& row : rows) {
    const std::string source = PathOf(from, row), target = PathOf(to, row);
    if (!source.empty() && !target.empty()) {
      MakeFoldersBelow(to, target);
      DebugSink.Printf("Moving file: %s to %s\n", source.c_str(), target.c_str());
      if (platform::RenameNoReplace(source, target)) {
        // Noted directly after the rename, so that when a later row fails, `moved` lists exactly
        // the files that changed folder. MoveRowsBack depends on this.
        moved.push_back(row);
        PruneFoldersBelow(from, source);
        continue;
      }
    }
    ConsoleSink.Printf("***Unable to move file: %s to %s\n", Shown(from, row).c_str(),
                       Shown(to, row).c_str());
    return 0;
  }
  return 1;
}

// Takes `from` and `to` in the same order as MoveRows and renames the other way. Pass only rows
// that MoveRows put into `moved`; their paths are known to be usable.
void MoveRowsBack(const std::vector<ImageRow>& moved, std::string_view from, std::string_view to) {
  for (const ImageRow& row : moved) {
    const std::string source = PathOf(from, row), target = PathOf(to, row);
    // MoveRows removed the source folders it emptied, so they must exist again before the rename.
    MakeFoldersBelow(from, source);
    if (platform::RenameNoReplace(target, source)) {
      PruneFoldersBelow(to, target);
    } else {
      // A file that cannot go back is logged and the loop goes on, so the others still return.
      ConsoleSink.Printf("***Unable to move file back: %s to %s\n", target.c_str(), source.c_str());
    }
  }
}

int TestReadRows(const std::vector<ImageRow>& rows, std::string_view folder) {
  int result = 1;
  for (const ImageRow& row : rows) {
    const std::string path = PathOf(folder, row);
    DebugSink.Printf("Testing file: %s\n", Shown(folder, row).c_str());
    // Stands for a refused path, where TestReadFile is not called and gives no reason of its own.
    std::string reason = "failed to read";
    if (!path.empty() && TestReadFile(path, reason)) continue;
    ConsoleSink.Printf("***Test read failed for file: %s (%s)\n", Shown(folder, row).c_str(),
                       reason.c_str());
    // No early return, so one run logs every unreadable file.
    result = 0;
  }
  return result;
}

void RunConverterOnRows(const std::vector<ImageRow>& rows, int number, ExtendedPDU_Service* host) {
  for (const ImageRow& row : rows) {
    // The path comes from the row's own device, not from a folder argument, so rows that a device
    // pattern matched on several devices each lead to their own file.
    const std::string path = StoredFilePath(row.device, row.object_file);
    // Such a row is logged and skipped; the converter still runs for the rest.
    if (path.empty()) {
      ConsoleSink.Printf("***File to modify does not exist or is not on a MAG device\n");
      continue;
    }
    RunFileConverter(path, number, host);
  }
}

}  // namespace archival

namespace {

using archival::ImageRow;
using archival::KeyLevel;

constexpr char kCopyFailure[] = "***Unable to query for image records to copy data\n";
constexpr char kCompareFailure[] = "***Unable to query for image records to compare data\n";
constexpr char kDeleteFailure[] = "***Unable to query for image records to delete data\n";
constexpr char kMoveFailure[] = "***Unable to query for image records to move data\n";
constexpr char kScriptFailure[] = "***Unable to query for image records to run move script\n";

// Opens (or borrows) the connection, collects the scope's rows and hands them to `work`.
template <class Work>
int WithRows(Database* lent, KeyLevel level, std::string_view key, std::string_view device,
             const char* failure, Work work) {
  archival::RunDatabase db(lent);
  if (!db) return 0;
  const auto rows = archival::RowsFor(*db, level, key, device, failure);
  if (!rows) return 0;
  // An empty list is handed on too. The workers then return 1, so a patient or series without
  // image rows counts as success, unlike a failed query.
  return work(*rows);
}

int Copy(KeyLevel level, std::string_view device, std::string_view key, std::string_view from,
         std::string_view to, Database* db) {
  return WithRows(db, level, key, device, kCopyFailure,
                  [&](const auto& rows) { return archival::CopyRows(rows, from, to); });
}

int Compare(KeyLevel level, std::string_view device, std::string_view key, std::string_view first,
            std::string_view second, Database* db) {
  return WithRows(db, level, key, device, kCompareFailure,
                  [&](const auto& rows) { return archival::CompareRows(rows, first, second); });
}

int Delete(KeyLevel level, std::string_view device, std::string_view key, std::string_view folder,
           std::string_view copy_folder, Database* db) {
  return WithRows(db, level, key, device, kDeleteFailure, [&](const auto& rows) {
    return archival::DeleteRows(rows, folder, copy_folder);
  });
}

int TestRead(KeyLevel level, std::string_view device, std::string_view key, std::string_view folder,
             Database* db) {
  return WithRows(db, level, key, device, kCompareFailure,
                  [&](const auto& rows) { return archival::TestReadRows(rows, folder); });
}

void RunConverter(KeyLevel level, std::string_view device, std::string_view key, Database* db) {
  // When this length is 0 the function ends before a connection is opened or a query is run.
  if (CurrentDevices()->MoveDeviceConverter0Length == 0) return;
  // One host object serves all rows of the key and lives until the last converter call has
  // returned.
  ExtendedPDU_Service host;
  (void)WithRows(db, level, key, device, kScriptFailure, [&](const auto& rows) {
    archival::RunConverterOnRows(rows, kMoveDeviceConverter, &host);
    // Only satisfies WithRows. The result is dropped, so a failed query shows in the log but does
    // not stop the caller.
    return 1;
  });
}

}  // namespace

// `device` only selects the rows; the files are looked for in `from`, which need not be that
// device's folder. The other file functions below separate device and folders in the same way.
int CopyPatientFiles(std::string_view device, std::string_view patient, std::string_view from,
                     std::string_view to, Database* db) {
  return Copy(KeyLevel::kPatient, device, patient, from, to, db);
}
int CopySeriesFiles(std::string_view device, std::string_view series, std::string_view from,
                    std::string_view to, Database* db) {
  return Copy(KeyLevel::kSeries, device, series, from, to, db);
}
int ComparePatientFiles(std::string_view device, std::string_view patient, std::string_view first,
                        std::string_view second, Database* db) {
  return Compare(KeyLevel::kPatient, device, patient, first, second, db);
}
int CompareSeriesFiles(std::string_view device, std::string_view series, std::string_view first,
                       std::string_view second, Database* db) {
  return Compare(KeyLevel::kSeries, device, series, first, second, db);
}
int DeletePatientFiles(std::string_view device, std::string_view patient, std::string_view folder,
                       std::string_view copy_folder, Database* db) {
  return Delete(KeyLevel::kPatient, device, patient, folder, copy_folder, db);
}
int DeleteSeriesFiles(std::string_view device, std::string_view series, std::string_view folder,
                      std::string_view copy_folder, Database* db) {
  return Delete(KeyLevel::kSeries, device, series, folder, copy_folder, db);
}
int MovePatientFiles(std::string_view device, std::string_view patient, std::string_view from,
                     std::string_view to, Database* db) {
  // The rows keep their DeviceName, so the caller must re-point them to match the new folder.
  return WithRows(db, KeyLevel::kPatient, patient, device, kMoveFailure, [&](const auto& rows) {
    // Dropped on return: after a failure the files already renamed stay in `to`. A caller that has
    // to take them back needs MoveRows and its list directly.
    std::vector<ImageRow> moved;
    return archival::MoveRows(rows, from, to, moved);
  });
}
int TestReadPatientFiles(std::string_view device, std::string_view patient, std::string_view folder,
                         Database* db) {
  return TestRead(KeyLevel::kPatient, device, patient, folder, db);
}
int TestReadSeriesFiles(std::string_view device, std::string_view series, std::string_view folder,
                        Database* db) {
  return TestRead(KeyLevel::kSeries, device, series, folder, db);
}
void RunMoveDeviceConverterForPatient(std::string_view device, std::string_view patient,
                                      Database* db) {
  RunConverter(KeyLevel::kPatient, device, patient, db);
}
void RunMoveDeviceConverterForSeries(std::string_view device, std::string_view series,
                                     Database* db) {
  RunConverter(KeyLevel::kSeries, device, series, db);
}

}  // namespace tarvo
