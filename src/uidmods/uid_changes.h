// The UID change table: every UID that the system puts in place of a received one is recorded
// in the table UIDMODS (OldUID, NewUID, the caller's MODType and a Stage), so that one old UID
// under one stage always receives the same new UID, across objects, associations and
// restarts, and the change can be undone.
//
// A ring of the 255 most recent changes answers repeats (the study and series UIDs of every
// object of a study) without a query. Two locks, never held together: one guards the ring,
// the other the query-generate-insert of ChangeUID and ChangeUIDTo (and the recording of a
// merge), so that two threads changing one old UID under one stage get one new UID and one
// row.
//
// Every call takes a connection (used and left open) or, given none, opens one with the
// configured settings and closes it before it returns. Results: 1 success, 0 failure (a "***"
// line on the debug log; the output is then not to be used). Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

class Database;

// Column widths of UIDMODS.
inline constexpr std::size_t kMaxOldUIDLength = 64;
inline constexpr std::size_t kMaxStageLength = 32;
inline constexpr std::size_t kMaxModTypeLength = 32;

// The stage of every change that merging makes.
inline constexpr std::string_view kMergeStage = "(merge)";
// The stage recorded when a caller gives none.
inline constexpr std::string_view kEmptyStage = "(empty)";

// The new UID of `old_uid` under `stage` (empty: none): from the ring, from the table, or
// made from the replacing-UID prefix and recorded with `mod_type` (only recorded; cut to its
// column). An empty old UID empties the ring and gives an empty UID. An old UID over 64 or a
// stage over 32 characters is refused with a "***" line.
int ChangeUID(std::string_view old_uid, std::string_view mod_type, std::string& new_uid,
              std::string_view stage = {}, Database* db = nullptr);

// As ChangeUID, but when the old UID is not yet recorded under the stage, `new_uid` (when not
// empty) is recorded as its new UID; one over 64 characters is refused with a "***" line. On return
// `new_uid` is the UID in force. An empty old UID gives an empty UID and leaves the ring alone.
int ChangeUIDTo(std::string_view old_uid, std::string_view mod_type, std::string& new_uid,
                std::string_view stage = {}, Database* db = nullptr);

// The old UID recorded for `new_uid` under `stage` and, when not empty, `mod_type`. An empty
// new UID gives an empty old UID and 1; no row gives 0 with
// "***ChangeUIDBack: Unable to locate new UID". Where several old UIDs share the new UID (a
// merge), the first row the database returns is taken.
int ChangeUIDBack(std::string_view new_uid, std::string& old_uid, std::string_view stage = {},
                  std::string_view mod_type = {}, Database* db = nullptr);

// Deletes every row whose MODType is `mod_type` (on its own connection), and empties the ring,
// so that no mapping of a deleted row is answered from it.
int DeleteUIDChanges(std::string_view mod_type);

// Deletes every UIDMODS row matching `where` on `db`, repeating on the dBase engine (which
// marks one record per delete) until none is left. 1 or 0.
int DeleteUIDModsRows(Database& db, std::string_view where);

// The ring of recent changes, keyed by old UID and stage. Process-wide (Instance()); its
// own lock; holds at most kSlots - 1 entries, dropping the oldest.
class UIDChangeCache {
 public:
  static constexpr int kSlots = 256;

  static UIDChangeCache& Instance();

  // The newest entry for the pair, or false.
  bool Lookup(std::string_view old_uid, std::string_view stage, std::string& new_uid);
  // With a `generation`, the entry is added only when the ring has not been emptied since that
  // Generation() was read: a mapping read from the table before a deletion emptied the ring
  // does not come back into it.
  void Insert(std::string_view old_uid, std::string_view stage, std::string_view new_uid,
              std::optional<std::uint64_t> generation = std::nullopt);
  void Clear();
  // Counts the times the ring was emptied.
  std::uint64_t Generation();

 private:
  struct Slot {
    std::string key;  // old UID followed by the stage
    std::size_t old_length = 0;
    std::int32_t sum = 0;
    std::string new_uid;
  };
  std::mutex lock_;
  Slot slots_[kSlots];
  int head_ = 0, tail_ = 0;
  std::uint64_t generation_ = 0;
};

// The lock of the UIDMODS lookup-and-insert (also held by the recording of a merge).
std::mutex& UIDModsLock();

}  // namespace tarvo
