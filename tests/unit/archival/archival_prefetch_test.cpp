// What the prefetcher queues for an identifier, and PrefetchPatientData on a stored patient.
#include <sstream>

#include "archival/prefetch.h"
#include "store/save.h"
#include "store/store_fixture.h"

namespace {

using namespace tarvo;
using namespace store_test;

// A null argument leaves its element out of the object, so a case can hold any mix of the three
// keys.
std::unique_ptr<DICOMDataObject> Identifier(const char* patient, const char* study,
                                            const char* sop) {
  auto o = std::make_unique<DICOMDataObject>();
  if (patient) o->SetStringVR(0x0010, 0x0020, patient, vrtype::LO, false);
  if (study) o->SetStringVR(0x0020, 0x000D, study, vrtype::UI, false);
  if (sop) o->SetStringVR(0x0008, 0x0018, sop, vrtype::UI, false);
  return o;
}

// The cases fix the choice of entry: the blank after "12345 " is trimmed, a patient pattern such
// as "12*" is not queued but a study UID beside it is, and a SOP UID alone queues nothing.
TEST(Prefetch, EntriesOfQueriesAndRetrieves) {
  const struct {
    const char* patient;
    const char* study;
    const char* sop;
    int retrieve;
    std::optional<std::string> entry;  // kind and identifier; "" for an abort
  } cases[] = {
      {"12345 ", nullptr, nullptr, 0, "P12345"},      {"12*", "1.2.3", nullptr, 0, "S1.2.3"},
      {"12*", nullptr, nullptr, 0, std::nullopt},     {"", "", nullptr, 0, std::nullopt},
      {nullptr, nullptr, "1.2.3.4", 1, std::nullopt}, {"P1", "1.2.3", nullptr, 1, ""},
  };
  for (const auto& c : cases) {
    const auto entry = MakePrefetchEntry(*Identifier(c.patient, c.study, c.sop), c.retrieve);
    ASSERT_EQ(entry.has_value(), c.entry.has_value()) << (c.patient ? c.patient : "-");
    if (!entry) continue;
    std::string text;
    // The entry is a byte buffer whose text ends at its first zero byte, so only the part before
    // that is compared.
    for (const std::byte b : *entry) {
      if (b == std::byte{0}) break;
      text.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(text, *c.entry);
  }
  // Identifiers are cut to 64 characters.
  const std::string uid(80, '1');
  // Byte 0 holds the kind letter, so the 64 kept characters fill bytes 1 to 64 and the terminating
  // zero lands in byte 65.
  const auto cut = MakePrefetchEntry(*Identifier(nullptr, uid.c_str(), nullptr), 0);
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)[65], std::byte{0});
  EXPECT_EQ((*cut)[64], std::byte{'1'});
}

TEST(Prefetch, APatientIsReadOnceUntilAnotherComes) {
  Archive a;
  for (int n = 0; n < 3; ++n) {
    Ids ids;
    ids.sop = "1.2.3.1.1." + std::to_string(n);
    std::string path;
    ASSERT_EQ(StoreObject(a.db, MakeObject(ids), path), Saved::kNew);
  }
  const fs::path console = a.root / "console.txt";
  ConsoleSink.OnFile(console.string());
  DebugSink.OnFile(console.string());
  // The four calls read 3, 0, 0 and 3 files: the repeat is skipped, and NOBODY has no files but
  // takes the place of the remembered patient, so PAT1 is read again.
  EXPECT_EQ(PrefetchPatientData("PAT1", 0), 1);
  EXPECT_EQ(PrefetchPatientData("PAT1", 0), 1);
  EXPECT_EQ(PrefetchPatientData("NOBODY", 0), 1);
  EXPECT_EQ(PrefetchPatientData("PAT1", 0), 1);
  ConsoleSink.Close();
  DebugSink.Close();
  std::stringstream text;
  text << std::ifstream(console).rdbuf();
  const std::string log = text.str();
  std::size_t files = 0;
  // Stepping one past each hit keeps find from returning the same line for ever.
  for (std::size_t at = 0; (at = log.find("Prefetching file: ", at)) != std::string::npos; ++at)
    ++files;
  EXPECT_EQ(files, 6u) << log;
}

}  // namespace
