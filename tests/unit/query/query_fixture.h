// A small image database on any back end for the query tests: the shipped
// table layout, a handful of patients, studies, series and images whose names
// and values hold apostrophes, underscores, percent signs and Latin-1
// letters, and the settings that point the query engines at it.
//
// PostgreSQL and MariaDB run as real servers (support/database_servers.h);
// ODBC goes through the SQLite ODBC driver.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/environment.h"
#include "database/layout.h"
#include "database/schema.h"
#include "database/sql_value.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "platform/process.h"
#include "runtime/settings.h"
#include "support/database_environment.h"
#include "support/database_servers.h"

namespace tarvo::query_test {

namespace fs = std::filesystem;

inline std::string UniqueName(const std::string& stem) {
  return stem + "_" + test_support::UniqueSuffix();
}

using test_support::ServerInfo;

// Points the database layer and the server settings at one back end.
class BackEnd {
 public:
  // kind: sqlite, dbase, odbc, postgres, mariadb. False when it cannot be
  // reached (`failure` says why).
  bool SetUp(const std::string& kind) {
    kind_ = kind;
    folder_ = fs::temp_directory_path() / UniqueName("tarvo_query_" + kind);
    fs::create_directories(folder_);
    settings_.clear();
    std::string source, user, password, host;
    if (kind == "sqlite") {
      settings_["SqLite"] = "1";
      source = (folder_ / "q.db").string();
    } else if (kind == "dbase") {
      source = folder_.string() + "/";
    } else if (kind == "odbc") {
      const fs::path ini = folder_ / "odbc.ini";
      std::ofstream(ini) << "[tarvo_query]\nDriver=SQLite3\nDatabase="
                         << (folder_ / "o.db").string() << "\nTimeout=60000\n";
      setenv("ODBCINI", ini.c_str(), 1);
      source = "tarvo_query";
    } else {
      const ServerInfo& server = test_support::DatabaseServerInfo(kind);
      if (!server.failure.empty()) {
        failure = server.failure;
        return false;
      }
      settings_[kind == "postgres" ? "Postgres" : "Mysql"] = "1";
      host = server.host;
      source = server.database;
      user = server.user;
      password = server.password;
    }
    host_ = host;
    Install({});
    tarvo::ChangeSettings([&](tarvo::Settings& s) {
      s.SQLServer = source;
      s.Username = user;
      s.Password = password;
      s.SQLHost = host.empty() ? "localhost" : host;
      s.TruncateFieldNames = 10;  // the configured default
    });
    return true;
  }

  void TearDown() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  void Install(const std::map<std::string, std::string>& extra) {
    auto settings = settings_;
    for (const auto& [key, value] : extra) settings[key] = value;
    test_support::InstallDatabaseEnvironment(settings, log_, host_);
  }

  std::string Log() { return log_->Text(); }

  const std::string& kind() const { return kind_; }
  std::string failure;

 private:
  std::string kind_, host_;
  fs::path folder_;
  std::map<std::string, std::string> settings_;
  std::shared_ptr<test_support::DatabaseLog> log_ = std::make_shared<test_support::DatabaseLog>();
};

// Loads the shipped table layout and data dictionary once.
inline bool LoadShippedLayout() {
  static const bool loaded = [] {
    const char* source = std::getenv("TARVO_SOURCE_DIR");
    return source && LoadKFactorFile(std::string(source) + "/config/dicom.sql") == 1 &&
           GlobalDictionary.LoadDictionary((std::string(source) + "/config/tarvo.dic").c_str()) ==
               1;
  }();
  return loaded;
}

struct Value {
  Tag tag;
  std::string text;
};

inline std::unique_ptr<DICOMDataObject> MakeObject(const std::vector<Value>& values) {
  auto object = std::make_unique<DICOMDataObject>();
  for (const Value& v : values) {
    const bool uid = v.tag == tag::StudyInstanceUID || v.tag == tag::SeriesInstanceUID ||
                     v.tag == tag::SOPInstanceUID || v.tag == tag::SOPClassUID;
    object->Push(VR::Text(v.tag.group, v.tag.element, v.text, 0, uid ? '\0' : ' '));
  }
  return object;
}

// Text of an element of a result record, without its pad.
inline std::string Text(const DICOMObject& record, Tag t) {
  const VR* vr = record.GetVR(t);
  if (!vr) return "<absent>";
  std::string text(vr->text());
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

}  // namespace tarvo::query_test
