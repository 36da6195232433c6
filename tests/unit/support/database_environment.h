// Points the database layer at a test's own settings and keeps what it logs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "database/environment.h"

namespace test_support {

// The lines the database layer logged, from any thread.
class DatabaseLog {
 public:
  void Append(std::string_view text) {
    std::lock_guard<std::mutex> hold(lock_);
    text_.append(text);
  }
  std::string Text() const {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    text_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::string text_;
};

// Installs an environment in which `settings` answer (every other key gets its fallback),
// log lines go to `log`, engines run single-threaded and, when `sql_host` is not empty, it
// is the SQL host.
inline void InstallDatabaseEnvironment(std::map<std::string, std::string> settings,
                                       std::shared_ptr<DatabaseLog> log,
                                       const std::string& sql_host, int debug_level = 0) {
  tarvo::DatabaseEnvironment environment;
  environment.setting = [settings = std::move(settings)](std::string_view key,
                                                         std::string_view fallback) {
    const auto found = settings.find(std::string(key));
    return found == settings.end() ? std::string(fallback) : found->second;
  };
  environment.log = [log = std::move(log)](tarvo::DbLogTarget, std::string_view text) {
    log->Append(text);
  };
  environment.non_threaded = [] { return true; };
  environment.debug_level = [debug_level] { return debug_level; };
  if (!sql_host.empty()) environment.sql_host = [sql_host] { return sql_host; };
  tarvo::SetDatabaseEnvironment(environment);
}

}  // namespace test_support
