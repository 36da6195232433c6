// The print client's options text.

#include "printmgmt/print_client.h"

#include <gtest/gtest.h>

namespace tarvo::printmgmt {
namespace {

TEST(PrintClient, OptionValues) {
  struct Case {
    const char* options;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"ImageDisplayFormat=STANDARD\\3,4;FilmOrientation=LANDSCAPE",
       "ImageDisplayFormat=", "STANDARD\\3,4"},
      {"ImageDisplayFormat=STANDARD\\3,4;FilmOrientation=LANDSCAPE",
       "FilmOrientation=", "LANDSCAPE"},
      {"FilmOrientation=LANDSCAPE\r\nx", "FilmOrientation=", "LANDSCAPE"},
      {"FilmOrientation=A^B", "FilmOrientation=", "A"},
      {"filmorientation=LANDSCAPE", "FilmOrientation=", ""},  // exact case only
      {"FilmOrientation=123456789012345678901234567890123",
       "FilmOrientation=", "12345678901234567890123456789"},  // cut at 29
  };
  for (const Case& c : cases) EXPECT_EQ(PrintOption(c.options, c.key), c.value) << c.options;
}

}  // namespace
}  // namespace tarvo::printmgmt
