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
#include <utility>
#include <vector>

#include "lua/state.h"
#include "web/cgi_page.h"
#include "web/escape.h"
#include "web/page_parts.h"
#include "web/stream_answer.h"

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

// A streaming mode's command and the kind of answer it asks for.
struct Stream {
  Stream(std::string command_text, StreamKind stream_kind, std::string name = {})
      : command(std::move(command_text)), kind(stream_kind), download_name(std::move(name)) {}

  std::string command;
  StreamKind kind;
  std::string download_name;  // a zip file's name: the patient ID and what it holds
};

// A zip file's name: the patient ID of an object value (the text before its last ':'), the
// level and the UID, so that a study's and a series' archive of one patient differ.
std::string ArchiveName(std::string_view object, std::string_view level) {
  const std::size_t colon = object.rfind(':');
  return std::string(object.substr(0, colon)) + "_" + std::string(level) + "_" +
         std::string(colon == std::string_view::npos ? object : object.substr(colon + 1));
}

// The command of a streaming mode, or nothing when the mode streams nothing or a value is
// refused. A zip names one study or series (ArchiveValueRefusal).
std::optional<Stream> StreamCommand(const CgiPage& page) {
  const std::string& mode = page.mode;
  if (mode == "slice") {
    const auto kind = ImageKind(page.graphic);
    if (!kind || !IsObjectValue(page.slice) || !AllSpliceSafely({page.size, page.lw}))
      return std::nullopt;
    return Stream{
        "convert_to_" + page.graphic + ":" + page.slice + "," + page.size + ",cgi," + page.lw,
        *kind};
  }
  if (mode == "dicom") {
    if (!IsObjectValue(page.slice) || !AllSpliceSafely({page.dsize, page.compress}))
      return std::nullopt;
    return Stream{"convert_to_dicom:" + page.slice + "," + page.dsize + "," + page.compress,
                  StreamKind::kDicom};
  }
  if (mode == "zipstudy" || mode == "zipseries") {
    const bool study = mode == "zipstudy";
    const std::string& object = study ? page.study : page.series;
    if (!IsObjectValue(object)) return std::nullopt;
    if (const auto refused = ArchiveValueRefusal(object, study ? "study" : "series")) {
      LogRefused(mode, *refused);
      return std::nullopt;
    }
    return Stream{"export:" + WithLastColonAs(object, study ? "," : ",,") +
                      (study ? ",,,cgi,call zip.cq" : ",,cgi,call zip.cq"),
                  StreamKind::kZip, ArchiveName(object, study ? "study" : "series")};
  }
  if (!IsObjectValue(page.series)) return std::nullopt;
  const std::string lister = "imagelister:local|" + WithLastColonAs(page.series, "|") + "|";
  if (mode == "imagelistfiles") return Stream{lister + "%s|cgi", StreamKind::kList};
  if (mode == "imagelisthttp")
    return Stream{lister + "@" + EscapeFormatPiece(page.mag0_address) + "/%0.0s%s*|cgi",
                  StreamKind::kList};
  if (mode == "imagelisturls") {
    if (!AllSpliceSafely({page.dsize, page.compress})) return std::nullopt;
    return Stream{lister + ":" + EscapeFormatPiece(page.script_address) + "?" +
                      EscapeFormatPiece(page.link_params) +
                      "&mode=dicom&slice=%s:%s&dsize=" + FormatLinkPart(page.dsize) +
                      "&compress=" + FormatLinkPart(page.compress) + "&dum=.dcm|cgi",
                  StreamKind::kList};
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
  // Four digits a frame count: any other answer writes nothing into the script.
  if (const auto counts =
          listed ? page.Ask("imagelister:local|" + series + "|$%04d") : std::nullopt) {
    const std::string_view digits = std::string_view(*counts).substr(0, counts->find('\0'));
    if (digits.find_first_not_of("0123456789") == std::string_view::npos) page.Write(digits);
  }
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

  // From the web root, beside the top page's logo (the program's own folder serves nothing else).
  page.Line("<IMG SRC='" + EscapeHtml(page.code_base) +
            "loading.jpg' BORDER=0 HEIGHT=" + EscapeAttributeValue(size) + ">");
  page.Line("<FORM>");
  page.Line("Slice: ");
  page.Line("  <select name=slice onchange=load()>");
  static constexpr std::string_view kSliceOption = "<option value=%s:%s>%s</option>";
  if (listed)
    page.WriteAnswer("imagelister:local|" + series + "|:" + std::string(kSliceOption),
                     kSliceOption);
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
  // The streaming modes: the answer's body under the program's own header, when it is what
  // the mode asked for. Without an answer the browser gets the server's reason (a missing file
  // with its whole path, say) in place of the web server's bare error.
  if (const auto stream = StreamCommand(page)) {
    std::string refusal;
    const auto answer = page.Ask(stream->command, nullptr, &refusal);
    if (!answer) return page.Write(NothingStreamedResponse(refusal));
    const auto response = StreamResponse(stream->kind, *answer, stream->download_name);
    if (!response) LogRefused(mode, "the server's answer is not what the mode asks for");
    page.Write(response ? *response : MisfitResponse());
  }
}

}  // namespace tarvo::web
