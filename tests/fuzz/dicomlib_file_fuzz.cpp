// The object file readers on arbitrary bytes: the Part-10 and headerless reader through
// the codec (strict with a hook, lenient without), the headerless loader with and
// without a size limit, the measure and reader of files from outside, then the dump and a
// deep reference over whatever was decoded.
// Nothing may crash, hang or allocate beyond what the input can hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/dump.h"
#include "dicomlib/data/element_extent.h"
#include "dicomlib/data/element_ref.h"
#include "dicomlib/data/error.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/net/pdu_service.h"
#include "temporary_file.h"

using namespace tarvo;

namespace {

void QuietHook(uint32_t, const char*, uint32_t) {}

void Inspect(DICOMDataObject* object) {
  if (!object) return;
  std::string dump;
  DumpDICOMObject(*object, &dump);
  ElementText text;
  GetTagValueText(object, "*0008,1155", text);
  GetTagValueText(object, "/0008,1115/0008,1155", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto source = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  GlobalDictionary.LoadDictionary((source / "config" / "tarvo.dic").c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = [&] {
    auto bytes = std::make_shared<std::vector<std::byte>>(size);
    if (size) std::memcpy(bytes->data(), data, size);
    return bytes;
  };
  PDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);

  SetDicomErrorHandler(QuietHook);  // strict decoding
  Inspect(ReadDICOMFileImage(pdu, image()).get());
  SetDicomErrorHandler(nullptr);  // lenient decoding
  Inspect(ReadDICOMFileImage(pdu, image()).get());

  Inspect(LoadV2FileImage(image()).get());
  Inspect(LoadV2FileImage(image(), 64).get());

  // The buffered headerless reader, which skips long values in the file itself (files
  // shorter than a Part-10 header are not loaded at all).
  static const TemporaryFile temporary("dicomlib_file_fuzz");
  const std::string& path = temporary.path;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);
  // The measure of a file from outside, which walks the headers in the file itself.
  if (const auto extent = MeasureElements(path); extent && extent->elements_end > size) abort();
  std::string refusal;
  Inspect(ReadOutsideDICOMFile(pdu, path, refusal).get());
  if (size < 132) return 0;
  Inspect(LoadDICOMFile(path, 64).get());
  return 0;
}
