/*
 * Packs 16-bit pixels into a stream of a header, the first pixel and codes for the remaining
 * pixels, and unpacks it again. Modes 1 to 4 share one delta coder, where modes 3 and 4 add nibble
 * blocks; mode 5 has its own code set over 13-bit values. Modes 2, 4 and 5 use the longer header
 * with a length field, and modes 2 and 4 also have their decoded pixels checked by CRC. Each
 * decoder depends on the exact byte ranges its encoder emits, so the two must change together.
 * Decoding validates the header first, since its pixel count and code end bound everything that
 * follows.
 */
#include "codec/private_compression.h"

#include <array>
#include <cstring>

#include "runtime/statistics.h"

namespace tarvo::codec {
namespace {

// Builds the byte-wise table for the reflected CRC-32 polynomial, one entry per possible low byte,
// at compile time.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = MakeCrcTable();

// Continues from the given value. Callers here start at 0 and nothing is inverted at the end, so
// results differ from the usual CRC-32, which starts with all bits set and inverts the result.
std::uint32_t Crc(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) crc = (crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF];
  return crc;
}

// The pixel CRC: every pixel as its two bytes, low byte first, in one pass.
std::uint32_t PixelCrc(std::span<const std::uint16_t> pixels) {
  std::uint32_t crc = 0;
  for (const std::uint16_t p : pixels) {
    crc = (crc >> 8) ^ kCrcTable[(crc ^ p) & 0xFF];
    crc = (crc >> 8) ^ kCrcTable[(crc ^ (p >> 8)) & 0xFF];
  }
  return crc;
}

void Put32(std::uint8_t* at, std::uint32_t v) {
  at[0] = v & 0xFF;
  at[1] = (v >> 8) & 0xFF;
  at[2] = (v >> 16) & 0xFF;
  at[3] = (v >> 24) & 0xFF;
}
std::uint32_t Get32(const std::uint8_t* at) {
  // The top byte is widened to unsigned first, because shifting it as an int could reach the sign
  // bit.
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

bool HasLengthField(std::uint32_t mode) { return mode == 2 || mode == 4 || mode == 5; }
// Codes follow the two bytes of the first pixel, which sit at offset 20 in the long header and at
// 8 in the short one.
std::size_t CodesStart(std::uint32_t mode) { return HasLengthField(mode) ? 22 : 10; }

// Writes the codes of modes 1 to 4 for pixels 2 to N; returns the end of the written codes.
class DeltaWriter {
 public:
  DeltaWriter(std::uint8_t* out, bool nibbles) : out_(out), nibbles_(nibbles) {}

  std::uint8_t* Encode(std::span<const std::uint16_t> pixels) {
    const std::size_t n = pixels.size();
    // In nibble mode a delta of -64 would be the byte 0xC0, which marks a nibble block there, so
    // it takes the two-byte form instead.
    const int small_limit = nibbles_ ? 63 : 64;
    for (std::size_t i = 1; i < n;) {
      // Pixels count as signed 16-bit values here, as the header's first pixel does.
      const int prev = static_cast<std::int16_t>(pixels[i - 1]);
      const int current = static_cast<std::int16_t>(pixels[i]);
      if (current == prev) {
        // With at most two pixels left, equal ones are written as single zero deltas; the run loop
        // below likewise stops before the last pixel, which gets its own code.
        if (n - i < 3) {
          SmallDelta(0);
          ++i;
          continue;
        }
        std::size_t run = 1;
        while (run < 255 && i + run < n - 1 && pixels[i + run] == pixels[i - 1]) ++run;
        // A run code costs two bytes, the same as two zero deltas. As nibbles, zeros cost half a
        // byte each, so a run pays off only from five.
        const std::size_t min_run = nibbles_ ? 5 : 2;
        if (run >= min_run) {
          Other();
          *out_++ = 0x80;
          *out_++ = static_cast<std::uint8_t>(run);
        } else {
          for (std::size_t k = 0; k < run; ++k) SmallDelta(0);
        }
        i += run;
        continue;
      }
      const int diff = current - prev;
      // One-byte deltas occupy 0x00 to 0x3F and 0xC0 to 0xFF. Only those from -8 to 7 fit a nibble
      // and count as pending.
      if (diff >= -small_limit && diff <= 63) {
        if (diff >= -8 && diff <= 7) {
          SmallDelta(diff);
        } else {
          Other();
          *out_++ = static_cast<std::uint8_t>(diff & 0xFF);
        }
      } else if ((diff >= 64 && diff <= 0x3EFF) || (diff >= -0x3F00 && diff < -small_limit)) {
        Other();
        *out_++ = static_cast<std::uint8_t>(((diff >> 8) ^ 0x40) & 0xFF);
        *out_++ = static_cast<std::uint8_t>(diff & 0xFF);
      } else {
        Other();
        *out_++ = 0x7F;
        *out_++ = static_cast<std::uint8_t>(pixels[i] >> 8);
        *out_++ = static_cast<std::uint8_t>(pixels[i] & 0xFF);
      }
      ++i;
    }
    // Small deltas still pending here remain one-byte codes, which decode to the same pixels.
    return out_;
  }

 private:
  // Writes the delta as a full byte at once, so the output is valid whether or not it is packed
  // later.
  void SmallDelta(int delta) {
    *out_++ = static_cast<std::uint8_t>(delta & 0xFF);
    if (!nibbles_) return;
    // 254 is the largest even count that fits the block's count byte.
    if (++pending_ == 254) Pack();
  }
  // A code that is not a small delta follows: pack what is pending when it is worth it.
  void Other() {
    if (nibbles_ && pending_ > 5) Pack();
    pending_ = 0;
  }
  // Rewrites the last pending one-byte deltas (an even count) in place as one nibble block.
  void Pack() {
    // The decoder rejects odd counts. With seven pending, the oldest stays a one-byte delta and
    // the last six are packed.
    const int count = pending_ & ~1;
    std::uint8_t* first = out_ - count;
    std::array<std::uint8_t, 254> deltas;
    // The block header overwrites the first two deltas, so they are copied out before the rewrite.
    std::memcpy(deltas.data(), first, count);
    std::uint8_t* w = first;
    *w++ = 0xC0;
    *w++ = static_cast<std::uint8_t>(count);
    for (int k = 0; k < count; k += 2) {
      *w++ = static_cast<std::uint8_t>(((deltas[k] & 0x0F) << 4) | (deltas[k + 1] & 0x0F));
    }
    out_ = w;
    pending_ = 0;
  }

  std::uint8_t* out_;
  bool nibbles_;
  // Number of consecutive nibble-sized deltas just behind out_ that are not yet packed; it stays 0
  // outside nibble mode.
  int pending_ = 0;
};

// The first byte alone tells the codes apart: 0x00 to 0x1F starts a two-byte literal, 0x20 to 0xDF
// is a difference from -96 to 95 plus 128, and 0xE0 to 0xFF is a run of 1 to 32. Only the low 13
// bits of a pixel survive, so a value above 0x1FFF does not come back whole.
std::uint8_t* EncodeMode5(std::uint8_t* out, std::span<const std::uint16_t> pixels) {
  const std::size_t n = pixels.size();
  for (std::size_t i = 1; i < n;) {
    const int prev = pixels[i - 1];
    const int current = pixels[i];
    if ((current & 0x1FFF) == (prev & 0x1FFF)) {
      std::size_t run = 1;
      while (run < 32 && i + run < n - 1 && pixels[i + run] == prev) ++run;
      *out++ = static_cast<std::uint8_t>(0xDF + run);
      i += run;
      continue;
    }
    const int diff = (current & 0x1FFF) - (prev & 0x1FFF);
    if (diff >= -96 && diff <= 95) {
      *out++ = static_cast<std::uint8_t>(diff + 128);
    } else {
      *out++ = static_cast<std::uint8_t>((current >> 8) & 0x1F);
      *out++ = static_cast<std::uint8_t>(current & 0xFF);
    }
    ++i;
  }
  return out;
}

// Decodes codes of modes 1 to 4 from `at` up to `end` into out[1..N).
bool DecodeDelta(const std::uint8_t* at, const std::uint8_t* end, std::span<std::uint16_t> out,
                 bool nibbles) {
  // out[0] must already hold the first pixel, since deltas and runs build on the entry before
  // them. Decoding stops once out is full, so a padding byte after the codes is ignored. False
  // means the codes ended early or a count doesn't fit.
  const std::size_t n = out.size();
  std::size_t i = 1;
  while (i < n) {
    if (at >= end) return false;
    const std::uint8_t b = *at;
    const std::uint16_t prev = out[i - 1];
    if (b == 0x7F) {
      if (end - at < 3) return false;
      out[i++] = static_cast<std::uint16_t>((at[1] << 8) | at[2]);
      at += 3;
    } else if (b == 0x80) {
      if (end - at < 2) return false;
      const std::size_t k = at[1];
      if (k == 0 || k > n - i) return false;
      for (std::size_t j = 0; j < k; ++j) out[i++] = prev;
      at += 2;
    } else if (nibbles && b == 0xC0) {
      if (end - at < 2) return false;
      const std::size_t k = at[1];
      if (k == 0 || k > n - i || (k & 1)) return false;
      if (static_cast<std::size_t>(end - at) < 2 + k / 2) return false;
      const std::uint8_t* nib = at + 2;
      for (std::size_t j = 0; j < k; ++j) {
        const int shift = (j & 1) ? 0 : 4;
        int delta = (nib[j / 2] >> shift) & 0x0F;
        // A nibble is a signed 4-bit value, high half first: 0x1F holds +1, then -1.
        if (delta >= 8) delta -= 16;
        out[i] = static_cast<std::uint16_t>(out[i - 1] + delta);
        ++i;
      }
      at += 2 + k / 2;
    } else if ((b >= 0x40 && b <= 0x7E) || (b >= 0x81 && b <= 0xBF)) {
      if (end - at < 2) return false;
      // Undoes the encoder's flip: 0x41 0x2C gives 1 x 256 + 44 = 300, and 0xBF 0xC0 gives -256 +
      // 192 = -64.
      const int flipped = b ^ 0x40;
      const int high = flipped < 0x80 ? flipped : flipped - 0x100;  // a signed byte
      out[i++] = static_cast<std::uint16_t>(prev + high * 256 + at[1]);
      at += 2;
    } else {
      out[i++] = static_cast<std::uint16_t>(prev + static_cast<std::int8_t>(b));
      ++at;
    }
  }
  return true;
}

// Expects out[0] to be set, as DecodeDelta does, and reports failure in the same way.
bool DecodeMode5(const std::uint8_t* at, const std::uint8_t* end, std::span<std::uint16_t> out) {
  const std::size_t n = out.size();
  std::size_t i = 1;
  while (i < n) {
    if (at >= end) return false;
    const std::uint8_t b = *at;
    const std::uint16_t prev = out[i - 1];
    if (b <= 0x1F) {
      if (end - at < 2) return false;
      out[i++] = static_cast<std::uint16_t>((b << 8) | at[1]);
      at += 2;
    } else if (b <= 0xDF) {
      out[i++] = static_cast<std::uint16_t>(prev + b - 128);
      ++at;
    } else {
      const std::size_t k = b - 0xDF;
      if (k > n - i) return false;
      for (std::size_t j = 0; j < k; ++j) out[i++] = prev;
      ++at;
    }
  }
  return true;
}

}  // namespace

std::uint32_t ComputeCRC(std::span<const std::uint8_t> bytes) { return Crc(0, bytes); }

std::size_t VEKWorstCaseBytes(std::size_t pixels) {
  // The long header with its first pixel, three bytes for each further pixel (a literal) and one
  // padding byte.
  return 22 + 3 * (pixels > 0 ? pixels - 1 : 0) + 1;
}

std::size_t VEKPrivateCompress(std::span<std::uint8_t> out, std::span<const std::uint16_t> pixels,
                               int mode) {
  tarvo::Statistics().VEKPrivateCompress.fetch_add(1, std::memory_order_relaxed);
  // The encoders don't check space as they write, so the worst case is demanded up front, even if
  // the result would be much smaller. Refusal returns 0.
  if (mode < 1 || mode > 5 || pixels.empty() || out.size() < VEKWorstCaseBytes(pixels.size())) {
    return 0;
  }
  const auto m = static_cast<std::uint32_t>(mode);
  std::uint8_t* base = out.data();
  Put32(base, static_cast<std::uint32_t>(pixels.size()));
  Put32(base + 4, m);
  const std::uint16_t first = pixels[0];
  if (!HasLengthField(m)) {
    base[8] = first & 0xFF;
    base[9] = first >> 8;
    std::uint8_t* end = DeltaWriter(base + 10, mode == 3).Encode(pixels);
    return static_cast<std::size_t>(end - base);
  }
  std::uint8_t* end;
  if (m == 5) {
    // Mode 5 stores its first pixel high byte first, the reverse of the other modes.
    base[20] = (first >> 8) & 0x1F;
    base[21] = first & 0xFF;
    end = EncodeMode5(base + 22, pixels);
  } else {
    base[20] = first & 0xFF;
    base[21] = first >> 8;
    end = DeltaWriter(base + 22, mode == 4).Encode(pixels);
  }
  // The length counts from offset 20, so it includes the first pixel. Padding must come before the
  // length and the code CRC are stored, as both cover the padding byte.
  std::size_t d = static_cast<std::size_t>(end - (base + 20));
  if (m != 5 && (d & 1)) {
    *end++ = 0;
    ++d;
  }
  Put32(base + 8, static_cast<std::uint32_t>(d));
  Put32(base + 12, m == 5 ? 0 : PixelCrc(pixels));
  Put32(base + 16, m == 2 ? Crc(0, {base + 20, d}) : 0);
  return static_cast<std::size_t>(end - base);
}

std::vector<std::uint8_t> VEKPrivateCompress(std::span<const std::uint16_t> pixels, int mode) {
  std::vector<std::uint8_t> out(VEKWorstCaseBytes(pixels.size()));
  // Shrinks the worst-case buffer to the bytes written; a rejected mode or no pixels gives an
  // empty vector.
  out.resize(VEKPrivateCompress(out, pixels, mode));
  return out;
}

std::optional<VEKHeader> ReadVEKHeader(std::span<const std::uint8_t> stream) {
  if (stream.size() < 8) return std::nullopt;
  VEKHeader header;
  header.pixels = Get32(stream.data());
  header.mode = Get32(stream.data() + 4);
  if (header.pixels == 0 || header.pixels > 0x7FFFFFFF || header.mode < 1 || header.mode > 5) {
    return std::nullopt;
  }
  const std::size_t start = CodesStart(header.mode);
  if (stream.size() < start) return std::nullopt;
  header.codes_end = stream.size();
  if (HasLengthField(header.mode)) {
    const std::size_t declared = 20 + static_cast<std::size_t>(Get32(stream.data() + 8));
    // Bytes beyond the declared length are ignored, and a length reaching past the stream is cut
    // to what is there.
    if (declared < header.codes_end) header.codes_end = declared;
    if (header.codes_end < start) return std::nullopt;
  }
  // At most 255 pixels per two code bytes (a run), 32 per byte in mode 5.
  const std::uint64_t code_bytes = header.codes_end - start;
  // Bounds the pixel count before a caller allocates for it. 255 pixels per two bytes is rounded
  // up to 128 per byte, so 10 code bytes allow at most 1281 pixels.
  const std::uint64_t most = 1 + code_bytes * (header.mode == 5 ? 32 : 128);
  if (header.pixels > most) return std::nullopt;
  return header;
}

std::uint32_t VEKPrivateDecompress(std::span<std::uint16_t> out,
                                   std::span<const std::uint8_t> stream) {
  tarvo::Statistics().VEKPrivateDecompress.fetch_add(1, std::memory_order_relaxed);
  const auto header = ReadVEKHeader(stream);
  // 0 is unambiguous as failure because a valid header has at least one pixel. After a later
  // failure, out may already hold some decoded pixels.
  if (!header || out.size() < header->pixels) return 0;
  const std::span<std::uint16_t> pixels = out.first(header->pixels);
  const std::uint8_t* s = stream.data();
  const std::uint8_t* end = s + header->codes_end;
  bool ok;
  switch (header->mode) {
    case 1:
    case 3:
      pixels[0] = static_cast<std::uint16_t>(s[8] | (s[9] << 8));
      ok = DecodeDelta(s + 10, end, pixels, header->mode == 3);
      break;
    case 5:
      pixels[0] = static_cast<std::uint16_t>(((s[20] & 0x1F) << 8) | s[21]);
      ok = DecodeMode5(s + 22, end, pixels);
      break;
    default:
      pixels[0] = static_cast<std::uint16_t>(s[20] | (s[21] << 8));
      // Modes 2 and 4. The CRC is computed only when decoding has filled every pixel, and a
      // mismatch discards the result.
      ok = DecodeDelta(s + 22, end, pixels, header->mode == 4) && PixelCrc(pixels) == Get32(s + 12);
      break;
  }
  return ok ? header->pixels : 0;
}

std::vector<std::uint16_t> VEKPrivateDecompress(std::span<const std::uint8_t> stream) {
  // The header is read here only to size the buffer; the call below parses it again and decodes.
  const auto header = ReadVEKHeader(stream);
  if (!header) return {};
  std::vector<std::uint16_t> out(header->pixels);
  if (VEKPrivateDecompress(out, stream) == 0) return {};
  return out;
}

}  // namespace tarvo::codec
