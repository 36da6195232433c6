/*
 * Builds the start page and the HTML tables of patients, studies, series and images, both for the
 * local database and for searches on another server. A request's mode picks an entry in a table of
 * listings; that entry fixes the captions, and the mode decides which server command is built. The
 * command carries a row format made of HTML with "%s" places, so the server writes the finished
 * rows and this code doesn't parse them. Links in the rows lead one level down, local ones from
 * patients to studies, series and images, search ones likewise through the finder modes. The
 * request's page object is handed through all steps and supplies the filter text, key and options.
 */
#include <optional>
#include <utility>
#include <vector>

#include "web/cgi_page.h"
#include "web/escape.h"
#include "web/page_parts.h"

namespace tarvo::web {
namespace {

// Writes three kinds of form and a list of links, each sending its choice back as the request
// value "mode". The three local forms and the search form share one table of five columns, and the
// upload form stands below it.
void TopPage(CgiPage& page) {
  page.Frame({.welcome = true});
  const std::string action = "<FORM ACTION=\"tarvo" + EscapeHtml(page.env.extension) + "\">";
  const std::string key_input =
      "<INPUT NAME=key     TYPE=HIDDEN VALUE=" + EscapeAttributeValue(page.key) + ">";
  page.Line("<IMG SRC='" + EscapeHtml(page.code_base) +
            "pinewood.jpg' ALT='Developed in the Pinewood project'>");
  page.Line("<HR>");
  page.Line("<PRE>");
  page.WriteAnswer("display_status:");
  page.Line("</PRE>");
  page.Line("<HR>");
  page.Line("<table>");
  page.Line("<tr>");
  // One local search form: the mode it submits, whether it passes the key on as a hidden input,
  // its caption, and its date cell. A null date stands for a form without a date filter.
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
  // The first row's <tr> is already written above the loop, so only the later forms open their
  // own.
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
    // A form without a date still writes an empty cell, which keeps its Go button in the fifth
    // column under the others.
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
  // The same constant goes into the command and to WriteAnswer, so the two cannot drift apart.
  // "%0.0s" takes a value and prints nothing, which is how unwanted values are stepped over.
  static constexpr std::string_view kTitleOption = "<option value='%s'>%0.0s%0.0s%0.0s%s</option>";
  page.WriteAnswer("get_amaps:" + std::string(kTitleOption), kTitleOption);
  page.Line("</select>");
  page.HiddenServerInputs();
  page.Line("<INPUT NAME=source  TYPE=HIDDEN VALUE=" + EscapeAttributeValue(page.source) + ">");
  page.Line("<INPUT NAME=dest    TYPE=HIDDEN VALUE=" + EscapeAttributeValue(page.dest) + ">");
  page.Line(key_input);
  page.Line("<td>Search: <INPUT NAME=query TYPE=Text VALUE=>");
  // The first of the two cells is empty and stands where the local forms have their date, so this
  // button too lands in the fifth column.
  page.Line("<td><td><INPUT TYPE=SUBMIT VALUE=Go>");
  page.Line("</FORM>");
  page.Line("</tr>");
  page.Line("</table>");
  // A browser sends a file's content only with POST and multipart/form-data; the forms above name
  // no method and so send their fields in the URL.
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

// One listing page: its frame, captions, header row, and whether the shopping-cart link
// follows its table.
struct Listing {
  // Compared with the request's mode, and passed on to choose the command. LocalListingCommand and
  // FinderCommand end in a branch without a test, so a new entry without a branch of its own would
  // get the image query or the image search.
  std::string_view mode;
  bool cache_control = false;
  bool finder = false;  // the captions name the searched server
  bool cart = false;
  // The caption with a filter and without one. A finder's captions stop after "on ", because
  // ListingPage adds the server's name and the closing tag; the local ones are complete.
  std::string_view selected, all;
  // Names the data columns in the order the row format prints them. Cells for view, push, mark,
  // delete and thumbnails have no heading here.
  std::string_view header;
};

constexpr Listing kListings[] = {
    {.mode = "querypatients",
     .cache_control = true,
     .selected = "<Caption>List of selected patients on local server</caption>",
     .all = "<Caption>List of all patients on local server</caption>",
     .header = "<TR><TD>Patient ID<TD>Name<TD>Sex<TD>Birth date</TR>"},
    {.mode = "querystudies",
     .cache_control = true,
     .cart = true,
     .selected = "<Caption>List of selected studies on local server</caption>",
     .all = "<Caption>List of all studies on local server</caption>",
     .header =
         "<TR><TD>Patient ID<TD>Name<TD>Study date<TD>Study description<TD>Study modality</TR>"},
    {.mode = "queryseries",
     .cache_control = true,
     .cart = true,
     .selected = "<Caption>List of series on local server</caption>",
     .all = "<Caption>List of series on local server</caption>",
     .header = "<TR><TD>Patient ID<TD>Name<TD>Series date<TD>Series time<TD>Series description<TD>"
               "Modality</TR>"},
    {.mode = "queryimages",
     .selected = "<Caption>List of images with thumbnails on local server (maximal 50)</caption>",
     .all = "<Caption>List of images with thumbnails on local server (maximal 50)</caption>",
     .header = "<TR><TD>Patient ID<TD>Name<TD>Date<TD>Image number<TD>Slice location<TD>Icon</TR>"},
    {.mode = "queryallimages",
     .selected = "<Caption>List of images on local server (all)</caption>",
     .all = "<Caption>List of images on local server (all)</caption>",
     .header =
         "<TR><TD>Patient ID<TD>Name<TD>Date<TD>Image number<TD>Slice location<TD>Header</TR>"},
    {.mode = "patientfinder",
     .cache_control = true,
     .finder = true,
     .selected = "<Caption>List of selected patients on ",
     .all = "<Caption>List of all patients on ",
     .header = "<TR><TD>ID<TD>Name</TR>"},
    {.mode = "studyfinder",
     .cache_control = true,
     .finder = true,
     .cart = true,
     .selected = "<Caption>List of selected studies on ",
     .all = "<Caption>List of all studies on ",
     .header = "<TR><TD>Date<TD>Modality<TD>Name<TD>Id<TD>UID</TR>"},
    {.mode = "seriesfinder",
     .cache_control = true,
     .finder = true,
     .cart = true,
     .selected = "<Caption>List of selected series on ",
     .all = "<Caption>List of all series on ",
     .header = "<TR><TD>Date<TD>Time<TD>Modality<TD>Name<TD>ID<TD>UID</TR>"},
    {.mode = "imagefinder",
     .cache_control = true,
     .finder = true,
     .selected = "<Caption>List of selected images on ",
     .all = "<Caption>List of all images on ",
     .header = "<TR><TD>Sop<TD>ID<TD>Slice<TD>Location</TR>"},
};

// The optional cells of a study or series row on the local listings (view, push, mark,
// delete). Each cell takes a whole row of values: the patient ID and the object's UID shown in
// its link, the others consumed (four for a study, five for a series).
std::string ObjectCells(const CgiPage& page, bool study, const std::string& link) {
  // The word builds the modes, the link parameter and the section name alike: for a series it
  // gives seriesmover, seriesdeleter, series= and markseries.
  const std::string object = study ? "study" : "series";
  const std::string viewer = study ? page.studyviewer : page.viewer;
  const std::string mark = "mark" + object;
  // The row's values less the two used in the link: a study query selects six columns and leaves
  // four, a series query selects seven and leaves five. A column added to either query needs one
  // more "%0.0s" here, or the next cell would start on the wrong value.
  const std::string consumed = study ? "%0.0s %0.0s %0.0s %0.0s" : "%0.0s %0.0s %0.0s %0.0s %0.0s";
  const std::string target = "&" + object + "=%s:%s";
  const std::string source_key =
      "&source=" + FormatUrl(page.source) + "&key=" + FormatUrl(page.key);
  std::string cells;
  if (!viewer.empty()) {
    cells += "<TD><A HREF=" + link + "&mode=" + FormatUrl(viewer) + target +
             "&size=" + FormatUrl(page.size) + ">view" + consumed + "</A>";
  }
  if (page.push) {
    cells += "<TD><A HREF=" + link + "&mode=" + object + "mover" + target + source_key + ">push" +
             consumed + "</A>";
  }
  // Marking needs both a key to pass on and a configured section, markstudy or markseries, which
  // also supplies the caption.
  if (!page.key.empty() && SectionConfigured(mark)) {
    cells += "<TD><A HREF=" + link + "&mode=" + mark + target + source_key + ">" +
             FormatText(SectionCaption(mark, "Mark")) + consumed + "</A>";
  }
  if (!page.read_only) {
    cells += "<TD><A HREF=" + link + "&mode=" + object + "deleter" + target + ">delete" + consumed +
             "</A>";
  }
  return cells;
}

// The condition of a local listing joined to the tables' link condition.
std::string Joined(const std::string& condition, std::string_view join) {
  // Without a condition the join stands alone, since a leading " and " would not be valid in a
  // query. With "a = 1" the result is "a = 1 and DICOMStudies.studyinsta=DICOMSeries.studyinsta".
  return condition.empty() ? std::string(join) : condition + " and " + std::string(join);
}

// A listing's command and the row format in it, which the server fills with every row's
// values (its "%s" and "%0.0s").
struct ListingCommand {
  std::string command, format;
};

// Builds the command as head, format, tail and returns the format beside it, both from one string.
// The format must be appended before it is moved into the result.
ListingCommand WithFormat(std::string head, std::string format, std::string_view tail = {}) {
  head += format;
  head += tail;
  return {std::move(head), std::move(format)};
}

// Each local listing's command: the query over its tables, the condition, and the row format.
std::optional<ListingCommand> LocalListingCommand(const CgiPage& page, std::string_view mode) {
  // No value means the condition was refused and nothing is sent. An empty condition is a
  // different case and goes on to list without a filter.
  const auto condition = SendableCondition(page.query);
  if (!condition) return std::nullopt;
  const std::string link = FormatLink(page);
  const std::string key = FormatUrl(page.key);
  const std::string size = FormatUrl(page.size);

  if (mode == "querypatients") {
    return WithFormat(
        "query:DICOMPatients|patientid,patientnam,patientsex,patientbir|" + *condition + "|",
        "<TR><TD><A HREF=" + link + "&mode=querystudies&key=" + key +
            "&query=patientid+=+'%s'>%0.0s %0.0s %0.0s%s</A><TD>%s<TD>%s<TD>%s</TR>");
  }
  if (mode == "querystudies") {
    // The format runs through the six selected values once for the link and once for the visible
    // columns. The link takes patient ID and study UID and skips four; the columns print the ID,
    // skip the UID and print four more. The link's condition names its tables because the series
    // listing it opens reads DICOMSeries and DICOMStudies together, while the patient listing's
    // link can say plain patientid for a query on one table.
    const std::string format =
        "<TR><TD><A HREF=" + link + "&mode=queryseries&key=" + key +
        "&query=DICOMStudies.patientid+=+'%s'+and+DICOMSeries.studyinsta+=+'%s'>"
        "%0.0s %0.0s %0.0s %0.0s%s</A><TD>%0.0s %s<TD>%s<TD>%s<TD>%s" +
        ObjectCells(page, true, link);
    return WithFormat(
        "query:DICOMStudies|patientid,studyinsta,patientnam,studydate,studydescr,studymodal|" +
            *condition + "|",
        format + "</TR>");
  }
  if (mode == "queryseries") {
    // Three passes over seven values come before the object cells: the link to all images, the
    // visible columns, and the thumbs link. Each pass must use up exactly seven, so the thumbs
    // link, which shows two, skips five.
    const std::string format =
        "<TR><TD><A HREF=" + link + "&mode=queryallimages&key=" + key +
        "&query=DICOMStudies.patientid+=+'%s'+and+DICOMSeries.seriesinst+=+'%s'>"
        "%0.0s %0.0s %0.0s %0.0s %0.0s %s %0.0s</A><TD>%s<TD>%s<TD>%s<TD>%s<TD>%s<TD><A HREF=" +
        link +
        "&mode=queryimages&query=DICOMStudies.patientid+=+'%s'+and+DICOMSeries.seriesinst+=+'%s'"
        "&size=" +
        size + ">thumbs%0.0s %0.0s %0.0s %0.0s %0.0s</A>" + ObjectCells(page, false, link);
    return WithFormat(
        "query:DICOMSeries,DICOMStudies|DICOMStudies.patientid,DICOMSeries.seriesinst,"
        "DICOMStudies.patientnam,DICOMSeries.seriesdate,DICOMSeries.seriestime,"
        "DICOMSeries.seriesdesc,DICOMSeries.modality|" +
            Joined(*condition, "DICOMStudies.studyinsta=DICOMSeries.studyinsta") + "|",
        format + "</TR>");
  }
  // The image listings: one row per image, linked to the slice viewer and the header dump.
  const bool thumbnails = mode == "queryimages";
  // Six values a pass: the viewer link shows two and skips four, the columns skip only the UID,
  // and the header dump link again shows two and skips four. The thumbnail's image address then
  // takes the first two of a fourth pass, and needs no skips because nothing follows it.
  std::string format =
      "<TR><TD><A HREF=" + link + "&mode=sliceviewer&slice=%s:%s&size=" + size +
      "&graphic=" + FormatUrl(page.graphic) +
      ">%0.0s %0.0s %0.0s %0.0s%s</A><TD>%0.0s %s<TD>%s<TD>%s<TD>%s<TD><A HREF=" + link +
      "&mode=headerdump&slice=%s:%s %0.0s %0.0s %0.0s %0.0s>";
  if (thumbnails) {
    format += "<IMG SRC=" + link + "&mode=slice&slice=%s:%s&size=" + FormatUrl(page.iconsize) +
              "&graphic=" + FormatUrl(page.graphic) + "></A></TR>";
  } else {
    format += "*</A></TR>";
  }
  // Only the thumbnail listing uses query2 and ends in "|50", the limit its caption announces.
  return WithFormat(std::string(thumbnails ? "query2:" : "query:") +
                        "DICOMImages,DICOMSeries,DICOMStudies|DICOMStudies.patientid,"
                        "DICOMImages.sopinstanc,DICOMStudies.patientnam,DICOMSeries.seriesdate,"
                        "DICOMImages.imagenumbe,DICOMImages.slicelocat|" +
                        Joined(*condition,
                               "DICOMStudies.studyinsta=DICOMSeries.studyinsta and "
                               "DICOMSeries.seriesinst=DICOMImages.seriesinst") +
                        "|",
                    format, thumbnails ? "|50" : "");
}

// The link base of an image finder's WADO links: the [wadoservers] entry of the searched
// server, else this program.
std::string WadoBase(const CgiPage& page) {
  // The address lands in the last field of a command split at '|', so each '|' becomes %7C. That
  // has to happen before EscapeFormatPiece, which keeps the new '%' from being read as the start
  // of a format place.
  std::string base = PageIni("wadoservers", page.dest, page.Link(""));
  for (std::size_t at = base.find('|'); at != std::string::npos; at = base.find('|', at))
    base.replace(at, 1, "%7C");
  return EscapeFormatPiece(base);
}

// Each search's command: the searched server, the search text and the row format.
std::optional<ListingCommand> FinderCommand(const CgiPage& page, std::string_view mode) {
  // Both values are fields of a command split at '|'. With the server "A|B" the command would read
  // studyfinder:A|B|..., and B would take the place of the search text.
  if (!SplicesSafely(page.dest, "|") || !SplicesSafely(page.query, "|")) return std::nullopt;
  const std::string link = FormatLink(page);
  const std::string key = FormatUrl(page.key);
  const std::string dest = FormatUrl(page.dest);
  std::string format;
  if (mode == "patientfinder") {
    format = "<TR><TD><A HREF=" + link + "&mode=studyfinder&dest=" + dest + "&key=" + key +
             "&query==%0.0s%s>%0.0s%s</A><TD>%s";
  } else if (mode == "studyfinder") {
    // Five values a row, in the order of the header: date, modality, name, ID, UID. The link skips
    // four to reach the UID and searches for that study's series.
    format = "<TR><TD><A HREF=" + link + "&mode=seriesfinder&dest=" + dest + "&key=" + key +
             "&query==%0.0s%0.0s%0.0s%0.0s%s>%s</A><TD>%s<TD>%s<TD>%s<TD>%s";
    if (page.push) {
      // Skips three values to join ID and UID as "ID:UID". The searched server becomes the source,
      // unlike the local listings, which pass on the request's own source.
      format += "<TD><A HREF=" + link +
                "&mode=studymover&study=%0.0s%0.0s%0.0s%s:%s&source=" + dest + "&key=" + key +
                ">push</A>";
    }
    if (!page.key.empty() && SectionConfigured("markstudy")) {
      format += "<TD><A HREF=" + link +
                "&mode=markstudy&study=%0.0s%0.0s%0.0s%s:%s&source=" + dest + "&key=" + key + ">" +
                FormatText(SectionCaption("markstudy", "Mark")) + "</A>";
    }
    format += "</TR>";
  } else if (mode == "seriesfinder") {
    // Seven values a row, one more than the header shows: the sixth, the study's UID, is skipped
    // in the columns and used only in the links below.
    format = "<TR><TD><A HREF=" + link + "&mode=imagefinder&dest=" + dest + "&key=" + key +
             "&query==%0.0s%0.0s%0.0s%0.0s%0.0s%0.0s%s>%s</A><TD>%s<TD>%s<TD>%s<TD>%s%0.0s<TD>"
             "%s</TR>";
    // Two passes over the seven values, since a series is passed on with its study: the first
    // joins the fifth and seventh as patient ID and series UID, the second the fifth and sixth as
    // patient ID and study UID. The last "%0.0s" uses up the seventh, so that a mark cell after a
    // push cell starts again at the first value.
    const std::string objects =
        "&series=%0.0s%0.0s%0.0s%0.0s%s:%0.0s%s&study=%0.0s%0.0s%0.0s%0.0s%s:%s%0.0s&source=" +
        dest + "&key=" + key + ">";
    if (page.push) format += "<TD><A HREF=" + link + "&mode=seriesmover" + objects + "push</A>";
    if (!page.key.empty() && SectionConfigured("markseries")) {
      format += "<TD><A HREF=" + link + "&mode=markseries" + objects +
                FormatText(SectionCaption("markseries", "Mark")) + "</A>";
    }
  } else {
    // The image search, seven values a row. The columns print the first, third, sixth and seventh;
    // the WADO link takes the first as object UID and the fourth and fifth as study and series
    // UID.
    format = "<TR><TD>%s%0.0s<TD>%s%0.0s%0.0s<TD>%s<TD>%s</TR><TD><A HREF=" + WadoBase(page) +
             "&requestType=WADO&objectUID=%s%0.0s%0.0s&studyUID=%s&seriesUID=%s&contentType="
             "image/gif>view (WADO)</A>";
  }
  return WithFormat(std::string(mode) + ":" + page.dest + "|" + page.query + "|", format);
}

// Frame, caption and header row are written before the command is built, so a refused condition
// still gives a complete page with an empty table, and the reason goes to the log.
void ListingPage(CgiPage& page, const Listing& listing) {
  page.Frame({.cache_control = listing.cache_control});
  page.Line("<table RULES=ALL BORDER=1>");
  // Any filter text selects the "selected" caption, even if the command is refused afterwards.
  const std::string_view caption = page.query.empty() ? listing.all : listing.selected;
  if (listing.finder)
    page.Line(std::string(caption) + EscapeHtml(page.dest) + "</caption>");
  else
    page.Line(caption);
  page.Line(listing.header);
  const auto command =
      listing.finder ? FinderCommand(page, listing.mode) : LocalListingCommand(page, listing.mode);
  if (command)
    page.WriteAnswer(command->command, command->format);
  else
    LogRefused(listing.mode, "the condition or search text is not accepted");
  page.Line("</table>");
  if (listing.cart) ShoppingCartLine(page);
  page.Line("</BODY>");
}

}  // namespace

void ServeTopPage(CgiPage& page) { TopPage(page); }

// The local listings and the searches on a server.
void ServeListingPage(CgiPage& page) {
  // Modes are unique in the table, so the first match is the only one. A mode that is not listed
  // writes nothing at all.
  for (const Listing& listing : kListings) {
    if (listing.mode == page.mode) {
      ListingPage(page, listing);
      return;
    }
  }
}

}  // namespace tarvo::web
