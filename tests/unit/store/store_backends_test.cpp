// The storage path on every back end: SQLite, the dBase engine, ODBC (through the SQLite
// driver), and real PostgreSQL and MariaDB servers that tests/system/dbservers.py starts for
// the life of this program.
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "store/regen.h"
#include "store/remove.h"
#include "store/save.h"
#include "store_fixture.h"
#include "support/database_servers.h"

namespace {

using namespace tarvo;
using namespace store_test;

// The settings that point the archive at a started server, or null when it is missing.
std::optional<std::string> ServerSettings(const std::string& kind) {
  const test_support::ServerInfo& server = test_support::DatabaseServerInfo(kind);
  if (!server.failure.empty()) return std::nullopt;
  return (kind == "postgres" ? "Postgres = 1\n" : "Mysql = 1\n") +
         std::string("SqLite = 0\nSQLServer = ") + server.database + "\nSQLHost = " + server.host +
         "\nUsername = " + server.user + "\nPassword = " + server.password + "\n";
}

class StoreBackends : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<Archive> Make() {
    const std::string kind = GetParam();
    if (kind == "sqlite") return std::make_unique<Archive>();
    if (kind == "dbase") {
      auto archive = std::make_unique<Archive>("", true);
      // The engine refuses writes while it builds its indexes.
      for (int i = 0; i < 1000 && NumIndexing.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return archive;
    }
    if (kind == "odbc") {
      const fs::path folder =
          fs::temp_directory_path() / ("tarvo_odbc_" + std::to_string(::getpid()));
      fs::create_directories(folder);
      std::ofstream(folder / "odbc.ini")
          << "[tarvo_store]\nDriver=SQLite3\nDatabase=" << (folder / "odbc.db").string()
          << "\nTimeout=60000\n";
      ::setenv("ODBCINI", (folder / "odbc.ini").c_str(), 1);
      return std::make_unique<Archive>("SqLite = 0\nSQLServer = tarvo_store\n");
    }
    const auto settings = ServerSettings(kind);
    if (!settings) return nullptr;
    return std::make_unique<Archive>(*settings);
  }
};

Ids Image(int series, int n) {
  Ids ids;
  ids.series = "1.2.3.1." + std::to_string(series);
  ids.sop = ids.series + "." + std::to_string(n);
  ids.image = std::to_string(n);
  return ids;
}

TEST_P(StoreBackends, StoreReplaceDeleteAndRegenerate) {
  auto archive = Make();
  ASSERT_TRUE(archive) << GetParam() << " server could not start";
  Archive& a = *archive;
  std::string path;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(StoreObject(a.db, MakeObject(Image(i % 2, i)), path), Saved::kNew) << GetParam();
  ASSERT_EQ(StoreObject(a.db, MakeObject(Image(0, 0)), path), Saved::kReplaced);
  EXPECT_EQ(a.Count("DICOMImages"), 3);
  EXPECT_EQ(a.Count("DICOMSeries"), 2);
  EXPECT_EQ(a.Count("DICOMStudies"), 1);
  EXPECT_EQ(a.Count("DICOMPatients"), 1);

  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([t] {
      Database db;
      if (!OpenImageDatabase(db)) return;
      for (int i = 0; i < 3; ++i) {
        std::string p;
        StoreObject(db, MakeObject(Image(2 + t % 2, 10 + t * 3 + i)), p);
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(a.Count("DICOMImages"), 15);
  EXPECT_EQ(a.Count("DICOMSeries"), 4);
  EXPECT_EQ(a.Count("DICOMStudies"), 1);
  EXPECT_EQ(a.Count("DICOMPatients"), 1);

  EXPECT_EQ(DeleteSeries("PAT1:1.2.3.1.0", false, 0), 1);
  EXPECT_EQ(a.Count("DICOMImages"), 13);
  EXPECT_EQ(a.Count("DICOMSeries"), 3);
  EXPECT_EQ(FileCount(a.root / "mag0"), 13);

  {
    Database fresh;
    ASSERT_TRUE(OpenImageDatabase(fresh));
    InitializeTables(0, fresh);
  }
  EXPECT_EQ(RegenDevice("MAG0", false), 1);
  EXPECT_EQ(a.Count("DICOMImages"), 13);
  EXPECT_EQ(a.Count("DICOMSeries"), 3);
  EXPECT_EQ(a.Count("DICOMPatients"), 1);
}

INSTANTIATE_TEST_SUITE_P(AllBackEnds, StoreBackends,
                         ::testing::Values("sqlite", "dbase", "odbc", "postgres", "mariadb"));

}  // namespace

// The PostgreSQL and MariaDB client libraries and the ODBC driver keep allocations past
// their unloading, out of this program's reach; the store's own code is leak-checked by
// the other store tests.
extern "C" int __lsan_is_turned_off() { return 1; }
