// Images, viewers and downloads. The server does the pixel work: these pages build one server
// command from the request and pass its answer on (images, archives, file lists carry their own
// header), or write a small page around it.
//
// Every request value spliced into a command must stay one field of it: a value holding a
// command separator or a control byte, an object value naming a file, or an image format with
// ':' sends no command at all (a streaming mode then writes nothing, a page shows its fixed
// parts).
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lua/state.h"
#include "web/cgi_page.h"
#include "web/escape.h"

namespace tarvo::web {
namespace {

// `value` with its last ':' (between patient ID and UID) written as `replacement`; a value
// without ':' stays as it is.
std::string WithLastColonAs(std::string value, std::string_view replacement) {
  const auto colon = value.rfind(':');
  if (colon != std::string::npos) value.replace(colon, 1, replacement);
  return value;
}

bool AllSpliceSafely(std::initializer_list<std::string_view> values) {
  for (const std::string_view value : values)
    if (!SplicesSafely(value)) return false;
  return true;
}

// A request value placed inside a format text that the server applies: a link part whose '%'
// prints as it is.
std::string FormatLinkPart(std::string_view value) {
  return EscapeFormatPiece(EscapeUrlPart(value));
}

// The command of a streaming mode, or nothing when the mode streams nothing or a value is
// refused.
std::optional<std::string> StreamCommand(const CgiPage& page) {
  const std::string& mode = page.mode;
  if (mode == "slice") {
    if (!IsObjectValue(page.slice) || !SplicesSafely(page.graphic, ",|:") ||
        !AllSpliceSafely({page.size, page.lw}))
      return std::nullopt;
    return "convert_to_" + page.graphic + ":" + page.slice + "," + page.size + ",cgi," + page.lw;
  }
  if (mode == "dicom") {
    if (!IsObjectValue(page.slice) || !AllSpliceSafely({page.dsize, page.compress}))
      return std::nullopt;
    return "convert_to_dicom:" + page.slice + "," + page.dsize + "," + page.compress;
  }
  if (mode == "zipstudy") {
    if (!IsObjectValue(page.study)) return std::nullopt;
    return "export:" + WithLastColonAs(page.study, ",") + ",,,cgi,call zip.cq";
  }
  if (mode == "zipseries") {
    if (!IsObjectValue(page.series)) return std::nullopt;
    return "export:" + WithLastColonAs(page.series, ",,") + ",,cgi,call zip.cq";
  }
  if (!IsObjectValue(page.series)) return std::nullopt;
  const std::string lister = "imagelister:local|" + WithLastColonAs(page.series, "|") + "|";
  if (mode == "imagelistfiles") return lister + "%s|cgi";
  if (mode == "imagelisthttp")
    return lister + "@" + EscapeFormatPiece(page.mag0_address) + "/%0.0s%s*|cgi";
  if (mode == "imagelisturls") {
    if (!AllSpliceSafely({page.dsize, page.compress})) return std::nullopt;
    return lister + ":" + EscapeFormatPiece(page.script_address) + "?" +
           EscapeFormatPiece(page.link_params) +
           "&mode=dicom&slice=%s:%s&dsize=" + FormatLinkPart(page.dsize) +
           "&compress=" + FormatLinkPart(page.compress) + "&dum=.dcm|cgi";
  }
  return std::nullopt;
}

// One image: clicking it opens its header dump.
void ServeSliceViewer(const CgiPage& page) {
  page.Frame();
  const std::string slice = EscapeUrlPart(page.slice);
  page.Line("<A HREF=" + page.Link("&mode=headerdump&slice=" + slice) + ">");
  const std::string image =
      "<IMG SRC=" +
      page.Link("&mode=slice&slice=" + slice + "&size=" + EscapeUrlPart(page.dsize) +
                "&graphic=" + EscapeUrlPart(page.graphic) + "&lw=" + EscapeUrlPart(page.lw));
  if (!page.size.empty())
    page.Line(image + " HEIGHT=" + EscapeAttributeValue(page.size) + ">");
  else
    page.Line(image + ">");
  page.Line("</A>");
  page.Line("</BODY>");
}

// The element dump of one object, as text (patient names and every other value come from
// peers).
void ServeHeaderDump(const CgiPage& page) {
  page.Frame();
  page.Line("<BR>Header dump of DICOM object:<BR>");
  page.Line("<PRE>");
  if (IsObjectValue(page.slice)) {
    if (const auto answer = page.Ask("dump_header:" + page.slice)) page.Write(EscapeHtml(*answer));
  }
  page.Line("</PRE>");
  page.Line("</BODY>");
}

void ServeNoViewer(const CgiPage& page) {
  page.Frame();
  page.Line("<HR>");
  page.Line("<H2>No viewer is installed</H2>");
  page.Line("</OBJECT>");
  page.Line("</BODY>");
}

// A viewer in the browser whose images the server renders: a list of the series' images, level,
// window, frame and colour, and a script that asks for each rendering.
void ServeServerSideViewer(const CgiPage& page) {
  const bool listed = IsObjectValue(page.series);
  const std::string series = WithLastColonAs(page.series, "|");
  const std::string size = page.size.empty() ? "80%25%25" : page.size;
  const std::string version = EscapeHtml(lua::VersionText());

  page.Line("Content-type: text/html\n");
  page.Line("<HEAD><TITLE>Pinewood DICOM server - version " + version +
            " server side viewer</TITLE></HEAD>");
  page.Line("<BODY BGCOLOR='CFDFCF'>");
  page.Line("<H2>Pinewood DICOM server - version " + version + " server side viewer</H2>");
  page.Line("<SCRIPT language=JavaScript>");
  page.Write("var frames, nframes ='");
  if (listed) page.WriteAnswer("imagelister:local|" + series + "|$%04d", true);
  page.Line("';");

  page.Line("function load()");
  page.Line("{ document.images[0].src = '" + page.Link("&mode=slice") + "'+");
  page.Line("                           '&graphic=' + document.forms[0].graphic.value +");
  page.Line("                           '&slice='   + document.forms[0].slice.value +");
  page.Line("                           '&dsize=" + EscapeUrlPart(page.dsize) + "' +");
  // Each line of the script is one literal written in pieces.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  static constexpr std::string_view kScriptRest[] = {
      "                           '&lw='      + document.forms[0].level.value + '/' + "
      "document.forms[0].window.value + '/' + document.forms[0].frame.value;",
      "  frames = parseInt(nframes.slice(document.forms[0].slice.selectedIndex*4, "
      "document.forms[0].slice.selectedIndex*4+4), 10);",
      "  if (frames < 2) document.forms[0].frame.style.visibility = 'hidden'; else "
      "document.forms[0].frame.style.visibility = 'visible';",
      "  if (frames < 2) document.forms[0].nframe.style.visibility = 'hidden'; else "
      "document.forms[0].nframe.style.visibility = 'visible';",
      "  if (frames < 2) document.forms[0].pframe.style.visibility = 'hidden'; else "
      "document.forms[0].pframe.style.visibility = 'visible';",
      "}",
      "function nextslice()",
      "{ if (document.forms[0].slice.selectedIndex == document.forms[0].slice.length-1) "
      "document.forms[0].slice.selectedIndex = 0; else document.forms[0].slice.selectedIndex = "
      "document.forms[0].slice.selectedIndex + 1; load()",
      "}",
      "function nextframe()",
      "{ if (parseInt(document.forms[0].frame.value, 10) == frames-1) "
      "document.forms[0].frame.value = 0; else document.forms[0].frame.value = "
      "parseInt(document.forms[0].frame.value, 10)+1; load()",
      "}",
      "function prevframe()",
      "{ document.forms[0].frame.value = parseInt(document.forms[0].frame.value, 10)-1; if "
      "(document.forms[0].frame.value<0) document.forms[0].frame.value = 0; load()",
      "}",
      "</SCRIPT>",
  };
  // NOLINTEND(bugprone-suspicious-missing-comma)
  for (const std::string_view line : kScriptRest) page.Line(line);

  page.Line("<IMG SRC=loading.jpg BORDER=0 HEIGHT=" + EscapeAttributeValue(size) + ">");
  page.Line("<FORM>");
  page.Line("Slice: ");
  page.Line("  <select name=slice onchange=load()>");
  if (listed)
    page.WriteAnswer("imagelister:local|" + series + "|:<option value=%s:%s>%s</option>", true);
  static constexpr std::string_view kControls[] = {
      "  </select>",
      "  <INPUT TYPE=BUTTON VALUE='>' onclick=nextslice() >",
      "Level:",
      "  <INPUT name=level size=4 onchange=load() >",
      "Window:",
      "  <INPUT name=window size=4 onchange=load() >",
      "Frame:",
      "  <INPUT name=pframe TYPE=BUTTON VALUE='<' onclick=prevframe() >",
      "  <INPUT name=frame size=3 onchange=load() value=0>",
      "  <INPUT name=nframe TYPE=BUTTON VALUE='>' onclick=nextframe() >",
      "Color:",
      "  <select name=graphic onchange=load()>",
  };
  for (const std::string_view line : kControls) page.Line(line);

  // The colour choices, the current format first; a format of its own offers none.
  static constexpr std::string_view kBmp = "    <option value=bmp>yes</option>";
  static constexpr std::string_view kGif = "    <option value=gif>no</option>";
  static constexpr std::string_view kJpg = "    <option value=jpg>jpg</option>";
  std::vector<std::string_view> options;
  if (page.graphic == "bmp") options = {kBmp, kGif, kJpg};
  if (page.graphic == "gif") options = {kGif, kBmp, kJpg};
  if (page.graphic == "jpg") options = {kJpg, kBmp, kGif};
  for (const std::string_view line : options) page.Line(line);

  static constexpr std::string_view kEnd[] = {
      "  </select>",
      "  <INPUT TYPE=BUTTON VALUE=load onclick=load() >",
      "</FORM>",
      "<SCRIPT language=JavaScript>",
      "  document.onload=load()",
      "</SCRIPT>",
      "</BODY>",
  };
  for (const std::string_view line : kEnd) page.Line(line);
}

}  // namespace

void ServeImagePage(CgiPage& page) {
  const std::string& mode = page.mode;
  if (mode == "sliceviewer") return ServeSliceViewer(page);
  if (mode == "headerdump") return ServeHeaderDump(page);
  if (mode == "noviewer") return ServeNoViewer(page);
  if (mode == "serversideviewer") return ServeServerSideViewer(page);
  // The streaming modes: the answer, header and all, is the whole response.
  if (const auto command = StreamCommand(page)) {
    if (const auto answer = page.Ask(*command)) page.Write(*answer);
  }
}

}  // namespace tarvo::web
