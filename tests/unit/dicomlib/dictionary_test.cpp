/*
 * Exercises the DICOM dictionary class RTC: text lines become a table ordered by tag, which is
 * searched by tag or by name and can be saved as a binary image that loads back to the same
 * entries. Fixture tests write small files into a temporary directory, load them by path and query
 * the result. Loading returns 1 when a table is taken and 0 when it is refused, whereas saving
 * returns 0 for success and 1 or 2 for failure. The parsing, round-trip, corruption and save tests
 * share kText, so editing one of its lines can shift expected counts and positions in several
 * places. The last test reads the public dictionary from disk and skips itself when that is
 * absent.
 */
#include "dicomlib/data/dictionary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dicomlib/data/object.h"
#include "dicomlib/data/util.h"
#include "platform/env.h"

namespace tarvo {

namespace {

namespace fs = std::filesystem;

// Gives a test its own scratch directory, created before the body and removed with its contents
// afterwards, so the names passed to Write can repeat between tests.
class DictionaryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test name in the path keeps different tests apart even when they run at the same time in
    // separate processes.
    dir_ = fs::temp_directory_path() /
           ("tarvo_dic_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the full path, ready for LoadDictionary. An existing file of that name is truncated,
  // which the first-use test relies on to change a file between naming and reading it.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the path is returned. Binary mode keeps the \r\n and \n endings
    // exactly as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

// Mixes the parenthesised and braced line forms with both line endings, a duplicate tag, decimal
// numbers and broken lines. A missing closing quote costs the parenthesised form its name but not
// its type, while the braced form keeps the name up to the line end.
const char kText[] =
    "# a comment line\r\n"
    "(0010,0010) VR=\"PN\" VM=\"1\" Keyword=\"PatientName\"\r\n"
    "{0x0008, 0x0016, \"UI\", \"SOPClassUID\"}\n"
    "{0x0010, 0x0010, \"LO\", \"PatientName\"}\n"  // duplicate tag, kept
    "{32736, 16, 'OW', \"  ,PixelData\"}\n"
    "{0X0009, 0x0001, \"LO\", \"Say \\\"hi\\\"\"}\n"
    "(0010,0020) VM=\"1\" Keyword=\"NoVR\"\n"
    "(0010,0030) VR=\"DA\"\n"
    "(0010,0040) VR=\"CS\" Keyword=\"Unclosed\n"
    "{0x0018, 0x0015, \"CS\", \"BodyPartExam\n"
    " (0020,000D) VR=\"UI\" Keyword=\"NotInColumnOne\"\n"
    "(50xx,0005) VR=\"US\" Keyword=\"Placeholder\"\n"
    "(0028,0010) VR=\"US\" Keyword=\"Rows\"";  // no final line end

TEST_F(DictionaryTest, ReadsBothLineFormsAndSkipsTheRest) {
  RTC dic;
  ASSERT_EQ(dic.LoadDictionary(Write("a.dic", kText).c_str()), 1);
  // Of the 13 lines, the comment, the one without a VR and the indented one are dropped, which
  // leaves 10. Both entries for (0010,0010) count.
  EXPECT_EQ(dic.Count(), 10u);
  struct Case {
    uint16_t g, e, type;
    const char* name;
  } cases[] = {
      {0x0008, 0x0016, vrtype::UI, "SOPClassUID"},
      {0x7FE0, 0x0010, vrtype::OW, "PixelData"},
      {0x0009, 0x0001, vrtype::LO, "Say \"hi\""},
      {0x0010, 0x0030, vrtype::DA, ""},
      {0x0010, 0x0040, vrtype::CS, ""},
      {0x0018, 0x0015, vrtype::CS, "BodyPartExam"},
      {0x0028, 0x0010, vrtype::US, "Rows"},
      {0x0010, 0x0020, 0, ""},
      {0x0020, 0x000D, 0, ""},
  };
  for (const Case& c : cases) {
    // Starts as junk so that an expected empty name proves the look-up wrote to the buffer,
    // including for the two tags that are not in the table.
    char name[RTC::kMaxLine + 1] = "junk";
    EXPECT_EQ(dic.GetTypeCode(c.g, c.e, name), c.type) << c.name;
    EXPECT_STREQ(name, c.name);
  }
  uint16_t pn = dic.GetTypeCode(0x0010, 0x0010);
  // Two entries share this key, and the test accepts whichever one the search lands on.
  EXPECT_TRUE(pn == vrtype::PN || pn == vrtype::LO);
  // "xx" turns into digits no real tag has: 'x' - '0' is 0x48, so 50xx is 0x54C8.
  EXPECT_EQ(dic.GetTypeCode(0x54C8, 0x0005), vrtype::US);
}

// A piece holds kMaxLine characters and is parsed as a line of its own, so whatever lies beyond it
// is lost to the entry that began there.
TEST_F(DictionaryTest, OverLongLinesAreReadInPieces) {
  std::string padding(RTC::kMaxLine, ' ');
  std::string text = "(0010,0010)" + padding + " VR=\"PN\"\n" +  // VR beyond the first piece
                     std::string(RTC::kMaxLine, '#') + "(0010,0020) VR=\"LO\"\n" +
                     "(0028,0010) VR=\"US\" Keyword=\"" + std::string(3000, 'R') + "\"\n";
  RTC dic;
  ASSERT_EQ(dic.LoadDictionary(Write("b.dic", text).c_str()), 1);
  EXPECT_EQ(dic.GetTypeCode(0x0010, 0x0010), 0);
  EXPECT_EQ(dic.GetTypeCode(0x0010, 0x0020), vrtype::LO);  // the second piece is a line
  EXPECT_EQ(dic.GetTypeCode(0x0028, 0x0010), vrtype::US);
  EXPECT_EQ(dic.GetDescription(0x0028, 0x0010), "");  // its closing quote is pieces away
}

// A table of one entry checks the search below, at and above its only key; the key is the group in
// the high 16 bits and the element in the low 16. An RTC with nothing loaded must answer look-ups
// with 0 or null, and a text file that yields no entries counts as a failed load.
TEST_F(DictionaryTest, LookUpsAtTheEdges) {
  RTC one;
  ASSERT_EQ(one.LoadDictionary(Write("one.dic", "(0010,0010) VR=\"PN\"\n").c_str()), 1);
  EXPECT_EQ(one.GetTypeCode(0x0010, 0x0010), vrtype::PN);
  EXPECT_EQ(one.GetTypeCode(0x0008, 0x0010), 0);
  EXPECT_EQ(one.GetTypeCode(0x0010, 0x0011), 0);
  EXPECT_EQ(one.Table->IndexOf(0x00100010u), 0);
  EXPECT_EQ(one.Table->IndexOf(nullptr), -1);
  RTC none;
  EXPECT_EQ(none.GetTypeCode(0x0010, 0x0010), 0);
  EXPECT_EQ(none.FindByName("PatientName"), nullptr);
  EXPECT_EQ(none.LoadDictionary(nullptr), 0);
  EXPECT_EQ(none.LoadDictionary((dir_ / "missing").c_str()), 0);
  EXPECT_EQ(none.LoadDictionary(Write("empty.dic", "# nothing\n").c_str()), 0);
}

// A dictionary named for its first use is read at the first look-up, as the file then stands,
// once, however many threads look up at that moment; a load before then replaces it.
TEST_F(DictionaryTest, LoadsOnFirstUse) {
  const std::string path = Write("later.dic", "(0010,0010) VR=\"PN\" Keyword=\"PatientName\"\n");
  RTC lazy;
  lazy.LoadOnFirstUse(path);
  EXPECT_EQ(lazy.Table, nullptr);
  Write("later.dic", "(0010,0020) VR=\"LO\" Keyword=\"PatientID\"\n");  // read as it is now
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  // The threads race for the first look-up. If one could see the table before it was filled, its
  // look-up would return 0 and the total would fall short of 8.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { found += lazy.GetTypeCode(0x0010, 0x0020) == vrtype::LO; });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(found, 8);
  EXPECT_EQ(lazy.Count(), 1u);
  EXPECT_EQ(lazy.GetTypeCode(0x0010, 0x0010), 0);

  RTC by_name;
  by_name.LoadOnFirstUse(path);
  // Searching by name triggers the pending load too, not just searching by tag.
  ASSERT_NE(by_name.FindByName("PatientID"), nullptr);

  RTC replaced;
  replaced.LoadOnFirstUse(path);
  ASSERT_EQ(replaced.LoadDictionary(Write("now.dic", "(0008,0060) VR=\"CS\"\n").c_str()), 1);
  // Puts (0010,0010) into the named file, so a late read of it would show up as PN in the look-up
  // below instead of 0.
  Write("later.dic", "(0010,0010) VR=\"PN\"\n");
  EXPECT_EQ(replaced.GetTypeCode(0x0008, 0x0060), vrtype::CS);
  EXPECT_EQ(replaced.GetTypeCode(0x0010, 0x0010), 0);  // the named file was never read
  EXPECT_EQ(replaced.Count(), 1u);
}

// A 0x or 0X prefix selects hex, otherwise digits are decimal and reading stops at the first other
// character, so "12ab" gives 12 and "x" gives 0. The result is cut to 16 bits, which turns -1 into
// 0xFFFF.
TEST(ParseDictionaryNumber, HexOrDecimal) {
  struct Case {
    const char* token;
    uint16_t value;
  } cases[] = {{"0x7fe0", 0x7FE0}, {"32736", 32736}, {"0X10", 0x10}, {"16", 16},
               {"x", 0},           {"-1", 0xFFFF},   {"12ab", 12}};
  for (const Case& c : cases) EXPECT_EQ(ParseDictionaryNumber(c.token), c.value) << c.token;
}

// The file lists (0010,0020) before (0008,0020) under the same name, so finding group 0x0008 shows
// that tag order decides, not file order. Matching is case-sensitive.
TEST_F(DictionaryTest, NamesAreFoundExactlyFirstInTagOrder) {
  RTC dic;
  dic.LoadDictionary(Write("n.dic",
                           "(0010,0020) VR=\"LO\" Keyword=\"Same\"\n"
                           "(0008,0020) VR=\"DA\" Keyword=\"Same\"\n"
                           "(0008,0060) VR=\"CS\" Keyword=\"Modality\"\n")
                         .c_str());
  // Serves as both input and output: Description holds the name to find, and a match fills in the
  // tag and type.
  _RTCElement entry;
  entry.Description = "Same";
  ASSERT_TRUE(FindDictionaryEntryByName(&dic, &entry));
  EXPECT_EQ(entry.Group, 0x0008);
  EXPECT_EQ(entry.Element, 0x0020);
  EXPECT_EQ(entry.TypeCode, vrtype::DA);
  entry.Description = "modality";
  EXPECT_FALSE(FindDictionaryEntryByName(&dic, &entry));
  // Built with these arguments, the dictionary keeps no names, so a search by name finds nothing
  // while types still resolve.
  RTC nameless(0, nullptr);
  nameless.LoadDictionary((dir_ / "n.dic").c_str());
  EXPECT_EQ(nameless.FindByName("Modality"), nullptr);
  EXPECT_EQ(nameless.GetTypeCode(0x0008, 0x0060), vrtype::CS);
}

TEST_F(DictionaryTest, SetsMissingTypesOnly) {
  RTC dic;
  dic.LoadDictionary(Write("t.dic", "(0010,0010) VR=\"PN\"\n(0010,0020) VR=\"LO\"\n").c_str());
  DICOMDataObject o;
  o.SetStringVR(tag::PatientName, "X");
  o.SetStringVR(tag::PatientID, "1", vrtype::SH);
  o.SetStringVR(tag::Modality, "CT");
  // The result counts the elements changed. Only PatientName qualifies: PatientID already has SH,
  // which stays although the dictionary says LO, and Modality is not listed.
  EXPECT_EQ(dic.SetTypeCodes(&o), 1);
  EXPECT_EQ(o.GetVR(tag::PatientName)->TypeCode, vrtype::PN);
  EXPECT_EQ(o.GetVR(tag::PatientID)->TypeCode, vrtype::SH);
  EXPECT_EQ(o.GetVR(tag::Modality)->TypeCode, 0);
  // The single-element call reports true for a listed tag even though this element already had a
  // type, and false for an unlisted one.
  EXPECT_TRUE(dic.SetTypeCode(o.GetVR(tag::PatientID)));
  EXPECT_FALSE(dic.SetTypeCode(o.GetVR(tag::Modality)));
}

TEST_F(DictionaryTest, BinaryFormRoundTrips) {
  const std::string text = Write("a.dic", kText);
  // Saves once with names and once without; types and keys must survive both ways.
  for (uint32_t keep : {1u, 0u}) {
    const std::string bin = (dir_ / ("a" + std::to_string(keep) + ".bin")).string();
    ASSERT_EQ(RTC::SaveBinaryDictionary(text.c_str(), bin.c_str(), keep), 0);
    const std::string image = Read(bin);
    ASSERT_EQ(image.substr(0, 10), "#!BinRTC\r\n");
    // The keys start at byte 1028, right after the header. The words at 32 and 36 describe the
    // names and are zero exactly when names were left out.
    EXPECT_EQ(LoadLE32(image.data() + 16), 1028u);
    EXPECT_EQ(LoadLE32(image.data() + 32) == 0, keep == 0);
    EXPECT_EQ(LoadLE32(image.data() + 36) == 0, keep == 0);
    RTC from_text, from_bin;
    from_text.LoadDictionary(text.c_str());
    ASSERT_EQ(from_bin.LoadDictionary(bin.c_str()), 1);
    ASSERT_EQ(from_bin.Count(), from_text.Count());
    for (uint32_t i = 0; i < from_text.Count(); ++i) {
      const _RTCElement& a = from_text.Table->Entries[i];
      const _RTCElement& b = from_bin.Table->Entries[i];
      EXPECT_EQ(from_text.Table->Keys[i], from_bin.Table->Keys[i]);
      EXPECT_EQ(a.TypeCode, b.TypeCode);
      // A null description and an empty one compare as equal, and with names dropped the expected
      // text is empty for every entry.
      std::string da = a.Description && keep ? a.Description : "";
      std::string db = b.Description ? b.Description : "";
      EXPECT_EQ(da, db) << i;
    }
    EXPECT_EQ(from_bin.GetTypeCode(0x7FE0, 0x0010), vrtype::OW);
  }
}

// Damages one part of a good image at a time. A refused load must leave the earlier one-entry
// table in place, hence the count of 1 after each patched header field.
TEST_F(DictionaryTest, BadBinaryImagesKeepThePreviousTable) {
  const std::string text = Write("a.dic", kText);
  const std::string bin = (dir_ / "a.bin").string();
  ASSERT_EQ(RTC::SaveBinaryDictionary(text.c_str(), bin.c_str(), 1), 0);
  const std::string good = Read(bin);
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"count past the file", 12, 0x7FFFFFFF}, {"keys disagree with count", 20, 4},
      {"entries too short", 28, 12},           {"keys past the end", 16, 0xFFFFFF00},
      {"names past the end", 36, 0x00FFFFFF},
  };
  RTC dic;
  dic.LoadDictionary(Write("keep.dic", "(0010,0010) VR=\"PN\"\n").c_str());
  for (const Case& c : cases) {
    std::string bad = good;
    StoreLE32(bad.data() + c.at, c.value);
    EXPECT_EQ(dic.LoadDictionary(Write("bad.bin", bad).c_str()), 0) << c.name;
    EXPECT_EQ(dic.Count(), 1u) << c.name;
  }
  std::string descending = good;
  // Swaps the first two keys, so 0x00090001 comes before 0x00080016. They must differ for this to
  // break the order; swapping two equal keys would change nothing.
  std::swap_ranges(descending.begin() + 1028, descending.begin() + 1032, descending.begin() + 1032);
  EXPECT_EQ(dic.LoadDictionary(Write("bad.bin", descending).c_str()), 0);
  // Thirty bytes keep the signature but end inside the header.
  EXPECT_EQ(dic.LoadDictionary(Write("cut.bin", good.substr(0, 30)).c_str()), 0);

  // A header with a zero count is a valid image whose keys and entries both start at the end of
  // the file. Unlike a text file without entries, it loads successfully and replaces the old table
  // with an empty one.
  std::string empty(1028, '\0');
  empty.replace(0, 10, "#!BinRTC\r\n");
  StoreLE32(empty.data() + 16, 1028);
  StoreLE32(empty.data() + 24, 1028);
  EXPECT_EQ(dic.LoadDictionary(Write("empty.bin", empty).c_str()), 1);
  EXPECT_EQ(dic.Count(), 0u);
  EXPECT_EQ(dic.GetTypeCode(0x0010, 0x0010), 0);
}

// Result 1 means the input could not be read, 2 that the output could not be put in place.
TEST_F(DictionaryTest, SaveReportsFailuresAndKeepsTheOldOutput) {
  const std::string text = Write("a.dic", kText);
  EXPECT_EQ(RTC::SaveBinaryDictionary((dir_ / "missing").c_str(), "x", 1), 1);
  EXPECT_EQ(RTC::SaveBinaryDictionary(text.c_str(), (dir_ / "no/such/dir.bin").c_str(), 1), 2);
  const std::string existing = Write("old.bin", "old contents");
  // Forwards to the default environment except for renaming, so the save gets as far as its final
  // step and fails there.
  struct FailingRename : platform::EnvWrapper {
    using EnvWrapper::EnvWrapper;
    bool Rename(const fs::path&, const fs::path&) override { return false; }
  } failing(platform::Env::Default());
  {
    platform::ScopedEnv scoped(failing);
    EXPECT_EQ(RTC::SaveBinaryDictionary(text.c_str(), existing.c_str(), 1), 2);
  }
  EXPECT_EQ(Read(existing), "old contents");
  // Only a.dic and old.bin may remain, so a failed save has to clean up any temporary file it made
  // in this directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

// The public dictionary, when this tree has it.
TEST(PublicDictionary, KnowsTheStandardElements) {
  // Falls back to the current directory when the variable is unset.
  const char* root = std::getenv("TARVO_SOURCE_DIR");
  const fs::path path = fs::path(root ? root : ".") / "config" / "tarvo.dic";
  if (!fs::exists(path)) GTEST_SKIP() << "no " << path;
  RTC dic;
  ASSERT_EQ(dic.LoadDictionary(path.c_str()), 1);
  EXPECT_GT(dic.Count(), 4000u);
  EXPECT_EQ(dic.GetTypeCode(0x0010, 0x0010), vrtype::PN);
  EXPECT_EQ(dic.GetTypeCode(0x7FE0, 0x0010), vrtype::OW);
  EXPECT_EQ(dic.GetTypeCode(0x0000, 0x0900), vrtype::US);
  EXPECT_EQ(dic.GetTypeCode(0x0002, 0x0010), vrtype::UI);
  EXPECT_EQ(dic.GetTypeCode(0x0008, 0x1140), vrtype::SQ);
  const _RTCElement* e = dic.FindByName("StudyInstanceUID");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Group, 0x0020);
  EXPECT_EQ(e->Element, 0x000D);

  // Every named tag that the standard knows carries its standard keyword.
  struct Named {
    const char* name;
    Tag tag;
  };
// Expands the tag list into name and tag pairs. The name is the identifier's own spelling, so
// renaming a tag constant away from its standard keyword makes the search below fail.
#define TARVO_NAMED(n, g, el) Named{#n, Tag{g, el}},
  const Named named[] = {TARVO_TAGS(TARVO_NAMED)};
#undef TARVO_NAMED
  for (const Named& n : named) {
    // Odd groups are private in DICOM, which covers 0x9999 and 0x7FDF, and group 0xFFFE holds item
    // and delimiter tags that have no VR.
    if (n.tag.group == 0x9999 || n.tag.group == 0x7FDF || n.tag.group == 0xFFFE) continue;
    const _RTCElement* found = dic.FindByName(n.name);
    ASSERT_NE(found, nullptr) << n.name;
    EXPECT_EQ((Tag{found->Group, found->Element}), n.tag) << n.name;
  }
}

}  // namespace

}  // namespace tarvo
