// What the script functions share: the per-state data behind a host's Lua state, the run in
// progress, and the DicomObject userdata.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dicomlib/data/object.h"
#include "lua/api.h"
#include "lua/state.h"

namespace tarvo::lua {

// Whether the objects a userdata names still exist. The views taken from one container (the
// object that holds a sequence, or the array that holds an item) share a life; it ends when
// that container's sequences or items may have been deleted or replaced, and with the life of
// whatever the container itself was reached through (`parent`).
struct Life {
  bool alive = true;
  std::shared_ptr<Life> parent;
  bool Alive() const {
    for (const Life* life = this; life; life = life->parent.get())
      if (!life->alive) return false;
    return true;
  }
};

// One run in progress: its record, its temporary Data object, an object readdicom loaded, and
// the lives of Command, Data and their views, which end with the run.
struct Run {
  ScriptData* record = nullptr;
  DICOMDataObject* given = nullptr;  // the caller's data object
  std::unique_ptr<DICOMDataObject> temporary;
  std::unique_ptr<DICOMDataObject> loaded;
  // Data objects that readdicom replaced while a userdata the script keeps may still name them.
  std::vector<std::unique_ptr<DICOMDataObject>> retired;
  std::shared_ptr<Life> life = std::make_shared<Life>();
  std::vector<std::shared_ptr<Life>> lives;  // handed to views of Command and Data
  Run* outer = nullptr;
};

// The C++ side of a state, kept in its registry; deleted after the state is closed.
// Finds chunks by their text without copying it.
struct ChunkHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

struct StateExtra {
  ExtendedPDU_Service* host = nullptr;
  Run* run = nullptr;
  // Compiled chunks by their text (registry refs).
  std::unordered_map<std::string, int, ChunkHash, std::equal_to<>> chunks;
  // The life of the views taken from each object or array (ended ones are dropped now and
  // then).
  std::unordered_map<const void*, std::shared_ptr<Life>> views;
  std::size_t prune_views_at = 256;
};

StateExtra* Extra(lua_State* L);
Run* CurrentRun(lua_State* L);

// The DicomObject userdata.
struct Box {
  // Tells a box from any other userdata that a script gave the box's metatable.
  static constexpr std::uint64_t kMark = 0x7461727626626f78;
  std::uint64_t mark = kMark;
  DICOMObject* ddo = nullptr;  // a data set, or the run's command set
  SequenceItems* addo = nullptr;
  bool owned = false;
  std::shared_ptr<Life> valid;  // null: an owned object, valid while ddo or addo is set
  // The sequences around what the box names in the object it was reached from: 0 for an
  // object of its own, Data and Command; for an array, the level of its items.
  std::uint32_t depth = 0;
  bool Alive() const { return !valid || valid->Alive(); }
};

// Pushes a new userdata. `kids`, when given, becomes the life of the views taken from its
// object (ended with the run by the caller).
Box* PushBox(lua_State* L, DICOMObject* ddo, SequenceItems* addo, bool owned,
             std::shared_ptr<Life> valid, std::shared_ptr<Life> kids);
// A new owned object or array.
void PushOwned(lua_State* L, std::unique_ptr<DICOMDataObject> object);
void PushOwnedArray(lua_State* L, std::unique_ptr<SequenceItems> items);
// A view (owned 0) of a part of `container` (the object that holds the array `addo`, or the
// array that holds the item `ddo`), read through `parent` and `levels` sequences below it.
// A view deeper than kMaxSequenceDepth is refused: nil is pushed instead.
void PushView(lua_State* L, Box& parent, const void* container, DICOMObject* ddo,
              SequenceItems* addo, std::uint32_t levels);
// The same for the array `addo` of one of the parent's sequences, the view's life being that
// of the array itself.
void PushSequenceView(lua_State* L, Box& parent, SequenceItems* addo);
// The deepest nesting inside `object` (0 without sequences; an empty sequence is one level).
std::uint32_t NestingWithin(const DICOMObject& object);
// The userdata at `index` when it is a DicomObject (null otherwise). A box whose objects are
// gone names nothing.
Box* ToBox(lua_State* L, int index);
// Its object (an array: none), or null.
DICOMObject* ObjectAt(lua_State* L, int index);
// Its array, or null.
SequenceItems* ArrayAt(lua_State* L, int index);
// Ends every view into `object` (its sequences, their items, however deep and by whatever path
// they were reached), or into the items of `items`. Called before the change, while what may
// go is still there to be walked.
void EndViews(lua_State* L, const DICOMObject* object);
void EndViews(lua_State* L, const SequenceItems* items);
// Deletes the items of an array, leaving it empty.
void DeleteArrayItems(SequenceItems& items);
// The move client: empty on success, else the error text (also on the console log and in the
// status string). `L` gives the progress target (its fifth argument), or null for none.
std::string DicomMove(std::string_view source, std::string_view destination, bool patient_root,
                      std::uint16_t message_id, DICOMDataObject& identifier,
                      DICOMCommandObject* extra, lua_State* L);
// Deletes the items of an owned array and the array.
void DeleteArray(SequenceItems* items);
// Whether the object is the command or data object of a run in progress on this state.
bool BelongsToRun(lua_State* L, const DICOMObject* object);

// Converter text run on an object for the record (`script`, converter number -2).
int RunConverterText(ScriptData& record, DICOMObject* object, std::string_view text);
// One field write: the element `key` of `object` gets `value` (none: "nil"; empty for a
// table), taken as data.
void SetField(ScriptData& record, DICOMObject* object, std::string_view key,
              const std::string* value);
// The "storage" statement with the value taken as data.
void SetStorage(ScriptData& record, DICOMObject* object, std::string_view value);

// The element a field name names: a dictionary name or "gggg,eeee" in hexadecimal.
bool TagOfKey(std::string_view key, std::uint16_t& group, std::uint16_t& element);
// The dictionary VR of a tag (0 when unknown).
std::uint16_t DictionaryVR(std::uint16_t group, std::uint16_t element);

// Registration of the native globals and the tables, by the file that holds them.
void RegisterObjectFunctions(lua_State* L);
void RegisterGeneralFunctions(lua_State* L);
void RegisterGlobalTables(lua_State* L);
void RegisterPixelFunctions(lua_State* L);
void RegisterListingFunctions(lua_State* L);
void RegisterDatabaseFunctions(lua_State* L);
void RegisterNetworkFunctions(lua_State* L);
void RegisterStoredObjectFunctions(lua_State* L);
int LoadPackLibrary(lua_State* L);

// The object functions that methods reach.
int ListItems(lua_State* L);
int Serialize(lua_State* L);
int GetPixel(lua_State* L);
int SetPixel(lua_State* L);
int GetRow(lua_State* L);
int SetRow(lua_State* L);
int GetColumn(lua_State* L);
int SetColumn(lua_State* L);
int GetImage(lua_State* L);
int SetImage(lua_State* L);
int Script(lua_State* L);

// The argument vector of `system`'s command line.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Registers a global function.
inline void Register(lua_State* L, const char* name, lua_CFunction f) {
  pushcfunction(L, f);
  setglobal(L, name);
}

// Writes a console line ("***" lines also reach the trouble log through the sink).
void ConsoleLine(std::string_view text);

}  // namespace tarvo::lua
