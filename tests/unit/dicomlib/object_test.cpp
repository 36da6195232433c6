/*
 * Checks the life of a DICOMDataObject: elements are pushed in any order, then popped in ascending
 * tag order with a computed group length ahead of each group. The first Pop switches the object to
 * a popping phase, in which pushes, look-ups and setters are refused until it is empty. Most
 * expected group lengths are worked out by hand as 8 header bytes plus an even value length per
 * element. Further tests cover deletion, deep copies, the typed accessors and their return codes,
 * and the thread-safe ID counter.
 */
#include "dicomlib/data/object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dicomlib/data/util.h"

namespace tarvo {

namespace {

// An odd-length value is padded with a space: "PRIVATE" reads back as "PRIVATE " in the clone
// test.
std::unique_ptr<VR> Element(uint16_t g, uint16_t e, std::string_view value, uint16_t type = 0) {
  return VR::Text(g, e, value, type);
}

// Length is assigned again after construction so that the element carries exactly this number, odd
// and undefined (0xFFFFFFFF) lengths included.
std::unique_ptr<VR> OfLength(uint16_t g, uint16_t e, uint32_t length) {
  auto vr = std::make_unique<VR>(g, e, length, length != 0xFFFFFFFFu);
  vr->Length = length;
  return vr;
}

struct Popped {
  uint16_t group, element;
  uint32_t length;
  uint32_t value;  // the group length for (gggg,0000)
  bool operator==(const Popped&) const = default;
};

// Empties the object; each element is freed at the end of its loop pass, so only the recorded
// numbers survive.
std::vector<Popped> PopAll(DICOMObject& object) {
  std::vector<Popped> out;
  while (auto vr = object.Pop()) {
    out.push_back({vr->Group, vr->Element, vr->Length, vr->Element == 0 ? vr->GetUINT() : 0});
  }
  return out;
}

TEST(DICOMObject, PopsGroupsInOrderWithGroupLengths) {
  DICOMDataObject o;
  o.Push(OfLength(0x0010, 0x0020, 4));
  o.Push(OfLength(0x0008, 0x0018, 10));
  o.Push(OfLength(0x0010, 0x0010, 6));
  // Each group adds a 12-byte group length element (8 + 4): 12 + 18 for group 0008 and 12 + 26 for
  // group 0010 make 68.
  EXPECT_EQ(o.Length(), 68u);
  EXPECT_EQ(PopAll(o), (std::vector<Popped>{{0x0008, 0, 4, 18},
                                            {0x0008, 0x0018, 10, 0},
                                            {0x0010, 0, 4, 26},
                                            {0x0010, 0x0010, 6, 0},
                                            {0x0010, 0x0020, 4, 0}}));
  // Taking the last element ends the popping phase, so the same object can be filled again.
  EXPECT_FALSE(o.Popping());
  EXPECT_TRUE(o.Push(OfLength(0x0008, 0x0016, 2)));
  EXPECT_EQ(o.ElementCount(), 1u);
}

TEST(DICOMObject, LengthRulesOfSingleElements) {
  struct Case {
    uint32_t length, stored, group_length;
  } cases[] = {{5, 5, 14}, {0xFFFFFFFFu, 0, 8}, {0, 0, 8}, {4, 4, 12}};
  for (const Case& c : cases) {
    DICOMDataObject o;
    o.Push(OfLength(0x0009, 0x0010, c.length));
    auto popped = PopAll(o);
    ASSERT_EQ(popped.size(), 2u);
    EXPECT_EQ(popped[0].value, c.group_length) << c.length;
    EXPECT_EQ(popped[1].length, c.stored);
  }
}

TEST(DICOMObject, GroupLengthElementsAreDroppedOnPush) {
  DICOMDataObject o;
  // The push reports success although nothing is stored, because group lengths are computed while
  // popping.
  EXPECT_TRUE(o.Push(OfLength(0x0008, 0x0000, 4)));
  EXPECT_TRUE(o.empty());
  EXPECT_EQ(o.Pop(), nullptr);
}

TEST(DICOMObject, DuplicatesAreKeptAndTheFirstIsFound) {
  DICOMDataObject o;
  o.Push(Element(0x0010, 0x0020, "FIRST "));
  o.Push(Element(0x0010, 0x0010, "NAME"));
  o.Push(Element(0x0010, 0x0020, "SECOND"));
  EXPECT_EQ(o.GetString(tag::PatientID), "FIRST ");
  std::vector<std::string> ids;
  // Equal tags come out in the order they were pushed, so the element that GetString finds is also
  // the first one popped.
  while (auto vr = o.Pop()) {
    if (vr->Element == 0x0020) ids.emplace_back(vr->text());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"FIRST ", "SECOND"}));
}

TEST(DICOMObject, PoppingPhaseRefusesAndHidesElements) {
  DICOMDataObject o;
  o.Push(Element(0x0010, 0x0010, "DOE^J "));
  o.Push(Element(0x0010, 0x0020, "12"));
  EXPECT_NE(o.GetVR(0x0010, 0x0010), nullptr);
  // This takes only the computed (0010,0000). Both pushed elements are still inside, which is why
  // two remain at the end.
  auto group_length = o.Pop();
  EXPECT_TRUE(o.Popping());
  EXPECT_EQ(o.GetVR(0x0010, 0x0020), nullptr);
  auto late = Element(0x0008, 0x0060, "CT");
  EXPECT_FALSE(o.Push(std::move(late)));
  ASSERT_NE(late, nullptr);  // refused: still the caller's
  auto item = std::make_unique<DICOMDataObject>();
  EXPECT_FALSE(o.PushSequenceItem(std::move(item)));
  EXPECT_NE(item, nullptr);
  EXPECT_FALSE(o.DeleteVR(tag::PatientID));
  // For the setters 0 means refused, 1 replaced and 2 added.
  EXPECT_EQ(o.SetStringVR(tag::Modality, "CT"), 0);
  EXPECT_EQ(o.SetUS(tag::Rows, 1), 0);
  EXPECT_EQ(o.SetUL(0x0009, 0x1000, 1), 0);
  EXPECT_EQ(PopAll(o).size(), 2u);  // the two elements, nothing added
}

TEST(DICOMObject, DestroyedWhilePoppingFreesTheRest) {
  auto o = std::make_unique<DICOMDataObject>();
  o->Push(Element(0x0008, 0x1140, ""));
  auto item = std::make_unique<DICOMDataObject>();
  item->Push(Element(0x0008, 0x1155, "1.2.3"));
  ASSERT_TRUE(o->PushSequenceItem(std::move(item)));
  o->Push(Element(0x0010, 0x0010, "X "));
  // The two pops take the group length and the sequence with its item; (0010,0010) is still held
  // when the object is destroyed.
  o->Pop();
  o->Pop();
  o.reset();  // the sanitizer reports anything left behind
}

// What the implicit little-endian encoder writes for a group, computed by hand.
TEST(DICOMObject, GroupLengthCountsSequencesAsWritten) {
  DICOMDataObject o;
  // With no element pushed yet there is nothing for the item to attach to, so it is refused.
  EXPECT_FALSE(o.PushSequenceItem(std::make_unique<DICOMDataObject>()));
  o.Push(Element(0x0008, 0x1140, ""));  // SQ
  auto item = std::make_unique<DICOMDataObject>();
  item->Push(OfLength(0x0008, 0x1150, 20));
  item->Push(OfLength(0x0010, 0x0010, 4));  // an item's own groups have no group length
  ASSERT_TRUE(o.PushSequenceItem(std::move(item)));
  ASSERT_TRUE(o.PushSequenceItem(std::make_unique<DICOMDataObject>()));
  // Pushed after the items, since an item goes to an element that is already there. Its 8 + 2
  // bytes still count in the same group.
  o.Push(OfLength(0x0008, 0x0060, 2));
  // SQ header 8 + item (8 + 28 + 12 + 8) + empty item (8 + 8) + delimiter 8, then 8 + 2.
  EXPECT_EQ(PopAll(o)[0].value, 8u + 56 + 16 + 8 + 10);
}

TEST(DICOMObject, GroupLengthCountsPixelFragmentsAsWritten) {
  DICOMDataObject o;
  o.Push(OfLength(0x7FE0, 0x0010, 0xFFFFFFFFu));
  for (uint32_t size : {0u, 6u}) {
    auto fragment = std::make_unique<DICOMDataObject>();
    // The fragment's single element is the (FFFE,E000) item itself, so its 8-byte header is
    // counted once. A sequence item, by contrast, adds its own header and an 8-byte delimiter
    // around its elements.
    fragment->Push(OfLength(0xFFFE, 0xE000, size));
    ASSERT_TRUE(o.PushSequenceItem(std::move(fragment)));
  }
  // Header 8, two items (8 + 0, 8 + 6), delimiter 8.
  EXPECT_EQ(PopAll(o)[0].value, 8u + 8 + 14 + 8);
}

TEST(DICOMObject, GroupLengthFollowsChangedValues) {
  DICOMDataObject o;
  o.SetStringVR(tag::PatientName, "A");
  // The group length has to come from the lengths at popping time: this value grows to 10 bytes
  // and the next from 2 to 6 after both were pushed. A sum kept at push time would be wrong.
  o.GetVR(tag::PatientName)->ReAlloc(10);
  o.Push(OfLength(0x0010, 0x0020, 2));
  auto longer = Element(0x0010, 0x0020, "123456");
  o.SetIfAll(longer.get());
  EXPECT_EQ(PopAll(o)[0].value, (8u + 10) + (8 + 6));
}

TEST(DICOMObject, DeleteVRKeepsOrderAndDropsEmptyGroups) {
  DICOMDataObject o;
  for (uint16_t e : {0x0030, 0x0010, 0x0040, 0x0020}) o.Push(OfLength(0x0010, e, 2));
  o.Push(OfLength(0x0008, 0x0060, 2));
  // The key passed in is the element about to be freed, so its tag must not be read after the
  // deletion.
  EXPECT_TRUE(o.DeleteVR(o.GetVR(0x0010, 0x0030)));  // its own element as the key
  EXPECT_FALSE(o.DeleteVR(0x0010, 0x0030));
  // After a deletion an item is refused, even though four elements remain.
  EXPECT_FALSE(o.PushSequenceItem(std::make_unique<DICOMDataObject>()));
  EXPECT_TRUE(o.DeleteVR(tag::Modality));
  // Three elements of 8 + 2 bytes give 30. Group 0008 lost its only element and so yields no group
  // length either.
  EXPECT_EQ(PopAll(o), (std::vector<Popped>{{0x0010, 0, 4, 30},
                                            {0x0010, 0x0010, 2, 0},
                                            {0x0010, 0x0020, 2, 0},
                                            {0x0010, 0x0040, 2, 0}}));
}

TEST(DICOMObject, RemoveMetaGroupLeavesTheRest) {
  DICOMDataObject o;
  o.Push(Element(0x0002, 0x0010, "1.2.840.10008.1.2"));
  o.Push(Element(0x0002, 0x0001, "\x01"));
  o.Push(Element(0x0008, 0x0018, "1.2.3"));
  o.Push(Element(0x0008, 0x0016, "1.2"));
  o.RemoveMetaGroup();
  std::vector<uint16_t> left;
  // Any survivor from another group shows up as 0xFFFF and fails the comparison. Iteration gives
  // tag order, so 0x0016 comes before 0x0018 although it was pushed later.
  for (const VR& vr : o) left.push_back(vr.Group == 0x0008 ? vr.Element : 0xFFFF);
  EXPECT_EQ(left, (std::vector<uint16_t>{0x0016, 0x0018}));
}

TEST(CloneDICOMObject, CopiesDeeplyWithTypes) {
  DICOMDataObject source;
  source.Push(Element(0x0009, 0x1001, "PRIVATE", vrtype::LO));
  source.Push(Element(0x0008, 0x1140, "", vrtype::SQ));
  for (const char* uid : {"1.2.3", "1.2.4"}) {
    auto item = std::make_unique<DICOMDataObject>();
    item->Push(Element(0x0008, 0x1155, uid, vrtype::UI));
    source.PushSequenceItem(std::move(item));
  }
  auto copy = CloneDICOMObject(&source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetVR(0x0009, 0x1001)->TypeCode, vrtype::LO);
  VR* sq = copy->GetVR(0x0008, 0x1140);
  ASSERT_NE(sq->SQObjectArray, nullptr);
  ASSERT_EQ(sq->SQObjectArray->Count, 2u);
  EXPECT_EQ(sq->TypeCode, vrtype::SQ);
  EXPECT_EQ(sq->SQObjectArray->Get(1)->GetString(0x0008, 0x1155), "1.2.4 ");
  EXPECT_EQ(sq->SQObjectArray->Get(1)->GetVR(0x0008, 0x1155)->TypeCode, vrtype::UI);

  // Changing the copy both inside an item and at the top level shows that neither level shares
  // values with the source.
  sq->SQObjectArray->Get(0)->SetStringVR(0x0008, 0x1155, "9.9");
  copy->SetStringVR(0x0009, 0x1001, "CHANGED");
  EXPECT_EQ(source.GetString(0x0009, 0x1001), "PRIVATE ");
  EXPECT_EQ(source.GetVR(0x0008, 0x1140)->SQObjectArray->Get(0)->GetString(0x0008, 0x1155),
            "1.2.3 ");
  EXPECT_EQ(source.ElementCount(), 2u);
  EXPECT_EQ(CloneDICOMObject(nullptr), nullptr);
}

TEST(Accessors, ReadNumbersAndText) {
  DICOMDataObject o;
  // One byte is read as a 16-bit number with the missing high byte as zero, giving 7.
  o.Push(VR::Copy(0x0028, 0x0010, std::as_bytes(std::span("\x07", 1))));
  // Little-endian bytes 34 12 56: the 16-bit read takes the first two as 0x1234, and the 32-bit
  // read fills up with a zero byte to 0x561234.
  o.Push(VR::Copy(0x0028, 0x0011, std::as_bytes(std::span("\x34\x12\x56", 3))));
  o.Push(Element(0x0010, 0x0010, "ABCDEF"));
  EXPECT_EQ(o.GetUINT16(0x0028, 0x0010), 7);
  EXPECT_EQ(o.GetUINT16(tag::Columns), 0x1234);
  EXPECT_EQ(o.GetUINT16(0x0028, 0x0012), 0);
  EXPECT_EQ(o.GetByte(0x0028, 0x0011), 0x34);
  EXPECT_EQ(o.GetUINT(0x0028, 0x0011), 0x561234u);
  EXPECT_EQ(o.GetString(tag::PatientName, 3), "ABC");
  EXPECT_EQ(o.GetString(tag::PatientName, 100), "ABCDEF");
  EXPECT_EQ(o.GetString(tag::PatientID), "");

  // Text to number: leading spaces, zeros and a sign are accepted, reading stops at the first
  // other character, too large a value stops at INT32_MAX, and text without digits gives 0.
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"  42", 42},
               {"0004096", 4096},
               {"-2147483648", INT32_MIN},
               {"+2147483647 ", INT32_MAX},
               {"99999999999", INT32_MAX},
               {"12abc", 12},
               {"abc", 0},
               {"", 0}};
  for (const Case& c : cases) {
    o.SetStringVR(tag::InstanceNumber, c.text);
    EXPECT_EQ(o.GetInteger(tag::InstanceNumber), c.value) << c.text;
  }
}

TEST(Accessors, SettersReplaceAddOrRefuse) {
  DICOMDataObject o;
  EXPECT_EQ(o.SetUL(0x0009, 0x1000, 0x01020304, vrtype::UL), 2);
  EXPECT_EQ(o.GetVR(0x0009, 0x1000)->TypeCode, vrtype::UL);
  EXPECT_EQ(o.SetUL(0x0009, 0x1000, 5), 1);
  EXPECT_EQ(o.GetUINT(0x0009, 0x1000), 5u);
  EXPECT_EQ(o.SetUS(tag::Rows, 512), 2);
  EXPECT_EQ(o.SetUL(tag::Rows, 7), 0);  // a 2-byte element is left alone
  EXPECT_EQ(o.GetUINT16(tag::Rows), 512);
  // Only the low byte is kept: 300 is 0x012C, so 0x2C is stored, followed by a zero byte to make
  // the length even.
  EXPECT_EQ(o.SetUSByte(tag::BitsAllocated, 300), 2);
  EXPECT_EQ(o.GetVR(tag::BitsAllocated)->text(), std::string_view("\x2c\x00", 2));

  // The last argument picks the pad for an odd length: true gives a space, false a zero byte.
  EXPECT_EQ(o.SetStringVR(tag::Modality, "ABC", vrtype::CS, true), 2);
  EXPECT_EQ(o.GetVR(tag::Modality)->text(), "ABC ");
  EXPECT_EQ(o.GetVR(tag::Modality)->TypeCode, vrtype::CS);
  // Replacing a value keeps the element's type: LO is passed here, yet the type stays CS.
  EXPECT_EQ(o.SetStringVR(tag::Modality, "ABC", vrtype::LO, false), 1);
  EXPECT_EQ(o.GetVR(tag::Modality)->text(), std::string_view("ABC\0", 4));
  EXPECT_EQ(o.GetVR(tag::Modality)->TypeCode, vrtype::CS);
}

TEST(Accessors, SetIfAllReachesIntoItems) {
  DICOMDataObject o;
  o.Push(Element(0x0010, 0x0010, "TOP "));
  o.Push(Element(0x0008, 0x1140, ""));
  auto item = std::make_unique<DICOMDataObject>();
  item->Push(Element(0x0010, 0x0010, "INNER"));
  item->Push(Element(0x0010, 0x0020, "ID"));
  o.PushSequenceItem(std::move(item));
  auto source = Element(0x0010, 0x0010, "NEW ");
  // False does not mean that nothing changed: the top-level name and the one inside the item are
  // both replaced. The caller still owns `source`.
  EXPECT_FALSE(o.SetIfAll(source.get()));
  EXPECT_EQ(o.GetString(tag::PatientName), "NEW ");
  const DICOMDataObject* inner = o.GetVR(0x0008, 0x1140)->SQObjectArray->Get(0);
  EXPECT_EQ(inner->GetString(tag::PatientName), "NEW ");
  EXPECT_EQ(inner->GetString(tag::PatientID), "ID");
}

TEST(SharedIDCounter, OddDrawsAreOddAndDistinctAcrossThreads) {
  IDCounter counter;
  EXPECT_EQ(counter.Next(), 1u);
  // An even counter is first rounded up: 2 gives 3 and leaves 4. An odd one is used as it is, and
  // Peek does not advance it.
  EXPECT_EQ(counter.NextOdd(), 3u);  // counter was 2
  EXPECT_EQ(counter.Peek(), 4u);
  EXPECT_EQ(counter.NextOdd(), 5u);
  std::vector<uint32_t> drawn(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes its own 1000 slots, so `drawn` needs no lock. `t` is captured by value
      // because the loop goes on changing it.
      for (int i = 0; i < 1000; ++i) drawn[t * 1000 + i] = counter.NextOdd();
    });
  }
  for (auto& th : threads) th.join();
  std::sort(drawn.begin(), drawn.end());
  EXPECT_EQ(std::adjacent_find(drawn.begin(), drawn.end()), drawn.end());
  EXPECT_TRUE(std::all_of(drawn.begin(), drawn.end(), [](uint32_t v) { return v & 1; }));
}

}  // namespace

}  // namespace tarvo
