#include "server/echo_answer.h"

#include <cstring>
#include <span>
#include <string_view>

#include "platform/files.h"
#include "runtime/log.h"
#include "server/dimse_names.h"

namespace tarvo {
namespace {

// The download name of an export ("export:PATIENT,STUDY,SERIES,SOP,..."): the patient ID and
// the deepest level named, so that a study's and a series' archive of one patient differ, as
// the web pages name them; control bytes, '"' and '\\' are left out.
std::string ExportFileName(std::string_view arguments) {
  std::string_view fields[4];
  for (std::string_view& field : fields) {
    const std::size_t comma = arguments.find(',');
    field = arguments.substr(0, comma);
    arguments = comma == std::string_view::npos ? std::string_view() : arguments.substr(comma + 1);
  }
  static constexpr std::string_view kLevels[] = {"", "study", "series", "image"};
  std::string name(fields[0]);
  for (int level = 3; level > 0; --level) {
    if (fields[level].empty()) continue;
    name += "_" + std::string(kLevels[level]) + "_" + std::string(fields[level]);
    break;
  }
  std::string out;
  for (const char c : name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && c != '"' && c != '\\') out += c;
  return out;
}

std::string DownloadHeader(const std::string& command, std::uint64_t size) {
  const std::string length = std::to_string(size);
  std::string header;
  if (command.starts_with("convert_to_dicom:")) {
    header =
        "Content-type: application/dicom\nContent-Disposition: attachment; "
        "filename=\"file.dcm\"\nContent-length: " +
        length + "\nAccess-Control-Allow-Origin: *\n\n";
  } else if (command.starts_with("export:")) {
    const std::string name = ExportFileName(std::string_view(command).substr(7));
    header = "Content-type: application/zip\nContent-Disposition: attachment; filename=\"" + name +
             ".zip\"\nContent-length: " + length + "\nAccess-Control-Allow-Origin: *\n\n";
  }
  // Every header ends in an empty line; a blank before it makes the length even.
  if (header.size() % 2 == 1) header.replace(header.size() - 2, 2, " \n\n");
  return header;
}

}  // namespace

std::unique_ptr<VR> EchoAnswer(const std::string& command, const CommandAnswer& answer,
                               const std::optional<std::string>& answer_value) {
  const Tag t = servertag::kAnswer;
  auto text_element = [&](std::string_view text) {
    return VR::Copy(t.group, t.element, std::as_bytes(std::span(text.data(), text.size())));
  };
  if (!answer.file.empty()) {
    std::uint64_t size = platform::FileSize(answer.file).value_or(0);
    if (command.starts_with("text/plain") && size % 2 == 1) --size;
    // One element holds less than 4 GB (the largest even length below the undefined one).
    constexpr std::uint64_t kLargestValue = 0xFFFFFFFE;
    if (size > 0 && DownloadHeader(command, size).size() + size > kLargestValue) {
      ConsoleSink.Printf("*** Answer file of %llu bytes too large for one element: not sent\n",
                         static_cast<unsigned long long>(size));
      platform::RemoveFile(answer.file);
      return nullptr;
    }
    std::optional<platform::Bytes> bytes;
    if (size > 0) bytes = platform::ReadFilePrefix(answer.file, size);
    platform::RemoveFile(answer.file);
    if (!bytes || bytes->empty()) return nullptr;
    const std::string header = DownloadHeader(command, bytes->size());
    // Header and file go into the element's own block at once; an odd total gets a zero pad.
    const std::size_t length = header.size() + bytes->size();
    const std::size_t even = length + (length % 2);
    VR::ValueBuffer value = VR::NewValue(even);
    if (!value) return nullptr;
    std::memcpy(value.get(), header.data(), header.size());
    std::memcpy(value.get() + header.size(), bytes->data(), bytes->size());
    if (even != length) value.get()[length] = std::byte{0};
    return std::make_unique<VR>(t.group, t.element, static_cast<std::uint32_t>(even),
                                value.release(), true);
  }
  if (answer_value) return text_element(*answer_value);
  if (!answer.text.empty()) return text_element(answer.text);
  return nullptr;
}

}  // namespace tarvo
