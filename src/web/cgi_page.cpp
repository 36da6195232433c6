#include "web/cgi_page.h"

#include <algorithm>
#include <cctype>

#include "database/layout.h"
#include "database/sql_condition.h"
#include "database/sql_text.h"
#include "lua/state.h"
#include "runtime/config.h"
#include "runtime/settings.h"
#include "runtime/text.h"
#include "web/cgi_output.h"
#include "web/client.h"
#include "web/escape.h"
#include "web/markup_answer.h"

namespace tarvo::web {
namespace {

// The site that the request came to, for absolute links back to it: the scheme, the host and
// the port unless it is the scheme's own. Values the web server took from the request's Host
// header that are no host name, address or port are left out rather than put into a link.
std::string SiteAddress(const CgiEnvironment& env) {
  const std::string_view https = env.https ? env.https : "";
  const bool secure = !https.empty() && !text::EqualsNoCase(https, "off");
  std::string host = env.server_name ? env.server_name : "";
  const bool host_ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
           c == '[' || c == ']' || c == '_';
  });
  if (!host_ok) host.clear();
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const std::string_view port = env.server_port ? env.server_port : "";
  const bool port_ok =
      !port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::string site = (secure ? "https://" : "http://") + host;
  if (port_ok && !host.empty() && port != (secure ? "443" : "80")) site += ":" + std::string(port);
  return site;
}

SqlDialect ConfiguredDialect() {
  if (GetMainIniInt("SqLite", "0")) return SqlDialect::kSqlite;
  if (GetMainIniInt("Mysql", "0")) return SqlDialect::kMySql;
  if (GetMainIniInt("Postgres", "0")) return SqlDialect::kPostgres;
  return SqlDialect::kSqlServer;
}

std::string WithEncodedBlanks(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ' ')
      out += "%20";
    else
      out += c;
  }
  return out;
}

const DBENTRY* LayoutForTable(std::string_view db) {
  if (text::EqualsNoCase(db, "dicompatients")) return PatientLayout;
  if (text::EqualsNoCase(db, "dicomstudies")) return StudyLayout;
  if (text::EqualsNoCase(db, "dicomseries")) return SeriesLayout;
  if (text::EqualsNoCase(db, "dicomimages")) return ImageLayout;
  return WorkListLayout;
}

}  // namespace

std::string PageIni(std::string_view section, std::string_view key, std::string_view fallback,
                    std::size_t size) {
  return GetIniString(section, key, fallback, ConfigFile(), size);
}

bool SplicesSafely(std::string_view value, std::string_view separators) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || separators.find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool IsObjectValue(std::string_view value) {
  const std::size_t colon = value.rfind(':');
  return SplicesSafely(value) && value.find('\\') == std::string_view::npos &&
         colon != std::string_view::npos && colon + 1 < value.size();
}

std::optional<std::string> ArchiveValueRefusal(std::string_view object, std::string_view level) {
  if (!SplicesSafely(object)) return "a value holds a separator or a control character";
  const std::size_t colon = object.rfind(':');
  const std::string_view uid = colon == std::string_view::npos ? object : object.substr(colon + 1);
  if (text::Trim(uid).empty()) return "no " + std::string(level) + " is named";
  if (uid.find_first_of("*?\\/") != std::string_view::npos)
    return "a UID with a wildcard or a folder separator names no one " + std::string(level);
  return std::nullopt;
}

std::string SqlLiteralText(std::string_view value) { return "'" + SqlLiteralBody(value) + "'"; }

std::optional<std::string> SendableCondition(std::string_view condition) {
  if (condition.empty()) return std::string();
  if (!SplicesSafely(condition, "|")) return std::nullopt;
  if (!ReadSqlCondition(condition, ConfiguredDialect(), CurrentSqlTextFlags())) return std::nullopt;
  return std::string(condition);
}

CgiPage::CgiPage(const CgiEnvironment& environment)
    : env(environment), request(environment.query, environment.content_length, environment.input) {}

void CgiPage::Line(std::string_view text) const { PageLine(env.output, text); }

void CgiPage::Write(std::string_view bytes) const {
  std::fwrite(bytes.data(), 1, bytes.size(), env.output);
}

void CgiPage::Frame(const FrameOptions& options) const {
  Line(options.cache_control ? "Content-type: text/html\nCache-Control: no-cache\n"
                             : "Content-type: text/html\n");
  const std::string version = EscapeHtml(lua::VersionText());
  Line("<HEAD><TITLE>Pinewood DICOM server - version " + version + "</TITLE></HEAD>");
  Line("<BODY BGCOLOR='CFDFCF'>");
  Line(options.welcome ? "<H1>Welcome to the Pinewood DICOM server - version " + version + "</H1>"
                       : "<H2>Pinewood DICOM server - version " + version + "</H2>");
}

std::string CgiPage::ProgramName() const { return "tarvo" + EscapeUrlPart(env.extension); }

std::string CgiPage::Link(std::string_view own) const {
  return ProgramName() + "?" + link_params + std::string(own);
}

void CgiPage::HiddenServerInputs() const {
  Line("<INPUT NAME=port    TYPE=HIDDEN VALUE=" + EscapeAttributeValue(port) + ">");
  Line("<INPUT NAME=address TYPE=HIDDEN VALUE=" + EscapeAttributeValue(address) + ">");
}

std::optional<std::string> CgiPage::Ask(std::string_view command, const std::string* upload,
                                        std::string* refusal) const {
  if (!env.ask_server) return std::nullopt;
  return env.ask_server(ServerRequest{address, port, command, upload, refusal});
}

void CgiPage::WriteAnswer(std::string_view command, std::string_view format) const {
  if (const auto answer = Ask(command)) Write(ShownAnswer(*answer, format));
}

void CgiPage::AddMatch(std::string_view column, const std::string& value) {
  if (value.empty()) return;
  if (!query.empty()) query += " and ";
  query += std::string(column) + " like " + SqlLiteralText("%" + value + "%");
}

void CgiPage::ReadSettingsAndValues() {
  const std::string main = MainSection();
  read_only = GetIniInt(main, "WEBReadOnly", "1", ConfigFile()) != 0;
  push = GetIniInt(main, "WEBPush", "1", ConfigFile()) != 0;
  const std::string site = SiteAddress(env);
  script_address = PageIni(main, "WEBScriptAddress", site + "/cgi-bin/tarvo" + env.extension);
  mag0_address = PageIni(main, "WEBMAG0Address", site + "/mag0");
  const std::string server_for = PageIni(main, "WebServerFor", "127.0.0.1");
  address = PageIni("webdefaults", "address", server_for);
  // The web root: the script address without its folder and name.
  auto cut = script_address.rfind('/');
  if (cut != std::string::npos && cut > 0) cut = script_address.rfind('/', cut - 1);
  code_base =
      PageIni(main, "WebCodeBase",
              cut == std::string::npos ? script_address : script_address.substr(0, cut + 1));

  if (!PageIni("DefaultPage", "line0", "", 512).empty() ||
      !PageIni("DefaultPage", "source", "", 512).empty()) {
    page_name = "DefaultPage";
  }
  any_page = !PageIni("AnyPage", "line0", "", 512).empty() ||
             !PageIni("AnyPage", "source", "", 512).empty();
  any_page_exceptions = "," + PageIni("AnyPage", "exceptions", "", 512) + ",";

  const auto settings = CurrentSettings();
  port = request.Param("port", PageIni("webdefaults", "port", settings->TCPPort));
  address = request.Param("address", address);

  mode = request.Param("mode");
  if (any_page && any_page_exceptions.find("," + mode + ",") == std::string::npos) {
    mode = page_name = "AnyPage";
  }

  query = request.Param("query");
  slice = request.Param("slice");
  series = request.Param("series");
  study = request.Param("study");
  db = request.Param("db");
  lw = request.Param("lw", "0/0");
  source = request.Param("source", "(local)");
  dest = request.Param("dest");
  key = request.Param("key");
  script = request.Param("script");
  size = request.Param("size", PageIni("webdefaults", "size", "512"));
  dsize = request.Param("dsize", PageIni("webdefaults", "dsize", "0"));
  compress = request.Param("compress", PageIni("webdefaults", "compress", "n4"));
  iconsize = request.Param("iconsize", PageIni("webdefaults", "iconsize", "48"));
  graphic = request.Param("graphic", PageIni("webdefaults", "graphic", "bmp", 32));
  viewer = request.Param("viewer", PageIni("webdefaults", "viewer", "seriesviewer", 128));
  studyviewer = PageIni("webdefaults", "studyviewer", "", 128);
  slice_encoded = WithEncodedBlanks(slice);
  series_encoded = WithEncodedBlanks(series);
  study_encoded = WithEncodedBlanks(study);

  patientidmatch = request.Param("patientidmatch");
  patientnamematch = request.Param("patientnamematch");
  studydatematch = request.Param("studydatematch");
  startdatematch = request.Param("startdatematch");
  AddMatch("PatientID", patientidmatch);
  AddMatch("PatientNam", patientnamematch);
  AddMatch("StudyDate", studydatematch);
  AddMatch("StartDate", startdatematch);

  link_params = "port=" + EscapeUrlPart(port) + "&address=" + EscapeUrlPart(address);
  layout = LayoutForTable(db);
}

}  // namespace tarvo::web
