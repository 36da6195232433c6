// The binary pack library that `require "pack"` adds to the string table: pack, unpack and
// reshape.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "lua/internal.h"

namespace tarvo::lua {
namespace {

[[noreturn]] void BadCode(lua_State* L, char letter) {
  const std::string message = std::string("bad code `") + letter + "'";
  argerror(L, 1, message.c_str());
}

// Reads a letter's decimal count; none gives 1.
std::size_t ReadCount(std::string_view format, std::size_t& i, bool& given) {
  given = false;
  std::size_t count = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    given = true;
    count = std::min<std::size_t>(count * 10 + static_cast<std::size_t>(format[i] - '0'),
                                  std::size_t{1} << 40);
    ++i;
  }
  return given ? count : 1;
}

void PutBytes(std::string& out, std::uint64_t value, int size, bool big) {
  for (int b = 0; b < size; ++b) {
    const int shift = big ? 8 * (size - 1 - b) : 8 * b;
    out += static_cast<char>((value >> shift) & 0xFF);
  }
}

// A number as a 64-bit integer: numbers within the range as the conversion gives them (their
// fraction cut off); beyond it the nearest end, and NaN 0, where a plain conversion is undefined.
std::int64_t ToInteger(lua_Number n) {
  if (std::isnan(n)) return 0;
  if (n >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (n <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(n);
}

std::uint64_t GetBytes(const unsigned char* p, int size, bool big) {
  std::uint64_t value = 0;
  for (int b = 0; b < size; ++b) {
    const int shift = big ? 8 * (size - 1 - b) : 8 * b;
    value |= static_cast<std::uint64_t>(p[b]) << shift;
  }
  return value;
}

int NumberSize(char letter) {
  switch (letter) {
    case 'b':
    case 'c':
      return 1;
    case 'h':
    case 'H':
      return 2;
    case 'i':
    case 'I':
    case 'l':
    case 'L':
    case 'f':
      return 4;
    case 'd':
    case 'n':
      return 8;
    default:
      return 0;
  }
}

// The next value letter of the format with its count and size (0 for the string letters);
// order letters and separators on the way set `big` or are passed over. False at the end.
bool NextLetter(lua_State* L, std::string_view format, std::size_t& i, bool& big, char& letter,
                std::size_t& count, int& size) {
  while (i < format.size()) {
    letter = format[i++];
    bool given = false;
    count = ReadCount(format, i, given);
    if (letter == '<' || letter == '=') {
      big = false;
    } else if (letter == '>') {
      big = true;
    } else if (letter != ' ' && letter != ',') {
      size = NumberSize(letter);
      if (size == 0 && !std::strchr("Azpa", letter) && letter != 'P') BadCode(L, letter);
      return true;
    }
  }
  return false;
}

int Pack(lua_State* L) {
  const std::string_view format = checklstring(L, 1);
  std::string out;
  bool big = false;
  int arg = 2;
  std::size_t i = 0;
  char letter = 0;
  std::size_t count = 0;
  int size = 0;
  while (NextLetter(L, format, i, big, letter, count, size)) {
    for (; count > 0; --count) {
      if (size) {
        const lua_Number n = checknumber(L, arg++);
        std::uint64_t bits = 0;
        if (letter == 'f') {
          const float f = static_cast<float>(n);
          std::uint32_t u;
          std::memcpy(&u, &f, 4);
          bits = u;
        } else if (letter == 'd' || letter == 'n') {
          std::memcpy(&bits, &n, 8);
        } else if (letter == 'I' || letter == 'L') {
          bits = static_cast<std::uint64_t>(ToInteger(n));
        } else {
          bits = static_cast<std::uint64_t>(
              static_cast<std::int64_t>(static_cast<std::int32_t>(ToInteger(n))));
        }
        PutBytes(out, bits, size, big);
        continue;
      }
      const std::string_view s = checklstring(L, arg++);
      if (letter == 'p') PutBytes(out, s.size() & 0xFF, 1, big);
      if (letter == 'P') PutBytes(out, s.size() & 0xFFFF, 2, big);
      if (letter == 'a') PutBytes(out, s.size(), 8, big);
      out += s;
      if (letter == 'z') out += '\0';
    }
  }
  pushtext(L, out);
  return 1;
}

int Unpack(lua_State* L) {
  const std::string_view data = checklstring(L, 1);
  const std::string_view format = checklstring(L, 2);
  const lua_Integer start = optinteger(L, 3, 1);
  std::size_t at = start > 0 ? static_cast<std::size_t>(start - 1) : 0;
  if (at > data.size()) at = data.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  bool big = false;
  int results = 0;
  auto left = [&] { return data.size() - at; };
  const int base = gettop(L);
  // Each value needs a stack slot; a format that asks for more than the stack can hold is an
  // error rather than a write past its end.
  auto room = [&] {
    if (checkstack(L, 1)) return;
    settop(L, base);
    raise(L, "too many values");
  };
  pushnil(L);  // the position, set at the end
  bool stopped = false;
  std::size_t i = 0;
  char letter = 0;
  std::size_t count = 0;
  int size = 0;
  while (!stopped && NextLetter(L, format, i, big, letter, count, size)) {
    if (letter == 'A') {
      // One string of `count` bytes.
      if (count > left()) break;
      room();
      pushlstring(L, data.data() + at, count);
      at += count;
      ++results;
      continue;
    }
    for (; count > 0 && !stopped; --count) {
      room();
      if (size) {
        if (static_cast<std::size_t>(size) > left()) {
          stopped = true;
          break;
        }
        const std::uint64_t bits = GetBytes(bytes + at, size, big);
        at += static_cast<std::size_t>(size);
        switch (letter) {
          case 'b':
            pushnumber(L, static_cast<std::uint8_t>(bits));
            break;
          case 'c':
            pushnumber(L, static_cast<std::int8_t>(bits));
            break;
          case 'h':
            pushnumber(L, static_cast<std::int16_t>(bits));
            break;
          case 'H':
            pushnumber(L, static_cast<std::uint16_t>(bits));
            break;
          case 'i':
          case 'l':
            pushnumber(L, static_cast<std::int32_t>(bits));
            break;
          case 'I':
          case 'L':
            pushnumber(L, static_cast<std::uint32_t>(bits));
            break;
          case 'f': {
            const auto u = static_cast<std::uint32_t>(bits);
            float f;
            std::memcpy(&f, &u, 4);
            pushnumber(L, f);
            break;
          }
          default: {
            double d;
            std::memcpy(&d, &bits, 8);
            pushnumber(L, d);
          }
        }
        ++results;
        continue;
      }
      if (letter == 'z') {
        const void* end = std::memchr(bytes + at, 0, left());
        if (!end) {
          stopped = true;
          break;
        }
        const std::size_t length =
            static_cast<std::size_t>(static_cast<const unsigned char*>(end) - (bytes + at));
        pushlstring(L, data.data() + at, length);
        at += length + 1;
        ++results;
        continue;
      }
      // A length field, then that many bytes; each compared with what is left, so no length
      // can reach past the data.
      const int field = letter == 'p' ? 1 : letter == 'P' ? 2 : 8;
      if (static_cast<std::size_t>(field) > left()) {
        stopped = true;
        break;
      }
      const std::uint64_t length = GetBytes(bytes + at, field, big);
      if (length > left() - static_cast<std::size_t>(field)) {
        stopped = true;
        break;
      }
      at += static_cast<std::size_t>(field);
      pushlstring(L, data.data() + at, static_cast<std::size_t>(length));
      at += static_cast<std::size_t>(length);
      ++results;
    }
  }
  const int first = gettop(L) - results;
  pushnumber(L, static_cast<lua_Number>(at + 1));
  Entry<void(lua_State*, int)>(k_lua_replace)(L, first);
  return results + 1;
}

int Reshape(lua_State* L) {
  const std::string_view data = checklstring(L, 1);
  const lua_Integer size = checkinteger(L, 2);
  const lua_Integer count = checkinteger(L, 3);
  // Without a record layout there is nothing to rearrange.
  if (size <= 0 || count <= 0) return 0;
  const auto unit = static_cast<std::size_t>(size);
  const auto per = static_cast<std::size_t>(count);
  if (data.size() % unit != 0) return 0;
  std::string out;
  out.reserve(data.size());
  if (per > data.size() / unit + 1) {
    out = data;
    pushtext(L, out);
    return 1;
  }
  const std::size_t record = unit * per;
  const std::size_t records = data.size() / record;
  for (std::size_t e = 0; e < per; ++e) {
    for (std::size_t r = 0; r < records; ++r) out.append(data.substr(r * record + e * unit, unit));
  }
  // Bytes after the last whole record stay as they are, at the end.
  out.append(data.substr(records * record));
  pushtext(L, out);
  return 1;
}

}  // namespace

int LoadPackLibrary(lua_State* L) {
  getglobal(L, "string");
  if (!istable(L, -1)) {
    pop(L, 1);
    newtable(L);
    pushvalue(L, -1);
    setglobal(L, "string");
  }
  pushcfunction(L, &Pack);
  setfield(L, -2, "pack");
  pushcfunction(L, &Unpack);
  setfield(L, -2, "unpack");
  pushcfunction(L, &Reshape);
  setfield(L, -2, "reshape");
  pop(L, 1);
  return 0;
}

}  // namespace tarvo::lua
