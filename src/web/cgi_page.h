// What every page of one web request shares: the request, the settings and request values read
// at its start, the page output and the way to the server. One object per request, built by
// the entry (cgi_main.cpp) and handed to the page that serves the mode.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "web/cgi_main.h"
#include "web/cgi_request.h"

namespace tarvo {
struct DBENTRY;
}  // namespace tarvo

namespace tarvo::web {

// How a built-in page's frame begins.
struct FrameOptions {
  bool cache_control = false;  // the header says "Cache-Control: no-cache"
  bool welcome = false;        // the "<H1>" welcome title, else the "<H2>" one
};

class CgiPage {
 public:
  explicit CgiPage(const CgiEnvironment& env);
  CgiPage(const CgiPage&) = delete;
  CgiPage& operator=(const CgiPage&) = delete;

  const CgiEnvironment& env;
  CgiRequest request;

  // Settings (main section unless said otherwise).
  bool read_only = true;            // WEBReadOnly not 0
  bool push = true;                 // WEBPush not 0
  std::string script_address;       // WEBScriptAddress
  std::string mag0_address;         // WEBMAG0Address
  std::string code_base;            // WebCodeBase
  std::string studyviewer;          // [webdefaults] studyviewer (never from the request)
  std::string page_name;            // "DefaultPage", "AnyPage" or empty
  bool any_page = false;            // [AnyPage] has a line0 or source
  std::string any_page_exceptions;  // ",exceptions,"

  // Request values, with their defaults (settings and [webdefaults]) applied.
  std::string mode;  // the page name after an [AnyPage] fallback
  std::string port, address;
  std::string query;                 // the request's "query" with the match conditions added
  std::string slice, series, study;  // as requested
  std::string slice_encoded, series_encoded, study_encoded;  // every blank as "%20"
  std::string db;
  const DBENTRY* layout = nullptr;  // the record pages' table, chosen by db
  std::string lw, source, dest, key, script;
  std::string size, dsize, compress, iconsize, graphic, viewer;
  std::string patientidmatch, patientnamematch, studydatematch, startdatematch;
  std::string link_params;  // "port=...&address=..." (escaped for a link)

  // One page line (PageLine): callers pass request values, settings and answers only as
  // already-escaped pieces.
  void Line(std::string_view text) const;
  // The header, title and body opening of a built-in page.
  void Frame(const FrameOptions& options = {}) const;
  // "tarvo" + extension + '?' + the link parameters + `own` (already escaped).
  std::string Link(std::string_view own) const;
  // "tarvo" + the script extension, as a form's action.
  std::string ProgramName() const;
  // The hidden port and address inputs of a form.
  void HiddenServerInputs() const;

  // The server's answer to `command` at the request's address and port; nothing when it does
  // not answer. `upload`, when given, travels as the uploaded file; `refusal`, when given, gets
  // the server's lines about the command's failure (empty when it did not fail).
  std::optional<std::string> Ask(std::string_view command, const std::string* upload = nullptr,
                                 std::string* refusal = nullptr) const;
  // The answer to `command` written to the page: in HTML mode (HtmlAnswer: the zero byte of an
  // odd text left out, blanks inside link tags as "%20") when it fits `format`, the markup
  // format that the command gives the server (ShownAnswer); else, and for an empty format, as
  // text.
  void WriteAnswer(std::string_view command, std::string_view format = {}) const;
  // Bytes to the page output, as they are: callers pass only escaped text or bytes they have
  // checked.
  void Write(std::string_view bytes) const;

  // Reads settings and request values; steps 2 to 13 of a request's start. Called once by
  // the entry before the page is chosen.
  void ReadSettingsAndValues();

 private:
  void AddMatch(std::string_view column, const std::string& value);
};

// An ini value of the configuration file in use, read into `size` bytes.
std::string PageIni(std::string_view section, std::string_view key, std::string_view fallback,
                    std::size_t size = 256);

// True when a request value may be spliced into a server command: it holds none of
// `separators` (the commands' field separators by default) and no control byte, so it stays one
// field of the command.
bool SplicesSafely(std::string_view value, std::string_view separators = ",|");
// True for an object value ("slice", "series", "study") that may go into a command: it splices
// safely and names a stored object as the listings write one, a patient ID, ':' and a UID that
// is not empty, never a file (it holds no '\', and without the ':' the server would read the
// value as a file name).
bool IsObjectValue(std::string_view value);
// Why a move, zip, push or delete of `object` (a `level`: "study" or "series") would act on nothing
// or on more than one object, in words for the page; none when it names one: its UID (after its
// last ':', or the whole value) is empty or blank, or holds a wildcard ('*', '?'), a list separator
// ('\') or a '/' (no UID holds one), or the value does not splice safely. A finder's search keeps
// its wildcards; this is for actions.
std::optional<std::string> ArchiveValueRefusal(std::string_view object, std::string_view level);

// `value` as an SQL literal the way the server's condition and value readers read one: in
// single quotes, every quote inside doubled. The server writes it anew for its back end.
std::string SqlLiteralText(std::string_view value);
// A condition text that a page may send: the text itself when it is empty or the SQL condition
// reader accepts it and it holds no '|' or control byte; nothing otherwise (the page then sends
// no command).
std::optional<std::string> SendableCondition(std::string_view condition);

// The page families. Each serves the modes the entry hands it; a mode it does not know
// writes nothing.
void ServeTopPage(CgiPage& page);            // "top", and an empty mode without a page name
void ServeConfigurationPage(CgiPage& page);  // showconfig, showsops, showdb, showdictionary
void ServeListingPage(CgiPage& page);        // querypatients ... queryallimages, the finders
void ServeTransferPage(CgiPage& page);       // movers, uploads, attachfile, deletions
void ServeRecordPage(CgiPage& page);         // queryworklist, editrecord ... deleterecord
void ServeImagePage(CgiPage& page);          // sliceviewer ... serversideviewer
// Every other mode: [DefaultPage], [AnyPage], sections. False when none serves it, having
// written nothing.
bool ServeConfigurablePage(CgiPage& page);
// A request whose requestType is "WADO" (exact case); served before any setting is read.
void ServeWadoRequest(CgiPage& page);

}  // namespace tarvo::web
