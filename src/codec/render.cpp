#include "codec/render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/decompress.h"
#include "codec/frames.h"
#include "codec/pixel_layout.h"

namespace codec {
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
  if (const VR* intercept = object->GetVR(tag::RescaleIntercept)) {
    const int b = TextToInt(intercept);
    double slope = 1;
    if (const VR* s = object->GetVR(tag::RescaleSlope); s && !s->empty()) {
      slope = std::strtod(std::string(s->text()).c_str(), nullptr);
    }
    if (slope > 0.999 && slope < 1.001) {
      if (window == 0) {
        const VR* modality = object->GetVR(tag::Modality);
        if (modality && modality->Length == 2 && modality->text() == "CT") offset = b + 1024;
      } else {
        level -= b;
      }
    }
  }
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
  const std::uint32_t out_rows = std::max<std::uint32_t>(rows / step, 1);
  std::uint32_t out_columns = std::max<std::uint32_t>(columns / step, 1);
  if (layout == 1) out_columns &= ~3u;
  if (out_columns == 0) return 0;
  const int channels = layout == 0 ? 1 : 3;
  picture.width = static_cast<int>(out_columns);
  picture.height = static_cast<int>(out_rows);
  picture.pixels.assign(static_cast<std::size_t>(out_columns) * out_rows * channels, 0);
  if (layout < 0 || layout > 2) return 1;

  const auto at = [&](std::uint32_t r, std::uint32_t c) {
    return data.data() +
           (static_cast<std::size_t>(r) * step * columns + static_cast<std::size_t>(c) * step) * b;
  };
  const auto put = [&](std::uint32_t r, std::uint32_t c, std::uint8_t g, std::uint8_t gg,
                       std::uint8_t bb) {
    const std::uint32_t row = layout == 1 ? out_rows - 1 - r : r;
    std::uint8_t* d =
        picture.pixels.data() + (static_cast<std::size_t>(row) * out_columns + c) * channels;
    d[0] = g;
    if (channels == 3) {
      d[1] = gg;
      d[2] = bb;
    }
  };
  const auto grey = [&](std::uint32_t r, std::uint32_t c, std::uint8_t v) { put(r, c, v, v, v); };
  const auto windowed = [&](long long v) {
    return tone[Clamp8(((v * 255) + (window / 2 - level + offset) * 255) / window)];
  };

  switch (b) {
    case 1:
      for (std::uint32_t r = 0; r < out_rows; ++r) {
        for (std::uint32_t c = 0; c < out_columns; ++c) {
          const std::uint8_t v = *at(r, c);
          grey(r, c, layout == 0 ? v : tone[v]);
        }
      }
      break;
    case 2: {
      const auto sample = [&](std::uint32_t r, std::uint32_t c) {
        const std::uint8_t* s = at(r, c);
        return static_cast<long long>(static_cast<std::int16_t>(s[0] | (s[1] << 8))) + offset;
      };
      if (window != 0) {
        for (std::uint32_t r = 0; r < out_rows; ++r) {
          for (std::uint32_t c = 0; c < out_columns; ++c)
            grey(r, c, windowed(sample(r, c) - offset));
        }
        break;
      }
      long long most = 0;
      for (std::uint32_t r = 0; r < out_rows; ++r) {
        for (std::uint32_t c = 0; c < out_columns; ++c) {
          const long long v = sample(r, c);
          most = std::max(most, v);
          grey(r, c, tone[std::clamp<long long>(v, 0, 2047) / 8]);
        }
      }
      if (most >= 1024 && most <= 4095) break;
      const long long divisor =
          std::max<long long>(1, std::llround(static_cast<double>(most) / 256.0));
      for (std::uint32_t r = 0; r < out_rows; ++r) {
        for (std::uint32_t c = 0; c < out_columns; ++c)
          grey(r, c, tone[Clamp8(sample(r, c) / divisor)]);
      }
      break;
    }
    case 3:
      for (std::uint32_t r = 0; r < out_rows; ++r) {
        for (std::uint32_t c = 0; c < out_columns; ++c) {
          const std::uint8_t* s = at(r, c);
          if (layout == 0) {
            grey(r, c, static_cast<std::uint8_t>((tone[s[0]] + tone[s[1]] + tone[s[2]]) / 3));
          } else {
            put(r, c, tone[s[0]], tone[s[1]], tone[s[2]]);
          }
        }
      }
      break;
    case 4: {
      const auto sample = [&](std::uint32_t r, std::uint32_t c) {
        std::int32_t v;
        std::memcpy(&v, at(r, c), 4);
        return static_cast<long long>(v);
      };
      if (window != 0) {
        for (std::uint32_t r = 0; r < out_rows; ++r) {
          for (std::uint32_t c = 0; c < out_columns; ++c) grey(r, c, windowed(sample(r, c)));
        }
        break;
      }
      long long most = 1;
      for (std::uint32_t r = 0; r < out_rows; ++r) {
        for (std::uint32_t c = 0; c < out_columns; ++c) most = std::max(most, sample(r, c));
      }
      for (std::uint32_t r = 0; r < out_rows; ++r) {
        for (std::uint32_t c = 0; c < out_columns; ++c) {
          grey(r, c, tone[Clamp8((sample(r, c) * 255 + offset * 255) / most)]);
        }
      }
      break;
    }
    default:
      return 0;
  }
  return 1;
}

}  // namespace codec
