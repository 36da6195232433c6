#include "convert/upcalls.h"

#include "devices/copy_file.h"
#include "runtime/not_yet.h"
#include "runtime/snapshot.h"

namespace tarvo::convert {
namespace {

struct Installed {
  Snapshot<LuaCalls> lua;
  Snapshot<IdentifierCalls> identifiers;
  Snapshot<QueueCalls> queues;
};

Installed& Calls() {
  static auto* installed = new Installed;  // never destroyed: used until exit
  return *installed;
}

// A call that the new set leaves empty keeps the one installed before.
template <typename F>
void Keep(F& into, F& now) {
  if (now) into = std::move(now);
}

}  // namespace

void SetLuaCalls(LuaCalls calls) {
  Calls().lua.Update([&](LuaCalls& installed) {
    Keep(installed.RunLua, calls.RunLua);
    Keep(installed.SetLuaGlobal, calls.SetLuaGlobal);
    Keep(installed.EvalLuaExpression, calls.EvalLuaExpression);
  });
}

void SetIdentifierCalls(IdentifierCalls calls) {
  Calls().identifiers.Update([&](IdentifierCalls& installed) {
    Keep(installed.ChangeUID, calls.ChangeUID);
    Keep(installed.ChangeUIDBack, calls.ChangeUIDBack);
    Keep(installed.NewUIDsInDICOMObject, calls.NewUIDsInDICOMObject);
    Keep(installed.OldUIDsInDICOMObject, calls.OldUIDsInDICOMObject);
  });
}

void SetQueueCalls(QueueCalls calls) {
  Calls().queues.Update([&](QueueCalls& installed) {
    Keep(installed.DelayedJob, calls.DelayedJob);
    Keep(installed.CopyFileContents, calls.CopyFileContents);
  });
}

void RunLua(ExtendedPDU_Service* host, std::string_view chunk, ConverterScriptData& data) {
  const auto calls = Calls().lua.Get();
  if (!calls->RunLua) return SayNotYetOnce("Lua scripting; converter Lua chunks do not run");
  calls->RunLua(host, chunk, data);
}

void SetLuaGlobal(ExtendedPDU_Service* host, std::string_view name, std::string_view value) {
  const auto calls = Calls().lua.Get();
  if (!calls->SetLuaGlobal) return SayNotYetOnce("Lua scripting; Lua globals are not set");
  calls->SetLuaGlobal(host, name, value);
}

std::optional<std::string> EvalLuaExpression(ExtendedPDU_Service* host, DICOMCommandObject* command,
                                             DICOMDataObject* object, std::string_view expression) {
  const auto calls = Calls().lua.Get();
  if (!calls->EvalLuaExpression) {
    SayNotYetOnce("Lua scripting; Lua expressions are not evaluated");
    return std::nullopt;
  }
  return calls->EvalLuaExpression(host, command, object, expression);
}

bool ChangeUID(std::string_view old_uid, std::string_view type, std::string& new_uid,
               std::string_view stage) {
  const auto calls = Calls().identifiers.Get();
  if (!calls->ChangeUID) {
    SayNotYetOnce("identifier changes; UIDs are not replaced");
    return false;
  }
  return calls->ChangeUID(old_uid, type, new_uid, stage);
}

bool ChangeUIDBack(std::string_view new_uid, std::string& old_uid) {
  const auto calls = Calls().identifiers.Get();
  if (!calls->ChangeUIDBack) {
    SayNotYetOnce("identifier changes; old UIDs are not looked up");
    return false;
  }
  return calls->ChangeUIDBack(new_uid, old_uid);
}

int NewUIDsInDICOMObject(DICOMDataObject& object, std::string_view exceptions,
                         std::string_view stage) {
  const auto calls = Calls().identifiers.Get();
  if (!calls->NewUIDsInDICOMObject) {
    SayNotYetOnce("identifier changes; objects cannot be given new UIDs");
    return 0;
  }
  return calls->NewUIDsInDICOMObject(object, exceptions, stage);
}

int OldUIDsInDICOMObject(DICOMDataObject& object, std::string_view exceptions,
                         std::string_view stage) {
  const auto calls = Calls().identifiers.Get();
  if (!calls->OldUIDsInDICOMObject) {
    SayNotYetOnce("identifier changes; old UIDs of objects are not restored");
    return 0;
  }
  return calls->OldUIDsInDICOMObject(object, exceptions, stage);
}

void QueueDelayedJob(RunContext& ctx, const Statement& statement) {
  const auto calls = Calls().queues.Get();
  if (!calls->DelayedJob)
    return SayNotYetOnce("delayed jobs; converter job statements queue nothing");
  calls->DelayedJob(ctx, statement);
}

bool CopyFileContents(const std::string& source, const std::string& destination) {
  const auto calls = Calls().queues.Get();
  // Unset: the devices layer's plain copy.
  if (!calls->CopyFileContents) return tarvo::CopyFileContents(source, destination);
  return calls->CopyFileContents(source, destination);
}

}  // namespace tarvo::convert
