// Real PostgreSQL and MariaDB servers for the tests that run on every back end. Each is
// started by tests/system/dbservers.py (in a temporary folder, on a free loopback port) the
// first time a test asks for it, and stopped when the test program's cases are done.
//
// Thread safety: any test thread may ask at any time; the start happens once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process.h"

namespace test_support {

// A name part that differs between test processes run side by side and between calls.
inline std::string UniqueSuffix() {
  static const std::string suffix =
      std::to_string(std::random_device{}()) + std::to_string(std::random_device{}());
  static std::atomic<int> counter{0};
  return suffix + "_" + std::to_string(++counter);
}

// How a started server is reached, or why it is missing (`failure` not empty).
struct ServerInfo {
  std::string host;  // host:port
  std::string database, user, password;
  std::string failure;
};

// One server, run by the helper script for the life of the test program.
class DatabaseServer {
 public:
  explicit DatabaseServer(std::string kind) : kind_(std::move(kind)) {}
  ~DatabaseServer() {
    if (process_) {
      process_->Terminate();
      (void)process_->Wait(std::chrono::seconds(30));
    }
    std::error_code ignored;
    if (!output_.empty()) std::filesystem::remove(output_, ignored);
  }
  DatabaseServer(const DatabaseServer&) = delete;
  DatabaseServer& operator=(const DatabaseServer&) = delete;

  // Starts the server on the first call; later calls return the same answer.
  const ServerInfo& Get() {
    std::call_once(started_, [this] { Start(); });
    return info_;
  }

 private:
  void Start() {
    const char* source = std::getenv("TARVO_SOURCE_DIR");
    if (!source) {
      info_.failure = "TARVO_SOURCE_DIR is not set";
      return;
    }
    output_ = std::filesystem::temp_directory_path() /
              ("tarvo_dbserver_" + kind_ + "_" + UniqueSuffix() + ".out");
    platform::ProcessOptions options;
    options.output_file = output_;
    process_ = platform::StartProcess(
        {"/usr/bin/python3", std::string(source) + "/tests/system/dbservers.py", "serve", kind_},
        options);
    if (!process_) {
      info_.failure = "cannot start the server helper";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadAnswer()) return;
      if (auto code = process_->Wait(std::chrono::milliseconds(0))) {
        info_.failure = kind_ + " helper ended with " + std::to_string(*code);
        process_.reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    info_.failure = kind_ + " did not start within 90 s";
  }

  // True once the helper has written "READY port database user password" or "FAILED ...".
  bool ReadAnswer() {
    std::ifstream in(output_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string word, port;
      words >> word;
      if (word == "READY") {
        words >> port >> info_.database >> info_.user >> info_.password;
        info_.host = "127.0.0.1:" + port;
        return true;
      }
      if (word == "FAILED") {
        info_.failure = line;
        return true;
      }
    }
    return false;
  }

  std::string kind_;
  std::once_flag started_;
  ServerInfo info_;
  std::optional<platform::Process> process_;
  std::filesystem::path output_;
};

namespace internal {

inline DatabaseServer*& ServerSlot(bool postgres) {
  static DatabaseServer* postgres_server = new DatabaseServer("postgres");
  static DatabaseServer* mariadb_server = new DatabaseServer("mariadb");
  return postgres ? postgres_server : mariadb_server;
}

// Stops both servers after the last case, while the process is still whole.
class StopServers : public ::testing::Environment {
 public:
  void TearDown() override {
    for (bool postgres : {true, false}) {
      DatabaseServer*& slot = ServerSlot(postgres);
      delete slot;
      slot = nullptr;
    }
  }
};

inline const auto* const stop_servers =
    ::testing::AddGlobalTestEnvironment(new StopServers);  // gtest owns it

}  // namespace internal

// The server of `kind` ("postgres", anything else is MariaDB), started on first use.
inline const ServerInfo& DatabaseServerInfo(const std::string& kind) {
  return internal::ServerSlot(kind == "postgres")->Get();
}

}  // namespace test_support
