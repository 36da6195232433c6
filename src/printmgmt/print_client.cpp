/*
 * Turns a list of images into films and sends them to a printer over one association. DcmPrint
 * finds the printer's address and picks the layout; DcmPrintFilm connects, prepares the contexts
 * and then, film by film, fills a film box with reduced images, writes it and prints it. Images
 * are moved out of the caller's list as they are placed, so the list keeps null entries
 * afterwards. Failures that reach HandleError are remembered in the manager and turn the result
 * into kPrintFailed at the end.
 */
#include "printmgmt/print_client.h"

#include <cstdio>
#include <cstdlib>

#include "codec/decompress.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/net/pdu_service.h"
#include "runtime/acrnema.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace tarvo::printmgmt {
namespace {

using tarvo::ConsoleSink;
using tarvo::ProgressSink;

constexpr std::size_t kOptionLimit = 29;
// The film session label every session carries (14 characters).
constexpr std::string_view kFilmSessionLabel = "tarvo session ";

// Where progress goes: lines under a process number, or a Lua text run after each step.
class Progress {
 public:
  Progress(PrintCallerState* caller, int total) : caller_(caller), total_(total) {
    if (caller_) target_ = caller_->ProgressTarget();
    // A target that starts with a non-zero number, such as "42", selects progress lines. Other
    // text gives 0 and is run as a Lua chunk, except for an empty target, "function" and "none".
    process_ = std::atoi(target_.c_str());
  }
  int process() const { return process_; }
  // The argument is the index of the next image, so Current counts from 0. DcmPrintFilm steps once
  // per film and once per image: five images on four-place films report 0, 0, 1, 2, 3, 4, 4.
  void Step(int next) {
    if (process_ != 0) {
      ProgressSink.Printf("Process=%d, Total=%d, Current=%d\n", process_, total_, next);
    } else if (caller_ && !target_.empty() && target_ != "function" && target_ != "none") {
      caller_->RunChunk(target_);
    }
  }

 private:
  PrintCallerState* caller_;
  std::string target_ = "none";
  int total_;
  int process_ = 0;
};

struct Format {
  long long columns = 1, rows = 1;
};

// Columns after the first '\', rows after the first ',' behind it.
Format ParseFormat(std::string_view format) {
  // "STANDARD\2,3" gives 2 columns and 3 rows, "STANDARD\2" gives 2 and 1, and a text without a
  // backslash keeps 1 and 1. A part that is not a number becomes 0, which leaves the film without
  // places.
  Format f;
  const auto slash = format.find('\\');
  if (slash == std::string_view::npos) return f;
  const std::string rest(format.substr(slash + 1));
  f.columns = std::atoll(rest.c_str());
  const auto comma = rest.find(',');
  f.rows = comma == std::string::npos ? 1 : std::atoll(rest.c_str() + comma + 1);
  return f;
}

// Pixel data held as encapsulated fragments.
bool IsEncapsulated(const DICOMDataObject& image) {
  const VR* pixel = image.GetVR(tag::PixelData);
  return pixel && pixel->IsSequence();
}

// The image as the printer gets it: plain pixels and the ten image elements only. Null when
// its pixels cannot be made plain.
std::unique_ptr<DICOMDataObject> Reduce(std::unique_ptr<DICOMDataObject> image) {
  if (IsEncapsulated(*image)) {
    int changed = 0;
    // The owning pointer itself is handed over, so even after a reported success it is tested for
    // null and for pixels that are still encapsulated.
    if (!codec::DecompressImage(image, changed) || !image || IsEncapsulated(*image)) {
      ConsoleSink.Printf("***[DcmPrint] could not decompress an image for printing\n");
      return nullptr;
    }
  }
  ReduceToPixelData(image.get());
  return image;
}

// The trailing blanks in "MED " and "BLUE FILM " bring these values to an even length, as DICOM
// requires of element values.
void SetFilmSession(DICOMDataObject& session) {
  session.SetStringVR(printtag::NumberOfCopies, "1", vrtype::IS);
  session.SetStringVR(printtag::PrintPriority, "MED ", vrtype::CS);
  session.SetStringVR(printtag::MediumType, "BLUE FILM ", vrtype::CS);
  session.SetStringVR(printtag::FilmDestination, "MAGAZINE", vrtype::CS);
  session.SetStringVR(printtag::FilmSessionLabel, kFilmSessionLabel, vrtype::LO);
}

// Only the layout and the orientation vary between calls; the other film settings are fixed here.
// The box is tied to the manager that will later own it.
std::unique_ptr<AbstractFilmBox> NewFilmBox(MyGrayscalePrintManagement& manager,
                                            const std::string& format,
                                            const std::string& orientation) {
  auto box = std::make_unique<AbstractFilmBox>(&manager);
  box->SetStringVR(printtag::ImageDisplayFormat, format, vrtype::ST);
  box->SetStringVR(printtag::FilmOrientation, orientation, vrtype::CS);
  box->SetStringVR(printtag::FilmSizeID, "14INX17IN ", vrtype::CS);
  box->SetStringVR(printtag::MagnificationType, "BILINEAR", vrtype::CS);
  box->SetStringVR(printtag::BorderDensity, "BLACK ", vrtype::CS);
  box->SetStringVR(printtag::EmptyImageDensity, "BLACK ", vrtype::CS);
  return box;
}

// Places count from 1 within a film. The image becomes an item of the grayscale image sequence,
// and ownership passes from the image to the sequence and on to the box.
std::unique_ptr<AbstractImageBox> NewImageBox(MyGrayscalePrintManagement& manager, int place,
                                              std::unique_ptr<DICOMDataObject> image) {
  auto box = std::make_unique<AbstractImageBox>(&manager);
  box->SetUS(printtag::ImagePosition.group, printtag::ImagePosition.element,
             static_cast<std::uint16_t>(place));
  auto sequence = std::make_unique<VR>(printtag::BasicGrayscaleImageSequence.group,
                                       printtag::BasicGrayscaleImageSequence.element, 0, false);
  sequence->TypeCode = vrtype::SQ;
  sequence->AddItem(std::move(image));
  box->Push(std::move(sequence));
  return box;
}

}  // namespace

int MyGrayscalePrintManagement::HandleError(const PrintError& error) {
  ConsoleSink.Printf("HandleError: (%s:%d) %s::%s Msg = %s\n", error.source_file.c_str(),
                     error.source_line, error.class_name.c_str(), error.method_name.c_str(),
                     error.message.c_str());
  // Other codes are only logged. The flag is never cleared, so one failure marks the whole run,
  // and each run needs a manager of its own.
  if (error.error_code == printerror::kFailure || error.error_code == printerror::kUnknownStatus)
    failed_ = true;
  return 1;
}

// The first match counts, wherever it stands. With the key "FilmOrientation=", the text
// "FilmOrientation=LANDSCAPE;x" gives "LANDSCAPE"; without an end character the value runs to the
// end of the text. An empty value looks the same as a missing key, so DcmPrint keeps its default
// for both.
std::string PrintOption(std::string_view options, std::string_view key) {
  const auto at = options.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view value = options.substr(at + key.size());
  value = value.substr(0, value.find_first_of("\r\n^;"));
  return std::string(value.substr(0, kOptionLimit));
}

int ProposePrintContexts(PDU_Service& pdu) {
  for (auto& context : pdu.AcceptedPresentationContexts) {
    context.TrnSyntax = TransferSyntax(kImplicitLittleEndianUID);
    std::printf("FPC: %s\n", kImplicitLittleEndianUID);
  }
  std::fflush(stdout);
  return 1;
}

int DcmPrint(std::vector<std::unique_ptr<DICOMDataObject>>& images, std::string_view printer_title,
             std::string_view, const std::string* options, PrintCallerState* caller) {
  const auto printer = tarvo::LookupACRNema(printer_title);
  if (!printer) return kPrinterUnreachable;
  // One image fills the film, two stand one above the other, and any other number uses films of
  // four places, so seven images take two films.
  std::string format = images.size() == 1   ? "STANDARD\\1,1"
                       : images.size() == 2 ? "STANDARD\\1,2"
                                            : "STANDARD\\2,2";
  std::string orientation = "PORTRAIT";
  if (options) {
    if (auto value = PrintOption(*options, "ImageDisplayFormat="); !value.empty()) format = value;
    if (auto value = PrintOption(*options, "FilmOrientation="); !value.empty()) orientation = value;
  }
  return DcmPrintFilm(tarvo::CurrentSettings()->MyACRNema, printer_title, printer->address,
                      printer->port, images, format, orientation, caller);
}

int DcmPrintFilm(std::string_view own_title, std::string_view printer_title,
                 const std::string& host, const std::string& port,
                 std::vector<std::unique_ptr<DICOMDataObject>>& images,
                 const std::string& display_format, const std::string& orientation,
                 PrintCallerState* caller) {
  PolaroidPDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);
  pdu.SetApplicationContext(UID(tarvo::net::kApplicationContextUID));
  // DICOM limits an AE title to 16 characters, so longer titles are cut.
  pdu.SetCallingAETitle(std::string(own_title.substr(0, 16)).c_str());
  pdu.SetCalledAETitle(std::string(printer_title.substr(0, 16)).c_str());
  for (const std::string_view abstract : {printuid::kBasicGrayscalePrintManagementMeta,
                                          printuid::kPrintJob, printuid::kBasicAnnotationBox})
    pdu.AddAbstractSyntax(UID(abstract));
  auto manager = std::make_unique<MyGrayscalePrintManagement>();
  Progress progress(caller, static_cast<int>(images.size()));
  const int process = progress.process();
  // Written before connecting, so that a failed connection can also be shown as the end of this
  // process with Active=0.
  if (process != 0) ProgressSink.Printf("Process=%d, Type='dicomprint', Active=1\n", process);

  if (!pdu.Connect(host.c_str(), port.c_str())) {
    if (process != 0)
      ProgressSink.Printf("Process=%d Error='DCM_E_PRINT_CONNECT' Type='dicomprint', Active=0\n",
                          process);
    return kPrinterUnreachable;
  }
  // Shared exit for failures after connecting: it reports the end of the process, destroys the
  // manager while the association is still open, and then closes the association.
  auto fail = [&] {
    if (process != 0)
      ProgressSink.Printf("Process=%d, Error='DCM_E_PRINT_FILM', Type='dicomprint', Active=0\n",
                          process);
    manager.reset();
    pdu.Close();
    return kPrintFailed;
  };
  ProposePrintContexts(pdu);
  const UID meta(printuid::kBasicGrayscalePrintManagementMeta);
  // These classes are parts of the meta class and were not proposed on their own. Each gets a copy
  // of the meta class's context, so that requests naming the part find one.
  for (const std::string_view component : {printuid::kBasicFilmSession, printuid::kBasicFilmBox,
                                           printuid::kBasicGrayscaleImageBox, printuid::kPrinter})
    pdu.CloneContextForAbstractSyntax(meta, UID(component));
  // Repeated because the first pass could reach only the contexts that existed before the cloning.
  ProposePrintContexts(pdu);
  SetFilmSession(*manager);

  const Format format = ParseFormat(display_format);
  // Both factors are tested before multiplying, since -2 times -2 would otherwise pass as 4
  // places.
  const long long places = format.columns > 0 && format.rows > 0 ? format.columns * format.rows : 0;
  std::size_t next = 0;
  // At least one place is needed for the loop below to advance. With an empty list the test and
  // the loop are both skipped, and no film is sent.
  if (!images.empty() && places < 1) {
    ConsoleSink.Printf("***[DcmPrint] display format %s has no place for an image\n",
                       display_format.c_str());
    return fail();
  }
  while (next < images.size()) {
    progress.Step(static_cast<int>(next));
    auto film = NewFilmBox(*manager, display_format, orientation);
    // Ends at a full film or at the last image: with five images and four places, the second film
    // gets a single image box, at place 1.
    for (long long place = 1; place <= places && next < images.size(); ++place) {
      progress.Step(static_cast<int>(next));
      auto image = Reduce(std::move(images[next++]));
      if (!image) return fail();
      film->AddImageBox(NewImageBox(*manager, static_cast<int>(place), std::move(image)));
    }
    // The manager takes the film box over and film is null afterwards, so the returned pointer is
    // kept to name the film by its instance UID when it is printed. Writing comes first, because
    // the print request refers to a film box the printer must already know.
    AbstractFilmBox* added = manager->AddFilmBox(std::move(film));
    if (!WriteFilmBox(*manager, pdu)) return fail();
    if (!manager->FilmBoxSOP.WritePrint(&pdu, added->InstanceUID.get(), manager.get()))
      return fail();
  }
  // Statuses never stop printing, but a printer that refused is not "printed".
  if (manager->Failed()) return fail();
  pdu.Close();
  if (process != 0) ProgressSink.Printf("Process=%d Type='dicomprint', Active=0\n", process);
  return kPrinted;
}

}  // namespace tarvo::printmgmt
