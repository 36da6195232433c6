// The import statements (ExecuteConverter's), each keyword with the statement that runs it.
#include "convert/forward.h"
#include "convert/interpreter.h"
#include "convert/statements.h"

namespace tarvo::convert {
namespace {

bool ImportEndsLine(int status) {
  return status == kDestroy || status == kStop || status == kReturn || status == kReject;
}

// The statements of ExecuteConverter in the order they are tested.
constexpr StatementEntry kImportTable[] = {
    {"forward to ", &ForwardStatement},
    {"forward compressed ", &ForwardStatement},
    {"write \"", &WriteStatement},
    {"append \"", &AppendStatement},
    {"set ", &SetStatement},
    {"setifempty ", &SetIfEmptyStatement},
    {"delete patient ", &DelayedJobStatement},
    {"delete patient", &DelayedJobStatement, true},
    {"delete study", &DelayedJobStatement},
    {"delete series", &DelayedJobStatement},
    {"delete image", &DelayedJobStatement},
    {"delete ", &DeleteElementStatement},
    {"newuids", &NewUIDsStatement},
    {"olduids", &OldUIDsStatement},
    {"fixkodak", &FixKodakStatement},
    {"unfixkodak", &UnfixKodakStatement},
    {"copy ", &CopyStatement},
    {"save to ", &SaveToStatement},
    {"save frame ", &SaveFrameStatement},
    {"save bmp ", &SaveImageStatement},
    {"save gif ", &SaveImageStatement},
    {"save jpg ", &SaveImageStatement},
    {"process with ", &ProcessWithStatement},
    {"tomono", &ToMonoStatement},
    {"crop ", &CropStatement},
    {"system ", &SystemStatement},
    {"mkdir ", &MkdirStatement},
    {"rm ", &RmStatement},
    {"destroy2", &Destroy2Statement},
    {"destroy", &DestroyStatement},
    {"reject", &RejectStatement},
    {"retry", &RetryStatement, true},
    {"defer", &DeferStatement},
    {"storage ", &StorageStatement},
    {"testmode ", &TestModeStatement},
    {"virtualservermask ", &VirtualServerMaskStatement},
    {"virtualserver ", &VirtualServerStatement},
    {"compression ", &CompressionStatement},
    {"prefetch", &DelayedJobStatement},
    {"preretrieve ", &DelayedJobStatement},
    {"forward patient ", &DelayedJobStatement},
    {"forward study ", &DelayedJobStatement},
    {"forward series ", &DelayedJobStatement},
    {"forward image ", &DelayedJobStatement},
    {"get patient ", &DelayedJobStatement},
    {"get study ", &DelayedJobStatement},
    {"get series ", &DelayedJobStatement},
    {"get image ", &DelayedJobStatement},
    {"process patient ", &DelayedJobStatement},
    {"process study ", &DelayedJobStatement},
    {"process series ", &DelayedJobStatement},
    {"process image ", &DelayedJobStatement},
    {"submit patient ", &DelayedJobStatement},
    {"submit study ", &DelayedJobStatement},
    {"submit series ", &DelayedJobStatement},
    {"submit image ", &DelayedJobStatement},
    {"submit2 patient ", &DelayedJobStatement},
    {"submit2 study ", &DelayedJobStatement},
    {"submit2 series ", &DelayedJobStatement},
    {"submit2 image ", &DelayedJobStatement},
    {"merge study ", &DelayedJobStatement},
    {"stop", &StopStatement},
    {"silentstop", &SilentStopStatement},
    {"return", &ReturnStatement},
    {"call ", &CallStatement},
    {"script \"", &ScriptStatement},
    {"lua \"", &LuaStatement},
    {"lua:", &LuaStatement},
    {"ifnotempty \"", &IfStatement},
    {"ifempty \"", &IfStatement},
    {"ifequal \"", &IfStatement},
    {"ifnotequal \"", &IfStatement},
    {"ifmatch \"", &IfStatement},
    {"ifnotmatch \"", &IfStatement},
    {"ifnumequal \"", &IfStatement},
    {"ifnumnotequal \"", &IfStatement},
    {"ifnumgreater \"", &IfStatement},
    {"ifnumless \"", &IfStatement},
    {"between \"", &IfStatement},
    {"nop", &NopStatement},
};

constexpr LoopRules kImportRules{kImportTable, &OtherStatement, &ImportEndsLine};

}  // namespace

const LoopRules& ImportRules() { return kImportRules; }

}  // namespace tarvo::convert
