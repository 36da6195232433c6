// The pure steps of the print SCP: display formats, image box UIDs and printed file names.

#include "printmgmt/print_scp.h"

#include <gtest/gtest.h>

namespace tarvo::printmgmt {
namespace {

TEST(PrintSCP, DisplayFormats) {
  struct Case {
    const char* value;
    std::int64_t columns, rows;
  };
  const Case cases[] = {
      {"STANDARD\\2,3", 2, 3},
      {"STANDARD\\1,1", 1, 1},
      {"", 1, 1},
      {"STANDARD\\4", 1, 1},
      {"ROW\\2", 1, 1},
      {"STANDARD\\0,5", 0, 5},
      {"STANDARD\\-2,3", -2, 3},
      {"STANDARD\\ 3 ,x", 3, 0},
      // Beyond the int range: clamped, never wrapped.
      {"STANDARD\\99999999999999,7", 2147483647, 7},
  };
  for (const Case& c : cases) {
    const DisplayFormat f = ParseDisplayFormat(c.value);
    EXPECT_EQ(f.columns, c.columns) << c.value;
    EXPECT_EQ(f.rows, c.rows) << c.value;
  }
}

TEST(PrintSCP, ImageBoxUIDsKeepTheFilmBoxHeadAndStayWithin64) {
  EXPECT_EQ(ImageBoxUID("1.2.3", 7, 2, 3, 5), "1.2.3.7.2.3.5");
  // A UID whose 51st character is a '.' is cut to 50, another one to 51.
  const std::string dot(50, '1');
  EXPECT_EQ(ImageBoxUID(dot + ".2345", 0, 1, 1, 0), dot + ".0.1.1.0");
  const std::string digit(52, '2');
  EXPECT_EQ(ImageBoxUID(digit, 1, 1, 1, 0), digit.substr(0, 51) + ".1.1.1.0");
  // Long suffixes cut the head further, and the head never ends in a dot.
  const std::string uid = ImageBoxUID(std::string(49, '3') + ".44", 999, 65535, 1, 65534);
  EXPECT_LE(uid.size(), 64u);
  EXPECT_EQ(uid.find(".."), std::string::npos);
  EXPECT_TRUE(uid.ends_with(".999.65535.1.65534"));
}

TEST(PrintSCP, PrintedFileNamesAreUIDsOnly) {
  EXPECT_EQ(PrintFileUID(std::string_view("1.2.3\0", 6)), "1.2.3");
  EXPECT_EQ(PrintFileUID("1.2.3 "), "1.2.3");
  EXPECT_EQ(PrintFileUID(std::string_view("1.2\0junk", 8)), "1.2");
  for (std::string_view bad : {"../../x", "/etc/passwd", "1.2/3", "", " ", "1.2.3  ", "1.2a"})
    EXPECT_FALSE(PrintFileUID(bad)) << bad;
}

}  // namespace
}  // namespace tarvo::printmgmt
