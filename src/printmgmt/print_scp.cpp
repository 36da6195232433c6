#include "printmgmt/print_scp.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "dicomlib/data/file.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/data/uid.h"
#include "dicomlib/dimse/command_set.h"
#include "dicomlib/net/pdu_service.h"
#include "dicomlib/print/printsop.h"
#include "platform/files.h"
#include "printmgmt/print_scripts.h"
#include "runtime/device_config.h"
#include "runtime/log.h"
#include "runtime/log_dump.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"
#include "runtime/uid.h"

namespace tarvo::printmgmt {
namespace {

using tarvo::ConsoleSink;
using tarvo::Counter;
using tarvo::DebugSink;
using tarvo::ProgressSink;
using tarvo::ServerStatistics;

// Texts the service copies from a request are cut at this length.
constexpr std::size_t kTextLimit = 1023;
// A film box of more image boxes than this is refused.
constexpr std::int64_t kMaxImageBoxes = 65535;

namespace status {
constexpr std::uint16_t kSuccess = 0x0000;
constexpr std::uint16_t kInvalidAttributeValue = 0x0106;
constexpr std::uint16_t kProcessingFailure = 0x0110;
constexpr std::uint16_t kNoSuchInstance = 0x0112;
constexpr std::uint16_t kInvalidInstanceUID = 0x0117;
}  // namespace status

std::atomic<int> film_counter{0};

enum class PrintClass { kPrinter, kFilmSession, kFilmBox, kGrayscaleImageBox, kColorImageBox };

constexpr std::pair<std::string_view, PrintClass> kClasses[] = {
    {printuid::kPrinter, PrintClass::kPrinter},
    {printuid::kBasicFilmSession, PrintClass::kFilmSession},
    {printuid::kBasicFilmBox, PrintClass::kFilmBox},
    {printuid::kBasicGrayscaleImageBox, PrintClass::kGrayscaleImageBox},
    {printuid::kBasicColorImageBox, PrintClass::kColorImageBox},
};

// The components that responses name, made writable on each meta class's context.
constexpr std::pair<std::string_view, std::string_view> kComponentContexts[] = {
    {printuid::kBasicGrayscalePrintManagementMeta, printuid::kBasicFilmSession},
    {printuid::kBasicGrayscalePrintManagementMeta, printuid::kBasicFilmBox},
    {printuid::kBasicGrayscalePrintManagementMeta, printuid::kBasicGrayscaleImageBox},
    {printuid::kBasicGrayscalePrintManagementMeta, printuid::kPrinter},
    {printuid::kBasicColorPrintManagementMeta, printuid::kBasicFilmSession},
    {printuid::kBasicColorPrintManagementMeta, printuid::kBasicFilmBox},
    {printuid::kBasicColorPrintManagementMeta, printuid::kBasicColorImageBox},
    {printuid::kBasicColorPrintManagementMeta, printuid::kPrinter},
};

// How one kind of request is told of: its script event, console line, progress type and
// counter.
struct Event {
  const char* event;
  const char* console;
  Counter ServerStatistics::*counter;
};

constexpr Event kGettingPrinter{"gettingprinter", "getting Printer\n", nullptr};
constexpr Event kNEventPrinter{"neventprinter", "N-event Printer\n", nullptr};
constexpr Event kCreateSession{"creatingbasicfilmsession", "Creating Basic Film Session\n",
                               &ServerStatistics::CreateBasicFilmSession};
constexpr Event kDeleteSession{"deletebasicfilmsession", "Deleting Basic Film Session\n",
                               &ServerStatistics::DeleteBasicFilmSession};
constexpr Event kPrintSession{"printbasicfilmsession", "Printing Basic Film Session\n",
                              &ServerStatistics::ActionBasicFilmSession};
constexpr Event kSetSession{"setbasicfilmsession", "Set Basic Film Session\n",
                            &ServerStatistics::SetBasicFilmSession};
constexpr Event kPrintFilmBox{"printbasicfilmbox", "Printing Basic Film Box\n",
                              &ServerStatistics::ActionBasicFilmBox};
constexpr Event kSetFilmBox{"setbasicfilmbox", "Set Basic Film Box\n",
                            &ServerStatistics::SetBasicFilmBox};
constexpr Event kDeleteFilmBox{"deletebasicfilmbox", "Deleting Basic Film Box\n",
                               &ServerStatistics::DeleteBasicFilmBox};

// One request being served.
struct Request {
  PDU_Service& pdu;
  DICOMCommandObject& command;
  PrintState& state;
  int association_number;
  const std::string& script;
};

std::optional<PrintClass> SelectClass(const DICOMCommandObject& command) {
  const VR* vr = command.GetVR(tag::AffectedSOPClassUID);
  if (!vr) vr = command.GetVR(tag::RequestedSOPClassUID);
  if (!vr || vr->Length < 22 || !vr->Data) return std::nullopt;
  std::string_view text = vr->text().substr(0, kTextLimit);
  text = text.substr(0, text.find('\0'));
  for (const auto& [uid, kind] : kClasses)
    if (text == uid) return kind;
  return std::nullopt;
}

void Dump(const DICOMObject& object) {
  if (tarvo::GetDebugLevel() >= 3) LogDump(DebugSink, object);
}

// Runs the script for the request with its command and `data`, the request's data set (null:
// the request has none); true when it ran (the request then writes no lines).
bool RunScript(Request& r, DICOMDataObject* data, std::string_view event) {
  return !r.script.empty() && RunPrintServerEvent(r.pdu, r.command, data, r.script, event);
}

// The script, or the console and progress lines and the dump of `data`.
void Announce(Request& r, const Event& e, DICOMDataObject* data) {
  if (RunScript(r, data, e.event)) return;
  ConsoleSink.Printf("%s", e.console);
  if (r.association_number != 0)
    ProgressSink.Printf("Process=%d, Type='%s'\n", r.association_number, e.event);
  if (data) Dump(*data);
}

void Count(const Event& e) {
  if (e.counter) ++(tarvo::Statistics().*e.counter);
}

void CloneComponentContexts(PDU_Service& pdu) {
  for (const auto& [meta, component] : kComponentContexts)
    pdu.CloneContextForAbstractSyntax(UID(meta), UID(component));
}

// (0000,1000) holding `uid` at the length of its text, as the created object's attributes
// carry it.
std::unique_ptr<VR> InstanceElement(const std::string& uid) {
  auto value = VR::NewValueForOverwrite(uid.size());
  if (!value) return nullptr;
  std::memcpy(value.get(), uid.data(), uid.size());
  auto vr = std::make_unique<VR>(tag::AffectedSOPInstanceUID.group,
                                 tag::AffectedSOPInstanceUID.element, 0, false);
  vr->Adopt(std::move(value), static_cast<std::uint32_t>(uid.size()));
  vr->TypeCode = vrtype::UI;
  return vr;
}

void SetInstance(DICOMDataObject& data, const std::string& uid) {
  data.DeleteVR(tag::AffectedSOPInstanceUID);
  if (auto vr = InstanceElement(uid)) data.Push(std::move(vr));
}

// ---- Printer ----

bool ServePrinterGet(Request& r) {
  DICOMDataObject data;
  if (!GPRQ().Read(&r.command, &r.pdu, &data)) return false;
  if (!RunScript(r, &data, kGettingPrinter.event)) {
    ConsoleSink.Printf("%s", kGettingPrinter.console);
    if (r.association_number != 0)
      ProgressSink.Printf("Process=%d, Type='%s'\n", r.association_number, kGettingPrinter.event);
    Dump(r.command);
  }
  CloneComponentContexts(r.pdu);
  r.state.printer = std::make_unique<DICOMDataObject>();
  DICOMDataObject& printer = *r.state.printer;
  printer.SetStringVR(printtag::PrinterStatus, "NORMAL", vrtype::CS);
  printer.SetStringVR(printtag::PrinterStatusInfo, "NORMAL", vrtype::CS);
  printer.SetStringVR(printtag::PrinterName, "Pinewood dicom printer", vrtype::LO);
  Dump(printer);
  const UID instance(printuid::kPrinterInstance);
  const bool written = GPRSP().Write(&r.pdu, &r.command, &instance, status::kSuccess, &printer);
  r.state.printer.reset();
  return written;
}

bool ServePrinterEvent(Request& r) {
  DICOMDataObject data;
  if (!EPRQ().Read(&r.command, &r.pdu, &data)) return false;
  Announce(r, kNEventPrinter, &data);
  // The printer's attributes exist only while an N-GET is answered: the answer carries none.
  const UID instance(printuid::kPrinterInstance);
  return EPRSP().Write(&r.pdu, &r.command, &instance, status::kSuccess, 0, nullptr);
}

// ---- Film session ----

bool ServeSessionCreate(Request& r, DICOMDataObject& data) {
  const std::string uid = tarvo::GenUID();
  SetInstance(data, uid);
  Announce(r, kCreateSession, &data);
  CloneComponentContexts(r.pdu);
  Count(kCreateSession);
  const UID instance(uid);
  return CFSRSP().Write(&r.pdu, &r.command, &instance, status::kSuccess, &data);
}

// The N-DELETE, N-ACTION and N-SET of the film session and the film box: told of, counted and
// answered with success; nullopt when the command is another.
template <class RQ, class RSP>
std::optional<bool> ServeDelete(Request& r, const Event& e) {
  if (!RQ().Read(&r.command)) return std::nullopt;
  Announce(r, e, nullptr);
  Count(e);
  const UID none;
  return RSP().Write(&r.pdu, &r.command, &none, status::kSuccess);
}

template <class RQ, class RSP>
std::optional<bool> ServeAction(Request& r, const Event& e, DICOMDataObject& data) {
  if (!RQ().Read(&r.command, &r.pdu, &data)) return std::nullopt;
  Announce(r, e, &data);
  Count(e);
  return RSP().Write(&r.pdu, &r.command, nullptr, 0, status::kSuccess);
}

template <class RQ, class RSP>
std::optional<bool> ServeSet(Request& r, const Event& e, DICOMDataObject& data) {
  if (!RQ().Read(&r.command, &r.pdu, &data)) return std::nullopt;
  Announce(r, e, &data);
  Count(e);
  return RSP().Write(&r.pdu, &r.command, nullptr, status::kSuccess);
}

bool ServeFilmSession(Request& r) {
  DICOMDataObject data;
  if (CFSRQ().Read(&r.command, &r.pdu, &data)) return ServeSessionCreate(r, data);
  if (auto done = ServeDelete<DFSRQ, DFSRSP>(r, kDeleteSession)) {
    r.state.film_boxes.clear();  // the session's film boxes go with it
    return *done;
  }
  if (auto done = ServeAction<AFSRQ, AFSRSP>(r, kPrintSession, data)) return *done;
  if (auto done = ServeSet<SFSRQ, SFSRSP>(r, kSetSession, data)) return *done;
  return false;
}

// ---- Film box ----

std::int64_t ParseNumber(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  std::int64_t value = 0;
  constexpr std::int64_t kClamp = std::numeric_limits<int>::max();
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    value = std::min(value * 10 + (text[at] - '0'), kClamp);
  return negative ? -value : value;
}

std::unique_ptr<DICOMDataObject> ImageBoxItem(const std::string& uid) {
  auto item = std::make_unique<DICOMDataObject>();
  // Always the grayscale class, also on a colour association.
  item->Push(VR::Text(tag::ReferencedSOPClassUID.group, tag::ReferencedSOPClassUID.element,
                      printuid::kBasicGrayscaleImageBox, vrtype::UI, '\0'));
  item->Push(VR::Text(tag::ReferencedSOPInstanceUID.group, tag::ReferencedSOPInstanceUID.element,
                      uid, vrtype::UI, '\0'));
  return item;
}

// A deleted film box hands out its image boxes no more.
void ForgetFilmBox(PrintState& state, std::string_view uid) {
  uid = uid.substr(0, uid.find('\0'));
  while (!uid.empty() && uid.back() == ' ') uid.remove_suffix(1);
  std::erase_if(state.film_boxes, [&](const CreatedFilmBox& box) { return box.uid == uid; });
}

bool ServeFilmBoxCreate(Request& r, DICOMDataObject& data) {
  const std::string uid = tarvo::GenUID();
  SetInstance(data, uid);
  const DisplayFormat format =
      ParseDisplayFormat(data.GetString(printtag::ImageDisplayFormat, kTextLimit));
  const std::int64_t boxes =
      format.columns > 0 && format.rows > 0 ? format.columns * format.rows : 0;
  if (boxes > kMaxImageBoxes) {
    ConsoleSink.Printf("***Print: refused a film box of %lld image boxes (at most %lld)\n",
                       static_cast<long long>(boxes), static_cast<long long>(kMaxImageBoxes));
    ++tarvo::Statistics().CreateBasicFilmBox;
    return CFBRSP().Write(&r.pdu, &r.command, nullptr, status::kInvalidAttributeValue, nullptr);
  }
  const std::string orientation = data.GetString(printtag::FilmOrientation, kTextLimit);
  const int count = film_counter.fetch_add(1);
  auto sequence = std::make_unique<VR>(printtag::ReferencedImageBoxSequence.group,
                                       printtag::ReferencedImageBoxSequence.element, 0, false);
  sequence->TypeCode = vrtype::SQ;
  const int columns = static_cast<int>(format.columns), rows = static_cast<int>(format.rows);
  for (int index = 0; index < boxes; ++index)
    sequence->AddItem(ImageBoxItem(ImageBoxUID(uid, count % 1000, columns, rows, index)));
  if (boxes > 0) r.state.film_boxes.push_back({uid, count % 1000, columns, rows});
  data.DeleteVR(printtag::ReferencedImageBoxSequence);
  data.Push(std::move(sequence));
  const int film = count + 1;
  if (!RunScript(r, &data, "createbasicfilmbox")) {
    ConsoleSink.Printf("Creating Basic Film Box with %d Image boxes - %s - Film# %d\n",
                       static_cast<int>(boxes), LogText(orientation).c_str(), film);
    if (r.association_number != 0)
      ProgressSink.Printf(
          "Process=%d, Type='createbasicfilmbox', Nbox=%d, Orientation='%s', Film=%d\n",
          r.association_number, static_cast<int>(boxes), LogText(orientation).c_str(), film);
    Dump(data);
  }
  ++tarvo::Statistics().CreateBasicFilmBox;
  const UID instance(uid);
  return CFBRSP().Write(&r.pdu, &r.command, &instance, status::kSuccess, &data);
}

bool ServeFilmBox(Request& r) {
  DICOMDataObject data;
  if (CFBRQ().Read(&r.command, &r.pdu, &data)) return ServeFilmBoxCreate(r, data);
  if (auto done = ServeAction<AFBRQ, AFBRSP>(r, kPrintFilmBox, data)) return *done;
  if (auto done = ServeSet<SFBRQ, SFBRSP>(r, kSetFilmBox, data)) return *done;
  if (auto done = ServeDelete<DFBRQ, DFBRSP>(r, kDeleteFilmBox)) {
    ForgetFilmBox(r.state, r.command.GetString(tag::RequestedSOPInstanceUID, kTextLimit));
    return *done;
  }
  return false;
}

// ---- Image boxes ----

// Labels the image with the transfer syntax its pixel data is in, whatever the peer's item
// says: native pixels (or none) are written as explicit VR little endian; encapsulated pixels
// keep the compressed syntax the item names. False for encapsulated pixels without one.
bool LabelTransferSyntax(DICOMDataObject& item) {
  const VR* pixels = item.GetVR(tag::PixelData);
  if (!pixels || !pixels->SQObjectArray) {
    item.DeleteVR(tag::TransferSyntaxUID);
    item.Push(VR::Text(tag::TransferSyntaxUID.group, tag::TransferSyntaxUID.element,
                       kExplicitLittleEndianUID, vrtype::UI, '\0'));
    return true;
  }
  std::string named = item.GetString(tag::TransferSyntaxUID, kTextLimit);
  while (!named.empty() && named.back() == ' ') named.pop_back();
  return FindTransferSyntax(named) && named != kImplicitLittleEndianUID &&
         named != kExplicitLittleEndianUID && named != kExplicitBigEndianUID;
}

// Writes the image of an image box to `file`; the status of the answer.
std::uint16_t WriteImageFile(Request& r, DICOMDataObject& item, const std::string& file) {
  if (!LabelTransferSyntax(item)) {
    ConsoleSink.Printf(
        "***Print: encapsulated pixel data without a compressed transfer syntax; %s not "
        "written\n",
        file.c_str());
    return status::kInvalidAttributeValue;
  }
  if (!WriteDICOMFile(r.pdu, file, kFileModePart10, &item, platform::FileSync::kUnsynced)) {
    ConsoleSink.Printf("***Print: could not write the printed image %s\n", file.c_str());
    return status::kProcessingFailure;
  }
  ConsoleSink.Printf("Print file: %s\n", file.c_str());
  if (r.association_number != 0)
    ProgressSink.Printf("Process=%d, Type='printfile', File='%s'\n", r.association_number,
                        file.c_str());
  return status::kSuccess;
}

// The file an image box's image goes to; nullopt, with the status of the refusal (after a "***"
// line), when the request names no SOP instance UID that can be a file name or an image box
// that no film box of this association handed out.
std::optional<std::string> ImageFileName(const Request& r, std::uint16_t& refusal) {
  refusal = status::kInvalidInstanceUID;
  const VR* requested = r.command.GetVR(tag::RequestedSOPInstanceUID);
  if (!requested || !requested->Data) {
    ConsoleSink.Printf("***Print: image box without a SOP instance UID; no file written\n");
    return std::nullopt;
  }
  const std::string_view value = requested->text().substr(0, kTextLimit);
  const std::optional<std::string> uid = PrintFileUID(value);
  if (!uid) {
    ConsoleSink.Printf("***Print: image box SOP instance UID is no UID; no file written: %s\n",
                       std::string(value.substr(0, value.find('\0'))).c_str());
    return std::nullopt;
  }
  if (!HandedOut(r.state, *uid)) {
    ConsoleSink.Printf(
        "***Print: image box %s was not made by a film box of this association; no file "
        "written\n",
        uid->c_str());
    refusal = status::kNoSuchInstance;
    return std::nullopt;
  }
  const std::string mag0 = tarvo::MAG0Folder();
  if (mag0.empty()) {
    ConsoleSink.Printf("***Print: no MAG0 device; image box %s not written\n", uid->c_str());
    return std::nullopt;
  }
  const std::string folder = mag0 + "printer_files";
  (void)platform::MakeFolders(folder);  // a failure shows when the file is written
  return folder + "/" + *uid + ".dcm";
}

bool ServeImageBox(Request& r, bool color) {
  DICOMDataObject data;
  const bool read =
      color ? SBCIBRQ().Read(&r.command, &r.pdu, &data) : SBGIBRQ().Read(&r.command, &r.pdu, &data);
  if (!read) return false;
  Dump(data);
  std::uint16_t refusal = status::kSuccess;
  const std::optional<std::string> file = ImageFileName(r, refusal);
  std::uint16_t answer = file ? status::kSuccess : refusal;
  VR* sequence =
      data.GetVR(color ? printtag::BasicColorImageSequence : printtag::BasicGrayscaleImageSequence);
  if (file && sequence && sequence->SQObjectArray && sequence->SQObjectArray->Count > 0) {
    DICOMDataObject* item = sequence->SQObjectArray->Get(0);
    if (!RunScript(r, &data, *file)) answer = WriteImageFile(r, *item, *file);
  }
  ++(color ? tarvo::Statistics().SetBasicColorImageBox
           : tarvo::Statistics().SetBasicGrayScaleImageBox);
  data.Reset();
  return color ? SBCIBRRSP().Write(&r.pdu, &r.command, nullptr, answer)
               : SBGIBRRSP().Write(&r.pdu, &r.command, nullptr, answer);
}

}  // namespace

bool PrintSCP(PDU_Service& association, DICOMCommandObject& command, PrintState& state,
              int association_number, const std::string& script) {
  const std::optional<PrintClass> kind = SelectClass(command);
  if (!kind) return false;
  Request r{association, command, state, association_number, script};
  switch (*kind) {
    case PrintClass::kPrinter:
      return ServePrinterGet(r) || ServePrinterEvent(r);
    case PrintClass::kFilmSession:
      return ServeFilmSession(r);
    case PrintClass::kFilmBox:
      return ServeFilmBox(r);
    case PrintClass::kGrayscaleImageBox:
      return ServeImageBox(r, false);
    case PrintClass::kColorImageBox:
      return ServeImageBox(r, true);
  }
  return false;
}

int FilmCount() { return film_counter.load(); }

bool HandedOut(const PrintState& state, std::string_view uid) {
  // The last four numbers of an image box UID say which film box and place it is.
  int numbers[4] = {};
  std::string_view rest = uid;
  for (int i = 3; i >= 0; --i) {
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view part = rest.substr(dot + 1);
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), numbers[i]);
    if (error != std::errc() || end != part.data() + part.size() || part.empty()) return false;
    rest = rest.substr(0, dot);
  }
  const auto [count, columns, rows, index] = numbers;
  for (const CreatedFilmBox& box : state.film_boxes)
    if (box.count == count && box.columns == columns && box.rows == rows && index >= 0 &&
        static_cast<std::int64_t>(index) < static_cast<std::int64_t>(columns) * rows &&
        ImageBoxUID(box.uid, count, columns, rows, index) == uid)
      return true;
  return false;
}

std::string ImageBoxUID(std::string_view film_box, int count, int columns, int rows, int index) {
  const std::string suffix = "." + std::to_string(count) + "." + std::to_string(columns) + "." +
                             std::to_string(rows) + "." + std::to_string(index);
  std::size_t keep = film_box.size() > 50 && film_box[50] == '.' ? 50 : 51;
  keep = std::min({keep, film_box.size(),
                   UID::kMaxLength - std::min<std::size_t>(suffix.size(), UID::kMaxLength)});
  std::string_view head = film_box.substr(0, keep);
  while (!head.empty() && head.back() == '.') head.remove_suffix(1);
  return std::string(head) + suffix;
}

DisplayFormat ParseDisplayFormat(std::string_view value) {
  const auto slash = value.find('\\');
  const auto comma = value.find(',');
  if (slash == std::string_view::npos || comma == std::string_view::npos) return {};
  return {ParseNumber(value.substr(slash + 1)), ParseNumber(value.substr(comma + 1))};
}

std::optional<std::string> PrintFileUID(std::string_view value) {
  // The value as stored: a zero byte ends it; one pad before the end is dropped.
  const auto end = value.find('\0');
  if (end != std::string_view::npos)
    value = value.substr(0, end);
  else if (!value.empty() && value.back() == ' ')
    value.remove_suffix(1);
  if (value.empty() || value.find_first_not_of("0123456789.") != std::string_view::npos)
    return std::nullopt;
  return std::string(value);
}

}  // namespace tarvo::printmgmt
