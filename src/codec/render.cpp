#include "codec/render.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "codec/decompress.h"
#include "codec/frames.h"
#include "codec/pixel_layout.h"

namespace tarvo::codec {
namespace {

std::array<std::uint8_t, 256> ToneTable(float gamma) {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    if (gamma == 1.0f) {
      table[i] = static_cast<std::uint8_t>(i);
      continue;
    }
    const float v = std::pow(static_cast<float>(i) * (1.0f / 255.0f), gamma) * 255.0f + 0.5f;
    table[i] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
  }
  return table;
}

std::uint8_t Clamp8(long long v) {
  return static_cast<std::uint8_t>(std::clamp<long long>(v, 0, 255));
}

}  // namespace

int TextToInt(const VR* vr) {
  if (!vr || vr->empty()) return 0;
  const std::string text(vr->text().substr(0, 10));
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

namespace {

// The rescale of a frame as it bears on rendering: CT values of slope 1 are shifted by
// their intercept plus 1024 when no window is given; with a window, the level moves instead.
void ApplyRescale(const DICOMDataObject& object, int window, int& level, long long& offset) {
  const VR* intercept = object.GetVR(tag::RescaleIntercept);
  if (!intercept) return;
  const int b = TextToInt(intercept);
  double slope = 1;
  if (const VR* s = object.GetVR(tag::RescaleSlope); s && !s->empty()) {
    slope = std::strtod(std::string(s->text()).c_str(), nullptr);
  }
  if (!(slope > 0.999 && slope < 1.001)) return;
  if (window == 0) {
    const VR* modality = object.GetVR(tag::Modality);
    if (modality && modality->Length == 2 && modality->text() == "CT") offset = b + 1024;
  } else {
    level -= b;
  }
}

static_assert(std::endian::native == std::endian::little, "samples are read as host words");

// Folds the smallest and largest of the first words of `n` consecutive signed 16-bit words
// into lo and hi, in whole blocks of 16 (which the compiler makes vector instructions);
// returns how many words it took.
std::uint32_t FoldWordRange(const std::uint8_t* s, std::uint32_t n, int& lo, int& hi) {
  constexpr std::uint32_t kBlock = 16;
  std::int16_t low[kBlock], high[kBlock];
  std::fill(std::begin(low), std::end(low), INT16_MAX);
  std::fill(std::begin(high), std::end(high), INT16_MIN);
  std::uint32_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    std::int16_t w[kBlock];
    std::memcpy(w, s + 2 * static_cast<std::size_t>(i), sizeof w);
    for (std::uint32_t k = 0; k < kBlock; ++k) {
      low[k] = std::min(low[k], w[k]);
      high[k] = std::max(high[k], w[k]);
    }
  }
  for (std::uint32_t k = 0; k < kBlock; ++k) {
    lo = std::min<int>(lo, low[k]);
    hi = std::max<int>(hi, high[k]);
  }
  return i;
}

// Draws every step-th pixel of a frame of `bytes` bytes per pixel into a picture of one
// channel (grey) or three, bottom row first for layout 1.
class Canvas {
 public:
  Canvas(std::span<const std::uint8_t> data, std::uint32_t columns, std::uint32_t step, int bytes,
         Picture& picture, int layout, int channels, std::uint32_t out_rows,
         std::uint32_t out_columns)
      : data_(data),
        columns_(columns),
        step_(step),
        bytes_(bytes),
        picture_(picture),
        layout_(layout),
        channels_(channels),
        out_rows_(out_rows),
        out_columns_(out_columns) {}

  int layout() const { return layout_; }

  // Calls draw(r, c) for every output pixel, row by row.
  template <typename Draw>
  void ForEach(Draw draw) const {
    for (std::uint32_t r = 0; r < out_rows_; ++r) {
      for (std::uint32_t c = 0; c < out_columns_; ++c) draw(r, c);
    }
  }
  // Writes grey(first byte of the frame's pixel) for every output pixel, row by row, into
  // each channel.
  template <typename Grey>
  void FillGrey(Grey grey) {
    // Locals, not members: the byte stores below could alias any member.
    const std::size_t stride = static_cast<std::size_t>(step_) * bytes_;
    const std::uint32_t columns = out_columns_;
    const bool grey_only = channels_ == 1;
    for (std::uint32_t r = 0; r < out_rows_; ++r) {
      const std::uint8_t* s = At(r, 0);
      std::uint8_t* d = OutputRow(r);
      if (grey_only) {
        for (std::uint32_t c = 0; c < columns; ++c, s += stride) d[c] = grey(s);
        continue;
      }
      for (std::uint32_t c = 0; c < columns; ++c, s += stride, d += 3) {
        const std::uint8_t v = grey(s);
        d[0] = v;
        d[1] = v;
        d[2] = v;
      }
    }
  }
  // The smallest and largest of the signed 16-bit samples that the picture shows.
  std::pair<int, int> WordRange() const {
    int lo = INT16_MAX, hi = INT16_MIN;
    const std::size_t stride = static_cast<std::size_t>(step_) * 2;
    for (std::uint32_t r = 0; r < out_rows_; ++r) {
      const std::uint8_t* s = At(r, 0);
      std::uint32_t c = 0;
      if (step_ == 1) c = FoldWordRange(s, out_columns_, lo, hi);
      for (s += c * stride; c < out_columns_; ++c, s += stride) {
        lo = std::min(lo, Word(s));
        hi = std::max(hi, Word(s));
      }
    }
    return {lo, hi};
  }
  std::size_t Count() const { return static_cast<std::size_t>(out_rows_) * out_columns_; }
  static int Word(const std::uint8_t* s) {
    std::int16_t v;
    std::memcpy(&v, s, 2);  // little endian, as the host
    return v;
  }
  // The first byte of the frame's pixel that output pixel (r, c) shows.
  const std::uint8_t* At(std::uint32_t r, std::uint32_t c) const {
    return data_.data() +
           (static_cast<std::size_t>(r) * step_ * columns_ + static_cast<std::size_t>(c) * step_) *
               bytes_;
  }
  void Put(std::uint32_t r, std::uint32_t c, std::uint8_t g, std::uint8_t gg, std::uint8_t bb) {
    const std::uint32_t row = layout_ == 1 ? out_rows_ - 1 - r : r;
    std::uint8_t* d =
        picture_.pixels.data() + (static_cast<std::size_t>(row) * out_columns_ + c) * channels_;
    d[0] = g;
    if (channels_ == 3) {
      d[1] = gg;
      d[2] = bb;
    }
  }
  void Grey(std::uint32_t r, std::uint32_t c, std::uint8_t v) { Put(r, c, v, v, v); }

 private:
  std::uint8_t* OutputRow(std::uint32_t r) {
    const std::uint32_t row = layout_ == 1 ? out_rows_ - 1 - r : r;
    return picture_.pixels.data() + static_cast<std::size_t>(row) * out_columns_ * channels_;
  }

  std::span<const std::uint8_t> data_;
  std::uint32_t columns_, step_;
  int bytes_;
  Picture& picture_;
  int layout_, channels_;
  std::uint32_t out_rows_, out_columns_;
};

using ToneMap = std::array<std::uint8_t, 256>;

// How samples wider than a byte become grey levels: through the window when one is given.
struct Windowing {
  const ToneMap& tone;
  int window, level;
  long long offset;
  std::uint8_t operator()(long long v) const {
    return tone[Clamp8(((v * 255) + (window / 2 - level + offset) * 255) / window)];
  }
};

void DrawBytes(Canvas& canvas, const ToneMap& tone) {
  if (canvas.layout() == 0) {
    canvas.FillGrey([](const std::uint8_t* s) { return *s; });
    return;
  }
  canvas.FillGrey([&](const std::uint8_t* s) { return tone[*s]; });
}

// Every 16-bit sample through `grey` (of the value). The values between the frame's smallest
// and largest sample are looked up in a table made once, unless the frame has fewer pixels
// than that range has values.
template <typename Grey>
void MapWords(Canvas& canvas, std::pair<int, int> range, Grey grey) {
  const auto [lo, hi] = range;
  const std::size_t span = static_cast<std::size_t>(hi - lo) + 1;
  if (span > canvas.Count()) {
    canvas.FillGrey([&](const std::uint8_t* s) { return grey(Canvas::Word(s)); });
    return;
  }
  std::vector<std::uint8_t> table(span);
  for (std::size_t i = 0; i < span; ++i) table[i] = grey(lo + static_cast<long long>(i));
  const std::uint8_t* values = table.data();
  const int first = lo;
  canvas.FillGrey(
      [values, first](const std::uint8_t* s) { return values[Canvas::Word(s) - first]; });
}

// Signed 16-bit samples. Without a window, values of 1024 to 4095 at most are shown as
// 12 bits; any other range is scaled by its largest value.
void DrawWords(Canvas& canvas, const Windowing& windowing) {
  const ToneMap& tone = windowing.tone;
  const long long offset = windowing.offset;
  const std::pair<int, int> range = canvas.WordRange();
  if (windowing.window != 0) {
    MapWords(canvas, range, [&](long long v) { return windowing(v); });
    return;
  }
  const long long most = std::max<long long>(0, range.second + offset);
  if (most >= 1024 && most <= 4095) {
    MapWords(canvas, range,
             [&](long long v) { return tone[std::clamp<long long>(v + offset, 0, 2047) / 8]; });
    return;
  }
  const long long divisor = std::max<long long>(1, std::llround(static_cast<double>(most) / 256.0));
  MapWords(canvas, range, [&](long long v) { return tone[Clamp8((v + offset) / divisor)]; });
}

void DrawColour(Canvas& canvas, const ToneMap& tone) {
  canvas.ForEach([&](std::uint32_t r, std::uint32_t c) {
    const std::uint8_t* s = canvas.At(r, c);
    if (canvas.layout() == 0) {
      canvas.Grey(r, c, static_cast<std::uint8_t>((tone[s[0]] + tone[s[1]] + tone[s[2]]) / 3));
    } else {
      canvas.Put(r, c, tone[s[0]], tone[s[1]], tone[s[2]]);
    }
  });
}

// Signed 32-bit samples: through the window, else scaled by the largest value.
void DrawLongs(Canvas& canvas, const Windowing& windowing) {
  const auto sample = [&](std::uint32_t r, std::uint32_t c) {
    std::int32_t v;
    std::memcpy(&v, canvas.At(r, c), 4);
    return static_cast<long long>(v);
  };
  if (windowing.window != 0) {
    canvas.ForEach(
        [&](std::uint32_t r, std::uint32_t c) { canvas.Grey(r, c, windowing(sample(r, c))); });
    return;
  }
  long long most = 1;
  canvas.ForEach([&](std::uint32_t r, std::uint32_t c) { most = std::max(most, sample(r, c)); });
  const long long offset = windowing.offset;
  canvas.ForEach([&](std::uint32_t r, std::uint32_t c) {
    canvas.Grey(r, c, windowing.tone[Clamp8((sample(r, c) * 255 + offset * 255) / most)]);
  });
}

}  // namespace

int RenderFrame(std::unique_ptr<DICOMDataObject>& object, int size, Picture& picture, int layout,
                int level, int window, int frame, float gamma) {
  if (!object) return 0;
  const auto tone = ToneTable(gamma);
  const int frames = GetNumberOfFrames(*object);
  // A frame that the object does not have would be read as several frames side by side.
  if (frames > 1 && (frame < 0 || frame >= frames)) return 0;
  (void)ExtractFrame(*object, frame);
  if (size == 0) size = 16384;
  const std::uint32_t rows = object->GetUINT16(tag::Rows);
  const std::uint32_t columns = object->GetUINT16(tag::Columns);
  if (rows * columns == 0 || size < 0) return 0;
  long long offset = 0;
  ApplyRescale(*object, window, level, offset);
  const std::uint32_t step =
      std::max<std::uint32_t>(1, (std::max(rows, columns) + static_cast<std::uint32_t>(size) - 1) /
                                     static_cast<std::uint32_t>(size));
  int changed = 0;
  if (!DecompressImage(object, changed) || !object) return 0;
  VR* pixel = object->GetVR(tag::PixelData);
  if (!pixel || pixel->IsSequence() || !pixel->Data) return 0;
  const int allocated = object->GetUINT16(tag::BitsAllocated);
  if (allocated == 0 || (allocated > 8 && allocated < 16)) return 0;
  std::vector<std::uint8_t> unpacked;
  std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(pixel->Data), pixel->Length);
  if (allocated < 8) {
    unpacked = UnpackBits(data, allocated);
    if (unpacked.empty()) return 0;
    data = unpacked;
  }
  const std::uint64_t p = static_cast<std::uint64_t>(rows) * columns;
  if (data.size() < p || data.size() % p > 1 || data.size() / p > 4) return 0;
  const int b = static_cast<int>(data.size() / p);
  int channels = layout == 0 ? 1 : 3;
  if (layout == kGreyOrRgb) {
    layout = 2;  // drawn as layout 2, with one byte a pixel where its three would be equal
    channels = b == 3 ? 3 : 1;
  }
  const std::uint32_t out_rows = std::max<std::uint32_t>(rows / step, 1);
  std::uint32_t out_columns = std::max<std::uint32_t>(columns / step, 1);
  if (layout == 1) out_columns &= ~3u;
  if (out_columns == 0) return 0;
  picture.width = static_cast<int>(out_columns);
  picture.height = static_cast<int>(out_rows);
  picture.channels = channels;
  picture.pixels.assign(static_cast<std::size_t>(out_columns) * out_rows * channels, 0);
  if (layout < 0 || layout > 2) return 1;

  Canvas canvas(data, columns, step, b, picture, layout, channels, out_rows, out_columns);
  const Windowing windowing{tone, window, level, offset};
  switch (b) {
    case 1:
      DrawBytes(canvas, tone);
      return 1;
    case 2:
      DrawWords(canvas, windowing);
      return 1;
    case 3:
      DrawColour(canvas, tone);
      return 1;
    case 4:
      DrawLongs(canvas, windowing);
      return 1;
    default:
      return 0;
  }
}

}  // namespace tarvo::codec
