// WADO requests: a request whose requestType is "WADO" becomes one "wadorequest:" command to the
// configured server, whose answer (header and object, image or dump) is the whole response.
//
// The values go into a comma-separated command and name an object the server loads, so they
// are checked first: UIDs are digits and dots (at most 64), the anonymizer's argument is a plain
// word list, and no other value may hold a separator or a control byte. A refused request sends
// nothing and writes nothing, as when the server does not answer.
#include <string>
#include <string_view>

#include "runtime/config.h"
#include "runtime/settings.h"
#include "web/cgi_page.h"
#include "web/command_call.h"

namespace tarvo::web {
namespace {

constexpr std::size_t kMaxWadoValue = 255;

bool IsUidOrEmpty(std::string_view text) {
  if (text.size() > 64) return false;
  for (const char c : text)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return true;
}

// The anonymizer's parameter: letters, digits, blanks, '.', '_' and '-' only.
bool IsAnonymizerWord(std::string_view text) {
  for (const char c : text) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == ' ' || c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

std::string SlashesForCommas(std::string text) {
  for (char& c : text)
    if (c == ',') c = '/';
  return text;
}

}  // namespace

void ServeWadoRequest(CgiPage& page) {
  CgiRequest& request = page.request;
  const auto value = [&](std::string_view name, std::string_view fallback = {}) {
    std::string text = request.Param(name, fallback);
    if (text.size() > kMaxWadoValue) text.resize(kMaxWadoValue);
    return text;
  };
  const std::string study = value("studyUID"), series = value("seriesUID"),
                    object = value("objectUID"), content_type = value("contentType"),
                    rows = value("rows"), columns = value("columns"),
                    region = SlashesForCommas(value("region")), center = value("windowCenter"),
                    width = value("windowWidth"), frame = value("frameNumber"),
                    syntax = value("transferSyntax"), anonymize = value("anonymize"),
                    annotation = SlashesForCommas(value("annotation")),
                    quality = value("imageQuality");
  // Read as every WADO value is, and not passed on.
  (void)value("charset");
  (void)value("presentationUID");

  // The database layout is not read: the server answers the request, this program only
  // forwards it.
  ReadMainConfig();
  const std::string bridge = value("bridge", PageIni("wadoservers", "bridge", ""));
  // The request's own address and port are not read: WADO goes to the configured server.
  page.address =
      PageIni("webdefaults", "address", PageIni(MainSection(), "WebServerFor", "127.0.0.1"));
  page.port = CurrentSettings()->TCPPort;

  if (!IsUidOrEmpty(study) || !IsUidOrEmpty(series) || !IsUidOrEmpty(object)) return;
  if (anonymize != "yes" && !IsAnonymizerWord(anonymize)) return;
  for (const std::string* text : {&content_type, &region, &syntax, &annotation, &bridge})
    if (!SplicesSafely(*text)) return;

  const std::string levels =
      std::to_string(LeadingNumber(center)) + "/" + std::to_string(LeadingNumber(width)) + "/" +
      std::to_string(LeadingNumber(frame)) + "/" + std::to_string(LeadingNumber(quality));
  const std::string dimensions =
      std::to_string(LeadingNumber(rows)) + "/" + std::to_string(LeadingNumber(columns));
  const std::string command = "wadorequest:" + study + "\\" + series + "\\" + object + "," +
                              levels + "," + dimensions + "," + region + "," + content_type + "," +
                              syntax + "," + anonymize + "," + annotation + "," + bridge;
  if (const auto answer = page.Ask(command)) page.Write(*answer);
}

}  // namespace tarvo::web
