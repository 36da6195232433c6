// The transfer-syntax codec: round trips through every layout, the malformed streams
// that must fail cleanly, and the repairs of values and lengths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dicomlib/data/error.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/net/buffer.h"
#include "dicomlib/net/pdu_service.h"

namespace tarvo {

namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Reports -----------------------------------------------------------------------

std::vector<std::string>& Reports() {
  // The error handler is a plain function pointer and cannot carry state, so its reports go into
  // this shared list. The function-local static is created on first use.
  static std::vector<std::string> reports;
  return reports;
}

// Formats the report right away with its single value; text beyond 511 characters is cut.
void CaptureHook(std::uint32_t, const char* format, std::uint32_t value) {
  char text[512];
  std::snprintf(text, sizeof text, format, value);
  Reports().push_back(text);
}

// A hook is installed (strict decoding) while this lives.
class StrictDecoding {
 public:
  // Clearing the list here means that Reported sees only what came in during this object's life or
  // since a later clear. The destructor puts the previous handler back, so strict mode ends with
  // the scope.
  StrictDecoding() : previous_(SetDicomErrorHandler(CaptureHook)) { Reports().clear(); }
  ~StrictDecoding() { SetDicomErrorHandler(previous_); }
  // Matches a part of any report, so a test need not repeat the whole wording.
  bool Reported(const std::string& part) const {
    for (const auto& r : Reports())
      if (r.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  DicomErrorHandler previous_;
};

// --- Streams -----------------------------------------------------------------------

// Builds a byte stream field by field.
struct Stream {
  // Bytes collect here in stream order. Only u16 and u32, and the tags and lengths built from
  // them, follow `big`; text and raw values go in unchanged, so a big-endian test must supply
  // value bytes already swapped.
  Bytes b;
  bool big = false;
  Stream& u16(std::uint16_t v) {
    if (big) {
      b.push_back(v >> 8), b.push_back(v & 0xFF);
    } else {
      b.push_back(v & 0xFF), b.push_back(v >> 8);
    }
    return *this;
  }
  // Writes two halves in the stream's order and relies on u16 keeping only the low 16 bits.
  // 0x01020304 becomes 04 03 02 01 in little endian and 01 02 03 04 in big endian.
  Stream& u32(std::uint32_t v) { return big ? u16(v >> 16).u16(v) : u16(v).u16(v >> 16); }
  // A tag is two separate 16-bit numbers, not one of 32 bits: (0010,0020) in little endian is 10
  // 00 20 00.
  Stream& tag(std::uint16_t g, std::uint16_t e) { return u16(g).u16(e); }
  Stream& text(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Stream& raw(const Bytes& bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Implicit element.
  Stream& imp(std::uint16_t g, std::uint16_t e, const std::string& value) {
    return tag(g, e).u32(static_cast<std::uint32_t>(value.size())).text(value);
  }
  // Explicit short-form element.
  Stream& exp(std::uint16_t g, std::uint16_t e, const char* vr, const std::string& value) {
    // The length field has 16 bits, so the value must stay below 65536 bytes.
    return tag(g, e).text(vr).u16(static_cast<std::uint16_t>(value.size())).text(value);
  }
  // Explicit long-form header.
  Stream& exp_long(std::uint16_t g, std::uint16_t e, const char* vr, std::uint32_t length) {
    // Writes only the header: two reserved bytes, then a 32-bit length. The caller adds the value,
    // which lets a test state a length that does not match what follows, or the undefined length
    // 0xFFFFFFFF.
    return tag(g, e).text(vr).u16(0).u32(length);
  }
};

// Hands a malloc'd copy to the stream, which owns it from then on. The extra byte keeps the
// allocation from being zero-sized for an empty input, and memcpy is skipped there because an
// empty vector may have a null data pointer.
std::unique_ptr<MemoryBuffer> Over(const Bytes& bytes, std::int32_t order = 1) {
  auto* block = static_cast<std::uint8_t*>(std::malloc(bytes.size() + 1));
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  return std::make_unique<MemoryBuffer>(block, static_cast<std::uint32_t>(bytes.size()), true,
                                        order);
}

// Copies the queued output without flushing it, so it can be called repeatedly on the same buffer.
Bytes Written(const Buffer& out) {
  Bytes bytes;
  for (auto span : out.OutgoingSpans()) bytes.insert(bytes.end(), span.begin(), span.end());
  return bytes;
}

// Finds an encoded element anywhere in the output, so a test does not depend on what surrounds it.
bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Element layouts, and the file stream that starts explicit little endian.
enum class Layout { kImplicit, kExplicitLittle, kExplicitBig, kFile };
const char* Name(Layout layout) {
  switch (layout) {
    case Layout::kImplicit:
      return "implicit little endian";
    case Layout::kExplicitLittle:
      return "explicit little endian";
    default:
      return "explicit big endian";
  }
}

// Encoding empties the object, so a caller that still needs it must clone it first. The file
// layout starts as explicit little endian and lets the codec switch after the meta group.
Bytes Encode(PDU_Service& codec, Layout layout, DICOMObject* object) {
  LinkedBuffer out;
  switch (layout) {
    case Layout::kImplicit:
      EXPECT_TRUE(codec.ImplicitLittleEndian_ParseDCMIntoRawVR(object, out));
      break;
    case Layout::kExplicitLittle:
      EXPECT_TRUE(codec.ExplicitLittleEndian_ParseDCMIntoRawVR(object, out));
      break;
    case Layout::kExplicitBig:
      EXPECT_TRUE(codec.ExplicitBigEndian_ParseDCMIntoRawVR(object, out));
      break;
    case Layout::kFile:
      EXPECT_TRUE(codec.Dynamic_Encode(object, out, kExplicitLittleEndianCode));
      break;
  }
  return Written(out);
}

bool Decode(PDU_Service& codec, Layout layout, const Bytes& bytes, DICOMObject* object) {
  // The stream starts in little-endian order whatever the layout, so the big-endian decoder has to
  // set the order itself. It is destroyed on return, and values that rest in its block must keep
  // that block alive.
  auto in = Over(bytes);
  switch (layout) {
    case Layout::kImplicit:
      return codec.ImplicitLittleEndian_ParseRawVRIntoDCM(*in, object);
    case Layout::kExplicitLittle:
      return codec.ExplicitLittleEndian_ParseRawVRIntoDCM(*in, object);
    case Layout::kExplicitBig:
      return codec.ExplicitBigEndian_ParseRawVRIntoDCM(*in, object);
    default:
      return codec.Dynamic_Parse(*in, object, kExplicitLittleEndianCode);
  }
}

// --- Objects -----------------------------------------------------------------------

std::unique_ptr<VR> Element(std::uint16_t g, std::uint16_t e, std::uint16_t type,
                            const Bytes& value) {
  // The value is given as objects hold it, in little endian: a US of {0x00, 0x02} is 512.
  return VR::Copy(g, e, std::as_bytes(std::span<const std::uint8_t>(value)), type);
}
std::unique_ptr<VR> Text(std::uint16_t g, std::uint16_t e, std::uint16_t type,
                         const std::string& text) {
  // UIDs are padded with NUL and other text with a space, as DICOM asks for values of odd length.
  return VR::Text(g, e, text, type, type == vrtype::UI ? '\0' : ' ');
}
std::unique_ptr<DICOMDataObject> Item(std::vector<std::unique_ptr<VR>> elements) {
  auto item = std::make_unique<DICOMDataObject>();
  for (auto& e : elements) item->Push(std::move(e));
  return item;
}
std::unique_ptr<VR> Sequence(std::uint16_t g, std::uint16_t e,
                             std::vector<std::unique_ptr<DICOMDataObject>> items) {
  // The item array is created even when no items are passed, so an empty sequence still differs
  // from an element with no array.
  auto vr = std::make_unique<VR>(g, e, 0, false);
  vr->TypeCode = vrtype::SQ;
  vr->SQObjectArray = std::make_unique<SequenceItems>();
  for (auto& item : items) vr->AddItem(std::move(item));
  return vr;
}
// Takes the elements by value and moves each one into the vector. A braced initializer list would
// need copies, which unique_ptr does not allow.
template <typename... T>
std::vector<std::unique_ptr<VR>> List(T... elements) {
  std::vector<std::unique_ptr<VR>> list;
  (list.push_back(std::move(elements)), ...);
  return list;
}
template <typename... T>
std::vector<std::unique_ptr<DICOMDataObject>> Items(T... items) {
  std::vector<std::unique_ptr<DICOMDataObject>> list;
  (list.push_back(std::move(items)), ...);
  return list;
}

// The step of 7 is odd, so the values run through all 256 bytes before repeating, and a shifted or
// truncated copy shows up.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Nested sequences, private elements, every byte-swapped type, an odd value, a large
// value and encapsulated pixel data with an empty offset table.
std::unique_ptr<DICOMDataObject> Fixture() {
  auto o = std::make_unique<DICOMDataObject>();
  o->Push(Text(0x0008, 0x0016, vrtype::UI, "1.2.840.10008.5.1.4.1.1.7"));
  o->Push(Text(0x0008, 0x0018, vrtype::UI, "1.2.3.4.5"));
  o->Push(Text(0x0010, 0x0010, vrtype::PN, "DOE^JANE"));
  o->Push(Element(0x0028, 0x0010, vrtype::US, {0x00, 0x02}));
  // An AT value holds a group and an element, each 16 bits in little endian: this one is
  // (0018,1063).
  o->Push(Element(0x0028, 0x0009, vrtype::AT, {0x18, 0x00, 0x63, 0x10}));
  // The eight bytes are the double 1.0 in little endian, 0x3FF0000000000000.
  o->Push(Element(0x0018, 0x9089, vrtype::FD, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  o->Push(Element(0x0066, 0x0040, vrtype::OL, {1, 2, 3, 4, 5, 6, 7, 8}));
  o->Push(Element(0x0072, 0x0082, vrtype::SV, {1, 2, 3, 4, 5, 6, 7, 8}));
  o->Push(Element(0x0072, 0x0083, vrtype::UV, {8, 7, 6, 5, 4, 3, 2, 1}));
  o->Push(Text(0x0009, 0x0010, vrtype::LO, "TARVO TEST"));
  o->Push(Element(0x0009, 0x1001, vrtype::UN, {0xAB, 0xCD, 0xEF, 0x00}));
  // 70000 bytes do not fit a 16-bit length, so in the explicit layouts this value needs the long
  // header form.
  o->Push(Element(0x0009, 0x1002, vrtype::OB, Pattern(70000, 3)));
  o->Push(Sequence(
      0x0040, 0x0275,
      Items(Item(List(Text(0x0040, 0x0007, vrtype::LO, "step one"),
                      Sequence(0x0040, 0x0008,
                               Items(Item(List(Text(0x0008, 0x0100, vrtype::SH, "CODE1"))))))),
            Item(List(Text(0x0040, 0x0009, vrtype::SH, "A1"))), Item({}))));
  // A sequence without items must come back as a sequence with a count of zero.
  o->Push(Sequence(0x0040, 0x0100, {}));
  // Encapsulated pixel data is modelled as a sequence in which each item holds a single
  // (FFFE,E000) element with one fragment. The first, empty one is the offset table.
  o->Push(Sequence(0x7FE0, 0x0010,
                   Items(Item(List(Element(0xFFFE, 0xE000, 0, {}))),
                         Item(List(Element(0xFFFE, 0xE000, 0, Pattern(1000, 1)))),
                         Item(List(Element(0xFFFE, 0xE000, 0, Pattern(2000, 2)))))));
  // The helper typed the element SQ. Setting OB while the items stay marks it as encapsulated
  // pixel data instead of an ordinary sequence.
  o->GetVR(0x7FE0, 0x0010)->TypeCode = vrtype::OB;
  return o;
}

// The first difference between two objects (values compared as even-length bytes;
// types too when `types`); empty when they match.
std::string Difference(const DICOMObject& a, const DICOMObject& b, bool types,
                       const std::string& where = "") {
  // Walks both objects in step and descends into items, adding each tag and item index to the
  // path. A mismatch in the first item reads like "(0040,0275)/0/(0040,0007) value differs".
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "(%04X,%04X)", ia->Group, ia->Element);
    const std::string here = where + tag;
    if (ia->Group != ib->Group || ia->Element != ib->Element) return here + " tag differs";
    if (types && ia->TypeCode != ib->TypeCode) return here + " type differs";
    auto va = ia->bytes(), vb = ib->bytes();
    // An odd value gets a zero byte before the comparison, so a value of 9 bytes matches the same
    // value written with a NUL pad. A space pad would count as a difference.
    Bytes xa(va.size() + (va.size() & 1)), xb(vb.size() + (vb.size() & 1));
    if (!va.empty()) std::memcpy(xa.data(), va.data(), va.size());
    if (!vb.empty()) std::memcpy(xb.data(), vb.data(), vb.size());
    if (xa != xb) return here + " value differs";
    // A missing array counts as zero items, so only the type comparison can tell an empty sequence
    // from a plain empty element.
    const std::uint32_t na = ia->SQObjectArray ? ia->SQObjectArray->size() : 0;
    const std::uint32_t nb = ib->SQObjectArray ? ib->SQObjectArray->size() : 0;
    if (na != nb) return here + " item count differs";
    for (std::uint32_t i = 0; i < na; ++i) {
      std::string d = Difference(*ia->SQObjectArray->Get(i), *ib->SQObjectArray->Get(i), types,
                                 here + "/" + std::to_string(i) + "/");
      if (!d.empty()) return d;
    }
  }
  // The loop stops when either object runs out, so leftover elements on one side are caught here.
  if (ia != a.end() || ib != b.end()) return where + " element count differs";
  return "";
}

// A dictionary file of a few entries.
std::string DictionaryPath() {
  // In the test's own working folder: cases run at the same time in other processes, and a
  // shared file could be read while another case rewrites it.
  const std::string path = "tarvo_codec_test.dic";
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the path is returned and a dictionary opens it.
  std::ofstream(path) << "(0040,0275) VR=\"SQ\" Keyword=\"RequestAttributesSequence\"\n"
                         "(0040,0008) VR=\"SQ\" Keyword=\"ScheduledProtocolCodeSequence\"\n"
                         "(0008,0100) VR=\"SH\" Keyword=\"CodeValue\"\n"
                         "(0010,0010) VR=\"PN\" Keyword=\"PatientName\"\n"
                         "(0028,0010) VR=\"US\" Keyword=\"Rows\"\n"
                         "(7FE0,0010) VR=\"OW\" Keyword=\"PixelData\"\n";
  return path;
}

// --- Round trips -------------------------------------------------------------------

TEST(Codec, EveryLayoutRoundTripsNestedPrivateAndEncapsulatedData) {
  for (Layout layout : {Layout::kImplicit, Layout::kExplicitLittle, Layout::kExplicitBig}) {
    SCOPED_TRACE(Name(layout));
    PDU_Service codec;
    auto original = Fixture();
    // The clone is encoded and emptied, and the original stays intact for the comparison.
    auto copy = CloneDICOMObject(original.get());
    const Bytes bytes = Encode(codec, layout, copy.get());
    EXPECT_TRUE(copy->empty());
    DICOMDataObject decoded;
    ASSERT_TRUE(Decode(codec, layout, bytes, &decoded));
    // The implicit layout carries no types in the stream, so types are compared only for the two
    // explicit layouts.
    EXPECT_EQ(Difference(*original, decoded, layout != Layout::kImplicit), "");
    // A second pass writes the same bytes.
    EXPECT_EQ(Encode(codec, layout, &decoded), bytes);
  }
}

TEST(Codec, BigEndianStreamsCarryNumbersMostSignificantByteFirst) {
  PDU_Service codec;
  auto object = Fixture();
  const Bytes bytes = Encode(codec, Layout::kExplicitBig, object.get());
  Stream s{{}, true};
  // The explicit length keeps the NUL byte, which would otherwise end the string. The bytes are
  // already in big-endian order, because the builder does not swap values.
  s.exp(0x0028, 0x0010, "US", std::string("\x02\x00", 2));
  EXPECT_TRUE(Contains(bytes, s.b));  // US 512
  Stream at{{}, true};
  // The two halves are swapped one by one, 18 00 63 10 becoming 00 18 10 63. Swapping all four
  // bytes as one number would put the element before the group.
  at.exp(0x0028, 0x0009, "AT", std::string("\x00\x18\x10\x63", 4));
  EXPECT_TRUE(Contains(bytes, at.b));
  Stream ol{{}, true};
  // OL is an array of 32-bit words, so each group of four is reversed on its own: 1 2 3 4 5 6 7 8
  // becomes 4 3 2 1 8 7 6 5.
  ol.exp_long(0x0066, 0x0040, "OL", 8).raw({4, 3, 2, 1, 8, 7, 6, 5});
  EXPECT_TRUE(Contains(bytes, ol.b));
  Stream sv{{}, true};
  // SV is one 64-bit number, so all eight bytes are reversed together, unlike the two words of OL
  // above.
  sv.exp_long(0x0072, 0x0082, "SV", 8).raw({8, 7, 6, 5, 4, 3, 2, 1});
  EXPECT_TRUE(Contains(bytes, sv.b));
  Stream fd{{}, true};
  fd.tag(0x0018, 0x9089).text("FD").u16(8).raw({0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(Contains(bytes, fd.b));
}

TEST(Codec, FileStreamsSwitchToTheSyntaxTheMetaGroupNames) {
  const char* syntaxes[] = {kImplicitLittleEndianUID, kExplicitLittleEndianUID,
                            kExplicitBigEndianUID, "1.2.840.10008.1.2.4.50"};
  for (const char* uid : syntaxes) {
    SCOPED_TRACE(uid);
    PDU_Service codec;
    auto original = Fixture();
    auto copy = CloneDICOMObject(original.get());
    // The meta elements go only into the copy, so the original stays a plain data set to compare
    // with.
    copy->Push(Element(0x0002, 0x0001, vrtype::OB, {0x00, 0x01}));
    copy->Push(Text(0x0002, 0x0010, vrtype::UI, uid));
    copy->Push(Element(0x0002, 0x0102, vrtype::OB, {1, 2, 3, 4}));
    LinkedBuffer out;
    ASSERT_TRUE(codec.Dynamic_Encode(copy.get(), out, kExplicitLittleEndianCode));
    const Bytes bytes = Written(out);

    // (0002,0000) counts exactly the meta group bytes written after it.
    ASSERT_GE(bytes.size(), 12u);
    // The group length element fills the first 12 bytes in explicit little endian: tag, "UL", a
    // 16-bit length and the 4-byte value at offset 8. Counting starts right after it.
    const std::uint32_t meta = bytes[8] | bytes[9] << 8 | bytes[10] << 16 | bytes[11] << 24;
    std::size_t end = 12;
    // Walks the elements while the group bytes read 02 00. The data set starts with group 0008, as
    // 08 00 or 00 08, so the walk ends there in each syntax.
    while (end + 4 <= bytes.size() && bytes[end] == 0x02 && bytes[end + 1] == 0) {
      // Among the meta elements written here only OB has the long form. Its header takes 12 bytes
      // with the length at offset 8; the others take 8 with the length at offset 6.
      const bool long_form = bytes[end + 4] == 'O';
      const std::uint32_t length =
          long_form ? bytes[end + 8] | bytes[end + 9] << 8 : bytes[end + 6] | bytes[end + 7] << 8;
      end += (long_form ? 12 : 8) + length;
    }
    EXPECT_EQ(meta, end - 12);

    DICOMDataObject decoded;
    auto in = Over(bytes);
    ASSERT_TRUE(codec.Dynamic_Parse(*in, &decoded, kExplicitLittleEndianCode));
    // The decoded object also holds the meta group, which the original never had.
    decoded.RemoveMetaGroup();
    const bool types = std::string(uid) != kImplicitLittleEndianUID;
    EXPECT_EQ(Difference(*original, decoded, types), "");
  }
}

TEST(Codec, CommandGroupLengthCountsWhatIsWritten) {
  PDU_Service codec;
  DICOMCommandObject command;
  command.Push(Text(0x0000, 0x0002, vrtype::UI, "1.2.840.10008.1.1"));
  command.Push(Element(0x0000, 0x0100, vrtype::US, {0x30, 0x00}));
  command.Push(Element(0x0000, 0x0800, vrtype::US, {0x01, 0x01}));
  const Bytes bytes = Encode(codec, Layout::kImplicit, &command);
  ASSERT_GE(bytes.size(), 12u);
  // No group length was pushed, so the encoder adds it. The UID element takes 8 + 18 bytes and the
  // two US elements 10 each, which makes 46; the 12 bytes of the length element itself are not
  // counted.
  EXPECT_EQ(bytes[8] | bytes[9] << 8, static_cast<int>(bytes.size() - 12));
}

// --- Repairs and choices ------------------------------------------------------------

TEST(Codec, OddLengthEndingTheStreamKeepsItsBytesAndIsPadded) {
  for (bool strict : {false, true}) {
    // The pointer makes the handler optional. It is released at the end of each round, so strict
    // mode cannot leak into another one.
    std::unique_ptr<StrictDecoding> hook;
    if (strict) hook = std::make_unique<StrictDecoding>();
    PDU_Service codec;
    DICOMDataObject decoded;
    Stream s;
    // Five bytes are declared and the stream ends right after them, so no pad byte can be read and
    // the decoder has to add one. The pad is NUL, even for this text type.
    s.imp(0x0010, 0x0010, "ABCDE");
    ASSERT_TRUE(Decode(codec, Layout::kImplicit, s.b, &decoded));
    const VR* vr = decoded.GetVR(0x0010, 0x0010);
    ASSERT_NE(vr, nullptr);
    EXPECT_EQ(vr->Length, 6u);
    EXPECT_EQ(vr->text(), std::string("ABCDE\0", 6));
  }
}

TEST(Codec, LateLongFormTypesAreReadInBothForms) {
  PDU_Service codec;
  Stream s;
  // After the type letters the long form has two zero bytes and a 32-bit length, while the short
  // form has a 16-bit length. A nonzero value there, such as 4, identifies the short form.
  s.exp_long(0x0066, 0x0040, "OL", 4).raw({1, 2, 3, 4});      // long form
  s.tag(0x0066, 0x0041).text("OL").u16(4).raw({5, 6, 7, 8});  // an old writer's short form
  // A zero length looks just like the reserved bytes of the long form. Read as a long header, the
  // next tag (0066,0043) would become a length of 0x00430066, far more than what remains.
  s.tag(0x0066, 0x0042).text("OL").u16(0);                    // short form, empty
  // An ordinary element after the ambiguous one shows that the decoder is still aligned: its value
  // must read as 9.
  s.exp(0x0066, 0x0043, "US", std::string("\x09\x00", 2));
  // Here no bytes follow to help tell the two forms apart, and the element must still be kept.
  s.tag(0x0066, 0x0044).text("SV").u16(0);  // short form, empty, at the end
  DICOMDataObject decoded;
  ASSERT_TRUE(Decode(codec, Layout::kExplicitLittle, s.b, &decoded));
  ASSERT_NE(decoded.GetVR(0x0066, 0x0040), nullptr);
  ASSERT_NE(decoded.GetVR(0x0066, 0x0041), nullptr);
  EXPECT_EQ(decoded.GetVR(0x0066, 0x0040)->GetUINT(), 0x04030201u);
  EXPECT_EQ(decoded.GetVR(0x0066, 0x0041)->GetUINT(), 0x08070605u);
  ASSERT_NE(decoded.GetVR(0x0066, 0x0042), nullptr);
  EXPECT_EQ(decoded.GetVR(0x0066, 0x0042)->Length, 0u);
  ASSERT_NE(decoded.GetVR(0x0066, 0x0043), nullptr);
  EXPECT_EQ(decoded.GetUINT16(Tag{0x0066, 0x0043}), 9);
  ASSERT_NE(decoded.GetVR(0x0066, 0x0044), nullptr);
}

TEST(Codec, UndefinedLengthUnknownIsImplicitInside) {
  PDU_Service codec;
  for (bool big : {false, true}) {
    Stream s{{}, big};
    // The outer header follows the stream's byte order, but the content of an undefined-length UN
    // is implicit little endian in both rounds.
    s.tag(0x0009, 0x1010).text("UN").u16(0).u32(0xFFFFFFFF);
    Stream inner;  // always implicit little endian
    inner.tag(0xFFFE, 0xE000).u32(0xFFFFFFFF).imp(0x0008, 0x0100, "ABCD");
    inner.tag(0xFFFE, 0xE00D).u32(0).tag(0xFFFE, 0xE0DD).u32(0);
    s.raw(inner.b);
    // After the sequence delimiter the decoder must return to the outer layout and byte order; if
    // it stayed implicit, this explicit element would be misread.
    s.exp(0x0010, 0x0010, "PN", "DOE ");
    DICOMDataObject decoded;
    ASSERT_TRUE(Decode(codec, big ? Layout::kExplicitBig : Layout::kExplicitLittle, s.b, &decoded));
    const VR* seq = decoded.GetVR(0x0009, 0x1010);
    ASSERT_TRUE(seq && seq->SQObjectArray && seq->SQObjectArray->size() == 1);
    const VR* code = seq->SQObjectArray->Get(0)->GetVR(0x0008, 0x0100);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->text(), "ABCD");
    EXPECT_NE(decoded.GetVR(0x0010, 0x0010), nullptr);
  }
}

TEST(Codec, SequenceKeptAsEncodedItemsIsWrittenAsItems) {
  RTC dictionary(1, DictionaryPath().c_str());
  PDU_Service codec;
  // The dictionary is needed because the element is pushed with type 0, and because the implicit
  // layout gives no type when the result is decoded again.
  codec.AttachRTC(&dictionary, false);
  Stream items;  // an item of defined length, as a headerless file keeps it
  // The item length of 12 covers one implicit element: an 8-byte header and the 4 bytes of "ABCD".
  items.tag(0xFFFE, 0xE000).u32(12).imp(0x0008, 0x0100, "ABCD");
  for (Layout layout : {Layout::kExplicitLittle, Layout::kExplicitBig, Layout::kImplicit}) {
    SCOPED_TRACE(Name(layout));
    DICOMDataObject object;
    object.Push(Element(0x0040, 0x0275, 0, items.b));  // type from the dictionary: SQ
    // The stored items are implicit little endian, so the encoder cannot copy them unchanged into
    // an explicit layout; the inner element must be found again after decoding in each layout.
    const Bytes bytes = Encode(codec, layout, &object);
    DICOMDataObject decoded;
    ASSERT_TRUE(Decode(codec, layout, bytes, &decoded));
    const VR* seq = decoded.GetVR(0x0040, 0x0275);
    ASSERT_TRUE(seq && seq->SQObjectArray && seq->SQObjectArray->size() == 1);
    ASSERT_NE(seq->SQObjectArray->Get(0)->GetVR(0x0008, 0x0100), nullptr);
  }
}

TEST(Codec, ImplicitDataSetAfterAnExplicitMetaGroupIsDetected) {
  PDU_Service codec;
  Stream s;
  // The group length of 28 covers the one element after it: an 8-byte header and a UID of 19
  // characters plus its NUL.
  s.tag(0x0002, 0x0000).text("UL").u16(4).u32(28);
  // The meta group names explicit little endian, yet the data set that follows is implicit. The
  // decoder has to go by the bytes it finds.
  s.exp(0x0002, 0x0010, "UI", std::string("1.2.840.10008.1.2.1", 19) + '\0');
  // An implicit first element whose length byte 1 is above 10: not VR letters.
  const std::string long_value(0x0B00, 'x');
  // The header reads 08 00 05 00 00 0B 00 00, so 00 0B stands where an explicit element would have
  // its two type letters.
  s.imp(0x0008, 0x0005, long_value).imp(0x0010, 0x0010, "DOE ");
  DICOMDataObject decoded;
  auto in = Over(s.b);
  ASSERT_TRUE(codec.Dynamic_Parse(*in, &decoded, kExplicitLittleEndianCode));
  ASSERT_NE(decoded.GetVR(0x0008, 0x0005), nullptr);
  EXPECT_EQ(decoded.GetVR(0x0008, 0x0005)->Length, 0x0B00u);
  EXPECT_NE(decoded.GetVR(0x0010, 0x0010), nullptr);
}

TEST(Codec, DefinedLengthSequencesComeBackUndefined) {
  RTC dictionary(1, DictionaryPath().c_str());
  PDU_Service codec;
  codec.AttachRTC(&dictionary, false);
  Stream s;
  // The lengths nest: 12 bytes for the element, and 20 for the sequence, which adds the 8-byte
  // item header. With a defined length in the implicit layout, only the dictionary shows that this
  // is a sequence.
  s.tag(0x0040, 0x0275).u32(20).tag(0xFFFE, 0xE000).u32(12).imp(0x0008, 0x0100, "ABCD");
  DICOMDataObject decoded;
  ASSERT_TRUE(Decode(codec, Layout::kImplicit, s.b, &decoded));
  Stream expect;
  // Both levels are written with undefined length, so each one needs its own delimiter after the
  // content.
  expect.tag(0x0040, 0x0275).u32(0xFFFFFFFF).tag(0xFFFE, 0xE000).u32(0xFFFFFFFF);
  expect.imp(0x0008, 0x0100, "ABCD").tag(0xFFFE, 0xE00D).u32(0).tag(0xFFFE, 0xE0DD).u32(0);
  EXPECT_EQ(Encode(codec, Layout::kImplicit, &decoded), expect.b);
}

// A sequence and item of undefined length whose delimiters never come end with the stream,
// strict or lenient, and keep what they held.
TEST(Codec, UndefinedLengthsEndWithTheStream) {
  for (const Layout layout : {Layout::kImplicit, Layout::kExplicitLittle}) {
    Stream s;
    if (layout == Layout::kImplicit) {
      s.tag(0x0040, 0x0275).u32(0xFFFFFFFF).tag(0xFFFE, 0xE000).u32(0xFFFFFFFF);
      s.imp(0x0008, 0x0100, "AB");
    } else {
      s.exp_long(0x0040, 0x0275, "SQ", 0xFFFFFFFF).tag(0xFFFE, 0xE000).u32(0xFFFFFFFF);
      s.exp(0x0008, 0x0100, "SH", "AB");
    }
    // No dictionary is attached, so in the implicit layout the undefined length alone marks the
    // element as a sequence.
    PDU_Service codec;
    StrictDecoding hook;
    DICOMDataObject decoded;
    ASSERT_TRUE(Decode(codec, layout, s.b, &decoded));
    const VR* sequence = decoded.GetVR(0x0040, 0x0275);
    ASSERT_TRUE(sequence && sequence->SQObjectArray && sequence->SQObjectArray->size() == 1);
    EXPECT_EQ((*sequence->SQObjectArray)[0]->GetString(Tag{0x0008, 0x0100}), "AB");
  }
}

TEST(Codec, EncapsulatedFragmentsArePaddedAndStrayTagsDropped) {
  // Strict decoding still succeeds here: the odd fragment and the stray tag are reported and
  // repaired, not treated as failures.
  StrictDecoding hook;
  PDU_Service codec;
  Stream s;
  s.exp_long(0x7FE0, 0x0010, "OB", 0xFFFFFFFF).tag(0xFFFE, 0xE000).u32(0);
  // The fragment has an odd length, and the item delimiter after it does not belong in pixel data.
  s.tag(0xFFFE, 0xE000).u32(999).raw(Pattern(999, 5)).tag(0xFFFE, 0xE00D).u32(0);
  s.tag(0xFFFE, 0xE0DD).u32(0);
  DICOMDataObject decoded;
  ASSERT_TRUE(Decode(codec, Layout::kExplicitLittle, s.b, &decoded));
  EXPECT_TRUE(hook.Reported("Odd VR length: 000003e7; attempted to fix"));
  EXPECT_TRUE(hook.Reported("In image data: fffee000"));
  const VR* pixels = decoded.GetVR(0x7FE0, 0x0010);
  // Two items remain, the empty offset table and the fragment; the stray delimiter must not become
  // a third.
  ASSERT_TRUE(pixels && pixels->SQObjectArray && pixels->SQObjectArray->size() == 2);
  const VR* fragment = pixels->SQObjectArray->Get(1)->GetVR(0xFFFE, 0xE000);
  ASSERT_EQ(fragment->Length, 1000u);
  EXPECT_EQ(fragment->bytes()[999], std::byte{0});

  Stream expect;
  expect.exp_long(0x7FE0, 0x0010, "OB", 0xFFFFFFFF).tag(0xFFFE, 0xE000).u32(0);
  // On output the fragment has its padded length of 1000 with a zero at the end, and the stray
  // delimiter is gone.
  expect.tag(0xFFFE, 0xE000).u32(1000).raw(Pattern(999, 5)).raw({0});
  expect.tag(0xFFFE, 0xE0DD).u32(0);
  EXPECT_EQ(Encode(codec, Layout::kExplicitLittle, &decoded), expect.b);

  DICOMDataObject empty;  // an empty item array: the delimiter alone
  empty.Push(Sequence(0x7FE0, 0x0010, {}));
  empty.GetVR(0x7FE0, 0x0010)->TypeCode = vrtype::OB;
  Stream delimiter;
  delimiter.exp_long(0x7FE0, 0x0010, "OB", 0xFFFFFFFF).tag(0xFFFE, 0xE0DD).u32(0);
  EXPECT_EQ(Encode(codec, Layout::kExplicitLittle, &empty), delimiter.b);
}

TEST(Codec, ItemsUnderAShortFormTypeGoOutAsASequence) {
  PDU_Service codec;
  DICOMDataObject object;
  auto odd = Sequence(0x0009, 0x1010, Items(Item(List(Text(0x0008, 0x0100, vrtype::SH, "AB")))));
  // LO uses the short header, whose 16-bit length cannot express an undefined length. The items
  // therefore decide the written type, which becomes SQ.
  odd->TypeCode = vrtype::LO;  // a private tag typed otherwise
  object.Push(std::move(odd));
  const Bytes bytes = Encode(codec, Layout::kExplicitLittle, &object);
  Stream header;
  header.exp_long(0x0009, 0x1010, "SQ", 0xFFFFFFFF);
  EXPECT_TRUE(Contains(bytes, header.b));
  DICOMDataObject decoded;
  ASSERT_TRUE(Decode(codec, Layout::kExplicitLittle, bytes, &decoded));
  ASSERT_NE(decoded.GetVR(0x0009, 0x1010), nullptr);
  EXPECT_EQ(decoded.GetVR(0x0009, 0x1010)->SQObjectArray->size(), 1u);
}

TEST(Codec, LongValuesOfShortFormTypesGoOutAsUnknown) {
  PDU_Service codec;
  DICOMDataObject object;
  // Padding takes the text to 65536 bytes, one more than a 16-bit length can state, so the element
  // is written as UN with the long header.
  object.Push(Text(0x0010, 0x4000, vrtype::LT, std::string(65535, 'a')));  // even: 65536
  const Bytes bytes = Encode(codec, Layout::kExplicitLittle, &object);
  Stream header;
  header.exp_long(0x0010, 0x4000, "UN", 65536);
  ASSERT_GE(bytes.size(), header.b.size());
  EXPECT_TRUE(std::equal(header.b.begin(), header.b.end(), bytes.begin()));
  // The total is the 12-byte long header plus the padded value, with nothing after it.
  EXPECT_EQ(bytes.size(), header.b.size() + 65536);
}

TEST(Codec, LargeValuesRestInTheReceivedBlockAndLeaveWithoutACopy) {
  PDU_Service codec;
  Stream s;
  const Bytes pixels = Pattern(70000, 9);
  s.exp(0x0010, 0x0010, "PN", "DOE ").exp_long(0x7FE0, 0x0010, "OW", 70000).raw(pixels);
  LinkedBuffer out;
  const std::uint8_t* block_start = nullptr;
  {
    auto in = Over(s.b);
    // The block address is taken before decoding so that later pointers can be compared with it.
    // The pixels end the stream, so they start 70000 bytes before its end, at offset 24.
    block_start = in->Block;
    DICOMDataObject decoded;
    ASSERT_TRUE(codec.ExplicitLittleEndian_ParseRawVRIntoDCM(*in, &decoded));
    const VR* value = decoded.GetVR(0x7FE0, 0x0010);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->Data, block_start + s.b.size() - pixels.size());  // not copied in
    // Encoding empties the object, and the output must then share ownership of the block instead
    // of pointing into memory that the scope is about to release.
    ASSERT_TRUE(codec.ExplicitLittleEndian_ParseDCMIntoRawVR(&decoded, out));
  }  // the stream and the object are gone; the written value still holds the block
  bool referenced = false;
  // Compares addresses, not content, because a copied value would have the right bytes as well.
  for (auto span : out.OutgoingSpans())
    referenced |= span.data() == block_start + s.b.size() - pixels.size();
  EXPECT_TRUE(referenced);  // not copied out
  // Reads the pixels after the input stream and the object are destroyed, so it relies on the
  // output keeping the block alive.
  EXPECT_EQ(Written(out), s.b);

  DICOMDataObject owned;
  owned.Push(Element(0x7FE0, 0x0010, vrtype::OW, pixels));
  // This value has its own allocation instead of resting in a received block. The address is noted
  // first because encoding takes the value out of the object; the last output span must then start
  // at the same address.
  const void* data = owned.GetVR(0x7FE0, 0x0010)->Data;
  LinkedBuffer out2;
  ASSERT_TRUE(codec.ImplicitLittleEndian_ParseDCMIntoRawVR(&owned, out2));
  ASSERT_EQ(out2.OutgoingSpans().back().data(), data);
}

// Proposed and accepted contexts as negotiation leaves them.
void Negotiated(PDU_Service& s, std::uint8_t id, const char* abstract, const char* transfer) {
  // Fills both sides of a negotiated context, tied together by the ID: the proposal holds the
  // abstract syntax and the acceptance holds the transfer syntax. Result 0 means accepted.
  PresentationContext proposed;
  proposed.PresentationContextID = id;
  proposed.AbsSyntax.Set(abstract);
  s.AAssociateRQ::PresentationContexts.push_back(proposed);
  PresentationContextAccept accepted;
  accepted.PresentationContextID = id;
  accepted.Result = 0;
  accepted.TrnSyntax.Set(transfer);
  s.AcceptedPresentationContexts.push_back(accepted);
}

TEST(Codec, MessagesUseTheEarliestTableSyntaxAmongAcceptedContexts) {
  const char* kCT = "1.2.840.10008.5.1.4.1.1.2";
  PDU_Service s;
  // Contexts 1 and 3 both serve the CT class. The codec must prefer 3, though 1 comes first in the
  // list, so its own table decides and not the order of negotiation.
  Negotiated(s, 1, kCT, "1.2.840.10008.1.2.4.50");
  Negotiated(s, 3, kCT, kImplicitLittleEndianUID);
  Negotiated(s, 5, "1.2.840.10008.1.1", kExplicitBigEndianUID);
  Negotiated(s, 7, "1.2.3", "1.2.840.10008.1.2.1.99");  // deflated: unknown to the codec

  LinkedBuffer out;
  auto data = Fixture();
  // The return value is the ID of the chosen context, or 0 when none fits. The last argument is 1
  // for a data set and 0 for a command.
  EXPECT_EQ(s.ParseDCMIntoRawVR(data.get(), out, UID(kCT), 1), 3);
  EXPECT_TRUE(data->empty());

  // A command on a big-endian context is still implicit little endian.
  DICOMCommandObject command;
  command.Push(Element(0x0000, 0x0100, vrtype::US, {0x30, 0x00}));
  LinkedBuffer command_out;
  EXPECT_EQ(s.ParseDCMIntoRawVR(&command, command_out, UID("1.2.840.10008.1.1"), 0), 5);
  EXPECT_EQ(Written(command_out)[0], 0x00);
  // One US element takes 8 + 2 bytes. In big endian this byte would be 0 and the 10 would sit at
  // offset 11.
  EXPECT_EQ(Written(command_out)[8], 10);  // little-endian group length: one US element

  DICOMDataObject other;
  other.Push(Text(0x0010, 0x0010, vrtype::PN, "X"));
  LinkedBuffer none;
  // The only context for this class has a transfer syntax the codec cannot write, so there is no
  // context to return.
  EXPECT_EQ(s.ParseDCMIntoRawVR(&other, none, UID("1.2.3"), 1), 0);

  // Decoding records the syntax: a fresh element keeps the odd length, an existing
  // one is padded with its NUL.
  StrictDecoding hook;
  DICOMDataObject received;
  // An empty message is enough, because the transfer syntax is recorded even when there are no
  // elements to decode.
  auto empty = Over({});
  ASSERT_TRUE(s.ParseRawVRIntoDCM(3, *empty, &received));
  ASSERT_EQ(received.GetVR(0x0002, 0x0010)->Length, 17u);
  auto again = Over({});
  ASSERT_TRUE(s.ParseRawVRIntoDCM(3, *again, &received));
  EXPECT_EQ(received.GetVR(0x0002, 0x0010)->Length, 18u);
  auto unknown = Over({});
  // Drops earlier reports so that the next check can show that an accepted context with an
  // unsupported syntax fails silently. Context 9, which was never negotiated, fails with a report.
  Reports().clear();
  EXPECT_FALSE(s.ParseRawVRIntoDCM(7, *unknown, &received));
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(s.ParseRawVRIntoDCM(9, *unknown, &received));
  EXPECT_TRUE(hook.Reported("no UID associated with PCID 9"));
}

TEST(Codec, BigEndianMessagesAreHeldLittleEndian) {
  PDU_Service s;
  Negotiated(s, 1, "1.2.840.10008.5.1.4.1.1.7", kExplicitBigEndianUID);
  Stream m{{}, true};
  m.exp(0x0028, 0x0010, "US", std::string("\x02\x00", 2));
  DICOMDataObject decoded;
  auto in = Over(m.b);
  ASSERT_TRUE(s.ParseRawVRIntoDCM(1, *in, &decoded));
  // The stream carries 02 00 and the getter returns 512, so the value was swapped into little
  // endian while decoding.
  EXPECT_EQ(decoded.GetUINT16(0x0028, 0x0010), 512);
  // The recorded syntax is explicit little endian, not the negotiated big endian, because it has
  // to describe the values as the object now holds them.
  EXPECT_EQ(decoded.GetString(0x0002, 0x0010), std::string(kExplicitLittleEndianUID));
}

// --- Malformed input ------------------------------------------------------------------

struct Malformed {
  const char* name;
  Layout decoder;
  Bytes bytes;
  bool fails_without_hook;  // structural: fails whatever the hook
  const char* report;       // part of the expected report
  // Set for the implicit case that needs the dictionary to recognise a sequence; the other cases
  // run without one.
  bool dictionary = false;
};

// Each level is a sequence header of 12 bytes and an item header of 8, both of undefined length.
// Missing delimiters alone are accepted at the end of a stream, so the depth is what must make
// this input fail.
Bytes Nested(int depth) {
  Stream s;
  for (int i = 0; i < depth; ++i)
    s.tag(0x0040, 0x0275).text("SQ").u16(0).u32(0xFFFFFFFF).tag(0xFFFE, 0xE000).u32(0xFFFFFFFF);
  return s.b;
}

std::vector<Malformed> MalformedStreams() {
  std::vector<Malformed> cases;
  auto add = [&](const char* name, Layout d, const Stream& s, bool structural, const char* report,
                 bool dictionary = false) {
    cases.push_back({name, d, s.b, structural, report, dictionary});
  };
  {
    Stream s;
    // Holds a complete tag but only one byte of the length that should follow.
    s.raw({0x08, 0x00, 0x16, 0x00, 0x0A});
    add("header cut short", Layout::kImplicit, s, false, "cut short");
  }
  {
    Stream s;
    // The length is close to the 32-bit limit but is not 0xFFFFFFFF, so it counts as a defined
    // length, and only 4 bytes follow.
    s.tag(0x0010, 0x0010).u32(0xFFFFFFF0).text("ABCD");
    add("value past the end", Layout::kImplicit, s, false, "exceeds remaining");
  }
  {
    Stream s;
    s.tag(0x0040, 0x0275).u32(0xFFFFFF00).text("ABCDEFGH");
    add("defined-length sequence past the end", Layout::kImplicit, s, false, "exceeds remaining",
        true);
  }
  {
    Stream s;
    s.exp_long(0x0040, 0x0275, "SQ", 0xFFFFFF00).text("ABCDEFGH");
    add("explicit sequence past the end", Layout::kExplicitLittle, s, false, "exceeds remaining");
  }
  {
    Stream s;
    // The element has no type letters although the decoder is explicit, because command elements
    // are implicit little endian.
    s.tag(0x0000, 0x0100).u32(0x7FFFFFF0).text("ABCD");
    add("explicit command element past the end", Layout::kExplicitLittle, s, false,
        "exceeds remaining");
  }
  {
    Stream s;
    // (FFFE,E001) is neither an item nor a delimiter, so the decoder cannot tell where the
    // sequence continues and fails even without a handler.
    s.exp_long(0x0040, 0x0275, "SQ", 0xFFFFFFFF).tag(0xFFFE, 0xE001).u32(4).text("ABCD");
    add("item tag that is not an item", Layout::kExplicitLittle, s, true, "Sequence parse error");
  }
  {
    Stream s;
    s.raw(Nested(200));
    add("sequences nested too deep", Layout::kExplicitLittle, s, true, "nested deeper");
  }
  {
    Stream s;
    // Unlike an ordinary sequence, which may end with the stream, encapsulated pixel data must
    // have its closing delimiter.
    s.exp_long(0x7FE0, 0x0010, "OB", 0xFFFFFFFF).tag(0xFFFE, 0xE000).u32(4).text("ABCD");
    add("pixel data without its delimiter", Layout::kExplicitLittle, s, true, "Mis-encoded");
  }
  {
    Stream s;
    // The fragment claims 0x10000000 bytes, 256 MiB, with only 4 present.
    s.exp_long(0x7FE0, 0x0010, "OB", 0xFFFFFFFF).tag(0xFFFE, 0xE000).u32(0x10000000);
    s.text("ABCD");
    add("pixel fragment past the end", Layout::kExplicitLittle, s, false, "exceeds remaining");
  }
  {
    Stream s;
    // Uses the file layout, since that decoder reads the syntax from the meta group and has to
    // switch to it before the next element.
    s.exp(0x0002, 0x0010, "UI", std::string("1.2.840.10008.1.2.1.99", 22));
    s.exp(0x0008, 0x0016, "UI", "1.2 ");
    add("unknown transfer syntax", Layout::kFile, s, true, "Unknown transfer syntax in 00020010");
  }
  {
    Stream s;
    // Both elements are well formed, but (0010,0020) comes before (0010,0010). Tags must ascend,
    // and only strict decoding is required to reject this.
    s.imp(0x0010, 0x0020, "ID").imp(0x0010, 0x0010, "DOE ");
    add("element order", Layout::kImplicit, s, false, "invalid element order");
  }
  {
    Stream s{{}, true};
    // A complete element comes first, then 6 of the 8 header bytes, so the cut is met in the
    // middle of the data and not at its start.
    s.exp(0x0028, 0x0010, "US", std::string("\x02\x00", 2)).tag(0x0028, 0x0011).text("US");
    add("big-endian header cut short", Layout::kExplicitBig, s, false, "cut short");
  }
  {
    Stream s;
    // OB needs a 12-byte header, and the stream ends after 8 of them, before the 32-bit length.
    s.exp(0x0010, 0x0010, "PN", "ABCD").tag(0x0010, 0x0011).text("OB").u16(0);
    add("long-form header cut short", Layout::kExplicitLittle, s, false, "cut short");
  }
  return cases;
}

TEST(Codec, MalformedStreamsFailCleanlyWithAReport) {
  RTC dictionary(1, DictionaryPath().c_str());
  for (const Malformed& c : MalformedStreams()) {
    SCOPED_TRACE(c.name);
    PDU_Service codec;
    if (c.dictionary) codec.AttachRTC(&dictionary, false);
    {
      // The inner scope ends strict mode before the lenient pass below, which needs an object of
      // its own because the failed decode may have left elements in this one.
      StrictDecoding hook;
      DICOMDataObject object;
      EXPECT_FALSE(Decode(codec, c.decoder, c.bytes, &object));
      EXPECT_TRUE(hook.Reported(c.report));
    }
    DICOMDataObject lenient;
    const bool ok = Decode(codec, c.decoder, c.bytes, &lenient);
    // Without a handler the other cases may succeed or fail, so no result is checked for them;
    // running them still shows that the decoder returns.
    if (c.fails_without_hook) {
      EXPECT_FALSE(ok);
    }
  }
}

TEST(Codec, RandomInputNeverCrashesOrHangs) {
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 random(20261228);
  RTC dictionary(1, DictionaryPath().c_str());
  // Starts from a valid stream so that many damaged inputs get past the first header and reach the
  // nested and encapsulated parts.
  const Bytes seed = [] {
    PDU_Service codec;
    auto object = Fixture();
    object->DeleteVR(0x0009, 0x1002);  // keep the seed small
    return Encode(codec, Layout::kExplicitLittle, object.get());
  }();
  for (int round = 0; round < 400; ++round) {
    Bytes bytes = seed;
    const int flips = 1 + random() % 8;
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = random() & 0xFF;
    // Cuts the stream to a random length from 0 up to its full size, so empty input is possible
    // and the resize never adds bytes.
    bytes.resize(random() % (bytes.size() + 1));
    PDU_Service codec;
    codec.AttachRTC(&dictionary, false);
    // The same bytes go through all four decoders. The seed is explicit little endian, so the
    // implicit and big-endian decoders see misplaced lengths and swapped tags from the first
    // element on.
    for (Layout d :
         {Layout::kImplicit, Layout::kExplicitLittle, Layout::kExplicitBig, Layout::kFile}) {
      StrictDecoding hook;
      DICOMDataObject object;
      // The result is ignored, since damaged input may still decode; returning at all is what
      // counts.
      Decode(codec, d, bytes, &object);
    }
  }
}

}  // namespace

}  // namespace tarvo
