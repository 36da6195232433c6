// The DicomObject userdata: field reads and writes, methods, ownership, and the global object
// functions (readdicom, writedicom, writeheader, copydicom, compressdicom, newdicomobject,
// newdicomarray, deletedicomobject, getvr, setvr, addimage).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "codec/recompress.h"
#include "database/database.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/dump.h"
#include "dicomlib/data/element_ref.h"
#include "dicomlib/data/file.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "lua/internal.h"
#include "platform/files.h"
#include "query/file_location.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "store/save.h"

namespace tarvo::lua {
namespace {

constexpr const char* kMetatableKey = "tarvo.DicomObject";

inline bool rawequal(lua_State* L, int a, int b) {
  return Entry<int(lua_State*, int, int)>(k_lua_rawequal)(L, a, b) != 0;
}

// Keys that name methods: a key anywhere inside this text gives a method closure.
constexpr std::string_view kObjectMethodText =
    "Write|Read|Dump|GetVR|SetVR|GetPixel|SetPixel|GetRow|SetRow|GetColumn|SetColumn|GetImage|"
    "SetImage|Script|new|newarray|free|AddImage|Copy|Compress|ListItems|Serialize|"
    "DeleteFromSequence";

int CallDicomObjectMethod(lua_State* L);
int ObjectIndex(lua_State* L);
int ObjectNewIndex(lua_State* L);
int ObjectGc(lua_State* L);
int ObjectLen(lua_State* L);
int ObjectToString(lua_State* L);

void PushMetatable(lua_State* L) {
  getfield(L, LUA_REGISTRYINDEX, kMetatableKey);
  if (istable(L, -1)) return;
  pop(L, 1);
  newtable(L);
  pushcfunction(L, &ObjectIndex);
  setfield(L, -2, "__index");
  pushcfunction(L, &ObjectNewIndex);
  setfield(L, -2, "__newindex");
  pushcfunction(L, &ObjectGc);
  setfield(L, -2, "__gc");
  pushcfunction(L, &ObjectLen);
  setfield(L, -2, "__len");
  pushcfunction(L, &ObjectToString);
  setfield(L, -2, "__tostring");
  pushvalue(L, -1);
  setfield(L, LUA_REGISTRYINDEX, kMetatableKey);
}

void PushMethod(lua_State* L, std::string_view name) {
  pushtext(L, name);
  pushcclosure(L, &CallDicomObjectMethod, 1);
}

// Drops the lives of views that have ended, once there are many.
void PruneViews(StateExtra& extra) {
  if (extra.views.size() < extra.prune_views_at) return;
  std::erase_if(extra.views, [](const auto& entry) { return !entry.second->Alive(); });
  extra.prune_views_at = std::max<std::size_t>(256, extra.views.size() * 2);
}

// The life of the views taken from `container` through `parent`: the one they share while it
// lasts, else a new one below the life of `parent` itself.
std::shared_ptr<Life> ViewLife(lua_State* L, Box& parent, const void* container) {
  auto life = std::make_shared<Life>();
  life->parent = parent.valid;
  StateExtra* extra = Extra(L);
  if (!extra) {
    life->alive = false;
    return life;
  }
  auto at = extra->views.find(container);
  if (at != extra->views.end() && at->second->Alive()) return at->second;
  PruneViews(*extra);
  extra->views[container] = life;
  return life;
}

void EndKey(StateExtra& extra, const void* key) {
  if (auto at = extra.views.find(key); at != extra.views.end()) {
    at->second->alive = false;
    extra.views.erase(at);
  }
}

void EndWithin(StateExtra& extra, const SequenceItems& items);
void EndWithin(StateExtra& extra, const DICOMObject& object) {
  EndKey(extra, &object);
  for (const VR& vr : object)
    if (vr.SQObjectArray) EndWithin(extra, *vr.SQObjectArray);
}
void EndWithin(StateExtra& extra, const SequenceItems& items) {
  EndKey(extra, &items);
  for (std::uint32_t i = 0; i < items.Count; ++i)
    if (const DICOMDataObject* item = items.Get(i)) EndWithin(extra, *item);
}

// The sequences from `from` down to `part` (an array of items or an item): 1 for one of its
// own sequences or their items; 0 when `part` lies nowhere within `limit` levels.
std::uint32_t LevelsDown(const DICOMObject& from, const void* part, std::uint32_t limit) {
  if (limit == 0) return 0;
  for (const VR& vr : from) {
    if (!vr.SQObjectArray) continue;
    if (vr.SQObjectArray.get() == part) return 1;
    for (std::uint32_t i = 0; i < vr.SQObjectArray->Count; ++i)
      if (vr.SQObjectArray->Get(i) == part) return 1;
  }
  for (const VR& vr : from) {
    if (!vr.SQObjectArray) continue;
    for (std::uint32_t i = 0; i < vr.SQObjectArray->Count; ++i) {
      const DICOMDataObject* item = vr.SQObjectArray->Get(i);
      if (!item) continue;
      if (const std::uint32_t below = LevelsDown(*item, part, limit - 1)) return below + 1;
    }
  }
  return 0;
}

// The object behind a box as a data set: the run's command set is none.
DICOMDataObject* DataSetOf(DICOMObject* object) { return dynamic_cast<DICOMDataObject*>(object); }

// Unit size and kind of a dictionary VR for getvr/setvr.
struct Unit {
  int size = 1;
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
};
Unit UnitOf(std::uint16_t vr) {
  if (vr == vrtype::FD) return {8, Unit::kFloat};
  if (vr == vrtype::FL || vr == vrtype::OF) return {4, Unit::kFloat};
  if (vr == vrtype::SL) return {4, Unit::kSigned};
  if (vr == vrtype::UL) return {4, Unit::kUnsigned};
  if (vr == vrtype::SS || vr == vrtype::OW) return {2, Unit::kSigned};
  if (vr == vrtype::US) return {2, Unit::kUnsigned};
  return {1, Unit::kUnsigned};
}

lua_Number ReadUnit(const std::byte* p, Unit unit) {
  switch (unit.size) {
    case 8: {
      double d;
      std::memcpy(&d, p, 8);
      return d;
    }
    case 4: {
      if (unit.kind == Unit::kFloat) {
        float f;
        std::memcpy(&f, p, 4);
        return f;
      }
      std::uint32_t u;
      std::memcpy(&u, p, 4);
      return unit.kind == Unit::kSigned ? static_cast<lua_Number>(static_cast<std::int32_t>(u))
                                        : static_cast<lua_Number>(u);
    }
    case 2: {
      std::uint16_t u;
      std::memcpy(&u, p, 2);
      return unit.kind == Unit::kSigned ? static_cast<lua_Number>(static_cast<std::int16_t>(u))
                                        : static_cast<lua_Number>(u);
    }
    default:
      return static_cast<lua_Number>(std::to_integer<std::uint8_t>(*p));
  }
}

void WriteUnit(std::byte* p, Unit unit, lua_Number value) {
  switch (unit.size) {
    case 8: {
      const double d = value;
      std::memcpy(p, &d, 8);
      break;
    }
    case 4: {
      if (unit.kind == Unit::kFloat) {
        const float f = static_cast<float>(value);
        std::memcpy(p, &f, 4);
      } else {
        const auto u = static_cast<std::uint32_t>(static_cast<std::int64_t>(value));
        std::memcpy(p, &u, 4);
      }
      break;
    }
    case 2: {
      const auto u = static_cast<std::uint16_t>(static_cast<std::int64_t>(value));
      std::memcpy(p, &u, 2);
      break;
    }
    default:
      *p = static_cast<std::byte>(static_cast<std::int64_t>(value) & 0xFF);
  }
}

// Whether writing the field `key` of `object` may replace or delete a sequence: a key that
// reaches inside one, an element that holds one now (whatever the dictionary calls its tag: a
// private sequence, or one that setvr made), or a tag that the dictionary calls a sequence.
bool WriteMayReplaceSequence(DICOMObject& object, std::string_view key) {
  if (key.find_first_of("/.[") != std::string_view::npos) return true;
  std::uint16_t g = 0, e = 0;
  if (!TagOfKey(key, g, e)) return false;
  const VR* vr = object.GetVR(g, e);
  return (vr && vr->SQObjectArray) || DictionaryVR(g, e) == vrtype::SQ;
}

// ---- metamethods ----

int ObjectIndex(lua_State* L) {
  Box* box = ToBox(L, 1);
  std::string_view key;
  if (!box || !text(L, 2, key)) return 0;
  ScriptData* record = GetScriptData(L);
  if (box->addo) {
    if (std::string_view("Delete").find(key) != std::string_view::npos) {
      PushMethod(L, "DeleteFromSequence");
      return 1;
    }
    if (std::string_view("Add").find(key) != std::string_view::npos) {
      PushMethod(L, "AddToSequence");
      return 1;
    }
    if (std::string_view("Serialize").find(key) != std::string_view::npos) {
      PushMethod(L, key);
      return 1;
    }
    if (!key.empty() && key[0] >= '0' && key[0] <= '9') {
      const double index = tonumber(L, 2);
      SequenceItems& items = *box->addo;
      if (index >= 0 && index < items.Count) {
        PushView(L, *box, &items, items.Get(static_cast<std::uint32_t>(index)), nullptr, 0);
        return 1;
      }
      if (index == items.Count) {
        items.Add(new DICOMDataObject);
        PushView(L, *box, &items, items.Get(items.Count - 1), nullptr, 0);
        return 1;
      }
      return 0;
    }
    if (box->addo->Count == 0) return 0;
  }
  DICOMObject* object = box->ddo;
  if (!object && box->addo) object = box->addo->Get(0);
  if (!object) {
    if (!box->addo && std::string_view("new|newarray").find(key) != std::string_view::npos) {
      PushMethod(L, key);
      return 1;
    }
    return 0;
  }
  if (!box->addo || box->ddo) {
    if (record && object == record->DataObject && key == "Storage") {
      if (!record->StorageOut) return 0;
      pushtext(L, *record->StorageOut);
      return 1;
    }
    if (kObjectMethodText.find(key) != std::string_view::npos) {
      PushMethod(L, key);
      return 1;
    }
  }
  ElementText out;
  SequenceItems* items = nullptr;
  DICOMDataObject* item = nullptr;
  GetTagValueText(object, key, out, &items, &item);
  if (item || items) {
    // A path may go down many sequences; what it reached is found in the object (a reference
    // into a stored image names nothing the script may keep).
    const auto below = [object](const void* part) {
      return part ? LevelsDown(*object, part, kMaxSequenceDepth + 1) : std::uint32_t{0};
    };
    const std::uint32_t item_levels = below(item), items_levels = below(items);
    if ((item && item_levels == 0) || (items && items_levels == 0)) return 0;
    const std::uint32_t levels = std::max(item_levels, items_levels);
    if (item)
      PushView(L, *box, items ? static_cast<const void*>(items) : item, item, items, levels);
    else
      PushView(L, *box, object, nullptr, items, levels);
    return 1;
  }
  if (out.text.empty()) return 0;
  pushtext(L, out.text);
  return 1;
}

int ObjectNewIndex(lua_State* L) {
  Box* box = ToBox(L, 1);
  std::string_view key;
  if (!box || !text(L, 2, key)) return 0;
  DICOMObject* target = box->ddo;
  if (!target && box->addo) {
    if (box->addo->Count == 0) box->addo->Add(new DICOMDataObject);
    target = box->addo->Get(0);
  }
  if (!target) return 0;
  ScriptData* record = GetScriptData(L);
  ScriptData none;
  ScriptData& run = record ? *record : none;
  if (WriteMayReplaceSequence(*target, key)) EndViews(L, target);
  if (record && target == record->DataObject && key == "Storage") {
    SetStorage(run, target, text_or_empty(L, 3));
    return 0;
  }
  const int t = type(L, 3);
  if (t == LUA_TNIL || t == LUA_TNONE) {
    SetField(run, target, key, nullptr);
  } else if (t == LUA_TTABLE) {
    const std::string empty;
    SetField(run, target, key, &empty);
  } else if (isstring(L, 3)) {
    const std::string value = text_or_empty(L, 3);
    SetField(run, target, key, &value);
  } else if (t == LUA_TBOOLEAN) {
    const std::string value = toboolean(L, 3) ? "true" : "false";
    SetField(run, target, key, &value);
  }
  return 0;
}

// Deletes what an owned box names (and ends the views into it); a view or the run's objects
// are only let go of: they belong to someone else, and their views stay.
void DeleteOwned(lua_State* L, Box& box) {
  if (box.owned) {
    EndViews(L, box.ddo);
    EndViews(L, box.addo);
    if (box.ddo && !BelongsToRun(L, box.ddo)) delete box.ddo;
    DeleteArray(box.addo);
  }
  box.ddo = nullptr;
  box.addo = nullptr;
}

int ObjectGc(lua_State* L) {
  Box* box = ToBox(L, 1);
  if (!box) return 0;
  DeleteOwned(L, *box);
  // An empty box stays behind, so that a second call (a script may call __gc itself) finds
  // nothing to release.
  box->~Box();
  new (box) Box;
  return 0;
}

int ObjectLen(lua_State* L) {
  Box* box = ToBox(L, 1);
  if (!box) return 0;
  pushinteger(L, box->addo ? box->addo->Count : 1);
  return 1;
}

int ObjectToString(lua_State* L) {
  Box* box = ToBox(L, 1);
  if (box && box->addo) {
    pushtext(L, "Dicom sequence with " + std::to_string(box->addo->Count) + " entries");
  } else {
    pushtext(L, "Dicom Data Object");
  }
  return 1;
}

// ---- global object functions ----

int ReadDicom(lua_State* L) {
  std::string_view file;
  if (type(L, 1) == LUA_TSTRING) {
    Run* run = CurrentRun(L);
    if (!run || !text(L, 1, file)) return 0;
    std::unique_ptr<DICOMDataObject> loaded = query::LoadImageByReference(file);
    if (!loaded) return 0;
    ScriptData& record = *run->record;
    DICOMDataObject* previous = record.DataObject;
    std::unique_ptr<DICOMDataObject> old;
    if (run->temporary && previous == run->temporary.get()) old = std::move(run->temporary);
    if (run->loaded && previous == run->loaded.get()) old = std::move(run->loaded);
    run->loaded = std::move(loaded);
    record.DataObject = run->loaded.get();
    EndViews(L, previous);
    getglobal(L, "Data");
    Box* data = ToBox(L, -1);
    pop(L, 1);
    if (data && !data->owned && data->ddo == previous && data->valid == run->life) {
      // The run's own Data userdata follows, also where the script keeps it elsewhere.
      data->ddo = record.DataObject;
    } else {
      // The script put something else in Data, which keeps its owner; the run's own
      // userdata, wherever the script keeps it, still names the previous object, so that is
      // kept until the run ends.
      if (old) run->retired.push_back(std::move(old));
      PushBox(L, record.DataObject, nullptr, false, run->life, nullptr);
      setglobal(L, "Data");
    }
    pushinteger(L, 1);
    return 1;
  }
  Box* box = ToBox(L, 1);
  if (!box || !box->ddo || !text(L, 2, file)) return 0;
  ScriptData* record = GetScriptData(L);
  if (record && box->ddo == record->DataObject) return 0;
  std::unique_ptr<DICOMDataObject> loaded = query::LoadImageByReference(file);
  if (!loaded) return 0;
  EndViews(L, box->ddo);
  if (box->owned && !BelongsToRun(L, box->ddo)) delete box->ddo;
  // The userdata now owns what it loaded, whatever it named before.
  box->ddo = loaded.release();
  box->addo = nullptr;
  box->owned = true;
  box->valid = nullptr;
  box->depth = 0;
  pushinteger(L, 1);
  return 1;
}

// The object and the file name of writedicom and writeheader.
bool ObjectAndFile(lua_State* L, DICOMObject*& object, std::string& file) {
  std::string_view name;
  if (type(L, 1) == LUA_TSTRING) {
    ScriptData* record = GetScriptData(L);
    object = record ? record->DataObject : nullptr;
    if (!text(L, 1, name)) return false;
  } else {
    object = ObjectAt(L, 1);
    if (!text(L, 2, name)) return false;
  }
  file = NativePath(name);
  return object != nullptr;
}

int WriteDicom(lua_State* L) {
  DICOMObject* object = nullptr;
  std::string file;
  if (!ObjectAndFile(L, object, file)) return 0;
  std::unique_ptr<DICOMDataObject> copy = CloneDICOMObject(object);
  if (!copy) return 0;
  // The headerless form carries the data set alone.
  const bool v2 = file.size() >= 3 && (file.ends_with(".v2") || file.ends_with(".V2"));
  if (v2) copy->RemoveMetaGroup();
  (void)SaveDICOMFile(file, copy.get());
  return 0;
}

int WriteHeader(lua_State* L) {
  DICOMObject* object = nullptr;
  std::string file;
  if (!ObjectAndFile(L, object, file)) return 0;
  std::string dump;
  DumpDICOMObject(*object, &dump);
  (void)platform::WriteFileSafely(file, dump);
  return 0;
}

int CopyDicom(lua_State* L) {
  DICOMObject* object = ObjectAt(L, 1);
  if (!object) return 0;
  PushOwned(L, CloneDICOMObject(object));
  return 1;
}

int CompressDicom(lua_State* L) {
  DICOMObject* object = ObjectAt(L, 1);
  std::string_view mode;
  if (!object || !text(L, 2, mode)) return 0;
  std::unique_ptr<DICOMDataObject> copy = CloneDICOMObject(object);
  ScriptData* record = GetScriptData(L);
  const bool strip = !mode.empty() && (mode[0] == 'n' || mode[0] == 'N');
  if (!copy || !codec::recompress(copy, mode, "", strip, record ? record->PDU : nullptr) || !copy)
    return 0;
  PushOwned(L, std::move(copy));
  return 1;
}

int NewDicomObject(lua_State* L) {
  PushOwned(L, std::make_unique<DICOMDataObject>());
  return 1;
}

int NewDicomArray(lua_State* L) {
  PushOwnedArray(L, std::make_unique<SequenceItems>());
  return 1;
}

int DeleteDicomObject(lua_State* L) {
  Box* box = ToBox(L, 1);
  if (!box) return 0;
  DeleteOwned(L, *box);
  return 0;
}

int GetVRFunction(lua_State* L) {
  DICOMObject* object = ObjectAt(L, 1);
  if (!object) return 0;
  const auto group = static_cast<std::uint16_t>(tointeger(L, 2));
  const auto element = static_cast<std::uint16_t>(tointeger(L, 3));
  VR* vr = object->GetVR(group, element);
  if (!vr) return 0;
  if (vr->SQObjectArray) {
    PushView(L, *ToBox(L, 1), object, nullptr, vr->SQObjectArray.get(), 1);
    return 1;
  }
  if (toboolean(L, 4)) {
    const auto bytes = vr->bytes();
    pushlstring(L, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return 1;
  }
  const Unit unit = UnitOf(DictionaryVR(group, element));
  const auto bytes = vr->bytes();
  const std::size_t count = bytes.size() / static_cast<std::size_t>(unit.size);
  createtable(L, static_cast<int>(count), 0);
  for (std::size_t i = 0; i < count; ++i) {
    pushnumber(L, ReadUnit(bytes.data() + i * static_cast<std::size_t>(unit.size), unit));
    rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

int SetVRFunction(lua_State* L) {
  DICOMObject* object = ObjectAt(L, 1);
  if (!object) return 0;
  const auto group = static_cast<std::uint16_t>(tointeger(L, 2));
  const auto element = static_cast<std::uint16_t>(tointeger(L, 3));
  const std::uint16_t dictionary_vr = DictionaryVR(group, element);
  if (Box* value = ToBox(L, 4)) {
    if (!value->addo) return 0;
    // The new sequence's items lie one level below the object.
    std::uint32_t deepest = 0;
    for (std::uint32_t i = 0; i < value->addo->Count; ++i)
      if (const DICOMDataObject* item = value->addo->Get(i))
        deepest = std::max(deepest, NestingWithin(*item));
    if (ToBox(L, 1)->depth + 1 + deepest > kMaxSequenceDepth) return 0;
    // Copies first: the value may be a view into the element about to go.
    std::vector<std::unique_ptr<DICOMDataObject>> copies;
    for (std::uint32_t i = 0; i < value->addo->Count; ++i)
      copies.push_back(CloneDICOMObject(value->addo->Get(i)));
    EndViews(L, object);
    object->DeleteVR(group, element);
    auto vr = std::make_unique<VR>(group, element, 0, false);
    vr->TypeCode = vrtype::SQ;
    for (auto& copy : copies)
      if (copy) vr->AddItem(std::move(copy));
    object->Push(std::move(vr));
    return 0;
  }
  std::vector<std::byte> bytes;
  if (istable(L, 4)) {
    const Unit unit = UnitOf(dictionary_vr);
    const std::size_t count = objlen(L, 4);
    bytes.resize(count * static_cast<std::size_t>(unit.size));
    for (std::size_t i = 0; i < count; ++i) {
      rawgeti(L, 4, static_cast<int>(i + 1));
      WriteUnit(bytes.data() + i * static_cast<std::size_t>(unit.size), unit, tonumber(L, -1));
      pop(L, 1);
    }
  } else if (isstring(L, 4)) {
    std::string_view value;
    (void)text(L, 4, value);
    bytes.assign(reinterpret_cast<const std::byte*>(value.data()),
                 reinterpret_cast<const std::byte*>(value.data()) + value.size());
  } else {
    return 0;
  }
  if (bytes.size() % 2 != 0) bytes.push_back(std::byte{0});
  VR* vr = object->GetVR(group, element);
  if (vr) {
    if (vr->SQObjectArray) EndViews(L, object);
    if (!vr->ReAlloc(static_cast<std::uint32_t>(bytes.size()))) return 0;
    if (!bytes.empty()) std::memcpy(vr->Data, bytes.data(), bytes.size());
    vr->Length = static_cast<std::uint32_t>(bytes.size());
  } else {
    auto fresh = VR::Copy(group, element, bytes, dictionary_vr);
    object->Push(std::move(fresh));
  }
  return 0;
}

int AddImage(lua_State* L) {
  DICOMObject* object = ObjectAt(L, 1);
  if (!object) return 0;
  const auto settings = CurrentSettings();
  Database db;
  if (!db.Open(settings->SQLServer, settings->Username, settings->Password, settings->SQLHost)) {
    ConsoleSink.Printf("***Error Connecting to SQL\n");
    return 0;
  }
  SaveResult saved;
  {
    ExtendedPDU_Service local;
    saved = SaveToDisk(db, CloneDICOMObject(object), {.association = &local});
  }
  if (!saved.Accepted()) {
    ConsoleSink.Printf("***[lua addimage] Error entering object into server%s\n",
                       settings->SQLHost.c_str());
  } else if (saved.outcome == Saved::kReplaced) {
    ConsoleSink.Printf("Lua script rewritten file: %s\n", saved.path.c_str());
  } else {
    ConsoleSink.Printf("Lua script written file: %s\n", saved.path.c_str());
  }
  db.Close();
  return 0;
}

// (object, sequence name, index) or (array, index).
int DeleteFromSequence(lua_State* L) {
  Box* box = ToBox(L, 1);
  if (!box) return 0;
  SequenceItems* items = box->addo;
  int index_arg = 2;
  if (!items || box->ddo) {
    std::string_view name;
    if (!box->ddo || !text(L, 2, name)) return 0;
    ElementText out;
    DICOMDataObject* item = nullptr;
    items = nullptr;
    GetTagValueText(box->ddo, name, out, &items, &item);
    index_arg = 3;
  }
  if (!items || !isnumber(L, index_arg)) return 0;
  const lua_Number index = tonumber(L, index_arg);
  if (index < 0 || index >= items->Count) return 0;
  const auto at = static_cast<std::uint32_t>(index);
  DICOMDataObject* removed = items->Get(at);
  // The items move: views of every item end (the array's own views stay).
  EndViews(L, items);
  items->RemoveAt(at);
  delete removed;
  return 0;
}

int AddToSequence(lua_State* L) {
  SequenceItems* items = ArrayAt(L, 1);
  DICOMObject* object = ObjectAt(L, 2);
  if (!items || !object) return 0;
  if (ToBox(L, 1)->depth + NestingWithin(*object) > kMaxSequenceDepth) return 0;
  items->Add(CloneDICOMObject(object).release());
  return 0;
}

int CallDicomObjectMethod(lua_State* L) {
  std::string_view name;
  if (!text(L, lua_upvalueindex(1), name)) return 0;
  struct Method {
    std::string_view name;
    lua_CFunction function;
  };
  static constexpr Method kMethods[] = {
      {"Read", &ReadDicom},
      {"Write", &WriteDicom},
      {"Dump", &WriteHeader},
      {"SetVR", &SetVRFunction},
      {"GetVR", &GetVRFunction},
      {"GetPixel", &GetPixel},
      {"SetPixel", &SetPixel},
      {"GetRow", &GetRow},
      {"SetRow", &SetRow},
      {"GetColumn", &GetColumn},
      {"SetColumn", &SetColumn},
      {"GetImage", &GetImage},
      {"SetImage", &SetImage},
      {"Script", &Script},
      {"AddImage", &AddImage},
      {"Copy", &CopyDicom},
      {"Compress", &CompressDicom},
      {"ListItems", &ListItems},
      {"Serialize", &Serialize},
      {"DeleteFromSequence", &DeleteFromSequence},
      {"AddToSequence", &AddToSequence},
      {"new", &NewDicomObject},
      {"newarray", &NewDicomArray},
      {"free", &DeleteDicomObject},
  };
  for (const Method& method : kMethods) {
    if (method.name == name) return method.function(L);
  }
  return 0;
}

}  // namespace

Box* PushBox(lua_State* L, DICOMObject* ddo, SequenceItems* addo, bool owned,
             std::shared_ptr<Life> valid, std::shared_ptr<Life> kids) {
  const void* container = ddo ? static_cast<const void*>(ddo) : addo;
  if (kids && container) {
    if (StateExtra* extra = Extra(L)) {
      kids->parent = valid;
      extra->views[container] = std::move(kids);
    }
  }
  void* memory = newuserdata(L, sizeof(Box));
  Box* box = new (memory) Box;
  box->ddo = ddo;
  box->addo = addo;
  box->owned = owned;
  box->valid = std::move(valid);
  PushMetatable(L);
  setmetatable(L, -2);
  return box;
}

void PushOwned(lua_State* L, std::unique_ptr<DICOMDataObject> object) {
  PushBox(L, object.get(), nullptr, true, nullptr, nullptr);
  (void)object.release();
}

void PushOwnedArray(lua_State* L, std::unique_ptr<SequenceItems> items) {
  PushBox(L, nullptr, items.get(), true, nullptr, nullptr)->depth = 1;
  (void)items.release();
}

void PushView(lua_State* L, Box& parent, const void* container, DICOMObject* ddo,
              SequenceItems* addo, std::uint32_t levels) {
  const std::uint32_t depth = parent.depth + levels;
  if (depth > kMaxSequenceDepth) {
    pushnil(L);
    return;
  }
  PushBox(L, ddo, addo, false, ViewLife(L, parent, container), nullptr)->depth = depth;
}

void PushSequenceView(lua_State* L, Box& parent, SequenceItems* addo) {
  PushView(L, parent, addo, nullptr, addo, 1);
}

std::uint32_t NestingWithin(const DICOMObject& object) {
  std::uint32_t deepest = 0;
  for (const VR& vr : object) {
    if (!vr.SQObjectArray) continue;
    deepest = std::max<std::uint32_t>(deepest, 1);
    for (std::uint32_t i = 0; i < vr.SQObjectArray->Count; ++i)
      if (const DICOMDataObject* item = vr.SQObjectArray->Get(i))
        deepest = std::max(deepest, 1 + NestingWithin(*item));
  }
  return deepest;
}

Box* ToBox(lua_State* L, int index) {
  if (!isuserdata_full(L, index) || objlen(L, index) != sizeof(Box)) return nullptr;
  if (!getmetatable(L, index)) return nullptr;
  PushMetatable(L);
  const bool ours = rawequal(L, -1, -2);
  pop(L, 2);
  if (!ours) return nullptr;
  auto* box = static_cast<Box*>(touserdata(L, index));
  // Another userdata of the same size may carry the metatable too (a script can set it).
  if (box->mark != Box::kMark) return nullptr;
  if (!box->Alive()) {
    // Its objects are gone: it names nothing from now on.
    box->ddo = nullptr;
    box->addo = nullptr;
  }
  return box;
}

DICOMObject* ObjectAt(lua_State* L, int index) {
  Box* box = ToBox(L, index);
  return box ? box->ddo : nullptr;
}

SequenceItems* ArrayAt(lua_State* L, int index) {
  Box* box = ToBox(L, index);
  return box ? box->addo : nullptr;
}

void EndViews(lua_State* L, const DICOMObject* object) {
  StateExtra* extra = Extra(L);
  if (object && extra && !extra->views.empty()) EndWithin(*extra, *object);
}

void EndViews(lua_State* L, const SequenceItems* items) {
  StateExtra* extra = Extra(L);
  if (items && extra && !extra->views.empty()) EndWithin(*extra, *items);
}

void DeleteArray(SequenceItems* items) {
  if (!items) return;
  for (std::uint32_t i = 0; i < items->Count; ++i) delete items->Get(i);
  delete items;
}

std::uint16_t DictionaryVR(std::uint16_t group, std::uint16_t element) {
  return GlobalDictionary.GetTypeCode(group, element);
}

int Script(lua_State* L) {
  ScriptData* record = GetScriptData(L);
  if (!record) return 0;
  Box* box = ToBox(L, 1);
  DICOMObject* object = box ? box->ddo : record->DataObject;
  std::string_view converter;
  if (!text(L, 2, converter) && !(type(L, 1) == LUA_TSTRING && text(L, 1, converter))) return 0;
  // Converters work on data sets; a command set takes none.
  DICOMDataObject* data = DataSetOf(object);
  if (!data) return 0;
  const std::string copy(converter);
  // The converter may delete or replace any element, sequences among them: the views into
  // the object end (also those that a script run by the converter took meanwhile).
  EndViews(L, data);
  record->ResultCode = RunConverterText(*record, data, copy);
  // A script that the converter ran may have freed the object (or what holds it): then its
  // views ended with it, and it is not walked again.
  const bool still_there = box ? box->Alive() && box->ddo == object : record->DataObject == object;
  if (still_there) EndViews(L, data);
  return 0;
}

void RegisterObjectFunctions(lua_State* L) {
  Register(L, "readdicom", &ReadDicom);
  Register(L, "copydicom", &CopyDicom);
  Register(L, "compressdicom", &CompressDicom);
  Register(L, "writedicom", &WriteDicom);
  Register(L, "writeheader", &WriteHeader);
  Register(L, "newdicomobject", &NewDicomObject);
  Register(L, "newdicomarray", &NewDicomArray);
  Register(L, "deletedicomobject", &DeleteDicomObject);
  Register(L, "getvr", &GetVRFunction);
  Register(L, "setvr", &SetVRFunction);
  Register(L, "addimage", &AddImage);
  Register(L, "script", &Script);
}

}  // namespace tarvo::lua
