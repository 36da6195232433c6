// A client's format text applied to a command's values: runtime/client_format.h reads it, and
// this adds what a web listing needs on top.
#pragma once

#include <string_view>

#include "runtime/client_format.h"

namespace tarvo::web {

// The filter of a format that holds markup (a '<'): every text value is escaped for where it
// lands in the page; none for a plain format, whose values print as they are.
FormatFilter MarkupValues(std::string_view format);

}  // namespace tarvo::web
