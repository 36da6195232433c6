/*
 * Turns a server's answer into an HTTP response whose header is written here. StreamResponse looks
 * up the row of the wanted kind in kKinds, splits the answer at its first blank line, and lets the
 * body through only after the content type, the length for downloads and the signature have passed
 * in that order. A failed check gives no response at all, and the two functions at the end supply
 * texts for a misfit or an empty answer. Nothing is kept between calls.
 */
#include "web/stream_answer.h"

#include <array>
#include <charconv>

#include "runtime/text.h"

namespace tarvo::web {
namespace {

// One row per StreamKind: what the answer must look like and which header lines replace its own. A
// new kind needs a row here, or StreamResponse returns nothing for it.
struct Kind {
  StreamKind kind;
  std::string_view content_type;
  std::string_view header;  // the program's own header lines after the content type
  bool (*fits)(std::string_view body);
  bool length_given;  // a download: the answer's header gives the body's length
};

bool IsGif(std::string_view body) {
  return body.starts_with("GIF87a") || body.starts_with("GIF89a");
}
bool IsBmp(std::string_view body) { return body.starts_with("BM"); }
bool IsJpeg(std::string_view body) { return body.starts_with("\xFF\xD8\xFF"); }
// A DICOM file has a 128-byte preamble and then "DICM", hence at least 132 bytes. The size test
// comes first because substr throws when its start lies past the end.
bool IsDicom(std::string_view body) { return body.size() >= 132 && body.substr(128, 4) == "DICM"; }
// The second signature is the end record that a zip file without entries starts with.
bool IsZip(std::string_view body) {
  return body.starts_with(std::string_view("PK\x03\x04", 4)) ||
         body.starts_with(std::string_view("PK\x05\x06", 4));
}
// Plain text has no signature, so a list is checked by its content type alone.
bool IsAnything(std::string_view) { return true; }

constexpr std::string_view kOrigin = "Access-Control-Allow-Origin: *\n";

constexpr std::array kKinds = {
    Kind{StreamKind::kGif, "image/gif", "", &IsGif, false},
    Kind{StreamKind::kBmp, "image/bmp", "", &IsBmp, false},
    Kind{StreamKind::kJpeg, "image/jpeg", "", &IsJpeg, false},
    Kind{StreamKind::kDicom, "application/dicom",
         "Content-Disposition: attachment; filename=\"file.dcm\"\n", &IsDicom, true},
    Kind{StreamKind::kZip, "application/zip", "", &IsZip, true},
    Kind{StreamKind::kList, "text/plain", "", &IsAnything, false},
};

// The value of the header line `name` (any case) in `header`, none when it has no such line.
std::optional<std::string_view> HeaderValue(std::string_view header, std::string_view name) {
  // Takes one line off the front in each round, so the loop ends, and a last line without a
  // newline is still read. The first line with the name wins. The result is a view into the header
  // and lives no longer than the answer.
  while (!header.empty()) {
    const std::size_t end = header.find('\n');
    std::string_view line = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !text::EqualsNoCase(line.substr(0, colon), name))
      continue;
    return text::Trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

// Drops what could end the quoted file name or begin a new header line. The cast keeps bytes from
// 0x80 up, which as signed char would be negative and fall below 0x20.
std::string FileNameOf(std::string_view name) {
  std::string out;
  for (const char c : name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && c != '"' && c != '\\') out += c;
  return out;
}

}  // namespace

std::optional<StreamKind> ImageKind(std::string_view graphic) {
  if (graphic == "gif") return StreamKind::kGif;
  if (graphic == "bmp") return StreamKind::kBmp;
  if (graphic == "jpg") return StreamKind::kJpeg;
  return std::nullopt;
}

std::optional<std::string> StreamResponse(StreamKind kind, std::string_view answer,
                                          std::string_view download_name) {
  const Kind* found = nullptr;
  for (const Kind& k : kKinds)
    if (k.kind == kind) found = &k;
  if (!found) return std::nullopt;
  // The first newline stays with the header, so its last line is complete. For "Content-type:
  // image/gif", a blank line and a GIF, end is 23, the header 24 bytes long, and the body starts
  // at 25.
  const std::size_t end = answer.find("\n\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view header = answer.substr(0, end + 1);
  std::string_view body = answer.substr(end + 2);
  const auto type = HeaderValue(header, "Content-type");
  if (!type || !text::EqualsNoCase(*type, found->content_type)) return std::nullopt;
  if (found->length_given) {
    // The answer's pad byte, when its length is odd, is no part of the file.
    const auto length_text = HeaderValue(header, "Content-length");
    std::size_t length = 0;
    // Refuses a download whose length is absent, not a number, or larger than the body that
    // arrived, as with an answer cut short. A length of 7 with 8 bytes present is accepted and
    // drops the last byte.
    if (!length_text ||
        std::from_chars(length_text->data(), length_text->data() + length_text->size(), length)
                .ec != std::errc() ||
        length > body.size())
      return std::nullopt;
    body = body.substr(0, length);
  }
  // Runs after the cut, so the signature must lie within the stated length.
  if (!found->fits(body)) return std::nullopt;

  std::string out = "Content-type: " + std::string(found->content_type) + "\n";
  out += found->header;
  // The zip's name comes from the caller and so cannot stand in the table, unlike the fixed name
  // of a DICOM file.
  if (kind == StreamKind::kZip)
    out += "Content-Disposition: attachment; filename=\"" + FileNameOf(download_name) + ".zip\"\n";
  if (found->length_given) {
    out += "Content-length: " + std::to_string(body.size()) + "\n";
    out += kOrigin;
  }
  out += "\n";
  out += body;
  return out;
}

std::string MisfitResponse() {
  return "Status: 502 Bad Gateway\nContent-type: text/plain\n\n"
         "The server's answer is not what was asked for; nothing of it is passed on.\n";
}

// The nosniff line keeps browsers from treating the log text as HTML.
std::string NothingStreamedResponse(std::string_view refusal) {
  return "Status: 404 Not Found\nContent-type: text/plain\nX-Content-Type-Options: nosniff\n\n" +
         (refusal.empty() ? std::string("The server sent nothing for this request.\n")
                          : std::string(refusal));
}

}  // namespace tarvo::web
