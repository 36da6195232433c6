#include "uidmods/object_uids.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "database/database.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/vr.h"
#include "runtime/log.h"
#include "store/db_common.h"
#include "uidmods/uid_changes.h"

namespace tarvo {
namespace {

constexpr std::size_t kMaxSetValue = 64;

std::string TagText(const VR& vr, char after) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x,%04x%c", vr.Group, vr.Element, after);
  return text;
}

// The element's value up to its first zero byte.
std::string_view UIDValue(const VR& vr) {
  std::string_view value = vr.text();
  const std::size_t zero = value.find('\0');
  return zero == std::string_view::npos ? value : value.substr(0, zero);
}

// Writes `text` as the element's value, zero padded to even length; items go.
void WriteValue(VR& vr, std::string_view text) {
  if (text.empty()) {
    vr.FreeValue();
    vr.Length = 0;
    return;
  }
  if (!vr.ReAlloc(static_cast<uint32_t>(text.size()))) return;
  std::memcpy(vr.Data, text.data(), text.size());
  if (vr.Length > text.size()) static_cast<char*>(vr.Data)[text.size()] = '\0';
}

// The dictionary name of an exchangeable UID element, or null.
const char* ExchangedName(const VR& vr) {
  const _RTCElement* entry = GlobalDictionary.Find(vr.Group, vr.Element);
  if (!entry || entry->TypeCode != vrtype::UI || !entry->Description) return nullptr;
  const std::string_view name = entry->Description;
  if (name.find("Class") != std::string_view::npos || name == "TransferSyntaxUID") return nullptr;
  return entry->Description;
}

struct Walk {
  std::string_view exceptions, mod_type, stage;
  Database* db;
  bool restore;
  const char* who;

  void Object(DICOMObject& object) {
    for (VR& vr : object) Element(vr);
  }

  void Element(VR& vr) {
    const std::string setting = TagText(vr, '=');
    if (const std::size_t at = exceptions.find(setting); at != std::string_view::npos) {
      std::string_view value = exceptions.substr(at + setting.size());
      value = value.substr(0, std::min(value.find('|'), kMaxSetValue));
      ConsoleSink.Printf("[%s] setting %04x,%04x\n", who, vr.Group, vr.Element);
      WriteValue(vr, value);
    } else if (const char* name = ExchangedName(vr)) {
      Exchange(vr, name);
    }
    if (vr.SQObjectArray)
      for (DICOMDataObject* item : *vr.SQObjectArray)
        if (item) Object(*item);
  }

  void Exchange(VR& vr, const char* name) {
    const std::string value(UIDValue(vr));
    if (exceptions.find(value + ";") != std::string_view::npos ||
        exceptions.find(TagText(vr, '|')) != std::string_view::npos)
      return;
    std::string result;
    const bool done = restore
                          ? ChangeUIDBack(value, result, stage, {}, db)
                          : ChangeUID(value, mod_type.empty() ? name : mod_type, result, stage, db);
    if (!done) {
      ConsoleSink.Printf("***[%s] FAILED to change %04x,%04x (%s)\n", who, vr.Group, vr.Element,
                         name);
      return;
    }
    DebugSink.Printf("[%s] %s %04x,%04x (%s)\n", who, restore ? "restoring" : "changing", vr.Group,
                     vr.Element, name);
    WriteValue(vr, result);
  }
};

int Run(DICOMObject& object, std::string_view exceptions, std::string_view mod_type,
        std::string_view stage, Database* given, bool restore) {
  std::unique_ptr<Database> own;
  if (!given) {
    own = std::make_unique<Database>();
    if (!OpenImageDatabase(*own)) {
      DebugSink.Printf("***Unable to connect to SQL\n");
      return 0;
    }
    given = own.get();
  }
  Walk walk{exceptions, mod_type, stage,
            given,      restore,  restore ? "OldUIDsInDICOMObject" : "NewUIDsInDICOMObject"};
  walk.Object(object);
  return 1;
}

}  // namespace

int NewUIDsInDICOMObject(DICOMObject& object, std::string_view exceptions,
                         std::string_view mod_type, std::string_view stage, Database* db) {
  return Run(object, exceptions, mod_type, stage, db, false);
}

int OldUIDsInDICOMObject(DICOMObject& object, std::string_view exceptions, std::string_view stage,
                         Database* db) {
  return Run(object, exceptions, {}, stage, db, true);
}

}  // namespace tarvo
