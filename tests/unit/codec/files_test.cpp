// Recompression of files in place through a replacing write, and plain copies of DICOM and
// AVS files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "codec/object_files.h"
#include "codec/private_compression.h"
#include "codec/recompress.h"
#include "dicom_file.h"
#include "platform/process.h"
#include "test_image.h"

namespace tarvo::codec {
namespace {

namespace fs = std::filesystem;
using testing::MakeImage;
using testing::MakePixels;
using testing::PixelsOf;
using testing::Shape;

// Each test gets a folder named after the process and file access through the test helpers.
// TearDown resets the global access and deletes the folder, so no test sees the files of another.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("tarvo_codec_files_" + std::to_string(platform::CurrentProcessId()));
    fs::create_directories(folder_);
    ObjectFileAccess access;
    access.read = [](const std::string& path) { return testing::ReadFile(path); };
    access.write = [](const std::string& path, DICOMDataObject& o) {
      return testing::WriteFile(path, o);
    };
    // Saving is a separate hook from writing, which lets a test make the replacing save fail while
    // reading and writing go on working.
    access.save = access.write;
    SetObjectFileAccess(access);
  }
  void TearDown() override {
    SetObjectFileAccess({});
    fs::remove_all(folder_);
  }
  fs::path folder_;
};

TEST_F(Files, RecompressFileReplacesTheFile) {
  const Shape s{.rows = 10, .columns = 12, .bits_allocated = 16, .bits_stored = 12};
  const auto pixels = MakePixels(s);
  const fs::path file = folder_ / "image.dcm";
  ASSERT_TRUE(testing::WriteFile(file, *MakeImage(s, pixels)));
  ASSERT_EQ(recompressFile(file.string(), "j2", nullptr), 1);
  auto compressed = testing::ReadFile(file);
  ASSERT_TRUE(compressed);
  EXPECT_TRUE(compressed->GetVR(tag::PixelData)->IsSequence());
  // One entry means that the replacing write left no temporary or backup file beside the image. It
  // has to be counted before plain.dcm is added to the same folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  ASSERT_EQ(DecompressFile(file.string(), (folder_ / "plain.dcm").string()), 1);
  EXPECT_EQ(PixelsOf(*testing::ReadFile(folder_ / "plain.dcm")), pixels);
  EXPECT_EQ(recompressFile((folder_ / "missing.dcm").string(), "j2", nullptr), 0);
  // With "as" the result is 1 even for a missing file, so a 1 does not prove that the file was
  // there.
  EXPECT_EQ(recompressFile((folder_ / "missing.dcm").string(), "as", nullptr), 1);
}

TEST_F(Files, RecompressFileThroughTheFileLayer) {
  // Overrides what SetUp installed. The test helpers still write the first file and read the
  // results, which checks the data core against them.
  SetObjectFileAccess({});  // the data core's reader and writer
  const Shape s{.rows = 10, .columns = 12, .bits_allocated = 16, .bits_stored = 12};
  const auto pixels = MakePixels(s);
  const fs::path file = folder_ / "image.dcm";
  ASSERT_TRUE(testing::WriteFile(file, *MakeImage(s, pixels)));
  ASSERT_EQ(recompressFile(file.string(), "jk", nullptr), 1);
  auto compressed = testing::ReadFile(file);
  ASSERT_TRUE(compressed);
  // The UID has 22 characters; whatever follows in the value is left out of the comparison.
  EXPECT_EQ(compressed->GetString(tag::TransferSyntaxUID).substr(0, 22), "1.2.840.10008.1.2.4.90");
  ASSERT_EQ(recompressFile(file.string(), "un", nullptr), 1);
  EXPECT_EQ(PixelsOf(*testing::ReadFile(file)), pixels);
  const fs::path v2 = folder_ / "image.v2";
  // The file was made plain by "un" just before, so the copy starts from uncompressed pixels.
  fs::copy_file(file, v2);
  ASSERT_EQ(recompressFile(v2.string(), "n4", nullptr), 1);  // headerless, group 0002 stripped
  // The input no longer has a meta header to name its transfer syntax, and must still decode to
  // the same pixels.
  ASSERT_EQ(DecompressFile(v2.string(), (folder_ / "plain.dcm").string()), 1);
  EXPECT_EQ(PixelsOf(*testing::ReadFile(folder_ / "plain.dcm")), pixels);
}

TEST_F(Files, AFailedSaveLeavesTheFileAsItWas) {
  const Shape s{.rows = 4, .columns = 4};
  const fs::path file = folder_ / "image.dcm";
  ASSERT_TRUE(testing::WriteFile(file, *MakeImage(s)));
  const auto before = fs::file_size(file);
  // Starts from the installed set and replaces one hook, so reading still works and the failure
  // comes from the save alone.
  ObjectFileAccess access = GetObjectFileAccess();
  access.save = [](const std::string&, DICOMDataObject&) { return false; };
  SetObjectFileAccess(access);
  EXPECT_EQ(recompressFile(file.string(), "j1", nullptr), 0);
  EXPECT_EQ(fs::file_size(file), before);
  // The size alone could match by chance. Pixel data that is not a sequence shows that the file
  // still holds the plain image.
  EXPECT_FALSE(testing::ReadFile(file)->GetVR(tag::PixelData)->IsSequence());
}

TEST_F(Files, AvsFilesBecomePlain) {
  // The values mix a step of 1, a run of equal pixels, a drop of 101 and a jump to 0x7123, so one
  // short stream needs several kinds of code.
  std::vector<std::uint16_t> pixels = {1000, 1001, 1001, 1001, 1001, 1001, 900, 0x7123};
  const auto stream = VEKPrivateCompress(pixels, 2);
  std::string header = "# AVS image\nvek_compression=2\n";
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  // Two form feeds end the text header, and the compressed stream starts right behind them.
  bytes.push_back(0x0C);
  bytes.push_back(0x0C);
  bytes.insert(bytes.end(), stream.begin(), stream.end());
  // Bytes behind the stream belong to the file and have to be carried over unchanged.
  bytes.insert(bytes.end(), {'T', 'A', 'I', 'L'});
  const fs::path in = folder_ / "in.avs", out = folder_ / "out.avs";
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // DecompressFile opens it.
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  ASSERT_EQ(DecompressFile(in.string(), out.string()), 1);
  std::ifstream result(out, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(result)),
                         std::istreambuf_iterator<char>());
  // The header is kept except for the compression value, which goes from 2 to 0 to match the plain
  // data.
  const std::string expected_header = "# AVS image\nvek_compression=0\n\x0C\x0C";
  ASSERT_EQ(text.substr(0, expected_header.size()), expected_header);
  const std::string body = text.substr(expected_header.size());
  // Eight pixels of 2 bytes and the 4 trailing bytes make 20.
  ASSERT_EQ(body.size(), pixels.size() * 2 + 4);
  // 1000 is 0x03E8, so 0x03 comes first and 0xE8 second. The casts matter where char is signed, as
  // 0xE8 would otherwise compare as a negative number.
  EXPECT_EQ(static_cast<std::uint8_t>(body[0]), 1000 >> 8);  // high byte first
  EXPECT_EQ(static_cast<std::uint8_t>(body[1]), 1000 & 0xFF);
  EXPECT_EQ(body.substr(body.size() - 4), "TAIL");
  // A header that says the data is plain, and a stream that lies, are left unwritten.
  std::string plain = "# AVS image\nvek_compression=0\n\x0C\x0C" + std::string(40, 'x');
  std::ofstream(in, std::ios::binary) << plain;
  // The output of the successful run has to go, or the final check that nothing was written would
  // find it.
  fs::remove(out);
  EXPECT_EQ(DecompressFile(in.string(), out.string()), 0);
  // The offset skips the text and the two form feeds and lands on the top byte of the
  // little-endian pixel count, turning 8 into 0x7F000008.
  bytes[header.size() + 2 + 3] = 0x7F;  // N of two billion pixels
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(DecompressFile(in.string(), out.string()), 0);
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace tarvo::codec
