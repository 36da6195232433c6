#include "uidmods/uid_changes.h"

#include <memory>
#include <optional>

#include "database/database.h"
#include "platform/clock.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/uid.h"
#include "store/db_common.h"

namespace tarvo {
namespace {

constexpr char kTable[] = "UIDMODS";

std::int32_t ByteSum(std::string_view a, std::string_view b) {
  std::int32_t sum = 0;
  for (const char c : a) sum += static_cast<signed char>(c);
  for (const char c : b) sum += static_cast<signed char>(c);
  return sum;
}

std::string_view StageOrEmpty(std::string_view stage) {
  return stage.empty() ? kEmptyStage : stage;
}

// The connection passed in, or one of our own for the length of the call.
class Connection {
 public:
  explicit Connection(Database* given) : db_(given) {
    if (db_) return;
    own_ = std::make_unique<Database>();
    if (OpenImageDatabase(*own_)) db_ = own_.get();
  }
  Database* get() const { return db_; }

 private:
  std::unique_ptr<Database> own_;
  Database* db_ = nullptr;
};

// Refuses keys that the columns (or the ring) would cut, which would join distinct keys.
bool KeysFit(std::string_view uid, std::string_view stage, const char* who) {
  if (uid.size() <= kMaxOldUIDLength && stage.size() <= kMaxStageLength) return true;
  DebugSink.Printf("***%s: UID of %zu or stage of %zu characters refused (at most %zu and %zu)\n",
                   who, uid.size(), stage.size(), kMaxOldUIDLength, kMaxStageLength);
  return false;
}

// Queries one text column of UIDMODS with `where`, retried without the Stage condition
// (`fallback`) for a table made before that column existed. Sets `no_stage` on the retry.
bool QueryColumn(Database& db, const char* column, const std::string& where,
                 const std::string& fallback, bool& no_stage) {
  no_stage = false;
  if (db.Query(kTable, column, where)) return true;
  no_stage = true;
  return db.Query(kTable, column, fallback) != 0;
}

// Looks `old_uid` up and, when absent, records `wanted` (made when empty). The UIDMODS lock
// is held by the caller.
enum class Found { kFailed, kKnown, kRecorded };
Found LookUpOrRecord(Database& db, std::string_view old_uid, std::string_view mod_type,
                     std::string_view stage, std::string& new_uid, bool log_stage) {
  const std::string old_literal = Literal(old_uid, db);
  const std::string stage_literal = Literal(StageOrEmpty(stage), db);
  const std::string by_uid = "OldUID = " + old_literal;
  bool no_stage = false;
  if (!QueryColumn(db, "NewUID", by_uid + " AND Stage = " + stage_literal, by_uid, no_stage)) {
    DebugSink.Printf("***Unable to query UIDMODS table\n");
    return Found::kFailed;
  }
  char buffer[256] = {};
  long long length = 0;
  if (!db.BindField(1, kBindText, buffer, sizeof buffer, &length)) {
    DebugSink.Printf("***Unable to bind field of UIDMODS table\n");
    return Found::kFailed;
  }
  const std::string old(old_uid);
  if (db.NextRecord()) {
    new_uid = std::string(text::TrimRight(buffer, " "));
    if (log_stage) {
      const std::string s(stage);
      DebugSink.Printf("OldUID = %s, Stage = %s, NewUID = %s\n", old.c_str(), s.c_str(),
                       new_uid.c_str());
    } else {
      DebugSink.Printf("OldUID = %s, NewUID = %s\n", old.c_str(), new_uid.c_str());
    }
    return Found::kKnown;
  }
  if (new_uid.empty()) new_uid = GenReplacingUID();
  const std::string type(mod_type.substr(0, kMaxModTypeLength));
  DebugSink.Printf("NewUID for %s = %s\n", type.c_str(), new_uid.c_str());
  std::string columns = "MODTime, OldUID, MODType, NewUID";
  std::string values = std::to_string(static_cast<std::uint32_t>(platform::WallTime())) + ", " +
                       old_literal + ", " + Literal(type, db) + ", " + Literal(new_uid, db);
  if (!no_stage) {
    columns += ", Stage";
    values += ", " + stage_literal;
  }
  if (!db.AddRecord(kTable, columns, values)) {
    DebugSink.Printf("***Unable to add entry to UIDMODS table\n");
    return Found::kFailed;
  }
  return Found::kRecorded;
}

int Change(std::string_view old_uid, std::string_view mod_type, std::string& new_uid,
           std::string_view stage, Database* given, bool to) {
  if (!KeysFit(old_uid, stage, to ? "ChangeUIDTo" : "ChangeUID")) return 0;
  if (to && new_uid.size() > kMaxOldUIDLength) {
    DebugSink.Printf("***ChangeUIDTo: new UID of %zu characters refused (at most %zu)\n",
                     new_uid.size(), kMaxOldUIDLength);
    return 0;
  }
  UIDChangeCache& cache = UIDChangeCache::Instance();
  const std::uint64_t generation = cache.Generation();
  std::string known;
  if (cache.Lookup(old_uid, stage, known)) {
    new_uid = known;
    return 1;
  }
  Connection connection(given);
  if (!connection.get()) {
    DebugSink.Printf("***Unable to connect to SQL\n");
    return 0;
  }
  std::string result = to ? new_uid : std::string();
  {
    std::lock_guard hold(UIDModsLock());
    if (LookUpOrRecord(*connection.get(), old_uid, mod_type, stage, result, !to) == Found::kFailed)
      return 0;
  }
  cache.Insert(old_uid, stage, result, generation);
  new_uid = result;
  return 1;
}

}  // namespace

UIDChangeCache& UIDChangeCache::Instance() {
  static auto* cache = new UIDChangeCache;  // outlives the static destructors
  return *cache;
}

bool UIDChangeCache::Lookup(std::string_view old_uid, std::string_view stage,
                            std::string& new_uid) {
  const std::int32_t sum = ByteSum(old_uid, stage);
  std::lock_guard hold(lock_);
  for (int i = head_; i != tail_;) {
    i = (i + kSlots - 1) % kSlots;
    const Slot& slot = slots_[i];
    // The key is compared whole and split where the old UID ends, so "1.2.3" under stage "4"
    // is never taken for "1.2.34" without a stage.
    if (slot.sum == sum && slot.old_length == old_uid.size() &&
        std::string_view(slot.key).substr(0, old_uid.size()) == old_uid &&
        std::string_view(slot.key).substr(old_uid.size()) == stage) {
      new_uid = slot.new_uid;
      return true;
    }
  }
  return false;
}

void UIDChangeCache::Insert(std::string_view old_uid, std::string_view stage,
                            std::string_view new_uid, std::optional<std::uint64_t> generation) {
  std::lock_guard hold(lock_);
  if (generation && *generation != generation_) return;
  if ((head_ + 1) % kSlots == tail_) tail_ = (tail_ + 1) % kSlots;
  Slot& slot = slots_[head_];
  slot.key.assign(old_uid);
  slot.key.append(stage);
  slot.old_length = old_uid.size();
  slot.sum = ByteSum(old_uid, stage);
  slot.new_uid.assign(new_uid);
  head_ = (head_ + 1) % kSlots;
}

void UIDChangeCache::Clear() {
  std::lock_guard hold(lock_);
  head_ = tail_ = 0;
  ++generation_;
}

std::uint64_t UIDChangeCache::Generation() {
  std::lock_guard hold(lock_);
  return generation_;
}

std::mutex& UIDModsLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

int ChangeUID(std::string_view old_uid, std::string_view mod_type, std::string& new_uid,
              std::string_view stage, Database* db) {
  if (old_uid.empty()) {
    UIDChangeCache::Instance().Clear();
    new_uid.clear();
    return 1;
  }
  return Change(old_uid, mod_type, new_uid, stage, db, false);
}

int ChangeUIDTo(std::string_view old_uid, std::string_view mod_type, std::string& new_uid,
                std::string_view stage, Database* db) {
  if (old_uid.empty()) {
    new_uid.clear();
    return 1;
  }
  return Change(old_uid, mod_type, new_uid, stage, db, true);
}

int ChangeUIDBack(std::string_view new_uid, std::string& old_uid, std::string_view stage,
                  std::string_view mod_type, Database* given) {
  if (new_uid.empty()) {
    old_uid.clear();
    return 1;
  }
  if (!KeysFit(new_uid, stage, "ChangeUIDBack")) return 0;
  Connection connection(given);
  Database* db = connection.get();
  if (!db) {
    DebugSink.Printf("***ChangeUIDBack: Unable to connect to SQL\n");
    return 0;
  }
  std::string where = "NewUID = " + Literal(new_uid, *db);
  if (!mod_type.empty())
    where += " AND MODType = " + Literal(mod_type.substr(0, kMaxModTypeLength), *db);
  bool no_stage = false;
  if (!QueryColumn(*db, "OldUID", where + " AND Stage = " + Literal(StageOrEmpty(stage), *db),
                   where, no_stage)) {
    DebugSink.Printf("***ChangeUIDBack: Unable to query UIDMODS table\n");
    return 0;
  }
  char buffer[256] = {};
  long long length = 0;
  if (!db->BindField(1, kBindText, buffer, sizeof buffer, &length)) {
    DebugSink.Printf("***ChangeUIDBack: Unable to bind field of UIDMODS table\n");
    return 0;
  }
  if (!db->NextRecord()) {
    DebugSink.Printf("***ChangeUIDBack: Unable to locate new UID\n");
    return 0;
  }
  old_uid = std::string(text::TrimRight(buffer, " "));
  const std::string n(new_uid);
  DebugSink.Printf("OldUID = %s, NewUID = %s\n", old_uid.c_str(), n.c_str());
  return 1;
}

int DeleteUIDChanges(std::string_view mod_type) {
  Database db;
  if (!OpenImageDatabase(db)) {
    DebugSink.Printf("***DeleteUIDChanges: Unable to connect to SQL\n");
    return 0;
  }
  const std::string where = "MODType = " + Literal(mod_type.substr(0, kMaxModTypeLength), db);
  if (DeleteUIDModsRows(db, where)) {
    // The ring must not hand out the mappings just deleted; it is only a cache, so all of it
    // goes rather than a search for the rows' keys.
    UIDChangeCache::Instance().Clear();
    return 1;
  }
  DebugSink.Printf("***DeleteUIDChanges: Unable to delete records drom UIDMODS table\n");
  return 0;
}

int DeleteUIDModsRows(Database& db, std::string_view where) {
  const bool one_at_a_time = db.DeletesFirstMatchOnly();
  // The dBase engine marks one matching record per delete: repeat while one is left.
  for (;;) {
    if (!db.DeleteRecord(kTable, where)) return 0;
    if (!one_at_a_time) return 1;
    char buffer[256] = {};
    long long length = 0;
    if (!db.Query(kTable, "OldUID", where) ||
        !db.BindField(1, kBindText, buffer, sizeof buffer, &length) || !db.NextRecord())
      return 1;
  }
}

}  // namespace tarvo
