// Fixtures of the object file and dump tests: the dictionary, a log
// that keeps what the toolkit writes, and encoded elements built by hand.
#ifndef TARVO_TESTS_UNIT_DICOMLIB_FILE_FIXTURES_H_
#define TARVO_TESTS_UNIT_DICOMLIB_FILE_FIXTURES_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicomlib/data/data_services.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/error.h"
#include "dicomlib/data/object.h"

namespace tarvo {

namespace fixtures {

// The repository's dictionary in the process-wide instance (once).
inline void LoadDictionary() {
  static const bool loaded = [] {
    const char* source = std::getenv("TARVO_SOURCE_DIR");
    const std::string path = std::string(source ? source : ".") + "/config/tarvo.dic";
    return GlobalDictionary.LoadDictionary(path.c_str()) == 1;
  }();
  ASSERT_TRUE(loaded) << "config/tarvo.dic";
}

// Installed for its lifetime: keeps console and debug lines, answers image look-ups
// from a table.
class CapturedServices final : public DataServices {
 public:
  CapturedServices() { previous_ = SetDataServices(this); }
  ~CapturedServices() override { SetDataServices(previous_); }
  void Write(DataLogSink sink, std::string_view text) override {
    (sink == DataLogSink::kConsole ? console : debug) += text;
    hook_while_writing = CurrentDicomErrorHandler();
  }
  int DebugLevel() override { return debug_level; }
  std::unique_ptr<DICOMDataObject> LoadImageByReference(std::string_view reference) override {
    asked.emplace_back(reference);
    auto found = images.find(std::string(reference));
    if (found == images.end()) return nullptr;
    return found->second();
  }

  std::string console, debug;
  DicomErrorHandler hook_while_writing = nullptr;  // as the writing thread saw it
  int debug_level = 0;
  std::vector<std::string> asked;
  std::map<std::string, std::unique_ptr<DICOMDataObject> (*)()> images;

 private:
  DataServices* previous_;
};

// Little-endian bytes of implicit VR elements, built up in order.
class Encoded {
 public:
  Encoded& Header(uint16_t group, uint16_t element, uint32_t length) {
    U16(group), U16(element), U32(length);
    return *this;
  }
  Encoded& Element(uint16_t group, uint16_t element, std::string_view value) {
    Header(group, element, static_cast<uint32_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }
  Encoded& Raw(std::string_view bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Encoded& U16(uint16_t v) {
    bytes_.push_back(static_cast<char>(v & 0xFF));
    bytes_.push_back(static_cast<char>(v >> 8));
    return *this;
  }
  Encoded& U32(uint32_t v) {
    return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16));
  }
  const std::string& str() const { return bytes_; }
  std::shared_ptr<std::vector<std::byte>> Image() const {
    auto image = std::make_shared<std::vector<std::byte>>(bytes_.size());
    std::memcpy(image->data(), bytes_.data(), bytes_.size());
    return image;
  }

 private:
  std::string bytes_;
};

inline std::string Text(const DICOMObject& object, Tag t) {
  const VR* vr = object.GetVR(t);
  return vr ? std::string(vr->text()) : std::string("(absent)");
}

}  // namespace fixtures

}  // namespace tarvo

#endif  // TARVO_TESTS_UNIT_DICOMLIB_FILE_FIXTURES_H_
