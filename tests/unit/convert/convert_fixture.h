// A configuration for converter tests: a dicom.ini whose main section and further sections the
// test writes, the shipped dictionary, the console and debug logs captured in files, and a
// small object to run converters on.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "convert/converter.h"
#include "convert/upcalls.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "support/scratch_folder.h"

namespace tarvo::convert_test {

// Without the environment variable the tests must be started in the source folder, or the
// dictionary path will not resolve.
inline std::string Source() {
  const char* s = std::getenv("TARVO_SOURCE_DIR");
  return s ? s : ".";
}

class ConvertTest : public ::testing::Test {
 protected:
  ConvertTest() {
    // The dictionary is global to the process, so the static initialiser loads it for the first
    // test only and later fixtures reuse it.
    static bool loaded = [] {
      GlobalDictionary.LoadDictionary((Source() + "/config/tarvo.dic").c_str());
      return true;
    }();
    (void)loaded;
    tarvo::ConsoleSink.OnFile(dir_.File("console.log"));
    tarvo::DebugSink.OnFile(dir_.File("debug.log"));
    Configure("");
    object_ = MakeObject("P1", "MR");
  }
  // The logs are closed while their folder still exists, since dir_ is destroyed after this body.
  // The Lua calls are replaced by empty ones because a test's handlers capture its local variables
  // by reference, and those are gone by now.
  ~ConvertTest() override {
    tarvo::ConsoleSink.Close();
    tarvo::DebugSink.Close();
    tarvo::convert::SetLuaCalls({});
  }

  // `main` lines go into the main section, `sections` after it.
  void Configure(const std::string& main, const std::string& sections = "") {
    // The file is written anew each time, so a second Configure drops the lines of the first
    // instead of adding to them.
    dir_.Write("dicom.ini", "[sscscp]\nMAGDevices = 1\nMAGDevice0 = " + dir_.folder() + "mag0/\n" +
                                main + "\n" + sections);
    tarvo::SetConfigFile(dir_.File("dicom.ini"));
    tarvo::SetBaseDir(dir_.folder());
    // The cached ini text has to go before the two readers run, or they could still see the
    // previous configuration.
    tarvo::ResetIniCache();
    tarvo::ReadMainConfig();
    tarvo::ReadServerSettings();
  }

  // The SOP class is MR Image Storage whatever modality is passed; only the Modality element
  // follows the argument.
  static std::unique_ptr<DICOMDataObject> MakeObject(const std::string& patient,
                                                     const std::string& modality) {
    auto object = std::make_unique<DICOMDataObject>();
    object->SetStringVR(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.4", 0, false);
    object->SetStringVR(0x0008, 0x0018, "1.2.3.4.5", 0, false);
    object->SetStringVR(0x0008, 0x0060, modality);
    object->SetStringVR(0x0010, 0x0010, "DOE^JOHN");
    object->SetStringVR(0x0010, 0x0020, patient);
    object->SetStringVR(0x0020, 0x000D, "1.2.3", 0, false);
    object->SetStringVR(0x0020, 0x000E, "1.2.3.4", 0, false);
    return object;
  }

  // Runs converter text (number -1) on the object.
  int Run(const std::string& text, int number = tarvo::convert::kCallerText) {
    return tarvo::convert::ExecuteConverter(nullptr, object_.get(), number, nullptr, nullptr,
                                            nullptr, nullptr, &association_, &storage_, text);
  }
  // Runs the configured converter `number`.
  int RunNumber(int number, const char* modality = nullptr) {
    // No text is passed, so the line comes from the configuration. The modality is what the
    // converter's filter is compared with.
    return tarvo::convert::ExecuteConverter(nullptr, object_.get(), number, modality, nullptr,
                                            nullptr, nullptr, &association_, &storage_);
  }

  // Returns the value as stored, padding included: a name set to "query" reads back as "query ".
  std::string Value(std::uint16_t group, std::uint16_t element) const {
    return object_->GetString(group, element);
  }
  std::string Console() const { return Read("console.log"); }
  std::string Debug() const { return Read("debug.log"); }
  // A file that cannot be opened reads as an empty string, so a check that some text is absent
  // also passes when no log exists.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_.File(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared first and so destroyed last, after the members that may still use the folder.
  test_support::ScratchFolder dir_;
  std::unique_ptr<DICOMDataObject> object_;
  ExtendedPDU_Service association_;
  std::string storage_;
};

}  // namespace tarvo::convert_test
