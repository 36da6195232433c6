// How every value that a web page writes is escaped for the place where it lands. Request
// values, settings and server answers are data there, never markup, a link's parameters or
// a format conversion. A plain value (letters, digits, '.', '-', '_', and for text also blanks
// and most punctuation) passes every function unchanged, so IDs, UIDs, AE titles and numbers
// print byte for byte.
//
// The same rule serves the server's listing commands: a value filled into a listing whose
// format is HTML goes through `EscapeListingValue`, which reads the markup written before it
// as a browser would and picks the form of that place.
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

// A value filled into markup after `preceding` (the text written before it), escaped for the
// place where it lands, as a browser reads the markup:
// - page text: the text form (EscapeHtml);
// - the text of a script element, an event handler attribute (onclick=...) or a javascript:
//   address: EscapeScriptValue, so no quote, backslash or tag of the value counts there;
// - an address attribute (HREF, SRC, ACTION, FORMACTION, DATA, POSTER, CITE, XLINK:HREF and
//   the like, quoted or not, with or without blanks around its '='): the link form
//   (EscapeUrlPart); a value that would give the address a scheme other than http or https
//   (javascript:, data:) is dropped, so only relative references and web addresses remain;
// - another quoted attribute value: the text form, so a form field holds the value whole;
// - anywhere else inside a tag: the link form, which stays one word of the tag.
std::string EscapeInMarkup(std::string_view preceding, std::string_view value);

// A value in script: every byte other than a letter or a digit as "\x" and two hexadecimal
// digits. Inside a string literal it is that string's text; in code it is no token of its own.
std::string EscapeScriptValue(std::string_view value);

// The form a value takes at the end of `preceding` (EscapeInMarkup): the text form, script
// escapes, the link form, or the link form where a value begins an address and may bring no
// scheme (the address so far holds none of ':', '/', '?' and '#').
enum class ValueForm { kText, kScript, kLink, kLinkStart };
ValueForm FormAt(std::string_view preceding);

// Whether `value`, written after `preceding`, lands in an address attribute where it would
// give the address a scheme other than http or https. EscapeInMarkup drops such a value.
bool UnsafeLinkStart(std::string_view preceding, std::string_view value);

// A server's answer shown on a page: the pad byte of an odd answer left out, then written as
// text (EscapeHtml). Only an answer whose markup the server built from a format the page wrote
// itself, with every value escaped there, is written as it came (HtmlAnswer).
std::string EscapeAnswerText(std::string_view answer);

// Whether a value written after `preceding` lands inside a tag (between its attributes or in
// an attribute's value).
bool InsideTag(std::string_view preceding);

// A value filled into an HTML listing after `written`: EscapeInMarkup's choice, except inside
// an address whose parameter has opened a quoted SQL literal (query=patientid+=+'%s'), where
// the value's quotes are doubled before it is encoded, so the link's condition reads back as
// that value.
std::string EscapeListingValue(std::string_view written, std::string_view value);

}  // namespace tarvo::web
