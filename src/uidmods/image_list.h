// The selected images of an operation: the full file names that the query engine lists for
// the keys (empty keys do not narrow), in instance-number order, at most 511 characters each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

std::vector<std::string> ListImageFiles(std::string_view ae, std::string_view patient,
                                        std::string_view study, std::string_view series,
                                        std::string_view sop);

}  // namespace tarvo
