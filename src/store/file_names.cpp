/*
 * Picks the device and file name under which an object is stored. GenerateFileName first asks the
 * database where the object already lies and keeps that place if the extension still fits.
 * Otherwise it chooses a device, builds a name from the object's cleaned values by the configured
 * syntax, shortens it and tries suffixes until ReserveName accepts one. ReserveName marks the name
 * in a process-wide set before it queries the database, and the mark lasts as long as the
 * NameChoice that owns it, so callers keep that choice until the object is stored. The syntax
 * setting is cached under a lock of its own.
 */
#include "store/file_names.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>

#include "devices/device_dir.h"
#include "devices/free_space.h"
#include "dicomlib/data/element_ref.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/transfer_syntax.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "store/db_common.h"
#include "store/db_delete.h"
#include "store/remove.h"

namespace tarvo {

namespace {

// The cached name settings. `lock` guards every other field; `read` stays false until the first
// caller has filled them from the configuration.
struct SyntaxSetting {
  std::mutex lock;
  bool read = false;
  int syntax = 4;
  int max_length = 255;
  std::string text;
};

// Allocated once and never deleted, so threads that still ask for the syntax while the process
// exits don't meet a destroyed object.
SyntaxSetting& Syntax() {
  static auto* s = new SyntaxSetting;
  return *s;
}

// The caller must hold s.lock. The order of the tests decides: a '%' anywhere turns the number
// into the pattern syntax, and a leading "lua:" is tested last so that a Lua expression containing
// '%' stays Lua.
void ReadSyntax(SyntaxSetting& s) {
  s.text = GetMainIni("FileNameSyntax", "4", 256);
  s.syntax = IniNumber(s.text);
  if (s.text.find('%') != std::string::npos) s.syntax = kSyntaxPattern;
  if (s.text.rfind("lua:", 0) == 0) s.syntax = kSyntaxLua;
  s.max_length = GetMainIniInt("MaxFileNameLength", "255");
  s.read = true;
}

std::atomic<std::uint32_t> name_counter{0};

// Keeps the low 16 bits so that the value fits four hex digits: after ffff comes 0000, while the
// counter itself runs on.
unsigned TakeCounter() { return name_counter.fetch_add(1) & 0xFFFFu; }

// Names handed out and not yet stored, so that two stores in flight never share one.
std::mutex& ReservedLock() {
  static std::mutex lock;
  return lock;
}
// Holds the strings made by Key; touch it only under ReservedLock. Never deleted, because a
// NameReservation destroyed late in the process still erases its key here.
std::set<std::string>& Reserved() {
  static auto* names = new std::set<std::string>;
  return *names;
}

std::string Key(std::string_view device, std::string_view name) {
  // The database device: a MIRROR device stands for its MAG twin, as the rows record it.
  int n = 0;
  std::string d(device);
  if (DeviceKindOf(device, &n) == DeviceKind::kMIRROR) d = "MAG" + std::to_string(n);
  std::string key = d + ":";
  // Both separators become one, so that "a/b" and "a\b" on the same device count as the same name.
  for (const char c : name) key.push_back(c == '/' ? '\\' : c);
  return key;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[128];
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have had, which can exceed the buffer; the
  // minimum cuts such a text to 127 characters instead of reading past the end.
  return n > 0 ? std::string(buffer, std::min<std::size_t>(std::size_t(n), sizeof buffer - 1))
               : std::string();
}

// The identifier values of a name, cleaned.
struct Values {
  std::string image_number, series_number, series_uid, study_id, modality, study_date, study_desc,
      study_uid, sop_uid, patient_id, patient_name, image_id, called, calling;
  // The series number (S) and instance number (M) as integers for the zero-padded formats; 0 when
  // the element is absent.
  int S = 0, M = 0;
};

// An absent element yields the word "empty", so the path part never vanishes; `missing`, unless
// null, is logged then. A present but blank value is handled later by the cleaners, which make it
// "unknown". `trim_one` drops a single padding space.
std::string Value(const DICOMDataObject& object, Tag t, const char* missing, bool trim_one) {
  const VR* vr = object.GetVR(t);
  if (!vr) {
    if (missing) ConsoleSink.Printf("%s", missing);
    return "empty";
  }
  std::string v = ValueText(vr, 64);
  if (trim_one && !v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

Values ReadValues(const DICOMDataObject& object, std::string_view called,
                  std::string_view calling) {
  Values v;
  v.image_number = Value(object, tag::InstanceNumber, "No image number\n", false);
  v.M = object.GetVR(tag::InstanceNumber) ? object.GetInteger(tag::InstanceNumber) : 0;
  v.series_number = Value(object, tag::SeriesNumber, "No Series number\n", false);
  v.S = object.GetVR(tag::SeriesNumber) ? object.GetInteger(tag::SeriesNumber) : 0;
  v.series_uid = Value(object, tag::SeriesInstanceUID, "No Series UID\n", false);
  v.study_id = Value(object, tag::StudyID, nullptr, true);
  v.modality = Value(object, tag::Modality, nullptr, true);
  v.study_date = Value(object, tag::StudyDate, nullptr, true);
  v.study_desc = Value(object, tag::StudyDescription, nullptr, true);
  v.study_uid = Value(object, tag::StudyInstanceUID, "No Study UID\n", false);
  v.sop_uid = Value(object, tag::SOPInstanceUID, "No SOP UID\n", false);
  v.patient_id = Value(object, tag::PatientID, "No Patient ID\n", false);
  v.patient_name = Value(object, tag::PatientName, "No Patient Name\n", false);
  v.image_id = Value(object, tag::ImageID, nullptr, true);
  for (std::string* t : {&v.image_number, &v.series_number, &v.study_id, &v.modality, &v.study_desc,
                         &v.patient_id, &v.patient_name, &v.image_id})
    CleanFileNamePart(*t);
  // UIDs and the date go through the milder cleaner because the other one would turn the dots of a
  // UID into underscores.
  for (std::string* t : {&v.series_uid, &v.study_uid, &v.sop_uid, &v.study_date}) CleanUIDPart(*t);
  v.called = std::string(text::TrimRight(called, " "));
  v.calling = std::string(text::TrimRight(calling, " "));
  // An empty title is left empty; CleanUIDPart would turn it into "unknown".
  if (!v.called.empty()) CleanUIDPart(v.called);
  if (!v.calling.empty()) CleanUIDPart(v.calling);
  return v;
}

// Applies "[a,b]" after a keyword to the value just appended (from `start` in `name`).
void Substring(std::string_view pattern, std::size_t& i, std::string& name, std::size_t start) {
  if (i >= pattern.size() || pattern[i] != '[') return;
  const std::size_t close = pattern.find(']', i);
  const std::string inner(pattern.substr(
      i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
  // Moves the pattern position past the bracket even if the numbers turn out unusable. Without a
  // closing bracket the rest of the pattern is taken as the range.
  i = close == std::string_view::npos ? pattern.size() : close + 1;
  // With fewer than two numbers b stays -1, so "[3]" or "[]" ends at the b < a test and leaves the
  // value whole.
  int a = 0, b = -1;
  std::sscanf(inner.c_str(), "%d,%d", &a, &b);
  const int len = static_cast<int>(name.size() - start);
  // Positions count from 0 and both ends are included: "[0,3]" on "19991231" gives a = 0, b = 3
  // and keeps four characters, "1999". Limiting a to the length keeps substr from throwing when
  // the range starts beyond a short value.
  a = std::min(std::max(a, 0), len);
  b = std::min(b, len);
  if (b < a) return;
  const std::string value = name.substr(start);
  name.resize(start);
  name += value.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a) + 1);
}

// Copies the pattern to the name and replaces each %keyword. An unknown keyword loses only its
// '%': the loop goes on at the next character, so "%foo" comes out as "foo".
std::string ExpandPattern(std::string_view pattern, const Values& v, DICOMDataObject& object) {
  std::string name;
  // Taken once, so that %time and %date in one name describe the same moment.
  const std::time_t now = std::time(nullptr);
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '%') {
      name.push_back(pattern[i++]);
      continue;
    }
    ++i;
    const std::string_view rest = pattern.substr(i);
    const std::size_t start = name.size();
    struct Keyword {
      std::string_view word;
      // A function rather than a ready value, so that %counter uses up a number only when the
      // pattern names it.
      std::function<std::string()> value;
    };
    // The first word that matches as a prefix wins, so longer words must stand before their own
    // beginnings: "imageid" and "imagenum" before "image", "seriesid" and "seriesuid" before
    // "series". Matching is case-sensitive.
    const Keyword keywords[] = {
        {"name", [&] { return v.patient_name; }},
        {"id", [&] { return v.patient_id; }},
        {"modality", [&] { return v.modality; }},
        {"studyid", [&] { return v.study_id; }},
        {"studyuid", [&] { return v.study_uid; }},
        {"seriesid", [&] { return v.series_number; }},
        {"seriesuid", [&] { return v.series_uid; }},
        {"sopuid", [&] { return v.sop_uid; }},
        {"imageid", [&] { return v.image_id; }},
        {"imagenum", [&] { return v.image_number; }},
        {"image", [&] { return Printf("%06d", v.M); }},
        {"series", [&] { return Printf("%04d", v.S); }},
        {"time", [&] { return Printf("%u", static_cast<unsigned>(now)); }},
        {"date",
         [&] {
           std::tm tm{};
           localtime_r(&now, &tm);
           char buffer[16];
           std::strftime(buffer, sizeof buffer, "%Y%m%d", &tm);
           return std::string(buffer);
         }},
        {"counter", [&] { return Printf("%04x", TakeCounter()); }},
        {"calledae", [&] { return v.called; }},
        {"callingae", [&] { return v.calling; }},
        {"studydate", [&] { return v.study_date; }},
        {"studydesc", [&] { return v.study_desc; }},
    };
    bool matched = false;
    for (const auto& k : keywords) {
      if (rest.substr(0, k.word.size()) == k.word) {
        name += k.value();
        i += k.word.size();
        matched = true;
        break;
      }
    }
    // "%v" is followed by an element reference. GetTagValueText reports how many characters of it
    // were used, and the extra 1 skips the letter itself. An empty result still adds text, since
    // the cleaner makes it "unknown".
    if (!matched && !rest.empty() && (rest[0] == 'v' || rest[0] == 'V')) {
      ElementText out;
      const std::size_t used = GetTagValueText(&object, rest.substr(1), out);
      std::string value = out.text.substr(0, 64);
      CleanFileNamePart(value);
      name += value;
      i += 1 + used;
    }
    Substring(pattern, i, name, start);
  }
  return name;
}

// The name of a new object by syntax, with its leading folder.
std::string NameBySyntax(int syntax, const Values& v, DICOMDataObject& object,
                         std::string& leading) {
  const std::string N = v.patient_name, I = v.patient_id;
  const std::string N8 = N.substr(0, 8), I8 = I.substr(0, 8), I16 = I.substr(0, 16),
                    I32 = I.substr(0, 32);
  const unsigned T = static_cast<unsigned>(std::time(nullptr));
  // Builds names that stay apart by time and counter. With S = 2, M = 15, T = 1700000000 and C =
  // 0x2a the file part is "0002_000015_1700000000002a"; the counter separates objects named within
  // the same second.
  auto numbered = [&](const std::string& folder, bool with_uid, const char* ext) {
    leading = folder;
    const unsigned C = TakeCounter();
    return folder + "\\" + (with_uid ? v.series_uid + "_" : "") +
           Printf("%04d_%06d_%u%04x", v.S, v.M, T, C) + ext;
  };
  // These names come from the object's identifiers alone, with no time or counter, so a clash is
  // settled by the suffixes that GenerateFileName tries.
  auto uids = [&](const std::string& folder, const char* ext) {
    leading = folder;
    return folder + "\\" + v.study_uid + "\\" + v.series_uid + "\\" + v.sop_uid + ext;
  };
  switch (syntax) {
    case 1:
      return numbered(N8 + "_" + I8, false, ".v2");
    case 2:
      return numbered(N8 + "_" + I8, true, ".v2");
    case 3:
      return numbered(I16, true, ".v2");
    case 4:
      return numbered(I16, true, ".dcm");
    case 5:
      return numbered(N, true, ".v2");
    case 6:
      return uids(I32, ".v2");
    case 7:
      leading = v.study_uid;
      return v.study_uid + "\\" + v.series_uid + "\\" + v.sop_uid + ".v2";
    case 8:
      return uids(I32, ".dcm");
    case 9:
      leading = v.study_uid;
      return v.study_uid + "\\" + v.series_uid + "\\" + v.sop_uid + ".dcm";
    case 10:
      leading.clear();
      return "Images\\" + v.sop_uid + ".dcm";
    case 11:
      return uids(N, ".dcm");
    case 12:
      leading = N + "_" + I;
      return leading + "\\" + v.modality + "_" + v.study_id + "\\" + v.series_number + "\\" +
             v.sop_uid + ".dcm";
    case kSyntaxPattern:
      // `leading` stays empty here; GenerateFileName uses a fixed folder length of 1 for patterns
      // when it shortens the name.
      return ExpandPattern(FileNameSyntaxText(), v, object);
    default:
      // Any other number lands here. The name has the second but no counter, so equal numbers
      // within one second are told apart by the suffix alone.
      leading = N8 + "_" + I8;
      return leading + "\\" + Printf("%d_%d_%u.v2", v.S, v.M, T);
  }
}

bool TakesDcmForCompressed(int syntax) {
  // False for the syntaxes whose names already end in ".dcm", and for Lua, whose name isn't built
  // here. Patterns count as true.
  return !(syntax == 4 || (syntax >= 8 && syntax <= 12) || syntax == kSyntaxLua);
}

// "_1", "_2", ... before the extension.
std::string WithSuffix(const std::string& name, int n) {
  const std::size_t slash = name.find_last_of("\\/");
  std::size_t dot = name.rfind('.');
  // A dot before the last separator belongs to a folder: "1.2\file" becomes "1.2\file_1", whereas
  // "a\b.dcm" becomes "a\b_1.dcm".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = name.size();
  return name.substr(0, dot) + "_" + std::to_string(n) + name.substr(dot);
}

}  // namespace

// An object without a transfer syntax counts as uncompressed; any UID other than the three plain
// ones, even an unknown one, counts as compressed.
bool IsCompressed(const DICOMDataObject& object) {
  const VR* ts = object.GetVR(tag::TransferSyntaxUID);
  if (!ts) return false;
  const std::string uid = ValueText(ts, 64);
  const std::string_view u = text::TrimRight(uid, " ");
  return u != kImplicitLittleEndianUID && u != kExplicitLittleEndianUID &&
         u != kExplicitBigEndianUID;
}

// Owns one key in Reserved() and erases it when destroyed. Copying is forbidden because the first
// copy to go would release a name the other still relies on.
class NameReservation {
 public:
  explicit NameReservation(std::string key) : key_(std::move(key)) {}
  ~NameReservation() {
    std::lock_guard hold(ReservedLock());
    Reserved().erase(key_);
  }
  NameReservation(const NameReservation&) = delete;
  NameReservation& operator=(const NameReservation&) = delete;

 private:
  std::string key_;
};

// Defaulted here, where NameReservation is a complete type, because destroying or replacing the
// reservation needs its destructor.
NameChoice::NameChoice() = default;
NameChoice::~NameChoice() = default;
NameChoice::NameChoice(NameChoice&&) noexcept = default;
NameChoice& NameChoice::operator=(NameChoice&&) noexcept = default;

int GetFileNameSyntax(int* max_length) {
  SyntaxSetting& s = Syntax();
  std::lock_guard hold(s.lock);
  if (!s.read) ReadSyntax(s);
  if (max_length) *max_length = s.max_length;
  return s.syntax;
}

// Returns a copy made under the lock, since a reload may replace the text at any time.
std::string FileNameSyntaxText() {
  SyntaxSetting& s = Syntax();
  std::lock_guard hold(s.lock);
  if (!s.read) ReadSyntax(s);
  return s.text;
}

void ReloadFileNameSyntax() {
  SyntaxSetting& s = Syntax();
  std::lock_guard hold(s.lock);
  ReadSyntax(s);
}

void CleanFileNamePart(std::string& text) {
  std::string out;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // A line break ends the value, and so does any other control character below; the listed
    // punctuation and the space become '_'. Bytes above 0x7f are kept, which is why the comparison
    // uses the unsigned value.
    if (c == '\n' || c == '\r') break;
    if (std::string_view(" \"*,./:;<>?\\|").find(ch) != std::string_view::npos) {
      out.push_back('_');
    } else if (c < '!') {
      break;
    } else {
      out.push_back(ch);
    }
    if (out.size() == 65) break;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  // Trailing underscores are gone by now, so "A/B: " has become "A_B" and a value of punctuation
  // alone is empty. The fallback keeps the path part from being blank.
  text = out.empty() ? "unknown" : out;
}

void CleanUIDPart(std::string& text) {
  for (char& ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) ch = '_';
  }
  // Catches the empty value as well as "." and "..", which in a path would mean a folder step
  // instead of a name.
  if (text.find_first_not_of('.') == std::string::npos) text = "unknown";
}

void SetNameCounter(std::uint32_t value) { name_counter.store(value); }

// The extension a stored name is compared with. For a pattern it is the text from its last dot; an
// empty result makes GenerateFileName accept whatever extension the stored file has.
std::string ExpectedExtension(int syntax) {
  if (syntax == 4 || (syntax >= 8 && syntax <= 12) || syntax == kSyntaxLua) return ".dcm";
  if (syntax == kSyntaxPattern) {
    const std::string text = FileNameSyntaxText();
    const std::size_t dot = text.rfind('.');
    return dot == std::string::npos ? std::string() : text.substr(dot);
  }
  return ".v2";
}

bool ReserveName(NameChoice& choice, std::string_view sop, Database& db, bool* lookup_failed) {
  if (lookup_failed) *lookup_failed = false;
  // Must come before ReservedLock is taken: the destructor of an old reservation locks the same
  // non-recursive mutex. It also frees the name this choice held, so a retry isn't blocked by
  // itself.
  choice.reservation.reset();
  const std::string key = Key(choice.device, choice.name);
  {
    std::lock_guard hold(ReservedLock());
    // The name is claimed in memory before the query, so of two threads with the same name one
    // fails here rather than both finding it free. The lock is released before the database is
    // asked, so a slow query doesn't hold up other stores.
    if (!Reserved().insert(key).second) return false;
  }
  choice.reservation = std::make_unique<NameReservation>(key);
  int n = 0;
  DeviceKindOf(choice.device, &n);
  const NameUse use = NameBelongsToAnotherImage("MAG" + std::to_string(n), choice.name, sop, db);
  if (use == NameUse::kFree) return true;
  if (use == NameUse::kUnknown && lookup_failed) *lookup_failed = true;
  // Taken or undecided: give the name back. `lookup_failed` tells the caller which of the two it
  // was.
  choice.reservation.reset();
  return false;
}

// Returns 1 with `choice` filled in, or 0 after logging the reason. A `syntax` of 0 means the
// configured one. Only a newly built name is reserved; a kept place or a Lua expression comes back
// without a reservation.
int GenerateFileName(DICOMDataObject& object, NameChoice& choice, bool no_fallback, int syntax,
                     std::string_view called, std::string_view calling, Database& db) {
  // Also releases any name the caller's choice still held.
  choice = NameChoice();
  int max_length = 255;
  const int configured = GetFileNameSyntax(&max_length);
  if (syntax == 0) syntax = configured;

  const std::string sop = ValueText(object.GetVR(tag::SOPInstanceUID), 64);
  std::string patient = ValueText(object.GetVR(tag::PatientID), 64);
  if (!patient.empty() && patient.back() == ' ') patient.pop_back();
  std::string stored_name, stored_device;
  if (GetObjectFileAndDevice(sop, stored_name, stored_device, db, patient, {}, {},
                             &choice.row_absent)) {
    // A re-sent object goes where the first one went: without a folder for that device it is
    // refused as a new one would be, never written under a folder of some other name.
    if (text::StartsWithNoCase(stored_device, "MAG") && DeviceFolder(stored_device).empty()) {
      ConsoleSink.Printf("%s\n", NoStoreDeviceText().c_str());
      return 0;
    }
    if (!text::StartsWithNoCase(stored_device, "MAG")) {
      ConsoleSink.Printf("Cannot rewrite image that is not on MAG store\n");
      choice.device = stored_device;
      choice.name = stored_name;
      choice.not_on_mag = true;
      return 1;
    }
    const std::string expected = ExpectedExtension(syntax);
    const std::size_t dot = stored_name.rfind('.');
    // Keeps the old place unless the extension changed: "x.v2" under syntax 4, which expects
    // ".dcm", falls through to a new name.
    if (dot == std::string::npos || expected.empty() || stored_name.substr(dot) == expected) {
      choice.device = stored_device;
      choice.name = stored_name;
      choice.is_new = false;
      return 1;
    }
    // Another extension: a new name now, the old file goes once the new one is in place.
    choice.replaced_device = stored_device;
    choice.replaced_name = stored_name;
  }

  InstallOutOfSpacePurge();
  int flags = kDeviceWanted | kMirrorAllowed;
  if (no_fallback) flags |= kNoFallback;
  if (!ChooseStoreDevice(choice.device, flags)) {
    ConsoleSink.Printf("%s\n", NoStoreDeviceText().c_str());
    return 0;
  }
  if (syntax == kSyntaxLua) {
    // The choice carries the setting's text, not a file name; `lua_expression` tells the caller
    // so.
    choice.name = FileNameSyntaxText();
    choice.lua_expression = true;
    return 1;
  }
  const Values v = ReadValues(object, called, calling);
  std::string leading;
  std::string name = NameBySyntax(syntax, v, object, leading);
  if (TakesDcmForCompressed(syntax) && IsCompressed(object)) {
    const std::size_t slash = name.find_last_of("\\/");
    const std::size_t dot = name.rfind('.');
    // Cuts the extension only if the dot lies in the file part; otherwise ".dcm" is simply added.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.resize(dot);
    name += ".dcm";
  }
  // Syntaxes 998 and 999 leave the callers' one-character marker as the leading folder.
  const std::size_t L = syntax == kSyntaxPattern ? 1 : syntax == 10 ? 0 : leading.size();
  const std::size_t X = static_cast<std::size_t>(std::max(max_length, 1));
  // Keeps the leading folder with its separator and the last X characters, dropping the middle so
  // that the extension survives. With L = 3 and X = 10, "ABC\0123456789.dcm" becomes
  // "ABC\456789.dcm". The limit thus applies to the part after the folder, and a suffix added
  // below comes on top.
  if (name.size() > X + L + 1) name = name.substr(0, L + 1) + name.substr(name.size() - X);
  // Syntax 10 names are treated by the callers as those of known objects.
  choice.is_new = syntax != 10;
  // Tries the plain name, then "_1" to "_999". A name that is merely taken leads to the next one.
  for (int n = 0; n < 1000; ++n) {
    choice.name = n == 0 ? name : WithSuffix(name, n);
    bool lookup_failed = false;
    if (ReserveName(choice, sop, db, &lookup_failed)) return 1;
    // Without the database every other name would fail the same way: one query is enough.
    if (lookup_failed) {
      ConsoleSink.Printf("***No file name for %s: the database could not tell which are free\n",
                         name.c_str());
      return 0;
    }
  }
  ConsoleSink.Printf("***No free file name for %s\n", name.c_str());
  return 0;
}

}  // namespace tarvo
