// libjpeg-turbo: 8-bit lossy frames, the fastest route, and the JPEG picture writer.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "codec/jpeg/backend.h"

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#define TARVO_JPEG_NAMESPACE turbo
#define TARVO_JPEG_HAS_LOSSLESS 0
#define TARVO_JPEG_LIBRARY "libjpeg.so.62"
#define TARVO_JPEG_EXTRA_ENTRIES(X) X(write_raw_data, jpeg_write_raw_data)
#include "codec/jpeg/libjpeg_body.inc"

namespace tarvo::codec::jpeg {
namespace detail {

const Backend kTurbo{"turbo", 8, false, turbo::EncodeFrame, turbo::DecodeFrame};

}  // namespace detail

struct RowWriter::State {
  jpeg_compress_struct c{};
  detail::turbo::ErrorManager err;
  detail::turbo::Destination dest{};
  std::vector<std::uint8_t> out;
  CodecMessages messages;
  bool started = false;
  bool failed = false;
  int rows = 0;  // rows written
  // Grey rows written as RGB: the planes the library's colour conversion and downsampling
  // would have made, one band of an MCU's height at a time (luminance, then the two chroma
  // planes, which are 128 throughout), and the rows of each plane's band.
  bool grey_as_rgb = false;
  std::vector<std::uint8_t> planes[3];
  std::vector<JSAMPROW> band[3];
  std::size_t stride[3] = {};

  // Hands the buffered band to the library, the last row repeated below the image as the
  // library repeats it; false after an error (the state is then failed).
  bool FlushBand();
};

bool RowWriter::State::FlushBand() {
  State& s = *this;
  const int band_rows = static_cast<int>(s.band[0].size());
  const int filled = (s.rows - 1) % band_rows + 1;
  for (int r = filled; r < band_rows; ++r)
    std::memcpy(s.band[0][r], s.band[0][filled - 1], s.stride[0]);
  JSAMPARRAY bands[3] = {s.band[0].data(), s.band[1].data(), s.band[2].data()};
  if (setjmp(s.err.jump)) {
    s.failed = true;
    return false;
  }
  detail::turbo::Lib().write_raw_data(&s.c, bands, static_cast<JDIMENSION>(band_rows));
  return true;
}

RowWriter::RowWriter() : state_(new State) {}

RowWriter::~RowWriter() {
  if (state_->started) detail::turbo::Lib().destroy_compress(&state_->c);
  delete state_;
}

CodecMessages& RowWriter::messages() { return state_->messages; }

bool RowWriter::Start(int width, int height, int components, int quality) {
  return Begin(width, height, components, quality, false);
}

bool RowWriter::StartGreyAsRgb(int width, int height, int quality) {
  return Begin(width, height, 3, quality, true);
}

bool RowWriter::Begin(int width, int height, int components, int quality, bool grey_as_rgb) {
  State& s = *state_;
  if (s.started || width <= 0 || height <= 0 || width > 65500 || height > 65500 ||
      (components != 1 && components != 3) || !detail::turbo::Usable(s.messages)) {
    return false;
  }
  s.out.resize(static_cast<std::size_t>(width) * height * components / 4 + 4096);
  s.dest.out = &s.out;
  detail::turbo::InstallErrorManager(s.err, s.messages);
  s.c.err = &s.err.pub;
  if (setjmp(s.err.jump)) {
    s.failed = true;
    return false;
  }
  detail::turbo::Lib().CreateCompress(&s.c, JPEG_LIB_VERSION, sizeof(s.c));
  s.started = true;
  s.dest.pub.init_destination = detail::turbo::InitDestination;
  s.dest.pub.empty_output_buffer = detail::turbo::EmptyOutputBuffer;
  s.dest.pub.term_destination = detail::turbo::TermDestination;
  s.c.dest = &s.dest.pub;
  s.c.image_width = static_cast<JDIMENSION>(width);
  s.c.image_height = static_cast<JDIMENSION>(height);
  s.c.input_components = components;
  s.c.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  detail::turbo::Lib().set_defaults(&s.c);
  detail::turbo::Lib().set_quality(&s.c, quality, TRUE);
  s.grey_as_rgb = grey_as_rgb;
  // The defaults' components and sampling stay; only the conversion to them is ours.
  s.c.raw_data_in = grey_as_rgb ? TRUE : FALSE;
  detail::turbo::Lib().start_compress(&s.c, TRUE);
  if (grey_as_rgb) {
    for (int ci = 0; ci < 3; ++ci) {
      const jpeg_component_info& k = s.c.comp_info[ci];
      const std::size_t mcu_width = static_cast<std::size_t>(k.h_samp_factor) * DCTSIZE;
      s.stride[ci] = (k.width_in_blocks * DCTSIZE + mcu_width - 1) / mcu_width * mcu_width;
      const std::size_t rows = static_cast<std::size_t>(k.v_samp_factor) * DCTSIZE;
      s.planes[ci].assign(s.stride[ci] * rows, ci == 0 ? 0 : 128);
      for (std::size_t r = 0; r < rows; ++r) s.band[ci].push_back(&s.planes[ci][r * s.stride[ci]]);
    }
  }
  return true;
}

bool RowWriter::WriteRow(std::span<const std::uint8_t> row) {
  State& s = *state_;
  const std::size_t width = s.c.image_width;
  if (!s.started || s.failed || s.rows >= static_cast<int>(s.c.image_height) ||
      row.size() < width * (s.grey_as_rgb ? 1 : s.c.input_components)) {
    return false;
  }
  if (s.grey_as_rgb) {
    // The row as luminance, its last pixel repeated to the band's width as the library does.
    const int band_rows = static_cast<int>(s.band[0].size());
    std::uint8_t* luma = s.band[0][s.rows % band_rows];
    std::memcpy(luma, row.data(), width);
    std::fill(luma + width, luma + s.stride[0], row[width - 1]);
    ++s.rows;
    const bool full = s.rows % band_rows == 0 || s.rows == static_cast<int>(s.c.image_height);
    return !full || s.FlushBand();
  }
  if (setjmp(s.err.jump)) {
    s.failed = true;
    return false;
  }
  JSAMPROW rows[1] = {const_cast<JSAMPLE*>(row.data())};
  detail::turbo::Lib().write_scanlines(&s.c, rows, 1);
  ++s.rows;
  return true;
}

bool RowWriter::Finish(std::vector<std::uint8_t>& out) {
  State& s = *state_;
  if (!s.started || s.failed || s.rows < static_cast<int>(s.c.image_height)) return false;
  if (setjmp(s.err.jump)) {
    s.failed = true;
    return false;
  }
  detail::turbo::Lib().finish_compress(&s.c);
  out.swap(s.out);
  return true;
}

}  // namespace tarvo::codec::jpeg
