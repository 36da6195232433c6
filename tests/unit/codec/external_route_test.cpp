// The external JPEG programs run from an argument vector on temporary files, and a failure
// gives the object back as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "codec/decompress.h"
#include "codec/object_files.h"
#include "dicom_file.h"
#include "test_image.h"

namespace tarvo::codec {
namespace {

using testing::MakeImage;
using testing::MakePixels;
using testing::PixelsOf;
using testing::Shape;

// The installed access is global state that RunExternalOnObject reads and writes its temporary
// files through. TearDown puts the empty set back, or later tests would keep running on these
// helpers. ExternalRouteFileLayer below relies on that empty set and installs it itself, as it has
// no fixture.
class ExternalRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    ObjectFileAccess access;
    access.read = [](const std::string& path) { return testing::ReadFile(path); };
    access.write = [](const std::string& path, DICOMDataObject& object) {
      return testing::WriteFile(path, object);
    };
    SetObjectFileAccess(access);
  }
  void TearDown() override { SetObjectFileAccess({}); }
};

// DICOM pads a UID of odd length with a NUL, and some writers use a space, so both are stripped
// before comparing.
std::string Syntax(const DICOMDataObject& o) {
  std::string ts = o.GetString(tag::TransferSyntaxUID);
  while (!ts.empty() && (ts.back() == '\0' || ts.back() == ' ')) ts.pop_back();
  return ts;
}

TEST_F(ExternalRoute, DcmcjpegAndDcmdjpegRoundTrip) {
  const Shape s{.rows = 20, .columns = 30, .bits_allocated = 16, .bits_stored = 12};
  const auto pixels = MakePixels(s);
  auto object = MakeImage(s, pixels);
  // +e1 asks for lossless JPEG with first-order prediction, whose UID ends in .4.70. Being
  // lossless, it lets the pixels be compared for equality after the way back. The object is passed
  // by reference and may be replaced, hence the null check before it is used.
  ASSERT_EQ(RunExternalOnObject(object, {"dcmcjpeg", "+e1", "+un", "+sr"}), ExternalResult::kDone);
  ASSERT_TRUE(object);
  EXPECT_EQ(Syntax(*object), "1.2.840.10008.1.2.4.70");
  // -F writes a bare data set without file meta information and +ti makes it implicit VR, so the
  // reader has to cope with a file that does not name its syntax.
  ASSERT_EQ(RunExternalOnObject(object, {"dcmdjpeg", "-F", "+ti"}), ExternalResult::kDone);
  EXPECT_EQ(PixelsOf(*object), pixels);
}

TEST_F(ExternalRoute, AFailingProgramGivesTheObjectBack) {
  const Shape s{.rows = 4, .columns = 4};
  const auto pixels = MakePixels(s);
  auto object = MakeImage(s, pixels);
  // The program false starts and exits without writing a file, which is told apart from a program
  // that could not be started.
  EXPECT_EQ(RunExternalOnObject(object, {"false"}), ExternalResult::kNoOutput);
  ASSERT_TRUE(object);
  EXPECT_EQ(PixelsOf(*object), pixels);
  // The object from the first failure is used again, so it must be usable and not just non-null.
  EXPECT_EQ(RunExternalOnObject(object, {"no-such-program-anywhere"}), ExternalResult::kNotStarted);
  ASSERT_TRUE(object);
  EXPECT_EQ(PixelsOf(*object), pixels);
  // A file name is an argument, never shell text.
  EXPECT_EQ(RunExternalOnObject(object, {"dcmdjpeg; touch /tmp/tarvo_injected"}),
            ExternalResult::kNotStarted);
  // The whole string is one program name, and no such program exists. A shell would have split it
  // at the semicolon and created this file.
  EXPECT_FALSE(std::filesystem::exists("/tmp/tarvo_injected"));
}

// The same through the data core's own file reader and writer.
TEST(ExternalRouteFileLayer, DcmcjpegAndDcmdjpegRoundTrip) {
  SetObjectFileAccess({});
  const Shape s{.rows = 20, .columns = 30, .bits_allocated = 16, .bits_stored = 12};
  const auto pixels = MakePixels(s);
  auto object = MakeImage(s, pixels);
  ASSERT_EQ(RunExternalOnObject(object, {"dcmcjpeg", "+e1", "+un", "+sr"}), ExternalResult::kDone);
  ASSERT_TRUE(object);
  EXPECT_EQ(Syntax(*object), "1.2.840.10008.1.2.4.70");
  int changed = 0;
  // DecompressImage works in place, so it gets a clone. The compressed object is still needed for
  // dcmdjpeg below.
  auto copy = CloneDICOMObject(object.get());
  ASSERT_EQ(DecompressImage(copy, changed), 1);  // ours agrees with theirs
  EXPECT_EQ(PixelsOf(*copy), pixels);
  ASSERT_EQ(RunExternalOnObject(object, {"dcmdjpeg", "-F", "+ti"}), ExternalResult::kDone);
  EXPECT_EQ(PixelsOf(*object), pixels);
}

}  // namespace
}  // namespace tarvo::codec
