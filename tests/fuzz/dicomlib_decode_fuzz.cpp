// Feeds one input to every element decoder (implicit, explicit little and big endian,
// file stream), strict and lenient, and encodes what each decoded in every layout.
//
// The first byte chooses: bit 0 lenient (no error hook), bit 1 no dictionary. The rest is
// the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/error.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/net/buffer.h"
#include "dicomlib/net/pdu_service.h"

using namespace tarvo;

namespace {

RTC* Dictionary() {
  static RTC* dictionary = [] {
    auto* rtc = new RTC(0, nullptr);
    const auto path = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                      "config" / "tarvo.dic";
    rtc->LoadDictionary(path.c_str());
    return rtc;
  }();
  return dictionary;
}

void QuietHook(std::uint32_t, const char*, std::uint32_t) {}

std::unique_ptr<MemoryBuffer> Over(const std::uint8_t* data, std::size_t size) {
  auto* block = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(block, data, size);
  return std::make_unique<MemoryBuffer>(block, static_cast<std::uint32_t>(size), true, 1);
}

// Encodes a copy of `object` in every layout; the encoders must cope with whatever a
// decoder accepted.
void EncodeEverywhere(PDU_Service& codec, const DICOMObject& object) {
  for (int layout = 0; layout < 4; ++layout) {
    auto copy = CloneDICOMObject(&object);
    LinkedBuffer out;
    switch (layout) {
      case 0:
        codec.ImplicitLittleEndian_ParseDCMIntoRawVR(copy.get(), out);
        break;
      case 1:
        codec.ExplicitLittleEndian_ParseDCMIntoRawVR(copy.get(), out);
        break;
      case 2:
        codec.ExplicitBigEndian_ParseDCMIntoRawVR(copy.get(), out);
        break;
      default:
        codec.Dynamic_Encode(copy.get(), out, kExplicitLittleEndianCode);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Dictionary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  const DicomErrorHandler previous = SetDicomErrorHandler((mode & 1) ? nullptr : QuietHook);
  PDU_Service codec;
  if (!(mode & 2)) codec.AttachRTC(Dictionary(), false);
  for (int decoder = 0; decoder < 5; ++decoder) {
    auto in = Over(data, size);
    DICOMDataObject object;
    switch (decoder) {
      case 0:
        codec.ImplicitLittleEndian_ParseRawVRIntoDCM(*in, &object);
        break;
      case 1:
        codec.ExplicitLittleEndian_ParseRawVRIntoDCM(*in, &object);
        break;
      case 2:
        codec.ExplicitBigEndian_ParseRawVRIntoDCM(*in, &object);
        break;
      case 3:
        codec.Dynamic_Parse(*in, &object, kExplicitLittleEndianCode);
        break;
      default:
        codec.Dynamic_Parse(*in, &object, kImplicitLittleEndianCode);
        break;
    }
    EncodeEverywhere(codec, object);
  }
  SetDicomErrorHandler(previous);
  return 0;
}
