#include "query/db_query.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "database/layout.h"
#include "database/sql_value.h"
#include "dicomlib/data/tags.h"
#include "query/duplicates.h"
#include "query/match.h"
#include "query/query_log.h"
#include "query/result_records.h"
#include "query/upcalls.h"
#include "query/virtual_query.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

enum Table : int { kPatient = 0, kStudy = 1, kSeries = 2, kImage = 3 };

struct LevelInfo {
  const char* entry_log;
  std::vector<int> searched;  // layouts a key is looked up in, in order
  std::vector<int> order;     // order of conditions and columns
  const char* bind_failure;
  std::vector<uint16_t> computed;  // count fields of group 0020 this level answers
  bool name_order;                 // orders by the patient name when that is a key
};

const LevelInfo& Info(int level) {
  static const std::array<LevelInfo, 4> kLevels = {{
      {"Query On Patient\n",
       {kPatient},
       {kPatient},
       "Column Number : %d\n",
       {0x1200, 0x1202, 0x1204},
       true},
      {"Query On Study\n",
       {kStudy, kPatient},
       {kPatient, kStudy},
       "Column Number : %d\n",
       {0x1206, 0x1208},
       true},
      {"Query On Series\n",
       {kStudy, kPatient, kSeries},
       {kSeries, kPatient, kStudy},
       "***Column Number : %d\n",
       {0x1209},
       false},
      {"Query On Image\n",
       {kStudy, kPatient, kSeries, kImage},
       {kImage, kSeries, kPatient, kStudy},
       "Column Number : %d\n",
       {},
       false},
  }};
  return kLevels[static_cast<size_t>(level)];
}

const DBENTRY* LayoutOf(int table) {
  switch (table) {
    case kPatient:
      return PatientLayout;
    case kStudy:
      return StudyLayout;
    case kSeries:
      return SeriesLayout;
    default:
      return ImageLayout;
  }
}

std::string TableName(const tarvo::Settings& s, int table) {
  switch (table) {
    case kPatient:
      return s.PatientTableName;
    case kStudy:
      return s.StudyTableName;
    case kSeries:
      return s.SeriesTableName;
    default:
      return s.ImageTableName;
  }
}

const std::string& SortOrderSetting(const tarvo::Settings& s, int level) {
  switch (level) {
    case kPatient:
      return s.PatientQuerySortOrder;
    case kStudy:
      return s.StudyQuerySortOrder;
    case kSeries:
      return s.SeriesQuerySortOrder;
    default:
      return s.ImageQuerySortOrder;
  }
}

struct Key {
  std::unique_ptr<VR> vr;
  const DBENTRY* row;
  std::string value;
};

// A selected column and how its text becomes an element again.
struct Column {
  const DBENTRY* row;
  uint16_t group, element;
  std::vector<char> buffer = std::vector<char>(1024);
  long long length = 0;
  std::string_view Text() const {
    long long n = length < 0 ? 0 : length;
    if (n > static_cast<long long>(buffer.size()) - 1)
      n = static_cast<long long>(buffer.size()) - 1;
    return std::string_view(buffer.data(), static_cast<size_t>(n));
  }
};

// A column to select and sort on, from tagx::SortColumn: a bare column name
// of at most 10 characters.
bool ReadSortColumn(const VR& vr, std::string& out) {
  const std::string text(tarvo::text::TrimPadding(vr.text().substr(0, 10)));
  if (!IsBareColumnName(text)) {
    query_log::Console("***Query: refused sort column (9999,0c00) '%s'\n",
                       std::string(vr.text().substr(0, 64)).c_str());
    return false;
  }
  out = text;
  return true;
}

void Append(std::string& list, const std::string& separator, const std::string& item) {
  if (!list.empty()) list += separator;
  list += item;
}

struct ComputedRequest {
  uint16_t element;
};

class LevelQuery {
 public:
  LevelQuery(int level, const QueryOptions& options)
      : level_(level), info_(Info(level)), options_(options), settings_(tarvo::CurrentSettings()) {}

  int Run(DICOMDataObject& identifier, QueryResults& results, Database* given) {
    std::optional<QueryDatabase> own;
    Database* db = GivenOrOwnDatabase(given, own);
    if (!db) {
      identifier.Reset();
      return 0;
    }
    query_log::Debug("%s", info_.entry_log);
    if (!SortKeys(identifier)) return 0;
    std::string where, columns, tables, order;
    BuildStatement(*db, where, columns, tables, order);
    query_log::Debug("Issue Query on Columns: %s\n", columns.c_str());
    query_log::Debug("Values: %.1000s\n", LogText(where).c_str());
    query_log::Debug("Tables: %.1000s\n", tables.c_str());
    if (!db->QueryDistinct(tables, columns, where, order)) {
      db->PrintLastError();
      return 0;
    }
    const int ok = count_only_ ? FetchCount(*db, results) : FetchRows(*db, results);
    if (ok) query_log::Debug("Records = %d\n", static_cast<int>(results.size()));
    return ok;
  }

 private:
  // Sorts the identifier's elements into the key lists; false when a key is
  // refused.
  bool SortKeys(DICOMDataObject& identifier) {
    bool refused = false;
    const bool computed_enabled = settings_->EnableComputedFields != 0;
    while (std::unique_ptr<VR> vr = identifier.Pop()) {
      const Tag t{vr->Group, vr->Element};
      if (vr->Element == 0 || t == tag::TransferSyntaxUID || t == tag::QueryRetrieveLevel) continue;
      if (t == tag::RetrieveAETitle) {
        retrieve_ae_ = true;
        continue;
      }
      if (t == tagx::VirtualServerMask || t == tagx::ConverterMask) {
        mask_ = VRValueAsUINT16(vr.get());
        continue;
      }
      if (t == tagx::CountOnly) {
        count_only_ = true;
        continue;
      }
      if (level_ == kImage && (t == tagx::ObjectFile || t == tagx::DeviceName)) {
        files_ = true;
        continue;
      }
      if (level_ == kImage && t == tagx::SortColumn) {
        if (!ReadSortColumn(*vr, sort_column_)) refused = true;
        continue;
      }
      if (computed_enabled && t.group == 0x0020) {
        bool taken = false;
        for (const uint16_t e : info_.computed)
          if (e == t.element) {
            computed_.push_back(e);
            taken = true;
          }
        if (taken) continue;
      }
      if (t == tag::PatientName) name_key_ = true;
      AddKey(std::move(vr));
    }
    return !refused;
  }

  void AddKey(std::unique_ptr<VR> vr) {
    for (const int table : info_.searched) {
      const DBENTRY* row = LookupFieldEntry(vr->Group, vr->Element, LayoutOf(table));
      if (!row) continue;
      std::string value = VRValueText(vr.get());
      keys_[static_cast<size_t>(table)].push_back({std::move(vr), row, std::move(value)});
      return;
    }
    query_log::Debug("Queried item %4.4x %4.4x is not in the database\n", vr->Group, vr->Element);
  }

  bool Used(int table) const { return !keys_[static_cast<size_t>(table)].empty(); }
  bool AnyUsedAtOrAbove(int table) const {
    for (int t = table; t >= 0; --t)
      if (Used(t)) return true;
    return false;
  }

  void BuildStatement(const Database& db, std::string& where, std::string& columns,
                      std::string& tables, std::string& order) {
    const tarvo::Settings& s = *settings_;
    for (const int table : info_.order) {
      const std::string name = TableName(s, table);
      for (Key& key : keys_[static_cast<size_t>(table)]) {
        const std::string condition =
            MakeQueryCondition(db, *key.row, name, key.value, options_.exact);
        if (!condition.empty()) Append(where, " and ", condition);
        Append(columns, ", ", ColumnReference(name, *key.row));
        columns_.push_back({key.row, key.vr->Group, key.vr->Element});
      }
    }
    if (columns_.empty() && !count_only_) {
      // No listed key: select the level's own key so that rows still come back.
      const DBENTRY* row = LayoutOf(level_);
      if (row && row->Element) {
        Append(columns, ", ", ColumnReference(TableName(s, level_), *row));
        columns_.push_back({row, row->Group, row->Element});
      }
    }
    // Joins from the level's table up to the highest table that owns a key.
    for (int child = kStudy; child <= level_; ++child) {
      if (!AnyUsedAtOrAbove(child - 1)) continue;
      const std::string link = LastDBColumnName(LayoutOf(child));
      std::string join = TableName(s, child);
      join.append(".").append(link).append(" = ").append(TableName(s, child - 1));
      join.append(".").append(link);
      Append(where, " and ", join);
    }
    if (files_) {
      columns += (columns.empty() ? "" : ",") + s.ImageTableName + ".ObjectFile," +
                 s.ImageTableName + ".DeviceName";
    }
    const std::string& sort_setting = SortOrderSetting(s, level_);
    const std::string sort = !sort_column_.empty() ? sort_column_ : sort_setting;
    if (!sort.empty()) Append(columns, ", ", sort);

    tables = TableName(s, level_);
    for (int t = level_ - 1; t >= 0; --t)
      if (AnyUsedAtOrAbove(t)) tables += ", " + TableName(s, t);

    if (count_only_) columns = "COUNT(1)";

    order = sort;
    if (info_.name_order) {
      if (sort.empty() && name_key_) {
        const DBENTRY* row = FindDBEntry(tag::PatientName.group, tag::PatientName.element);
        const int table = level_ == kStudy && IndexInLayout(StudyLayout, tag::PatientName.group,
                                                            tag::PatientName.element) != 0
                              ? kStudy
                              : kPatient;
        if (row) order = TableName(s, table) + "." + row->Column;
      }
      if (count_only_) order.clear();
      query_log::Debug("Sorting (%s) DoSort := %d\n", order.empty() ? "(null)" : order.c_str(),
                       name_key_ ? 1 : 0);
    }
    if (count_only_) order.clear();
  }

  int FetchCount(Database& db, QueryResults& results) {
    char buffer[256] = {};
    long long length = 0;
    if (!db.BindField(1, kBindText, buffer, sizeof buffer, &length)) {
      query_log::Debug(info_.bind_failure, 1);
      db.PrintLastError();
      return 0;
    }
    if (db.NextRecord()) results.counted += static_cast<size_t>(std::strtoull(buffer, nullptr, 10));
    return 1;
  }

  int FetchRows(Database& db, QueryResults& results) {
    int k = 0;
    for (Column& column : columns_) {
      ++k;
      if (!db.BindField(k, kBindText, column.buffer.data(), static_cast<long>(column.buffer.size()),
                        &column.length)) {
        query_log::Debug(info_.bind_failure, k);
        db.PrintLastError();
        return 0;
      }
    }
    Column file{nullptr, tagx::ObjectFile.group, tagx::ObjectFile.element};
    Column device{nullptr, tagx::DeviceName.group, tagx::DeviceName.element};
    if (files_) {
      for (Column* c : {&file, &device}) {
        ++k;
        if (!db.BindField(k, kBindText, c->buffer.data(), static_cast<long>(c->buffer.size()),
                          &c->length)) {
          query_log::Debug(info_.bind_failure, k);
          db.PrintLastError();
          return 0;
        }
      }
    }
    const bool allow_count = db.JoinsTables();
    // The count fields query while this statement's rows are being fetched,
    // so they need a connection of their own, opened once for all rows.
    std::optional<QueryDatabase> count_db;
    if (!computed_.empty()) {
      count_db.emplace();
      if (!count_db->ok()) count_db.reset();
    }
    const int charset = settings_->QueriesReturnISO_IR;
    const unsigned count_mask = mask_ ? *mask_ : kAllVirtualServers;
    while (db.NextRecord()) {
      auto record = std::make_unique<DICOMDataObject>();
      for (const Column& column : columns_)
        if (auto vr = ColumnToVR(column.row, column.group, column.element, column.Text()))
          record->Push(std::move(vr));
      if (files_) {
        record->Push(ColumnToVR(nullptr, file.group, file.element, file.Text()));
        record->Push(ColumnToVR(nullptr, device.group, device.element, device.Text()));
      }
      for (const uint16_t element : computed_) {
        DICOMDataObject work;
        for (const Column& column : columns_)
          if (auto vr = ColumnToVR(column.row, column.group, column.element, column.Text()))
            work.Push(std::move(vr));
        record->Push(ComputeQueryField(work, element, count_mask, allow_count,
                                       count_db ? count_db->get() : nullptr));
      }
      AddCharacterSet(*record, charset);
      if (retrieve_ae_) record->Push(MakeRetrieveAETitleVR());
      results.records.push_back(std::move(record));
    }
    return 1;
  }

  const int level_;
  const LevelInfo& info_;
  const QueryOptions options_;
  const std::shared_ptr<const tarvo::Settings> settings_;
  std::array<std::vector<Key>, 4> keys_;
  std::vector<Column> columns_;
  std::vector<uint16_t> computed_;
  std::optional<unsigned> mask_;
  std::string sort_column_;
  bool retrieve_ae_ = false;
  bool count_only_ = false;
  bool files_ = false;
  bool name_key_ = false;
};

struct CountField {
  uint16_t element;
  Tag lower_key;
  const char* level_name;
  int level;
  Tag own_key;  // the unique key of the row's own level
};

const CountField* FindCountField(uint16_t element) {
  static const CountField kFields[] = {
      {0x1200, tag::StudyInstanceUID, "STUDY", kStudy, tag::PatientID},
      {0x1202, tag::SeriesInstanceUID, "SERIES", kSeries, tag::PatientID},
      {0x1204, tag::SOPInstanceUID, "IMAGE", kImage, tag::PatientID},
      {0x1206, tag::SeriesInstanceUID, "SERIES", kSeries, tag::StudyInstanceUID},
      {0x1208, tag::SOPInstanceUID, "IMAGE", kImage, tag::StudyInstanceUID},
      {0x1209, tag::SOPInstanceUID, "IMAGE", kImage, tag::SeriesInstanceUID},
  };
  for (const CountField& f : kFields)
    if (f.element == element) return &f;
  return nullptr;
}

}  // namespace

unsigned VRValueAsUINT16(const VR* vr) {
  if (!vr || vr->empty()) return 0;
  const auto* b = static_cast<const unsigned char*>(vr->Data);
  return vr->Length == 1 ? b[0] : static_cast<unsigned>(b[0] | b[1] << 8);
}

int OpenQueryDatabase(Database& db) {
  const auto s = tarvo::CurrentSettings();
  return db.Open(s->SQLServer, s->Username, s->Password, s->SQLHost);
}

Database* GivenOrOwnDatabase(Database* given, std::optional<QueryDatabase>& own) {
  if (given) return given;
  own.emplace();
  if (own->ok()) return own->get();
  (*own)->PrintLastError();
  return nullptr;
}

QueryDatabase::QueryDatabase() {
  if (const auto upcalls = Upcalls(); upcalls->lend_kept_database)
    db_ = upcalls->lend_kept_database();
  if (db_) {
    ok_ = true;
    return;
  }
  db_ = std::make_unique<Database>();
  ok_ = OpenQueryDatabase(*db_) != 0;
}

QueryDatabase::~QueryDatabase() {
  if (const auto upcalls = Upcalls(); ok_ && upcalls->give_back_database)
    upcalls->give_back_database(std::move(db_));
}

int QueryOnLevel(QueryLevel level, DICOMDataObject& identifier, QueryResults& results, Database* db,
                 const QueryOptions& options) {
  LevelQuery query(static_cast<int>(level), options);
  const int ok = query.Run(identifier, results, db);
  identifier.Reset();
  return ok;
}

int QueryOnPatient(DICOMDataObject& identifier, QueryResults& results, Database* db) {
  return QueryOnLevel(QueryLevel::kPatient, identifier, results, db, {});
}
int QueryOnStudy(DICOMDataObject& identifier, QueryResults& results, Database* db) {
  return QueryOnLevel(QueryLevel::kStudy, identifier, results, db, {});
}
int QueryOnSeries(DICOMDataObject& identifier, QueryResults& results, Database* db) {
  return QueryOnLevel(QueryLevel::kSeries, identifier, results, db, {});
}
int QueryOnImage(DICOMDataObject& identifier, QueryResults& results, Database* db) {
  return QueryOnLevel(QueryLevel::kImage, identifier, results, db, {});
}

std::unique_ptr<VR> ComputeQueryField(DICOMDataObject& work, uint16_t element, unsigned mask,
                                      bool count_allowed, Database* db) {
  const CountField* field = FindCountField(element);
  QueryResults local;
  if (field) {
    // Count by the row's own unique key when it carries one, compared as it
    // stands; otherwise by every value of the row, also compared exactly.
    DICOMDataObject keys;
    if (const VR* own = work.GetVR(field->own_key); own && !own->empty()) {
      keys.Push(VR::Copy(own->Group, own->Element, own->bytes(), own->TypeCode));
    } else {
      while (auto vr = work.Pop())
        if (vr->Element != 0) keys.Push(std::move(vr));
    }
    work.Reset();
    if (!keys.GetVR(field->lower_key))
      keys.Push(std::make_unique<VR>(field->lower_key.group, field->lower_key.element, 0, false));
    int sources = 0;
    for (int n = 0; n < 10; ++n)
      if (mask & (1u << n) && VirtualQuery(keys, field->level_name, n, local, nullptr) != 0)
        ++sources;
    if (count_allowed && local.empty()) {
      keys.Push(std::make_unique<VR>(tagx::CountOnly.group, tagx::CountOnly.element, 0, false));
      sources = 0;
    }
    const size_t before = local.size();
    {
      query_log::MuteDebug mute;
      QueryOnLevel(static_cast<QueryLevel>(field->level), keys, local, db, QueryOptions{true});
    }
    if (local.size() != before) ++sources;
    if (sources >= 2) RemoveQueryDuplicates(field->level_name, local);
  }
  work.Reset();
  std::string text = std::to_string(local.size());
  if (text.size() % 2) text += ' ';
  return VR::Text(0x0020, element, text, vrtype::IS);
}

}  // namespace tarvo
