#include "convert/hl7_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::convert {
namespace {

// Every item of `text` up to the end of the text (or ERR), as "NAME=contents".
std::vector<std::string> Items(std::string_view text) {
  HL7Reader reader;
  reader.text = text;
  std::vector<std::string> out;
  for (int guard = 0; guard < 500; ++guard) {
    NextHL7Item(reader);
    out.push_back(reader.name + "=" + reader.contents);
    if (reader.name == "ERR" || (reader.name == "EOM" && reader.text.empty())) break;
  }
  return out;
}

TEST(HL7ReaderTest, SegmentFieldsComponentsAndDates) {
  const std::vector<std::string> expected = {"PID.0=PID",
                                             "PID.1=1",
                                             "PID.2=",
                                             "PID.3=12345^^^H",
                                             "PID.3.0=12345",
                                             "PID.3.1=",
                                             "PID.3.2=",
                                             "PID.3.3=H",
                                             "PID.3.END=",
                                             "PID.4=",
                                             "PID.5=DOE^JOHN",
                                             "PID.5.0=DOE",
                                             "PID.5.1=JOHN",
                                             "PID.5.END=",
                                             "PID.6=",
                                             "PID.7=20240316093000",
                                             "PID.7.DATE=20240316",
                                             "PID.7.TIME=093000",
                                             "EOS=",
                                             "EOM="};
  EXPECT_EQ(Items("PID|1||12345^^^H||DOE^JOHN||20240316093000\r"), expected);
  // A field separator before the line end gives the same items.
  EXPECT_EQ(Items("PID|1||12345^^^H||DOE^JOHN||20240316093000|\r"), expected);
}

TEST(HL7ReaderTest, LineEndsMessagesAndSeparators) {
  // Each line-end form gives the same items; a line end before MSH ends the message.
  for (const std::string_view end : {"\r", "\n", "\r\n", "\n\r"}) {
    const std::string text = "MSH|^~\\&|A" + std::string(end) + "PV1|x" + std::string(end) +
                             "MSH#$%&#B" + std::string(end);
    const auto items = Items(text);
    // The second MSH brings its own separators: '#' fields, '$' components, '%' repetitions.
    const std::vector<std::string> expected = {
        "MSH.0=MSH",  "MSH.1=^~\\&", "MSH.1.0=",  "MSH.1.1=",  "MSH.1.2=\\&",
        "MSH.1.END=", "MSH.2=A",     "EOS=",      "PV1.0=PV1", "PV1.1=x",
        "EOM=",       "MSH.0=MSH",   "MSH.1=$%&", "MSH.1.0=",  "MSH.1.1=",
        "MSH.1.2=&",  "MSH.1.END=",  "MSH.2=B",   "EOS=",      "EOM="};
    EXPECT_EQ(items, expected) << int(end[0]);
  }
  // Parts of a field are not split again: A^B~C^D gives A, B~C and D.
  const auto items = Items("OBR|A^B~C^D\r");
  EXPECT_EQ(std::vector<std::string>(items.begin() + 2, items.begin() + 6),
            (std::vector<std::string>{"OBR.1.0=A", "OBR.1.1=B~C", "OBR.1.2=D", "OBR.1.END="}));
}

TEST(HL7ReaderTest, ShortAndUnterminatedTextsStopAtTheirEnd) {
  struct Case {
    std::string_view text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"PID|1|2", {"PID.0=PID", "PID.1=1", "ERR="}},  // no line end: the message is dropped
      {"PI", {"UNK.0=", "ERR="}},
      {"PID", {"PID.0=PID", "EOM="}},
      {"MSH|", {"MSH.0=MSH", "EOM="}},
      {"pid|1\r", {"UNK.0=", "UNK.1=pid", "UNK.2=1", "EOS=", "EOM="}},
      {"\r", {"EOS=", "EOM="}},
  };
  for (const Case& c : cases) EXPECT_EQ(Items(c.text), c.items) << c.text;
}

}  // namespace
}  // namespace tarvo::convert
