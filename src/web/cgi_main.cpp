#include "web/cgi_main.h"

#include <array>
#include <filesystem>
#include <memory>
#include <system_error>

#include "database/layout.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/error.h"
#include "lua/main_host.h"
#include "lua/upward.h"
#include "runtime/acrnema.h"
#include "runtime/config.h"
#include "runtime/dicom_error_handler.h"
#include "runtime/settings.h"
#include "runtime/text.h"
#include "web/cgi_page.h"
#include "web/client.h"
#include "web/escape.h"

namespace tarvo::web {

namespace {

// The association that the server commands of this request share.
std::unique_ptr<CommandSession>& RequestSession() {
  static std::unique_ptr<CommandSession> session;
  return session;
}

// The page of the request being served; scripts of the request write to it, read its
// parameters and reach its server.
CgiPage*& ServedPage() {
  static CgiPage* page = nullptr;
  return page;
}

// A script's answer: a last blank or zero byte left out.
std::optional<std::string> ScriptAnswerOf(std::optional<std::string> answer) {
  if (answer) answer = ScriptAnswer(std::move(*answer));
  return answer;
}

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

using PageServer = void (*)(CgiPage&);

// A mode that neither a built-in page nor a page section serves: a short page that says so,
// so that a link to it is not answered with nothing (which web servers report as their own
// failure).
void ServeNoSuchPage(CgiPage& page) {
  page.Line("Status: 404 Not Found\nContent-type: text/html\n");
  page.Line("<HEAD><TITLE>No such page</TITLE></HEAD>");
  page.Line("<BODY>");
  page.Line("<H2>No such page</H2>");
  page.Line("<P>No page serves the mode '" + EscapeHtml(page.request.Param("mode")) +
            "': neither a built-in page nor a section of that name in dicom.ini.");
  page.Line("</BODY>");
}

struct BuiltInPage {
  std::string_view mode;
  PageServer serve;
  bool deletion = false;  // a built-in page only while WEBReadOnly is 0
};

// The built-in pages in the order the modes are compared (exact case). Any other mode is a
// configurable page.
constexpr auto kBuiltInPages = std::to_array<BuiltInPage>({
    {"top", &ServeTopPage},
    {"showconfig", &ServeConfigurationPage},
    {"showsops", &ServeConfigurationPage},
    {"showdb", &ServeConfigurationPage},
    {"showdictionary", &ServeConfigurationPage},
    {"querypatients", &ServeListingPage},
    {"querystudies", &ServeListingPage},
    {"queryseries", &ServeListingPage},
    {"queryimages", &ServeListingPage},
    {"queryallimages", &ServeListingPage},
    {"patientfinder", &ServeListingPage},
    {"studyfinder", &ServeListingPage},
    {"seriesfinder", &ServeListingPage},
    {"imagefinder", &ServeListingPage},
    {"studymover", &ServeTransferPage},
    {"seriesmover", &ServeTransferPage},
    {"movestudy", &ServeTransferPage},
    {"moveseries", &ServeTransferPage},
    {"addlocalfile", &ServeTransferPage},
    {"attachfile", &ServeTransferPage},
    {"studydeleter", &ServeTransferPage, true},
    {"seriesdeleter", &ServeTransferPage, true},
    {"deletestudy", &ServeTransferPage, true},
    {"deleteseries", &ServeTransferPage, true},
    {"queryworklist", &ServeRecordPage},
    {"editrecord", &ServeRecordPage},
    {"addrecord", &ServeRecordPage},
    {"saverecord", &ServeRecordPage},
    {"deleterecord", &ServeRecordPage},
    {"sliceviewer", &ServeImagePage},
    {"headerdump", &ServeImagePage},
    {"slice", &ServeImagePage},
    {"dicom", &ServeImagePage},
    {"zipseries", &ServeImagePage},
    {"zipstudy", &ServeImagePage},
    {"imagelisturls", &ServeImagePage},
    {"imagelisthttp", &ServeImagePage},
    {"imagelistfiles", &ServeImagePage},
    {"noviewer", &ServeImagePage},
    {"serversideviewer", &ServeImagePage},
});

void Serve(CgiPage& page) {
  ChooseConfiguration(page.env.program);
  if (page.request.Param("requestType") == "WADO") {
    ServeWadoRequest(page);
    return;
  }

  ReadMainConfig();
  LoadKFactorFile(InBaseDir("dicom.sql"));
  const std::string dictionary = GetMainIni("Dictionary", "", 64);
  if (!dictionary.empty()) {
    // Read when a page first looks a tag up: most pages never do. Lua pages read and write
    // objects through the main-thread host.
    GlobalDictionary.LoadOnFirstUse(InBaseDir(dictionary));
    GlobalHost().AttachRTC(&GlobalDictionary, false);
    LoadACRNemaMap();
  }
  page.ReadSettingsAndValues();

  if (page.mode.empty() && page.page_name.empty()) {
    ServeTopPage(page);
    return;
  }
  for (const BuiltInPage& entry : kBuiltInPages) {
    if (entry.mode != page.mode) continue;
    if (entry.deletion && page.read_only) break;  // then only a configurable page
    entry.serve(page);
    return;
  }
  if (!ServeConfigurablePage(page)) ServeNoSuchPage(page);
}

// Toolkit reports (a server that cannot be reached, say) go to the web server's error log:
// standard output carries the page alone.
void ReportToErrorLog(std::uint32_t /*level*/, const char* format, std::uint32_t value) {
  const std::string line = "DICOM ERROR " + FormatWithValue(format, value) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::optional<std::string> AskRunningServer(const ServerRequest& request) {
  std::unique_ptr<CommandSession>& session = RequestSession();
  if (!session || session->Address() != request.address || session->Port() != request.port)
    session =
        std::make_unique<CommandSession>(std::string(request.address), std::string(request.port));
  CommandReply reply = session->Send({}, request.command, request.upload);
  if (request.refusal) *request.refusal = reply.refusal;
  return std::move(reply.answer);
}

void InstallScriptCalls() {
  static const bool installed = [] {
    lua::LuaUpward calls;
    calls.send_server_command = [](std::string_view command, const std::string* upload) {
      if (const CgiPage* page = ServedPage()) return ScriptAnswerOf(page->Ask(command, upload));
      return ScriptAnswerOf(SendServerCommand("", command, upload).answer);
    };
    calls.write_web_output = [](std::string_view text, bool html) {
      const std::string out = html ? HtmlAnswer(text) : std::string(text);
      if (const CgiPage* page = ServedPage())
        page->Write(out);
      else
        std::fwrite(out.data(), 1, out.size(), stdout);
    };
    calls.cgi_param = [](std::optional<std::string_view> name, std::string_view fallback) {
      // A script receives at most this much of a value or of the request's data.
      constexpr std::size_t kMaxScriptValue = 999;
      CgiPage* page = ServedPage();
      if (!page) return std::string(fallback);
      if (name) return page->request.Param(*name, fallback).substr(0, kMaxScriptValue);
      const std::string_view data =
          page->request.Body().empty() ? page->request.Query() : page->request.Body();
      return std::string(data.substr(0, kMaxScriptValue));
    };
    lua::SetLuaUpward(std::move(calls));
    return true;
  }();
  (void)installed;
}

int RunCgiRequest(const CgiEnvironment& env) {
  InstallScriptCalls();
  const DicomErrorHandler previous = SetDicomErrorHandler(&ReportToErrorLog);
  {
    CgiPage page(env);
    ServedPage() = &page;
    Serve(page);
    ServedPage() = nullptr;
  }
  RequestSession().reset();
  std::fflush(env.output);
  SetDicomErrorHandler(previous);
  return 0;
}

}  // namespace tarvo::web
