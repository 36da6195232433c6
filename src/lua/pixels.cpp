// Pixel access for scripts: single pixels, rows, columns and whole frames of the pixel data as
// it lies in the object. Every size is computed in 64 bits and every access is checked against
// the element's value before a byte is touched.
#include <cstring>

#include "codec/object_codecs.h"
#include "dicomlib/data/tags.h"
#include "lua/internal.h"

namespace tarvo::lua {
namespace {

// More values than a Lua stack holds at all (it stops at 8000).
constexpr std::uint64_t kMaxResults = 8000;

enum class Access { kPixel, kRow, kColumn, kFrame };

struct Geometry {
  VR* pixels = nullptr;       // the element (or fragment) that holds the frame
  std::uint64_t offset = 0;   // byte position of the first sample
  std::uint64_t samples = 0;  // samples per pixel
  std::uint64_t bytes = 0;    // bytes per sample
  std::uint64_t count = 0;    // pixels covered
  std::uint64_t step = 0;     // pixels between two covered ones
  std::uint64_t rows = 0, columns = 0;
  int next_arg = 0;  // the first argument after the coordinates
  DICOMObject* object = nullptr;
};

std::uint64_t Read16(const DICOMObject& object, Tag tag) { return object.GetUINT16(tag); }

bool GetPixelGeometry(lua_State* L, Access access, Geometry& g, bool for_setimage = false) {
  int arg = 1;
  DICOMObject* object = nullptr;
  if (isuserdata_full(L, 1)) {
    object = ObjectAt(L, 1);
    arg = 2;
  } else if (ScriptData* record = GetScriptData(L)) {
    object = record->DataObject;
  }
  if (!object) return false;
  lua_Integer x = 0, y = 0, frame = 0;
  switch (access) {
    case Access::kPixel:
      x = tointeger(L, arg);
      y = tointeger(L, arg + 1);
      frame = tointeger(L, arg + 2);
      g.next_arg = arg + 3;
      break;
    case Access::kRow:
      y = tointeger(L, arg);
      frame = tointeger(L, arg + 1);
      g.next_arg = arg + 2;
      break;
    case Access::kColumn:
      x = tointeger(L, arg);
      frame = tointeger(L, arg + 1);
      g.next_arg = arg + 2;
      break;
    case Access::kFrame:
      frame = tointeger(L, arg);
      g.next_arg = arg + 1;
      break;
  }
  if (x < 0 || y < 0 || frame < 0) return false;
  g.samples = Read16(*object, tag::SamplesPerPixel);
  g.rows = Read16(*object, tag::Rows);
  g.columns = Read16(*object, tag::Columns);
  const std::uint64_t planar = Read16(*object, tag::PlanarConfiguration);
  g.bytes = (Read16(*object, tag::BitsStored) + 7) / 8;
  if (g.samples == 0 || g.rows == 0 || g.columns == 0 || planar > 1) return false;
  if (auto* data = dynamic_cast<DICOMDataObject*>(object);
      data && !data->GetVR(tag::PixelData) && data->GetVR(tag::PixelDataPrivate))
    (void)codec::DecompressVEKImage(*data);
  VR* pixels = object->GetVR(tag::PixelData);
  if (!pixels) return false;
  const auto ux = static_cast<std::uint64_t>(x), uy = static_cast<std::uint64_t>(y),
             uf = static_cast<std::uint64_t>(frame);
  // Coordinates are at most 2^63 and sizes at most 2^16 each: a product past 2^64 is refused
  // before anything else is computed with it.
  if (ux > (1u << 30) || uy > (1u << 30) || uf > (1u << 30)) return false;
  std::uint64_t sample = (uy * g.columns + ux) * g.samples;
  const std::uint64_t frame_samples = g.rows * g.columns * g.samples;
  if (pixels->SQObjectArray) {
    SequenceItems& items = *pixels->SQObjectArray;
    if (items.Count == 0 || uf >= items.Count - 1) return false;
    pixels = items.Get(static_cast<std::uint32_t>(uf + 1))->GetVR(tag::Item);
    if (!pixels) return false;
  } else {
    sample += uf * frame_samples;
  }
  switch (access) {
    case Access::kPixel:
      g.count = 1;
      g.step = 1;
      break;
    case Access::kRow:
      g.count = g.columns;
      g.step = 1;
      break;
    case Access::kColumn:
      g.count = g.rows;
      g.step = g.columns;
      break;
    case Access::kFrame:
      g.count = g.rows * g.columns;
      g.step = 1;
      break;
  }
  g.offset = sample * g.bytes;
  const std::uint64_t length = pixels->Length;
  if (for_setimage) {
    if (g.offset > length) return false;
  } else {
    std::uint64_t end = 0;
    if (access == Access::kFrame) {
      end = g.offset + g.rows * g.columns * g.bytes;
    } else {
      end = g.offset + (((g.count - 1) * g.step) * g.samples + g.samples) * g.bytes;
    }
    if (end > length || !pixels->Data) return false;
  }
  g.pixels = pixels;
  g.object = object;
  return true;
}

std::byte* At(const Geometry& g, std::uint64_t byte) {
  return static_cast<std::byte*>(g.pixels->Data) + byte;
}

bool Readable(const Geometry& g) { return g.bytes == 1 || g.bytes == 2 || g.bytes == 4; }

lua_Integer ReadSample(const Geometry& g, std::uint64_t byte) {
  const std::byte* p = At(g, byte);
  if (g.bytes == 1) return std::to_integer<std::uint8_t>(*p);
  if (g.bytes == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void WriteSample(const Geometry& g, std::uint64_t byte, lua_Number value) {
  std::byte* p = At(g, byte);
  const auto v = static_cast<std::int64_t>(value);
  if (g.bytes == 1) {
    *p = static_cast<std::byte>(v & 0xFF);
  } else if (g.bytes == 2) {
    const auto u = static_cast<std::uint16_t>(v);
    std::memcpy(p, &u, 2);
  } else if (g.bytes == 4) {
    const auto u = static_cast<std::uint32_t>(v);
    std::memcpy(p, &u, 4);
  }
}

// The byte of sample s of the i-th covered pixel.
std::uint64_t SampleByte(const Geometry& g, std::uint64_t i, std::uint64_t s) {
  return g.offset + ((i * g.step) * g.samples + s) * g.bytes;
}

int ReadLine(lua_State* L, Access access) {
  Geometry g;
  if (!GetPixelGeometry(L, access, g) || !Readable(g)) return 0;
  newtable(L);
  int key = 0;
  for (std::uint64_t i = 0; i < g.count; ++i) {
    for (std::uint64_t s = 0; s < g.samples; ++s) {
      pushinteger(L, ReadSample(g, SampleByte(g, i, s)));
      rawseti(L, -2, key++);
    }
  }
  return 1;
}

int WriteLine(lua_State* L, Access access) {
  Geometry g;
  const int top = gettop(L);
  if (!GetPixelGeometry(L, access, g) || top < g.next_arg || !Readable(g)) return 0;
  if (!istable(L, top)) return 0;
  int key = 0;
  for (std::uint64_t i = 0; i < g.count; ++i) {
    for (std::uint64_t s = 0; s < g.samples; ++s) {
      rawgeti(L, top, key++);
      WriteSample(g, SampleByte(g, i, s), tonumber(L, -1));
      pop(L, 1);
    }
  }
  return 0;
}

}  // namespace

int GetPixel(lua_State* L) {
  Geometry g;
  if (!GetPixelGeometry(L, Access::kPixel, g)) return 0;
  // One value per sample: more samples than the stack can take is an error, not an overrun.
  if (g.samples > kMaxResults || !checkstack(L, static_cast<int>(g.samples)))
    raise(L, "too many values");
  for (std::uint64_t s = 0; s < g.samples; ++s)
    pushinteger(L, Readable(g) ? ReadSample(g, SampleByte(g, 0, s)) : 0);
  return static_cast<int>(g.samples);
}

int SetPixel(lua_State* L) {
  Geometry g;
  if (!GetPixelGeometry(L, Access::kPixel, g) || !Readable(g)) return 0;
  const int values = gettop(L) - g.next_arg + 1;
  for (int s = 0; s < values && static_cast<std::uint64_t>(s) < g.samples; ++s)
    WriteSample(g, SampleByte(g, 0, static_cast<std::uint64_t>(s)), tonumber(L, g.next_arg + s));
  return 0;
}

int GetRow(lua_State* L) { return ReadLine(L, Access::kRow); }
int SetRow(lua_State* L) { return WriteLine(L, Access::kRow); }
int GetColumn(lua_State* L) { return ReadLine(L, Access::kColumn); }
int SetColumn(lua_State* L) { return WriteLine(L, Access::kColumn); }

int GetImage(lua_State* L) {
  Geometry g;
  if (!GetPixelGeometry(L, Access::kFrame, g)) return 0;
  pushlstring(L, reinterpret_cast<const char*>(At(g, g.offset)),
              static_cast<std::size_t>(g.rows * g.columns * g.bytes));
  return 1;
}

int SetImage(lua_State* L) {
  Geometry g;
  if (!GetPixelGeometry(L, Access::kFrame, g, true) || isnone(L, g.next_arg)) return 0;
  std::string_view data;
  if (!text(L, g.next_arg, data))
    raise(L, "Failed to set image, data and image dimensions incompatible");
  const std::uint64_t frame = g.rows * g.columns * g.bytes;
  const bool floats = g.bytes == 2 && data.size() == g.rows * g.columns * 4;
  // Checked before anything changes, so a refused string leaves the pixels as they were.
  if (data.size() != frame && !floats)
    raise(L, "Failed to set image, data and image dimensions incompatible");
  VR* pixels = g.pixels;
  if (g.offset == 0) {
    // Frame 0: the element becomes exactly one frame.
    if (pixels->Length != frame || pixels->SQObjectArray || !pixels->Data) {
      if (!pixels->ReAlloc(static_cast<std::uint32_t>(frame))) return 0;
    }
  } else if (g.offset + frame > pixels->Length || !pixels->Data) {
    // A later frame is written in place only when the element holds it.
    return 0;
  }
  std::byte* out = At(g, g.offset);
  if (data.size() == frame) {
    std::memcpy(out, data.data(), data.size());
    return 0;
  }
  const lua_Number scale = isnumber(L, g.next_arg + 1) ? tonumber(L, g.next_arg + 1) : 1.0;
  for (std::uint64_t i = 0; i < g.rows * g.columns; ++i) {
    float f;
    std::memcpy(&f, data.data() + i * 4, 4);
    const auto v = static_cast<std::uint16_t>(static_cast<std::int64_t>(scale * f));
    std::memcpy(out + i * 2, &v, 2);
  }
  return 0;
}

void RegisterPixelFunctions(lua_State* L) {
  Register(L, "setpixel", &SetPixel);
  Register(L, "getpixel", &GetPixel);
  Register(L, "getrow", &GetRow);
  Register(L, "setrow", &SetRow);
  Register(L, "getcolumn", &GetColumn);
  Register(L, "setcolumn", &SetColumn);
  Register(L, "getimage", &GetImage);
  Register(L, "setimage", &SetImage);
}

}  // namespace tarvo::lua
