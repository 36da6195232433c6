// A temporary archive for the object store's tests: a dicom.ini with one or two MAG devices
// and a SQLite database (or the dBase engine) in a fresh folder, the shipped table layout and
// dictionary, and small objects to store.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "database/database.h"
#include "database/layout.h"
#include "database/schema.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/object.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "store/db_common.h"
#include "store/db_entry.h"
#include "store/file_names.h"
#include "store/save.h"
#include "store/upward.h"

namespace tarvo::store_test {

namespace fs = std::filesystem;

inline std::string Source() {
  const char* s = std::getenv("TARVO_SOURCE_DIR");
  return s ? s : ".";
}

struct Archive {
  // `extra` lines go into the main section.
  // Writes the configuration and reads it, before the connection is made.
  static fs::path Prepare(const std::string& extra, bool dbase) {
    static int serial = 0;
    fs::path root = fs::temp_directory_path() /
                    ("tarvo_store_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
    fs::remove_all(root);
    fs::create_directories(root / "mag0");
    fs::create_directories(root / "mag1");
    fs::create_directories(root / "db");
    std::ofstream ini(root / "dicom.ini");
    ini << "[sscscp]\n" << extra;  // the first occurrence of a key wins
    if (dbase) {
      ini << "SQLServer = " << (root / "db").string() << "/\n";
    } else {
      ini << "SqLite = 1\nSQLServer = " << (root / "db" / "t.db").string() << "\n";
    }
    ini << "MAGDevices = 2\nMAGDevice0 = " << (root / "mag0").string() << "/\n"
        << "MAGDevice1 = " << (root / "mag1").string() << "\n"
        << "MAGDeviceFullThreshHold = 0\n";
    ini.close();
    if (std::getenv("STORE_TEST_LOG")) {
      tarvo::ConsoleSink.OnStdout();
      tarvo::DebugSink.OnStdout();
    }
    tarvo::SetConfigFile((root / "dicom.ini").string());
    tarvo::ResetIniCache();
    tarvo::ReadMainConfig();
    tarvo::ReadServerSettings();
    tarvo::ReloadFileNameSyntax();
    tarvo::SetStoreUpward({});
    return root;
  }

  explicit Archive(const std::string& extra = "", bool dbase = false)
      : root(Prepare(extra, dbase)), holder(std::make_unique<tarvo::Database>()), db(*holder) {
    static bool loaded = [] {
      GlobalDictionary.LoadDictionary((Source() + "/config/tarvo.dic").c_str());
      return true;
    }();
    (void)loaded;
    tarvo::LoadKFactorFile(Source() + "/config/dicom.sql");
    EXPECT_TRUE(tarvo::OpenImageDatabase(db));
    tarvo::InitializeTables(0, db);
    db.Close();  // a fresh connection sees the new tables
    EXPECT_TRUE(tarvo::OpenImageDatabase(db));
  }
  ~Archive() {
    db.Close();
    fs::remove_all(root);
  }
  std::string Mag(int n) const { return (root / ("mag" + std::to_string(n))).string() + "/"; }

  // Rows of a table matching `where`.
  int Count(const std::string& table, const std::string& where = "") {
    tarvo::Database d;
    if (!tarvo::OpenImageDatabase(d)) return -1;
    if (!d.Query(table, table == "DICOMImages" ? "ObjectFile" : "AccessTime", where)) return -1;
    char buffer[256];
    long long length = 0;
    d.BindField(1, tarvo::kBindText, buffer, sizeof buffer, &length);
    int n = 0;
    while (d.NextRecord()) ++n;
    return n;
  }
  // One column of the first row matching `where`.
  std::string Value(const std::string& table, const std::string& column, const std::string& where) {
    tarvo::Database d;
    if (!tarvo::OpenImageDatabase(d) || !d.Query(table, column, where)) return "<failed>";
    char buffer[256] = {};
    long long length = 0;
    d.BindField(1, tarvo::kBindText, buffer, sizeof buffer, &length);
    return d.NextRecord() ? std::string(buffer) : "<none>";
  }

  fs::path root;
  std::unique_ptr<tarvo::Database> holder;
  tarvo::Database& db;
};

// Counts files below a folder (not folders), ".tmp" names apart.
inline int FileCount(const fs::path& folder, int* temps = nullptr) {
  int n = 0;
  if (temps) *temps = 0;
  if (!fs::exists(folder)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    if (e.path().extension() == ".tmp") {
      if (temps) ++*temps;
    } else {
      ++n;
    }
  }
  return n;
}

struct Ids {
  std::string patient = "PAT1", name = "Doe^John", study = "1.2.3.1", series = "1.2.3.1.1",
              sop = "1.2.3.1.1.1", modality = "CT", image = "1";
};

inline std::unique_ptr<DICOMDataObject> MakeObject(const Ids& ids = {}, int pixels = 64) {
  auto o = std::make_unique<DICOMDataObject>();
  auto ui = [&](uint16_t g, uint16_t e, const std::string& v) {
    std::string s = v;
    if (s.size() % 2) s.push_back('\0');
    o->SetStringVR(g, e, s, vrtype::UI, false);
  };
  ui(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7");
  ui(0x0008, 0x0018, ids.sop);
  o->SetStringVR(0x0008, 0x0020, "20240131", vrtype::DA);
  o->SetStringVR(0x0008, 0x0060, ids.modality, vrtype::CS);
  o->SetStringVR(0x0010, 0x0010, ids.name, vrtype::PN);
  o->SetStringVR(0x0010, 0x0020, ids.patient, vrtype::LO);
  ui(0x0020, 0x000D, ids.study);
  ui(0x0020, 0x000E, ids.series);
  o->SetStringVR(0x0020, 0x0011, "3", vrtype::IS);
  o->SetStringVR(0x0020, 0x0013, ids.image, vrtype::IS);
  if (pixels > 0) {
    std::vector<std::byte> px(static_cast<std::size_t>(pixels), std::byte{7});
    o->Push(VR::Copy(0x7FE0, 0x0010, px, vrtype::OW));
  }
  return o;
}

}  // namespace tarvo::store_test

namespace tarvo {
// Names the outcome in a failed expectation.
inline void PrintTo(Saved saved, std::ostream* out) {
  static constexpr const char* kNames[] = {"kFailed", "kRefused", "kAccepted", "kNew", "kReplaced"};
  *out << "Saved::" << kNames[static_cast<int>(saved)];
}
inline void PrintTo(RowOutcome outcome, std::ostream* out) {
  static constexpr const char* kNames[] = {"kEntered", "kRefused", "kFailed"};
  *out << "RowOutcome::" << kNames[static_cast<int>(outcome)];
}
}  // namespace tarvo

namespace tarvo::store_test {

// Stores `object` as the archive's own tools do (no nearly full fallback disk), the stored
// file's path in `path`.
inline Saved StoreObject(Database& db, std::unique_ptr<DICOMDataObject> object, std::string& path,
                         const SaveOptions& options = {.fallback_device = false}) {
  SaveResult saved = SaveToDisk(db, std::move(object), options);
  path = std::move(saved.path);
  return saved.outcome;
}

}  // namespace tarvo::store_test
