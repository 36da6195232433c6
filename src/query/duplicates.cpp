/*
 * Merges answers to one key value by sorting the records on the level's key, which brings equal
 * keys together, and then walking them once to keep one of each run. The comparison that orders
 * the records also decides equality, so the two steps cannot disagree.
 */
#include "query/duplicates.h"

#include <algorithm>
#include <optional>

#include "dicomlib/data/tags.h"
#include "query/query_log.h"

namespace tarvo {

namespace {

std::optional<Tag> LevelKey(std::string_view level) {
  struct Entry {
    std::string_view prefix;
    Tag key;
  };
  static constexpr Entry kKeys[] = {{"PATIENT", tag::PatientID},
                                    {"STUDY", tag::StudyInstanceUID},
                                    {"SERIES", tag::SeriesInstanceUID},
                                    {"IMAGE", tag::SOPInstanceUID},
                                    {"WORKLIST", tag::AccessionNumber}};
  // "STUDYX" matches STUDY, while the shorter "STUD" matches nothing.
  for (const Entry& e : kKeys)
    if (level.substr(0, e.prefix.size()) == e.prefix) return e.key;
  return std::nullopt;
}

// Folds the ASCII letters only, leaving other bytes as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// <0, 0, >0: shorter first, then bytes without regard to case.
int CompareValues(std::string_view a, std::string_view b) {
  // Length decides before content, so "9" sorts before "10".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return Lower(a[i]) < Lower(b[i]) ? -1 : 1;
  return 0;
}

}  // namespace

void RemoveQueryDuplicates(std::string_view level, QueryResults& results) {
  const std::optional<Tag> key = LevelKey(level);
  if (!key) return;
  auto& records = results.records;
  const size_t before = records.size();
  auto value = [&](const std::unique_ptr<DICOMDataObject>& r) -> const VR* {
    return r ? r->GetVR(*key) : nullptr;
  };
  // Stability keeps equal keys in arrival order, which makes the survivor below the last one
  // appended.
  std::stable_sort(records.begin(), records.end(), [&](const auto& a, const auto& b) {
    const VR* x = value(a);
    const VR* y = value(b);
    if (!x || !y) return x && !y;  // keyless records last
    return CompareValues(x->text(), y->text()) < 0;
  });
  std::vector<std::unique_ptr<DICOMDataObject>> kept;
  kept.reserve(records.size());
  for (auto& record : records) {
    if (!kept.empty()) {
      const VR* previous = value(kept.back());
      const VR* current = value(record);
      if (previous && current && CompareValues(previous->text(), current->text()) == 0) {
        // Overwriting the kept record frees the earlier one and leaves the run's position
        // unchanged.
        kept.back() = std::move(record);
        continue;
      }
    }
    kept.push_back(std::move(record));
  }
  records = std::move(kept);
  // `records` already holds the survivors: 5 before and 3 now logs 2 removed.
  query_log::Debug("Virtualquery: removed %d duplicates out of %d entries\n",
                   static_cast<int>(before - records.size()), static_cast<int>(before));
}

}  // namespace tarvo
