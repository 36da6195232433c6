// The object dump, value rendering and element references.
#include "dicomlib/data/dump.h"

#include <gtest/gtest.h>

#include "dicomlib/data/element_ref.h"
#include "dicomlib/data/hex.h"
#include "file_fixtures.h"

namespace tarvo {

namespace {

using namespace std::string_literals;

// The span only points into the caller's string, which has to outlive it.
std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::unique_ptr<DICOMDataObject> Item(const char* uid) {
  auto item = std::make_unique<DICOMDataObject>();
  item->SetStringVR(tag::ReferencedSOPInstanceUID, uid, vrtype::UI, false);
  return item;
}

// Rows 512, a name, a sequence of two items, three US values and a 300-byte comment.
std::unique_ptr<DICOMDataObject> Image() {
  auto object = std::make_unique<DICOMDataObject>();
  object->SetStringVR(tag::PatientName, "DOE^JOHN", vrtype::PN);
  object->SetStringVR(tag::PatientID, "ID7", vrtype::LO);
  object->SetUS(tag::Rows, 512);
  // PushSequenceItem takes no tag: the two items below land in this element, pushed just before
  // them, and the references into 0008,1115 depend on that.
  object->Push(std::make_unique<VR>(0x0008, 0x1115, 0, false));
  object->PushSequenceItem(Item("1.2.3.4"));
  object->PushSequenceItem(Item("1.2.3.5"));
  const uint16_t three[] = {8, 8, 8};
  object->Push(VR::Copy(0x0028, 0x1101, std::as_bytes(std::span(three)), vrtype::US));
  // Long enough to go past what an element reference returns as text, which gives the "(too long)"
  // case below.
  object->SetStringVR(tag::ImageComments, std::string(300, 'c'), vrtype::LT);
  object->Push(std::make_unique<VR>(0x0018, 0x0050, 0, false));  // present, empty
  return object;
}

class DumpTest : public ::testing::Test {
 protected:
  // The dictionary supplies the names printed in the dump and lets a keyword such as "Rows" be
  // used as a reference.
  void SetUp() override { fixtures::LoadDictionary(); }
  // Captures the debug output, holds the images that indirect references can find, and lists the
  // look-ups made. Each test gets a fresh one with its fixture.
  fixtures::CapturedServices log_;
};

TEST_F(DumpTest, LinesIndentItemsAndSeparateThem) {
  DICOMDataObject object;
  object.SetStringVR(tag::PatientName, "DOE^JOHN", vrtype::PN);
  object.Push(std::make_unique<VR>(0x0008, 0x1115, 0, false));
  object.PushSequenceItem(Item("1.2.3.4"));
  object.PushSequenceItem(Item("1.2.3.5"));
  std::string out;
  EXPECT_EQ(DumpDICOMObject(object, &out), 1);
  EXPECT_EQ(out,
            "0008,1115      0 SQ ReferencedSeriesSequ   Sequence Item\n"
            ">0008,1155      8 UI ReferencedSOPInstanc   \"1.2.3.4\" \n"
            "-\n"
            ">0008,1155      8 UI ReferencedSOPInstanc   \"1.2.3.5\" \n"
            "0010,0010      8 PN PatientName            \"DOE^JOHN\" \n");
  EXPECT_EQ(object.ElementCount(), 2u);  // the dump leaves the object as it was

  std::FILE* file = std::tmpfile();
  ASSERT_TRUE(file);
  DumpDICOMObject(object, file);
  // One byte larger than the expected text, so that output with something extra at the end would
  // not be cut down to a match.
  std::string written(out.size() + 1, '\0');
  std::rewind(file);
  written.resize(std::fread(written.data(), 1, written.size(), file));
  std::fclose(file);
  EXPECT_EQ(written, out);

  out.clear();
  DumpDICOMObject(object, &out, -1);  // a negative level separates items by a bare line end
  EXPECT_NE(out.find("\"1.2.3.4\" \n\n0008,1155"), std::string::npos);
}

TEST_F(DumpTest, LogGetsTheDumpOnlyAboveDebugLevelZero) {
  auto object = Image();
  DumpDICOMObject(*object);
  EXPECT_EQ(log_.debug, "");
  log_.debug_level = 1;
  DumpDICOMObject(*object);
  // The blank that pads "ID7" to four bytes is part of the printed value, whereas the pad of a UID
  // is not shown.
  EXPECT_NE(log_.debug.find("0010,0020      4 LO PatientID              \"ID7 \" \n"),
            std::string::npos);

  VR unknown(0x0009, 0x1001, 2, true);
  std::string file;
  DumpVR(unknown, &file);
  log_.debug.clear();
  // A null target sends the line to the debug log instead, and it must be the same text as the
  // string target received.
  DumpVR(unknown, nullptr);
  EXPECT_EQ(file, "0009,1001      2 UN                        (0|0)\n");
  EXPECT_EQ(log_.debug, file);
  // Element 0x0000 of a group holds the group's length, and the dump leaves it out entirely.
  VR group_length(0x0010, 0x0000, 4, true);
  file.clear();
  DumpVR(group_length, &file);
  EXPECT_EQ(file, "");
}

TEST_F(DumpTest, ValuesRenderByTheirType) {
  // This value and the next are longer than one dump line shows, so their output is cut short:
  // only six of the ten doubles appear.
  std::string ob(100, '\x01');
  std::string fd(80, '\0');
  struct Case {
    std::string value;
    uint16_t type;
    std::string text;
  };
  // 0x0102 is 258, and untyped numbers show as decimal|hex: round brackets for two bytes, square
  // ones for four.
  const uint16_t word = 0x0102;
  const uint32_t dword = 0x0102;
  // Type 0 leaves the form to the content: readable text is quoted, other bytes are listed in hex,
  // here the first 16 of 20. In text, control characters are escaped and a zero byte ends the
  // value. The mixed literal is split after \x02 because the letters A to F would otherwise be
  // read as further hex digits.
  const Case cases[] = {
      {"", vrtype::SQ, "Sequence Item"},
      {"", vrtype::US, "(empty)"},
      {"A\\B\nC\rD\fE\0F"s, vrtype::LO, "\"A\\\\B\\nC\\rD\\fE\" "},
      {std::string(reinterpret_cast<const char*>(&word), 2), 0, "(258|102)"},
      {std::string(reinterpret_cast<const char*>(&dword), 4), vrtype::UN, "[258|102]"},
      {"printable text here!", 0, "\"printable text here!\""},
      {"\x01\x02"
       "ABCDEFGHIJKLMNOPQR",
       0,
       "01 02 41(A) 42(B) 43(C) 44(D) 45(E) 46(F) 47(G) 48(H) 49(I) 4a(J) 4b(K) 4c(L) 4d(M) "
       "4e(N) "},
      {ob, vrtype::OB, "01 01 01 01 01 01 01 01 01 01 01 "},
      {fd, vrtype::FD, "0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 "},
      {"\x10\x00\x20\x00\x28\x00\x10\x00"s, vrtype::AT, "(0010, 0020) (0028, 0010) "},
      {"\xff\xff\x02\x00\x05"s, vrtype::SS, "-1 2 "},  // a partial last unit is not read
      {"\x05\x00\x00\x00"s, vrtype::UL, "5 "},
      {"xy", vrtype::UT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatVRValue(Bytes(c.value), c.type), c.text);
  }
}

TEST_F(DumpTest, ReferencesReadElementsPathsAndSearches) {
  auto object = Image();
  struct Case {
    const char* reference;
    // The number of characters taken up by the reference, whether or not the element exists. "Rows
    // and more" stops after 4, and 0 means that no reference was recognised.
    size_t read;
    const char* text;
    bool found;
  };
  // A bare tag gives all values, "8\8\8", while a path starting with "/" gives the first. Item
  // numbers count from 0, so ".1" is the second item and no number means the first. "*" also looks
  // inside sequences.
  const Case cases[] = {
      {"0028,0010", 9, "512", true},
      {"Rows and more", 4, "512", true},
      {"0028,1101", 9, "8\\8\\8", true},
      {"/0028,1101", 10, "8", true},
      {"/0008,1115/0008,1155", 20, "1.2.3.4", true},
      {"/0008,1115.1/0008,1155", 22, "1.2.3.5", true},
      {"/0008,1115.7/0008,1155", 22, "", false},  // beyond the items: read, but nothing
      {"*0008,1155", 10, "1.2.3.4", true},
      {"/*0008,1155", 11, "1.2.3.4", true},
      {"0008,1115", 9, "(sequence)", true},
      {"0020,4000", 9, "(too long)", true},
      {"0018,0050", 9, "", true},  // present but empty
      {"0010,1010", 9, "", false},
      {"NoSuchKeyword", 0, "", false},
      {"*NoSuchKeyword", 1, "", false},
      {"+0010,0010", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    ElementText out;
    EXPECT_EQ(GetTagValueText(object.get(), c.reference, out), c.read);
    EXPECT_EQ(out.text, c.text);
    // `found` is what tells a present but empty element (0018,0050) from an absent one
    // (0010,1010), since both give an empty text.
    EXPECT_EQ(out.found, c.found);
  }

  SequenceItems* items = nullptr;
  DICOMDataObject* item = nullptr;
  ElementText out;
  GetTagValueText(object.get(), "0008,1115", out, &items, &item);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 2u);
  // The same variables are passed again on purpose: `items` must be reset to null, because the
  // element reached this time is not a sequence.
  GetTagValueText(object.get(), "/0008,1115.1/0008,1155", out, &items, &item);
  EXPECT_EQ(items, nullptr);
  // The pointer leads to the stored item itself, not to a copy, so it is valid only as long as
  // `object` is.
  EXPECT_EQ(item, (*object->GetVR(0x0008, 0x1115)->SQObjectArray)[1]);
  // The reference is still measured in full without an object to read from.
  EXPECT_EQ(GetTagValueText(nullptr, "/0008,1115/0008,1155", out), 20u);
  EXPECT_EQ(out.text, "");
}

TEST_F(DumpTest, IndirectReferencesReadAnotherStoredImage) {
  auto object = Image();
  log_.images["ID7:1.2.3.4"] = [] {
    auto other = std::make_unique<DICOMDataObject>();
    other->SetStringVR(tag::PatientName, "OTHER^IMAGE", vrtype::PN);
    auto sequence = std::make_unique<VR>(0x0008, 0x1140, 0, false);
    sequence->TypeCode = vrtype::SQ;
    // An empty item is enough: the path below steps into it, so there is an item pointer that
    // could wrongly be handed out.
    sequence->AddItem(std::make_unique<DICOMDataObject>());
    other->Push(std::move(sequence));
    return other;
  };
  ElementText out;
  // The bracketed part takes 22 characters and the tag after it 9, hence 31.
  EXPECT_EQ(GetTagValueText(object.get(), "(/0008,1115/0008,1155)0010,0010", out), 31u);
  EXPECT_EQ(out.text, "OTHER^IMAGE");
  EXPECT_EQ(log_.asked, std::vector<std::string>{"ID7:1.2.3.4"});
  // The other image is gone once read: none of its sequences or items is handed out.
  SequenceItems* items = nullptr;
  DICOMDataObject* item = nullptr;
  GetTagValueText(object.get(), "(/0008,1115/0008,1155)0008,1140", out, &items, &item);
  EXPECT_EQ(out.text, "(sequence)");
  EXPECT_EQ(items, nullptr);
  GetTagValueText(object.get(), "(/0008,1115/0008,1155)/0008,1140/0010,0010", out, &items, &item);
  EXPECT_EQ(item, nullptr);
  // Drops the look-ups of the last two calls. The final count of 3 is then this first entry plus
  // two from the calls that follow, and none from the deeply nested reference.
  log_.asked.resize(1);
  EXPECT_EQ(GetTagValueText(object.get(), "(*0008,1155", out), 11u);  // no ")" and no outer
  EXPECT_EQ(GetTagValueText(object.get(), "(0010,0010)0010,0010", out), 20u);  // not stored
  EXPECT_EQ(out.text, "");
  // Nesting beyond a bounded depth is no reference at all.
  const std::string deep = std::string(100000, '(') + "0010,0010";
  EXPECT_EQ(GetTagValueText(object.get(), deep, out), 0u);
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(log_.asked.size(), 3u);  // only the earlier, bounded look-ups
}

// `max` limits how many characters are looked at: with 4, "00100020" gives only 0x0010. Leading
// blanks are skipped, and reading stops at the first character that is not a hex digit. Nine
// digits overflow 32 bits and the first one drops out, so "123456789" gives 0x23456789.
TEST(HexToInt, ReadsDigitsWithinTheMaximum) {
  struct Case {
    const char* text;
    uint32_t max;
    uint32_t value;
  };
  for (const Case& c : {Case{"7fE0", 4, 0x7FE0}, Case{"00100020", 4, 0x0010}, Case{"  1a", 4, 0x1A},
                        Case{"    ", 4, 0}, Case{"12,3", 4, 0x12}, Case{"xyz", 4, 0},
                        Case{"123456789", 9, 0x23456789}, Case{"", 4, 0}}) {
    EXPECT_EQ(HexToInt(c.text, c.max), c.value) << c.text;
  }
}

}  // namespace

}  // namespace tarvo
