/*
 * Encodes frames of interleaved samples into raw JPEG 2000 codestreams and decodes them back,
 * through an OpenJPEG library bound at run time. Both directions check their input first, call
 * Usable() before touching the function table, and then run one codec over a MemoryStream, whose
 * callbacks copy between the library and a caller's buffer. Decode also parses the size marker
 * itself, so that a header that does not fit is refused before the library sees it. The function
 * table is the only state that calls share; codec, stream and image belong to a single call and
 * are freed by their unique_ptr on every return path.
 */
#include "codec/j2k.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/library.h"
#include "runtime/settings.h"

namespace tarvo::codec::j2k {
namespace {

// OpenJPEG is loaded at the first JPEG 2000 frame and kept for the life of the process: a
// program that codes none (a web request, a short command) does not map it as it starts.
constexpr const char* kOpenJpegName = "libopenjp2.so.7";

// The library's entry points called here, bound by name at the first use.
#define TARVO_OPJ_ENTRIES(X)        \
  X(create_compress)                \
  X(create_decompress)              \
  X(decode)                         \
  X(destroy_codec)                  \
  X(destroy_cstr_info)              \
  X(encode)                         \
  X(end_compress)                   \
  X(end_decompress)                 \
  X(get_cstr_info)                  \
  X(image_create)                   \
  X(image_destroy)                  \
  X(read_header)                    \
  X(set_default_decoder_parameters) \
  X(set_default_encoder_parameters) \
  X(set_error_handler)              \
  X(set_info_handler)               \
  X(set_warning_handler)            \
  X(setup_decoder)                  \
  X(setup_encoder)                  \
  X(start_compress)                 \
  X(stream_create)                  \
  X(stream_destroy)                 \
  X(stream_set_read_function)       \
  X(stream_set_seek_function)       \
  X(stream_set_skip_function)       \
  X(stream_set_user_data)           \
  X(stream_set_user_data_length)    \
  X(stream_set_write_function)      \
  X(version)

struct Api {
#define TARVO_OPJ_MEMBER(name) decltype(&::opj_##name) name = nullptr;
  TARVO_OPJ_ENTRIES(TARVO_OPJ_MEMBER)
#undef TARVO_OPJ_MEMBER
  // Never unloaded: a thread may still be coding a frame as the process ends.
  const platform::DynamicLibrary* library = nullptr;
  // Usable() tests this text and not the pointers, so each way the binding can fail has to leave
  // something here.
  std::string error;  // why it cannot be used; empty when every entry is bound
};

// Loads and binds once; the static's initialiser makes other threads that arrive meanwhile wait
// for it. A failure is kept as well: later calls get the same error and do not try the load again.
const Api& LoadApi() {
  static const Api loaded = [] {
    Api api;
    api.library = platform::DynamicLibrary::Open(kOpenJpegName, &api.error).release();
    if (!api.library) return api;
#define TARVO_OPJ_BIND(name)                                                                 \
  api.name = api.library->Function<std::remove_pointer_t<decltype(api.name)>>("opj_" #name); \
  if (!api.name) api.error = "a function is missing";
    // For the entry decode this looks up "opj_decode" and stores it in api.decode. A missing entry
    // does not end the run over the list, so the other pointers are still set, but the error makes
    // the whole table count as unusable.
    TARVO_OPJ_ENTRIES(TARVO_OPJ_BIND)
#undef TARVO_OPJ_BIND
    return api;
  }();
  return loaded;
}

// The loaded library. Only for code that runs after Usable() said yes.
const Api& Lib() { return LoadApi(); }

// Whether the library loaded with every entry point; when not, adds the line that says why.
bool Usable(CodecMessages& messages, const char* prefix) {
  const Api& api = LoadApi();
  if (api.error.empty()) return true;
  messages.Add(std::string(prefix) + " cannot load " + kOpenJpegName + ": " + api.error + "\n");
  return false;
}

// A cursor over a buffer it does not own. The callbacks below share it as the stream's user data
// and keep position at or below length. The buffer must not move or be resized while a stream uses
// it.
struct MemoryStream {
  std::uint8_t* data;
  std::size_t length;
  std::size_t position = 0;
};

// Copies what is left when less than the requested amount remains: with length 10 and position 8,
// a request for 5 gives 2. The next call returns -1, which is how OpenJPEG is told that the data
// has ended.
OPJ_SIZE_T Read(void* buffer, OPJ_SIZE_T bytes, void* user) {
  auto* m = static_cast<MemoryStream*>(user);
  if (m->position >= m->length) return static_cast<OPJ_SIZE_T>(-1);
  const std::size_t n = std::min<std::size_t>(bytes, m->length - m->position);
  std::memcpy(buffer, m->data + m->position, n);
  m->position += n;
  return n;
}

// The buffer never grows here. A write that does not fit is cut to the room left, and once the
// buffer is full the next one returns -1, so Encode has to provide enough room beforehand.
OPJ_SIZE_T Write(void* buffer, OPJ_SIZE_T bytes, void* user) {
  auto* m = static_cast<MemoryStream*>(user);
  if (m->position >= m->length) return static_cast<OPJ_SIZE_T>(-1);
  const std::size_t n = std::min<std::size_t>(bytes, m->length - m->position);
  std::memcpy(m->data + m->position, buffer, n);
  m->position += n;
  return n;
}

// Moves forward only and stops at the end of the buffer; the return value is the distance really
// moved, so 5 asked with 2 left gives 2.
OPJ_OFF_T Skip(OPJ_OFF_T bytes, void* user) {
  auto* m = static_cast<MemoryStream*>(user);
  if (bytes < 0) return -1;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes),
                                              m->length - std::min(m->position, m->length));
  m->position += n;
  return static_cast<OPJ_OFF_T>(n);
}

// A position equal to length is accepted and leaves the cursor at the end, where Read and Write
// return -1. A refused seek leaves the cursor where it was.
OPJ_BOOL Seek(OPJ_OFF_T position, void* user) {
  auto* m = static_cast<MemoryStream*>(user);
  if (position < 0 || static_cast<std::size_t>(position) > m->length) return OPJ_FALSE;
  m->position = static_cast<std::size_t>(position);
  return OPJ_TRUE;
}

// Given to the library as the release function for the user data. The MemoryStream is a local of
// Encode or Decode and its bytes belong to their caller, so destroying the stream must free
// neither.
void FreeNothing(void*) {}

// The stream keeps the address of memory, so memory has to outlive it; callers declare the
// MemoryStream before the Stream, and locals are destroyed in reverse order. Returns null when the
// library cannot create a stream.
opj_stream_t* MakeStream(MemoryStream& memory, bool input) {
  opj_stream_t* stream =
      Lib().stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, input ? OPJ_TRUE : OPJ_FALSE);
  if (!stream) return nullptr;
  if (input) {
    Lib().stream_set_read_function(stream, Read);
  } else {
    Lib().stream_set_write_function(stream, Write);
  }
  Lib().stream_set_skip_function(stream, Skip);
  Lib().stream_set_seek_function(stream, Seek);
  Lib().stream_set_user_data(stream, &memory, FreeNothing);
  Lib().stream_set_user_data_length(stream, memory.length);
  return stream;
}

// The library's progress notes, kept only where they will be shown (above debug level 1).
void Info(const char* text, void* user) {
  if (tarvo::GetDebugLevel() > 1)
    static_cast<CodecMessages*>(user)->Add(std::string("Info[OpenJP2(J2k)]: ") + text);
}
// Besides adding the line, counts it in messages.warnings, so a caller can tell a run with
// warnings from one without while the run itself goes on.
void Warning(const char* text, void* user) {
  static_cast<CodecMessages*>(user)->Add(std::string("Warn[OpenJP2(J2k)]: ") + text);
  ++static_cast<CodecMessages*>(user)->warnings;
}
void Error(const char* text, void* user) {
  static_cast<CodecMessages*>(user)->Add(std::string("***[OpenJP2(J2k)]: ") + text);
}

// The codec keeps the address of messages, which must therefore stay valid until the codec is
// destroyed.
void InstallHandlers(opj_codec_t* codec, CodecMessages& messages) {
  Lib().set_info_handler(codec, Info, &messages);
  Lib().set_warning_handler(codec, Warning, &messages);
  Lib().set_error_handler(codec, Error, &messages);
}

// The deleters go through the loaded table, so an owner that holds an object may exist only after
// Usable() has said yes. An empty unique_ptr does not call its deleter.
struct CodecDeleter {
  void operator()(opj_codec_t* c) const { Lib().destroy_codec(c); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* s) const { Lib().stream_destroy(s); }
};
struct ImageDeleter {
  void operator()(opj_image_t* i) const { Lib().image_destroy(i); }
};
using Codec = std::unique_ptr<opj_codec_t, CodecDeleter>;
using Stream = std::unique_ptr<opj_stream_t, StreamDeleter>;
using Image = std::unique_ptr<opj_image_t, ImageDeleter>;

// Counts how often the shorter side can be halved before it reaches 0, starting at 1 and stopping
// at 6. A side of 8 gives 4, since 8 >> 3 is 1 and 8 >> 4 is 0; a side of 32 or more gives 6.
int Resolutions(int width, int height) {
  int levels = 1;
  const int side = std::min(width, height);
  while (levels < 6 && (side >> levels) >= 1) ++levels;
  return levels;
}

// Big-endian reads without a bounds check; ReadSizeHeader makes sure of the length first. The
// bytes 00 00 02 00 read through Big32 give 512.
std::uint32_t Big16(const std::uint8_t* at) { return (at[0] << 8) | at[1]; }
std::uint32_t Big32(const std::uint8_t* at) { return (Big16(at) << 16) | Big16(at + 2); }

// What the image and tile size marker right after the start of the codestream says.
struct SizeHeader {
  std::uint64_t width = 0, height = 0, tiles = 0;
  std::uint32_t components = 0;
  std::size_t end = 0;  // first byte after the marker segment
  bool plain = true;    // all components of one precision and sign, at most 16 bits, full size
};

// Reads the marker segment the library would size its structures from, so that what cannot be
// a real image is refused before the library allocates anything for it.
bool ReadSizeHeader(std::span<const std::uint8_t> c, SizeHeader& out) {
  // The two markers take 4 bytes, and the smallest segment, with one component, takes 38 + 3 = 41.
  // With that many bytes present, all the fixed fields read below lie inside the span.
  if (c.size() < 4 + 41 || Big16(c.data()) != 0xFF4F || Big16(c.data() + 2) != 0xFF51) {
    return false;
  }
  const std::uint8_t* m = c.data() + 4;
  const std::uint32_t length = Big16(m);
  out.components = Big16(m + 36);
  // The segment length must agree exactly with the component count, for example 38 + 3 * 3 = 47
  // for three components, and the whole segment must be present. The loop over the components
  // relies on this.
  if (out.components == 0 || length != 38 + 3 * out.components || 4 + length > c.size()) {
    return false;
  }
  const std::uint32_t x = Big32(m + 4), y = Big32(m + 8), x0 = Big32(m + 12), y0 = Big32(m + 16);
  const std::uint32_t tile_x = Big32(m + 20), tile_y = Big32(m + 24);
  const std::uint32_t tile_x0 = Big32(m + 28), tile_y0 = Big32(m + 32);
  // The image area must not be empty, and the first tile must start at or before the image origin
  // and reach past it. The sums are made in 64 bits because two 32-bit values could wrap. The
  // unsigned subtractions below depend on these checks.
  if (x <= x0 || y <= y0 || tile_x == 0 || tile_y == 0 || tile_x0 > x0 || tile_y0 > y0 ||
      static_cast<std::uint64_t>(tile_x0) + tile_x <= x0 ||
      static_cast<std::uint64_t>(tile_y0) + tile_y <= y0) {
    return false;
  }
  out.width = x - x0;
  out.height = y - y0;
  // Tiles across times tiles down, each rounded up: a right edge of 1000 with tiles of 512 from 0
  // gives (1000 + 511) / 512 = 2.
  out.tiles = ((static_cast<std::uint64_t>(x - tile_x0) + tile_x - 1) / tile_x) *
              ((static_cast<std::uint64_t>(y - tile_y0) + tile_y - 1) / tile_y);
  const std::uint8_t* first = m + 38;
  for (std::uint32_t k = 0; k < out.components; ++k) {
    const std::uint8_t* comp = first + std::size_t{3} * k;
    // The first byte holds the precision minus one in its low seven bits and the sign in the top
    // bit, so 0x8B is signed 12-bit. The other two are the horizontal and vertical subsampling
    // steps. The loop includes the first component so that its own values are checked too.
    if (comp[0] != first[0] || comp[1] != 1 || comp[2] != 1 || (comp[0] & 0x7F) > 15) {
      out.plain = false;
    }
  }
  out.end = 4 + length;
  return true;
}

// The smallest tile-part: its start marker segment (12 bytes) and the start of its data.
constexpr std::uint64_t kSmallestTilePart = 14;

}  // namespace

// Loads the library if that has not happened yet, so even asking for the version can be the first
// use.
std::string LibraryVersion() {
  const Api& api = LoadApi();
  return api.error.empty() ? api.version() : "(not loaded)";
}

// Expects interleaved samples, one byte each up to 8 bits of precision and two bytes, low byte
// first, above that. On success out holds exactly the codestream; after a failure its content and
// size mean nothing.
bool Encode(const FrameSpec& spec, std::span<const std::uint8_t> samples, int quality,
            std::vector<std::uint8_t>& out, CodecMessages& messages) {
  if (spec.width <= 0 || spec.height <= 0 || spec.components <= 0 || spec.precision < 1 ||
      spec.precision > 16) {
    return false;
  }
  const std::size_t pixels = static_cast<std::size_t>(spec.width) * spec.height;
  const std::size_t sample_bytes = spec.precision > 8 ? 2 : 1;
  if (samples.size() < pixels * spec.components * sample_bytes) return false;
  if (!Usable(messages, "***[OpenJP2 compress]:")) return false;

  opj_cparameters_t parameters;
  Lib().set_default_encoder_parameters(&parameters);
  parameters.tcp_numlayers = 1;
  parameters.cp_disto_alloc = 1;
  // From 100 upwards the coding is reversible with no rate limit. Below that, the quality becomes
  // a compression ratio of 100 / quality: 50 asks for 2:1 and 10 for 10:1. Zero and negative
  // values count as 1, which also avoids dividing by zero.
  if (quality >= 100) {
    parameters.tcp_rates[0] = 0;
    parameters.irreversible = 0;
  } else {
    parameters.tcp_rates[0] = 100.0f / static_cast<float>(std::max(quality, 1));
    parameters.irreversible = 1;
  }
  // The default of 6 resolutions needs sides of 32 pixels; small images get fewer.
  parameters.numresolution = Resolutions(spec.width, spec.height);
  std::string comment = "Created by OpenJPEG version " + LibraryVersion();
  // The parameters hold only a pointer into comment, so the string must live at least until
  // setup_encoder has run.
  parameters.cp_comment = comment.data();
  // The colour transform works on exactly three components, so it is switched on for those alone.
  parameters.tcp_mct = spec.components == 3 ? 1 : 0;

  std::vector<opj_image_cmptparm_t> components(static_cast<std::size_t>(spec.components));
  for (auto& c : components) {
    // Clears the fields not set below, among them the component's offset, which has to be 0 to
    // match the image origin.
    std::memset(&c, 0, sizeof c);
    c.dx = 1;
    c.dy = 1;
    c.w = static_cast<OPJ_UINT32>(spec.width);
    c.h = static_cast<OPJ_UINT32>(spec.height);
    c.prec = static_cast<OPJ_UINT32>(spec.precision);
    c.sgnd = spec.is_signed ? 1 : 0;
  }
  Image image(Lib().image_create(static_cast<OPJ_UINT32>(spec.components), components.data(),
                                 spec.components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY));
  if (!image) {
    messages.Add("***[OpenJP2 compress]: Could not allocate an image structure.\n");
    return false;
  }
  image->x0 = 0;
  image->y0 = 0;
  image->x1 = static_cast<OPJ_UINT32>(spec.width);
  image->y1 = static_cast<OPJ_UINT32>(spec.height);
  const std::uint32_t mask = (1u << spec.precision) - 1;
  const std::uint32_t sign = 1u << (spec.precision - 1);
  const std::size_t n = static_cast<std::size_t>(spec.components);
  for (std::size_t c = 0; c < n; ++c) {
    OPJ_INT32* data = image->comps[c].data;
    for (std::size_t p = 0; p < pixels; ++p) {
      // Turns interleaved samples into the library's separate planes: with 3 components of one
      // byte, pixel 2 of component 1 is read from byte 2 * 3 + 1 = 7.
      const std::size_t at = (p * n + c) * sample_bytes;
      std::uint32_t v = sample_bytes == 1 ? samples[at] : (samples[at] | (samples[at + 1] << 8));
      // Bits above the precision are dropped before the sign is looked at, so signed input may
      // come either masked or sign-extended, as Decode returns it.
      v &= mask;
      if (spec.is_signed && (v & sign)) {
        // Subtracts 2 to the power of the precision. At 12 bits 0xFFF becomes 4095 - 4095 - 1 =
        // -1, and 0x800 becomes -2048.
        data[p] = static_cast<OPJ_INT32>(v) - static_cast<OPJ_INT32>(mask) - 1;
      } else {
        data[p] = static_cast<OPJ_INT32>(v);
      }
    }
  }

  // The J2K format is the bare codestream without JP2 boxes, so the result begins with FF 4F.
  Codec codec(Lib().create_compress(OPJ_CODEC_J2K));
  if (!codec) return false;
  InstallHandlers(codec.get(), messages);
  if (!Lib().setup_encoder(codec.get(), &parameters, image.get())) {
    messages.Add("***[OpenJP2 compress]:OpenJpeg could not start encoding the image.\n");
    return false;
  }
  // The raw size plus a fixed reserve, since small or noisy images may not shrink and headers come
  // on top. A buffer that is already larger is used as it is.
  const std::size_t room = pixels * n * sample_bytes + 265536;
  if (out.size() < room) out.resize(room);
  MemoryStream memory{out.data(), out.size()};
  Stream stream(MakeStream(memory, false));
  if (!stream) return false;
  if (!Lib().start_compress(codec.get(), image.get(), stream.get())) {
    messages.Add("***[OpenJP2 compress]:OpenJpeg could not start encoding the image.\n");
    return false;
  }
  if (!Lib().encode(codec.get(), stream.get())) {
    messages.Add("***[OpenJP2 compress]:OpenJpeg could not encode the image.\n");
    return false;
  }
  if (!Lib().end_compress(codec.get(), stream.get())) {
    messages.Add("***[OpenJP2 compress]:OpenJpeg could not end encoding the image.\n");
    return false;
  }
  // The stream reaches out through memory, so it is destroyed before out is cut to the bytes
  // written.
  stream.reset();
  out.resize(memory.position);
  return true;
}

// Accepts a bare codestream, or a JP2 file recognised by its first six bytes. For the latter it
// does not walk the boxes but takes the first FF 4F found near the beginning. start is set only
// when the result is true.
bool FindCodestreamStart(std::span<const std::uint8_t> f, std::size_t& start) {
  if (f.size() >= 2 && f[0] == 0xFF && f[1] == 0x4F) {
    start = 0;
    return true;
  }
  static constexpr std::uint8_t kSignature[] = {0x00, 0x00, 0x00, 0x0C, 'j', 'P'};
  if (f.size() < sizeof kSignature || std::memcmp(f.data(), kSignature, sizeof kSignature) != 0) {
    return false;
  }
  // Stopping one short of the size keeps f[i + 1] inside the span. The signature check has already
  // guaranteed at least six bytes, so the subtraction cannot wrap.
  const std::size_t limit = std::min<std::size_t>(f.size() - 1, 512);
  for (std::size_t i = sizeof kSignature; i < limit; ++i) {
    if (f[i] == 0xFF && f[i + 1] == 0x4F) {
      start = i;
      return true;
    }
  }
  return false;
}

// The span must begin at the codestream itself, so for JP2 data the offset from
// FindCodestreamStart has to be applied first. out is not touched until the library has finished
// and its components have passed the checks.
bool Decode(std::span<const std::uint8_t> codestream, DecodedFrame& out, CodecMessages& messages,
            const FrameSpec* expect) {
  SizeHeader size;
  if (!ReadSizeHeader(codestream, size)) {
    messages.Add("***[OpenJP2 decompress]: failed to read the header\n");
    return false;
  }
  // With expect, width and height must match exactly; its component count must match too when
  // positive, while 0 or less accepts up to 4 components.
  const bool fits =
      expect ? (size.width == static_cast<std::uint64_t>(expect->width) &&
                size.height == static_cast<std::uint64_t>(expect->height) &&
                (expect->components > 0
                     ? size.components == static_cast<std::uint32_t>(expect->components)
                     : size.components <= 4))
             : size.components <= 4 && size.width * size.height * size.components <= (1u << 22);
  if (!fits) {
    messages.Add("***[OpenJP2 decompress]: code stream of " + std::to_string(size.width) + "x" +
                 std::to_string(size.height) + "x" + std::to_string(size.components) +
                 " does not fit the image\n");
    return false;
  }
  if (!size.plain) {
    messages.Add(
        "***[OpenJP2 decompress]: components are subsampled, of unequal size or "
        "precision, or wider than 16 bits\n");
    return false;
  }
  // Every tile has at least one tile-part in the stream.
  if (size.tiles > (codestream.size() - size.end) / kSmallestTilePart) {
    messages.Add("***[OpenJP2 decompress]: the header names " + std::to_string(size.tiles) +
                 " tiles, more than the code stream of " + std::to_string(codestream.size()) +
                 " bytes holds\n");
    return false;
  }
  if (!Usable(messages, "***[OpenJP2 decompress]:")) return false;
  opj_dparameters_t parameters;
  Lib().set_default_decoder_parameters(&parameters);
  Codec codec(Lib().create_decompress(OPJ_CODEC_J2K));
  if (!codec) return false;
  InstallHandlers(codec.get(), messages);
  if (!Lib().setup_decoder(codec.get(), &parameters)) {
    messages.Add("***[OpenJP2 decompress]: failed to setup the decoder\n");
    return false;
  }
  // The const_cast only serves the type shared with Encode: an input stream is given Read and no
  // write function, so the codestream is not modified.
  MemoryStream memory{const_cast<std::uint8_t*>(codestream.data()), codestream.size()};
  Stream stream(MakeStream(memory, true));
  if (!stream) {
    messages.Add("***[OpenJP2 compress]: Failed to allocate output stream memory.\n");
    return false;
  }
  opj_image_t* raw = nullptr;
  if (!Lib().read_header(stream.get(), codec.get(), &raw)) {
    messages.Add("***[OpenJP2 decompress]: failed to read the header\n");
    return false;
  }
  // Takes ownership at once, so that the returns below free the image.
  Image image(raw);
  if (!Lib().decode(codec.get(), stream.get(), image.get())) {
    messages.Add("***[OpenJP2 decompress]: Jpeg 2K code stream did not decode.\n");
    return false;
  }
  if (!Lib().end_decompress(codec.get(), stream.get())) {
    messages.Add("***[OpenJP2 decompress]: Jpeg 2K code stream did not end decode.\n");
    return false;
  }
  const std::size_t n = image->numcomps;
  if (n == 0) return false;
  const opj_image_comp_t& first = image->comps[0];
  for (std::size_t c = 0; c < n; ++c) {
    const opj_image_comp_t& comp = image->comps[c];
    // Checks again what the library really produced, because the copy loop uses the first
    // component's size, precision and sign for all of them and reads each data pointer.
    if (comp.dx != 1 || comp.dy != 1 || comp.w != first.w || comp.h != first.h ||
        comp.prec != first.prec || comp.sgnd != first.sgnd || comp.prec < 1 || comp.prec > 16 ||
        !comp.data) {
      messages.Add(
          "***[OpenJP2 decompress]: components are subsampled, of unequal size or "
          "precision, or wider than 16 bits\n");
      return false;
    }
  }
  out.spec = {static_cast<int>(first.w), static_cast<int>(first.h), static_cast<int>(n),
              static_cast<int>(first.prec), first.sgnd != 0};
  // The information is a separate allocation and is released here. When the library gives none,
  // component_transform keeps the value it had on entry.
  if (opj_codestream_info_v2_t* info = Lib().get_cstr_info(codec.get())) {
    out.component_transform = info->m_default_tile_info.mct != 0;
    Lib().destroy_cstr_info(&info);
  }
  const std::size_t pixels = static_cast<std::size_t>(first.w) * first.h;
  const std::size_t sample_bytes = first.prec > 8 ? 2 : 1;
  out.samples.resize(pixels * n * sample_bytes);
  // Unsigned samples are cut to their precision, while signed ones keep 16 bits: -1 at 12 bits is
  // stored as FF FF, where an unsigned 4095 is stored as FF 0F. With a precision of 8 or less only
  // the low byte is written, so -3 becomes FD.
  const std::uint32_t mask = first.prec >= 16 ? 0xFFFF : (1u << first.prec) - 1;
  for (std::size_t c = 0; c < n; ++c) {
    const OPJ_INT32* data = image->comps[c].data;
    for (std::size_t p = 0; p < pixels; ++p) {
      // Signed values keep their two's complement over the whole 16-bit word.
      const std::uint32_t v = static_cast<std::uint32_t>(data[p]) & (first.sgnd ? 0xFFFF : mask);
      const std::size_t at = (p * n + c) * sample_bytes;
      out.samples[at] = static_cast<std::uint8_t>(v & 0xFF);
      if (sample_bytes == 2) out.samples[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
  return true;
}

}  // namespace tarvo::codec::j2k
