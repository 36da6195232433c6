// printclient -w FOLDER -p PRINTER [-o OPTIONS] [-t PROGRESS] FILE...
//
// Prints the files on PRINTER of FOLDER's AE title map with the print client, as the script
// function that calls it would, with FOLDER's dicom.ini (own AE title, dictionary). PROGRESS
// is the progress target a script would give: a process number (progress lines on standard
// output, as the console lines) or a Lua text. The exit code is the client's result: 0
// printed, 1 printer unreachable, 2 printing failed; 3 for a usage or file error.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "printmgmt/print_client.h"
#include "runtime/acrnema.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/settings.h"

using namespace tarvo;

namespace {

class ToolCaller : public printmgmt::PrintCallerState {
 public:
  explicit ToolCaller(std::string target) : target_(std::move(target)) {}
  std::string ProgressTarget() override { return target_; }
  void RunChunk(std::string_view chunk) override {
    std::printf("*** not yet: Lua scripting; progress text not run: %.*s\n",
                static_cast<int>(chunk.size()), chunk.data());
  }

 private:
  std::string target_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: printclient -w FOLDER -p PRINTER [-o OPTIONS] [-t PROGRESS] "
               "FILE...\n");
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder, printer, target = "none";
  std::unique_ptr<std::string> options;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "-w" && has_value) {
      folder = argv[++i];
    } else if (arg == "-p" && has_value) {
      printer = argv[++i];
    } else if (arg == "-o" && has_value) {
      options = std::make_unique<std::string>(argv[++i]);
    } else if (arg == "-t" && has_value) {
      target = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      files.push_back(arg);
    }
  }
  if (folder.empty() || printer.empty()) return Usage();
  tarvo::SetBaseDir(folder + "/");
  tarvo::SetConfigFile(folder + "/dicom.ini");
  tarvo::ReadMainConfig();
  tarvo::ConsoleSink.OnStdout();
  tarvo::ProgressSink.OnStdout();
  const std::string dictionary = tarvo::InBaseDir(tarvo::GetMainIni("Dictionary", "tarvo.dic", 64));
  if (!GlobalDictionary.LoadDictionary(dictionary.c_str())) {
    std::fprintf(stderr, "printclient: no dictionary %s\n", dictionary.c_str());
    return 3;
  }
  tarvo::LoadACRNemaMap(tarvo::InBaseDir(tarvo::CurrentSettings()->ACRNemaMap));

  std::vector<std::unique_ptr<DICOMDataObject>> images;
  for (const std::string& file : files) {
    auto image = LoadDICOMFile(file);
    if (!image) {
      std::fprintf(stderr, "printclient: cannot read %s\n", file.c_str());
      return 3;
    }
    images.push_back(std::move(image));
  }
  ToolCaller caller(target);
  return printmgmt::DcmPrint(images, printer, "", options.get(), &caller);
}
