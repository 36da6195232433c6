// The parameters of one web request: the query text, and a posted body read once from the
// program's input (a multipart upload's form fields and file, or a whole posted document).
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::web {

// A value holds at most this many characters.
inline constexpr std::size_t kMaxParamValue = 511;

// CONTENT_LENGTH as a count: decimal digits only, 0 to 2^31-1; anything else gives 0.
std::size_t ContentLengthValue(const char* content_length);

// The value that starts at `text`, decoded up to the next '&' or the end: '+' gives a blank,
// '%' and up to two hexadecimal digits (blanks among them skipped) give that byte, and a zero
// byte ends the value. At most kMaxParamValue characters.
std::string DecodeParamValue(std::string_view text);

class CgiRequest {
 public:
  // `content_length` is the CONTENT_LENGTH text (null when unset); a body is read from `input`
  // on the first Param call, up to that count or the end of the input.
  CgiRequest(std::string query, const char* content_length, std::FILE* input);
  ~CgiRequest();  // removes the temporary file of an upload or posted body
  CgiRequest(const CgiRequest&) = delete;
  CgiRequest& operator=(const CgiRequest&) = delete;

  // The value of parameter `name`, or `fallback` when it is absent.
  std::string Param(std::string_view name, std::string_view fallback = {});
  // The value of parameter `name`, or nothing when it is absent.
  std::optional<std::string> Find(std::string_view name);

  const std::string& Query() const { return query_; }
  // The full path of the temporary file holding the uploaded file or the posted body; empty
  // when none.
  const std::string& UploadedFile() const { return uploaded_file_; }
  // The posted body as it came (empty when none).
  std::string_view Body() const { return body_; }
  // The uploaded file's contents, or the whole posted body.
  std::string_view Payload() const { return payload_; }
  // Removes the temporary file now (pages that are done with it).
  void RemoveUpload();

 private:
  void ReadBody();
  void TakeFilePart();
  void SaveUpload(std::string_view contents, std::string_view extension);
  std::optional<std::string> FindInQuery(std::string_view name) const;
  std::optional<std::string> FindFormField(std::string_view name) const;

  std::string query_;
  std::size_t content_length_;
  std::FILE* input_;
  bool body_read_ = false;
  std::string body_;
  std::string_view data_;     // the body searched for form fields (cut before the file part)
  std::string_view payload_;  // the file part's contents, or the whole body
  std::string uploaded_file_;
};

}  // namespace tarvo::web
