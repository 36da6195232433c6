/*
 * Fills the shared settings snapshot from the main section by way of tables, whose rows pair a key
 * and its fallback text with a pointer to the member that takes the value. ReadMainConfig and
 * ReadServerSettings each make a Reader and run their key lists inside one snapshot update, so a
 * whole pass comes into force at once. Keys whose value depends on another key are read by hand
 * between the tables. Scripts reach a chosen few members through separate name tables, and their
 * changes go through the same update. The current debug level lives outside the snapshot, as a
 * process-wide number plus a raise per thread.
 */
#include "runtime/settings.h"

#include <atomic>
#include <span>
#include <variant>

#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/snapshot.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

// Built on the first call, which the language makes thread-safe, so the order in which static
// objects are set up does not matter.
Snapshot<Settings>& Current() {
  static auto* current = new Snapshot<Settings>;  // never destroyed: read until exit
  return *current;
}

// How a key of the main section lands in its member.
struct Text {
  std::string Settings::*member;
  std::size_t size;
};
// Kept apart from Text because the value passes through InBaseDir, the fallback name included.
struct FileName {
  std::string Settings::*member;
};
struct Number {
  int Settings::*member;
};
using Target = std::variant<Text, FileName, Number>;

// The fallback is text for numbers too, so a default takes the same conversion as a value from the
// file. Both views must point at storage that outlasts the table, as the string literals in the
// rows do.
struct Key {
  std::string_view name;
  std::string_view fallback;
  Target target;
};

// The keys of ReadMainConfig, in reading order (Edition and the rules below are extra steps).
const Key kMainKeys[] = {
    {"TCPPort", "104", Text{&Settings::TCPPort, 64}},
    {"DebugLevel", "0", Number{&Settings::DebugLevel}},
    {"MyACRNema", "none", Text{&Settings::MyACRNema, 64}},
    {"kFactorFile", "dicom.sql", FileName{&Settings::kFactorFile}},
    {"ACRNemaMap", "acrnema.map", FileName{&Settings::ACRNemaMap}},
    {"SOPClassList", "tarvosop.lst", FileName{&Settings::SOPClassList}},
    {"UserLog", "PacsUser.log", FileName{&Settings::UserLog}},
    {"TroubleLog", "PacsTrouble.log", FileName{&Settings::TroubleLog}},
    {"SQLHost", "localhost", Text{&Settings::SQLHost, 128}},
    {"SQLServer", "", Text{&Settings::SQLServer, 128}},
    {"Username", "Administrator", Text{&Settings::Username, 128}},
    {"Password", "", Text{&Settings::Password, 128}},
    {"PatientTableName", "DICOMPatients", Text{&Settings::PatientTableName, 64}},
    {"WorkListTableName", "DICOMWorkList", Text{&Settings::WorkListTableName, 64}},
    {"StudyTableName", "DICOMStudies", Text{&Settings::StudyTableName, 64}},
    {"SeriesTableName", "DICOMSeries", Text{&Settings::SeriesTableName, 64}},
    {"ImageTableName", "DICOMImages", Text{&Settings::ImageTableName, 64}},
    {"OperatorConsole", "\\\\.\\pipe\\StoreKeepStatus", Text{&Settings::OperatorConsole, 128}},
    {"PACSName", "StoreKeep", Text{&Settings::PACSName, 128}},
    {"TruncateFieldNames", kTruncateFieldNamesDefault, Number{&Settings::TruncateFieldNames}},
    {"MaxFieldLength", "0", Number{&Settings::MaxFieldLength}},
    {"DoubleBackSlashToDB", "0", Number{&Settings::DoubleBackSlashToDB}},
    {"UTF8ToDB", "0", Number{&Settings::UTF8ToDB}},
    {"UTF8FromDB", "0", Number{&Settings::UTF8FromDB}},
    {"UseEscapeStringConstants", "0", Number{&Settings::UseEscapeStringConstants}},
    {"FixPhilips", "0", Number{&Settings::FixPhilips}},
    {"AllowEmptyPatientID", "0", Number{&Settings::AllowEmptyPatientID}},
    {"FixKodak", "0", Number{&Settings::FixKodak}},
};

// Read after WorkListReturnsISO_IR_100, in this order.
const Key kMainKeysAfterCharset[] = {
    {"QueriesReturnISO_IR", "0", Number{&Settings::QueriesReturnISO_IR}},
    {"EnableComputedFields", "0", Number{&Settings::EnableComputedFields}},
    {"FileCompressMode", "0", Number{&Settings::FileCompressMode}},
    {"PatientQuerySortOrder", "", Text{&Settings::PatientQuerySortOrder, 256}},
    {"SeriesQuerySortOrder", "", Text{&Settings::SeriesQuerySortOrder, 256}},
    {"StudyQuerySortOrder", "", Text{&Settings::StudyQuerySortOrder, 256}},
    {"ImageQuerySortOrder", "", Text{&Settings::ImageQuerySortOrder, 256}},
    {"AllowTruncate", "", Text{&Settings::AllowTruncate, 256}},
};

// The keys of ReadServerSettings after the three that it reads first.
const Key kServerKeysTail[] = {
    {"StorageFailedErrorCode", "272", Number{&Settings::StorageFailedErrorCode}},
    {"TCPIPTimeOut", "300", Number{&Settings::TCPIPTimeOut}},
    {"FailHoldOff", "60", Number{&Settings::FailHoldOff}},
    {"RetryDelay", "100", Number{&Settings::RetryDelay}},
    {"QueueSize", "128", Number{&Settings::QueueSize}},
    {"ForwardCollectDelay", "600", Number{&Settings::ForwardCollectDelay}},
};

// LossyQuality lands in a member of another name: key look-ups know it as LossyQuality, while
// scripts reach the same number as gJpegQuality.
const Key kServerKeysLast[] = {
    {"CacheVirtualData", "1", Number{&Settings::CacheVirtualData}},
    {"PadAEWithZeros", "0", Number{&Settings::PadAEWithZeros}},
    {"LossyQuality", "95", Number{&Settings::gJpegQuality}},
    {"MaxAssociationsPerAddress", "256", Number{&Settings::MaxAssociationsPerAddress}},
};

// Fixes the section and the file name for one pass, so every key of the pass is looked up in the
// same place.
class Reader {
 public:
  explicit Reader(std::string section) : section_(std::move(section)), file_(ConfigFile()) {}

  std::string Get(std::string_view key, std::string_view fallback, std::size_t size = kIniWhole) {
    return GetIniString(section_, key, fallback, file_, size);
  }

  void Apply(const Key& key, Settings& s) {
    std::visit(
        [&](const auto& target) {
          using T = std::decay_t<decltype(target)>;
          // The choice has to be made at compile time: the lambda is instantiated for each kind of
          // target, and assigning a text to an int member would not compile.
          if constexpr (std::is_same_v<T, Text>) {
            s.*target.member = Get(key.name, key.fallback, target.size);
          } else if constexpr (std::is_same_v<T, FileName>) {
            s.*target.member = InBaseDir(Get(key.name, key.fallback, 256));
          } else {
            s.*target.member = IniSettingNumber(Get(key.name, key.fallback), key.fallback);
          }
        },
        key.target);
  }

 private:
  std::string section_;
  std::string file_;
};

// The code is the table position plus one, so the order of the names matters: Magnatura at index 2
// gives 3. An unknown name gives 1, the same as Grovella.
int EditionCodeOf(std::string_view edition) {
  static constexpr std::string_view kEditions[] = {"Grovella", "Solvenda", "Magnatura"};
  for (std::size_t i = 0; i < std::size(kEditions); ++i) {
    if (text::EqualsNoCase(edition, kEditions[i])) return int(i) + 1;
  }
  return 1;
}

void ReadMainKeys(Reader& reader, Settings& s) {
  s.Edition = reader.Get("Edition", "Grovella", 64);
  s.EditionCode = EditionCodeOf(s.Edition);
  for (const Key& key : kMainKeys) reader.Apply(key, s);
  // Covers a read that yields an empty text, so this pass leaves no empty host name behind.
  if (s.SQLHost.empty()) s.SQLHost = "localhost";
  // The fallback -1 tells an absent key from a set one. A value of 1 gives character set 100 and 0
  // gives 0; only a negative number lets WorkListReturnsISO_IR decide, with 100 as its default.
  const int iso_ir_100 = IniSettingNumber(reader.Get("WorkListReturnsISO_IR_100", "-1"), "-1");
  s.WorkListReturnsISO_IR =
      iso_ir_100 < 0 ? IniSettingNumber(reader.Get("WorkListReturnsISO_IR", "100"), "100")
                     : iso_ir_100 * 100;
  for (const Key& key : kMainKeysAfterCharset) reader.Apply(key, s);
  // A mode outside 0 to 4 is replaced by 0, not moved to the nearest limit: 7 becomes 0.
  if (s.FileCompressMode < 0 || s.FileCompressMode > 4) s.FileCompressMode = 0;
  // Puts a comma after the last name as well: "A,B" becomes "A,B," and an empty list becomes ",".
  // The commas do not pile up on a re-read, because the table above has just assigned the member
  // afresh.
  s.AllowTruncate.push_back(',');
}

// An empty text for EnableReadAheadThread or WorkListMode takes the key's default.
int NumberOrDefault(Reader& reader, std::string_view key, std::string_view fallback) {
  const std::string value = reader.Get(key, fallback);
  return IniSettingNumber(value.empty() ? fallback : value, fallback);
}

void ReadServerKeys(Reader& reader, Settings& s) {
  s.EnableReadAheadThread = NumberOrDefault(reader, "EnableReadAheadThread", "1");
  s.WorkListMode = NumberOrDefault(reader, "WorkListMode", "0");
  s.ArchiveCompression = reader.Get("ArchiveCompression", "", 16);
  // Has to be read before the two compression keys below, whose default is built from it.
  s.FileCompressMode = IniSettingNumber(reader.Get("FileCompressMode", "0"), "0");
  std::string compression_default;
  // Mode 2 makes the default "n2", while mode 0 leaves it empty. A DroppedFileCompression or
  // IncomingCompression set in the file takes precedence over this default.
  if (s.FileCompressMode != 0) compression_default = "n" + std::to_string(s.FileCompressMode);
  s.DroppedFileCompression = reader.Get("DroppedFileCompression", compression_default, 16);
  s.IncomingCompression = reader.Get("IncomingCompression", compression_default, 16);
  for (const Key& key : kServerKeysTail) reader.Apply(key, s);
  // The digit ends the key name: n = 3 reads VirtualServerFor3 and VirtualServerPerSeries3 into
  // slot 3 of the two arrays. The bound must match their size of 10.
  for (int n = 0; n < 10; ++n) {
    const std::string number = std::to_string(n);
    s.VirtualServerFor[n] = reader.Get("VirtualServerFor" + number, "", 48);
    s.VirtualServerPerSeries[n] =
        IniSettingNumber(reader.Get("VirtualServerPerSeries" + number, ""), "");
  }
  for (const Key& key : kServerKeysLast) reader.Apply(key, s);
}

// Integer settings that scripts see by name.
struct IntName {
  std::string_view name;
  int Settings::*member;
};
// A row here opens a member to both reading and writing by name. The names are those of the
// members, which need not be the keys in the file.
const IntName kIntNames[] = {
    {"EnableReadAheadThread", &Settings::EnableReadAheadThread},
    {"WorkListMode", &Settings::WorkListMode},
    {"StorageFailedErrorCode", &Settings::StorageFailedErrorCode},
    {"FailHoldOff", &Settings::FailHoldOff},
    {"RetryDelay", &Settings::RetryDelay},
    {"QueueSize", &Settings::QueueSize},
    {"ForwardCollectDelay", &Settings::ForwardCollectDelay},
    {"CacheVirtualData", &Settings::CacheVirtualData},
    {"gJpegQuality", &Settings::gJpegQuality},
    {"FixKodak", &Settings::FixKodak},
    {"DoubleBackSlashToDB", &Settings::DoubleBackSlashToDB},
    {"UseEscapeStringConstants", &Settings::UseEscapeStringConstants},
    {"EnableComputedFields", &Settings::EnableComputedFields},
    {"FileCompressMode", &Settings::FileCompressMode},
    {"NoDicomCheck", &Settings::NoDicomCheck},
};

struct TextName {
  std::string_view name;
  std::string Settings::*member;
};
const TextName kTextNames[] = {
    {"DroppedFileCompression", &Settings::DroppedFileCompression},
    {"IncomingCompression", &Settings::IncomingCompression},
    {"ArchiveCompression", &Settings::ArchiveCompression},
};

// Returns a pointer into the table itself, or null when no name matches. The tables are static, so
// the pointer stays good and may be used inside a later settings edit.
template <typename Table>
auto FindName(const Table& table, std::string_view name) -> decltype(&table[0]) {
  for (const auto& entry : table) {
    if (text::EqualsNoCase(entry.name, name)) return &entry;
  }
  return nullptr;
}

// Separate from Settings::DebugLevel: reading the configuration again changes that member but not
// this level, which moves only through SetDebugLevel.
std::atomic<int> g_debug_level{0};
// Needs no atomic, since each thread has a copy of its own.
thread_local int t_debug_raise = 0;

}  // namespace

// The returned pointer shares ownership, so the values behind it stay alive after a newer snapshot
// has replaced them.
std::shared_ptr<const Settings> CurrentSettings() { return Current().Get(); }

namespace {

// The key tables of the two readers, with the keys they read outside the tables.
template <typename Visit>
bool AnyKey(Visit visit) {
  // Hands `visit` each name with a flag for keys read as numbers, and stops at the first true.
  for (const std::span<const Key> table :
       {std::span<const Key>(kMainKeys), std::span<const Key>(kMainKeysAfterCharset),
        std::span<const Key>(kServerKeysTail), std::span<const Key>(kServerKeysLast)})
    for (const Key& key : table)
      if (visit(key.name, std::holds_alternative<Number>(key.target))) return true;
  // These names and the numbers below are read by hand. FileCompressMode is also a table row; the
  // repeat does no harm, as the search ends at the first hit.
  static constexpr std::string_view kTexts[] = {"Edition", "ArchiveCompression",
                                                "DroppedFileCompression", "IncomingCompression"};
  static constexpr std::string_view kNumbers[] = {"WorkListReturnsISO_IR_100",
                                                  "WorkListReturnsISO_IR", "EnableReadAheadThread",
                                                  "WorkListMode", "FileCompressMode"};
  for (const std::string_view name : kTexts)
    if (visit(name, false)) return true;
  for (const std::string_view name : kNumbers)
    if (visit(name, true)) return true;
  return false;
}

}  // namespace

bool IsSettingsKey(std::string_view key) {
  return AnyKey([&](std::string_view name, bool) { return text::EqualsNoCase(name, key); });
}

// Goes by the type of the member, not by what the value looks like: TCPPort is kept as text, so it
// gives false.
bool IsNumberSettingsKey(std::string_view key) {
  return AnyKey(
      [&](std::string_view name, bool number) { return number && text::EqualsNoCase(name, key); });
}

void ChangeSettings(const std::function<void(Settings&)>& edit) { Current().Update(edit); }

// The section name is fetched once for both steps, so settings and devices come from the same
// section. The settings are already in force when the device read begins.
bool ReadMainConfig() {
  const std::string section = MainSection();
  Reader reader(section);
  // The edit assigns only this pass's members, so values that belong to ReadServerSettings or were
  // set by the start-up carry over.
  Current().Update([&](Settings& s) { ReadMainKeys(reader, s); });
  ReadDeviceConfig(section);
  return true;
}

void ReadServerSettings() {
  const std::string section = MainSection();
  if (section.empty()) return;
  Reader reader(section);
  Current().Update([&](Settings& s) { ReadServerKeys(reader, s); });
}

// An empty result means an unknown name, which keeps it apart from a setting whose value is 0.
std::optional<int> GetIntSetting(std::string_view name) {
  const IntName* entry = FindName(kIntNames, name);
  if (entry == nullptr) return std::nullopt;
  return (*CurrentSettings()).*(entry->member);
}

// Changes memory only. A later read of the configuration replaces the value if it covers that
// member; NoDicomCheck is read by neither pass and so keeps what was set.
bool SetIntSetting(std::string_view name, int value) {
  const IntName* entry = FindName(kIntNames, name);
  if (entry == nullptr) return false;
  ChangeSettings([&](Settings& s) { s.*(entry->member) = value; });
  return true;
}

std::optional<std::string> GetTextSetting(std::string_view name) {
  const TextName* entry = FindName(kTextNames, name);
  if (entry == nullptr) return std::nullopt;
  // The text is copied into the result before the temporary snapshot pointer is released; a
  // reference or view returned from here could dangle.
  return (*CurrentSettings()).*(entry->member);
}

bool SetTextSetting(std::string_view name, std::string_view value) {
  const TextName* entry = FindName(kTextNames, name);
  if (entry == nullptr) return false;
  // A longer text is cut without notice and the call still returns true: of 20 characters the
  // first 15 are kept.
  ChangeSettings([&](Settings& s) { s.*(entry->member) = std::string(value.substr(0, 15)); });
  return true;
}

// Relaxed order is enough because the level is a lone number that announces no other data. A
// process level of 1 and a raise of 3 give 4.
int GetDebugLevel() { return g_debug_level.load(std::memory_order_relaxed) + t_debug_raise; }
void SetDebugLevel(int level) { g_debug_level.store(level, std::memory_order_relaxed); }

// Raises add up: inside a raise of 2, a second of 1 makes 3, and its end goes back to 2. The
// object must be destroyed on the thread that made it, or the amount is taken from another
// thread's count.
ThreadDebugRaise::ThreadDebugRaise(int amount) : amount_(amount) { t_debug_raise += amount_; }
ThreadDebugRaise::~ThreadDebugRaise() { t_debug_raise -= amount_; }

}  // namespace tarvo
