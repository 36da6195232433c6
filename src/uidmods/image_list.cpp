#include "uidmods/image_list.h"

#include "query/finder.h"

namespace tarvo {

std::vector<std::string> ListImageFiles(std::string_view ae, std::string_view patient,
                                        std::string_view study, std::string_view series,
                                        std::string_view sop) {
  std::string listed;
  (void)ListImagesToFile(ae, patient, study, series, sop, "%s\n", listed);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < listed.size();) {
    std::size_t end = listed.find('\n', start);
    if (end == std::string::npos) end = listed.size();
    std::string line = listed.substr(start, std::min<std::size_t>(end - start, 511));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace tarvo
