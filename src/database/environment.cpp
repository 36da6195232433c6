#include "database/environment.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace tarvo {

namespace {

std::mutex environment_lock;
std::shared_ptr<const DatabaseEnvironment> current_environment =
    std::make_shared<DatabaseEnvironment>(ServerDatabaseEnvironment());

std::shared_ptr<const DatabaseEnvironment> Environment() {
  std::lock_guard<std::mutex> hold(environment_lock);
  return current_environment;
}

std::string VStrPrintf(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return {};
  std::string text(static_cast<size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

void Log(DbLogTarget target, const std::string& text) {
  const auto environment = Environment();
  if (environment->log) environment->log(target, text);
}

}  // namespace

DatabaseEnvironment ServerDatabaseEnvironment() {
  DatabaseEnvironment environment;
  environment.setting = [](std::string_view key, std::string_view fallback) {
    return tarvo::GetMainIni(key, fallback);
  };
  environment.log = [](DbLogTarget target, std::string_view text) {
    (target == DbLogTarget::kConsole ? tarvo::ConsoleSink : tarvo::DebugSink).Write(text);
  };
  environment.debug_level = [] { return tarvo::GetDebugLevel(); };
  environment.sql_host = [] { return tarvo::CurrentSettings()->SQLHost; };
  environment.sql_text_flags = [](bool& double_backslash, bool& escape_string_constants,
                                  bool& utf8) {
    const auto settings = tarvo::CurrentSettings();
    double_backslash = settings->DoubleBackSlashToDB != 0;
    escape_string_constants = settings->UseEscapeStringConstants != 0;
    utf8 = settings->UTF8ToDB != 0;
  };
  return environment;
}

void SetDatabaseEnvironment(DatabaseEnvironment environment) {
  auto fresh = std::make_shared<const DatabaseEnvironment>(std::move(environment));
  std::lock_guard<std::mutex> hold(environment_lock);
  current_environment = std::move(fresh);
}

std::string DbSetting(std::string_view key, std::string_view fallback) {
  const auto environment = Environment();
  if (environment->setting) return environment->setting(key, fallback);
  return std::string(fallback);
}

int DbSettingInt(std::string_view key, std::string_view fallback) {
  return IniSettingNumber(DbSetting(key, fallback), fallback);
}

void DbConsole(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = VStrPrintf(format, args);
  va_end(args);
  Log(DbLogTarget::kConsole, text);
}

void DbDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = VStrPrintf(format, args);
  va_end(args);
  Log(DbLogTarget::kDebug, text);
}

int DbDebugLevel() {
  const auto environment = Environment();
  return environment->debug_level ? environment->debug_level() : 0;
}

bool DbNonThreaded() {
  const auto environment = Environment();
  return environment->non_threaded ? environment->non_threaded() : false;
}

std::string DbSqlHost() {
  const auto environment = Environment();
  if (environment->sql_host) return environment->sql_host();
  std::string host = DbSetting("SQLHost", "localhost");
  return host.empty() ? "localhost" : host;
}

void DbSqlTextFlags(bool& double_backslash, bool& escape_string_constants, bool& utf8) {
  const auto environment = Environment();
  if (environment->sql_text_flags) {
    environment->sql_text_flags(double_backslash, escape_string_constants, utf8);
    return;
  }
  double_backslash = DbSettingInt("DoubleBackSlashToDB", "0") != 0;
  escape_string_constants = DbSettingInt("UseEscapeStringConstants", "0") != 0;
  utf8 = DbSettingInt("UTF8ToDB", "0") != 0;
}

std::string StrPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VStrPrintf(format, args);
  va_end(args);
  return text;
}

}  // namespace tarvo
