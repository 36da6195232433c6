#include "runtime/client_format.h"

#include <gtest/gtest.h>

#include "runtime/conversion.h"

namespace tarvo {
namespace {

// One reader for the formats of clients, listings and scripts: each conversion's meaning.
TEST(ClientFormat, EachConversionTakesTheNextValueByOneTable) {
  struct Row {
    const char* format;
    std::vector<FormatValue> values;
    const char* text;
  };
  const Row rows[] = {
      {"%s and %s", {"a", 7}, "a and 7"},
      {"[%5s][%-4s][%.2s][%-5.1s]", {"ab", "cd", "efg", "hij"}, "[   ab][cd  ][ef][h    ]"},
      {"%d|%i|%04d|%+d|%d", {-3, "12abc", 7, 5, "x"}, "-3|12|0007|+5|0"},
      {"%u %x %X %#o %o", {10, 255, 255, 8, "9"}, "10 ff FF 010 11"},
      {"%c%c%c|%3c|%c", {'O', "Kay", 66, "z", ""}, "OKB|  z|"},
      {"%*d|%-*s|%.*s", {4, 7, 3, "a", 2, "xyz"}, "   7|a  |xy"},
      {"%lld %hd %zu %ls", {1, 2, 3, "w"}, "1 2 3 w"},
      {"100%% %s%s|%s", {"v"}, "100% v|"},                // no value left: nothing
      {"%n%p%f%s|%5%", {"x"}, "x|"},                      // other conversions: nothing, no value
      {"%s%", {"x"}, "x"},                                // a format that ends inside a conversion
      {"%999999999s|%.999999999s", {"v", "w"}, nullptr},  // widths are held at a bound
  };
  for (const Row& r : rows) {
    const std::string out = FormatValues(r.format, r.values);
    if (r.text) {
      EXPECT_EQ(out, r.text) << r.format;
    } else {
      EXPECT_EQ(out.size(), std::size_t(Conversion::kMaxCount) + 2) << r.format;
    }
  }
}

TEST(ClientFormat, AFilterSeesEachTextConversionAfterItsCutAndWhatWasWritten) {
  const FormatFilter filter = [](std::string_view written, std::string_view value) {
    return "[" + std::string(written.substr(written.size() - 1)) + ":" + std::string(value) + "]";
  };
  EXPECT_EQ(FormatValues("<%.2s|%-3s|%c|%d|%x", {"<&>x", "y", 60, 7, 10}, filter),
            "<[<:<&]|[|:y  ]|[|:<]|7|a");
}

}  // namespace
}  // namespace tarvo
