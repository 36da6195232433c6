// Rendering one frame of an object to an 8-bit picture small enough to show, and the image
// file writers built on it: BMP, JPEG (one image or a mosaic), MPEG movies through external
// programs, grey GIF and animated GIF.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dicomlib/data/object.h"

namespace tarvo::codec {

// Picture layouts: 0 grey bytes top row first; 1 RGB bottom row first, width a multiple of 4
// (BMP); 2 RGB top row first; kGreyOrRgb: layout 2, but one byte a pixel (channels 1) for a
// frame that is drawn grey (any sample size but three bytes a pixel), so that a writer need
// not triple a grey picture.
inline constexpr int kGreyOrRgb = 3;
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 0;  // bytes a pixel: 1 grey, 3 RGB
  std::vector<std::uint8_t> pixels;
};

// Renders frame `frame` with a window and level (window 0: automatic scaling) and a gamma
// curve, sampling every s-th pixel to fit `size` (0: 16384). The object is left reduced to the
// frame and plain (and may be replaced). 1 with the picture, 0 when none could be made.
[[nodiscard]] int RenderFrame(std::unique_ptr<DICOMDataObject>& object, int size, Picture& picture,
                              int layout, int level, int window, int frame, float gamma);

// The decimal integer in at most the first 10 characters of the value; 0 without one.
[[nodiscard]] int TextToInt(const VR* vr);

[[nodiscard]] int WriteBMP(std::unique_ptr<DICOMDataObject>& object, const std::string& file,
                           int size, bool append, int level, int window, int frame, float gamma);

// A JPEG of one image or a mosaic of `objects` (images_per_row 1 to 32); for a frame number
// above 10000 (taken unsigned) and a multi-frame first object, an MPEG movie of every frame at
// (frame mod 100) frames per second.
[[nodiscard]] int WriteJPEGOrMPEG(std::vector<std::unique_ptr<DICOMDataObject>>& objects,
                                  const std::string& file, int size, bool append, int level,
                                  int window, int frame, int quality, int images_per_row,
                                  float gamma);
[[nodiscard]] int WriteJPEG(std::unique_ptr<DICOMDataObject>& object, const std::string& file,
                            int size, bool append, int level, int window, int frame, int quality,
                            float gamma);

// The call upward for series mosaics: the images of a series, listed and loaded one at a time.
class SeriesImages {
 public:
  virtual ~SeriesImages() = default;
  virtual std::vector<std::string> List(const std::string& study, const std::string& series) = 0;
  virtual std::unique_ptr<DICOMDataObject> Load(const std::string& reference) = 0;
};
void SetSeriesImages(std::shared_ptr<SeriesImages> images);
// Every image of the series as one mosaic picture (BMP, or JPEG with `jpeg`).
void WriteSeriesMosaic(const std::string& study, const std::string& series, const std::string& file,
                       bool append, int level, int window, bool jpeg, int images_per_row);

// A new temporary file name ending in ".dcm".
[[nodiscard]] std::string NewTempDicomName();

// GIF89a pieces. Palettes are folded (equal colours share one entry) per call.
[[nodiscard]] int WriteGIFHeader(std::FILE* file, int width, int height,
                                 std::span<const std::uint8_t> red,
                                 std::span<const std::uint8_t> green,
                                 std::span<const std::uint8_t> blue, int colours,
                                 bool no_global_palette, const std::string& application);
[[nodiscard]] int WriteGIFFrame(std::FILE* file, std::span<const std::uint8_t> pixels, int width,
                                int height, std::span<const std::uint8_t> red,
                                std::span<const std::uint8_t> green,
                                std::span<const std::uint8_t> blue, int colours, int images,
                                int delay, bool local_palette);
// LZW-coded image data (after the code size byte), in sub-blocks, with its terminator omitted.
void GIFEncodeLZW(int initial_bits, std::vector<std::uint8_t>& out,
                  std::span<const std::uint8_t> pixels, std::span<const std::uint8_t> index_map);
[[nodiscard]] int WriteAnimatedGIF(std::unique_ptr<DICOMDataObject>& object,
                                   const std::string& file, int size, bool append, int level,
                                   int window, int frame);

}  // namespace tarvo::codec
