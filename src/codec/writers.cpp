/*
 * Turns rendered pictures into BMP, JPEG and MPEG output, singly or as mosaics. The BMP and JPEG
 * paths build the complete file in memory and open the target only afterwards, so a failed
 * rendering leaves an existing file untouched. WriteJPEGOrMPEG chooses between movie, single
 * picture and mosaic. WriteJPEG passes its object to it as a list of one, and WriteMovie calls
 * WriteJPEG with frame 0, which keeps that recursion from starting another movie. The image source
 * for series mosaics is shared state behind series_lock.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "codec/frames.h"
#include "codec/jpeg/jpeg_codec.h"
#include "codec/object_codecs.h"
#include "codec/render.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "runtime/temp_file.h"

namespace tarvo::codec {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File Open(const std::string& name, bool append) {
  return File(std::fopen(name.c_str(), append ? "ab" : "wb"));
}

// Writes everything and closes; false on any write or close error.
bool WriteAll(File file, std::span<const std::uint8_t> bytes) {
  if (!file) return false;
  const bool written =
      bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  // release() keeps the deleter from closing the handle a second time. fclose stands first in the
  // test so that it runs after a short write too, and its result counts because buffered bytes may
  // fail only at the final flush.
  return std::fclose(file.release()) == 0 && written;
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(v & 0xFF);
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The pixel size counts no row padding, which is right only while width x 3 is a multiple of 4.
// The positive height means that rows follow bottom first. A 512 x 512 picture has 786432 pixel
// bytes and a file size field of 786486.
std::vector<std::uint8_t> BmpHeader(int width, int height) {
  const std::uint32_t image = static_cast<std::uint32_t>(width) * height * 3;
  std::vector<std::uint8_t> h = {'B', 'M'};
  Put32(h, 54 + image);
  Put32(h, 0);
  Put32(h, 54);
  Put32(h, 40);
  Put32(h, static_cast<std::uint32_t>(width));
  Put32(h, static_cast<std::uint32_t>(height));
  Put16(h, 1);
  Put16(h, 24);
  Put32(h, 0);
  Put32(h, image);
  Put32(h, 3790);
  Put32(h, 3790);
  Put32(h, 0);
  Put32(h, 0);
  return h;
}

void SwapRedBlue(std::vector<std::uint8_t>& rgb) {
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
}

std::mutex series_lock;
// Hold series_lock while using the returned reference, since SetSeriesImages assigns through it.
std::shared_ptr<SeriesImages>& Series() {
  static std::shared_ptr<SeriesImages> images;
  return images;
}

// A movie of many frames takes a while; programs that hang are ended after this long.
constexpr std::chrono::milliseconds kMovieTimeLimit{10 * 60 * 1000};

// Accepts letters, digits, slash, dot, underscore, hyphen and space, and refuses an empty name.
// The lambda takes unsigned char because isalnum is undefined for negative values.
bool SafeForMovie(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == ' ';
  });
}

// Writes each frame as a numbered temporary JPEG, then has two external programs join them into
// the movie. The frame number serves only to carry the rate here.
int WriteMovie(std::unique_ptr<DICOMDataObject>& first, const std::string& file, int size,
               int level, int window, std::uint32_t frame, int quality, float gamma) {
  if (!SafeForMovie(file)) return 0;
  (void)DecompressVEKImage(*first);  // once, not per frame
  std::string base = NewTempDicomName();
  const int frames = GetNumberOfFrames(*first);
  std::vector<std::string> written;
  bool ok = true;
  for (int k = 0; k < frames && ok; ++k) {
    auto copy = CopyOfFrame(*first, k);
    char number[16];
    // The five digits must match the %05d pattern given to jpeg2yuv below.
    std::snprintf(number, sizeof number, "%05d", k);
    // The name is recorded before the write, so the cleanup also covers a frame whose writing
    // failed.
    written.push_back(base + number);
    ok = WriteJPEG(copy, written.back(), size, false, level, window, 0, quality, gamma) == 1;
  }
  // 10025 gives 25 frames per second; 10100 leaves a remainder of 0 and is taken as 1.
  const unsigned rate = frame % 100 == 0 ? 1 : frame % 100;
  if (ok) {
    // jpeg2yuv turns the frame files into a YUV stream that mpeg2enc reads; no shell joins
    // them, so every value reaches the programs as an argument.
    const std::vector<std::string> frames_to_yuv = {"jpeg2yuv", "-f", std::to_string(rate), "-I",
                                                    "p",        "-j", base + "%05d"};
    const std::vector<std::string> yuv_to_movie = {"mpeg2enc", "-f", "3", "-b", "1500", "-o", file};
    platform::ProcessOptions quiet;
    quiet.output_file = "/dev/null";  // the programs' progress chatter is not ours to log
    auto pipeline = platform::StartPipeline(frames_to_yuv, yuv_to_movie, quiet);
    if (!pipeline)
      tarvo::ConsoleSink.Printf("***Failed to create process: %s - error %d\n", "jpeg2yuv", errno);
    const auto exit = pipeline ? pipeline->Wait(kMovieTimeLimit) : std::nullopt;
    // An empty result from a pipeline that did start is reported as the time limit; one that never
    // started has had its own message above.
    if (pipeline && !exit)
      tarvo::ConsoleSink.Printf("***Movie programs took longer than %d s: %s\n",
                                static_cast<int>(kMovieTimeLimit.count() / 1000), file.c_str());
    ok = exit && exit->succeeded() && platform::FileExists(file);
  }
  // Reached after success and failure alike, so the frame files do not pile up.
  for (const auto& name : written) platform::RemoveFile(name);
  return ok ? 1 : 0;
}

// Copies `tile` into the scanline band of a mosaic, cut or padded (black) to the tile size.
void PlaceRow(std::vector<std::uint8_t>& scanline, const Picture* tile, int column, int y,
              int tile_width) {
  // Tiles must have three bytes a pixel, so render them with layout 1 or 2, not kGreyOrRgb. With a
  // tile width of 512, column 2 starts at byte 3072. Clearing the cell first gives the black
  // padding. A tile that is too short is padded below in a top-first mosaic and above in a
  // bottom-first one.
  std::uint8_t* dest = scanline.data() + static_cast<std::size_t>(column) * tile_width * 3;
  std::memset(dest, 0, static_cast<std::size_t>(tile_width) * 3);
  if (!tile || y >= tile->height) return;
  const int w = std::min(tile_width, tile->width);
  std::memcpy(dest, tile->pixels.data() + static_cast<std::size_t>(y) * tile->width * 3,
              static_cast<std::size_t>(w) * 3);
}

// `bytes` as the file, or appended to it; false (and no file left of a new one) when that
// fails.
bool PutJPEG(const std::string& file, bool append, const std::vector<std::uint8_t>& bytes) {
  if (WriteAll(Open(file, append), bytes)) return true;
  // After a failed append the file stays, as it may hold earlier data.
  if (!append) platform::RemoveFile(file);
  return false;
}

// One picture, written from the rendering as it is: a grey one is handed to the encoder as
// grey rows, which make the same file as its rows in RGB would.
int WriteOneJPEG(std::unique_ptr<DICOMDataObject>& object, const std::string& file, int size,
                 bool append, int level, int window, int frame, int quality, float gamma) {
  Picture picture;
  if (!RenderFrame(object, size, picture, kGreyOrRgb, level, window, frame, gamma)) return 0;
  jpeg::RowWriter writer;
  const bool started = picture.channels == 1
                           ? writer.StartGreyAsRgb(picture.width, picture.height, quality)
                           : writer.Start(picture.width, picture.height, 3, quality);
  if (!started) return 0;
  // The row length follows the channels: a picture 512 wide has rows of 512 bytes in grey and 1536
  // in RGB.
  const std::size_t row = static_cast<std::size_t>(picture.width) * picture.channels;
  for (int y = 0; y < picture.height; ++y)
    if (!writer.WriteRow(std::span(picture.pixels).subspan(y * row, row))) return 0;
  std::vector<std::uint8_t> bytes;
  return writer.Finish(bytes) && PutJPEG(file, append, bytes) ? 1 : 0;
}

}  // namespace

std::string NewTempDicomName() { return tarvo::NewTempFile(".dcm"); }

void SetSeriesImages(std::shared_ptr<SeriesImages> images) {
  std::lock_guard<std::mutex> hold(series_lock);
  Series() = std::move(images);
}

int WriteBMP(std::unique_ptr<DICOMDataObject>& object, const std::string& file, int size,
             bool append, int level, int window, int frame, float gamma) {
  Picture picture;
  // Layout 1 already has the row order and width that BmpHeader describes, so only the colour
  // order is left to change.
  if (!RenderFrame(object, size, picture, 1, level, window, frame, gamma)) return 0;
  SwapRedBlue(picture.pixels);
  std::vector<std::uint8_t> bytes = BmpHeader(picture.width, picture.height);
  bytes.insert(bytes.end(), picture.pixels.begin(), picture.pixels.end());
  return WriteAll(Open(file, append), bytes) ? 1 : 0;
}

int WriteJPEGOrMPEG(std::vector<std::unique_ptr<DICOMDataObject>>& objects, const std::string& file,
                    int size, bool append, int level, int window, int frame, int quality,
                    int images_per_row, float gamma) {
  // The list ends at its first null entry; objects behind it are ignored.
  const auto count = static_cast<std::size_t>(
      std::find_if(objects.begin(), objects.end(), [](const auto& o) { return !o; }) -
      objects.begin());
  if (count == 0) return 0;
  // The cast makes negative numbers large, so they select a movie too: -1 becomes 4294967295,
  // which gives 95 frames per second. A single-frame object goes on to the still picture paths
  // with the number unchanged.
  if (static_cast<std::uint32_t>(frame) > 10000 && GetNumberOfFrames(*objects[0]) > 1) {
    return WriteMovie(objects[0], file, size, level, window, static_cast<std::uint32_t>(frame),
                      quality, gamma);
  }
  const int p = std::clamp(images_per_row, 1, 32);
  if (count == 1 && p == 1)
    return WriteOneJPEG(objects[0], file, size, append, level, window, frame, quality, gamma);
  // Rounds up: 5 images at 2 per row give (5 - 1 + 2) / 2 = 3 tile rows.
  const int tile_rows = static_cast<int>((count - 1 + p) / p);
  // Only one row of tiles is held at a time, which bounds the memory for long series.
  std::vector<Picture> tiles(static_cast<std::size_t>(p));
  std::vector<bool> present(static_cast<std::size_t>(p));
  int tile_width = 0, tile_height = 0;
  const auto render_row = [&](int row) {
    for (int c = 0; c < p; ++c) {
      const std::size_t k = static_cast<std::size_t>(row) * p + c;
      tiles[c] = Picture{};
      present[c] =
          k < count && RenderFrame(objects[k], size, tiles[c], 2, level, window, frame, gamma);
      // A failure in the first row ends the whole mosaic, while slots beyond the last image are
      // merely absent and become black.
      if (k < count && !present[c] && row == 0) return false;
    }
    return true;
  };
  if (!render_row(0)) return 0;
  // The first image sets the tile size for the whole mosaic; others are cut or padded to it.
  tile_width = tiles[0].width;
  tile_height = tiles[0].height;
  jpeg::RowWriter writer;
  if (!writer.Start(tile_width * p, tile_height * tile_rows, 3, quality)) return 0;
  std::vector<std::uint8_t> scanline(static_cast<std::size_t>(tile_width) * p * 3);
  for (int row = 0; row < tile_rows; ++row) {
    // Row 0 was rendered above to learn the tile size and is not rendered again.
    if (row > 0) (void)render_row(row);  // an image that fails later is a black tile
    for (int y = 0; y < tile_height; ++y) {
      for (int c = 0; c < p; ++c)
        PlaceRow(scanline, present[c] ? &tiles[c] : nullptr, c, y, tile_width);
      if (!writer.WriteRow(scanline)) return 0;
    }
  }
  std::vector<std::uint8_t> bytes;
  return writer.Finish(bytes) && PutJPEG(file, append, bytes) ? 1 : 0;
}

int WriteJPEG(std::unique_ptr<DICOMDataObject>& object, const std::string& file, int size,
              bool append, int level, int window, int frame, int quality, float gamma) {
  std::vector<std::unique_ptr<DICOMDataObject>> list;
  list.push_back(std::move(object));
  const int result =
      WriteJPEGOrMPEG(list, file, size, append, level, window, frame, quality, 1, gamma);
  // Rendering may have replaced the object, so the list's pointer goes back to the caller, after a
  // failure as well.
  object = std::move(list[0]);
  return result;
}

void WriteSeriesMosaic(const std::string& study, const std::string& series, const std::string& file,
                       bool append, int level, int window, bool jpeg, int images_per_row) {
  std::shared_ptr<SeriesImages> source;
  {
    // The lock covers only the copying of the pointer. Loading then does not block
    // SetSeriesImages, and the copy keeps a source that is replaced meanwhile alive until the
    // mosaic is done.
    std::lock_guard<std::mutex> hold(series_lock);
    source = Series();
  }
  if (!source) {
    tarvo::ConsoleSink.Printf("***[WriteSeriesMosaic]: no image source is configured\n");
    return;
  }
  std::vector<std::unique_ptr<DICOMDataObject>> images;
  for (const std::string& reference : source->List(study, series)) {
    if (images.size() >= 10000) break;
    auto image = source->Load(reference);
    if (!image) break;  // the mosaic ends at an image that cannot be loaded
    images.push_back(std::move(image));
  }
  if (images.empty()) return;
  if (jpeg) {
    (void)WriteJPEGOrMPEG(images, file, 8192, append, level, window, 0, 95, images_per_row, 1.0f);
    return;
  }
  const int p = std::clamp(images_per_row, 1, 32);
  const int tile_rows = static_cast<int>((images.size() - 1 + p) / p);
  // All tiles are kept at once because the last tile row is written first. Unlike in the JPEG
  // mosaic, only a failure of the very first image ends the work; others turn black.
  std::vector<Picture> tiles(images.size());
  std::vector<bool> present(images.size());
  for (std::size_t k = 0; k < images.size(); ++k) {
    present[k] = RenderFrame(images[k], 8192, tiles[k], 1, level, window, 0, 1.0f);
  }
  if (!present[0]) return;
  const int tw = tiles[0].width, th = tiles[0].height;
  const int width = tw * p, height = th * tile_rows;
  std::vector<std::uint8_t> bytes = BmpHeader(width, height);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  // Rows bottom first: the last tile row first, each tile's rows already bottom up.
  for (int tr = tile_rows - 1; tr >= 0; --tr) {
    for (int y = 0; y < th; ++y) {
      for (int c = 0; c < p; ++c) {
        // With 5 images at 2 per row, the first pass (tr = 2) places image 4 beside a black tile,
        // and the last pass places images 0 and 1.
        const std::size_t k = static_cast<std::size_t>(tr) * p + c;
        const Picture* tile = k < images.size() && present[k] ? &tiles[k] : nullptr;
        PlaceRow(row, tile, c, y, tw);
      }
      // PlaceRow refills every cell for each scanline, so the swap never meets bytes that were
      // already swapped.
      SwapRedBlue(row);
      bytes.insert(bytes.end(), row.begin(), row.end());
    }
  }
  (void)WriteAll(Open(file, append), bytes);
}

}  // namespace tarvo::codec
