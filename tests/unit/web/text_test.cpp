// The text rewrites of the command client and the client formats of the commands.
#include <gtest/gtest.h>

#include "web/client.h"
#include "web/format.h"

namespace tarvo::web {
namespace {

TEST(EscapeLinkBlanks, BlanksInsideAnchorTagsOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"x <A HREF=a b c> d", "x <A HREF=a%20b%20c> d"},
      // An anchor at the very start is not seen; a lower-case one neither.
      {"<A HREF=a b>", "<A HREF=a b>"},
      {"x <a href=a b>", "x <a href=a b>"},
      {"ab <A x y>z <A p q> r", "ab <A x%20y>z <A p%20q> r"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLinkBlanks(c.in), c.out) << c.in;
}

TEST(ScriptAnswer, DropsOneTrailingBlankOrZero) {
  EXPECT_EQ(ScriptAnswer("ab "), "ab");
  EXPECT_EQ(ScriptAnswer(std::string("ab\0", 3)), "ab");
  EXPECT_EQ(ScriptAnswer("a  "), "a ");
  EXPECT_EQ(ScriptAnswer(" "), " ");
}

TEST(FormatValues, ClientFormatsTakeOnlyTheGivenValues) {
  EXPECT_EQ(FormatValues("%-17s|%5s|", {"AE", "x"}), "AE               |    x|");
  EXPECT_EQ(FormatValues("%04x %d %c%c %.2s", {16, "-3", 'O', 'B', "abc"}), "0010 -3 OB ab");
  // %n, a missing value and an unknown conversion print nothing; %% a percent sign.
  EXPECT_EQ(FormatValues("%n%s%s%%%q", {"v"}), "v%");
  // Widths are held at a bound, so no format asks for unbounded output.
  EXPECT_LE(FormatValues("%999999999s", {"v"}).size(), 1024u);
}

TEST(FormatValues, AFilterTakesEachTextAfterItsCutWithWhatWasWritten) {
  const FormatFilter filter = [](std::string_view written, std::string_view value) {
    return "[" + std::string(written.substr(written.size() - 1)) + ":" + std::string(value) + "]";
  };
  EXPECT_EQ(FormatValues("<%.2s|%-3s|%c|%d", {"<&>x", "y", 60, 7}, filter),
            "<[<:<&]|[|:y  ]|[|:<]|7");
}

}  // namespace
}  // namespace tarvo::web
