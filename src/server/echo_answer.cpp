#include "server/echo_answer.h"

#include <cstring>
#include <span>
#include <string_view>

#include "platform/files.h"
#include "runtime/log.h"
#include "server/dimse_names.h"

namespace tarvo {
namespace {

std::string DownloadHeader(const std::string& command, std::uint64_t size) {
  const std::string length = std::to_string(size);
  std::string header;
  if (command.starts_with("convert_to_dicom:")) {
    header =
        "Content-type: application/dicom\nContent-Disposition: attachment; "
        "filename=\"file.dcm\"\nContent-length: " +
        length + "\nAccess-Control-Allow-Origin: *\n\n";
  } else if (command.starts_with("export:")) {
    std::string name;
    // The export's name is its first argument: the text up to the first comma.
    const std::string_view arguments = std::string_view(command).substr(7);
    for (const char c : arguments.substr(0, arguments.find(',')))
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && c != '"') name += c;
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
