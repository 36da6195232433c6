// Statements not written yet: each answers that it is not this statement.
#include "convert/forward.h"
#include "convert/macros.h"
#include "convert/statements.h"

namespace tarvo::convert {
// The parameters are unnamed because nothing is read from them: the context and the statement stay
// untouched, and no log line is written.
bool IfStatement(RunContext&, const Statement&) { return false; }
bool CallStatement(RunContext&, const Statement&) { return false; }
bool ScriptStatement(RunContext&, const Statement&) { return false; }
bool LuaStatement(RunContext&, const Statement&) { return false; }
bool NopStatement(RunContext&, const Statement&) { return false; }
// Nothing is stopped here; the false says only that the statement was not taken.
bool StopStatement(RunContext&, const Statement&) { return false; }
bool SilentStopStatement(RunContext&, const Statement&) { return false; }
bool ReturnStatement(RunContext&, const Statement&) { return false; }
bool DestroyStatement(RunContext&, const Statement&) { return false; }
bool Destroy2Statement(RunContext&, const Statement&) { return false; }
bool RejectStatement(RunContext&, const Statement&) { return false; }
bool RetryStatement(RunContext&, const Statement&) { return false; }
bool DeferStatement(RunContext&, const Statement&) { return false; }
bool OtherStatement(RunContext&, const Statement&) { return false; }
// A caller sees a difference between false and "taken without effect": false means the statement
// was not handled at all, and the object keeps its values.
bool SetStatement(RunContext&, const Statement&) { return false; }
bool SetIfEmptyStatement(RunContext&, const Statement&) { return false; }
bool DeleteElementStatement(RunContext&, const Statement&) { return false; }
bool NewUIDsStatement(RunContext&, const Statement&) { return false; }
bool OldUIDsStatement(RunContext&, const Statement&) { return false; }
bool FixKodakStatement(RunContext&, const Statement&) { return false; }
bool UnfixKodakStatement(RunContext&, const Statement&) { return false; }
bool CompressionStatement(RunContext&, const Statement&) { return false; }
bool StorageStatement(RunContext&, const Statement&) { return false; }
bool TestModeStatement(RunContext&, const Statement&) { return false; }
bool VirtualServerMaskStatement(RunContext&, const Statement&) { return false; }
bool VirtualServerStatement(RunContext&, const Statement&) { return false; }
bool WriteStatement(RunContext&, const Statement&) { return false; }
bool AppendStatement(RunContext&, const Statement&) { return false; }
bool CopyStatement(RunContext&, const Statement&) { return false; }
bool SaveToStatement(RunContext&, const Statement&) { return false; }
bool SaveFrameStatement(RunContext&, const Statement&) { return false; }
bool SaveImageStatement(RunContext&, const Statement&) { return false; }
bool ProcessWithStatement(RunContext&, const Statement&) { return false; }
bool ToMonoStatement(RunContext&, const Statement&) { return false; }
bool CropStatement(RunContext&, const Statement&) { return false; }
bool SystemStatement(RunContext&, const Statement&) { return false; }
// No folder is made and, in the next routine, no file is removed.
bool MkdirStatement(RunContext&, const Statement&) { return false; }
bool RmStatement(RunContext&, const Statement&) { return false; }
bool DelayedJobStatement(RunContext&, const Statement&) { return false; }
// Nothing is sent and no connection is opened, so CloseForwardSlot below has nothing to close.
bool ForwardStatement(RunContext&, const Statement&) { return false; }
// Macros stay in the text exactly as written, and the quoting mode and the flag make no
// difference. The result is a copy, so it may outlive the view that was passed in.
std::string ExpandMacros(RunContext&, std::string_view text, MacroQuoting, bool) {
  return std::string(text);
}
// Does nothing for any slot number, so repeated calls are harmless.
void CloseForwardSlot(int) {}
int RunSingleStatement(std::string_view, std::string_view, std::optional<std::string_view>,
                       DICOMDataObject*, ExtendedPDU_Service*, std::string*, int) {
  // The answer is the same for each keyword, "set" and "storage" included; object, association and
  // storage string are left alone.
  return kNotRun;
}
}  // namespace tarvo::convert
