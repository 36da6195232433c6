#include <optional>
#include <string>
#include <vector>

#include "database/layout.h"
#include "database/sql_condition.h"
#include "runtime/text.h"
#include "web/cgi_page.h"
#include "web/escape.h"
#include "web/page_parts.h"

namespace tarvo::web {
namespace {

// The columns of the chosen table layout, without the entries that open or close a sequence.
// The layout's entries that are columns (sequence marks are none).
std::vector<const DBENTRY*> LayoutEntries(const DBENTRY* layout) {
  std::vector<const DBENTRY*> entries;
  for (const DBENTRY* entry = layout; entry && entry->Element != 0; ++entry) {
    if (entry->DICOMType == DT_STARTSEQUENCE || entry->DICOMType == DT_ENDSEQUENCE) continue;
    entries.push_back(entry);
  }
  return entries;
}

std::vector<std::string> LayoutColumns(const DBENTRY* layout) {
  std::vector<std::string> columns;
  for (const DBENTRY* entry : LayoutEntries(layout)) columns.push_back(entry->Column);
  return columns;
}

std::string Joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// "db" when it names one of the five tables and nothing else.
bool NamesOneTable(std::string_view db) {
  return !db.empty() && db.find(',') == std::string_view::npos && SplicesSafely(db) &&
         static_cast<bool>(ReadSqlTables(db));
}

// The forms and the saving page need the table layout; without one they say so and end.
bool HasLayout(const CgiPage& page) {
  if (page.layout) return true;
  page.Line("<H2>File DICOM.SQL not found - please check configuration</H2>");
  return false;
}

// Why nothing can be saved: the line a page shows in place of its add link or save button.
constexpr char kReadOnlyLine[] =
    "<P>The archive is read-only for the web pages (WEBReadOnly = 1 in dicom.ini): set "
    "WEBReadOnly = 0 in its main section to add, change or delete worklist entries.</P>";

// Only the worklist may change, and only while the program is not read-only.
bool MayChange(const CgiPage& page) {
  if (!page.read_only && text::EqualsNoCase(page.db, "dicomworklist")) return true;
  page.Line("<H2>This table is readonly</H2>");
  return false;
}

void WorklistPage(const CgiPage& page) {
  page.Line("<table RULES=ALL BORDER=1>");
  page.Line(page.query.empty()
                ? "<Caption>List of all worklist entries (not all fields displayed)</caption>"
                : "<Caption>List of selected worklist entries</caption>");
  page.Line(
      "<TR><TD>AccessionN<TD>Patient ID<TD>Name<TD>Birth date<TD>Sex<TD>Physician<TD>"
      "Description<TD>Modality<TD>Date<TD>Time</TR>");
  if (const auto condition = SendableCondition(page.query)) {
    const std::string link = FormatLink(page);
    // Ten values a row: the accession number links to the edit page, nine consumed, then the
    // ten shown, and the accession number again for the Delete link.
    const std::string format =
        "<TR><TD><A HREF=" + link +
        "&mode=editrecord&db=DICOMWorkList&query=AccessionN+=+'%s'>%0.0s %0.0s %0.0s %0.0s "
        "%0.0s %0.0s %0.0s %0.0s %0.0s%s</A><TD>%s<TD>%s<TD>%s<TD>%s<TD>%s<TD>%s<TD>%s<TD>%s<"
        "TD>%s<TD><A HREF=" +
        link + "&mode=deleterecord&db=DICOMWorkList&query=AccessionN+=+'%s'>Delete</A></TR>";
    page.WriteAnswer(
        "query:DICOMWorkList|AccessionN,PatientID,PatientNam,PatientBir,PatientSex,ReqPhysici,"
        "ReqProcDes,Modality,StartDate,StartTime|" +
            *condition + "|" + format,
        format);
  } else {
    LogRefused(page.mode, "the condition is not accepted");
  }
  page.Line("</table>");
  if (page.read_only)
    page.Line(kReadOnlyLine);
  else
    page.Line("<A HREF=" + page.Link("&mode=addrecord&db=DICOMWorkList") +
              ">Add worklist entry</A>");
  page.Line("</BODY>");
}

void FormStart(const CgiPage& page) {
  page.Line("<FORM ACTION=\"" + EscapeHtml(page.ProgramName()) + "\">");
}

void FormEnd(const CgiPage& page) {
  page.Line("</table>");
  if (page.read_only)
    page.Line(kReadOnlyLine);
  else
    page.Line("<INPUT TYPE=SUBMIT VALUE=Save>");
  page.Line("</FORM>");
  page.Line("</BODY>");
}

void AddRecordPage(const CgiPage& page) {
  if (!HasLayout(page)) return;
  FormStart(page);
  if (!page.read_only) page.Line("<INPUT TYPE=HIDDEN NAME=mode VALUE=saverecord>");
  page.Line("<INPUT NAME=db      TYPE=HIDDEN VALUE=" + EscapeAttributeValue(page.db) + ">");
  page.HiddenServerInputs();
  page.Line("<table RULES=ALL BORDER=2>");
  page.Line("<Caption>Add " + EscapeHtml(page.db) + " entry</caption>");
  page.Line("<TR><TD>Field<TD>Value</TR>");
  for (const std::string& column : LayoutColumns(page.layout)) {
    const std::string name = EscapeHtml(column);
    std::string row = "<TR><TD>";
    row += name;
    row += "<TD><INPUT NAME=";
    row += name;
    row += " TYPE=Text VALUE=''></TR>";
    page.Line(row);
  }
  FormEnd(page);
}

void EditRecordPage(const CgiPage& page) {
  if (!HasLayout(page)) return;
  FormStart(page);
  if (!page.read_only) page.Line("<INPUT TYPE=HIDDEN NAME=mode  VALUE=saverecord>");
  page.HiddenServerInputs();
  page.Line("<INPUT NAME=db      TYPE=HIDDEN VALUE=" + EscapeAttributeValue(page.db) + ">");
  page.Line("<INPUT NAME=query   TYPE=HIDDEN VALUE=" + EscapeAttributeValue(page.query) + ">");
  page.Line("<table RULES=ALL BORDER=2>");
  page.Line("<Caption>Edit " + EscapeHtml(page.db) + " entry</caption>");
  page.Line("<TR><TD>Field<TD>Value</TR>");
  // The record's current values fill the form: one input per column, the value quoted.
  const std::vector<std::string> columns = LayoutColumns(page.layout);
  const auto condition = SendableCondition(page.query);
  if (condition && NamesOneTable(page.db)) {
    std::string format;
    for (const std::string& column : columns) {
      const std::string name = FormatText(column);
      format += "<TR><TD>";
      format += name;
      format += "<TD><INPUT NAME=";
      format += name;
      format += " TYPE=Text VALUE='%s'></TR>";
    }
    page.WriteAnswer(
        "query2:" + page.db + "|" + Joined(columns, ",") + "|" + *condition + "|" + format + "|1",
        format);
  } else {
    LogRefused(page.mode, "the table or the condition is not accepted");
  }
  FormEnd(page);
}

// The edit and add forms' target: an edit deletes the selected record, then both insert the
// posted values.
void SaveRecordPage(CgiPage& page) {
  if (!HasLayout(page) || !MayChange(page)) return;
  const std::vector<std::string> columns = LayoutColumns(page.layout);
  std::vector<std::string> values;
  bool fits = true;
  for (const DBENTRY* entry : LayoutEntries(page.layout)) {
    std::string value = page.request.Param(entry->Column);
    // Cut to the column, as the store cuts the values of objects.
    if (entry->Length > 0 && value.size() > static_cast<std::size_t>(entry->Length))
      value.resize(static_cast<std::size_t>(entry->Length));
    fits = fits && SplicesSafely(value, "|");
    values.push_back(SqlLiteralText(value));
  }
  const std::string value_list = Joined(values, ", ");
  const auto condition = SendableCondition(page.query);
  if (!fits || !condition || !ReadSqlValues(value_list, SqlDialect::kSqlite, {})) {
    LogRefused(page.mode, "a value or the condition is not accepted");
    page.Line("</BODY>");
    return;
  }
  if (!condition->empty()) {
    page.WriteAnswer("deleterecord:" + page.db + "," + *condition);
    page.Line("Updated/added " + EscapeHtml(page.db) + " entry for " + EscapeHtml(*condition));
  } else {
    page.Line("Added new record in " + EscapeHtml(page.db));
  }
  page.WriteAnswer("addrecord:" + page.db + "|" + Joined(columns, ",") + "|" + value_list);
  page.Line("</BODY>");
}

void DeleteRecordPage(const CgiPage& page) {
  if (!MayChange(page)) return;
  // A record is deleted by its condition; without one nothing is (the whole table would go).
  const auto condition = SendableCondition(page.query);
  if (condition && !condition->empty()) {
    page.WriteAnswer("deleterecord:" + page.db + "," + *condition);
    page.Line("Deleted record entry for ");
    page.Line(EscapeHtml(page.db));
    page.Line("Where ");
    page.Line(EscapeHtml(*condition));
  } else {
    LogRefused(page.mode, "the condition is not accepted");
  }
  page.Line("</BODY>");
}

}  // namespace

// The worklist records: the listing, the edit and add forms, saving and deleting.
void ServeRecordPage(CgiPage& page) {
  const bool known = page.mode == "queryworklist" || page.mode == "editrecord" ||
                     page.mode == "addrecord" || page.mode == "saverecord" ||
                     page.mode == "deleterecord";
  if (!known) return;
  page.Frame({.cache_control = page.mode != "addrecord"});
  if (page.mode == "queryworklist")
    WorklistPage(page);
  else if (page.mode == "addrecord")
    AddRecordPage(page);
  else if (page.mode == "editrecord")
    EditRecordPage(page);
  else if (page.mode == "saverecord")
    SaveRecordPage(page);
  else
    DeleteRecordPage(page);
}

}  // namespace tarvo::web
