#include "web/page_parts.h"

#include <cstdio>

#include "web/escape.h"

namespace tarvo::web {

std::string FormatUrl(std::string_view value) { return EscapeFormatPiece(EscapeUrlPart(value)); }

std::string FormatText(std::string_view value) {
  std::string text;
  for (const char c : EscapeHtml(value)) {
    if (c == '|')
      text += "&#124;";
    else
      text += c;
  }
  return EscapeFormatPiece(text);
}

std::string FormatLink(const CgiPage& page) { return EscapeFormatPiece(page.Link("")); }

bool SectionConfigured(std::string_view section) {
  return !PageIni(section, "line0", "", 512).empty() ||
         !PageIni(section, "source", "", 512).empty();
}

std::string SectionCaption(std::string_view section, std::string_view fallback) {
  return PageIni(section, "caption", fallback);
}

void ShoppingCartLine(const CgiPage& page) {
  if (page.key.empty() || !SectionConfigured("shoppingcart")) return;
  page.Line("<A HREF=" + page.Link("&mode=shoppingcart&key=" + EscapeUrlPart(page.key)) + ">" +
            EscapeHtml(SectionCaption("shoppingcart", "Shopping cart")) + "</A>");
}

void LogRefused(std::string_view mode, std::string_view reason) {
  std::fprintf(stderr, "*** web page %.*s sent no command: %.*s\n", static_cast<int>(mode.size()),
               mode.data(), static_cast<int>(reason.size()), reason.data());
}

}  // namespace tarvo::web
