// Stored object files: Part-10 and headerless reading and writing.
#include "dicomlib/data/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "dicomlib/data/element_extent.h"
#include "dicomlib/data/error.h"
#include "dicomlib/net/pdu_service.h"
#include "file_fixtures.h"
#include "platform/env.h"
#include "platform/files.h"
#include "support/scratch_folder.h"

namespace tarvo {

namespace {

using namespace std::string_view_literals;
using fixtures::Encoded;
using fixtures::Text;

// The odd group number makes this a private element in DICOM, so the tests also cover data outside
// the standard groups.
constexpr Tag kPrivate{0x0009, 0x1010};

// Gives each test a scratch folder, a PDU service and a captured log. log_ is declared last, so it
// is destroyed first and the previous data services are back before the folder and the service go.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::LoadDictionary();
    // Implicit VR data carries no type codes, so reading through pdu_ takes them from this
    // dictionary. It is loaded first for that reason.
    pdu_.AttachRTC(&GlobalDictionary, false);
  }
  std::filesystem::path Path(std::string_view name) const { return folder_.path() / name; }

  // An image with a patient, a sequence of two items, a private element and pixels.
  static std::unique_ptr<DICOMDataObject> Image() {
    auto object = std::make_unique<DICOMDataObject>();
    object->SetStringVR(tag::SOPClassUID, "1.2.840.10008.5.1.4.1.1.7", vrtype::UI, false);
    object->SetStringVR(tag::SOPInstanceUID, "1.2.3.4.5", vrtype::UI, false);
    object->SetStringVR(tag::PatientName, "DOE^JOHN", vrtype::PN);
    object->SetStringVR(tag::PatientID, "P-17", vrtype::LO);
    object->SetUS(tag::Rows, 2);
    object->SetUS(tag::Columns, 2);
    object->SetUS(tag::BitsAllocated, 16);
    object->Push(VR::Text(kPrivate.group, kPrivate.element, "private", vrtype::LO));
    // PushSequenceItem names no target, so this empty element has to be pushed right before the
    // items that belong to it.
    object->Push(std::make_unique<VR>(0x0008, 0x1115, 0, false));
    for (const char* uid : {"1.2.3.100", "1.2.3.200"}) {
      auto item = std::make_unique<DICOMDataObject>();
      item->SetStringVR(tag::ReferencedSOPInstanceUID, uid, vrtype::UI, false);
      object->PushSequenceItem(std::move(item));
    }
    // Four 16-bit little-endian samples for the 2 x 2 image: 1, 2, 3 and 256. None of them reads
    // the same with its bytes swapped, so a wrong byte order shows up in a comparison.
    const std::byte pixels[8] = {std::byte{1}, std::byte{0}, std::byte{2}, std::byte{0},
                                 std::byte{3}, std::byte{0}, std::byte{0}, std::byte{1}};
    object->Push(VR::Copy(0x7FE0, 0x0010, pixels, vrtype::OW));
    return object;
  }

  // The data elements of an object as text, items included, group 0002 left out.
  static std::string Describe(const DICOMObject& object) {
    std::string s;
    for (const VR& vr : object) {
      // The writer rebuilds the meta group to suit the layout, so it would differ between files
      // whose data elements are equal.
      if (vr.Group == 0x0002) continue;
      char tag[16];
      std::snprintf(tag, sizeof tag, "(%04X,%04X)", vr.Group, vr.Element);
      s += tag;
      if (vr.SQObjectArray) {
        for (const DICOMDataObject* item : *vr.SQObjectArray) s += "[" + Describe(*item) + "]";
      } else {
        s += "=" + std::string(vr.text()) + ";";
      }
    }
    return s;
  }

  // Returns void because ASSERT_TRUE leaves the function with a plain return.
  void Put(std::string_view name, const std::string& bytes) {
    ASSERT_TRUE(platform::ReplaceFile(Path(name), std::string_view(bytes)));
  }

  // A file that cannot be read gives an empty string, so callers that look at a fixed offset check
  // the size first.
  std::string ReadBytes(const std::filesystem::path& path) {
    auto bytes = platform::ReadFile(path);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "";
  }

  PDU_Service pdu_;
  test_support::ScratchFolder folder_;
  fixtures::CapturedServices log_;
};

TEST_F(FileTest, EveryLayoutReadsBackWithTheSameDataElements) {
  // Described from a separate image, because writing empties the object it is given.
  const std::string expected = Describe(*Image());
  struct Case {
    int mode;
    const char* syntax;  // (0002,0010) before writing, or none
    const char* read_back_syntax;
    bool part10;
  };
  // Without a syntax both Part-10 modes come back as implicit little endian. The third case asks
  // for explicit big endian (1.2.840.10008.1.2.2), yet the object read back names explicit little
  // endian (1.2.840.10008.1.2.1). The headerless form has no syntax to compare.
  for (const Case& c : {Case{kFileModePart10, nullptr, "1.2.840.10008.1.2", true},
                        Case{kFileModePart10, "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.1", true},
                        Case{kFileModePart10, "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1", true},
                        Case{kFileModeImplicitPart10, nullptr, "1.2.840.10008.1.2", true},
                        Case{kFileModeV2, nullptr, nullptr, false}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << (c.syntax ? c.syntax : "-"));
    auto object = Image();
    if (c.syntax) object->SetStringVR(tag::TransferSyntaxUID, c.syntax, vrtype::UI, false);
    const auto path = Path("out.dcm");
    ASSERT_TRUE(WriteDICOMFile(pdu_, path, c.mode, object.get()));
    EXPECT_TRUE(object->empty());  // encoding consumed it

    const std::string bytes = ReadBytes(path);
    // A Part-10 file starts with a 128-byte preamble and the four letters DICM, 132 bytes
    // together. The size is tested first because compare() throws when its position lies past the
    // end.
    EXPECT_EQ(bytes.size() >= 132 && bytes.compare(128, 4, "DICM") == 0, c.part10);
    auto back = ReadDICOMFile(pdu_, path);
    ASSERT_TRUE(back);
    EXPECT_EQ(Describe(*back), expected);
    if (c.read_back_syntax) {
      // Going through c_str() ends the comparison at the NUL that pads an odd-length UID to an
      // even length.
      EXPECT_EQ(back->GetString(tag::TransferSyntaxUID).c_str(), std::string(c.read_back_syntax));
      EXPECT_EQ(back->GetString(tag::MediaStorageSOPInstanceUID).c_str(), std::string("1.2.3.4.5"));
    }
    // The loader works without pdu_ and has to accept the same five files.
    auto loaded = LoadDICOMFile(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->GetString(tag::PatientID), "P-17");
  }
}

TEST_F(FileTest, Part10MetaGroupIsRebuiltForTheWrittenSyntax) {
  auto object = Image();
  // An element of the old meta group, (0002,0016), that must not survive the rebuild.
  object->SetStringVR(tag::SourceApplicationEntityTitle, "OLD", vrtype::AE);
  ASSERT_TRUE(pdu_.AddFileMetaGroup(object.get(), "1.2.840.10008.1.2.1"));
  std::vector<uint16_t> meta;
  for (const VR& vr : *object) {
    if (vr.Group == 2) meta.push_back(vr.Element);
  }
  // The old 0x0016 is gone, and the list is in ascending order with no group length element
  // 0x0000.
  EXPECT_EQ(meta, (std::vector<uint16_t>{0x0001, 0x0002, 0x0003, 0x0010, 0x0012, 0x0013}));
  // The UID has 19 characters and is stored in 20 bytes. The explicit size keeps the padding NUL,
  // which a plain literal would lose.
  EXPECT_EQ(Text(*object, tag::TransferSyntaxUID), std::string("1.2.840.10008.1.2.1\0", 20));
  EXPECT_EQ(Text(*object, tag::MediaStorageSOPClassUID), "1.2.840.10008.5.1.4.1.1.7\0"sv);
  EXPECT_EQ(object->GetVR(tag::FileMetaInformationVersion)->TypeCode, vrtype::OB);
}

TEST_F(FileTest, HeaderlessWriteKeepsMetaGroupAsImplicit) {
  auto object = Image();
  object->SetStringVR(tag::TransferSyntaxUID, "1.2.840.10008.1.2.1", vrtype::UI, false);
  ASSERT_TRUE(WriteDICOMFile(pdu_, Path("a.v2"), kFileModeV2, object.get()));
  auto back = LoadDICOMFile(Path("a.v2"));
  ASSERT_TRUE(back);
  // The object asked for explicit VR, but the headerless body is implicit, so the stored UID is
  // changed to match: 17 characters and one NUL.
  EXPECT_EQ(Text(*back, tag::TransferSyntaxUID), std::string("1.2.840.10008.1.2\0", 18));
  EXPECT_EQ(back->GetVR(tag::PatientName)->TypeCode, 0);  // the loader types nothing
  ASSERT_TRUE(back->GetVR(0x0008, 0x1115)->SQObjectArray);
  EXPECT_EQ(back->GetVR(0x0008, 0x1115)->SQObjectArray->size(), 2u);
}

// A write that cannot complete reports failure and leaves the existing file alone.
struct FaultyEnv : platform::EnvWrapper {
  FaultyEnv() : EnvWrapper(platform::Env::Default()) {}
  struct FailingFile : platform::WritableFile {
    explicit FailingFile(std::unique_ptr<platform::WritableFile> f) : inner(std::move(f)) {}
    // Writes the first half for real and then reports a full disk, which leaves a partly written
    // file behind. Fail() returns false, so the result is false whether or not the inner write
    // worked.
    bool Append(platform::ByteSpan data) override {
      return inner->Append(data.first(data.size() / 2)) && Fail();
    }
    // The first part is written and the rest dropped. parts must not be empty, since front() has
    // no element to return then.
    bool AppendGathered(std::span<const platform::ByteSpan> parts) override {
      return inner->Append(parts.front()) && Fail();
    }
    bool Sync() override { return inner->Sync(); }
    bool Close() override { return inner->Close(); }
    // Static, so that Rename can report the same error without a file object.
    static bool Fail() {
      errno = ENOSPC;
      return false;
    }
    std::unique_ptr<platform::WritableFile> inner;
  };
  std::unique_ptr<platform::WritableFile> OpenForWriting(const std::filesystem::path& path,
                                                         platform::WriteMode mode) override {
    // The real file is opened before the flag is looked at, so a failing write still has something
    // on disk to clean up. A failed open is passed on as null.
    auto file = EnvWrapper::OpenForWriting(path, mode);
    if (!file || !fail_writes) return file;
    return std::make_unique<FailingFile>(std::move(file));
  }
  bool Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (fail_rename) return FailingFile::Fail();
    return EnvWrapper::Rename(from, to);
  }
  bool fail_writes = false;
  bool fail_rename = false;
};

TEST_F(FileTest, FailedWriteReportsFailureAndLeavesTheOldFile) {
  const auto path = Path("stored.dcm");
  ASSERT_TRUE(platform::ReplaceFile(path, std::string_view("the old file")));
  // Fault 0 breaks the write and fault 1 the rename. Faults 2 and 3 leave the environment working
  // and give the object a transfer syntax that cannot be written: a deflated one, then a UID of
  // 300 characters where DICOM allows 64.
  for (int fault = 0; fault < 4; ++fault) {
    SCOPED_TRACE(fault);
    FaultyEnv env;
    env.fail_writes = fault == 0;
    env.fail_rename = fault == 1;
    auto object = Image();
    if (fault == 2)
      object->SetStringVR(tag::TransferSyntaxUID, "1.2.840.10008.1.2.1.99", vrtype::UI);
    if (fault == 3) object->SetStringVR(tag::TransferSyntaxUID, std::string(300, '1'), vrtype::UI);
    // Declared after env, so the environment is uninstalled before env is destroyed at the end of
    // each round.
    platform::ScopedEnv scoped(env);
    // SaveDICOMFile can change the name it is given, as the next test shows, so every round passes
    // a fresh copy.
    std::string name = path.string();
    EXPECT_FALSE(SaveDICOMFile(name, object.get()));
    EXPECT_EQ(ReadBytes(path), "the old file");
    EXPECT_EQ(folder_.Names(), std::vector<std::string>{"stored.dcm"});  // no temporary left
  }
  // The temporary image lives until the end of the full expression, so the raw pointer stays valid
  // during the call.
  EXPECT_FALSE(WriteDICOMFile(pdu_, path, 4, Image().get()));  // no such layout
  EXPECT_EQ(ReadBytes(path), "the old file");
}

TEST_F(FileTest, SaveRefusesCompressedObjectsInTheHeaderlessForm) {
  auto object = Image();
  object->SetStringVR(tag::TransferSyntaxUID, "1.2.840.10008.1.2.4.50", vrtype::UI, false);
  // The extension selects the headerless form, in upper case here and in lower case further down.
  std::string name = Path("image.V2").string();
  EXPECT_FALSE(SaveDICOMFile(name, object.get()));
  // This refusal uses up both arguments: the name is cleared and the object emptied. A caller has
  // to keep its own copies if it wants to try again.
  EXPECT_EQ(name, "");
  EXPECT_TRUE(object->empty());
  EXPECT_EQ(log_.console, "Recompress: cannot rewrite jpeg/rle image in v2 format\n");
  EXPECT_TRUE(folder_.Names().empty());

  object = Image();  // the same object under a Part-10 name is written
  // With an uncompressed syntax the same extension is accepted. The name and the object are set
  // anew because the refusal cleared both.
  object->SetStringVR(tag::TransferSyntaxUID, "1.2.840.10008.1.2.1", vrtype::UI, false);
  name = Path("image.v2").string();
  EXPECT_TRUE(SaveDICOMFile(name, object.get()));
  EXPECT_NE(ReadBytes(name).compare(128, 4, "DICM"), 0);  // headerless
}

TEST_F(FileTest, ReaderTellsTheFirstLayoutByTheVRLetters) {
  // Headerless explicit VR: "UI" follows the first tag.
  Encoded explicit_vr;
  // An explicit header has the tag in bytes 0 to 3, the VR letters in bytes 4 and 5 and, for UI, a
  // 16-bit length in bytes 6 and 7.
  explicit_vr.U16(0x0008).U16(0x0016).Raw("UI").U16(4).Raw("1.2\0"sv);
  explicit_vr.U16(0x0010).U16(0x0020).Raw("LO").U16(2).Raw("AB");
  Put("e.dcm", explicit_vr.str());
  auto object = ReadDICOMFile(pdu_, Path("e.dcm"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->GetString(tag::PatientID), "AB");

  // Headerless implicit VR whose first value is 0x0B00 bytes long: the length's upper
  // bytes (0x0B, 0x00) are no VR letters.
  Encoded implicit_vr;
  // The length 0x00000B00 is stored as 00 0B 00 00, in the place where an explicit header has its
  // letters and short length.
  implicit_vr.Element(0x0008, 0x0008, std::string(0x0B00, 'X')).Element(0x0010, 0x0020, "CD");
  Put("i.dcm", implicit_vr.str());
  object = ReadDICOMFile(pdu_, Path("i.dcm"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->GetString(tag::PatientID), "CD");
  EXPECT_EQ(object->GetVR(tag::PatientID)->TypeCode, vrtype::LO);  // typed by the dictionary

  // A missing file gives a null object from both entry points.
  EXPECT_FALSE(ReadDICOMFile(pdu_, Path("missing.dcm")));
  EXPECT_FALSE(LoadDICOMFile(Path("missing.dcm")));
}

// A file from outside is measured before it is read: whatever its layout, a file that is all
// elements is read, and one with more than the slack past its last element (an image extended
// by a hole) is refused unread, however its elements nest.
TEST_F(FileTest, AnOutsideFileIsReadOnlyWithinItsElements) {
  // Builds compressed pixel data as a sequence whose items each hold one fragment under
  // (FFFE,E000). The first fragment is empty and takes the place of the offset table. The native
  // pixels are deleted first because the new element has the same tag.
  auto encapsulated = [] {
    auto object = Image();
    object->DeleteVR(Tag{0x7FE0, 0x0010});
    object->SetStringVR(tag::TransferSyntaxUID, "1.2.840.10008.1.2.4.70", vrtype::UI, false);
    object->Push(std::make_unique<VR>(0x7FE0, 0x0010, 0, false));
    for (std::string_view fragment : {""sv, "JPEGDATA"sv}) {
      auto item = std::make_unique<DICOMDataObject>();
      item->Push(VR::Copy(0xFFFE, 0xE000, std::as_bytes(std::span(fragment))));
      object->PushSequenceItem(std::move(item));
    }
    return object;
  };
  struct Case {
    const char* name;
    int mode;
    const char* syntax;
    std::function<std::unique_ptr<DICOMDataObject>()> make;
  };
  const Case cases[] = {
      {"explicit", kFileModePart10, "1.2.840.10008.1.2.1", Image},
      {"big endian", kFileModePart10, "1.2.840.10008.1.2.2", Image},
      {"implicit", kFileModeImplicitPart10, nullptr, Image},
      {"headerless", kFileModeV2, nullptr, Image},
      {"encapsulated", kFileModePart10, nullptr, encapsulated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto object = c.make();
    if (c.syntax) object->SetStringVR(tag::TransferSyntaxUID, c.syntax, vrtype::UI, false);
    const auto path = Path("outside.dcm");
    ASSERT_TRUE(WriteDICOMFile(pdu_, path, c.mode, object.get()));
    const std::uint64_t size = std::filesystem::file_size(path);
    const auto whole = MeasureElements(path);
    ASSERT_TRUE(whole);
    // In a file made up of elements alone, the measured end is the file size.
    EXPECT_EQ(whole->elements_end, size);
    std::string refusal;
    auto read = ReadOutsideDICOMFile(pdu_, path, refusal);
    ASSERT_TRUE(read) << refusal;
    EXPECT_EQ(read->GetString(tag::PatientID), "P-17");

    // One byte beyond the slack is the smallest extension that must be refused. The added range
    // reads as zeros.
    std::filesystem::resize_file(path, size + kOutsideFileSlack + 1);
    const auto extended = MeasureElements(path);
    ASSERT_TRUE(extended);
    // The zeros do not count as elements, so the measured end stays where it was before the
    // extension.
    EXPECT_EQ(extended->elements_end, size);
    EXPECT_FALSE(ReadOutsideDICOMFile(pdu_, path, refusal));
    EXPECT_EQ(refusal, "its elements end at byte " + std::to_string(size) + " of " +
                           std::to_string(size + kOutsideFileSlack + 1));
  }
  // Zeros inside an item of undefined length are no elements: the sequence that holds them
  // is not whole, and the file ends before it.
  Encoded nested;
  nested.Element(0x0008, 0x0016, "1.2\0"sv).Header(0x0008, 0x1115, 0xFFFFFFFF);
  nested.Header(0xFFFE, 0xE000, 0xFFFFFFFF);
  // The first element takes 8 header bytes and 4 value bytes, so the sequence header starts at
  // offset 12.
  const std::size_t sequence_at = 12;
  Put("nested.v2", nested.str() + std::string(kOutsideFileSlack + 16, '\0'));
  const auto flooded = MeasureElements(Path("nested.v2"));
  ASSERT_TRUE(flooded);
  // The zeros begin at 28, after two more 8-byte headers, but the end goes back to 12 because the
  // unfinished sequence does not count at all.
  EXPECT_EQ(flooded->elements_end, sequence_at);
  EXPECT_FALSE(MeasureElements(Path("missing.dcm")));
}

TEST_F(FileTest, LoaderRefusesFilesShorterThanAHeader) {
  Encoded tiny;
  // 8 header bytes and 6 value bytes make 14, far below the 132 that a preamble and its mark need.
  // The loader refuses such a file while the reader accepts it.
  tiny.Element(0x0010, 0x0020, "SHORT1");
  Put("tiny.v2", tiny.str());
  EXPECT_FALSE(LoadDICOMFile(Path("tiny.v2")));
  auto read = ReadDICOMFile(pdu_, Path("tiny.v2"));  // the reader decodes it from offset 0
  ASSERT_TRUE(read);
  EXPECT_EQ(read->GetString(tag::PatientID), "SHORT1");
}

// The headerless form: items, limits and every refusal.
class V2Test : public FileTest {
 protected:
  // Gives both decoding paths the same bytes. A limit sends them through LoadDICOMFile, which
  // refuses very short files, so tests that pass one add values of 140 bytes or more.
  std::unique_ptr<DICOMDataObject> Load(const Encoded& bytes, uint32_t limit = kKeepAll) {
    // Through a file when a limit applies (the buffered reader), else from memory.
    if (limit == kKeepAll) return LoadV2FileImage(bytes.Image(), limit);
    Encoded padded = bytes;
    Put("in.v2", padded.str());
    return LoadDICOMFile(Path("in.v2"), limit);
  }
};

TEST_F(V2Test, ItemsOfEitherLengthBecomeItems) {
  Encoded bytes;
  bytes.Element(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7\0"sv);
  bytes.Header(0x0008, 0x1115, 0xFFFFFFFF);
  // 18 is the 8-byte header of the inner element plus its 10-byte value, the padding NUL included.
  bytes.Header(0xFFFE, 0xE000, 18).Element(0x0008, 0x1155, "1.2.3.100\0"sv);  // defined length
  // Length 0 means an item without elements. Taken as an open-ended item, it would swallow the
  // ones that follow.
  bytes.Header(0xFFFE, 0xE000, 0);                                            // empty
  // An item of undefined length runs until the delimiter (FFFE,E00D); the sequence around it is
  // closed by (FFFE,E0DD).
  bytes.Header(0xFFFE, 0xE000, 0xFFFFFFFF)
      .Element(0x0008, 0x1155, "1.2.3.300\0"sv)
      .Header(0xFFFE, 0xE00D, 0);
  bytes.Header(0xFFFE, 0xE0DD, 0);
  bytes.Element(0x0010, 0x0020, "AFTER1");
  auto object = Load(bytes);
  ASSERT_TRUE(object);
  const VR* sequence = object->GetVR(0x0008, 0x1115);
  ASSERT_TRUE(sequence && sequence->SQObjectArray);
  ASSERT_EQ(sequence->SQObjectArray->size(), 3u);
  EXPECT_EQ(Text(*(*sequence->SQObjectArray)[0], tag::ReferencedSOPInstanceUID), "1.2.3.100\0"sv);
  EXPECT_TRUE((*sequence->SQObjectArray)[1]->empty());
  EXPECT_EQ(Text(*(*sequence->SQObjectArray)[2], tag::ReferencedSOPInstanceUID), "1.2.3.300\0"sv);
  EXPECT_EQ(object->GetString(tag::PatientID), "AFTER1");  // the empty item swallowed nothing
  // Item tags belong to the structure and must not turn up as elements of the outer object.
  EXPECT_FALSE(object->GetVR(tag::Item));
}

TEST_F(V2Test, EncapsulatedPixelDataKeepsOneFragmentPerItem) {
  Encoded bytes;
  bytes.Element(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7\0"sv);
  bytes.Element(0x0010, 0x0020, std::string(140, 'i'));
  bytes.Header(0x7FE0, 0x0010, 0xFFFFFFFF).Header(0xFFFE, 0xE000, 0);  // empty offset table
  // Fragments of 40 and 3 bytes. An odd length is accepted for a fragment, while an ordinary
  // element with one is refused, as the malformed cases show.
  bytes.Element(0xFFFE, 0xE000, std::string(40, 'f'))
      .Element(0xFFFE, 0xE000, "odd")
      .Header(0xFFFE, 0xE0DD, 0);
  auto object = Load(bytes);
  ASSERT_TRUE(object);
  const VR* pixels = object->GetVR(tag::PixelData);
  ASSERT_TRUE(pixels && pixels->SQObjectArray);
  // The empty offset table counts as an item, so the fragments are at positions 1 and 2.
  ASSERT_EQ(pixels->SQObjectArray->size(), 3u);
  EXPECT_EQ(Text(*(*pixels->SQObjectArray)[1], tag::Item), std::string(40, 'f'));
  EXPECT_EQ(Text(*(*pixels->SQObjectArray)[2], tag::Item), "odd");
  // The 40-byte fragment exceeds 30 and takes the whole pixel element with it, not just its own
  // item. The 26-byte class UID is below the limit and stays.
  object = Load(bytes, 30);  // a fragment beyond the limit: no pixel data at all
  ASSERT_TRUE(object) << log_.console;
  EXPECT_FALSE(object->GetVR(tag::PixelData));
  EXPECT_TRUE(object->GetVR(tag::SOPClassUID));
}

TEST_F(V2Test, SequenceOfDefinedLengthIsWrittenAsItems) {
  // The loader keeps such a sequence as its encoded items; the writer must still give a
  // sequence in every layout.
  Encoded item;
  item.Header(0xFFFE, 0xE000, 18).Element(0x0008, 0x1155, "1.2.3.100\0"sv);
  Encoded bytes;
  bytes.Element(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7\0"sv);
  // The header gives the sequence a length of 26: an 8-byte item header and the 18 bytes inside
  // it.
  bytes.Element(0x0008, 0x1115, item.str()).Element(0x0010, 0x0020, "AFTER1");
  for (const char* syntax : {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}) {
    SCOPED_TRACE(syntax);
    // Loaded again for each syntax, because writing empties the object.
    auto object = Load(bytes);
    ASSERT_TRUE(object);
    object->SetStringVR(tag::TransferSyntaxUID, syntax, vrtype::UI, false);
    ASSERT_TRUE(WriteDICOMFile(pdu_, Path("s.dcm"), kFileModePart10, object.get()));
    auto back = ReadDICOMFile(pdu_, Path("s.dcm"));
    ASSERT_TRUE(back);
    const VR* sequence = back->GetVR(0x0008, 0x1115);
    ASSERT_TRUE(sequence && sequence->SQObjectArray);
    ASSERT_EQ(sequence->SQObjectArray->size(), 1u);
    EXPECT_EQ(Text(*(*sequence->SQObjectArray)[0], tag::ReferencedSOPInstanceUID), "1.2.3.100\0"sv);
    // Finding the next element intact shows that the rewritten sequence ends where it should.
    EXPECT_EQ(back->GetString(tag::PatientID), "AFTER1");
  }
}

TEST_F(V2Test, LimitLeavesOutLongElementsAndPixelData) {
  Encoded bytes;
  bytes.Element(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7\0"sv);
  bytes.Element(0x0010, 0x0020, "KEPT");
  bytes.Element(0x0020, 0x4000, std::string(20000, 'c'));
  bytes.Element(0x7FE0, 0x0010, std::string(40000, 'p'));
  // 16384 is below both long values, so the 20000-byte comment and the 40000-byte pixels are left
  // out. With 30000 the comment fits and the pixels still do not.
  auto object = Load(bytes, 16384);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->GetString(tag::PatientID), "KEPT");
  EXPECT_FALSE(object->GetVR(tag::ImageComments));
  EXPECT_FALSE(object->GetVR(tag::PixelData));
  object = Load(bytes, 30000);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->GetVR(tag::ImageComments)->Length, 20000u);
  EXPECT_FALSE(object->GetVR(tag::PixelData));
  EXPECT_EQ(Load(bytes)->GetVR(tag::PixelData)->Length, 40000u);
}

// A file cut inside its last value keeps that element with the length its header gives.
TEST_F(V2Test, AValueCutByTheEndOfTheFileIsKept) {
  Encoded bytes;
  bytes.Element(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7\0"sv);
  bytes.Element(0x0009, 0x0010, std::string(140, 'f'));
  // The header promises 64 bytes and 16 are there.
  bytes.Header(0x0010, 0x0020, 64).Raw("only sixteen byt");
  for (const std::uint32_t limit : {kKeepAll, 1000u}) {
    SCOPED_TRACE(limit);
    auto object = Load(bytes, limit);
    ASSERT_TRUE(object);
    const VR* id = object->GetVR(tag::PatientID);
    ASSERT_TRUE(id);
    ASSERT_EQ(id->Length, 64u);
    // The missing 64 - 16 = 48 bytes are zeros. The limit of 1000 runs the same check through the
    // buffered reader, which has to fill them alike.
    EXPECT_EQ(id->text(), "only sixteen byt" + std::string(48, '\0'));
  }
}

TEST_F(V2Test, MalformedFilesAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    Encoded bytes;
    const char* message;
  };
  const std::string filler(140, 'f');  // every case is long enough to be loaded
  // Ends with (0009,0010), which is why the two order messages name 0009:0010 as the previous
  // element.
  auto start = [&] {
    return Encoded().Element(0x0008, 0x0016, "1.2\0"sv).Element(0x0009, 0x0010, filler);
  };
  std::string deep;
  // Opens 200 sequences, each with an item inside, and closes none of them.
  Encoded nested = start();
  for (int i = 0; i < 200; ++i)
    nested.Header(0x0010, 0x1002, 0xFFFFFFFF).Header(0xFFFE, 0xE000, 0xFFFFFFFF);
  // A length is checked against what encloses it. 4096 and 400 exceed the whole input, 184 and 176
  // bytes long. In the 12-byte item, the inner header takes 8 and leaves 4 for a value of 6.
  std::vector<Case> cases = {
      {"group order", start().Element(0x0008, 0x0020, "20240101"),
       "*** Encountered an invalid group order during load of V2 file (current 0008:0020, previous "
       "0009:0010)\n"},
      {"element order", start().Element(0x0009, 0x0001, "ab"),
       "*** Encountered an invalid element order during load of V2 file (current 0009:0001, "
       "previous 0009:0010)\n"},
      {"odd length", start().Element(0x0010, 0x0010, "ODD"),
       "*** Encountered an invalid item length (3) during load of V2 file in 0010:0010\n"},
      {"value longer than the file", start().Header(0x0010, 0x0020, 4096).Raw("sixteen bytes..."),
       "*** Encountered an invalid item length (4096) during load of V2 file in 0010:0020\n"},
      {"item beyond its file",
       start().Header(0x0010, 0x1002, 0xFFFFFFFF).Header(0xFFFE, 0xE000, 400),
       "*** Encountered an invalid item length (400) during load of V2 file in fffe:e000\n"},
      {"element beyond its item",
       start()
           .Header(0x0010, 0x1002, 0xFFFFFFFF)
           .Header(0xFFFE, 0xE000, 12)
           .Element(0x0010, 0x0020, "LONGER"),
       "*** Encountered an invalid item length (6) during load of V2 file in 0010:0020\n"},
      {"nesting", nested, "*** Nesting too deep during load of V2 file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log keeps growing from load to load, so it is emptied before each one to have the
    // message at its start.
    log_.console.clear();
    EXPECT_FALSE(Load(c.bytes));
    // Compares the beginning of the log, so text after the expected message does not matter.
    EXPECT_EQ(log_.console.substr(0, std::strlen(c.message)), c.message);
    log_.console.clear();
    // The length 4096 is over this limit too, yet the file is refused and the element is not
    // simply left out.
    EXPECT_FALSE(Load(c.bytes, 1000));  // the buffered reader refuses them alike
    EXPECT_EQ(log_.console.substr(0, std::strlen(c.message)), c.message);
  }
}

// Atomic because the probing thread changes it while the test thread runs its loads.
std::atomic<int> g_hook_calls{0};
void CountingHook(uint32_t, const char*, uint32_t) { ++g_hook_calls; }

TEST_F(V2Test, LoadSuspendsTheHookForItsOwnThreadOnly) {
  SetDicomErrorHandler(CountingHook);
  Encoded good = Encoded().Element(0x0010, 0x0020, std::string(200, 'g'));
  // Group 0008 after group 0010 breaks the ascending order, so this load fails and writes a
  // report.
  Encoded bad =
      Encoded().Element(0x0010, 0x0020, std::string(200, 'g')).Element(0x0008, 0x0001, "xx");
  std::atomic<bool> stop{false};
  std::thread other([&] {
    // Another thread's reports keep reaching the hook while loads run here.
    while (!stop) {
      const int before = g_hook_calls;
      DicomError(3, "probe %u\n", 1u);
      // The counter only goes up, so a larger value shows that the probe reached the hook while
      // loads were suspending it on the other thread.
      EXPECT_GT(g_hook_calls.load(), before);
    }
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(Load(good));
    EXPECT_FALSE(Load(bad));  // its report is written while the load runs
    // The log notes the hook as seen by the thread that writes. The failing load makes that write
    // happen, and null shows the suspension was in force at that moment.
    EXPECT_EQ(log_.hook_while_writing, nullptr);
    // The hook has to be back after a failed load as well as after a good one.
    EXPECT_EQ(CurrentDicomErrorHandler(), &CountingHook);
  }
  // Must come before join(), which would otherwise wait for a loop that does not end.
  stop = true;
  other.join();
  // This fixture has no teardown for the hook, so the test removes it for those that follow.
  SetDicomErrorHandler(nullptr);
}

TEST(ReduceToPixelData, KeepsThePixelDescriptionAndPixels) {
  DICOMDataObject object;
  object.SetStringVR(tag::PatientName, "DOE^J", vrtype::PN);
  object.SetUS(tag::Rows, 4);
  object.SetUS(tag::BitsStored, 12);
  object.SetStringVR(tag::PhotometricInterpretation, "MONOCHROME2", vrtype::CS);
  object.SetStringVR(tag::PixelData, "pixels", vrtype::OW);
  object.SetStringVR(tag::PixelSpacing, "1\\1", vrtype::DS);
  EXPECT_EQ(ReduceToPixelData(&object), 1);
  std::vector<uint32_t> left;
  for (const VR& vr : object) left.push_back(vr.Key());
  // Keys hold the group in the upper 16 bits and the element in the lower. Pixel spacing,
  // (0028,0030), is dropped with the patient name, so being in group 0028 is not enough to be
  // kept. The order is by tag, not by insertion: photometric interpretation was set after the
  // rows.
  EXPECT_EQ(left, (std::vector<uint32_t>{0x00280004, 0x00280010, 0x00280101, 0x7FE00010}));
}

}  // namespace

}  // namespace tarvo
