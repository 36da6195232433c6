/*
 * Answers the macro expander's requests for values, going to each source only when asked. Texts
 * given by the caller win over the object's elements, and titles are kept after their first read.
 * The file path takes the most work: a database connection is borrowed or opened, the store's
 * naming runs with both titles, a name that is a Lua expression is evaluated, and the finished
 * path is kept. The object and the association are held as plain pointers, so both must outlive
 * the run.
 */
#include "convert/live_values.h"

#include <cstdio>
#include <cstring>

#include "convert/upcalls.h"
#include "database/database.h"
#include "devices/device_dir.h"
#include "dicomlib/data/element_ref.h"
#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "query/upcalls.h"
#include "runtime/text.h"
#include "store/db_common.h"
#include "store/file_names.h"

namespace tarvo::convert {
namespace {

// Keeps null apart from "": null makes Given read the object, while an empty text counts as given
// and is returned as it is.
std::optional<std::string> Optional(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

// A connection for one look-up: a kept one lent by the server, else one opened here.
class LookupDatabase {
 public:
  LookupDatabase() {
    if (const auto upcalls = Upcalls(); upcalls->lend_kept_database)
      db_ = upcalls->lend_kept_database();
    if (db_) {
      lent_ = true;
      return;
    }
    db_ = std::make_unique<Database>();
    // A failed open leaves `db_` null, which get() hands out, so a caller tests it before use.
    if (!OpenImageDatabase(*db_)) db_.reset();
  }
  ~LookupDatabase() {
    if (!db_) return;
    // The upcalls are fetched again here; when no give-back hook is set, a lent connection is
    // closed like one opened here.
    if (const auto upcalls = Upcalls(); lent_ && upcalls->give_back_database) {
      upcalls->give_back_database(std::move(db_));
    } else {
      db_->Close();
    }
  }
  LookupDatabase(const LookupDatabase&) = delete;
  LookupDatabase& operator=(const LookupDatabase&) = delete;
  Database* get() { return db_.get(); }

 private:
  std::unique_ptr<Database> db_;
  bool lent_ = false;
};

}  // namespace

std::string AssociationTitle(ExtendedPDU_Service* association, bool called) {
  if (!association) return {};
  char title[64] = {};
  if (!(called ? association->GetCalledAETitle(title) : association->GetCallingAETitle(title)))
    return {};
  std::string t(title, ::strnlen(title, 16));
  // A title that starts with a blank keeps its trailing blanks. The cast stops bytes above 127
  // from comparing as negative.
  if (!t.empty() && static_cast<unsigned char>(t[0]) > ' ')
    t = std::string(text::TrimRight(t, " "));
  return t;
}

LiveValues::LiveValues(DICOMDataObject* object, ExtendedPDU_Service* association,
                       const char* modality, const char* station, const char* sop, const char*)
    : object_(object),
      association_(association),
      modality_(Optional(modality)),
      station_(Optional(station)),
      sop_(Optional(sop)) {}

std::string LiveValues::CalledAE() {
  if (!called_) called_ = AssociationTitle(association_, true);
  return *called_;
}

std::string LiveValues::CallingAE() {
  if (!calling_) calling_ = AssociationTitle(association_, false);
  return *calling_;
}

std::string LiveValues::Given(const std::optional<std::string>& given, Tag t) const {
  if (given) return *given;
  char reference[16];
  std::snprintf(reference, sizeof reference, "%04x,%04x", t.group, t.element);
  ElementText out;
  GetTagValueText(object_, reference, out);
  return out.text;
}

std::string LiveValues::Modality() { return Given(modality_, tag::Modality); }
std::string LiveValues::StationName() { return Given(station_, tag::StationName); }
std::string LiveValues::SOPInstanceUID() { return Given(sop_, tag::SOPInstanceUID); }
// %i always reads the object: a caller's patient ID may carry its padding.
std::string LiveValues::PatientID() { return Given(std::nullopt, tag::PatientID); }

std::string LiveValues::ObjectFile() {
  // Only a finished path is kept: the early returns below hand back the still empty `file_`, so
  // the next call tries again.
  if (!file_.empty() || !object_) return file_;
  LookupDatabase db;
  if (!db.get()) return file_;
  NameChoice choice;
  if (!GenerateFileName(*object_, choice, false, 0, CalledAE(), CallingAE(), *db.get()))
    return file_;
  std::string name = choice.name;
  if (choice.lua_expression) {
    std::string_view chunk = name;
    if (text::StartsWithNoCase(chunk, "lua:")) chunk.remove_prefix(4);
    const auto evaluated = EvalLuaExpression(association_, nullptr, object_, chunk);
    if (!evaluated) return file_;
    name = *evaluated;
  }
  file_ = StoredFilePath(choice.device, name);
  return file_;
}

}  // namespace tarvo::convert
