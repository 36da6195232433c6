/*
 * Opens, reads, writes, compacts and creates dBase tables through unbuffered stdio streams.
 * Opening turns the descriptors into field offsets and lengths, and the later record positions are
 * computed from these. Header is the handle's working copy of the first 32 bytes: the record count
 * and change counter are altered in it and reach the file when dbase_write_header runs. Raw and
 * Decoded cache one record, each with its own number, where -1 means not valid. A shared handle
 * writes a record by locking, rereading the header, changing it and writing it back before
 * unlocking; an unshared one leaves that header to its destructor.
 */
#include "database/dbase/dbase_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "database/dbase/dbase_lock.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

// Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more never lands in
// a sign bit. Bytes 2C 01 00 00 give 300.
uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A stored value of 0x8000 or more comes back negative, which the lower bound in dbase_open then
// rejects.
int16_t Get16(const unsigned char* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
}

void Put16(unsigned char* p, int v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

bool SeekTo(std::FILE* file, long long offset) {
  return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0;
}

bool WriteAt(std::FILE* file, long long offset, const void* data, size_t size) {
  return SeekTo(file, offset) && std::fwrite(data, 1, size, file) == size;
}

// Without a stdio buffer a read made under a lock fetches what other handles have written, not
// bytes kept from before the lock. setvbuf has to come before any other use of the stream.
std::FILE* OpenUnbuffered(const std::string& path, const char* mode) {
  std::FILE* file = std::fopen(path.c_str(), mode);
  if (file) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

// An older place of the change counter: folded into bytes 16..19.
void FoldChangeCounter(DBaseFile& table) {
  // Changes the header in memory only. Clearing the older place keeps a second call from
  // overwriting a counter that has moved on since.
  const uint32_t older = Get32(table.Header + 28);
  if (older != 0) {
    Put32(table.Header + 16, older);
    Put32(table.Header + 28, 0);
  }
}

// With fields of 10 and 5 bytes the header takes 97 bytes and a record 16, so record 3 starts at
// 97 + 3 * 16 = 145.
long long RecordOffset(const DBaseFile& table, long long n) {
  return static_cast<long long>(table.HeaderLength) + n * table.RecordLength;
}

// Puts the byte right behind the last record counted in Header, so the count must be up to date
// first. The write moves the file pointer, hence the unknown position.
void WriteEndByte(DBaseFile& table) {
  const unsigned char end = 0x1A;
  WriteAt(table.File, RecordOffset(table, table.RecordCount()), &end, 1);
  table.FilePosition = -1;
}

// Lays out the fields from the descriptors; false when no 0x0D ends the
// first 100 of them.
bool ParseDescriptors(DBaseFile& table) {
  table.Fields.clear();
  // Field offsets begin at 1 because byte 0 of a record is the deletion byte.
  int offset = 1;
  for (size_t at = 0; at + 1 <= table.Descriptors.size(); at += 32) {
    // The end mark is looked for only where a descriptor would start, so a 0x0D inside a
    // descriptor does not end the list.
    if (table.Descriptors[at] == 0x0D) {
      table.FieldCount = static_cast<int>(table.Fields.size());
      // After the last field the running offset equals the record length: widths 10 and 5 give 1 +
      // 10 + 5 = 16.
      table.RecordLength = offset;
      table.HeaderLength = 32 * table.FieldCount + 33;
      return true;
    }
    // A whole descriptor must be present before its type and width bytes are read; a cut-off one
    // fails the parse.
    if (table.Fields.size() >= 100 || at + 32 > table.Descriptors.size()) return false;
    DBaseField field;
    const unsigned char* d = table.Descriptors.data() + at;
    // A name may fill all 11 bytes without a closing zero, so the length is bounded.
    field.name.assign(reinterpret_cast<const char*>(d),
                      strnlen(reinterpret_cast<const char*>(d), 11));
    field.type = static_cast<char>(d[11]);
    field.width = d[16];
    field.offset = offset;
    offset += field.width;
    table.Fields.push_back(field);
  }
  return false;
}

// Rebuilds Decoded from Raw. Type C loses its trailing blanks, every other type its leading ones,
// so an N cell of "   42" becomes "42".
void Decode(DBaseFile& table) {
  table.Decoded.assign(1, table.Raw.empty() ? ' ' : table.Raw[0]);
  for (const DBaseField& field : table.Fields) {
    std::string_view bytes(table.Raw.data() + field.offset, static_cast<size_t>(field.width));
    // The text must stop at the first zero byte: PointAtTexts finds the fields by their closing
    // zeros, and a zero inside one field would shift all the fields after it.
    const size_t zero = bytes.find('\0');
    if (zero != std::string_view::npos) bytes = bytes.substr(0, zero);
    if (field.type == 'C') {
      while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
    } else {
      while (!bytes.empty() && bytes.front() == ' ') bytes.remove_prefix(1);
    }
    table.Decoded.append(bytes);
    table.Decoded.push_back('\0');
  }
}

// Walks Decoded in field order, starting behind the deletion byte. For " AB", zero, "42", zero the
// texts start at 1 and 4. The views are invalid once Decoded is rebuilt.
void PointAtTexts(const DBaseFile& table, std::vector<std::string_view>& texts) {
  texts.clear();
  size_t at = 1;
  for (size_t i = 0; i < table.Fields.size(); ++i) {
    const size_t length = std::strlen(table.Decoded.c_str() + at);
    texts.emplace_back(table.Decoded.data() + at, length);
    at += length + 1;
  }
}

// Type N is set to the right, other types to the left, and text longer than the field is cut at
// its end. In a width of 5, "42" becomes "   42" for N and "42   " for C.
void PutField(std::string& record, const DBaseField& field, std::string_view text) {
  std::string cell(static_cast<size_t>(field.width), ' ');
  if (field.type == 'N' && text.size() < cell.size())
    cell.replace(cell.size() - text.size(), text.size(), text);
  else
    cell.replace(0, std::min(text.size(), cell.size()), text.substr(0, cell.size()));
  // The cell has exactly the field's width, so the record keeps its length and the neighbouring
  // fields stay where they are.
  record.replace(static_cast<size_t>(field.offset), cell.size(), cell);
}

void Today(unsigned char* date) {
  const std::tm local = platform::LocalTimeNow();
  // tm_year counts from 1900 and tm_mon from 0: the year 2024 is 124 and is stored as 24, and
  // January is stored as 1.
  date[0] = static_cast<unsigned char>(local.tm_year % 100);
  date[1] = static_cast<unsigned char>(local.tm_mon + 1);
  date[2] = static_cast<unsigned char>(local.tm_mday);
}

}  // namespace

long long DBaseReadSome(std::FILE* file, long long offset, void* data, size_t size) {
  if (!SeekTo(file, offset)) return 0;
  return static_cast<long long>(std::fread(data, 1, size, file));
}

bool DBaseReadAt(std::FILE* file, long long offset, void* data, size_t size) {
  return SeekTo(file, offset) && std::fread(data, 1, size, file) == size;
}

uint32_t DBaseFile::RecordCount() const { return Get32(Header + 4); }
void DBaseFile::SetRecordCount(uint32_t count) { Put32(Header + 4, count); }
uint32_t DBaseFile::ChangeCounter() const { return Get32(Header + 16); }
void DBaseFile::SetChangeCounter(uint32_t value) { Put32(Header + 16, value); }

int DBaseFile::FieldIndex(std::string_view name) const {
  for (size_t i = 0; i < Fields.size(); ++i)
    if (text::EqualsNoCase(Fields[i].name, name)) return static_cast<int>(i);
  return -1;
}

DBaseFile::~DBaseFile() {
  // File is null when dbase_create_like has failed and already closed the stream itself.
  if (!File) return;
  if (Modified) {
    const bool locked = dbase_lock(*this, -1, 2147483647, 4) == 0;
    // For an unshared handle dbase_lock answers 1 rather than 0, yet its header still has to be
    // written here. A shared handle that gets no lock writes nothing; its record writes and
    // truncations have already stored their headers.
    if (locked || !Shared) {
      // Other handles may have appended since, so the file's count is fetched first; writing the
      // remembered header would undo theirs.
      if (Shared) dbase_reread_header(*this);
      dbase_stamp_date(*this);
      dbase_write_header(*this);
      WriteEndByte(*this);
    }
  }
  if (LockCount) dbase_lock(*this, 0, 0, 4);
  std::fclose(File);
  File = nullptr;
}

void dbase_seek_record(DBaseFile& table, long long n) {
  SeekTo(table.File, RecordOffset(table, n));
  table.FilePosition = n;
}

// Replaces the count and change counter in memory, so anything set there and not yet written is
// lost. Reread first and change afterwards. Field layout and lengths stay as parsed at opening.
void dbase_reread_header(DBaseFile& table) {
  DBaseReadAt(table.File, 0, table.Header, 32);
  FoldChangeCounter(table);
  table.FilePosition = -1;
}

int dbase_write_header(DBaseFile& table) {
  table.FilePosition = -1;
  return WriteAt(table.File, 0, table.Header, 32) ? 32 : 0;
}

void dbase_stamp_date(DBaseFile& table) { Today(table.Header + 1); }

int dbase_open(const std::string& path, DBaseHandle& out) {
  out.reset();
  bool read_only = false;
  std::FILE* file = OpenUnbuffered(path, "r+b");
  // Any failure but a missing file gets a second try for reading alone, and the error reported
  // below is then that of the second try.
  if (!file && errno != ENOENT) {
    file = OpenUnbuffered(path, "rb");
    read_only = file != nullptr;
  }
  if (!file) {
    switch (errno) {
      case ENOENT:
        return kDBaseNotFound;
      case EMFILE:
      case ENFILE:
        return kDBaseTooManyFiles;
      case EACCES:
        return kDBaseAccessDenied;
      default:
        std::fprintf(stderr, "dbase_open: %s\n", platform::ErrorText(errno).c_str());
        return kDBaseOpenFailed;
    }
  }
  auto table = std::make_unique<DBaseFile>();
  table->File = file;
  table->FileName = path;
  table->ReadOnly = read_only;
  // dbase_lock_header returns at once for an unshared handle, so the flag has to be set before the
  // attempt. The outcome then decides: a handle that gets no lock goes on unshared.
  table->Shared = 1;
  table->Shared = dbase_lock_header(*table) == 0;
  const bool header_read = DBaseReadAt(file, 0, table->Header, 32);
  if (table->Shared) dbase_unlock_header(*table);
  // Returning destroys the table, and its destructor closes the file. Modified is still 0 here, so
  // nothing is written to a file that failed to open as a table.
  if (!header_read) return kDBaseShortHeader;
  FoldChangeCounter(*table);
  const int stored_length = Get16(table->Header + 8);
  // The bounds leave between 32 and 3200 bytes of descriptors to read, which also keeps the resize
  // below from getting a negative size.
  if (stored_length < 64 || stored_length >= 3233) return kDBaseBadHeaderLength;
  table->Descriptors.resize(static_cast<size_t>(stored_length - 32));
  if (table->Shared && dbase_lock_header(*table) != 0) table->Shared = 0;
  const size_t got = SeekTo(file, 32)
                         ? std::fread(table->Descriptors.data(), 1, table->Descriptors.size(), file)
                         : 0;
  if (table->Shared) dbase_unlock_header(*table);
  // Only bytes really read may reach the parser, not the zero-filled rest. If the parse then
  // fails, a short read reports a short header and a full one too many fields.
  table->Descriptors.resize(got);
  if (!ParseDescriptors(*table))
    return got < static_cast<size_t>(stored_length - 32) ? kDBaseShortHeader : kDBaseTooManyFields;
  table->FilePosition = -1;
  table->Modified = 0;
  out = std::move(table);
  return 0;
}

void dbase_close(DBaseHandle handle) { handle.reset(); }

int dbase_read_record(DBaseFile& table, long long n, std::vector<std::string_view>& texts) {
  if (n < 0 || n >= static_cast<long long>(table.RecordCount())) return kDBaseBadRecordNumber;
  // The cached record may be reused only while the handle is unshared or holds a lock. dbase_lock
  // clears both record numbers, so a newly taken lock starts with a fresh read.
  const bool keep = !table.Shared || table.LockCount != 0;
  if (keep) {
    if (table.RawNumber != n) {
      table.Raw.resize(static_cast<size_t>(table.RecordLength));
      if (!DBaseReadAt(table.File, RecordOffset(table, n), table.Raw.data(), table.Raw.size())) {
        table.RawNumber = table.DecodedNumber = table.FilePosition = -1;
        return kDBaseShortRead;
      }
      table.FilePosition = n + 1;
      table.RawNumber = n;
    }
    // Checked apart from RawNumber because dbase_write_record can leave Raw current and Decoded
    // outdated; then the record is decoded again without being read.
    if (table.DecodedNumber != n) {
      Decode(table);
      table.DecodedNumber = n;
    }
  } else {
    if (dbase_lock(table, n, 1, 4) != 0) return kDBaseShortRead;
    table.Raw.resize(static_cast<size_t>(table.RecordLength));
    const bool read =
        DBaseReadAt(table.File, RecordOffset(table, n), table.Raw.data(), table.Raw.size());
    dbase_lock(table, 0, 0, 4);
    // Once the lock is gone another handle may change the record, so the next call must read it
    // again. Decoded keeps its content for the texts returned below.
    table.DecodedNumber = table.RawNumber = -1;
    table.FilePosition = read ? n + 1 : -1;
    if (!read) return kDBaseShortRead;
    Decode(table);
  }
  PointAtTexts(table, texts);
  return table.Decoded[0] == '*' ? 1 : 0;
}

int dbase_write_record(DBaseFile& table, long long n,
                       const std::vector<std::optional<std::string>>& texts, bool deleted) {
  if (n < 0 || n > static_cast<long long>(table.RecordCount())) return kDBaseBadRecordNumber;
  if (table.ReadOnly) return kDBaseReadOnly;
  bool header_locked = false;
  bool record_locked = false;
  // Gives back just the locks this call took; a lock the caller brought along stays held. Each
  // exit after the locking has to go through it.
  auto release = [&] {
    if (record_locked) dbase_lock(table, 0, 0, 4);
    if (header_locked) dbase_unlock_header(table);
  };
  if (table.Shared) {
    // A record lock starts at position n + 1, so a held range that starts at 0 covers the whole
    // file, header included.
    const bool whole_file = table.LockCount != 0 && table.LockFirst == 0;
    if (!whole_file) {
      if (dbase_lock_header(table) != 0) return kDBaseShortWrite;
      header_locked = true;
    }
    const long long old_count = table.RecordCount();
    dbase_reread_header(table);
    // An append goes behind records others have added meanwhile. If the handle remembered 10
    // records and the file now has 11, n = 10 becomes 11 instead of overwriting record 10. The
    // header lock is kept until the new count is written, so two appends cannot pick one number.
    if (n == old_count) n = table.RecordCount();
    // dbase_lock releases the handle's range before taking another, so calling it here would lose
    // a lock the caller still relies on.
    if (table.LockCount == 0) {
      if (dbase_lock(table, n, 1, 4) != 0) {
        release();
        return kDBaseShortWrite;
      }
      record_locked = true;
    }
  }
  const bool append = n == static_cast<long long>(table.RecordCount());
  std::string old_record;
  if (append) {
    // A new record starts blank, so fields with a null text or beyond the end of texts stay blank.
    table.Raw.assign(static_cast<size_t>(table.RecordLength), ' ');
    old_record.assign(table.Raw.size(), '\x01');  // differs: an append always writes
  } else {
    // When the record lock was taken above, dbase_lock has reset RawNumber, so the record is read
    // again and fields with null texts keep their current content.
    const bool cached = table.RawNumber == n && (table.LockCount != 0 || !table.Shared);
    if (!cached) {
      table.DecodedNumber = -1;
      table.Raw.resize(static_cast<size_t>(table.RecordLength));
      if (!DBaseReadAt(table.File, RecordOffset(table, n), table.Raw.data(), table.Raw.size())) {
        table.RawNumber = -1;
        release();
        return kDBaseShortRead;
      }
    }
    old_record = table.Raw;
  }
  table.RawNumber = n;
  // Set on every write: passing false for a record marked deleted brings it back.
  table.Raw[0] = deleted ? '*' : ' ';
  for (size_t i = 0; i < table.Fields.size() && i < texts.size(); ++i)
    if (texts[i]) PutField(table.Raw, table.Fields[i], *texts[i]);
  // An unchanged record is not written again, though the change counter below still goes up.
  if (table.Raw != old_record) {
    if (table.DecodedNumber == n) table.DecodedNumber = -1;
    if (!WriteAt(table.File, RecordOffset(table, n), table.Raw.data(), table.Raw.size())) {
      table.RawNumber = table.FilePosition = -1;
      release();
      return kDBaseShortWrite;
    }
    table.FilePosition = n + 1;
  }
  // The count is raised after the record is in the file, so a header written with it never counts
  // a record whose write failed.
  if (append) table.SetRecordCount(static_cast<uint32_t>(n + 1));
  table.SetChangeCounter(table.ChangeCounter() + 1);
  table.Modified = 1;
  // Other handles learn of the new count from the file, so a shared table stores its header now,
  // while the header lock is still held.
  if (table.Shared) {
    dbase_stamp_date(table);
    dbase_write_header(table);
  }
  release();
  return 0;
}

namespace {

// The lock over the whole file, as dbase_lock gives it: 0 held, 1 not needed (not shared).
bool LockWholeFile(DBaseFile& table) {
  const int code = dbase_lock(table, -1, 2147483647, 4);
  return code == 0 || code == 1;
}
void UnlockWholeFile(DBaseFile& table) { dbase_lock(table, 0, 0, 4); }

// dbase_truncate with the whole file locked by the caller.
int TruncateLocked(DBaseFile& table, long long n) {
  if (n * table.RecordLength > kDBaseMaxRecordBytes) return kDBaseTruncateTooLarge;
  const unsigned char end = 0x1A;
  // For n = 3 with a 97-byte header and 16-byte records the end byte goes to 145 and the file
  // becomes 146 bytes long.
  const long long end_at = RecordOffset(table, n);
  std::fflush(table.File);
  std::error_code error;
  if (!WriteAt(table.File, end_at, &end, 1)) return kDBaseCannotResize;
  std::fflush(table.File);
  // Works by path and not through the stream, so the end byte is written and flushed first; the
  // cut then leaves it as the last byte.
  std::filesystem::resize_file(table.FileName, static_cast<uintmax_t>(end_at + 1), error);
  if (error) return kDBaseCannotResize;
  table.SetRecordCount(static_cast<uint32_t>(n));
  // The cached record may lie behind the new end, so both caches are dropped.
  table.FilePosition = table.DecodedNumber = table.RawNumber = -1;
  table.Modified = 1;
  table.SetChangeCounter(table.ChangeCounter() + 1);
  dbase_write_header(table);
  return 0;
}

// Moves the live records down over the deleted ones; the number kept, or nullopt when a write
// failed. The whole file is locked by the caller.
std::optional<long long> CompactLocked(DBaseFile& table, long long count) {
  // Live records keep their order. With A, deleted B, C and D, C moves to 1, D to 2, and 3 is
  // returned. Since kept never passes n, a write cannot hit a record still to be read.
  const long long length = table.RecordLength;
  std::string record(static_cast<size_t>(length), ' ');
  long long kept = 0;
  // A record is written only once something before it was dropped.
  for (long long n = 0; n < count; ++n) {
    if (!DBaseReadAt(table.File, RecordOffset(table, n), record.data(), record.size())) break;
    // An end byte in place of a deletion byte stops the pass as a short read does; the number kept
    // so far becomes the new count.
    if (record[0] == 0x1A) break;
    if (record[0] == '*') continue;
    if (kept != n && !WriteAt(table.File, RecordOffset(table, kept), record.data(), record.size()))
      return std::nullopt;
    ++kept;
  }
  return kept;
}

}  // namespace

int dbase_truncate(DBaseFile& table, long long n) {
  if (table.ReadOnly) return kDBaseReadOnly;
  if (n * table.RecordLength > kDBaseMaxRecordBytes) return kDBaseTruncateTooLarge;
  if (!LockWholeFile(table)) return kDBaseCannotLock;
  const int code = TruncateLocked(table, n);
  UnlockWholeFile(table);
  return code;
}

int dbase_pack(DBaseFile& table) {
  if (table.ReadOnly) return kDBaseReadOnly;
  // One lock over the compaction and the truncation, and the record count read under it, so
  // that no record another writer appends is cut off.
  if (!LockWholeFile(table)) return kDBaseCannotLock;
  if (table.Shared) dbase_reread_header(table);
  const long long count = table.RecordCount();
  int code = 0;
  if (count != 0) {
    // Sets the end of the file right behind the counted records first, so a file that cannot be
    // resized fails here, before any record has been moved.
    if (count * table.RecordLength <= kDBaseMaxRecordBytes) code = TruncateLocked(table, count);
    if (code == 0) {
      const std::optional<long long> kept = CompactLocked(table, count);
      code = kept ? TruncateLocked(table, *kept) : kDBaseShortWrite;
    }
  }
  UnlockWholeFile(table);
  return code;
}

// Turns each spec into a 32-byte descriptor. "NAME:C64" is text of 64, "DAY:D" gets width 8,
// "FLAG:" becomes type L of width 1, and a spec without a colon type C of width 1.
int dbase_create(const std::string& path, const std::vector<std::string>& specs, DBaseHandle& out) {
  out.reset();
  if (specs.size() > static_cast<size_t>(kDBaseMaxFields)) return kDBaseTooManyFields;
  std::vector<unsigned char> descriptors;
  int record_length = 1;
  for (const std::string& spec : specs) {
    unsigned char d[32] = {};
    const size_t colon = spec.find(':');
    std::string name = spec.substr(0, std::min<size_t>(colon, 10));
    // A blank becomes a zero byte, which ends the name when it is read back: "AB CD" is found as
    // "AB".
    for (size_t i = 0; i < name.size() && i < 10; ++i)
      d[i] = name[i] == ' '
                 ? 0
                 : static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(name[i])));
    char type = 'C';
    int width = 1;
    if (colon != std::string::npos) {
      size_t at = colon + 1;
      while (at < spec.size() && spec[at] == ' ') ++at;
      type = at < spec.size()
                 ? static_cast<char>(std::toupper(static_cast<unsigned char>(spec[at])))
                 : 'L';
      if (type == 'L')
        width = 1;
      else if (type == 'D')
        width = 8;
      else
        width = std::atoi(spec.c_str() + at + 1);
    }
    // The width is stored in one byte. A missing number makes atoi return 0, which is refused here
    // before a file is created.
    if (width < 1 || width > 255) return kDBaseCannotCreate;
    d[11] = static_cast<unsigned char>(type);
    d[16] = static_cast<unsigned char>(width);
    record_length += width;
    descriptors.insert(descriptors.end(), d, d + 32);
  }
  descriptors.push_back(0x0D);
  std::FILE* file = OpenUnbuffered(path, "w+b");
  if (!file) return kDBaseCannotCreate;
  unsigned char header[32] = {};
  header[0] = 3;
  Today(header + 1);
  Put16(header + 8, static_cast<int>(32 * specs.size() + 33));
  Put16(header + 10, record_length);
  const unsigned char end = 0x1A;
  const bool written =
      std::fwrite(header, 1, 32, file) == 32 &&
      std::fwrite(descriptors.data(), 1, descriptors.size(), file) == descriptors.size() &&
      std::fwrite(&end, 1, 1, file) == 1;
  // Must be closed before dbase_open, which reads the new file back and so sets up fields, lengths
  // and sharing as for any other table.
  std::fclose(file);
  if (!written) {
    std::filesystem::remove(path);
    return kDBaseHeaderWriteFailed;
  }
  return dbase_open(path, out);
}

// The handle stays unshared, so the lock calls do nothing for it. Modified is set so that the
// destructor writes the final header and the end byte, which is not written here.
DBaseHandle dbase_create_like(const std::string& path, const DBaseFile& model) {
  std::FILE* file = OpenUnbuffered(path, "w+b");
  if (!file) return nullptr;
  auto table = std::make_unique<DBaseFile>();
  table->File = file;
  table->FileName = path;
  table->RecordLength = model.RecordLength;
  table->HeaderLength = model.HeaderLength;
  table->FieldCount = model.FieldCount;
  table->Fields = model.Fields;
  // Takes the descriptors of the counted fields alone; the model's own end mark and any bytes
  // behind it are left out, and a new mark is added.
  table->Descriptors.assign(model.Descriptors.begin(),
                            model.Descriptors.begin() + std::ptrdiff_t{32} * model.FieldCount);
  table->Descriptors.push_back(0x0D);
  std::memcpy(table->Header, model.Header, 32);
  table->SetRecordCount(0);
  table->SetChangeCounter(0);
  // The older counter place must be cleared too, or FoldChangeCounter would bring the model's
  // counter back at the next opening.
  Put32(table->Header + 28, 0);
  // The model's stored lengths may differ from the computed ones, so the computed ones go into the
  // new file.
  Put16(table->Header + 8, table->HeaderLength);
  Put16(table->Header + 10, table->RecordLength);
  Today(table->Header + 1);
  table->Modified = 1;
  // Header, descriptors and end mark take 32 + 32 x fields + 1 bytes, so the writes below leave
  // the file pointer at record 0.
  table->FilePosition = 0;
  if (std::fwrite(table->Header, 1, 32, file) != 32 ||
      std::fwrite(table->Descriptors.data(), 1, table->Descriptors.size(), file) !=
          table->Descriptors.size()) {
    std::fclose(file);
    table->File = nullptr;
    std::filesystem::remove(path);
    return nullptr;
  }
  return table;
}

}  // namespace tarvo
