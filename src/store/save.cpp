#include "store/save.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include "codec/object_codecs.h"
#include "database/database.h"
#include "database/layout.h"
#include "database/sql_value.h"
#include "devices/device_dir.h"
#include "devices/free_space.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/files.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"
#include "runtime/test_mode.h"
#include "runtime/text.h"
#include "store/arriving_file.h"
#include "store/db_common.h"
#include "store/db_entry.h"
#include "store/file_names.h"
#include "store/file_removal.h"
#include "store/file_writer.h"
#include "store/fiximage.h"
#include "store/instance_turn.h"
#include "store/upward.h"

namespace tarvo {

namespace {

std::string Title(ExtendedPDU_Service* association, bool called) {
  if (!association) return {};
  char title[17] = {};
  if (!(called ? association->GetCalledAETitle(title) : association->GetCallingAETitle(title)))
    return {};
  std::string t(title, ::strnlen(title, 16));
  if (!t.empty() && t[0] > ' ' && t[0] < 127) t = std::string(text::TrimRight(t, " "));
  return t;
}

struct Identity {
  std::string modality, station, sop, series, study, patient;
};

Identity ReadIdentity(const DICOMDataObject& object) {
  return {ValueText(object.GetVR(tag::Modality)),
          ValueText(object.GetVR(tag::StationName)),
          ValueText(object.GetVR(tag::SOPInstanceUID)),
          ValueText(object.GetVR(tag::SeriesInstanceUID)),
          ValueText(object.GetVR(tag::StudyInstanceUID)),
          ValueText(object.GetVR(tag::PatientID))};
}

int RunConverter(int number, DICOMCommandObject* command, DICOMDataObject* object,
                 ExtendedPDU_Service* association) {
  const auto upward = CurrentStoreUpward();
  if (!upward->ExecuteConverter) return 0;
  ConverterCall call;
  call.command = command;
  call.object = object;
  call.number = number;
  call.association = association;
  return upward->ExecuteConverter(call);
}

// True when a level table keeps a column for the element.
bool HasLevelColumn(const VR& vr) {
  const Tag t{vr.Group, vr.Element};
  return LayoutHas(PatientLayout, t) || LayoutHas(StudyLayout, t) || LayoutHas(SeriesLayout, t) ||
         LayoutHas(ImageLayout, t);
}

// A copy of the elements the rows are made from, so that the object itself can go to the
// encoder (which empties it) before the rows are written. A long value is copied only where a
// column takes it, so that the rows hold it cut to their column, as from the object itself.
std::unique_ptr<DICOMDataObject> RowCopy(const DICOMDataObject& object) {
  auto copy = std::make_unique<DICOMDataObject>();
  for (const VR& vr : object) {
    if (vr.IsSequence() || vr.Group >= 0x7F00 || (vr.Length > 4096 && !HasLevelColumn(vr)))
      continue;
    copy->Push(VR::Copy(vr.Group, vr.Element, vr.bytes(), vr.TypeCode));
  }
  return copy;
}

std::string ToStoredName(std::string name) {
  for (char& c : name)
    if (c == '/') c = '\\';
  return name;
}

// Worklist mode 1 fills the object from its worklist entry where there is one; mode 2 also
// refuses an object without one, after the RejectedImageWorkList converter's one retry.
// False when the object is not to be saved.
bool FillFromWorkList(Database& db, DICOMCommandObject* command, DICOMDataObject& object,
                      ExtendedPDU_Service* association, int mode) {
  if (mode == 1) {
    ApplyWorkList(object, db);
    return true;
  }
  if (mode != 2 || ApplyWorkList(object, db)) return true;
  ConsoleSink.Printf(
      "***[WorkListMode 2] Worklist entry (AccessionNumber) not found; object not saved\n");
  if (RunConverter(kRejectedImageWorkListConverter, command, &object, association) !=
      kConverterRetry)
    return false;
  if (!ApplyWorkList(object, db)) {
    ConsoleSink.Printf(
        "***[WorkListMode 2] Worklist entry (AccessionNumber) not found on retry; object not "
        "saved\n");
    return false;
  }
  return true;
}

// The file name from the configured Lua expression, reserved for this image. False, having
// said why, when there is no usable name.
bool NameFromLua(NameChoice& choice, const std::string& sop, DICOMDataObject& object,
                 ExtendedPDU_Service* association, Database& db) {
  const auto upward = CurrentStoreUpward();
  std::string name;
  if (upward->RunLua)
    name = upward->RunLua(association, "return " + choice.name.substr(4), &object);
  else
    ConsoleSink.Printf("***[SaveToDisk] Lua is not configured: cannot make file name %s\n",
                       choice.name.c_str());
  if (name.empty() || !IsSafeStoredName(name)) {
    ConsoleSink.Printf("***[SaveToDisk] no usable file name from: %s\n", choice.name.c_str());
    return false;
  }
  choice.name = ToStoredName(name);
  if (!ReserveName(choice, sop, db)) {
    ConsoleSink.Printf("***[SaveToDisk] file name belongs to another image: %s\n",
                       choice.name.c_str());
    return false;
  }
  return true;
}

// The device the file goes to and the one its rows name: a new object goes where an import
// converter's "storage" said when that MAG device has room; a mirror's rows name its MAG
// device; "MAGn.m" stores anew on MAGn. False when the object is not on a MAG device, so
// that nothing is rewritten.
bool ChooseDevice(NameChoice& choice, const std::string& storage, std::string& file_device,
                  std::string& db_device, bool& is_new) {
  if (is_new && !storage.empty()) {
    const int n = std::atoi(storage.c_str() + std::min<std::size_t>(3, storage.size()));
    if (n >= 0 && MAGFreeSpace(static_cast<unsigned>(n)) > 30) {
      choice.device = "MAG" + std::to_string(n);
      choice.not_on_mag = false;
    }
  }
  file_device = choice.device;
  db_device = choice.device;
  int number = 0;
  if (DeviceKindOf(db_device, &number) == DeviceKind::kMIRROR)
    db_device = "MAG" + std::to_string(number);
  if (!text::StartsWithNoCase(db_device, "MAG") || choice.not_on_mag) return false;
  if (const std::size_t dot = db_device.find('.');
      dot != std::string::npos && dot + 1 < db_device.size() &&
      std::isdigit(static_cast<unsigned char>(db_device[dot + 1]))) {
    db_device.resize(dot);
    file_device = db_device;
    is_new = true;
  }
  return true;
}

// Hands the stored file to each configured export converter.
void QueueForExport(const std::string& path, const Identity& id, const std::string& calling,
                    const std::string& called) {
  const auto upward = CurrentStoreUpward();
  if (!upward->QueueForExport) return;
  const int count = std::min(20, GetMainIniInt("ExportConverters", "0"));
  for (int i = 0; i < count; ++i)
    upward->QueueForExport({i, path, id.modality, id.station, id.sop, id.patient, calling, called});
}

}  // namespace

void RemoveReplacedFile(const NameChoice& choice, const std::string& new_path) {
  if (choice.replaced_name.empty() ||
      StoredFilePath(choice.replaced_device, choice.replaced_name) == new_path)
    return;
  bool removed = false;
  RemoveStoredFile(choice.replaced_device, choice.replaced_name, true, removed);
  if (const std::string m = MirrorOf(choice.replaced_device); !m.empty())
    RemoveStoredFile(m, choice.replaced_name, true, removed);
}

std::string CalledTitle(ExtendedPDU_Service* association) { return Title(association, true); }
std::string CallingTitle(ExtendedPDU_Service* association) { return Title(association, false); }

int ApplyWorkList(DICOMDataObject& object, Database& db) {
  const DBENTRY* layout = WorkListLayout;
  if (LayoutSize(layout) == 0) return 0;
  const VR* key = object.GetVR(layout[0].Group, layout[0].Element);
  if (!key) return 0;
  std::string value = ValueText(key, 1024);
  if (!value.empty() && value.back() == ' ') value.pop_back();
  if (value.empty()) return 0;
  const std::string condition = layout[0].Column + " = " + Literal(value, db);
  std::vector<const DBENTRY*> entries;
  std::string columns;
  for (int i = 1; layout[i].Element != 0 && entries.size() < 100; ++i) {
    if (layout[i].DICOMType == DT_STARTSEQUENCE || layout[i].DICOMType == DT_ENDSEQUENCE) continue;
    if (!object.GetVR(layout[i].Group, layout[i].Element)) continue;
    if (!columns.empty()) columns += ", ";
    columns += layout[i].Column;
    entries.push_back(&layout[i]);
  }
  if (entries.empty()) return 1;
  if (!db.Query(WorkListTable(), columns, condition)) return 0;
  std::vector<std::array<char, 256>> buffers(entries.size());
  std::vector<long long> lengths(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    buffers[k].fill(0);
    if (!db.BindField(static_cast<int>(k + 1), kBindText, buffers[k].data(), 256, &lengths[k]))
      return 0;
  }
  if (!db.NextRecord()) return 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (lengths[k] < 0 || buffers[k][0] == 0) continue;
    std::string v(buffers[k].data());
    if (v.size() % 2) v.push_back(entries[k]->DICOMType == DT_UI ? '\0' : ' ');
    VR* vr = object.GetVR(entries[k]->Group, entries[k]->Element);
    const uint16_t type = vr->TypeCode;
    object.DeleteVR(entries[k]->Group, entries[k]->Element);
    object.Push(VR::Copy(entries[k]->Group, entries[k]->Element,
                         std::as_bytes(std::span(v.data(), v.size())), type));
  }
  return 1;
}

int CallImportConverters(DICOMCommandObject* command, DICOMDataObject* object,
                         std::string_view modality, std::string_view station, std::string_view sop,
                         std::string_view patient, ExtendedPDU_Service* association,
                         std::string* storage) {
  const auto upward = CurrentStoreUpward();
  if (!upward->ExecuteConverter) return 0;
  std::vector<int> numbers;
  if (upward->ConfiguredImportConverters) {
    numbers = upward->ConfiguredImportConverters();
  } else {
    const int count = GetMainIniInt("ImportConverters", "99");
    for (int i = 0; i < count; ++i) numbers.push_back(i);
  }
  int last = 0;
  for (const int i : numbers) {
    ConverterCall call{command, object,  i,           modality, station,
                       sop,     patient, association, storage,  {}};
    last = upward->ExecuteConverter(call);
    if (last == kConverterDestroy || last == kConverterReject) return last;
  }
  return last;
}

namespace {

// Where and how one object is stored: its device and name, the file's path (with the test
// mode's suffix), its mirror's, and the file mode.
struct Layout {
  NameChoice choice;
  std::string file_device, db_device;
  std::string path, mirror, mirror_path;
  int mode = kFileModeV2;
  bool is_new = false;
  bool exists_before = false;
};

// The steps before the write answer nothing when the object is to be written, else
// SaveToDisk's outcome for it.
using Verdict = std::optional<Saved>;
constexpr Verdict kGoOn = std::nullopt;

// Worklist, patient fixes and import converters. kGoOn when the object is to be stored, with
// `id` read from it and `storage` set by a converter.
Verdict PrepareObject(Database& db, DICOMDataObject& object, const SaveOptions& options,
                      Identity& id, std::string& storage) {
  if (!FillFromWorkList(db, options.command, object, options.association,
                        CurrentSettings()->WorkListMode))
    return Saved::kFailed;
  Fiximage(object);
  id = ReadIdentity(object);
  if (!options.run_converters) return kGoOn;
  const int status = CallImportConverters(options.command, &object, id.modality, id.station, id.sop,
                                          id.patient, options.association, &storage);
  if (status == kConverterDestroy) return Saved::kAccepted;
  if (status == kConverterReject) return Saved::kRefused;
  id = ReadIdentity(object);
  return kGoOn;
}

// Chooses the device, the name and the file mode. kGoOn with `layout` filled, or what to
// answer without writing.
Verdict ChooseLayout(Database& db, DICOMDataObject& object, const Identity& id,
                     const std::string& storage, const SaveOptions& options,
                     const std::string& called, const std::string& calling, Layout& layout) {
  NameChoice& choice = layout.choice;
  if (!GenerateFileName(object, choice, !options.fallback_device, options.name_syntax, called,
                        calling, db))
    return Saved::kFailed;
  if (choice.lua_expression && !NameFromLua(choice, id.sop, object, options.association, db))
    return Saved::kFailed;

  layout.is_new = choice.is_new || choice.not_on_mag;
  if (!ChooseDevice(choice, storage, layout.file_device, layout.db_device, layout.is_new))
    return Saved::kAccepted;

  layout.path = StoredFilePath(layout.file_device, choice.name);
  if (layout.path.empty()) {
    ConsoleSink.Printf("***[SaveToDisk] device %s has no folder, or the name leaves it: %s\n",
                       layout.file_device.c_str(), choice.name.c_str());
    return Saved::kFailed;
  }
  // In test mode the files carry the suffix; the rows keep the plain names, and the loaders
  // add the suffix again.
  const std::string suffix = TestModeSuffix();
  layout.path += suffix;
  layout.mirror = MirrorOf(layout.file_device);
  if (!layout.mirror.empty()) layout.mirror_path = StoredFilePath(layout.mirror, choice.name);
  if (!layout.mirror_path.empty()) layout.mirror_path += suffix;

  const bool part10 = choice.name.size() > 4 && !text::EndsWithNoCase(choice.name, ".v2");
  layout.exists_before = platform::GetFileInfo(layout.path).has_value();
  if (IsCompressed(object)) {
    if (!part10) {
      ConsoleSink.Printf("SaveToDisk: cannot rewrite jpeg/rle image in v2 format: %s\n",
                         layout.path.c_str());
      // Accepted without rewriting when the old file is there; a new object has nowhere to go.
      if (layout.exists_before) return Saved::kAccepted;
      return Saved::kRefused;
    }
    layout.mode = kFileModePart10;
  } else if (part10 || CurrentSettings()->NoDicomCheck) {
    layout.mode = kFileModePart10;
  }
  if (part10 && object.GetVR(tag::PixelDataPrivate) && !object.GetVR(tag::PixelData)) {
    ConsoleSink.Printf(
        "SaveToDisk: *** warning: cannot write VEK compressed in dcm format, decompressing: "
        "%s\n",
        layout.path.c_str());
    (void)codec::DecompressVEKImage(object);
  }
  return kGoOn;
}

// Encodes the file's bytes; the object is spent (and must outlive `encoded`). False, having
// said so, when it cannot be encoded.
bool EncodeFile(DICOMDataObject& object, const Layout& layout, ExtendedPDU_Service* association,
                EncodedDICOMFile& encoded) {
  PDU_Service local;
  PDU_Service* codec = association;
  if (!codec) {
    local.AttachRTC(&GlobalDictionary, false);
    codec = &local;
  }
  if (EncodeDICOMFile(*codec, layout.mode, &object, encoded)) return true;
  ConsoleSink.Printf("***Error writing file: %s\n", layout.path.c_str());
  return false;
}

// Writes the whole file once, under a temporary name in its final folder (made when
// missing), or takes the file written as the object arrived when it holds exactly these bytes;
// with `place`, renames it into place. Not synced: an acknowledged object survives the process
// being killed, not a power cut. False, having said so and leaving no file, when it could not
// be written or placed. Touches only the file system, so that it can run beside the rows.
bool WriteFile(const Layout& layout, const EncodedDICOMFile& encoded, ArrivingFile* arriving,
               bool place, std::filesystem::path& temp) {
  const std::size_t slash = layout.path.rfind('/');
  if (slash != std::string::npos) (void)platform::MakeFolders(layout.path.substr(0, slash));
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::filesystem::path> arrived;
  if (arriving && layout.mode == kFileModePart10)
    arrived = arriving->TakeIfHolds(encoded, layout.path);
  bool written = true;
  if (arrived)
    temp = std::move(*arrived);
  else
    written = WriteEncodedFile(layout.path, encoded, platform::FileSync::kUnsynced, &temp);
  Statistics().SaveTime += static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count());
  if (!written) {
    ConsoleSink.Printf("***Error writing file: %s\n", layout.path.c_str());
    return false;
  }
  if (!place || platform::RenameFile(temp, layout.path)) return true;
  ConsoleSink.Printf("***Error writing file: %s\n", layout.path.c_str());
  (void)platform::RemoveFile(temp);
  return false;
}

// The RejectedImage converter's one retry of rows that could not be entered. It works on the
// object as written to `written` (the new file, or the staged replacement), which is written
// again with its changes before the rows are entered from it: file and rows stay alike.
// `first` is why the rows were not entered; it stands when the converter asks for no retry.
RowOutcome RetryRejected(Database& db, const Layout& layout, const std::filesystem::path& written,
                         RowOutcome first, const SaveOptions& options) {
  std::unique_ptr<DICOMDataObject> object = LoadDICOMFile(written);
  if (!object) return RowOutcome::kFailed;
  if (RunConverter(kRejectedImageConverter, options.command, object.get(), options.association) !=
      kConverterRetry)
    return first;
  SettlePatientID(*object);
  const auto rows = RowCopy(*object);
  EncodedDICOMFile encoded;
  std::filesystem::path staged;
  if (!EncodeFile(*object, layout, options.association, encoded) ||
      !WriteEncodedFile(written, encoded, platform::FileSync::kUnsynced, &staged))
    return RowOutcome::kFailed;
  if (!platform::RenameFile(staged, written)) {
    (void)platform::RemoveFile(staged);
    return RowOutcome::kFailed;
  }
  const RowOutcome again = SaveToDB(db, *rows, layout.choice.name, layout.db_device);
  if (again != RowOutcome::kEntered)
    ConsoleSink.Printf("***Error saving to SQL on retry: %s\n", layout.choice.name.c_str());
  return again;
}

// Writes the file and commits the rows, in the order that leaves a killed process a sound
// archive: a new file goes into place before its rows are committed (at worst a file without
// rows, which regeneration picks up); a file that replaces a known one only after them (at
// worst the old file, which the rows still describe). With a `writer` the file is written on
// its thread while the rows are entered here, and the commit waits for it. On failure neither
// the new file nor a new row is left. kGoOn once both are in place.
Verdict CommitFileAndRows(Database& db, DICOMDataObject& rows, const Layout& layout,
                          const EncodedDICOMFile& encoded, const SaveOptions& options) {
  const bool place_first = !layout.exists_before;
  std::filesystem::path temp;
  auto write = [&] { return WriteFile(layout, encoded, options.arriving, place_first, temp); };
  FileWriter* writer = options.writer;
  const bool beside = writer && writer->Start(write);
  if (!beside && !write()) return Saved::kFailed;
  // The write uses `temp` and the layout: it has ended before this returns, however it returns.
  const struct Ended {
    FileWriter* writer;
    ~Ended() {
      if (writer) (void)writer->Wait();
    }
  } ended{beside ? writer : nullptr};
  const std::function<bool()> file_ready = [&] { return !beside || writer->Wait(); };
  RowOutcome entered = SaveToDB(db, rows, layout.choice.name, layout.db_device,
                                layout.choice.row_absent, file_ready);
  if (!file_ready()) return Saved::kFailed;  // nothing was committed, and the write left no file
  const std::filesystem::path written = place_first ? std::filesystem::path(layout.path) : temp;
  if (entered != RowOutcome::kEntered) {
    ConsoleSink.Printf("***Error saving to SQL: %s\n", layout.choice.name.c_str());
    entered = RetryRejected(db, layout, written, entered, options);
  }
  if (entered != RowOutcome::kEntered) {
    (void)platform::RemoveFile(written);
    return entered == RowOutcome::kRefused ? Saved::kRefused : Saved::kFailed;
  }
  if (place_first || platform::RenameFile(temp, layout.path)) return kGoOn;
  ConsoleSink.Printf("***Error writing file: %s\n", layout.path.c_str());
  (void)platform::RemoveFile(temp);
  return Saved::kFailed;
}

// After the commit: the file this one replaces goes, the mirror copy and the exports are
// queued.
void AnnounceStored(const Layout& layout, const Identity& id, const std::string& calling,
                    const std::string& called, bool skip_converters) {
  RemoveReplacedFile(layout.choice, layout.path);
  const auto upward = CurrentStoreUpward();
  if (!layout.mirror_path.empty() && upward->QueueMirrorCopy)
    upward->QueueMirrorCopy(layout.path, layout.mirror_path,
                            static_cast<int>(DeviceFolder(layout.mirror).size()) & 0xFF);
  if (!skip_converters) QueueForExport(layout.path, id, calling, called);
}

}  // namespace

SaveResult SaveToDisk(Database& db, std::unique_ptr<DICOMDataObject> object,
                      const SaveOptions& options) {
  if (!object) return {};
  ExtendedPDU_Service* const association = options.association;
  const std::string called = CalledTitle(association), calling = CallingTitle(association);

  Identity id;
  std::string storage;
  if (const Verdict prepared = PrepareObject(db, *object, options, id, storage))
    return {*prepared, {}};

  const InstanceTurn turn(id.sop);
  Layout layout;
  if (const Verdict chosen =
          ChooseLayout(db, *object, id, storage, options, called, calling, layout))
    return {*chosen, {}};

  SettlePatientID(*object);
  const auto rows = RowCopy(*object);
  {
    EncodedDICOMFile encoded;
    if (!EncodeFile(*object, layout, association, encoded)) return {};
    if (const Verdict committed = CommitFileAndRows(db, *rows, layout, encoded, options))
      return {*committed, {}};
  }
  object.reset();

  AnnounceStored(layout, id, calling, called, !options.run_converters);
  ++Statistics().ImagesSaved;
  return {layout.is_new ? Saved::kNew : Saved::kReplaced, layout.path};
}

}  // namespace tarvo
