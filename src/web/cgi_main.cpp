#include "web/cgi_main.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "database/layout.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/error.h"
#include "runtime/acrnema.h"
#include "runtime/config.h"
#include "runtime/dicom_error_handler.h"
#include "runtime/settings.h"
#include "runtime/text.h"
#include "web/cgi_page.h"
#include "web/client.h"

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

using PageServer = void (*)(CgiPage&);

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
    GlobalDictionary.LoadDictionary(InBaseDir(dictionary).c_str());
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
  ServeConfigurablePage(page);
}

// Toolkit reports (a server that cannot be reached, say) go to the web server's error log:
// standard output carries the page alone.
void ReportToErrorLog(std::uint32_t /*level*/, const char* format, std::uint32_t value) {
  const std::string line = "DICOM ERROR " + FormatWithValue(format, value) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::optional<std::string> AskRunningServer(const ServerRequest& request) {
  CommandReply reply =
      SendServerCommandTo(request.address, request.port, {}, request.command, request.upload);
  return std::move(reply.answer);
}

int RunCgiRequest(const CgiEnvironment& env) {
  const DicomErrorHandler previous = SetDicomErrorHandler(&ReportToErrorLog);
  {
    CgiPage page(env);
    Serve(page);
  }
  std::fflush(env.output);
  SetDicomErrorHandler(previous);
  return 0;
}

}  // namespace tarvo::web
