#include "server/echo_answer.h"

#include <string_view>

#include "platform/files.h"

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
    for (const char c : std::string_view(command).substr(7))
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && c != '"') name += c;
    header = "Content-type: application/zip\nContent-Disposition: attachment; filename=\"" + name +
             ".zip\"\nContent-length: " + length + "\nAccess-Control-Allow-Origin: *\n\n";
  }
  // Every header ends in an empty line; a blank before it makes the length even.
  if (header.size() % 2 == 1) header.replace(header.size() - 2, 2, " \n\n");
  return header;
}

}  // namespace

std::optional<std::string> EchoAnswer(const std::string& command, const CommandAnswer& answer,
                                      const std::optional<std::string>& answer_value) {
  if (!answer.file.empty()) {
    std::uint64_t size = platform::FileSize(answer.file).value_or(0);
    std::optional<platform::Bytes> bytes;
    if (size > 0) {
      if (command.starts_with("text/plain") && size % 2 == 1) --size;
      bytes = platform::ReadFilePrefix(answer.file, size);
    }
    platform::RemoveFile(answer.file);
    if (!bytes || bytes->empty()) return std::nullopt;
    std::string value = DownloadHeader(command, bytes->size());
    value.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return value;
  }
  if (answer_value) return answer_value;
  if (!answer.text.empty()) return answer.text;
  return std::nullopt;
}

}  // namespace tarvo
