// Whether a stored image satisfies an SQL condition (export filters, the grab).
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// 1 when the image with that SOP instance UID (and patient, when given) is in the database
// and, with a non-empty `filter`, satisfies it over the four level tables. Words of the
// filter are cut to `word_limit` characters (quoted text is left alone); the filter is
// configuration and is used as SQL, the UID and patient ID are quoted literals.
int TestFilter(std::string& filter, std::string_view sop, int word_limit,
               std::string_view patient = {});

}  // namespace tarvo
