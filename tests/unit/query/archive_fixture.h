// The archive of the query tests: patients, studies, series and images whose
// names and values hold apostrophes, underscores, percent signs, a Latin-1
// letter and a patient ID with a '*', entered into the level tables of any
// back end.
#pragma once

#include <algorithm>
#include <tuple>

#include "query/db_query.h"
#include "query/query_fixture.h"

namespace tarvo::query_test {

std::string StudyUID(int n) { return "1.2.826.0.1.3680043.9.7." + std::to_string(n); }
std::string SeriesUID(const std::string& s) { return "1.2.826.0.1.3680043.9.8." + s; }
std::string ImageUID(const std::string& s, int k) {
  return "1.2.826.0.1.3680043.9.9." + s + "." + std::to_string(k);
}

struct PatientRow {
  std::string id, name, birth, sex;
};
const std::vector<PatientRow> kPatients = {
    {"P1", "O'BRIEN^PAT", "19700101", "M"},    {"P2", "SMITH^JOHN", "19800505", "F"},
    {"P3", "M\xdcLLER^HANS", "19900909", "M"}, {"P4", "UNDER_SCORE", "20000101", "O"},
    {"P5", "UNDERXSCORE", "20010101", "F"},    {"P*", "STAR^ID", "20020202", "M"},
};

struct StudyRow {
  int n;
  std::string patient, date, time, modalities, accession, description;
};
const std::vector<StudyRow> kStudies = {
    {1, "P1", "20200101", "101010", "CT\\MR", "A1", "Head"},
    {2, "P2", "20200615", "120000", "MR", "A2", "100%"},
    {3, "P2", "20210301", "080000", "CT", "A_3", "1000"},
    {4, "P3", "20211231", "235959", "US\\CT", "A4", "Knee"},
    {5, "P4", "20220202", "000000", "CTX", "A%5", "it's"},
    {6, "P5", "20230303", "", "SR", "AX5", "x' OR '1'='1"},
    {7, "P*", "20240404", "090000", "OT", "A7", "star"},
};

struct SeriesRow {
  std::string id;  // also the series UID suffix
  int study;
  std::string modality;
  int images;
};
const std::vector<SeriesRow> kSeries = {
    {"1a", 1, "CT", 3}, {"1b", 1, "MR", 2}, {"2a", 2, "MR", 2},
    {"3a", 3, "CT", 3}, {"4a", 4, "US", 1}, {"4b", 4, "CT", 2},
    {"5a", 5, "OT", 1}, {"6a", 6, "SR", 1}, {"7a", 7, "OT", 2},
};

const StudyRow& StudyOf(int n) {
  return *std::find_if(kStudies.begin(), kStudies.end(), [n](const auto& s) { return s.n == n; });
}
const PatientRow& PatientOf(const std::string& id) {
  return *std::find_if(kPatients.begin(), kPatients.end(),
                       [&](const auto& p) { return p.id == id; });
}

void FillArchive(Database& db, query_test::BackEnd& back_end) {
  ASSERT_EQ(InitializeTables(kSchemaWithIndexes, db), 0);
  ASSERT_EQ(OpenQueryDatabase(db), 1);  // the schema step closes its connection
  const auto s = tarvo::CurrentSettings();
  for (const auto& [accession, patient, modality] :
       {std::tuple{"W1", "P1", "MR"}, std::tuple{"W_2", "P2", "CT"},
        std::tuple{"W3", "P2", "MR"}}) {
    const PatientRow& p = PatientOf(patient);
    ASSERT_EQ(MakeInsertValues(db, WorkListLayout, s->WorkListTableName,
                               *MakeObject({{tag::AccessionNumber, accession},
                                            {tag::PatientID, p.id},
                                            {tag::PatientName, p.name},
                                            {tag::Modality, modality}})),
              1)
        << back_end.Log();
  }
  for (const PatientRow& p : kPatients)
    ASSERT_EQ(MakeInsertValues(db, PatientLayout, s->PatientTableName,
                               *MakeObject({{tag::PatientID, p.id},
                                            {tag::PatientName, p.name},
                                            {tag::PatientBirthDate, p.birth},
                                            {tag::PatientSex, p.sex}})),
              1)
        << back_end.Log();
  for (const StudyRow& st : kStudies) {
    const PatientRow& p = PatientOf(st.patient);
    std::vector<Value> v = {{tag::StudyInstanceUID, StudyUID(st.n)},
                            {tag::StudyDate, st.date},
                            {tag::StudyDescription, st.description},
                            {tag::ModalitiesInStudy, st.modalities},
                            {tag::AccessionNumber, st.accession},
                            {tag::PatientName, p.name},
                            {tag::PatientID, p.id}};
    if (!st.time.empty()) v.push_back({tag::StudyTime, st.time});
    ASSERT_EQ(MakeInsertValues(db, StudyLayout, s->StudyTableName, *MakeObject(v)), 1);
  }
  for (const SeriesRow& se : kSeries) {
    const StudyRow& st = StudyOf(se.study);
    ASSERT_EQ(MakeInsertValues(db, SeriesLayout, s->SeriesTableName,
                               *MakeObject({{tag::SeriesInstanceUID, SeriesUID(se.id)},
                                            {tag::SeriesDate, st.date},
                                            {tag::Modality, se.modality},
                                            {tag::SeriesNumber, "1"},
                                            {tag::PatientID, st.patient},
                                            {tag::StudyInstanceUID, StudyUID(st.n)}})),
              1)
        << back_end.Log();
    for (int k = 1; k <= se.images; ++k) {
      const std::string file = "P\\" + se.id + "\\" + std::to_string(k) + ".dcm";
      const std::string device = "MAG0";
      ASSERT_EQ(MakeInsertValues(db, ImageLayout, s->ImageTableName,
                                 *MakeObject({{tag::SOPInstanceUID, ImageUID(se.id, k)},
                                              {tag::SOPClassUID, "1.2.840.10008.5.1.4.1.1.7"},
                                              {tag::InstanceNumber, std::to_string(10 - k)},
                                              {tag::PatientID, st.patient},
                                              {tag::SeriesInstanceUID, SeriesUID(se.id)}}),
                                 &file, &device),
                1)
          << back_end.Log();
    }
  }
}

// A list of 1000 UIDs: the given ones among unknown ones.
std::string UidList(const std::vector<std::string>& known) {
  std::string list;
  for (int i = 0; i < 1000 - static_cast<int>(known.size()); ++i)
    list += (list.empty() ? "" : "\\") + std::string("1.2.826.0.1.3680043.9.6.") +
            std::to_string(100000 + i);
  for (const auto& uid : known) list += "\\" + uid;
  return list;
}

std::vector<std::string> ImagesOfStudy(int n) {
  std::vector<std::string> out;
  for (const SeriesRow& se : kSeries)
    if (se.study == n)
      for (int k = 1; k <= se.images; ++k) out.push_back(ImageUID(se.id, k));
  return out;
}

}  // namespace tarvo::query_test
