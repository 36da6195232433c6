/*
 * Stores one archived object again and again in different encodings, each step working on what the
 * one before it wrote. TestCompress loads the source afresh for each code and hands the object by
 * unique_ptr through recompress and StoreCopy; a null pointer on that path ends the work on the
 * code. StoreCopy relabels the object with SetEverywhere before it saves, so each copy enters the
 * database as an image of its own.
 */
#include "store/compression_trial.h"

#include <memory>
#include <string>

#include "codec/recompress.h"
#include "database/database.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "runtime/log.h"
#include "runtime/uid.h"
#include "store/db_common.h"
#include "store/modify.h"
#include "store/save.h"

namespace tarvo {

void SetEverywhere(DICOMObject& object, Tag t, const std::string& value,
                   const SetEverywhereOptions& options) {
  const auto [type, only_present, pad_zero] = options;
  // The items are done first. The object's own list is altered only after this loop, since
  // DeleteVR and Push would change what is being walked.
  for (VR& vr : object) {
    if (vr.IsSequence()) {
      for (unsigned i = 0; i < vr.SQObjectArray->Count; ++i)
        if (DICOMDataObject* item = vr.SQObjectArray->Get(i))
          SetEverywhere(*item, t, value,
                        {.type = type, .only_present = true, .pad_zero = pad_zero});
    }
  }
  // The recursion passes only_present as true, so an item without the element returns here and
  // only the outermost object can gain one.
  if (only_present && !object.GetVR(t)) return;
  if (!object.GetVR(t) && type == vrtype::IS) return;  // no InstanceNumber: none added
  std::string v = value;
  // DICOM values have an even length: "1.2.3" is five bytes and gets a NUL as its sixth.
  if (pad_zero && v.size() % 2) v.push_back('\0');
  object.DeleteVR(t);
  object.Push(VR::Copy(t.group, t.element, std::as_bytes(std::span(v.data(), v.size())), type));
}

namespace {

// Stores a labelled copy and reads it back; null when either failed.
std::unique_ptr<DICOMDataObject> StoreCopy(std::unique_ptr<DICOMDataObject> object,
                                           const std::string& label, int syntax, Database& db,
                                           ExtendedPDU_Service* host, std::string& path) {
  SetEverywhere(*object, tag::SOPInstanceUID, GenUID(), {.type = vrtype::UI, .pad_zero = true});
  SetEverywhere(*object, tag::InstanceNumber, label, {.type = vrtype::IS, .only_present = true});
  // Ownership goes with the move, so after a failed save the caller has no object left to continue
  // with.
  path = SaveToDisk(db, std::move(object),
                    {.association = host, .fallback_device = false, .name_syntax = syntax})
             .path;
  if (path.empty()) return nullptr;
  PDU_Service local;
  local.AttachRTC(&GlobalDictionary, false);
  return ReadDICOMFile(host ? *static_cast<PDU_Service*>(host) : local, path);
}

}  // namespace

void TestCompress(std::string_view file, std::string_view codes, ExtendedPDU_Service* host) {
  Database db;
  if (!OpenImageDatabase(db)) {
    ConsoleSink.Printf("***Error Connecting to SQL\n");
    return;
  }
  const std::string name(file);
  if (!LoadStoredObject(file)) {
    ConsoleSink.Printf("***[TestCompress] %s -FAILED: Error on Load\n", name.c_str());
    return;
  }
  for (const int syntax : {3, 4}) {
    // An odd last character makes a code of its own: "j3k" gives "j3" and then "k".
    for (std::size_t at = 0; at < codes.size(); at += 2) {
      const std::string code(codes.substr(at, 2));
      const bool strip = code[0] == 'n' || code[0] == 'N';
      std::string path;
      auto current = LoadStoredObject(file);
      if (!current) continue;
      current = StoreCopy(std::move(current), "org", syntax, db, host, path);
      if (!current) continue;
      ConsoleSink.Printf("Added file: %s (filename syntax %d)\n", path.c_str(), syntax);
      const std::string undone = code + "_un";
      // For the code "j2" the three labels are "j2", "j2_un" and "j2_un_j2".
      std::string redone = undone + '_';
      redone += code;
      const struct {
        std::string mode, label;
        bool strip;
      } steps[] = {{code, code, strip}, {"un", undone, false}, {code, redone, strip}};
      for (const auto& step : steps) {
        if (!codec::recompress(current, step.mode, "", step.strip, host) || !current) break;
        current = StoreCopy(std::move(current), step.label, syntax, db, host, path);
        if (!current) break;
        ConsoleSink.Printf("Added file: %s (compression %s, syntax %d)\n", path.c_str(),
                           step.label.c_str(), syntax);
      }
    }
  }
}

}  // namespace tarvo
