// dBase III table files: one table per file, a 32-byte header, one 32-byte
// descriptor per field ended by 0x0D, then fixed-length records (a deletion
// byte, ' ' or '*', and the fields without separators) and a closing 0x1A.
//
// All numbers in the file are little-endian and read and written byte by
// byte. The system places records after 32 x fields + 33 header bytes,
// whatever length the header stores, and computes the record length from the
// field widths.
//
// The operations return 0 (or a positive value) for success and a negative
// code for failure; they print nothing except the system's reason when an
// open fails unexpectedly. Several handles, in several threads, may have one
// file open: they coordinate through the record locks of dbase_lock.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

enum DBaseCode : int {
  kDBaseNotFound = -2,
  kDBaseCannotCreate = -4,
  kDBaseCannotResize = -5,
  kDBaseTooManyFields = -12,
  kDBaseTooManyFiles = -13,
  kDBaseAccessDenied = -14,
  kDBaseOpenFailed = -15,
  kDBaseBadRecordNumber = -17,
  kDBaseShortHeader = -18,
  kDBaseHeaderWriteFailed = -19,
  kDBaseShortRead = -20,
  kDBaseShortWrite = -21,
  kDBaseReadOnly = -28,
  kDBaseBadHeaderLength = -30,
  kDBaseOutOfMemory = -31,
  kDBaseCannotLock = -32,  // the lock over the whole file was not granted
  kDBaseTruncateTooLarge = 5,
};

inline constexpr int kDBaseMaxFields = 99;
inline constexpr long long kDBaseMaxRecordBytes = 2147418112;

struct DBaseField {
  std::string name;  // upper case, at most 10 characters
  char type = 'C';
  int width = 0;
  int offset = 0;  // from the start of the record (the deletion byte is 0)
};

// The handle of one open table. It owns its file; destroying it closes the
// table as dbase_close does.
struct DBaseFile {
  DBaseFile() = default;
  DBaseFile(const DBaseFile&) = delete;
  DBaseFile& operator=(const DBaseFile&) = delete;
  ~DBaseFile();

  uint32_t RecordCount() const;
  void SetRecordCount(uint32_t count);
  uint32_t ChangeCounter() const;
  void SetChangeCounter(uint32_t value);
  int FieldIndex(std::string_view name) const;  // case-blind; -1 when absent

  std::FILE* File = nullptr;
  long long FilePosition = -1;  // record number at the file pointer; -1 unknown
  int RecordLength = 0;
  int HeaderLength = 0;
  int FieldCount = 0;
  int Modified = 0;
  int LockFirst = 0;
  int LockCount = 0;
  int Shared = 0;
  int ReadOnly = 0;
  std::string Decoded;  // deletion byte, then each field's text and a zero byte
  long long DecodedNumber = -1;
  std::string Raw;  // the record as it stands in the file
  long long RawNumber = -1;
  std::string FileName;
  int Slot = 0;
  long long AllTablesRecords = 0;
  int IndexFactor = 0;
  unsigned char Header[32] = {};
  std::vector<unsigned char> Descriptors;  // as read, 0x0D included
  std::vector<DBaseField> Fields;
};

using DBaseHandle = std::unique_ptr<DBaseFile>;

int dbase_open(const std::string& path, DBaseHandle& out);
// Writes the header and end byte of a changed table, releases its locks and
// closes it.
void dbase_close(DBaseHandle handle);
// Reads record n; texts[i] points into the handle until its next read.
// 1 deleted, 0 live; negative on failure.
int dbase_read_record(DBaseFile& table, long long n, std::vector<std::string_view>& texts);
// Writes record n (n equal to the record count appends); a null text keeps
// its field.
int dbase_write_record(DBaseFile& table, long long n,
                       const std::vector<std::optional<std::string>>& texts, bool deleted);
void dbase_seek_record(DBaseFile& table, long long n);
void dbase_reread_header(DBaseFile& table);
int dbase_write_header(DBaseFile& table);
void dbase_stamp_date(DBaseFile& table);
// Both hold the lock over the whole file for all of their work, and do nothing without it
// (kDBaseCannotLock).
int dbase_truncate(DBaseFile& table, long long n);
// Removes the records marked deleted.
int dbase_pack(DBaseFile& table);
// Creates a table from specs "NAME:C64"; the new table is opened again.
int dbase_create(const std::string& path, const std::vector<std::string>& specs, DBaseHandle& out);
// A new, empty table with the structure of `model`; null on failure.
DBaseHandle dbase_create_like(const std::string& path, const DBaseFile& model);

// Reads at `offset` up to `size` bytes; the number read (0 on failure).
long long DBaseReadSome(std::FILE* file, long long offset, void* data, size_t size);
// Reads at `offset` exactly `size` bytes (false on a short read).
bool DBaseReadAt(std::FILE* file, long long offset, void* data, size_t size);

}  // namespace tarvo
