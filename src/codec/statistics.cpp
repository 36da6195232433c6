/*
 * Holds the one process-wide set of codec counters and a fixed name table whose pointers lead into
 * that set, so a reader of the table sees live counts.
 */
#include "codec/statistics.h"

#include <array>

namespace codec {

CodecStatistics& Statistics() {
  static CodecStatistics statistics;
  return statistics;
}

std::span<const NamedCounter> StatisticsTable() {
  auto& s = Statistics();
  // Keep the size equal to the rows: a spare entry would have a null counter.
  static const std::array<NamedCounter, 11> table{{
      {"VEKPrivateCompress", &s.vek_private_compress},
      {"VEKPrivateDecompress", &s.vek_private_decompress},
      {"DownSizeImage", &s.downsize_image},
      {"DecompressJpeg", &s.decompress_jpeg},
      {"CompressJpeg", &s.compress_jpeg},
      {"DecompressJpeg2000", &s.decompress_jpeg2000},
      {"CompressJpeg2000", &s.compress_jpeg2000},
      {"DecompressedRLE", &s.decompressed_rle},
      {"DePlaned", &s.deplaned},
      {"DePaletted", &s.depaletted},
      {"RecompressTime", &s.recompress_time},
  }};
  return table;
}

}  // namespace codec
