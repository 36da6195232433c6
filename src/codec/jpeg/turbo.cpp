// libjpeg-turbo: 8-bit lossy frames, the fastest route, and the JPEG picture writer.
#include <csetjmp>
#include <cstdio>
#include <string>

#include "codec/jpeg/backend.h"

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#define TARVO_JPEG_NAMESPACE turbo
#define TARVO_JPEG_HAS_LOSSLESS 0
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
};

RowWriter::RowWriter() : state_(new State) {}

RowWriter::~RowWriter() {
  if (state_->started) jpeg_destroy_compress(&state_->c);
  delete state_;
}

CodecMessages& RowWriter::messages() { return state_->messages; }

bool RowWriter::Start(int width, int height, int components, int quality) {
  State& s = *state_;
  if (s.started || width <= 0 || height <= 0 || width > 65500 || height > 65500 ||
      (components != 1 && components != 3)) {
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
  jpeg_create_compress(&s.c);
  s.started = true;
  s.dest.pub.init_destination = detail::turbo::InitDestination;
  s.dest.pub.empty_output_buffer = detail::turbo::EmptyOutputBuffer;
  s.dest.pub.term_destination = detail::turbo::TermDestination;
  s.c.dest = &s.dest.pub;
  s.c.image_width = static_cast<JDIMENSION>(width);
  s.c.image_height = static_cast<JDIMENSION>(height);
  s.c.input_components = components;
  s.c.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&s.c);
  jpeg_set_quality(&s.c, quality, TRUE);
  jpeg_start_compress(&s.c, TRUE);
  return true;
}

bool RowWriter::WriteRow(std::span<const std::uint8_t> row) {
  State& s = *state_;
  if (!s.started || s.failed ||
      row.size() < static_cast<std::size_t>(s.c.image_width) * s.c.input_components) {
    return false;
  }
  if (setjmp(s.err.jump)) {
    s.failed = true;
    return false;
  }
  JSAMPROW rows[1] = {const_cast<JSAMPLE*>(row.data())};
  jpeg_write_scanlines(&s.c, rows, 1);
  return true;
}

bool RowWriter::Finish(std::vector<std::uint8_t>& out) {
  State& s = *state_;
  if (!s.started || s.failed || s.c.next_scanline < s.c.image_height) return false;
  if (setjmp(s.err.jump)) {
    s.failed = true;
    return false;
  }
  jpeg_finish_compress(&s.c);
  out.swap(s.out);
  return true;
}

}  // namespace tarvo::codec::jpeg
