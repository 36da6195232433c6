// The settings, log lines and debug level that the database layer reads.
//
// The layer asks for its settings (main section of dicom.ini) and writes its
// log lines only through these functions, so that tests can replace them with
// a fake and the server can point them at the configuration reader and the
// log sinks. Without an installed environment every setting has its default
// and log lines go nowhere.
//
// Install the environment before any thread uses a Database; the functions
// themselves may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarvo {

enum class DbLogTarget { kConsole, kDebug };

struct DatabaseEnvironment {
  // Value of a main-section key, or `fallback` when the key is absent.
  std::function<std::string(std::string_view key, std::string_view fallback)> setting;
  // One log line (the text carries its own line end).
  std::function<void(DbLogTarget target, std::string_view text)> log;
  // The current debug level; detail lines are written from level 4 on.
  std::function<int()> debug_level;
  // True when the process serves associations one at a time (option -b):
  // dBase index builds then run on the opening thread.
  std::function<bool()> non_threaded;
  // The SQLHost value of the server settings ("host" or "host:port").
  std::function<std::string()> sql_host;
  // DoubleBackSlashToDB, UseEscapeStringConstants and UTF8ToDB of the server
  // settings, as {double_backslash, escape_string_constants, utf8}.
  std::function<void(bool& double_backslash, bool& escape_string_constants, bool& utf8)>
      sql_text_flags;
};

// The environment of a running server: settings from the main section of
// dicom.ini, lines to ConsoleSink and DebugSink, the current debug level and
// the server settings in memory. It is in force from the start.
DatabaseEnvironment ServerDatabaseEnvironment();

// Replaces the environment. Members left empty fall back to: the default of
// every setting, no log output, debug level 0, threaded, and SQLHost and the
// text flags read through `setting`.
void SetDatabaseEnvironment(DatabaseEnvironment environment);

std::string DbSetting(std::string_view key, std::string_view fallback);
// The setting read as a decimal integer (atoi rules: leading digits, else 0).
int DbSettingInt(std::string_view key, std::string_view fallback);

void DbConsole(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DbDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
int DbDebugLevel();
bool DbNonThreaded();
std::string DbSqlHost();
void DbSqlTextFlags(bool& double_backslash, bool& escape_string_constants, bool& utf8);

// printf into a std::string.
std::string StrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarvo
