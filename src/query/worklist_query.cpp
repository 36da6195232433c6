/*
 * Answers a modality worklist query from a single database table. The identifier is flattened into
 * a list of entries, where a sequence becomes a marker followed by its keys at a higher level. The
 * same list, in the same order, then yields the condition and column list, the bound buffers and,
 * for each row, the nested answer. Because of this the order of the entries must not change
 * between these steps.
 */
#include "query/worklist_query.h"

#include <optional>
#include <string>
#include <vector>

#include "database/layout.h"
#include "dicomlib/data/dump.h"
#include "dicomlib/data/tags.h"
#include "query/db_query.h"
#include "query/match.h"
#include "query/query_log.h"
#include "query/result_records.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace tarvo {

namespace {

// One key, or the marker of a sequence whose keys follow it with a higher
// level.
struct Entry {
  Entry(std::unique_ptr<VR> v, const DBENTRY* r, std::string text, int l)
      : vr(std::move(v)), row(r), value(std::move(text)), level(l) {}
  std::unique_ptr<VR> vr;
  const DBENTRY* row = nullptr;  // null for a marker
  std::string value;
  int level = 1;
  // Receives the column's text for the current row. The database writes to it directly, as it does
  // to length.
  std::vector<char> buffer;
  long long length = 0;
  bool marker() const { return row == nullptr; }
  std::string_view Text() const {
    // A negative length reads as empty text, and a length beyond the buffer is cut to its size
    // less one, 1023 for the 1024 bytes that Run sets up. Valid only after the buffer was sized.
    long long n = length < 0 ? 0 : length;
    if (n > static_cast<long long>(buffer.size()) - 1)
      n = static_cast<long long>(buffer.size()) - 1;
    return std::string_view(buffer.data(), static_cast<size_t>(n));
  }
};

size_t ItemCount(const VR& vr) { return vr.SQObjectArray ? vr.SQObjectArray->Count : 0; }

// Serves one Run: the entries and the two flags are never cleared, so a second query needs a new
// object.
class WorkListQuery {
 public:
  int Run(DICOMDataObject& identifier, QueryResults& results, Database* given) {
    query_log::Debug("Query On Modality WorkList\n");
    std::optional<QueryDatabase> own;
    Database* db = GivenOrOwnDatabase(given, own);
    if (!db) return 0;
    const auto settings = tarvo::CurrentSettings();
    // Refers into the settings object, so settings has to be held for as long as table is used.
    const std::string& table = settings->WorkListTableName;
    TakeTopLevel(identifier);

    std::string where, columns;
    for (Entry& e : entries_) {
      if (e.marker()) continue;
      const std::string condition = MakeQueryCondition(*db, *e.row, table, e.value);
      if (!condition.empty()) where += (where.empty() ? "" : " and ") + condition;
      columns += (columns.empty() ? "" : ", ") + ColumnReference(table, *e.row);
    }
    if (columns.empty()) {  // nothing listed asked: still one column per row
      const DBENTRY* first = WorkListLayout;
      if (first && first->Element) {
        auto vr = std::make_unique<VR>(first->Group, first->Element, 0, false);
        // Level 1 keeps this key outside any sequence before it, since a sequence takes in only
        // entries of a level above its own.
        entries_.emplace_back(std::move(vr), first, std::string(), 1);
        columns = ColumnReference(table, *first);
      }
    }
    query_log::Debug("Issue Query on Columns: %s\n", columns.c_str());
    query_log::Debug("Values: %.1000s\n", LogText(where).c_str());
    query_log::Debug("Tables: %.1000s\n", table.c_str());
    std::string order;
    if (name_order_)
      if (const DBENTRY* row = FindDBEntry(tag::PatientName.group, tag::PatientName.element))
        order = table + "." + row->Column;
    query_log::Debug("Sorting (%s) DoSort := %d\n", order.empty() ? "(null)" : order.c_str(),
                     name_order_ ? 1 : 0);
    if (!db->QueryDistinct(table, columns, where, order)) {
      db->PrintLastError();
      return 0;
    }
    int column = 0;
    // Binding follows the order in which the column list was built and skips markers too, so
    // column n is the nth key. From here on entries_ must not grow or be moved, because the
    // database holds the address of each length.
    for (Entry& e : entries_) {
      if (e.marker()) continue;
      e.buffer.assign(1024, '\0');
      if (!db->BindField(++column, kBindText, e.buffer.data(), static_cast<long>(e.buffer.size()),
                         &e.length)) {
        query_log::Debug("Column Number : %d\n", column);
        db->PrintLastError();
        return 0;
      }
    }
    const int charset = settings->WorkListReturnsISO_IR;
    while (db->NextRecord()) {
      auto record = std::make_unique<DICOMDataObject>();
      // DecodeSequence moves p past the sequence and everything nested in it; a plain key moves it
      // by one.
      for (size_t p = 0; p < entries_.size();) {
        if (entries_[p].marker()) {
          DecodeSequence(p, *record);
        } else {
          PushColumn(entries_[p], *record, 0);
          ++p;
        }
      }
      // These two sequences are in every answer, empty when the query did not produce them.
      for (const Tag t : {tag::ReferencedStudySequence, Tag{0x0008, 0x1120}})
        if (!record->GetVR(t)) record->Push(std::make_unique<VR>(t.group, t.element, 0, false));
      AddCharacterSet(*record, charset);
      if (retrieve_ae_) record->Push(MakeRetrieveAETitleVR());
      results.records.push_back(std::move(record));
    }
    query_log::Debug("Records = %d\n", static_cast<int>(results.size()));
    // Success means that the query ran; it may have found no rows.
    return 1;
  }

 private:
  void TakeTopLevel(DICOMDataObject& identifier) {
    // Takes the identifier apart: elements that become entries now belong to entries_, the others
    // are freed.
    while (auto vr = identifier.Pop()) {
      const Tag t{vr->Group, vr->Element};
      if (vr->Element == 0 || t == tag::TransferSyntaxUID || t == tag::QueryRetrieveLevel ||
          t == tagx::VirtualServerMask || t == tagx::ConverterMask)
        continue;
      // Not searched for in the table; the flag makes Run add the element to each record.
      if (t == tag::RetrieveAETitle) {
        retrieve_ae_ = true;
        continue;
      }
      // Set for a patient name at the top level only, so a name inside a sequence does not cause
      // sorting.
      if (t == tag::PatientName) name_order_ = true;
      Take(std::move(vr), 1);
    }
  }

  // One element of the identifier or of a sequence item at `level`.
  void Take(std::unique_ptr<VR> vr, int level) {
    // The layout test catches a sequence key that arrives without being marked as a sequence
    // itself.
    if (vr->IsSequence() || vr->TypeCode == vrtype::SQ || IsSequenceInLayout(*vr)) {
      const size_t items = ItemCount(*vr);
      if (items >= 2) return;  // neither restricts nor returns anything
      std::unique_ptr<DICOMDataObject> item;
      if (items == 1) {
        DICOMDataObject* first = vr->SQObjectArray->Get(0);
        // The item is cloned before FreeValue releases the original, and its elements can then be
        // popped from the clone.
        item = CloneDICOMObject(first);
      }
      const uint16_t group = vr->Group, element = vr->Element;
      vr->FreeValue();
      // The marker must go in before its keys: DecodeSequence takes the entries right after it
      // with a higher level as its content.
      entries_.emplace_back(std::move(vr), nullptr, std::string(), level);
      if (item) {
        while (auto inner = item->Pop())
          if (inner->Element != 0) Take(std::move(inner), level + 1);
      } else {
        AskWholeSequence(group, element, level + 1);
      }
      return;
    }
    const DBENTRY* row = LookupFieldEntry(vr->Group, vr->Element, WorkListLayout);
    if (!row) {
      query_log::Debug("Queried item %4.4x %4.4x is not in the database\n", vr->Group, vr->Element);
      return;
    }
    // Read out before vr is moved into the entry.
    std::string value = VRValueText(vr.get());
    entries_.emplace_back(std::move(vr), row, std::move(value), level);
  }

  static bool IsSequenceInLayout(const VR& vr) {
    for (const DBENTRY* row = WorkListLayout; row && row->Element; ++row)
      if (row->Group == vr.Group && row->Element == vr.Element &&
          row->DICOMType == DT_STARTSEQUENCE)
        return true;
    return false;
  }

  // A sequence key without an item: every attribute the layout lists
  // directly inside that sequence, as an empty key.
  void AskWholeSequence(uint16_t group, uint16_t element, int level) {
    const DBENTRY* row = WorkListLayout;
    while (row && row->Element &&
           !(row->Group == group && row->Element == element && row->DICOMType == DT_STARTSEQUENCE))
      ++row;
    if (!row || !row->Element) return;
    // depth counts the sequences opened inside the wanted one. For the rows x, start, y, end, z,
    // end, x and z are asked; y is passed over at depth 1, the first end brings depth back to 0,
    // and the second one returns.
    int depth = 0;
    for (++row; row->Element; ++row) {
      if (row->DICOMType == DT_STARTSEQUENCE) {
        ++depth;
      } else if (row->DICOMType == DT_ENDSEQUENCE) {
        if (depth-- == 0) return;
      } else if (depth == 0) {
        entries_.emplace_back(std::make_unique<VR>(row->Group, row->Element, 0, false), row,
                              std::string(), level);
      }
    }
  }

  void PushColumn(const Entry& e, DICOMObject& into, int indent) {
    auto vr = ColumnToVR(e.row, e.vr->Group, e.vr->Element, e.Text());
    // A column that gives no element is left out of the record.
    if (!vr) return;
    if (query_log::Level() >= 1) {
      std::string line;
      DumpVR(*vr, &line, indent);
      query_log::Debug("%s", line.c_str());
    }
    into.Push(std::move(vr));
  }

  void DecodeSequence(size_t& p, DICOMObject& into) {
    const Entry& marker = entries_[p];
    // Copied before p moves on, as it decides where this sequence ends.
    const int level = marker.level;
    query_log::Debug("Coding sequence (%04x,%04x), level=%d\n", marker.vr->Group,
                     marker.vr->Element, level);
    auto sequence = std::make_unique<VR>(marker.vr->Group, marker.vr->Element, 0, false);
    sequence->TypeCode = vrtype::SQ;
    ++p;
    // No keys followed the marker, for example because the layout does not list the sequence. The
    // sequence is still returned, without an item.
    if (p >= entries_.size() || entries_[p].level <= level) {
      query_log::Debug("(sequence is empty)\n");
      into.Push(std::move(sequence));
      return;
    }
    auto item = std::make_unique<DICOMDataObject>();
    // With the entries marker 1, key 2, marker 2, key 3, key 1, the item gets the first key, the
    // nested call uses up the key at level 3, and the last key, not above level 1, ends the loop
    // and is left to the caller.
    while (p < entries_.size() && entries_[p].level > level) {
      if (entries_[p].marker()) {
        DecodeSequence(p, *item);
      } else {
        PushColumn(entries_[p], *item, level - 1);
        ++p;
      }
    }
    sequence->AddItem(std::move(item));
    into.Push(std::move(sequence));
  }

  // Keys and markers in the order they were taken; nesting shows only in their levels.
  std::vector<Entry> entries_;
  bool retrieve_ae_ = false;
  bool name_order_ = false;
};

}  // namespace

int QueryOnModalityWorkList(DICOMDataObject& identifier, QueryResults& results, Database* db) {
  WorkListQuery query;
  const int ok = query.Run(identifier, results, db);
  // Leaves the identifier empty in every case; without a database, Run returns before it has taken
  // anything out.
  identifier.Reset();
  return ok;
}

}  // namespace tarvo
