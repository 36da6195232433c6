/*
 * Covers the ini reader from the bottom up: IniTable for the syntax, GetIniString for caching,
 * defaults and length limits, then the conversions of text to numbers. The syntax table works on
 * text in memory, while the IniFileTest cases write real files, because cached values must follow
 * changes on disk. The cache is shared by the process, so the fixture empties it before each test.
 */
#include "runtime/ini.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "runtime/log.h"
#include "runtime/statistics.h"
#include "support/scratch_folder.h"

namespace tarvo {
namespace {

using test_support::ScratchFolder;

// A default that no case expects, to tell "absent" from any found value.
constexpr std::string_view kAbsent = "<absent>";

// One lookup in a whole ini text. An expected "" means that the key is there with an empty value,
// which differs from kAbsent, where Find must return nothing.
struct SyntaxCase {
  const char* what;
  const char* file;
  const char* section;
  const char* key;
  const char* expected;
};

// In "k = a=b ; c # d" the first '=' splits the line, and everything after it, ';' and '#'
// included, is the value. Quotes go only as a matching pair. "[broken" opens no section, so the k
// below it still belongs to [s]. kAbsent.data() can serve as a C string because the view covers a
// whole literal with its zero byte behind it.
const SyntaxCase kSyntaxCases[] = {
    {"plain", "[sscscp]\nTCPPort=5678\n", "sscscp", "TCPPort", "5678"},
    {"blanks around =", "[sscscp]\ntcpport = 5678\n", "sscscp", "TCPPort", "5678"},
    {"tabs around =", "[sscscp]\nTCPPort\t=\t5678\n", "sscscp", "TCPPort", "5678"},
    {"leading blank is a comment", "[sscscp]\n TCPPort = 5678\n", "sscscp", "TCPPort",
     kAbsent.data()},
    {"semicolon comment", "[sscscp]\n;TCPPort = 5678\n", "sscscp", "TCPPort", kAbsent.data()},
    {"leading tab is part of the key", "[sscscp]\n\tTCPPort = 5678\n", "sscscp", "TCPPort",
     kAbsent.data()},
    {"CR LF line ends", "[sscscp]\r\nTCPPort = 5678\r\n", "sscscp", "TCPPort", "5678"},
    {"last line without line end", "[sscscp]\nTCPPort = 5678", "sscscp", "TCPPort", "5678"},
    {"double quotes removed", "[s]\nk = \"a b\"\n", "s", "k", "a b"},
    {"single quotes removed", "[s]\nk = 'a b'\n", "s", "k", "a b"},
    {"mixed quotes kept", "[s]\nk = \"a b'\n", "s", "k", "\"a b'"},
    {"lone quote kept", "[s]\nk = \"\n", "s", "k", "\""},
    {"inner = ; # kept", "[s]\nk = a=b ; c # d\n", "s", "k", "a=b ; c # d"},
    {"line without = is an empty key", "[s]\nk\n", "s", "k", ""},
    {"empty value", "[s]\nk =\n", "s", "k", ""},
    {"section case folded", "[SSCSCP]\nk = 1\n", "sscscp", "k", "1"},
    {"blanks inside brackets matter", "[ sscscp ]\nk = 1\n", "sscscp", "k", kAbsent.data()},
    {"text after ] ignored", "[s] trailing\nk = 1\n", "s", "k", "1"},
    {"[ without ] changes nothing", "[s]\n[broken\nk = 1\n", "s", "k", "1"},
    {"before any section never matches", "k = 1\n[s]\n", "s", "k", kAbsent.data()},
    {"other section", "[a]\nk = 1\n[b]\nk = 2\n", "b", "k", "2"},
    {"section met again continues", "[a]\nx = 1\n[b]\n[a]\nk = 3\n", "a", "k", "3"},
    {"first duplicate wins", "[s]\nk = first\nk = second\n", "s", "k", "first"},
    {"missing section", "[s]\nk = 1\n", "t", "k", kAbsent.data()},
};

TEST(IniSyntax, EachCase) {
  for (const SyntaxCase& c : kSyntaxCases) {
    const IniTable table = IniTable::Parse(c.file);
    const std::string got = table.Find(c.section, c.key).value_or(std::string(kAbsent));
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetIniCache(); }
  ScratchFolder scratch_;
};

// The default of the first failed lookup is remembered, so "10" comes back even when the second
// call offers "0". Remembered entries go by the exact spelling of the key, although keys in the
// file match without case.
TEST_F(IniFileTest, AbsentKeyKeepsTheFirstDefaultUntilTheFileChanges) {
  const std::string ini = scratch_.Write("dicom.ini", "[sscscp]\nA = 1\n");
  EXPECT_EQ(GetIniString("sscscp", "TruncateFieldNames", "10", ini), "10");
  EXPECT_EQ(GetIniString("sscscp", "TruncateFieldNames", "0", ini), "10");
  // Another spelling of the key is another entry.
  EXPECT_EQ(GetIniString("sscscp", "truncatefieldnames", "0", ini), "0");
  ResetIniCache();
  EXPECT_EQ(GetIniString("sscscp", "TruncateFieldNames", "0", ini), "0");
}

// A missing file must not fix the default: once the file exists, a lookup of K gives the new
// default "second", and the new file is read without a cache reset.
TEST_F(IniFileTest, MissingFileGivesTheDefaultAndRemembersNothing) {
  const std::string ini = scratch_.File("dicom.ini");
  EXPECT_EQ(GetIniString("sscscp", "K", "first", ini), "first");
  scratch_.Write("dicom.ini", "[sscscp]\nOther = 1\n");
  EXPECT_EQ(GetIniString("sscscp", "K", "second", ini), "second");
  EXPECT_EQ(GetIniString("sscscp", "Other", "", ini), "1");
}

// The limit counts a closing zero byte, like the size of a C buffer: 4 leaves "abc", 9 just holds
// the eight letters, and 1 or 0 leaves nothing. The cut must not reach the cached value, so the
// next call without a limit gets all of it.
TEST_F(IniFileTest, CutForOneCallerOnlyAndReported) {
  ScratchFolder logs;
  const std::string log = logs.File("console.log");
  ConsoleSink.OnFile(log);
  const std::string ini = scratch_.Write("dicom.ini", "[s]\nName = abcdefgh\n");
  EXPECT_EQ(GetIniString("s", "Name", "", ini, 4), "abc");
  EXPECT_EQ(GetIniString("s", "Name", "", ini), "abcdefgh");
  EXPECT_EQ(GetIniString("s", "Name", "", ini, 9), "abcdefgh");
  EXPECT_EQ(GetIniString("s", "Name", "", ini, 1), "");
  EXPECT_EQ(GetIniString("s", "Name", "", ini, 0), "");
  // A default is cut silently.
  EXPECT_EQ(GetIniString("s", "Missing", "long default", ini, 5), "long");
  ConsoleSink.Close();
  const std::string text = ScratchFolder::Read(log);
  EXPECT_NE(text.find("***Ini file item 's:Name' trucated\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Missing"), std::string::npos) << text;
}

// Two saves of equal size in one second cannot be told apart by size and a time in whole seconds.
// A value read during that second must therefore be checked again later; nothing here resets the
// cache, so the reader has to notice by itself.
TEST_F(IniFileTest, SecondSaveWithinOneSecondIsSeenInTheNextSecond) {
  using namespace std::chrono;
  // Start right after a second begins, so both saves and the first read share that second.
  const auto now = system_clock::now();
  // ceil rounds up to the next whole second, and the extra 20 ms keep the wake-up clear of the
  // boundary.
  std::this_thread::sleep_until(ceil<seconds>(now) + milliseconds(20));
  const std::string ini = scratch_.Write("dicom.ini", "[s]\nK = 1\n");
  EXPECT_EQ(GetIniString("s", "K", "", ini), "1");
  scratch_.Write("dicom.ini", "[s]\nK = 2\n");  // same size, same second
  std::this_thread::sleep_until(ceil<seconds>(system_clock::now()) + milliseconds(20));
  EXPECT_EQ(GetIniString("s", "K", "", ini), "2");
}

// Values and remembered defaults are both kept apart by file: the "a" remembered for Absent in
// one.ini does not answer for two.ini.
TEST_F(IniFileTest, EachFileHasItsOwnValues) {
  const std::string one = scratch_.Write("one.ini", "[s]\nK = 1\n");
  const std::string two = scratch_.Write("two.ini", "[s]\nK = 2\n");
  EXPECT_EQ(GetIniString("s", "K", "", one), "1");
  EXPECT_EQ(GetIniString("s", "K", "", two), "2");
  EXPECT_EQ(GetIniString("s", "Absent", "a", one), "a");
  EXPECT_EQ(GetIniString("s", "Absent", "b", two), "b");
}

TEST_F(IniFileTest, EveryReadIsCounted) {
  const std::string ini = scratch_.Write("dicom.ini", "[s]\nK = 1\n");
  // The counter belongs to the whole process and may already have been raised, so the difference
  // is compared: five reads of K and one of a missing key make 6.
  const int before = Statistics().gpps.load();
  for (int i = 0; i < 5; ++i) (void)GetIniString("s", "K", "", ini);
  (void)GetIniString("s", "Missing", "", ini);
  EXPECT_EQ(Statistics().gpps.load() - before, 6);
}

// The conversion stops at the first character that does not fit, so "12abc" gives 12, and "- 3"
// gives 0 because a blank parts sign and digits. Values beyond int stop at its limits. The lowest
// int is written as a difference because 2147483648 does not fit an int.
TEST(IniNumber, Conversions) {
  const std::pair<const char*, int> cases[] = {
      {"42", 42},
      {"  17", 17},
      {"-5", -5},
      {"+6", 6},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"- 3", 0},
      {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(IniNumber(text), value) << text;
}

// A word where a number belongs leaves the setting at its default: "SqLite = yes" must not
// read as 0, which would choose another database engine.
TEST(IniSettingNumber, AWordKeepsTheDefault) {
  // A value that starts with a number wins over the default, even "0". Otherwise the default,
  // itself a text, is converted: "no" with "7" gives 7, and a sign without digits counts as a
  // word. An empty value is no word: it gives 0, not the default 9.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"yes", "1", 1}, {"no", "7", 7},   {" on ", "-1", -1}, {"+", "5", 5},
      {"0", "1", 0},   {"12s", "1", 12}, {"-3", "1", -3},    {"", "9", 0},
  };
  for (const auto& [value, fallback, expected] : cases)
    EXPECT_EQ(IniSettingNumber(value, fallback), expected) << value;
}

// GetIniInt follows the rule of IniSettingNumber: "Word = yes" gives the default 1, where
// IniNumber would give 0.
TEST_F(IniFileTest, GetIniIntReadsANumberSetting) {
  const std::string ini = scratch_.Write("n.ini", "[s]\nWord = yes\nNumber = 30\n");
  EXPECT_EQ(GetIniInt("s", "Word", "1", ini), 1);
  EXPECT_EQ(GetIniInt("s", "Number", "1", ini), 30);
  EXPECT_EQ(GetIniInt("s", "Absent", "4", ini), 4);
}

}  // namespace
}  // namespace tarvo
