#include <string>
#include <string_view>

#include "runtime/config.h"
#include "web/cgi_page.h"
#include "web/client.h"
#include "web/escape.h"

namespace tarvo::web {
namespace {

// A value shown in a row holds at most this many characters.
constexpr std::size_t kMaxRowValue = 511;

// One row of a configuration table: the server's answer to `command` beside the file it comes
// from, the command's parameter and a description. No row for an empty answer or none; the
// result says whether a row was written.
bool ConfigRow(const CgiPage& page, std::string_view file, std::string_view command,
               std::string_view description) {
  const auto answer = page.Ask(command);
  if (!answer) return false;
  // The answer as a text: up to a zero byte (the pad of an odd length).
  const std::string value =
      EscapeLinkBlanks(std::string_view(*answer).substr(0, answer->find('\0')))
          .substr(0, kMaxRowValue);
  if (value.empty()) return false;
  const auto colon = command.find(':');
  const std::string_view parameter =
      colon == std::string_view::npos ? std::string_view() : command.substr(colon + 1);
  page.Line("<TR><TD>" + EscapeHtml(file) + "<TD>" + EscapeHtml(parameter) + "<TD>" +
            EscapeHtml(value) + "<TD>" + EscapeHtml(description) + "<TD></TR>");
  return true;
}

// Rows of `format` with "%d" replaced by 0, 1, 2 ...: up to the first that brings no answer,
// at most `limit` rows.
void CountedRows(const CgiPage& page, std::string_view file, std::string_view format,
                 std::string_view description, int limit) {
  const auto at = format.find("%d");
  for (int i = 0; i < limit; ++i) {
    const std::string command =
        std::string(format.substr(0, at)) + std::to_string(i) + std::string(format.substr(at + 2));
    if (!ConfigRow(page, file, command, description)) return;
  }
}

struct Row {
  std::string_view command;
  std::string_view description;
  int limit = 0;  // 0: a single row, else a counted run of at most this many
};

void Rows(const CgiPage& page, std::string_view file, std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    if (row.limit == 0)
      (void)ConfigRow(page, file, row.command, row.description);
    else
      CountedRows(page, file, row.command, row.description, row.limit);
  }
}

void ShowConfig(const CgiPage& page) {
  constexpr std::string_view kIni = "dicom.ini";
  Rows(page, kIni,
       {
           {"get_param:MyACRNema", "DICOM name of server"},
           {"get_param:TCPPort", "TCP/IP port where server listens"},
           {"get_param:FileNameSyntax", "Determines name for new files"},
           {"get_param:FixPhilips", "Strip leading zeros from 10 digit patient ID"},
           {"get_param:FixKodak", "Strip leading zeros from 8 digit patient ID"},
           {"get_param:IncomingCompression", "Compression mode for incoming files"},
           {"get_param:ArchiveCompression", "Compression mode for acrhived files"},
           {"get_param:MAGDevices", "Number of storage devices"},
           {"get_param:MAGDevice%d", "Directory where data is stored", 100},
           {"get_param:VirtualServerFor%d", "Act as pass through for this server", 10},
           {"get_param:ExportConverter%d", "Script applied to just saved data", 100},
           {"get_param:ImportConverter%d", "Script applied to incoming images", 100},
           {"get_param:QueryConverter0", "Script applied to queries"},
           {"get_param:WorkListQueryConverter0", "Script applied to worklist queries"},
           {"get_param:RetrieveConverter0", "Script applied to transmitted images"},
           {"get_param:RetrieveResultConverter0", "Script applied to query results"},
           {"get_param:ModalityWorkListQueryResultConverter0",
            "Script applied to worklist query results"},
       });
  page.Line("<TR></TR>");
  const std::string map = PageIni(MainSection(), "ACRNemaMap", "acrnema.map");
  CountedRows(page, map, "get_amap:%d", "Known DICOM provider", 1000);
}

void ShowSops(const CgiPage& page) {
  Rows(page, "tarvosop.lst",
       {
           {"get_sop:%d", "Accepted SOP class uid", 1000},
           {"get_transfer:%d", "Accepted transfer syntax ", 1000},
           {"get_application:%d", "Accepted application uid", 1000},
           {"get_localae:%d", "Accepted called AE title", 1000},
           {"get_remoteae:%d", "Accepted calling AE title", 1000},
       });
}

void ShowDb(const CgiPage& page) {
  Rows(page, "dicom.sql",
       {
           {"get_sqldef:PATIENT,%d", "Patient database field definition", 1000},
           {"get_sqldef:STUDY,%d", "Study database field definition", 1000},
           {"get_sqldef:SERIES,%d", "Series database field definition", 1000},
           {"get_sqldef:IMAGE,%d", "Image database field definition", 1000},
           {"get_sqldef:WORKLIST,%d", "Worklist database field definition", 1000},
       });
}

void ShowDictionary(const CgiPage& page) {
  CountedRows(page, "tarvo.dic", "get_dic:%d", "Dictionary item", 9000);
}

struct ConfigurationPage {
  std::string_view mode;
  bool cache_control;
  std::string_view caption;
  void (*rows)(const CgiPage&);
};

constexpr ConfigurationPage kPages[] = {
    {"showconfig", true, "<Caption>List of configuration parameters</caption>", &ShowConfig},
    {"showsops", false, "<Caption>List of uids</caption>", &ShowSops},
    {"showdb", false, "<Caption>List of configuration parameters</caption>", &ShowDb},
    {"showdictionary", false, "<Caption>List of configuration parameters</caption>",
     &ShowDictionary},
};

}  // namespace

// The configuration listings: the server settings, accepted SOP classes, the database layout and
// the dictionary, each value as the running server answers it.
void ServeConfigurationPage(CgiPage& page) {
  for (const ConfigurationPage& entry : kPages) {
    if (entry.mode != page.mode) continue;
    const bool form = entry.mode == "showconfig";
    page.Frame({.cache_control = entry.cache_control, .welcome = true});
    if (form) {
      page.Line("<FORM ACTION=\"" + EscapeHtml(page.ProgramName()) + "\">");
      page.HiddenServerInputs();
    }
    page.Line("<HR>");
    page.Line("<table RULES=ALL BORDER=1>");
    page.Line(entry.caption);
    page.Line("<TR><TD>File<TD>Parameter<TD>Value<TD>Description</TR>");
    entry.rows(page);
    page.Line("</table>");
    if (form) page.Line("</FORM>");
    page.Line("</BODY>");
    return;
  }
}

}  // namespace tarvo::web
