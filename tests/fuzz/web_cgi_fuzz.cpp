// A web request as the CGI program reads it: the query text and a posted body (form fields, a
// multipart upload, or a whole posted document). The input is the query text, a line end, then
// the body; the first byte of the query chooses whether CONTENT_LENGTH is the body's length,
// shorter, longer, or not a number.
//
// Each parameter is looked up by names from the query and the body and a few fixed ones.
// Besides crashes, checked: a value holds at most the longest a value may, the uploaded file is
// a new file of the temporary folder with an extension of letters and digits only, and it is
// gone once the request is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.h"
#include "runtime/temp_file.h"
#include "sandbox.h"
#include "web/cgi_request.h"

using namespace tarvo;

namespace {

// Names to ask for: the words before '=' of the query, and those in name="..." of the body.
std::vector<std::string> NamesIn(std::string_view query, std::string_view body) {
  std::vector<std::string> names = {"mode", "port", "file", "patientidmatch", ""};
  std::size_t at = 0;
  while (names.size() < 16 && at < query.size()) {
    const std::size_t end = query.find('&', at);
    const std::string_view pair = query.substr(at, end - at);
    names.emplace_back(pair.substr(0, pair.find('=')));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  at = 0;
  while (names.size() < 24) {
    at = body.find("name=\"", at);
    if (at == std::string_view::npos) break;
    at += 6;
    names.emplace_back(body.substr(at, body.find('"', at) - at));
  }
  return names;
}

bool SafeUploadName(const std::string& file) {
  const std::filesystem::path path(file);
  if (path.parent_path().string() + "/" != tarvo::TempFolder()) return false;
  const std::string extension = path.extension().string();
  for (std::size_t i = 1; i < extension.size(); ++i) {
    const char c = extension[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSandbox::Get();
  tarvo::ConsoleSink.Close();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t end = text.find('\n');
  const std::string_view query = text.substr(0, end);
  const std::string_view body = end == std::string_view::npos ? "" : text.substr(end + 1);

  std::string length;
  switch (data[0] & 3) {
    case 0:
      length = std::to_string(body.size());
      break;
    case 1:
      length = std::to_string(body.size() / 2);
      break;
    case 2:
      length = std::to_string(body.size() + 100);
      break;
    default:
      length = std::string(body.substr(0, 12));
      break;
  }
  std::FILE* input = fmemopen(const_cast<char*>(body.data()), body.size(), "rb");
  if (!input && !body.empty()) return 0;
  std::string upload;
  {
    tarvo::web::CgiRequest request{std::string(query), (data[0] & 4) ? nullptr : length.c_str(),
                                   input};
    for (const std::string& name : NamesIn(query, body)) {
      const std::string value = request.Param(name, "fallback");
      Check(value.size() <= tarvo::web::kMaxParamValue || value == "fallback");
    }
    Check(request.Payload().size() <= body.size());
    upload = request.UploadedFile();
    if (!upload.empty()) {
      Check(SafeUploadName(upload));
      Check(std::filesystem::exists(upload));
    }
    if (data[0] & 8) request.RemoveUpload();
  }
  if (!upload.empty()) Check(!std::filesystem::exists(upload));
  if (input) std::fclose(input);
  return 0;
}
