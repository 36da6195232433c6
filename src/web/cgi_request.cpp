#include "web/cgi_request.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "runtime/temp_file.h"

namespace tarvo::web {

namespace {

constexpr std::size_t kMaxContentLength = INT32_MAX;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file name's extension as it enters command texts: the '.' and the letters and digits
// that follow it.
std::string SafeExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string out = ".";
  for (const char c : name.substr(dot + 1)) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out += c;
  }
  return out;
}

}  // namespace

std::size_t ContentLengthValue(const char* content_length) {
  if (!content_length || !*content_length) return 0;
  std::size_t value = 0;
  for (const char* p = content_length; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<std::size_t>(*p - '0');
    if (value > kMaxContentLength) return 0;
  }
  return value;
}

std::string DecodeParamValue(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && text[i] != '&' && out.size() < kMaxParamValue) {
    const char c = text[i++];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      int value = 0;
      bool number_ended = false;
      for (int taken = 0; taken < 2 && i < text.size(); ++taken) {
        const char h = text[i++];
        if (number_ended || h == ' ') continue;
        const int digit = HexDigit(h);
        if (digit < 0) {
          number_ended = true;
        } else {
          value = value * 16 + digit;
        }
      }
      if (value == 0) break;
      out += static_cast<char>(value);
    } else {
      out += c;
    }
  }
  return out;
}

CgiRequest::CgiRequest(std::string query, const char* content_length, std::FILE* input)
    : query_(std::move(query)),
      content_length_(ContentLengthValue(content_length)),
      input_(input) {}

CgiRequest::~CgiRequest() { RemoveUpload(); }

void CgiRequest::RemoveUpload() {
  if (!uploaded_file_.empty()) (void)platform::RemoveFile(uploaded_file_);
  uploaded_file_.clear();
}

void CgiRequest::ReadBody() {
  body_read_ = true;
  if (!input_) return;
  char block[65536];
  while (body_.size() < content_length_) {
    const std::size_t want = std::min(sizeof block, content_length_ - body_.size());
    const std::size_t got = std::fread(block, 1, want, input_);
    if (got == 0) break;
    body_.append(block, got);
  }
  data_ = body_;
  payload_ = body_;
}

void CgiRequest::SaveUpload(std::string_view contents, std::string_view extension) {
  // The full path: pages and scripts hand the name on, to programs in other folders too.
  std::error_code error;
  std::string name = NewTempFile(extension);
  const std::filesystem::path full = std::filesystem::absolute(name, error);
  if (!error) name = full.lexically_normal().string();
  if (platform::ReplaceFile(name, contents, platform::FileSync::kUnsynced)) uploaded_file_ = name;
}

// The file part of a multipart body: its name's line, two more lines, then the contents up to
// the carriage return before the closing boundary line.
void CgiRequest::TakeFilePart() {
  static constexpr std::string_view kFileName = "filename=";
  const auto at = data_.find(kFileName);
  if (at == std::string_view::npos) return;
  const std::string_view rest = data_.substr(at + kFileName.size());
  data_ = data_.substr(0, at);
  std::size_t end_of_name = rest.find('\r');
  if (end_of_name == std::string_view::npos) end_of_name = rest.size();
  std::string_view name = rest.substr(0, end_of_name);
  if (name.ends_with('"')) name.remove_suffix(1);

  std::size_t start = end_of_name;
  for (int lines = 0; lines < 3 && start != std::string_view::npos; ++lines) {
    start = rest.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  std::string_view contents;
  const std::size_t rest_offset = body_.size() - rest.size();
  if (start != std::string_view::npos && body_.size() >= 4) {
    const auto last_return = std::string_view(body_).rfind('\r', body_.size() - 4);
    if (last_return != std::string_view::npos && last_return >= rest_offset + start) {
      contents =
          std::string_view(body_).substr(rest_offset + start, last_return - rest_offset - start);
    }
  }
  payload_ = contents;
  SaveUpload(contents, SafeExtension(name));
}

std::optional<std::string> CgiRequest::FindFormField(std::string_view name) const {
  const std::string header = "name=\"" + std::string(name) + "\"\r\n\r\n";
  const auto at = data_.find(header);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = data_.substr(at + header.size());
  value = value.substr(0, value.find('\r'));
  return DecodeParamValue(value);
}

std::optional<std::string> CgiRequest::FindInQuery(std::string_view name) const {
  const std::string key = std::string(name) + "=";
  if (std::string_view(query_).starts_with(key)) return DecodeParamValue(query_.substr(key.size()));
  const auto at = query_.find("&" + key);
  if (at == std::string::npos) return std::nullopt;
  return DecodeParamValue(std::string_view(query_).substr(at + 1 + key.size()));
}

std::string CgiRequest::Param(std::string_view name, std::string_view fallback) {
  std::optional<std::string> value = Find(name);
  return value ? *value : std::string(fallback);
}

std::optional<std::string> CgiRequest::Find(std::string_view name) {
  if (content_length_ != 0 && !body_read_) ReadBody();
  std::optional<std::string> value;
  if (!payload_.empty() && data_.starts_with('-')) {
    TakeFilePart();
    value = FindFormField(name);
  } else {
    if (uploaded_file_.empty() && !payload_.empty() && !body_.empty()) {
      SaveUpload(body_, body_.starts_with('<') ? ".xml" : ".dat");
    }
    value = FindInQuery(name);
  }
  return value;
}

}  // namespace tarvo::web
