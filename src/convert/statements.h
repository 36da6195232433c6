// The statements of the converter language, each a handler over a run context (see
// interpreter.h), so that the import and export interpreters run the same code. A handler reads
// its operands after the keyword its table entry matched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "convert/interpreter.h"

namespace tarvo::convert {

// Flow: conditions, running other text, status statements.
bool IfStatement(RunContext& ctx, const Statement& s);  // ifequal "a","b" and its siblings; between
bool CallStatement(RunContext& ctx, const Statement& s);
bool ScriptStatement(RunContext& ctx, const Statement& s);
bool LuaStatement(RunContext& ctx, const Statement& s);  // lua "chunk" and lua:chunk
bool NopStatement(RunContext& ctx, const Statement& s);
bool StopStatement(RunContext& ctx, const Statement& s);
bool SilentStopStatement(RunContext& ctx, const Statement& s);
bool ReturnStatement(RunContext& ctx, const Statement& s);
bool DestroyStatement(RunContext& ctx, const Statement& s);
bool Destroy2Statement(RunContext& ctx, const Statement& s);
bool RejectStatement(RunContext& ctx, const Statement& s);
bool RetryStatement(RunContext& ctx, const Statement& s);  // only in 2100 and 2200
bool DeferStatement(RunContext& ctx, const Statement& s);
// Any other statement: a [scripts] entry, a ".lua" file or a file of converter lines.
bool OtherStatement(RunContext& ctx, const Statement& s);

// On the object.
bool SetStatement(RunContext& ctx, const Statement& s);
bool SetIfEmptyStatement(RunContext& ctx, const Statement& s);
bool DeleteElementStatement(RunContext& ctx, const Statement& s);  // delete gggg,eeee
bool NewUIDsStatement(RunContext& ctx, const Statement& s);
bool OldUIDsStatement(RunContext& ctx, const Statement& s);
bool FixKodakStatement(RunContext& ctx, const Statement& s);
bool UnfixKodakStatement(RunContext& ctx, const Statement& s);
bool CompressionStatement(RunContext& ctx, const Statement& s);
bool StorageStatement(RunContext& ctx, const Statement& s);
bool TestModeStatement(RunContext& ctx, const Statement& s);
bool VirtualServerMaskStatement(RunContext& ctx, const Statement& s);
bool VirtualServerStatement(RunContext& ctx, const Statement& s);
// The value of "set ... format F", F expanded like the statement: F may hold text, "%%" and at
// most one d, x, f, g or s conversion with flags, width and precision (at most three digits
// each); without one it is the text alone. nullopt for any other format, which leaves the
// statement without effect.
std::optional<std::string> FormatConverterValue(std::string_view format, std::string_view value);

// Files, images and programs.
bool WriteStatement(RunContext& ctx, const Statement& s);
bool AppendStatement(RunContext& ctx, const Statement& s);
// write or append with the family named in its failure line ("Import" for the import
// interpreter's append whatever the family, "Export" for the export interpreter's).
void WriteOrAppend(RunContext& ctx, const Statement& s, bool append,
                   std::string_view failure_family);
bool CopyStatement(RunContext& ctx, const Statement& s);
// The copy itself; true when a file was copied (the export interpreter counts those).
bool CopyFileOperand(RunContext& ctx, const Statement& s);
bool SaveToStatement(RunContext& ctx, const Statement& s);
bool SaveFrameStatement(RunContext& ctx, const Statement& s);
bool SaveImageStatement(RunContext& ctx, const Statement& s);  // save bmp, save gif, save jpg
// The same with the export interpreter's " quality " option of save jpg.
void SaveImage(RunContext& ctx, const Statement& s, bool quality_option);
bool ProcessWithStatement(RunContext& ctx, const Statement& s);
bool ToMonoStatement(RunContext& ctx, const Statement& s);
bool CropStatement(RunContext& ctx, const Statement& s);
bool SystemStatement(RunContext& ctx, const Statement& s);
bool MkdirStatement(RunContext& ctx, const Statement& s);
bool RmStatement(RunContext& ctx, const Statement& s);

// The delayed-job statements (delete with a level, prefetch, preretrieve, forward / get /
// process / submit / submit2 with a level, merge study): handed to the queue interface.
bool DelayedJobStatement(RunContext& ctx, const Statement& s);

}  // namespace tarvo::convert
