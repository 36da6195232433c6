/*
 * Takes an object's rows out of the database from the bottom up, and answers which file a row
 * names. The deletion entry points turn four identifiers into SQL literals and meet in DeleteRows,
 * which removes a parent row only after a query has shown that no child is left. The look-ups do
 * not take RowWorkLock; they hold the connection's own lock while they read their result.
 */
#include "store/db_delete.h"

#include "database/sql_value.h"
#include "dicomlib/data/object.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "store/db_common.h"

namespace tarvo {

namespace {

// One row of the existence query: 1 found, 0 none, -1 the query failed.
int RowExists(Database& db, const std::string& table, const char* column,
              const std::string& where) {
  // Only the presence of a row counts; the bound text is never looked at. A failed query stays
  // distinct from an empty one, because the caller deletes a parent on 0.
  if (!db.Query(table, column, where)) return -1;
  char buffer[256] = {};
  long long length = 0;
  if (!db.BindField(1, kBindText, buffer, sizeof buffer, &length)) return -1;
  return db.NextRecord() ? 1 : 0;
}

// The row work of one object from its four literals. Holds RowWorkLock, and empties the
// recent-update ring before it lets go of it: a store that takes the lock next must not skip a
// parent row that went here.
int DeleteRows(const std::string& P, const std::string& T, const std::string& R,
               const std::string& S, Database& db) {
  // P, T, R and S are the quoted patient, study, series and SOP instance identifiers. Where a
  // layout has a patient column, P joins the condition, so rows with the same UIDs under another
  // patient are left alone.
  const bool image_pat = HasPatientColumn(ImageLayout);
  const bool series_pat = HasPatientColumn(SeriesLayout);
  const std::string images = ImageTable(), series = SeriesTable(), studies = StudyTable(),
                    patients = PatientTable();
  std::lock_guard hold(RowWorkLock());
  // Declared after the lock guard and so destroyed before it: the ring is emptied on every return
  // path while the lock is still held.
  const struct RingCleared {
    ~RingCleared() { ClearUpdateCache(); }
  } cleared;

  std::string where = "DICOMImages.SopInstanc = " + S + " and DICOMImages.SeriesInst = " + R;
  if (image_pat) where += " and DICOMImages.ImagePat = " + P;
  // No image row is not an error: the work goes on, so parents already without children are still
  // cleared away.
  int found = RowExists(db, images, "DICOMImages.SopInstanc", where);
  if (found < 0) return 0;
  // The image row that stays keeps its file: the caller must not remove it.
  if (found && !db.DeleteRecord(images, where)) return 0;

  where = "DICOMImages.SeriesInst = " + R;
  if (image_pat) where += " and DICOMImages.ImagePat = " + P;
  found = RowExists(db, images, "DICOMImages.SeriesInst", where);
  if (found < 0) return 0;
  // With two images in a series, deleting the first finds the second here and keeps the series;
  // the queries below then find that series and its study, and the patient stays too. Deleting the
  // second image lets each level go in turn.
  if (!found) {
    std::string del = "DICOMSeries.SeriesInst = " + R + " and DICOMSeries.StudyInsta = " + T;
    if (series_pat) del += " and DICOMSeries.SeriesPat = " + P;
    db.DeleteRecord(series, del);
  }

  where = "DICOMSeries.StudyInsta = " + T;
  if (series_pat) where += " and DICOMSeries.SeriesPat = " + P;
  found = RowExists(db, series, "DICOMSeries.StudyInsta", where);
  if (found < 0) return 0;
  if (!found)
    db.DeleteRecord(studies,
                    "DICOMStudies.StudyInsta = " + T + " and DICOMStudies.PatientID = " + P);

  // This runs after the study delete, so a study removed just above no longer keeps its patient.
  found = RowExists(db, studies, "DICOMStudies.PatientID", "DICOMStudies.PatientID = " + P);
  if (found < 0) return 0;
  // A patient with another study keeps the patient row and the worklist rows.
  if (found) return 1;
  db.DeleteRecord(patients, "DICOMPatients.PatientID = " + P);

  if (LayoutSize(WorkListLayout) > 0) {
    const std::string worklist = WorkListTable();
    const std::string cond = "DICOMWorkList.PatientID = " + P;
    // The dBase engine removes one record per delete; the loop ends when none is left.
    for (int guard = 0; guard < 100000; ++guard) {
      // Both no row (0) and a failed query (-1) end the loop; the guard bounds it when deletes do
      // not take effect.
      if (RowExists(db, worklist, "DICOMWorkList.PatientID", cond) != 1) break;
      db.DeleteRecord(worklist, cond);
    }
  }
  return 1;
}

}  // namespace

int NewDeleteFromDB(const DICOMDataObject& object, Database& db) {
  const VR* pat = object.GetVR(tag::PatientID);
  const VR* study = object.GetVR(tag::StudyInstanceUID);
  const VR* series = object.GetVR(tag::SeriesInstanceUID);
  const VR* sop = object.GetVR(tag::SOPInstanceUID);
  // Only a missing element is refused here; an empty one is quoted and matched like any other
  // value.
  if (!pat || !study || !series || !sop) {
    ConsoleSink.Printf("***[NewDeleteFromDB] -FAILED: DDO does not contain correct UIDs\n");
    return 0;
  }
  std::string P, T, R, S;
  QuoteSQLValue(pat, P, db);
  QuoteSQLValue(study, T, db);
  QuoteSQLValue(series, R, db);
  QuoteSQLValue(sop, S, db);
  return DeleteRows(P, T, R, S, db);
}

int DeleteFromDB(const DICOMDataObject& object, Database& db) {
  return NewDeleteFromDB(object, db);
}

int DeleteFromDBByUIDs(std::string_view patient, std::string_view study, std::string_view series,
                       std::string_view sop, Database& db) {
  return DeleteRows(Literal(patient, db), Literal(study, db), Literal(series, db), Literal(sop, db),
                    db);
}

int GetObjectFileAndDevice(std::string_view sop, std::string& file, std::string& device,
                           Database& db, std::string_view patient, std::string_view study,
                           std::string_view series, bool* no_row) {
  file.clear();
  device.clear();
  if (no_row) *no_row = false;
  const int truncate = CurrentSettings()->TruncateFieldNames;
  std::string column = "SOPInstanceUID";
  // With TruncateFieldNames at 10 the column becomes "SOPInstanc"; 0, or a limit of 14 or more,
  // leaves the full name.
  if (truncate > 0 && static_cast<std::size_t>(truncate) < column.size()) column.resize(truncate);
  std::string where = column + " = " + Literal(sop, db);
  // A patient or study text is dropped without notice when the image table has no such column, so
  // the search is then wider than the caller asked for.
  if (!patient.empty() && HasPatientColumn(ImageLayout))
    where += " AND ImagePat = " + Literal(patient, db);
  if (!study.empty() && LayoutHas(ImageLayout, tag::StudyInstanceUID))
    where += " AND StudyInsta = " + Literal(study, db);
  if (!series.empty()) where += " AND SeriesInst = " + Literal(series, db);
  char f[256] = {}, d[256] = {};
  long long fl = 0, dl = 0;
  {
    // Query, binding and fetch belong together: the lock keeps other users of db.Lock from
    // starting a query on this connection in between.
    std::lock_guard hold(db.Lock);
    if (!db.Query(ImageTable(), "ObjectFile, DeviceName", where)) return 0;
    if (!db.BindField(1, kBindText, f, sizeof f, &fl) ||
        !db.BindField(2, kBindText, d, sizeof d, &dl))
      return 0;
    if (!db.NextRecord()) {
      // Set only here, so a caller can tell a row that is absent from a query or binding that
      // failed, which also returns 0.
      if (no_row) *no_row = true;
      return 0;
    }
  }
  file = f;
  device = d;
  // A row with one of the two fields empty gives 0 with no_row still false, and the other field is
  // handed back as read.
  return !file.empty() && !device.empty() ? 1 : 0;
}

int GetObjectFileAndDevice(const VR* sop, std::string& file, std::string& device, Database& db,
                           const char* patient, const char* study, const char* series) {
  std::string s;
  if (sop && !sop->empty()) s = TypedText(sop);
  // no_row is not passed on, so callers of this overload cannot tell a missing row from a failed
  // query.
  return GetObjectFileAndDevice(s, file, device, db, patient ? patient : "", study ? study : "",
                                series ? series : "");
}

NameUse NameBelongsToAnotherImage(std::string_view device, std::string_view name,
                                  std::string_view sop, Database& db) {
  if (LayoutSize(ImageLayout) == 0) return NameUse::kFree;
  // The image's own row is excluded by its key column, the first of the layout, so storing an
  // image again under its present name gives kFree.
  const std::string where = "ObjectFile = " + Literal(name, db) +
                            " AND DeviceName = " + Literal(device, db) + " AND " +
                            ImageLayout[0].Column + " <> " + Literal(sop, db);
  std::lock_guard hold(db.Lock);
  if (!db.Query(ImageTable(), ImageLayout[0].Column, where)) return NameUse::kUnknown;
  char buffer[256] = {};
  long long length = 0;
  if (!db.BindField(1, kBindText, buffer, sizeof buffer, &length)) return NameUse::kUnknown;
  return db.NextRecord() != 0 ? NameUse::kTaken : NameUse::kFree;
}

}  // namespace tarvo
