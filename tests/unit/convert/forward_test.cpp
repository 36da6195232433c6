// The forward statement's text: code, destination, options, and where the destination is.
#include "convert/forward.h"

#include "convert_fixture.h"
#include "runtime/acrnema.h"

namespace tarvo::convert_test {
namespace {

using tarvo::convert::ForwardOptions;

// Only the text is parsed here; no destination is looked up, so PEER need not exist in a map.
TEST(ForwardStatementTest, CodeDestinationAndOptions) {
  struct Case {
    const char* statement;
    const char* code;
    const char* destination;
    const char* org;
    const char* dest_ae;
    const char* channel;
    const char* script;
  };
  // A code runs up to the following " to " and keeps its full length and a closing "!". A script
  // takes all the rest of the statement, which is why "org X" in the last case belongs to the
  // script and org stays empty.
  const Case cases[] = {
      {"forward to PEER", "", "PEER", "", "", "", ""},
      {"forward compressed as jk to 10.0.0.1:104", "jk", "10.0.0.1:104", "", "", "", ""},
      {"forward compressed as j270 to PEER org ME dest YOU channel 3", "j270", "PEER", "ME", "YOU",
       "3", ""},
      {"forward compressed as jk! to ORTHANC", "jk!", "ORTHANC", "", "", "", ""},
      {"forward compressed as j3! to PEER", "j3!", "PEER", "", "", "", ""},
      {"forward to PEER channel * script set 0010,0010 to \"A\" org X", "", "PEER", "", "", "*",
       "set 0010,0010 to \"A\" org X"},
  };
  for (const Case& c : cases) {
    // New options for each case keep a value of the previous statement from passing as a parsed
    // one.
    ForwardOptions options;
    ASSERT_TRUE(tarvo::convert::ParseForwardStatement(c.statement, options)) << c.statement;
    EXPECT_EQ(options.code, c.code) << c.statement;
    EXPECT_EQ(options.destination, c.destination) << c.statement;
    EXPECT_EQ(options.org, c.org) << c.statement;
    EXPECT_EQ(options.dest_ae, c.dest_ae) << c.statement;
    EXPECT_EQ(options.channel, c.channel) << c.statement;
    EXPECT_EQ(options.script, c.script) << c.statement;
  }
  ForwardOptions options;
  EXPECT_FALSE(tarvo::convert::ParseForwardStatement("forward to ", options));
  // A code that no " to " follows is refused aloud, never read as part of the destination.
  for (const char* statement : {"forward compressed as jk!ORTHANC", "forward compressed as  to X",
                                "forward compressed as j3"}) {
    std::string refusal;
    EXPECT_FALSE(tarvo::convert::ParseForwardStatement(statement, options, &refusal)) << statement;
    // The refusal has to quote the whole statement, so that the message shows which one was turned
    // down.
    EXPECT_NE(refusal.find(statement), std::string::npos) << refusal;
  }
}

// The map entry gives a name, host, port and code. The cases check which source wins for each part
// of the address.
TEST(ForwardStatementTest, DestinationsInAndOutsideTheMap) {
  tarvo::SetACRNemaMap(tarvo::ParseACRNemaMap("PEER 10.1.1.1 4242 j2\n"));
  struct Case {
    const char* destination;
    const char* code;
    const char* host;
    const char* port;
    const char* sent_code;
  };
  // A code in the statement beats the one of the map entry, so jk replaces j2. A destination
  // outside the map is taken as a host with an optional port; without a port it gets 5678, and
  // without a code it gets UN.
  const Case cases[] = {
      {"PEER", "", "10.1.1.1", "4242", "j2"},
      {"PEER", "jk", "10.1.1.1", "4242", "jk"},
      {"10.0.0.9", "", "10.0.0.9", "5678", "UN"},
      {"10.0.0.9:104", "jk", "10.0.0.9", "104", "jk"},
      {"10.0.0.9:104", "j270", "10.0.0.9", "104", "UN"},  // four characters outside the map
  };
  for (const Case& c : cases) {
    ForwardOptions options;
    options.destination = c.destination;
    options.code = c.code;
    const auto address = tarvo::convert::ResolveForwardDestination(options, true);
    EXPECT_EQ(address.host, c.host) << c.destination << " " << c.code;
    EXPECT_EQ(address.port, c.port) << c.destination << " " << c.code;
    EXPECT_EQ(address.code, c.sent_code) << c.destination << " " << c.code;
  }
  // The map is global, so it is emptied again for the tests that follow.
  tarvo::SetACRNemaMap({});
}

// The setting is matched by its beginning, so STUDYWIDE still means study, while lower-case
// "study" matches no level.
TEST_F(ConvertTest, LevelsByCaseSensitivePrefix) {
  struct Case {
    const char* setting;
    tarvo::convert::ForwardLevel level;
    std::string value;  // as stored, padding included
  };
  // The lengths are given because a plain literal would end at its zero byte. UIDs are padded with
  // a zero to an even length: "1.2.3" has five characters and is stored as six, while "P1" needs
  // no padding.
  const Case cases[] = {
      {"PATIENT", tarvo::convert::ForwardLevel::kPatient, "P1"},
      {"STUDYWIDE", tarvo::convert::ForwardLevel::kStudy, std::string("1.2.3\0", 6)},
      {"SERIES", tarvo::convert::ForwardLevel::kSeries, std::string("1.2.3.4\0", 8)},
      {"IMAGE", tarvo::convert::ForwardLevel::kImage, std::string("1.2.3.4.5\0", 10)},
      {"study", tarvo::convert::ForwardLevel::kNone, ""},
      {"GLOBAL", tarvo::convert::ForwardLevel::kGlobal, ""},
  };
  for (const Case& c : cases) {
    // Each case writes a new configuration first, since the level is read from there; the object
    // stays the same throughout.
    Configure(std::string("ForwardAssociationLevel = ") + c.setting);
    const auto setting = tarvo::convert::ReadForwardLevel();
    EXPECT_EQ(setting.level, c.level) << c.setting;
    EXPECT_EQ(tarvo::convert::ForwardLevelValue(*object_, setting.level), c.value) << c.setting;
  }
}

}  // namespace
}  // namespace tarvo::convert_test
