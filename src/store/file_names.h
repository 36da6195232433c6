// The device and file name of an object about to be stored.
//
// A known object keeps its stored device and name, so that sending it again replaces its file;
// a new one gets a device by free space (ChooseStoreDevice) and a name built from its
// identifiers by the FileNameSyntax setting: a number (0 to 12), a pattern holding '%'
// keywords (999), or a Lua expression "lua:..." (998) that the caller evaluates.
//
// Every value taken from the object or an AE title is cleaned before it becomes part of a
// name: text values by CleanFileNamePart, UIDs, the study date and AE titles by CleanUIDPart.
// A name that would leave the device folder is refused (the store then fails). Names are kept
// with '\' between levels, as the ObjectFile column holds them.
//
// Threads: any; the counter is atomic and a name handed out is reserved in this process until
// its NameChoice is destroyed, so two stores never get one name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "devices/free_space.h"

namespace tarvo {

class DICOMDataObject;
class Database;

inline constexpr int kSyntaxLua = 998;
inline constexpr int kSyntaxPattern = 999;

// The configured syntax (read once; ReloadFileNameSyntax reads again) and MaxFileNameLength.
int GetFileNameSyntax(int* max_length = nullptr);
// The FileNameSyntax text kept for syntaxes 998 and 999.
std::string FileNameSyntaxText();
// Reads FileNameSyntax and MaxFileNameLength again (tests; "read_ini:").
void ReloadFileNameSyntax();

// Cleans identifier text for a name: line ends and control bytes end it, blanks, quotes and
// * , . / : ; < > ? \ | become '_', at most 65 characters stay, trailing '_' go; nothing left
// gives "unknown". Bytes above 126 stay.
void CleanFileNamePart(std::string& text);
// Cleans a UID, date or AE title: '/', '\' and control bytes become '_'; dots stay. A result
// that is empty or only dots becomes "unknown".
void CleanUIDPart(std::string& text);

// The name counter (low 16 bits are used); the command line's file import presets it.
void SetNameCounter(std::uint32_t value);

// The extension a syntax expects of a known object's name.
std::string ExpectedExtension(int syntax);

// Whether the object's transfer syntax (0002,0010) is one of the compressed ones: present and
// none of the three uncompressed syntaxes.
bool IsCompressed(const DICOMDataObject& object);

class NameReservation;

struct NameChoice {
  NameChoice();
  ~NameChoice();
  NameChoice(NameChoice&&) noexcept;
  NameChoice& operator=(NameChoice&&) noexcept;

  std::string device;  // "MAG%d", "MIRROR%d", or the stored device of a known object
  std::string name;    // relative, '\' between levels; the Lua text for a Lua expression
  // True for an object that is stored anew (the callers' "leading folder not empty").
  bool is_new = true;
  // The name is the configured Lua expression (syntax 998), to be evaluated by the caller.
  bool lua_expression = false;
  // A known object on a device other than MAG: nothing is rewritten.
  bool not_on_mag = false;
  // The image table was read and holds no row of this SOP instance (and patient ID).
  bool row_absent = false;
  // The stored file of a known object that gets a new name (other extension): removed by the
  // caller once the new file and rows are in place.
  std::string replaced_device, replaced_name;
  std::unique_ptr<NameReservation> reservation;
};

// Chooses device and name. 1, or 0 when no device has room ("*** Out of disk space").
// `no_fallback` forbids the nearly full fallback device. `syntax` 0 means the configured one.
int GenerateFileName(DICOMDataObject& object, NameChoice& choice, bool no_fallback, int syntax,
                     std::string_view called, std::string_view calling, Database& db);

// Reserves `device`+`name` after a Lua expression gave the name (the store checks that it
// belongs to no other image). False when it is taken by another store in flight or by
// another image's row, or when that row could not be looked for (then `lookup_failed`, when
// given, is set).
bool ReserveName(NameChoice& choice, std::string_view sop, Database& db,
                 bool* lookup_failed = nullptr);

}  // namespace tarvo
