/*
 * Runs ReplaceSubstring over a table of texts and compares each whole result.
 */
#include "web/cgi_output.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::web {
namespace {

TEST(CgiOutput, ReplaceSubstring) {
  struct Case {
    std::string text;
    const char* pattern;
    const char* replacement;
    std::string result;
  };
  // Must stay longer than kMaxReplaced, or the last case no longer shows the cut, and must outlive
  // the table, which points into it.
  const std::string long_value(1200, 'v');
  const Case cases[] = {
      {"%port%:%port%", "%port%", "5678", "5678:5678"},
      {"%a%", "%a%", "x%a%y", "x%a%y"},  // a replacement is not scanned again
      {"aaa", "aa", "b", "ba"},
      {"%mode%", "%mode%", nullptr, "%mode%"},  // an unset value leaves the pattern
      {"none", "%x%", "y", "none"},
      {"%x%", "%x%", "", ""},
      {"%x%", "%x%", long_value.c_str(), std::string(kMaxReplaced, 'v')},
  };
  for (const auto& c : cases) {
    // The text is edited in place, so a copy is used.
    std::string text = c.text;
    ReplaceSubstring(text, c.pattern, c.replacement);
    EXPECT_EQ(text, c.result) << c.text << " " << c.pattern;
  }
}

}  // namespace
}  // namespace tarvo::web
