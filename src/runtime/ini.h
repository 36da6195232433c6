// Reading dicom.ini: the one routine through which every setting of the program is read.
//
// A file is parsed once into a table and kept until its modification time (in nanoseconds), size
// or inode changes; that is checked at most once per second of the clock, and ResetIniCache
// forces it. A key that the file lacks is answered with the caller's default, and that default
// sticks: later reads of the same section and key get it too, whatever default they pass, until
// the file changes. (The database layout depends on this: the first reader of TruncateFieldNames
// decides the value every later reader sees.) A file that cannot be read gives the default and
// nothing sticks, so the next read tries the file again.
//
// All functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvo {

// `size` value that asks for the whole value, however long.
inline constexpr std::size_t kIniWhole = std::numeric_limits<std::size_t>::max();

// The value of `key` in `section` of the ini file `file`, or `fallback` when absent. Section and
// key names compare without regard to the case of A to Z. `size` acts as the caller's buffer
// size: the result holds at most size - 1 characters (size 0 gives an empty text); a value from
// the file that does not fit is cut and "***Ini file item '%s:%s' trucated" goes to ConsoleSink.
// The cache always keeps the whole value, so a cut for one caller never reaches another.
std::string GetIniString(std::string_view section, std::string_view key, std::string_view fallback,
                         const std::string& file, std::size_t size = kIniWhole);

// GetIniString read as a number setting (IniSettingNumber).
int GetIniInt(std::string_view section, std::string_view key, std::string_view fallback,
              const std::string& file);

// Makes the next read of every file look at the file again and drop sticky defaults.
void ResetIniCache();

// A setting's text as a number: leading blanks and one sign allowed, digits up to the first
// other character, no digits gives 0; values beyond the 32-bit range are held at its ends.
int IniNumber(std::string_view text);

// A number setting's value: IniNumber of `value`, or of `fallback` when `value` holds no number
// (it is not empty and no digits follow its leading blanks and sign, as in "yes"). So a word
// written where a number belongs leaves the setting at its default instead of making it 0.
int IniSettingNumber(std::string_view value, std::string_view fallback);

// Whether IniSettingNumber takes `value` itself: empty, or digits after leading blanks and sign.
bool IniHoldsNumber(std::string_view value);

// One line of an ini text as the reader takes it, for a caller that wants to know more than the
// values (the start-up's check of dicom.ini). `section` is the lower-cased section the line lies
// in (empty before the first header), or for kSection the one it opens.
struct IniLine {
  enum class Kind {
    kComment,        // empty, or starting with a blank or ';'
    kSection,        // "[name]..."
    kBrokenSection,  // '[' without ']': changes nothing
    kKey,            // any other line; without '=' a key with an empty value
  };
  Kind kind = Kind::kComment;
  int number = 0;         // from 1
  std::string_view text;  // the line without its end
  std::string section;
  bool in_section = false;  // a header came before: IniTable keeps kKey lines only then
  std::string_view key;     // kKey: without trailing blanks and tabs
  std::string_view value;   // kKey: trimmed, one pair of enclosing quotes removed
  bool has_equals = false;  // kKey
};

// Calls `visit` for each line of `text` in order, read by the grammar IniTable::Parse uses.
void ForEachIniLine(std::string_view text, const std::function<void(const IniLine&)>& visit);

// The parsed table of one ini text. Lines starting with a blank or ';' are comments; "[name]"
// opens a section (what follows ']' is ignored, a '[' line without ']' changes nothing, a
// section met again continues); lines before the first section belong to none. "key = value"
// lines: the key loses trailing blanks and tabs, the value leading and trailing ones, and one
// pair of enclosing double or single quotes. A line without '=' is a key with an empty value.
// The first occurrence of a key in a section wins.
class IniTable {
 public:
  static IniTable Parse(std::string_view text);

  std::optional<std::string> Find(std::string_view section, std::string_view key) const;

 private:
  // Lower-cased section -> lower-cased key -> value.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> sections_;
};

// The table the reads of `file` use now, brought up to date as a read would bring it: the same
// table for as long as the settings stand, another once the file is read again; null while the
// file cannot be read. Lets a caller keep what it works out of the settings until they change.
std::shared_ptr<const IniTable> CurrentIniTable(const std::string& file);

}  // namespace tarvo
