/*
 * Turns a yes or no question about one image into a single query, where a fetched row means yes.
 * The condition's words are shortened first, then tied to the image by the keys that link the four
 * levels. A database that can't be opened or queried also gives 0, the same as no match.
 */
#include "store/filter.h"

#include <cctype>

#include "database/database.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "store/db_common.h"

namespace tarvo {

namespace {

// Overwrites the excess with blanks instead of erasing it, so positions stay valid: at limit 10,
// "PatientName = 'x'" becomes "PatientNam  = 'x'".
void CutWords(std::string& filter, int limit) {
  std::size_t i = 0;
  while (i < filter.size()) {
    if (filter[i] == '\'') {
      const std::size_t close = filter.find('\'', i + 1);
      // A quote that is never closed protects the rest of the text.
      i = close == std::string::npos ? filter.size() : close + 1;
    } else if (!std::isalpha(static_cast<unsigned char>(filter[i]))) {
      ++i;
    } else {
      std::size_t end = filter.find(' ', i);
      if (end == std::string::npos) end = filter.size();
      for (std::size_t k = i + static_cast<std::size_t>(std::max(limit, 0)); k < end; ++k)
        filter[k] = ' ';
      i = end + 1;
    }
  }
}

}  // namespace

int TestFilter(std::string& filter, std::string_view sop, int word_limit,
               std::string_view patient) {
  // Without a filter the image table alone answers, so no join is needed.
  const std::string tables = filter.empty() ? ImageTable()
                                            : ImageTable() + ", " + SeriesTable() + ", " +
                                                  StudyTable() + ", " + PatientTable();
  Database db;
  if (!OpenImageDatabase(db)) {
    const auto s = CurrentSettings();
    ConsoleSink.Printf("***Filter: Unable to open database %s as user %s on %s\n",
                       s->SQLServer.c_str(), s->Username.c_str(), s->SQLHost.c_str());
    return 0;
  }
  CutWords(filter, word_limit);
  // The parentheses keep an OR inside the filter from escaping the AND conditions after it.
  std::string where;
  if (!filter.empty())
    where = "(" + filter + ") and DICOMImages.SopInstanc = " + Literal(sop, db) +
            " and DICOMStudies.PatientID = DICOMPatients.PatientID and DICOMImages.SeriesInst = "
            "DICOMSeries.SeriesInst and DICOMSeries.StudyInsta = DICOMStudies.StudyInsta";
  else
    where = "DICOMImages.SopInstanc = " + Literal(sop, db);
  if (!patient.empty() && HasPatientColumn(ImageLayout))
    where += " AND DICOMImages.ImagePat = " + Literal(patient, db);
  if (!db.Query(tables, "DICOMImages.ObjectFile", where)) {
    ConsoleSink.Printf("***Filter: Unable to query for image record\n");
    return 0;
  }
  char buffer[256] = {};
  long long length = 0;
  db.BindField(1, kBindText, buffer, 255, &length);
  return db.NextRecord() ? 1 : 0;
}

}  // namespace tarvo
