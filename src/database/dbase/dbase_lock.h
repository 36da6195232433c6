// Advisory locks between the dBase table handles of one process.
//
// A lock covers a range of positions of one file: 0 is the header, record n
// is position n + 1, and a whole-file lock covers the header and every
// record. Two handles never hold overlapping ranges of one file (file names
// compared without regard to case). The table holds 100 entries.
//
// Taking a lock waits until the conflicting entry is released, up to a
// generous bound (then the result says "not obtained" and the caller fails
// its operation rather than going on unlocked).
#pragma once

#include <string>

namespace tarvo {

struct DBaseFile;

// One try: 0 locked, 1 refused (a conflicting entry, or no free entry).
int dbase_lock_range(const std::string& file_name, int first, int count);
// 0 released, 1 no such entry.
int dbase_unlock_range(const std::string& file_name, int first, int count);
// 0 locked; 1 nothing to do (no record locking, or a whole-file lock held);
// 3 not obtained.
int dbase_lock_header(DBaseFile& table);
void dbase_unlock_header(DBaseFile& table);
// Releases the handle's range, then locks record `first` alone, or the whole
// file for first = -1; count 0 only releases. 0 done; 1 the handle does not
// lock; 2 the released range was not in the table; 3 not obtained.
int dbase_lock(DBaseFile& table, int first, int count, int tries);

// How long a lock is waited for before giving up (milliseconds).
void SetDBaseLockPatience(long long milliseconds);

}  // namespace tarvo
