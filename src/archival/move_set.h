// The files of one device move or jukebox staging, from one device folder to another, while
// the server goes on storing and deleting.
//
// Each file gets a name in the target folder (a second name on one file system, else a copy)
// and the identity of both is noted. Once compared, Settle takes the turns of all the objects
// (store/instance_turn.h) and checks each again: a row whose ObjectFile or device changed, or
// that is gone, or a source file that is no longer the one copied (a store replaced it), is
// left as it stands and its new name taken away; only the rest is re-pointed, all or none.
// While the turns are held the sources of the re-pointed rows go, each only while it is
// still the file that was copied and its copy is in place, and under the source's exclusive
// lock (platform/file_lock.h) only while its row still names the copy: a row that a
// regeneration entered again from the source keeps the source, and the copy goes.
//
// Before the re-pointing commits, a record of the deletes to come is made durable in the
// configuration folder; it goes once they are done. A run killed in between leaves it, and
// FinishInterruptedMoves (called by every move and staging, and at start-up) completes the
// deletes of the rows that were re-pointed.
//
// A failure before the re-pointing, and a re-pointing that fails, take away every name and
// copy the run made, so the target is left as it was.
//
// Threads: one MoveSet is used by one thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archival/archive_db.h"
#include "platform/file_identity.h"

namespace platform {
class FileLock;
}  // namespace platform

namespace tarvo {

class InstanceTurns;

namespace archival {

class MoveSet {
 public:
  // `prefix` begins the console lines ("MoveDataToDevice: ", "Archival: ").
  MoveSet(Database& db, std::string from_folder, std::string to_folder, std::string to_device,
          std::string prefix);
  ~MoveSet();

  enum class Made { kDone, kFailed, kNoLinks };
  // Gives each row's file its name under the target folder: linked (`link`) or copied. A file
  // that is gone meanwhile (a deletion) is left out. kNoLinks: the file system makes no links
  // and nothing was made yet.
  Made Make(const std::vector<ImageRow>& rows, bool link);
  // Makes what Make did durable.
  void Sync();
  // 1 when each made name holds its source's contents; a source gone meanwhile is left out.
  bool Compare(const std::vector<ImageRow>& rows);
  // The check under the objects' turns and the re-pointing of the rows that pass. False when
  // the re-pointing failed (logged; everything made is taken away).
  bool Settle(Database& db);
  // After Settle: removes the sources of those of `rows` that were re-pointed. 1 when all
  // went.
  bool DeleteSources(const std::vector<ImageRow>& rows);
  // Takes away every name and copy made (a failed run).
  void Undo();
  // Ends the run: the record of the deletes goes and the turns are let go (also on
  // destruction).
  void Finish();

 private:
  struct Entry {
    ImageRow row;
    platform::FileIdentity source, target;
    bool made = false;     // the name or copy is this run's, not one left by an earlier run
    bool dropped = false;  // left as it stands
    bool repointed = false;
  };
  Entry* Find(const ImageRow& row);
  bool StillTheSame(const Entry& entry) const;
  void TakeAway(Entry& entry, Database& db);
  bool WriteRecord();

  Database& db_;
  std::string from_, to_, device_, prefix_;
  std::map<std::string, Entry> entries_;  // by ObjectFile
  std::unique_ptr<InstanceTurns> turns_;
  std::string record_;
  std::unique_ptr<platform::FileLock> record_lock_;
};

// Completes the deletes of moves and stagings that were killed after their re-pointing (see
// above). Records of runs still going on are left alone. `db` may lend a connection.
void FinishInterruptedMoves(Database* db = nullptr);

}  // namespace archival
}  // namespace tarvo
