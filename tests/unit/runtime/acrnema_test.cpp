#include "runtime/acrnema.h"

#include <gtest/gtest.h>

#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/settings.h"
#include "support/scratch_folder.h"

namespace tarvo {
namespace {

using test_support::ScratchFolder;

std::string Describe(const ACRNemaList& list) {
  std::string out;
  for (const auto& e : list)
    out += e.title + "|" + e.address + "|" + e.port + "|" + e.compression + "\n";
  return out;
}

TEST(ACRNemaParse, FileSyntax) {
  const std::pair<const char*, const char*> cases[] = {
      {"/* only a comment */\n\n; and another\n", ""},
      {"CT1 10.0.0.5 104\n", "CT1|10.0.0.5|104|un\n"},
      {"CT1 10.0.0.5 104 j2 extra words\n", "CT1|10.0.0.5|104|j2\n"},
      {"A h 1 un\n; between\nB h 2 un\n// also\n# and this\nC h 3 un\n",
       "A|h|1|un\nB|h|2|un\nC|h|3|un\n"},
      {"A h 1 un\n/* a block\n   over lines */\nB h 2 un", "A|h|1|un\nB|h|2|un\n"},
      {"A\th\t1\tun\r\n  B   h  2  un  \r\n", "A|h|1|un\nB|h|2|un\n"},
      // A comment after an entry keeps the next line an entry of its own.
      {"A h 1 un # the first\nB h 2 un\n", "A|h|1|un\nB|h|2|un\n"},
      {"A h 1 un /* never closed\nB h 2 un\n", "A|h|1|un\n"},
      {"ONLY\n", "ONLY|||un\n"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(Describe(ParseACRNemaMap(text)), expected) << text;
  }
}

const ACRNemaList kMap = ParseACRNemaMap(
    "CT1 10.0.0.5 104 un\n"
    "WS* 10.0.1.* 11* j2\n"
    "AB* 10.0.2.1 104 un\n"
    "ABC 10.0.2.2 104 un\n"
    "PC* pc* 104 un\n"
    "FIX* 10.0.3.7 104 j1\n");

TEST(ACRNemaLookup, Matching) {
  struct Case {
    const char* title;
    const char* address;  // null: no match
    const char* port;
  };
  const Case cases[] = {
      {"CT1", "10.0.0.5", "104"},
      {"ct1", "10.0.0.5", "104"},  // second pass, without regard to case
      {"CT1  \t", "10.0.0.5", "104"},
      {"WS12", "10.0.1.12", "1112"},
      {"ws12", "10.0.1.12", "1112"},
      {"ABC", "10.0.2.1", "104"},  // the earlier wildcard entry wins
      {"PCroom4", "pcroom4", "104"},
      {"FIXED", "10.0.3.7", "104"},  // no '*' in the address: unchanged
      {"", nullptr, nullptr},
      {"   ", nullptr, nullptr},
      {"NOBODY", nullptr, nullptr},
      // The tail of a peer's title may not turn a numeric pattern into a host name or make a
      // port of something else.
      {"WS1.example.org", nullptr, nullptr},
      {"WS1a", nullptr, nullptr},
      {"WS999", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto found = LookupACRNema(kMap, c.title);
    if (c.address == nullptr) {
      EXPECT_FALSE(found) << c.title;
      continue;
    }
    ASSERT_TRUE(found) << c.title;
    EXPECT_EQ(found->address, c.address) << c.title;
    EXPECT_EQ(found->port, c.port) << c.title;
  }
  EXPECT_EQ(LookupACRNema(kMap, "WS12")->compression, "j2");
}

TEST(ACRNemaLookup, ExactEntryListedFirstWins) {
  const auto map = ParseACRNemaMap("ABC 1.1.1.1 1 un\nAB* 2.2.2.2 2 un\n");
  EXPECT_EQ(LookupACRNema(map, "ABC")->address, "1.1.1.1");
}

TEST(ACRNemaMapFile, LoadAppendsAndFreeEmpties) {
  ScratchFolder scratch;
  const std::string file = scratch.Write("acrnema.map", "ONE 127.0.0.1 104 un\n");
  FreeACRNemaMap();
  EXPECT_FALSE(LoadACRNemaMap(scratch.File("missing.map")));
  ASSERT_TRUE(LoadACRNemaMap(file));
  ASSERT_TRUE(LoadACRNemaMap(file));
  const auto held = ACRNemaMap();
  EXPECT_EQ(held->size(), 2u);
  EXPECT_EQ(LookupACRNema("one")->address, "127.0.0.1");
  FreeACRNemaMap();
  EXPECT_FALSE(LookupACRNema("ONE"));
  EXPECT_EQ(held->size(), 2u);  // a reader keeps the list it holds
}

}  // namespace
}  // namespace tarvo
