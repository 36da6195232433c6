// Whether a server's answer may stand as markup in a page. A page asks a server (any server
// that a request's "address" and "port" name) to fill a format of the page's own with values;
// the server escapes each value for where it lands. The page never takes that on trust: the
// answer is markup only when each of its tags is a tag of the format with its values in the
// form that place gives them (EscapeInMarkup's forms, a link's scheme never from a value).
// Anything else (a tag the format does not write, an attribute of a value's making, a script
// element) makes the whole answer page text.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::web {

// Whether every tag of `answer` fits a tag that `format` writes (its conversions are the
// values). A format that holds no tag, or a script element, fits no answer.
bool AnswerFitsFormat(std::string_view answer, std::string_view format);

// The answer as a page writes it: in HTML mode (HtmlAnswer) when it fits `format`, else as
// text (EscapeAnswerText). An empty format shows every answer as text.
std::string ShownAnswer(std::string_view answer, std::string_view format);

}  // namespace tarvo::web
