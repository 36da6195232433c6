// How every value that a web page writes is escaped for the place where it lands. Request
// values, settings and server answers are data there, never markup, a link's parameters or
// a format conversion. A plain value (letters, digits, '.', '-', '_', and for text also blanks
// and most punctuation) passes every function unchanged, so IDs, UIDs, AE titles and numbers
// print byte for byte.
//
// The same rule serves the server's listing commands: a value filled into a listing whose
// format is HTML goes through `EscapeInMarkup`, which picks the link form inside a tag and the
// text form outside one.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::web {

// Text between tags or a quoted attribute value (single or double quotes): '&', '<', '>', '"',
// '\'' and '`' become character references; a zero byte is dropped.
std::string EscapeHtml(std::string_view value);

// An attribute value written where the page text leaves it unquoted (VALUE=%s): a plain value
// (letters, digits, '-', '.', '_', ':', '/') as it is, any other in single quotes as
// EscapeHtml writes it.
std::string EscapeAttributeValue(std::string_view value);

// One parameter value of a link: every byte other than a letter, a digit, '-', '.', '_', '~',
// ':' and '/' is written as '%' and two upper-case hexadecimal digits (a blank as "%20"). The
// result holds no blank, quote, '&', '#', '+', '<' or '>', so it is safe in a link inside a
// quoted or an unquoted attribute and the program's parameter reader gives back the value.
std::string EscapeUrlPart(std::string_view value);

// A whole query text in a link (name=value pairs joined by '&'): '&', '=', '%' and '+' kept
// beside what EscapeUrlPart keeps, every other byte encoded as it encodes them, so the pairs
// and their own encodings stay as they are. Escape the result with EscapeHtml inside markup.
std::string EscapeUrlQuery(std::string_view value);

// The text between the quotes of a standard SQL literal: every quote doubled, nothing else
// changed (the server's condition reader writes it out again in its back end's form).
std::string SqlLiteralBody(std::string_view value);

// A piece spliced into a format text that a server command applies to its values: every '%'
// doubled, so the piece prints as it is and takes no value. Escape it for its place first.
std::string EscapeFormatPiece(std::string_view piece);

// A value filled into markup after `preceding` (the text written before it): inside a tag
// (the last '<' of the preceding text comes after its last '>') the link form, else the text
// form. A form field's quoted value (the preceding text ends in VALUE=' or VALUE=") takes the
// text form too, so the field holds the value whole. A value that begins a link attribute
// (HREF=, SRC=, ACTION= and the like) is dropped unless it is a relative reference or an
// http or https address, so no value brings a script or other scheme into a link.
std::string EscapeInMarkup(std::string_view preceding, std::string_view value);

// Whether `value`, written after `preceding`, would begin a link attribute's value (inside a
// tag, right after HREF=, SRC=, ACTION= and the like, quoted or not) and names a scheme other
// than http or https (a ':' before its first '/', '?' or '#'). Such a value is dropped.
bool UnsafeLinkStart(std::string_view preceding, std::string_view value);

// A server's answer shown on a page: the pad byte of an odd answer left out, then written as
// text (EscapeHtml). Only an answer whose markup the server built from a format the page wrote
// itself, with every value escaped there, is written as it came (HtmlAnswer).
std::string EscapeAnswerText(std::string_view answer);

// Whether a value written after `preceding` lands inside a tag: the last '<' of the preceding
// text comes after its last '>'.
bool InsideTag(std::string_view preceding);

// A value filled into an HTML listing after `written`: the text form inside a quoted
// attribute that is not a link (a form field's VALUE='...' shows the value as it stands), else
// EscapeInMarkup's choice. Inside a link whose parameter has opened a quoted SQL literal
// (query=patientid+=+'%s') the value's quotes are doubled before it is encoded.
std::string EscapeListingValue(std::string_view written, std::string_view value);

}  // namespace tarvo::web
