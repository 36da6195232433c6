#include <utility>
#include <vector>

#include "web/cgi_page.h"
#include "web/escape.h"

namespace tarvo::web {
namespace {

void TopPage(CgiPage& page) {
  page.Frame(false, true);
  const std::string action = "<FORM ACTION=\"tarvo" + EscapeHtml(page.env.extension) + "\">";
  const std::string key_input =
      "<INPUT NAME=key     TYPE=HIDDEN VALUE=" + EscapeAttributeValue(page.key) + ">";
  page.Line("<IMG SRC='" + EscapeHtml(page.code_base) +
            "pinewood.jpg' ALT='Developed in the Pinewood project'>");
  page.Line("<HR>");
  page.Line("<PRE>");
  page.WriteAnswer("display_status:", true);
  page.Line("</PRE>");
  page.Line("<HR>");
  page.Line("<table>");
  page.Line("<tr>");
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
    if (!first) page.Line("<tr>");
    first = false;
    page.Line(action);
    page.Line(std::string("<INPUT NAME=mode    TYPE=HIDDEN VALUE=") + form.mode + ">");
    page.HiddenServerInputs();
    if (form.key) page.Line(key_input);
    page.Line(std::string("<td>") + form.caption);
    page.Line("<td>Patient ID: <INPUT NAME=patientidmatch TYPE=Text VALUE=>");
    page.Line("<td>Name: <INPUT NAME=patientnamematch TYPE=Text VALUE=>");
    page.Line(form.date ? form.date : "<td>");
    page.Line("<td><INPUT TYPE=SUBMIT VALUE=Go>");
    page.Line("</FORM>");
    page.Line("</tr>");
  }
  page.Line("<tr>");
  page.Line(action);
  page.Line("<td>Find ");
  page.Line("<select name=mode>");
  page.Line("  <option value='patientfinder'>Patient</option>");
  page.Line("  <option value='studyfinder'>Study</option>");
  page.Line("  <option value='seriesfinder'>Series</option>");
  page.Line("</select>");
  page.Line("<td>on server");
  page.Line("<select name=dest>");
  page.WriteAnswer("get_amaps:<option value='%s'>%0.0s%0.0s%0.0s%s</option>", true);
  page.Line("</select>");
  page.HiddenServerInputs();
  page.Line("<INPUT NAME=source  TYPE=HIDDEN VALUE=" + EscapeAttributeValue(page.source) + ">");
  page.Line("<INPUT NAME=dest    TYPE=HIDDEN VALUE=" + EscapeAttributeValue(page.dest) + ">");
  page.Line(key_input);
  page.Line("<td>Search: <INPUT NAME=query TYPE=Text VALUE=>");
  page.Line("<td><td><INPUT TYPE=SUBMIT VALUE=Go>");
  page.Line("</FORM>");
  page.Line("</tr>");
  page.Line("</table>");
  page.Line("<FORM ACTION=\"tarvo" + EscapeHtml(page.env.extension) +
            "\" METHOD=POST ENCTYPE=\"multipart/form-data\">");
  page.Line("<INPUT NAME=mode    TYPE=HIDDEN VALUE=addlocalfile>");
  page.HiddenServerInputs();
  page.Line(
      "Upload file to enter into server (dcm/v2/HL7/zip/7z/gz/tar): <INPUT NAME=filetoupload "
      "SIZE=40 TYPE=file VALUE=>");
  page.Line("<INPUT TYPE=SUBMIT VALUE=Go>");
  page.Line("</FORM>");
  page.Line("<HR>");
  for (const auto& [mode, text] : std::vector<std::pair<const char*, const char*>>{
           {"showconfig", "Show server configuration"},
           {"showsops", "Show server accepted SOPs"},
           {"showdb", "Show database layout"},
           {"showdictionary", "Show DICOM dictionary (Long!)"}}) {
    page.Line("<BR><A HREF=\"" + EscapeHtml(page.Link(std::string("&mode=") + mode)) + "\">" +
              text + "</A>");
  }
  page.Line("</BODY>");
}

}  // namespace

void ServeTopPage(CgiPage& page) { TopPage(page); }

// The local listings and the searches on a server.
void ServeListingPage(CgiPage& page) {
  // Not served yet: like a mode without a page, it writes nothing.
  (void)page;
}

}  // namespace tarvo::web
