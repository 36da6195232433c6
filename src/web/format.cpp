#include "web/format.h"

#include "web/escape.h"

namespace tarvo::web {

FormatFilter MarkupValues(std::string_view format) {
  if (format.find('<') == std::string_view::npos) return {};
  return &EscapeListingValue;
}

}  // namespace tarvo::web
