// dicomcopy IN OUT [--syntax UID] [--mode N] [--dictionary FILE]
//
// Reads IN with the toolkit's file reader (a ".v2" name through the headerless loader)
// and writes it to OUT with the file writer: headerless when OUT ends in ".v2", else as
// a Part-10 file in the transfer syntax UID, or in the one the object names. With
// --mode, OUT is written in that layout of WriteDICOMFile whatever its name.
// Exit status: 0 written, 1 not read, 2 not written, 3 wrong arguments.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "dicomlib/data/data_services.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/net/pdu_service.h"

using namespace tarvo;

namespace {

class StderrServices final : public DataServices {
 public:
  void Write(DataLogSink, std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  int DebugLevel() override { return 0; }
  std::unique_ptr<DICOMDataObject> LoadImageByReference(std::string_view) override {
    return nullptr;
  }
};

bool EndsWithV2(std::string_view name) {
  return name.size() > 3 && (name.ends_with(".v2") || name.ends_with(".V2"));
}

int Usage() {
  std::fputs("usage: dicomcopy IN OUT [--syntax UID] [--mode N] [--dictionary FILE]\n", stderr);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string in = argv[1];
  std::string out = argv[2];
  std::string syntax;
  int mode = 0;
  std::string dictionary = TARVO_DEFAULT_DICTIONARY;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--syntax") {
      syntax = argv[i + 1];
    } else if (option == "--mode") {
      mode = std::atoi(argv[i + 1]);
    } else if (option == "--dictionary") {
      dictionary = argv[i + 1];
    } else {
      return Usage();
    }
  }
  if ((argc - 3) % 2 != 0) return Usage();

  StderrServices services;
  SetDataServices(&services);
  if (!GlobalDictionary.LoadDictionary(dictionary.c_str())) {
    std::fprintf(stderr, "dicomcopy: cannot load the dictionary %s\n", dictionary.c_str());
    return 3;
  }

  std::unique_ptr<DICOMDataObject> object;
  if (EndsWithV2(in)) {
    object = LoadDICOMFile(in);
  } else {
    PDU_Service pdu;
    pdu.AttachRTC(&GlobalDictionary, false);
    object = ReadDICOMFile(pdu, in);
  }
  if (!object) {
    std::fprintf(stderr, "dicomcopy: cannot read %s\n", in.c_str());
    return 1;
  }
  if (!syntax.empty()) object->SetStringVR(tag::TransferSyntaxUID, syntax, vrtype::UI, false);
  PDU_Service writer;
  writer.AttachRTC(&GlobalDictionary, false);
  const bool written =
      mode ? WriteDICOMFile(writer, out, mode, object.get()) : SaveDICOMFile(out, object.get());
  if (!written) {
    std::fprintf(stderr, "dicomcopy: cannot write %s\n", argv[2]);
    return 2;
  }
  return 0;
}
