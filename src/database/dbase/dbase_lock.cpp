/*
 * Keeps a process-wide table of locked ranges under one mutex. The calls on a handle turn header
 * and records into positions and wait in Enter, while dbase_lock_range tries once. A handle
 * remembers a single range in LockFirst and LockCount; the header lock is not recorded there, so
 * it can be held beside a record lock.
 */
#include "database/dbase/dbase_lock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "database/dbase/dbase_file.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

struct LockEntry {
  bool held = false;
  int first = 0;
  int last = 0;
  std::string name;  // lower case
};

struct LockTable {
  std::mutex lock;
  std::condition_variable released;
  std::array<LockEntry, 100> entries;
};

LockTable& Table() {
  static LockTable table;
  return table;
}

std::atomic<long long> patience_ms{120000};

bool Conflicts(const LockEntry& entry, const std::string& name, int first, int last) {
  if (!entry.held || entry.name != name) return false;
  // Ranges conflict unless one lies wholly before the other: 0 to 50 blocks 7 to 7, while 7 to 7
  // and 8 to 8 are free of each other.
  return !((first < entry.first && last < entry.first) ||
           (first > entry.last && last > entry.last));
}

// Under the table's lock: enters the range when nothing conflicts.
bool TryEnter(LockTable& table, const std::string& name, int first, int last) {
  LockEntry* free_entry = nullptr;
  // All entries are checked before one is filled, since a conflict may stand behind the first free
  // entry.
  for (LockEntry& entry : table.entries) {
    if (Conflicts(entry, name, first, last)) return false;
    if (!entry.held && !free_entry) free_entry = &entry;
  }
  if (!free_entry) return false;
  *free_entry = LockEntry{true, first, last, name};
  return true;
}

bool Release(LockTable& table, const std::string& name, int first, int last) {
  for (LockEntry& entry : table.entries) {
    if (entry.held && entry.first == first && entry.last == last && entry.name == name) {
      entry = LockEntry{};
      table.released.notify_all();
      return true;
    }
  }
  return false;
}

// Waits until the range can be entered or the patience runs out.
bool Enter(const std::string& file_name, int first, int last) {
  LockTable& table = Table();
  const std::string name = text::LowerAscii(file_name);
  std::unique_lock<std::mutex> hold(table.lock);
  // The wait gives up the mutex, and the predicate enters the range itself, so no other thread can
  // slip in between check and entry.
  return table.released.wait_for(hold, std::chrono::milliseconds(patience_ms.load()),
                                 [&] { return TryEnter(table, name, first, last); });
}

}  // namespace

void SetDBaseLockPatience(long long milliseconds) { patience_ms = milliseconds; }

int dbase_lock_range(const std::string& file_name, int first, int count) {
  LockTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  return TryEnter(table, text::LowerAscii(file_name), first, first + count - 1) ? 0 : 1;
}

int dbase_unlock_range(const std::string& file_name, int first, int count) {
  LockTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  return Release(table, text::LowerAscii(file_name), first, first + count - 1) ? 0 : 1;
}

int dbase_lock_header(DBaseFile& table) {
  if (!table.Shared) return 1;
  if (table.LockCount != 0 && table.LockFirst == 0) return 1;
  return Enter(table.FileName, 0, 0) ? 0 : 3;
}

void dbase_unlock_header(DBaseFile& table) {
  if (!table.Shared || (table.LockCount != 0 && table.LockFirst == 0)) return;
  dbase_unlock_range(table.FileName, 0, 1);
}

int dbase_lock(DBaseFile& table, int first, int count, int) {
  if (!table.Shared) return 1;
  // Another handle may have changed the record before this lock, so nothing cached earlier counts.
  table.DecodedNumber = table.RawNumber = -1;
  // The old range goes first, or the handle would wait for itself. When 3 is returned it holds
  // nothing.
  if (table.LockCount != 0) {
    const int released = dbase_unlock_range(table.FileName, table.LockFirst, table.LockCount);
    table.LockFirst = table.LockCount = 0;
    if (released != 0) return 2;
  }
  // Keeps count + 1 within int: with header 97 and length 16 the count becomes 134217705.
  if (count == 2147483647 && table.RecordLength > 0)
    count = (2147483391 - table.HeaderLength) / table.RecordLength;
  int range_first = 0;
  int range_count = 0;
  if (first == -1) {
    range_first = 0;
    range_count = count + 1;
  } else {
    if (count == 0) return 0;
    range_first = first + 1;
    range_count = 1;
  }
  if (!Enter(table.FileName, range_first, range_first + range_count - 1)) return 3;
  table.LockFirst = range_first;
  table.LockCount = range_count;
  return 0;
}

}  // namespace tarvo
