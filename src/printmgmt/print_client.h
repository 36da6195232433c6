// The print client: prints a list of images on a DICOM printer with Basic Grayscale Print
// Management, film after film, over an association of its own. Scripts reach it through the
// Lua function dicomprint.
//
// Threads: runs on the calling thread; every call owns its association, manager and images.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicomlib/data/object.h"
#include "dicomlib/print/print_meta.h"
#include "printmgmt/print_scripts.h"

namespace tarvo {
class PDU_Service;
}  // namespace tarvo

namespace tarvo::printmgmt {

// Results of DcmPrint and DcmPrintFilm.
inline constexpr int kPrinted = 0;
inline constexpr int kPrinterUnreachable = 1;  // not in the AE title map, or no association
inline constexpr int kPrintFailed = 2;         // after connecting

// The system's print manager: logs each error of the print requests on the console and lets
// printing go on; remembers whether any was a failure (not a warning).
class MyGrayscalePrintManagement : public BasicGrayscalePrintManagementMeta {
 public:
  int HandlePrinterEvent(AbstractPrinter*, const UID&, std::uint16_t, void*) override { return 1; }
  int HandlePrintJobEvent(AbstractPrintJob*, const UID&, std::uint16_t, void*) override {
    return 1;
  }
  // "HandleError: (file:line) class::method Msg = message"; 1.
  int HandleError(const PrintError& error) override;
  int PrintFilmBoxAction(AbstractFilmBox*, DICOMDataObject*) override { return 0; }
  int PrintFilmSessionAction(AbstractFilmSession*, DICOMDataObject*) override { return 0; }

  // True once an error with a failure or unknown status was handled.
  bool Failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// Prints `images` (taken out of the list as they are placed) on the printer `printer_title`
// of the AE title map. `options` may set "ImageDisplayFormat=" and "FilmOrientation="
// (exact case; a value ends at CR, LF, '^' or ';' and is cut at 29 characters). `caller` (may
// be null) gives the progress target and runs Lua progress texts. kPrinted, kPrinterUnreachable
// or kPrintFailed.
int DcmPrint(std::vector<std::unique_ptr<DICOMDataObject>>& images, std::string_view printer_title,
             std::string_view unused, const std::string* options, PrintCallerState* caller);

// The same with the printer's address given and the format and orientation chosen.
int DcmPrintFilm(std::string_view own_title, std::string_view printer_title,
                 const std::string& host, const std::string& port,
                 std::vector<std::unique_ptr<DICOMDataObject>>& images,
                 const std::string& display_format, const std::string& orientation,
                 PrintCallerState* caller);

// Sets every accepted context of `pdu` to implicit VR little endian and writes "FPC: UID" on
// standard output for each; 1.
int ProposePrintContexts(PDU_Service& pdu);

// The value of `key` ("ImageDisplayFormat=") in an options text, or empty when absent.
std::string PrintOption(std::string_view options, std::string_view key);

}  // namespace tarvo::printmgmt
