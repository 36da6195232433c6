/*
 * Checks how a VR allocates, borrows, shares, rewrites and byte-swaps its value, and how a UID
 * takes its text from a string or from a VR. The tests of reading, SetIf and byte order build
 * their input from exact bytes with one helper, while the ownership tests call the constructors
 * directly because who frees the memory is their subject. The SetIf cases form a named
 * parameterised suite; the swap and UID cases are loops over local tables. No test changes
 * anything that another one uses, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dicomlib/data/object.h"
#include "dicomlib/data/uid.h"
#include "dicomlib/data/vr.h"

namespace tarvo {

namespace {

std::unique_ptr<VR> Bytes(std::string_view s, uint16_t g = 0x0010, uint16_t e = 0x0010) {
  auto vr = std::make_unique<VR>(g, e, static_cast<uint32_t>(s.size()), true);
  // An empty value has no block at all, so there is nothing to copy to.
  if (!s.empty()) std::memcpy(vr->Data, s.data(), s.size());
  // The constructor rounds the length up, so "DOE" gets four bytes; setting the length back to 3
  // gives the tests a truly odd value.
  vr->Length = static_cast<uint32_t>(s.size());  // exact, odd sizes too
  return vr;
}

std::string Value(const VR& vr) { return std::string(vr.text()); }

// A length of 5 becomes 6 whether or not memory is allocated, and the added byte is zero. A block
// handed over ready-made keeps the length given, here 5, and becomes the VR's to free.
TEST(VR, ConstructorsEvenTheLength) {
  VR allocated(0x0010, 0x0010, 5, true);
  EXPECT_EQ(allocated.Length, 6u);
  ASSERT_NE(allocated.Data, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(allocated.Data)[5], 0);
  VR bare(0x0010, 0x0010, 5, false);
  EXPECT_EQ(bare.Length, 6u);
  EXPECT_EQ(bare.Data, nullptr);
  VR none(0x0010, 0x0010, 0, true);
  EXPECT_EQ(none.Data, nullptr);
  VR wrapped(0x0010, 0x0010, 5, VR::AllocateValue(5));
  EXPECT_EQ(wrapped.Length, 5u);
  EXPECT_EQ(wrapped.ReleaseMemory, 1u);
}

// ReAlloc replaces a borrowed buffer with a block of its own, rounding 7 up to 8, and drops the
// sequence items. The caller's array must be neither changed nor freed.
TEST(VR, ReAllocDropsItemsAndOwns) {
  char borrowed[4] = "abc";
  VR vr(0x0008, 0x1140, 4, borrowed, false);
  vr.AddItem(std::make_unique<DICOMDataObject>());
  EXPECT_TRUE(vr.ReAlloc(7));
  EXPECT_EQ(vr.Length, 8u);
  EXPECT_EQ(vr.ReleaseMemory, 1u);
  EXPECT_EQ(vr.SQObjectArray, nullptr);
  EXPECT_STREQ(borrowed, "abc");
}

// Growing from 4 to 6 keeps "abcd" and fills the rest with zeros; shrinking to 2 keeps "ab". Since
// the first call copies the borrowed bytes, the VR owns its value from then on.
TEST(VR, ResizeKeepsBytesAndBorrowedValuesAreCopied) {
  char borrowed[4] = {'a', 'b', 'c', 'd'};
  VR vr(0x0010, 0x0010, 4, borrowed, false);
  ASSERT_TRUE(vr.Resize(6));
  EXPECT_EQ(vr.ReleaseMemory, 1u);
  EXPECT_EQ(std::string(vr.text()), std::string("abcd\0\0", 6));
  ASSERT_TRUE(vr.Resize(2));
  EXPECT_EQ(Value(vr), "ab");
}

TEST(VR, SharedValueKeepsItsBufferAlive) {
  auto buffer = std::make_shared<std::vector<char>>(std::vector<char>{'x', 'P', 'I', 'X', 'y'});
  VR vr(0x7FE0, 0x0010, 0, false);
  vr.Share(buffer, buffer->data() + 1, 3);
  std::weak_ptr<std::vector<char>> watch = buffer;
  // Gives up the test's own reference, so from here on only the VR can be keeping the buffer
  // alive.
  buffer.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(Value(vr), "PIX");
  VR::Detached detached = vr.Detach();
  EXPECT_EQ(vr.Data, nullptr);
  // Not owned means that the bytes belong to the shared buffer and must not be freed. They stay
  // valid only while `keep_alive` is held.
  EXPECT_FALSE(detached.owned);
  EXPECT_EQ(std::string(static_cast<char*>(detached.data), detached.length), "PIX");
  vr.Reset();
  EXPECT_FALSE(watch.expired());  // the detached value still holds the buffer
  detached.keep_alive.reset();
  EXPECT_TRUE(watch.expired());

  VR owned(0x7FE0, 0x0010, 4, true);
  VR::Detached block = owned.Detach();
  EXPECT_TRUE(block.owned);
  EXPECT_EQ(block.length, 4u);
  // Detaching an owned block passes the duty to free it to the caller, as the VR no longer refers
  // to it.
  VR::FreeValueBytes(block.data);
}

// Reads at most the first four bytes, or eight with GetUINT64, low byte first. Shorter values work
// too: 34 12 gives 0x1234, and an empty one gives 0.
TEST(VR, GetUINTReadsLittleEndianPrefix) {
  EXPECT_EQ(Bytes("\x34\x12")->GetUINT(), 0x1234u);
  EXPECT_EQ(Bytes("\x01\x02\x03\x04\x05\x06")->GetUINT(), 0x04030201u);
  EXPECT_EQ(Bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a")->GetUINT64(), 0x0807060504030201u);
  EXPECT_EQ(VR(1, 1, 0, true).GetUINT(), 0u);
}

struct SetIfCase {
  const char* name;
  std::string target;  // value before (exact bytes)
  std::string source;  // the source's value (exact bytes)
  // When false, the source gets the tag 0010,0020 instead of 0010,0010, and SetIf must leave the
  // target alone.
  bool same_tag;
  bool changed;
  std::string after;
};

class SetIfTest : public testing::TestWithParam<SetIfCase> {};

TEST_P(SetIfTest, Applies) {
  const SetIfCase& c = GetParam();
  auto target = Bytes(c.target);
  auto source = Bytes(c.source, 0x0010, c.same_tag ? 0x0010 : 0x0020);
  if (c.source.empty())
    source = std::make_unique<VR>(0x0010, c.same_tag ? 0x0010 : 0x0020, 0, false);
  EXPECT_EQ(target->SetIf(source.get()), c.changed);
  EXPECT_EQ(Value(*target), c.after);
}

// Three pixels of three bytes: (10,20,30), (0,0,3) and (255,255,255). Their averages 20, 1 and 255
// are the expected 14 01 ff, and a zero byte evens the length.
const std::string kRgb("\x0a\x14\x1e\x00\x00\x03\xff\xff\xff", 9);

// A source of the form [[NAME]] is a command on the target's value, and any other text is copied.
// Commands of odd length end in a zero byte, as a padded element would. In the last case the pixel
// with equal parts keeps its 0a and the other becomes ff.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetIfTest,
    testing::Values(
        SetIfCase{"OtherTag", "DOE", "SMITH", false, false, "DOE"},
        SetIfCase{"PlainCopy", "DOE", "SMITH^JOHN", true, true, "SMITH^JOHN"},
        SetIfCase{"EmptySourceEmpties", "DOE", "", true, true, ""},
        SetIfCase{"ShortBracketsAreAValue", "DOE", "[[x", true, true, "[[x"},
        SetIfCase{"UnknownCommand", "DOE", "[[NOTHING]]x", true, false, "DOE"},
        SetIfCase{"FixTms", "SMITH^JOHN^^", std::string("[[FIX_TMS]]\0", 12), true, true,
                  "SMITH,JOHN"},
        SetIfCase{"FixTmsTrailingBlank", "DOE^J ", std::string("[[FIX_TMS]]\0", 12), true, true,
                  "DOE,J "},
        // Odd value without a trailing caret: the repaired text outgrows the value.
        SetIfCase{"FixTmsGrows", "AB^CD", std::string("[[FIX_TMS]]\0", 12), true, true, "AB,CD "},
        SetIfCase{"FixTmsCaretBeforeLast", "ABC^D", std::string("[[FIX_TMS]]\0", 12), true, true,
                  "ABC "},
        SetIfCase{"FixTmsOnEmpty", "", std::string("[[FIX_TMS]]\0", 12), true, true, ""},
        SetIfCase{"RgbToMono", kRgb, std::string("[[RGB_TO_MONO]]\0", 16), true, true,
                  std::string("\x14\x01\xff\x00", 4)},
        SetIfCase{"RgbToMonoPlus", std::string("\x0a\x0a\x0a\x0a\x0b\x0a", 6),
                  "[[RGB_TO_MONO_PLUS]]", true, true, std::string("\x0a\xff", 2)}),
    [](const auto& info) { return std::string(info.param.name); });

struct SwapCase {
  uint16_t type;
  std::string before, after;
};

// The type sets the size of the unit reversed: two bytes for US and AT, four for OL and UL, eight
// for SV and UV. Bytes left after the last whole unit stay put, so 01 02 03 04 05 as US gives 02
// 01 04 03 05.
TEST(VR, SwapByteOrderByType) {
  const SwapCase cases[] = {
      {vrtype::US, "\x01\x02\x03\x04\x05", "\x02\x01\x04\x03\x05"},
      {vrtype::AT, "\x01\x02\x03\x04", "\x02\x01\x04\x03"},
      {vrtype::OL, "\x01\x02\x03\x04", "\x04\x03\x02\x01"},
      {vrtype::UL, "\x01\x02\x03\x04\x05\x06", "\x04\x03\x02\x01\x05\x06"},
      {vrtype::SV, "\x01\x02\x03\x04\x05\x06\x07\x08", "\x08\x07\x06\x05\x04\x03\x02\x01"},
      {vrtype::UV, "\x01\x02\x03\x04\x05\x06\x07\x08", "\x08\x07\x06\x05\x04\x03\x02\x01"},
      {vrtype::OB, "\x01\x02", "\x01\x02"},
      {0, "\x01\x02", "\x01\x02"},
  };
  for (const SwapCase& c : cases) {
    auto vr = Bytes(c.before);
    vr->TypeCode = c.type;
    vr->SwapByteOrder();
    EXPECT_EQ(Value(*vr), c.after) << c.type;
  }
}

TEST(UID, SetFromVRDropsOnePadCharacter) {
  struct Case {
    std::string value;
    bool ok;
    std::string uid;
  } cases[] = {
      {std::string("1.2.840.10008.1.2\0", 18), true, "1.2.840.10008.1.2"},
      {"1.2.840.10008.1.2.1 ", true, "1.2.840.10008.1.2.1"},
      {"1.2.3", true, "1.2.3"},
      {"", true, ""},
      {std::string(65, '1'), false, "unchanged"},
  };
  for (const Case& c : cases) {
    UID uid("unchanged");
    auto vr = Bytes(c.value);
    // Pairs a length of zero with a non-null pointer, so the result must follow the length and not
    // the pointer.
    if (c.value.empty()) vr = std::make_unique<VR>(0x0008, 0x0018, 0, VR::AllocateValue(1));
    EXPECT_EQ(uid.SetFromVR(vr.get()), c.ok) << c.value;
    EXPECT_EQ(uid.view(), c.uid);
    // The text must stay terminated in every case, including after a refused value.
    EXPECT_EQ(uid.Text[uid.Length], '\0');
  }
  UID uid("x");
  EXPECT_FALSE(uid.SetFromVR(nullptr));
  EXPECT_EQ(uid.view(), "x");
}

// The limit is 64 characters. Given 65, the constructor yields an empty UID, whereas Set returns
// false and keeps the old text.
TEST(UID, TooLongTextIsRefused) {
  const std::string text(65, '9');
  EXPECT_TRUE(UID(text.c_str()).empty());
  UID uid("1.2");
  EXPECT_FALSE(uid.Set(text));
  EXPECT_EQ(uid, std::string_view("1.2"));
  EXPECT_TRUE(UID(static_cast<const char*>(nullptr)).empty());
  EXPECT_EQ(UID(std::string(64, '9')).Length, 64u);
  // An empty view with no data empties the UID (the sanitizer run catches a null copy).
  EXPECT_TRUE(uid.Set(std::string_view()));
  EXPECT_TRUE(uid.empty());
}

}  // namespace

}  // namespace tarvo
