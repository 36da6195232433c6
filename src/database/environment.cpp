#include "database/environment.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

std::mutex environment_lock;
std::shared_ptr<const DatabaseEnvironment> current_environment =
    std::make_shared<DatabaseEnvironment>();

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
  return std::atoi(DbSetting(key, fallback).c_str());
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

std::string StrPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VStrPrintf(format, args);
  va_end(args);
  return text;
}
