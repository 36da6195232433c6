// The storage path on every back end: SQLite, the dBase engine, ODBC (through the SQLite
// driver), and real PostgreSQL and MariaDB servers that tests/system/dbservers.py starts for
// the life of this program.
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "store/regen.h"
#include "store/remove.h"
#include "store/save.h"
#include "store_fixture.h"

namespace {

using namespace store_test;
using namespace tarvo;

// "host:port database user password" of a server, or the reason it is missing.
struct Server {
  std::string settings, failure;
};

class DatabaseServer {
 public:
  explicit DatabaseServer(std::string kind) : kind_(std::move(kind)) {}
  ~DatabaseServer() {
    if (process_) {
      process_->Terminate();
      (void)process_->Wait(std::chrono::seconds(30));
    }
  }
  const Server& Get() {
    std::call_once(started_, [this] { Start(); });
    return server_;
  }

 private:
  void Start() {
    output_ = fs::temp_directory_path() / ("tarvo_store_db_" + kind_ + std::to_string(::getpid()));
    platform::ProcessOptions options;
    options.output_file = output_;
    process_ = platform::StartProcess(
        {"/usr/bin/python3", Source() + "/tests/system/dbservers.py", "serve", kind_}, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (process_ && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(output_);
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word, port, database, user, password;
        words >> word;
        if (word == "READY") {
          words >> port >> database >> user >> password;
          server_.settings = (kind_ == "postgres" ? "Postgres = 1\n" : "Mysql = 1\n") +
                             std::string("SqLite = 0\nSQLServer = ") + database +
                             "\nSQLHost = 127.0.0.1:" + port + "\nUsername = " + user +
                             "\nPassword = " + password + "\n";
          return;
        }
        if (word == "FAILED") {
          server_.failure = line;
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server_.failure = kind_ + " did not start";
  }
  std::string kind_;
  std::once_flag started_;
  Server server_;
  std::optional<platform::Process> process_;
  fs::path output_;
};

DatabaseServer* ServerOf(const std::string& kind) {
  static auto* postgres = new DatabaseServer("postgres");
  static auto* mariadb = new DatabaseServer("mariadb");
  return kind == "postgres" ? postgres : mariadb;
}

class Stop : public ::testing::Environment {
 public:
  void TearDown() override {
    delete ServerOf("postgres");
    delete ServerOf("mariadb");
  }
};
const auto* const stop = ::testing::AddGlobalTestEnvironment(new Stop);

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
    const Server& server = ServerOf(kind)->Get();
    if (!server.failure.empty()) return nullptr;
    return std::make_unique<Archive>(server.settings);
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
    ASSERT_EQ(SaveToDisk(a.db, nullptr, MakeObject(Image(i % 2, i)), path, true, nullptr, 0, false),
              kStoredNew)
        << GetParam();
  ASSERT_EQ(SaveToDisk(a.db, nullptr, MakeObject(Image(0, 0)), path, true, nullptr, 0, false),
            kStoredReplaced);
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
        SaveToDisk(db, nullptr, MakeObject(Image(2 + t % 2, 10 + t * 3 + i)), p, true, nullptr, 0,
                   false);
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
