// Process-wide counters of the pixel codecs, read by name by the status display and the
// parameter commands. Relaxed atomics: a count may be read while another thread adds to it.
#pragma once

#include <atomic>
#include <span>
#include <string_view>

namespace codec {

struct CodecStatistics {
  std::atomic<int> vek_private_compress{0};
  std::atomic<int> vek_private_decompress{0};
  std::atomic<int> downsize_image{0};
  std::atomic<int> decompress_jpeg{0};
  std::atomic<int> compress_jpeg{0};
  std::atomic<int> decompress_jpeg2000{0};
  std::atomic<int> compress_jpeg2000{0};
  std::atomic<int> decompressed_rle{0};
  std::atomic<int> deplaned{0};
  std::atomic<int> depaletted{0};
  std::atomic<int> recompress_time{0};
};

CodecStatistics& Statistics();

inline void Count(std::atomic<int>& counter, int amount = 1) {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

struct NamedCounter {
  std::string_view name;
  std::atomic<int>* counter;
};

// The counters under their published names ("VEKPrivateCompress", "CompressJpeg", ...).
std::span<const NamedCounter> StatisticsTable();

}  // namespace codec
