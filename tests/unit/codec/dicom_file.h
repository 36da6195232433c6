// A small Part 10 reader and writer for the tests that hand files to other programs: explicit
// VR little endian (and implicit for reading), sequences skipped on reading, encapsulated pixel
// data kept as fragments. It is only what these tests need, not the system's file layer.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dicomlib/data/object.h"

namespace tarvo::codec::testing {

// Turns data objects into Part 10 bytes and back, so that tests can exchange files with other
// programs. WriteFile assembles the meta group first and then the data set, passing each element
// through PutElement, which appends to a byte vector. ReadFile loads a file into a Reader, whose
// cursor moves forward through the bytes as Element consumes one element at a time. Nested data of
// undefined length is stepped over by SkipUndefined and Element calling each other. Writing is
// explicit VR little endian throughout, while reading also accepts implicit VR.
inline std::string VrOf(const VR& vr) {
  // Pixel data is typed by its tag: encapsulated data must be OB, and plain data without an OB
  // type code goes out as OW.
  if (vr.Group == 0x7FE0 && vr.Element == 0x0010)
    return vr.TypeCode == vrtype::OB ? "OB" : (vr.IsSequence() ? "OB" : "OW");
  if (vr.TypeCode == 0) return "UN";
  // The type code packs the two letters with the first in the high byte, so 0x5553 is "US".
  return {static_cast<char>(vr.TypeCode >> 8), static_cast<char>(vr.TypeCode & 0xFF)};
}

inline void Put16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(v & 0xFF);
  o.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Appends one element with an explicit type. Lengths are rounded up to even here, so callers pass
// values just as the object holds them.
inline void PutElement(std::vector<std::uint8_t>& o, const VR& vr) {
  const std::string type = VrOf(vr);
  Put16(o, vr.Group);
  Put16(o, vr.Element);
  o.push_back(static_cast<std::uint8_t>(type[0]));
  o.push_back(static_cast<std::uint8_t>(type[1]));
  // These types have two reserved bytes and a 32-bit length after the letters; the others have a
  // 16-bit length only. A wrong choice would shift everything that follows in the file.
  const bool long_form = type == "OB" || type == "OW" || type == "SQ" || type == "UN" ||
                         type == "UT" || type == "OF" || type == "OL" || type == "UC" ||
                         type == "UR" || type == "OD";
  if (vr.IsSequence()) {
    Put16(o, 0);
    // The total size of the fragments is not worked out beforehand: an undefined length is
    // written, and the delimiter (FFFE,E0DD) below marks the end.
    Put32(o, 0xFFFFFFFF);
    for (std::uint32_t i = 0; i < vr.SQObjectArray->Count; ++i) {
      const VR* f = vr.SQObjectArray->Get(i)->GetVR(0xFFFE, 0xE000);
      // Only the (FFFE,E000) element of an item is written, and an item without one is left out.
      if (!f) continue;
      Put16(o, 0xFFFE);
      Put16(o, 0xE000);
      Put32(o, f->Length);
      const auto b = f->bytes();
      o.insert(o.end(), reinterpret_cast<const std::uint8_t*>(b.data()),
               reinterpret_cast<const std::uint8_t*>(b.data()) + b.size());
    }
    Put16(o, 0xFFFE);
    Put16(o, 0xE0DD);
    Put32(o, 0);
    return;
  }
  // A value of 5 bytes is announced as 6, and the pad byte at the end of this function supplies
  // the sixth. The two must agree, or a reader loses its place.
  const std::uint32_t length = vr.Length + (vr.Length & 1);
  if (long_form) {
    Put16(o, 0);
    Put32(o, length);
  } else {
    // The short form has room for 65535 bytes at most, so longer values need one of the long
    // types.
    Put16(o, static_cast<std::uint16_t>(length));
  }
  const auto b = vr.bytes();
  o.insert(o.end(), reinterpret_cast<const std::uint8_t*>(b.data()),
           reinterpret_cast<const std::uint8_t*>(b.data()) + b.size());
  if (vr.Length & 1) o.push_back(type == "UI" || type == "OB" ? 0 : ' ');
}

// The data set is written as explicit VR little endian whatever the object's transfer syntax says,
// so that syntax must be one with this layout, as the encapsulated ones have. An object without a
// syntax is labelled explicit VR little endian. Returns false if the file could not be opened.
inline bool WriteFile(const std::filesystem::path& path, const DICOMDataObject& object) {
  // The meta elements are collected in a buffer of their own because the group length, which comes
  // before them in the file, is the size of that buffer.
  std::vector<std::uint8_t> meta;
  std::string ts = object.GetString(tag::TransferSyntaxUID);
  while (!ts.empty() && (ts.back() == '\0' || ts.back() == ' ')) ts.pop_back();
  if (ts.empty()) ts = "1.2.840.10008.1.2.1";
  auto text = [&](std::uint16_t element, std::string value) {
    auto vr = VR::Text(0x0002, element, value, vrtype::UI, '\0');
    PutElement(meta, *vr);
  };
  {
    VR version(0x0002, 0x0001, 2, true);
    version.TypeCode = vrtype::OB;
    static_cast<std::uint8_t*>(version.Data)[1] = 1;
    PutElement(meta, version);
  }
  text(0x0002, object.GetString(tag::SOPClassUID).empty() ? "1.2.840.10008.5.1.4.1.1.7"
                                                          : object.GetString(tag::SOPClassUID));
  text(0x0003, "1.2.3.4.5.6.7");
  text(0x0010, ts);
  text(0x0012, "1.2.3.4");
  std::vector<std::uint8_t> out(128, 0);
  out.insert(out.end(), {'D', 'I', 'C', 'M'});
  Put16(out, 0x0002);
  Put16(out, 0x0000);
  out.push_back('U');
  out.push_back('L');
  Put16(out, 4);
  Put32(out, static_cast<std::uint32_t>(meta.size()));
  out.insert(out.end(), meta.begin(), meta.end());
  for (const VR& vr : object) {
    // The object's own group 2 is dropped, as the meta group has been written above. Group length
    // elements go too, since their counts may not match the bytes written here.
    if (vr.Group == 0x0002 || vr.Element == 0x0000) continue;
    PutElement(out, vr);
  }
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

// Owns the bytes and keeps one cursor, at_, which the reading methods share and advance. U16 and
// U32 do not check bounds, so each caller has to make sure that enough bytes remain.
class Reader {
 public:
  explicit Reader(std::vector<std::uint8_t> bytes) : b_(std::move(bytes)) {}

  // Returns null if an element is malformed or runs past the end. Fewer than 8 bytes left over at
  // the end are ignored, and empty input gives an object without elements.
  std::unique_ptr<DICOMDataObject> Read() {
    auto object = std::make_unique<DICOMDataObject>();
    // A Part 10 file, or a headerless implicit little-endian data set.
    const bool part10 = b_.size() >= 132 && std::memcmp(&b_[128], "DICM", 4) == 0;
    at_ = part10 ? 132 : 0;
    bool implicit = !part10;
    bool meta = part10;
    while (at_ + 8 <= b_.size()) {
      const std::uint16_t group = U16(at_);
      // The meta group is explicit VR in all Part 10 files, so the layout of the rest is settled
      // only at the first element outside group 2, when the transfer syntax has been read.
      if (meta && group != 0x0002) {
        meta = false;
        std::string ts = object->GetString(tag::TransferSyntaxUID);
        while (!ts.empty() && (ts.back() == '\0' || ts.back() == ' ')) ts.pop_back();
        implicit = ts == "1.2.840.10008.1.2";
      }
      if (!Element(*object, implicit && !meta)) return nullptr;
    }
    return object;
  }

 private:
  std::uint16_t U16(std::size_t at) const {
    return static_cast<std::uint16_t>(b_[at] | b_[at + 1] << 8);
  }
  std::uint32_t U32(std::size_t at) const {
    // The top byte is widened to unsigned before the shift, because a value of 0x80 or more
    // shifted by 24 does not fit a signed int.
    return b_[at] | b_[at + 1] << 8 | b_[at + 2] << 16 |
           static_cast<std::uint32_t>(b_[at + 3]) << 24;
  }

  // Skips an undefined-length item or sequence body up to its delimiter.
  bool SkipUndefined(bool implicit, std::uint16_t end_element) {
    // Running out of bytes before the delimiter is a failure, so a truncated sequence makes the
    // whole read fail.
    while (at_ + 8 <= b_.size()) {
      const std::uint16_t g = U16(at_), e = U16(at_ + 2);
      if (g == 0xFFFE && e == end_element) {
        at_ += 8;
        return true;
      }
      if (g == 0xFFFE && e == 0xE000) {
        const std::uint32_t l = U32(at_ + 4);
        at_ += 8;
        if (l == 0xFFFFFFFF) {
          // An item of undefined length ends at its own delimiter, E00D, not at the sequence's
          // E0DD, so it is skipped by a nested call with that mark.
          if (!SkipUndefined(implicit, 0xE00D)) return false;
        } else {
          // This may carry the cursor past the end of the data; the loop condition then fails and
          // the method returns false.
          at_ += l;
        }
        continue;
      }
      // Elements inside a skipped item are parsed only to find where they end, and what they hold
      // is thrown away with the scratch object.
      DICOMDataObject scratch;
      if (!Element(scratch, implicit)) return false;
    }
    return false;
  }

  // Reads the element at the cursor, adds it to the object and leaves the cursor behind it. The
  // caller must have checked that 8 bytes remain; the long form needs 12, which is checked here.
  bool Element(DICOMDataObject& object, bool implicit) {
    const std::uint16_t group = U16(at_), element = U16(at_ + 2);
    std::string type;
    std::uint32_t length;
    if (implicit) {
      length = U32(at_ + 4);
      at_ += 8;
    } else {
      type = {static_cast<char>(b_[at_ + 4]), static_cast<char>(b_[at_ + 5])};
      if (type == "OB" || type == "OW" || type == "SQ" || type == "UN" || type == "UT" ||
          type == "OF" || type == "OL" || type == "UC" || type == "UR" || type == "OD") {
        if (at_ + 12 > b_.size()) return false;
        length = U32(at_ + 8);
        at_ += 12;
      } else {
        length = U16(at_ + 6);
        at_ += 8;
      }
    }
    // Encapsulated pixel data is rebuilt as a sequence with one item per fragment. The offset
    // table is kept as item 0, so the first fragment is item 1, as in the objects that the codecs
    // work on.
    if (group == 0x7FE0 && element == 0x0010 && length == 0xFFFFFFFF) {
      auto pixel = std::make_unique<VR>(group, element, 0, false);
      pixel->TypeCode = vrtype::OB;
      while (at_ + 8 <= b_.size()) {
        const std::uint16_t e = U16(at_ + 2);
        const std::uint32_t l = U32(at_ + 4);
        at_ += 8;
        // The delimiter ends the fragments. Data that stops without one is accepted with the
        // fragments found so far, but a fragment cut short fails the read.
        if (e == 0xE0DD) break;
        if (at_ + l > b_.size()) return false;
        auto item = std::make_unique<DICOMDataObject>();
        item->Push(VR::Copy(0xFFFE, 0xE000, {reinterpret_cast<const std::byte*>(&b_[at_]), l}));
        pixel->AddItem(std::move(item));
        at_ += l;
      }
      object.Push(std::move(pixel));
      return true;
    }
    if (length == 0xFFFFFFFF) return SkipUndefined(implicit, 0xE0DD);
    if (at_ + length > b_.size()) return false;
    // Sequences of known length are passed over by moving the cursor. Implicit VR carries no type
    // to tell them by, so there they are stored as plain bytes with type code 0.
    if (type != "SQ") {
      object.Push(VR::Copy(group, element, {reinterpret_cast<const std::byte*>(&b_[at_]), length},
                           type.empty() ? 0 : MakeTypeCode(type)));
    }
    at_ += length;
    return true;
  }

  std::vector<std::uint8_t> b_;
  std::size_t at_ = 0;
};

// Null means that the file could not be opened or that its contents could not be parsed.
inline std::unique_ptr<DICOMDataObject> ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return nullptr;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  return Reader(std::move(bytes)).Read();
}

}  // namespace tarvo::codec::testing
