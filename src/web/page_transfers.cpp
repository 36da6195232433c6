#include <optional>
#include <string>
#include <string_view>

#include "runtime/text.h"
#include "web/cgi_page.h"
#include "web/escape.h"
#include "web/page_parts.h"

namespace tarvo::web {
namespace {

// Answers end where the server padded them with a zero byte.
std::string AnswerText(const std::optional<std::string>& answer) {
  if (!answer) return {};
  std::string text = *answer;
  const auto zero = text.find('\0');
  if (zero != std::string::npos) text.erase(zero);
  return text;
}

// The destinations of a study or series: every AE title of the server's map but wildcard
// entries and the source itself, then the archive and mark rows.
void MoverPage(const CgiPage& page, bool study) {
  page.Line("<table RULES=ALL BORDER=1>");
  page.Line(std::string(study ? "<Caption>Send study: " : "<Caption>Send series: ") +
            EscapeHtml(study ? page.study : page.series) + "</caption>");
  page.Line("<TR><TD>Source<TD>Destination</TR>");
  const std::string source = EscapeHtml(page.source);
  const std::string object = study ? "&mode=movestudy&study=" + EscapeUrlPart(page.study)
                                   : "&mode=moveseries&series=" + EscapeUrlPart(page.series) +
                                         "&study=" + EscapeUrlPart(page.study);
  for (int entry = 0; entry < 1000; ++entry) {
    const std::string title = AnswerText(page.Ask("get_amap:" + std::to_string(entry) + ",%s"));
    if (title.empty()) break;
    if (title.find('*') != std::string::npos || title == page.source) continue;
    page.Line("<TR><TD>" + source + "<TD><A HREF=" +
              page.Link(object + "&source=" + EscapeUrlPart(page.source) +
                        "&dest=" + EscapeUrlPart(title)) +
              ">" + EscapeHtml(title) + "</A></TR>");
  }
  if (page.source == "(local)") {
    page.Line("<TR><TD>(local)<TD><A HREF=" +
              page.Link(study ? "&mode=zipstudy&study=" + EscapeUrlPart(page.study)
                              : "&mode=zipseries&series=" + EscapeUrlPart(page.series)) +
              "&dum=.zip>Zip file</A></TR>");
  }
  const char* mark = study ? "markstudy" : "markseries";
  if (!page.key.empty() && SectionConfigured(mark)) {
    page.Line("<TR><TD>" + source + "<TD><A HREF=" +
              page.Link(std::string("&mode=") + mark +
                        (study ? "&study=" + EscapeUrlPart(page.study)
                               : "&series=" + EscapeUrlPart(page.series)) +
                        "&source=" + EscapeUrlPart(page.source) +
                        "&key=" + EscapeUrlPart(page.key)) +
              ">" + EscapeHtml(SectionCaption(mark, "mark")) + "</A></TR>");
  }
  page.Line("</table>");
  ShoppingCartLine(page);
  page.Line("</BODY>");
}

// The UID of a study value: the text after its last ':', or the whole value.
std::string StudyUid(const std::string& study) {
  const auto colon = study.rfind(':');
  return colon == std::string::npos ? study : study.substr(colon + 1);
}

// The page's report of a command the server answered: "Done" only when the answer says it was
// done ("0"), else that it failed, with the server's answer.
void Report(const CgiPage& page, const std::string& command,
            const std::optional<std::string>& answer, std::string_view done) {
  page.Line(EscapeHtml(command));
  page.Line("<BR>");
  const std::string text = AnswerText(answer);
  if (text == "0")
    page.Line(std::string(done));
  else if (text.empty())
    page.Line("Failed: the server gave no answer");
  else if (text == "1")
    page.Line("Failed: the server did not do it (see its log)");
  else
    page.Line("Failed: " + EscapeHtml(text));
}

// Says on the page and in the web server's log why nothing was sent.
void NothingSent(const CgiPage& page, std::string_view why) {
  LogRefused(page.mode, why);
  page.Line("Nothing sent: " + EscapeHtml(why));
}

void MovePage(const CgiPage& page, bool study) {
  const std::string& object = study ? page.study : page.series;
  std::string command = std::string(study ? "movestudy:" : "moveseries:") + page.source + "," +
                        page.dest + "," + object;
  if (!study && !page.study.empty()) command += "," + StudyUid(page.study);
  if (const auto refused = ArchiveValueRefusal(object, study ? "study" : "series")) {
    NothingSent(page, *refused);
  } else if (SplicesSafely(page.source) && SplicesSafely(page.dest) &&
             (study || page.study.empty() || !ArchiveValueRefusal(page.study, "study"))) {
    Report(page, command, page.Ask(command), "Done " + EscapeHtml(object));
  } else {
    NothingSent(page, "a value holds a separator, a control character or a wildcard");
  }
  page.Line("</BODY>");
}

void DeleterPage(const CgiPage& page, bool study) {
  // The caption shows the object as the listings link it; the form carries it as requested,
  // so the deletion request reads back the very value (a blank stays a blank).
  const std::string& encoded = study ? page.study_encoded : page.series_encoded;
  const std::string& object = study ? page.study : page.series;
  page.Line(std::string(study ? "<Caption>Delete study: " : "<Caption>Delete series: ") +
            EscapeHtml(encoded) + "</caption>");
  page.Line("<FORM ACTION=\"" + EscapeHtml(page.ProgramName()) + "\">");
  page.Line(study ? "<INPUT NAME=mode    TYPE=HIDDEN VALUE=deletestudy>"
                  : "<INPUT NAME=mode    TYPE=HIDDEN VALUE=deleteseries>");
  page.HiddenServerInputs();
  page.Line(std::string(study ? "<INPUT NAME=study   TYPE=HIDDEN VALUE='"
                              : "<INPUT NAME=series  TYPE=HIDDEN VALUE='") +
            EscapeHtml(object) + "'>");
  page.Line(study ? "<INPUT TYPE=SUBMIT VALUE='Delete the study'>"
                  : "<INPUT TYPE=SUBMIT VALUE='Delete the series'>");
  page.Line("</FORM>");
  page.Line("</BODY>");
}

void DeletePage(const CgiPage& page, bool study) {
  const std::string& object = study ? page.study : page.series;
  const std::string command = std::string(study ? "deletestudy:" : "deleteseries:") + object;
  if (const auto refused = ArchiveValueRefusal(object, study ? "study" : "series"))
    NothingSent(page, *refused);
  else
    Report(page, command, page.Ask(command), "Done");
  page.Line("</BODY>");
}

// The uploaded file goes to the server from memory, with the name of its temporary file (whose
// extension holds only letters and digits); attachfile names a [scripts] entry.
void UploadPage(CgiPage& page, bool attach) {
  page.Line("</BODY>");
  page.Line(attach ? "Uploaded and scripted processed file:" : "Uploaded and processed file:");
  const std::string file = page.request.UploadedFile();
  page.Line(EscapeHtml(file));
  const bool script_known = SplicesSafely(page.script) && !page.script.empty() &&
                            !PageIni("scripts", page.script, "", 1024).empty();
  if (file.empty() || !SplicesSafely(file)) {
    LogRefused(page.mode, "no uploaded file");
  } else if (attach && !script_known) {
    LogRefused(page.mode, "the script names no [scripts] entry");
  } else {
    const std::string contents(page.request.Payload());
    (void)page.Ask(attach ? "attachfile:" + file + "," + page.script : "addimagefile:" + file,
                   &contents);
  }
  page.request.RemoveUpload();
}

}  // namespace

// Transfers, uploads, attaching files and deletions.
void ServeTransferPage(CgiPage& page) {
  const std::string& mode = page.mode;
  const bool study = mode.find("study") != std::string::npos;
  if (mode == "addlocalfile" || mode == "attachfile") {
    page.Frame({.cache_control = true});
    UploadPage(page, mode == "attachfile");
    return;
  }
  page.Frame();
  if (mode == "studymover" || mode == "seriesmover")
    MoverPage(page, study);
  else if (mode == "movestudy" || mode == "moveseries")
    MovePage(page, study);
  else if (mode == "studydeleter" || mode == "seriesdeleter")
    DeleterPage(page, study);
  else
    DeletePage(page, study);
}

}  // namespace tarvo::web
