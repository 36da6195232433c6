/*
 * Writes rendered 8-bit pictures as GIF89a, either one still or an animation. WriteAnimatedGIF
 * renders each picture, writes the header once the first size is known, adds one block per picture
 * and closes with the trailer byte, which the two block writers leave to their caller. Both of
 * them fold repeated palette colours, and the resulting index map is applied to the pixels inside
 * the LZW coder. Each block is put together in memory and written in one call.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "codec/frames.h"
#include "codec/object_codecs.h"
#include "codec/render.h"

namespace tarvo::codec {
namespace {

// A palette without repeated colours. The distinct colours fill the front of `rgb` and the rest
// stays black.
struct FoldedPalette {
  std::array<std::uint8_t, std::size_t{256} * 3> rgb{};
  int count = 0;
  std::vector<std::uint8_t> map;  // input index -> palette index
};

// Colours A, B, A, C give the map 0, 1, 0, 2 and a count of 3.
FoldedPalette Fold(std::span<const std::uint8_t> r, std::span<const std::uint8_t> g,
                   std::span<const std::uint8_t> b, int colours) {
  FoldedPalette p;
  colours = std::clamp(colours, 0, 256);
  // The shortest channel limits the count, so no span is read past its end.
  colours = std::min<int>(colours, static_cast<int>(std::min({r.size(), g.size(), b.size()})));
  // Full size whatever the colour count, so any byte is a valid index; values beyond the palette
  // map to entry 0.
  p.map.assign(256, 0);
  for (int i = 0; i < colours; ++i) {
    int found = -1;
    for (int j = 0; j < i && found < 0; ++j) {
      // Takes the folded index of j, not j itself, since earlier duplicates may have shifted the
      // numbering.
      if (r[j] == r[i] && g[j] == g[i] && b[j] == b[i]) found = p.map[j];
    }
    if (found < 0) {
      found = p.count++;
      const std::size_t at = std::size_t{3} * static_cast<std::size_t>(found);
      p.rgb[at] = r[i];
      p.rgb[at + 1] = g[i];
      p.rgb[at + 2] = b[i];
    }
    p.map[i] = static_cast<std::uint8_t>(found);
  }
  return p;
}

// GIF stores numbers low byte first: 300 becomes 0x2C, 0x01.
void Put16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

bool Emit(std::FILE* file, const std::vector<std::uint8_t>& bytes) {
  return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

// The classic GIF LZW coder: codes from 9 to 12 bits, a 5003-entry hash of (pixel, prefix).
class LzwCoder {
 public:
  LzwCoder(int initial_bits, std::vector<std::uint8_t>& out) : init_bits_(initial_bits), out_(out) {
    // With 9 initial bits the clear code is 256, the end code 257, and new strings are numbered
    // from 258.
    clear_code_ = 1 << (initial_bits - 1);
    eof_code_ = clear_code_ + 1;
    Reset();
    n_bits_ = init_bits_;
    maxcode_ = (1 << n_bits_) - 1;
  }

  void Encode(std::span<const std::uint8_t> pixels, std::span<const std::uint8_t> map) {
    clear_flag_ = false;
    // The stream opens with a clear code, so a decoder starts from an empty table.
    Output(clear_code_);
    if (pixels.empty()) {
      Output(eof_code_);
      return;
    }
    int ent = map[pixels[0]];
    for (std::size_t k = 1; k < pixels.size(); ++k) {
      const int c = map[pixels[k]];
      // Codes stay below 4096, so pixel and prefix occupy separate bits and the key is unique:
      // pixel 5 after code 3 gives 5 * 4096 + 3 = 20483.
      const long fcode = (static_cast<long>(c) << 12) + ent;
      // Both operands are below 4096, so the result is too, and it always lies within the 5003
      // slots.
      int i = (c << 4) ^ ent;
      bool found = false;
      if (hash_[i] == fcode) {
        ent = codes_[i];
        found = true;
      } else if (hash_[i] >= 0) {
        // Probing ends because the table never fills: at most 4096 - 258 = 3838 entries for 9
        // initial bits. The size is prime, so any step visits every slot.
        const int disp = i == 0 ? 1 : kHashSize - i;
        do {
          if ((i -= disp) < 0) i += kHashSize;
          if (hash_[i] == fcode) {
            ent = codes_[i];
            found = true;
            break;
          }
        } while (hash_[i] >= 0);
      }
      if (found) continue;
      // The string `ent` plus `c` is new: `ent` is sent, and `i` now points at the free slot where
      // the longer string is stored.
      Output(ent);
      ent = c;
      if (free_ent_ < kMaxMaxCode) {
        codes_[i] = free_ent_++;
        hash_[i] = fcode;
      } else {
        // All 12-bit codes are used up, so the table starts again. The flag is set before the
        // clear code goes out, because that code still needs the old width and Output narrows the
        // width just after it.
        Reset();
        clear_flag_ = true;
        Output(clear_code_);
      }
    }
    Output(ent);
    Output(eof_code_);
  }

 private:
  static constexpr int kHashSize = 5003;
  static constexpr int kMaxMaxCode = 4096;

  void Reset() {
    hash_.fill(-1);
    free_ent_ = clear_code_ + 2;
  }

  void Output(int code) {
    // Codes are packed from the lowest bit up. At most 7 bits are left over from before, so 19
    // bits are in use at the peak.
    accumulator_ |= static_cast<unsigned long>(code) << bits_;
    bits_ += n_bits_;
    while (bits_ >= 8) {
      Byte(static_cast<std::uint8_t>(accumulator_ & 0xFF));
      accumulator_ >>= 8;
      bits_ -= 8;
    }
    // The width grows once the next free code no longer fits: at 512 the codes go from 9 to 10
    // bits. The decoder widens in step, so this timing must not shift.
    if (free_ent_ > maxcode_ || clear_flag_) {
      if (clear_flag_) {
        n_bits_ = init_bits_;
        clear_flag_ = false;
      } else {
        ++n_bits_;
      }
      // At 12 bits the bound is 4096, which free_ent_ can reach but not exceed, so the width never
      // becomes 13.
      maxcode_ = n_bits_ == 12 ? kMaxMaxCode : (1 << n_bits_) - 1;
    }
    if (code == eof_code_) {
      // The last bits go out as a byte filled up with zeros.
      while (bits_ > 0) {
        Byte(static_cast<std::uint8_t>(accumulator_ & 0xFF));
        accumulator_ >>= 8;
        bits_ = bits_ > 8 ? bits_ - 8 : 0;
      }
      FlushBlock();
    }
  }

  void Byte(std::uint8_t b) {
    block_[block_size_++] = b;
    if (block_size_ == 254) FlushBlock();
  }
  void FlushBlock() {
    // A block of length 0 would mark the end of the image data, so an empty one must not be
    // written.
    if (block_size_ == 0) return;
    out_.push_back(static_cast<std::uint8_t>(block_size_));
    out_.insert(out_.end(), block_.begin(), block_.begin() + block_size_);
    block_size_ = 0;
  }

  int init_bits_;
  // Held by reference: the vector has to outlive the coder.
  std::vector<std::uint8_t>& out_;
  int clear_code_ = 256, eof_code_ = 257;
  int n_bits_ = 9, maxcode_ = 511, free_ent_ = 258;
  bool clear_flag_ = false;
  unsigned long accumulator_ = 0;
  int bits_ = 0;
  std::array<long, kHashSize> hash_{};
  std::array<int, kHashSize> codes_{};
  std::array<std::uint8_t, 254> block_{};
  int block_size_ = 0;
};

// Used for all three channels, so that a pixel value is its own grey level.
std::array<std::uint8_t, 256> GreyRamp() {
  std::array<std::uint8_t, 256> ramp{};
  for (int i = 0; i < 256; ++i) ramp[i] = static_cast<std::uint8_t>(i);
  return ramp;
}

}  // namespace

void GIFEncodeLZW(int initial_bits, std::vector<std::uint8_t>& out,
                  std::span<const std::uint8_t> pixels, std::span<const std::uint8_t> index_map) {
  LzwCoder(initial_bits, out).Encode(pixels, index_map);
}

int WriteGIFHeader(std::FILE* file, int width, int height, std::span<const std::uint8_t> red,
                   std::span<const std::uint8_t> green, std::span<const std::uint8_t> blue,
                   int colours, bool no_global_palette, const std::string& application) {
  if (!file) {
    std::printf("WriteGIFHeader: file not open for writing");
    return 0;
  }
  const FoldedPalette p = Fold(red, green, blue, colours);
  // The smallest n for which 2^n entries hold all colours: 5 colours give n = 3, so 8 entries or
  // 24 bytes.
  int n = 8;
  for (int k = 1; k <= 7; ++k) {
    if (p.count <= (1 << k)) {
      n = k;
      break;
    }
  }
  std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  Put16(out, width);
  Put16(out, height);
  // 0xF0 announces a global palette, and the low three bits hold n - 1, from which a reader
  // computes the palette size. That size must agree with the bytes inserted below.
  out.push_back(no_global_palette ? 0x00 : static_cast<std::uint8_t>(0xF0 | (n - 1)));
  out.push_back(0);
  out.push_back(0);
  if (!no_global_palette)
    out.insert(out.end(), p.rgb.begin(), p.rgb.begin() + std::ptrdiff_t{3} * (1 << n));
  if (!application.empty()) {
    out.push_back(0x21);
    out.push_back(0xFF);
    for (std::size_t at = 0; at < application.size(); at += 255) {
      const std::size_t n_bytes = std::min<std::size_t>(255, application.size() - at);
      out.push_back(static_cast<std::uint8_t>(n_bytes));
      out.insert(out.end(), application.begin() + static_cast<std::ptrdiff_t>(at),
                 application.begin() + static_cast<std::ptrdiff_t>(at + n_bytes));
    }
    // Closes the application block: a 3-byte sub-block with the loop count 0xFFFF, then the
    // terminator.
    for (std::uint8_t b : {0x03, 0x01, 0xFF, 0xFF, 0x00}) out.push_back(b);
  }
  return Emit(file, out) ? 1 : 0;
}

int WriteGIFFrame(std::FILE* file, std::span<const std::uint8_t> pixels, int width, int height,
                  std::span<const std::uint8_t> red, std::span<const std::uint8_t> green,
                  std::span<const std::uint8_t> blue, int colours, int images, int delay,
                  bool local_palette) {
  if (!file) {
    std::printf("WriteGIFFrame: file not open for writing");
    return 0;
  }
  const FoldedPalette p = Fold(red, green, blue, colours);
  const std::size_t area = static_cast<std::size_t>(width) * height;
  images = std::max(images, 1);
  // `images` pictures of the same size lie one after the other in `pixels`.
  if (pixels.size() < area * images) return 0;
  std::vector<std::uint8_t> out;
  for (int k = 0; k < images; ++k) {
    out.clear();
    for (std::uint8_t b : {0x21, 0xF9, 0x04, 0x00}) out.push_back(b);
    // The delay is in hundredths of a second.
    Put16(out, delay);
    out.push_back(0);
    out.push_back(0);
    out.push_back(0x2C);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, width);
    Put16(out, height);
    // 0x87 announces a local palette of 256 entries, matching the whole of `rgb` written next.
    out.push_back(local_palette ? 0x87 : 0x00);
    if (local_palette) out.insert(out.end(), p.rgb.begin(), p.rgb.end());
    // The minimum code size is one less than the 9 bits the coder starts with; the two must change
    // together.
    out.push_back(8);
    GIFEncodeLZW(9, out, pixels.subspan(area * k, area), p.map);
    out.push_back(0);
    if (!Emit(file, out)) return 0;
  }
  // Flushing first lets ferror see errors that buffering had held back.
  std::fflush(file);
  return std::ferror(file) ? 0 : 1;
}

int WriteAnimatedGIF(std::unique_ptr<DICOMDataObject>& object, const std::string& file, int size,
                     bool append, int level, int window, int frame) {
  if (!object) return 0;
  std::FILE* f = std::fopen(file.c_str(), append ? "ab" : "wb");
  if (!f) return 0;
  const auto ramp = GreyRamp();
  bool ok = true;
  const int frames = GetNumberOfFrames(*object);
  // A `frame` above 10000 asks for an animation, with the frame rate in its last two digits: 10025
  // gives rate 25 and delay 4. The cast turns negative numbers into large ones, so -1 animates
  // too, at rate 95 and delay 1. Digits 00 count as rate 1, which also avoids dividing by zero.
  if (static_cast<std::uint32_t>(frame) > 10000 && frames > 1) {
    (void)DecompressVEKImage(*object);  // once, not per frame
    const std::uint32_t rate =
        static_cast<std::uint32_t>(frame) % 100 == 0 ? 1 : static_cast<std::uint32_t>(frame) % 100;
    const int delay = static_cast<int>(100 / rate);
    for (int k = 0; k < frames && ok; ++k) {
      // Rendering is handed a one-frame copy, so `object` keeps all its frames for the next round.
      auto copy = CopyOfFrame(*object, k);
      Picture picture;
      ok = RenderFrame(copy, size, picture, 0, level, window, 0, 1.0f) == 1;
      if (ok && k == 0) {
        ok = WriteGIFHeader(f, picture.width, picture.height, ramp, ramp, ramp, 256, true,
                            "NETSCAPE2.0") == 1;
      }
      if (ok) {
        ok = WriteGIFFrame(f, picture.pixels, picture.width, picture.height, ramp, ramp, ramp, 256,
                           1, delay, true) == 1;
      }
    }
  } else {
    Picture picture;
    ok = RenderFrame(object, size, picture, 0, level, window, frame, 1.0f) == 1 &&
         WriteGIFHeader(f, picture.width, picture.height, ramp, ramp, ramp, 256, true,
                        "NETSCAPE2.0") == 1 &&
         WriteGIFFrame(f, picture.pixels, picture.width, picture.height, ramp, ramp, ramp, 256, 1,
                       33, true) == 1;
  }
  if (ok) ok = std::fputc(0x3B, f) != EOF;
  // The file is closed whether or not writing went well, and a failing close counts as failure
  // because buffered bytes may be lost there.
  const bool closed = std::fclose(f) == 0;
  return ok && closed ? 1 : 0;
}

}  // namespace tarvo::codec
