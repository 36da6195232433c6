// A server folder of its own for the fuzz targets that run the program's own code paths
// (converters, commands, web requests): a copy of config/ in a fresh temporary folder whose
// dicom.ini names that folder for the image device, the temporary files and an SQLite
// database (whose tables MakeFuzzTables makes); the program's base folder is that folder, so
// whatever a fuzzed input writes under its own names lands there. The folder is removed when the
// process ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "database/database.h"
#include "database/layout.h"
#include "database/schema.h"
#include "dicomlib/data/dictionary.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace tarvo {

class FuzzSandbox {
 public:
  // Made on first use; `extra` lines are added to the main section of dicom.ini.
  static FuzzSandbox& Get(const std::string& extra = {}) {
    static FuzzSandbox* sandbox = new FuzzSandbox(extra);
    return *sandbox;
  }
  const std::filesystem::path& Folder() const { return folder_; }

 private:
  explicit FuzzSandbox(const std::string& extra) {
    const auto source = std::filesystem::path(TARVO_SOURCE_DIR) / "config";
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder_ = pattern;
    std::filesystem::copy(source, folder_, std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(folder_ / "data");
    std::filesystem::create_directories(folder_ / "temp");
    const std::string ini = (folder_ / "dicom.ini").string();
    std::stringstream text;
    text << std::ifstream(ini).rdbuf();
    std::string contents = text.str();
    const std::string keys = "[sscscp]\nMAGDevice0 = " + (folder_ / "data").string() +
                             "/\nTempDir = " + (folder_ / "temp").string() +
                             "/\nSqLite = 1\nSQLServer = " + (folder_ / "tarvo.db").string() +
                             "\n" + extra;
    const auto at = contents.find("[sscscp]\n");
    if (at == std::string::npos) std::abort();
    contents.replace(at, 9, keys + "\n");
    std::ofstream(ini, std::ios::trunc) << contents;
    tarvo::SetBaseDir(folder_.string() + "/");
    tarvo::SetConfigFile(ini);
    tarvo::SetDicomDict((folder_ / "tarvo.dic").string());
    GlobalDictionary.LoadDictionary((folder_ / "tarvo.dic").c_str());
    tarvo::ReadMainConfig();
    tarvo::ReadServerSettings();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Get().folder_, ignored);
    });
  }
  std::filesystem::path folder_;
};

// A property a target checks: its failure is a finding.
inline void Check(bool condition) {
  if (!condition) std::abort();
}

// The sandbox made, with the console and debug logs closed (a fuzzed input may write many
// lines), for LLVMFuzzerInitialize.
inline void QuietSandbox() {
  FuzzSandbox::Get();
  tarvo::ConsoleSink.Close();
  tarvo::DebugSink.Close();
}

// The tables of the sandbox's database, made from the shipped layout (targets that reach the
// database; the others need not link it).
inline void MakeFuzzTables() {
  tarvo::LoadKFactorFile((FuzzSandbox::Get().Folder() / "dicom.sql").string());
  tarvo::InitializeTables(tarvo::kSchemaWithIndexes);
}

// One open connection to the sandbox's database, kept for the whole run.
inline tarvo::Database& FuzzDatabase() {
  static tarvo::Database* db = [] {
    auto* made = new tarvo::Database(tarvo::kDatabaseSqlite);
    Check(made->Open(tarvo::CurrentSettings()->SQLServer, "", "") == 1);
    return made;
  }();
  return *db;
}

// The rows of `table`; -1 when they cannot be counted.
inline long long FuzzTableRows(tarvo::Database& db, const std::string& table) {
  if (!db.Query(table, "COUNT(*)")) return -1;
  char count[32] = {};
  long long length = 0;
  if (!db.BindField(1, tarvo::kBindText, count, sizeof count - 1, &length) || !db.NextRecord())
    return -1;
  return std::atoll(count);
}

}  // namespace tarvo
