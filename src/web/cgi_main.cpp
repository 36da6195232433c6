#include "web/cgi_main.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "database/layout.h"
#include "database/sql_text.h"
#include "dicomlib/data/dictionary.h"
#include "lua/state.h"
#include "runtime/acrnema.h"
#include "runtime/config.h"
#include "runtime/settings.h"
#include "runtime/text.h"
#include "web/cgi_output.h"
#include "web/cgi_request.h"
#include "web/escape.h"

namespace tarvo::web {

namespace {

// The configuration beside the program when its path names a folder, else in the working
// folder; the working folder becomes the program's folder.
void ChooseConfiguration(std::string program) {
  for (char& c : program) {
    if (c == '\\') c = '/';
  }
  std::error_code error;
  const auto slash = program.rfind('/');
  if (slash != std::string::npos) {
    const std::string folder = slash == 0 ? "/" : program.substr(0, slash);
    std::filesystem::current_path(folder, error);
  }
  std::string base = std::filesystem::current_path(error).string();
  if (!base.ends_with('/')) base += '/';
  SetBaseDir(base);
  SetConfigFile(base + "dicom.ini");
}

SqlDialect ConfiguredDialect() {
  if (GetMainIniInt("SqLite", "0")) return SqlDialect::kSqlite;
  if (GetMainIniInt("Mysql", "0")) return SqlDialect::kMySql;
  if (GetMainIniInt("Postgres", "0")) return SqlDialect::kPostgres;
  return SqlDialect::kSqlServer;
}

std::string Ini(std::string_view section, std::string_view key, std::string_view fallback,
                std::size_t size = 256) {
  return GetIniString(section, key, fallback, ConfigFile(), size);
}

class Page {
 public:
  explicit Page(const CgiEnvironment& env)
      : env_(env), request_(env.query, env.content_length, env.input) {}

  int Serve();

 private:
  void Line(std::string_view text) { PageLine(env_.output, text); }
  std::string Link(std::string_view own) const;
  void Frame(bool cache_control, bool welcome);
  void ServerAnswer(std::string_view command);
  void ReadValues();
  void AddMatch(std::string_view column, const std::string& value);
  void TopPage();
  void HiddenServerInputs();

  const CgiEnvironment& env_;
  CgiRequest request_;
  std::string page_name_;
  std::string mode_;
  std::string any_page_exceptions_;
  bool any_page_ = false;
  std::string code_base_;
  std::string port_, address_, link_params_;
  std::string query_, key_, source_;
};

std::string Page::Link(std::string_view own) const {
  return "tarvo" + EscapeUrlPart(env_.extension) + "?" + link_params_ + std::string(own);
}

void Page::Frame(bool cache_control, bool welcome) {
  Line(cache_control ? "Content-type: text/html\nCache-Control: no-cache\n"
                     : "Content-type: text/html\n");
  const std::string version = EscapeHtml(lua::VersionText());
  Line("<HEAD><TITLE>Pinewood DICOM server - version " + version + "</TITLE></HEAD>");
  Line("<BODY BGCOLOR='CFDFCF'>");
  Line(welcome ? "<H1>Welcome to the Pinewood DICOM server - version " + version + "</H1>"
               : "<H2>Pinewood DICOM server - version " + version + "</H2>");
}

// A server answer written to the page as it came; nothing when the server does not answer.
void Page::ServerAnswer(std::string_view command) {
  if (!env_.ask_server) return;
  const auto answer = env_.ask_server(address_, port_, command);
  if (answer) std::fwrite(answer->data(), 1, answer->size(), env_.output);
}

void Page::AddMatch(std::string_view column, const std::string& value) {
  if (value.empty()) return;
  if (!query_.empty()) query_ += " and ";
  query_ += std::string(column) + " like " +
            QuoteSqlLiteral("%" + value + "%", ConfiguredDialect(), CurrentSqlTextFlags());
}

void Page::ReadValues() {
  query_ = request_.Param("query");
  key_ = request_.Param("key");
  source_ = request_.Param("source", "(local)");
  AddMatch("PatientID", request_.Param("patientidmatch"));
  AddMatch("PatientNam", request_.Param("patientnamematch"));
  AddMatch("StudyDate", request_.Param("studydatematch"));
  AddMatch("StartDate", request_.Param("startdatematch"));
  link_params_ = "port=" + EscapeUrlPart(port_) + "&address=" + EscapeUrlPart(address_);
}

void Page::HiddenServerInputs() {
  Line("<INPUT NAME=port    TYPE=HIDDEN VALUE=" + EscapeAttributeValue(port_) + ">");
  Line("<INPUT NAME=address TYPE=HIDDEN VALUE=" + EscapeAttributeValue(address_) + ">");
}

void Page::TopPage() {
  Frame(false, true);
  const std::string action = "<FORM ACTION=\"tarvo" + EscapeHtml(env_.extension) + "\">";
  const std::string key_input =
      "<INPUT NAME=key     TYPE=HIDDEN VALUE=" + EscapeAttributeValue(key_) + ">";
  Line("<IMG SRC='" + EscapeHtml(code_base_) +
       "pinewood.jpg' ALT='Developed in the Pinewood project'>");
  Line("<HR>");
  Line("<PRE>");
  ServerAnswer("display_status:");
  Line("</PRE>");
  Line("<HR>");
  Line("<table>");
  Line("<tr>");
  struct LocalForm {
    const char* mode;
    bool key;
    const char* caption;
    const char* date;
  };
  static constexpr LocalForm kForms[] = {
      {"querypatients", true, "List local patients", nullptr},
      {"querystudies", true, "List local studies",
       "<td>Date: <INPUT NAME=studydatematch TYPE=Text VALUE=>"},
      {"queryworklist", false, "List local worklist",
       "<td>Date: <INPUT NAME=startdatematch TYPE=Text VALUE=>"},
  };
  bool first = true;
  for (const auto& form : kForms) {
    if (!first) Line("<tr>");
    first = false;
    Line(action);
    Line(std::string("<INPUT NAME=mode    TYPE=HIDDEN VALUE=") + form.mode + ">");
    HiddenServerInputs();
    if (form.key) Line(key_input);
    Line(std::string("<td>") + form.caption);
    Line("<td>Patient ID: <INPUT NAME=patientidmatch TYPE=Text VALUE=>");
    Line("<td>Name: <INPUT NAME=patientnamematch TYPE=Text VALUE=>");
    Line(form.date ? form.date : "<td>");
    Line("<td><INPUT TYPE=SUBMIT VALUE=Go>");
    Line("</FORM>");
    Line("</tr>");
  }
  Line("<tr>");
  Line(action);
  Line("<td>Find ");
  Line("<select name=mode>");
  Line("  <option value='patientfinder'>Patient</option>");
  Line("  <option value='studyfinder'>Study</option>");
  Line("  <option value='seriesfinder'>Series</option>");
  Line("</select>");
  Line("<td>on server");
  Line("<select name=dest>");
  ServerAnswer("get_amaps:<option value='%s'>%0.0s%0.0s%0.0s%s</option>");
  Line("</select>");
  HiddenServerInputs();
  Line("<INPUT NAME=source  TYPE=HIDDEN VALUE=" + EscapeAttributeValue(source_) + ">");
  Line("<INPUT NAME=dest    TYPE=HIDDEN VALUE=" + EscapeAttributeValue(request_.Param("dest")) +
       ">");
  Line(key_input);
  Line("<td>Search: <INPUT NAME=query TYPE=Text VALUE=>");
  Line("<td><td><INPUT TYPE=SUBMIT VALUE=Go>");
  Line("</FORM>");
  Line("</tr>");
  Line("</table>");
  Line("<FORM ACTION=\"tarvo" + EscapeHtml(env_.extension) +
       "\" METHOD=POST ENCTYPE=\"multipart/form-data\">");
  Line("<INPUT NAME=mode    TYPE=HIDDEN VALUE=addlocalfile>");
  HiddenServerInputs();
  Line(
      "Upload file to enter into server (dcm/v2/HL7/zip/7z/gz/tar): <INPUT NAME=filetoupload "
      "SIZE=40 TYPE=file VALUE=>");
  Line("<INPUT TYPE=SUBMIT VALUE=Go>");
  Line("</FORM>");
  Line("<HR>");
  for (const auto& [mode, text] : std::vector<std::pair<const char*, const char*>>{
           {"showconfig", "Show server configuration"},
           {"showsops", "Show server accepted SOPs"},
           {"showdb", "Show database layout"},
           {"showdictionary", "Show DICOM dictionary (Long!)"}}) {
    Line("<BR><A HREF=\"" + EscapeHtml(Link(std::string("&mode=") + mode)) + "\">" + text + "</A>");
  }
  Line("</BODY>");
}

int Page::Serve() {
  ChooseConfiguration(env_.program);
  if (request_.Param("requestType") == "WADO") return 0;  // WADO requests are not served yet

  ReadMainConfig();
  LoadKFactorFile(InBaseDir("dicom.sql"));
  const std::string dictionary = GetMainIni("Dictionary", "", 64);
  if (!dictionary.empty()) {
    GlobalDictionary.LoadDictionary(InBaseDir(dictionary).c_str());
    LoadACRNemaMap();
  }

  const std::string main = MainSection();
  const std::string host = env_.server_name ? env_.server_name : "";
  const std::string script_address =
      Ini(main, "WEBScriptAddress", "http://" + host + "/cgi-bin/tarvo" + env_.extension);
  const std::string server_for = Ini(main, "WebServerFor", "127.0.0.1");
  address_ = Ini("webdefaults", "address", server_for);
  // The web root: the script address without its folder and name.
  auto cut = script_address.rfind('/');
  if (cut != std::string::npos && cut > 0) cut = script_address.rfind('/', cut - 1);
  code_base_ = Ini(main, "WebCodeBase",
                   cut == std::string::npos ? script_address : script_address.substr(0, cut + 1));

  if (!Ini("DefaultPage", "line0", "", 512).empty() ||
      !Ini("DefaultPage", "source", "", 512).empty()) {
    page_name_ = "DefaultPage";
  }
  any_page_ =
      !Ini("AnyPage", "line0", "", 512).empty() || !Ini("AnyPage", "source", "", 512).empty();
  any_page_exceptions_ = "," + Ini("AnyPage", "exceptions", "", 512) + ",";

  const auto settings = CurrentSettings();
  port_ = request_.Param("port", Ini("webdefaults", "port", settings->TCPPort));
  address_ = request_.Param("address", address_);

  mode_ = request_.Param("mode");
  if (any_page_ && any_page_exceptions_.find("," + mode_ + ",") == std::string::npos) {
    mode_ = page_name_ = "AnyPage";
  }
  ReadValues();

  if ((mode_.empty() && page_name_.empty()) || mode_ == "top") {
    TopPage();
    return 0;
  }
  // The other built-in pages and the configurable pages are not served yet: like a mode
  // without a page, they write nothing.
  return 0;
}

}  // namespace

int RunCgiRequest(const CgiEnvironment& env) {
  Page page(env);
  const int code = page.Serve();
  std::fflush(env.output);
  return code;
}

}  // namespace tarvo::web
