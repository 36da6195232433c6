#include "convert/upcalls.h"

#include <memory>
#include <mutex>
#include <set>

#include "devices/copy_file.h"
#include "runtime/log.h"

namespace tarvo::convert {
namespace {

struct Installed {
  std::mutex lock;
  std::shared_ptr<const LuaCalls> lua = std::make_shared<LuaCalls>();
  std::shared_ptr<const IdentifierCalls> identifiers = std::make_shared<IdentifierCalls>();
  std::shared_ptr<const QueueCalls> queues = std::make_shared<QueueCalls>();
};

Installed& Calls() {
  static auto* installed = new Installed;  // never destroyed: used until exit
  return *installed;
}

template <typename T>
std::shared_ptr<const T> Snapshot(const std::shared_ptr<const T>& member) {
  std::lock_guard<std::mutex> hold(Calls().lock);
  return member;
}

template <typename T>
void Merge(std::shared_ptr<const T>& member, T calls, T (*merge)(const T&, T)) {
  std::lock_guard<std::mutex> hold(Calls().lock);
  member = std::make_shared<const T>(merge(*member, std::move(calls)));
}

template <typename F>
void Keep(F& into, const F& old) {
  if (!into) into = old;
}

// One "*** not yet" line per process and text.
void NotYet(std::string_view what) {
  static std::mutex lock;
  static std::set<std::string, std::less<>> said;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!said.insert(std::string(what)).second) return;
  }
  ConsoleSink.Write("*** not yet: " + std::string(what) + "\n");
}

}  // namespace

void SetLuaCalls(LuaCalls calls) {
  Merge<LuaCalls>(Calls().lua, std::move(calls), [](const LuaCalls& old, LuaCalls now) {
    Keep(now.RunLua, old.RunLua);
    Keep(now.SetLuaGlobal, old.SetLuaGlobal);
    Keep(now.EvalLuaExpression, old.EvalLuaExpression);
    return now;
  });
}

void SetIdentifierCalls(IdentifierCalls calls) {
  Merge<IdentifierCalls>(Calls().identifiers, std::move(calls),
                         [](const IdentifierCalls& old, IdentifierCalls now) {
                           Keep(now.ChangeUID, old.ChangeUID);
                           Keep(now.ChangeUIDBack, old.ChangeUIDBack);
                           Keep(now.NewUIDsInDICOMObject, old.NewUIDsInDICOMObject);
                           Keep(now.OldUIDsInDICOMObject, old.OldUIDsInDICOMObject);
                           return now;
                         });
}

void SetQueueCalls(QueueCalls calls) {
  Merge<QueueCalls>(Calls().queues, std::move(calls), [](const QueueCalls& old, QueueCalls now) {
    Keep(now.DelayedJob, old.DelayedJob);
    Keep(now.CopyFileContents, old.CopyFileContents);
    return now;
  });
}

void RunLua(ExtendedPDU_Service* host, std::string_view chunk, ConverterScriptData& data) {
  const auto calls = Snapshot(Calls().lua);
  if (!calls->RunLua) return NotYet("Lua scripting; converter Lua chunks do not run");
  calls->RunLua(host, chunk, data);
}

void SetLuaGlobal(ExtendedPDU_Service* host, std::string_view name, std::string_view value) {
  const auto calls = Snapshot(Calls().lua);
  if (!calls->SetLuaGlobal) return NotYet("Lua scripting; Lua globals are not set");
  calls->SetLuaGlobal(host, name, value);
}

std::optional<std::string> EvalLuaExpression(ExtendedPDU_Service* host, DICOMCommandObject* command,
                                             DICOMDataObject* object, std::string_view expression) {
  const auto calls = Snapshot(Calls().lua);
  if (!calls->EvalLuaExpression) {
    NotYet("Lua scripting; Lua expressions are not evaluated");
    return std::nullopt;
  }
  return calls->EvalLuaExpression(host, command, object, expression);
}

bool ChangeUID(std::string_view old_uid, std::string_view type, std::string& new_uid,
               std::string_view stage) {
  const auto calls = Snapshot(Calls().identifiers);
  if (!calls->ChangeUID) {
    NotYet("identifier changes; UIDs are not replaced");
    return false;
  }
  return calls->ChangeUID(old_uid, type, new_uid, stage);
}

bool ChangeUIDBack(std::string_view new_uid, std::string& old_uid) {
  const auto calls = Snapshot(Calls().identifiers);
  if (!calls->ChangeUIDBack) {
    NotYet("identifier changes; old UIDs are not looked up");
    return false;
  }
  return calls->ChangeUIDBack(new_uid, old_uid);
}

int NewUIDsInDICOMObject(DICOMDataObject& object, std::string_view exceptions,
                         std::string_view stage) {
  const auto calls = Snapshot(Calls().identifiers);
  if (!calls->NewUIDsInDICOMObject) {
    NotYet("identifier changes; objects cannot be given new UIDs");
    return 0;
  }
  return calls->NewUIDsInDICOMObject(object, exceptions, stage);
}

int OldUIDsInDICOMObject(DICOMDataObject& object, std::string_view exceptions,
                         std::string_view stage) {
  const auto calls = Snapshot(Calls().identifiers);
  if (!calls->OldUIDsInDICOMObject) {
    NotYet("identifier changes; old UIDs of objects are not restored");
    return 0;
  }
  return calls->OldUIDsInDICOMObject(object, exceptions, stage);
}

void QueueDelayedJob(RunContext& ctx, const Statement& statement) {
  const auto calls = Snapshot(Calls().queues);
  if (!calls->DelayedJob) return NotYet("delayed jobs; converter job statements queue nothing");
  calls->DelayedJob(ctx, statement);
}

bool CopyFileContents(const std::string& source, const std::string& destination) {
  const auto calls = Snapshot(Calls().queues);
  // Unset: the devices layer's plain copy.
  if (!calls->CopyFileContents) return tarvo::CopyFileContents(source, destination);
  return calls->CopyFileContents(source, destination);
}

}  // namespace tarvo::convert
