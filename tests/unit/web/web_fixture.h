// A server command's call against the small test archive of the store's tests.
#pragma once

#include <string>

#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "web/command_call.h"

namespace tarvo::web_test {

// Holds what a CommandCall refers to; `Run` calls one handler with `arguments`.
struct Caller {
  ExtendedPDU_Service association;
  DICOMCommandObject request;
  std::string command, text, file;

  void Run(tarvo::web::CallHandler handler, const std::string& arguments) {
    command = arguments;
    text.clear();
    file.clear();
    tarvo::web::CommandCall call{command, arguments, association, request, 0, 0, text, file};
    handler(call);
  }
};

}  // namespace tarvo::web_test
