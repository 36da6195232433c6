// Pieces that the listing, record and transfer pages share: the row formats they hand the
// server's listing commands, and the configurable mark and shopping-cart links.
#pragma once

#include <string>
#include <string_view>

#include "web/cgi_page.h"

namespace tarvo::web {

// A link parameter value spliced into a row format: escaped for a link, every '%' doubled.
std::string FormatUrl(std::string_view value);
// Page text spliced into a row format: escaped as text, '|' written as a character reference so
// it cannot end the command's field, every '%' doubled.
std::string FormatText(std::string_view value);
// The start of a built-in link in a row format: "tarvo", the extension, '?' and the link
// parameters, every '%' doubled; the link's own parameters follow.
std::string FormatLink(const CgiPage& page);

// Whether a configurable page section ([markstudy], [markseries], [shoppingcart]) is set up:
// it has a "line0" or a "source" value.
bool SectionConfigured(std::string_view section);
// The section's "caption", or `fallback`.
std::string SectionCaption(std::string_view section, std::string_view fallback);
// The shopping-cart link after a listing, when [shoppingcart] is set up and the request has a
// key.
void ShoppingCartLine(const CgiPage& page);

// A command a page did not send because a request value would have changed its fields; the
// reason goes to the web server's error log.
void LogRefused(std::string_view mode, std::string_view reason);

}  // namespace tarvo::web
