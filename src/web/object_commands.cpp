/*
 * Carries out the commands that change the store: deleting, regenerating, importing, modifying,
 * anonymizing, merging and attaching. Each command cuts its argument text, returns early when a
 * needed field is missing, and passes the rest to a store, convert or uidmods function. Results
 * are mostly dropped; only the study and series deletions and the file import set answer_text,
 * where "0" means success and "1" anything else. Scripts for a modification are checked or chosen
 * here before they are handed on.
 */
#include "web/object_commands.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "convert/folder_monitor.h"
#include "convert/hl7_import.h"
#include "database/database.h"
#include "lua/state.h"
#include "platform/error.h"
#include "platform/files.h"
#include "runtime/log.h"
#include "runtime/temp_file.h"
#include "runtime/text.h"
#include "store/db_common.h"
#include "store/db_delete.h"
#include "store/modify.h"
#include "store/regen.h"
#include "store/remove.h"
#include "uidmods/attach.h"
#include "uidmods/batch.h"
#include "uidmods/export.h"
#include "uidmods/merge.h"

namespace tarvo::web {
namespace {

// The fallback of AnonymizeScript. It does not set the patient ID (0010,0020), because
// AnonymizeCommand passes the new ID as an argument of its own.
constexpr std::string_view kBuiltInAnonymizer =
    "set 0010,0010 to \"anonymous\";set 0010,0030 to \"19010101\";set 0008,0090 to \"\";"
    "set 0020,1020 to \"\";set 0051,1010 to \"\";set 0010,1040 to \"\";set 0009,1200 to \"\";";

// The text before and after the first comma; absent without one.
std::optional<std::pair<std::string, std::string>> AtFirstComma(std::string_view text) {
  // Only the first comma counts, so a script keeps its own: `FILE,set 0010,0010 to "X"` splits
  // into `FILE` and `set 0010,0010 to "X"`.
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, comma)), std::string(text.substr(comma + 1)));
}

// Runs `work` on the uploaded bytes of the request, kept for the while in a temporary file
// named with the extension of `name`, or on `name` itself when nothing was uploaded.
template <typename Work>
auto WithUploadOrFile(CommandCall& call, const std::string& name, Work work) {
  // Without an upload the work runs on the named file itself, which is then neither copied nor
  // removed.
  const std::optional<std::string> upload = UploadedBytes(call.request);
  if (!upload) return work(name);
  const std::string temp = NewTempFile(SafeExtension(name));
  if (!platform::ReplaceFile(temp, *upload, platform::FileSync::kUnsynced)) {
    ConsoleSink.Printf("***Cannot write uploaded file %s: %s\n", temp.c_str(),
                       platform::LastErrorText().c_str());
    // A value-initialized result, so false or 0 for the callers here, stands for the failed write;
    // `work` has not run.
    return decltype(work(name)){};
  }
  // Held in a variable because the temporary file must outlive the work but be gone before the
  // return.
  auto result = work(temp);
  (void)platform::RemoveFile(temp);
  // Leaves no answer that could name the temporary file just removed.
  call.answer_file.clear();
  return result;
}

// Reads the whole file and drops the content, which is fit for small script files only.
bool FileOpens(const char* name) { return platform::ReadFile(name).has_value(); }

// The second field is one UID that goes in as either the study or the series, with the other left
// empty. All three fields are required.
void Modify(CommandCall& call, bool by_series) {
  const auto fields = CutFields(call.arguments, ',', 3);
  if (fields.size() < 3) return;
  (void)ModifyImages(fields[0], by_series ? "" : fields[1], by_series ? fields[1] : "", "",
                     fields[2], &call.association, 1, call.thread);
}

void Merge(CommandCall& call, std::string_view level) {
  const auto uids = CutFields(call.arguments);
  if (uids.empty() || uids[0].empty()) return;
  // Exactly kMaxMergeUIDs is still accepted; a longer list is refused whole, never cut short.
  if (uids.size() > kMaxMergeUIDs) {
    ConsoleSink.Printf("*** merge of %zu UIDs refused: at most %zu\n", uids.size(), kMaxMergeUIDs);
    return;
  }
  // Required by MergeUIDs for its result, which is not passed on to the client.
  std::string merged;
  (void)MergeUIDs(uids, level, merged);
}

void MergeFile(CommandCall& call, std::string_view level) {
  (void)MergeUIDofImageFile(call.arguments, level, "", level, &call.association);
}

using AttachFunction = int (*)(std::string_view, std::string_view, ExtendedPDU_Service*);

// Shared by the four attach commands, which differ only in the function they pass. Without a comma
// nothing is called; the text after the first comma goes on uncut.
void Attach(CommandCall& call, AttachFunction attach) {
  const auto parts = AtFirstComma(call.arguments);
  if (!parts) return;
  (void)attach(parts->first, parts->second, &call.association);
}

}  // namespace

// The flag is all that separates this command from the next one.
void DeleteImageFromDbCommand(CommandCall& call) { (void)DeleteImageFile(call.arguments, true); }
void DeleteImageFileCommand(CommandCall& call) { (void)DeleteImageFile(call.arguments, false); }

void DeleteSopFromDbCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 4);
  // All four fields must be there, and this is checked before a database connection is opened.
  if (fields.size() < 4) return;
  Database db;
  if (!OpenImageDatabase(db)) {
    ConsoleSink.Printf("***Unable to connect to SQL\n");
    return;
  }
  (void)DeleteFromDBByUIDs(fields[0], fields[1], fields[2], fields[3], db);
}

void DeletePatientCommand(CommandCall& call) {
  (void)DeletePatient(call.arguments, false, call.thread);
}
namespace {

// "0" when the deletion ran and removed images, else "1": a client (the web page) can tell a
// deletion that happened from one that found nothing or failed.
void AnswerDeleted(CommandCall& call, int result, int deleted) {
  call.answer_text = result == 1 && deleted > 0 ? "0" : "1";
}

// Whether a study or series deletion's text ("PAT:UID") names one by its UID; else a line,
// the answer "1", and nothing is deleted (the deletion functions read '*' as every one).
bool NamesOneToDelete(CommandCall& call) {
  const std::string_view text = call.arguments;
  // The last colon is used, so a patient ID may hold colons itself: "A:B:1.2.3" gives the UID
  // "1.2.3". Without a colon the whole text is taken as the UID.
  const std::size_t colon = text.rfind(':');
  const std::string_view uid = colon == std::string_view::npos ? text : text.substr(colon + 1);
  // Trimming makes a UID of blanks count as empty.
  if (!text::Trim(uid).empty() && IsExactKey(uid)) return true;
  // Prints only the command word up to its first colon, not the arguments. Without a colon, npos +
  // 1 wraps to 0 and the printed name is empty.
  ConsoleSink.Printf(
      "*** %s names no one object (an empty UID, or one with a wildcard); nothing "
      "deleted\n",
      std::string(call.command.substr(0, call.command.find(':') + 1)).c_str());
  call.answer_text = "1";
  return false;
}

}  // namespace

void DeleteStudyCommand(CommandCall& call) {
  if (!NamesOneToDelete(call)) return;
  // Starts at 0, so a deletion that fails before counting is answered with "1".
  int deleted = 0;
  const int result = DeleteStudy(call.arguments, false, call.thread, &deleted);
  AnswerDeleted(call, result, deleted);
}
void DeleteStudiesCommand(CommandCall& call) {
  (void)DeleteStudiesOnDate(call.arguments, false, call.thread);
}
void DeleteSeriesCommand(CommandCall& call) {
  if (!NamesOneToDelete(call)) return;
  int deleted = 0;
  const int result = DeleteSeries(call.arguments, false, call.thread, &deleted);
  AnswerDeleted(call, result, deleted);
}
void DeleteImageCommand(CommandCall& call) {
  (void)DeleteImage(call.arguments, false, call.thread);
}

void RegenCommand(CommandCall&) { (void)Regen(); }
void RegenFileCommand(CommandCall& call) { (void)RegenFile(call.arguments); }

// The flag is true for a device whose name starts with "JUKEBOX" in any case, for example
// "jukebox1".
void RegenDeviceCommand(CommandCall& call) {
  (void)RegenDevice(call.arguments, text::StartsWithNoCase(call.arguments, "JUKEBOX"));
}

// Takes device and folder, split at the first comma; the jukebox test looks at the device part.
void RegenDirCommand(CommandCall& call) {
  const auto parts = AtFirstComma(call.arguments);
  if (!parts) return;
  (void)RegenDevice(parts->first, text::StartsWithNoCase(parts->first, "JUKEBOX"), parts->second);
}

void AddImageFileCommand(CommandCall& call) {
  std::string files = call.arguments;
  std::optional<std::string> patient;
  // `at` is the index of the character between the files and the patient ID. With index 5, the
  // first 5 characters are the files, the sixth is dropped and the rest is the ID. The ID has to
  // be copied before the resize cuts it off.
  if (const auto at = IsImportFileList(files)) {
    patient = files.substr(*at + 1);
    files.resize(*at);
  }
  // Turns false at the first failure and stays so, but the loop still tries the remaining files.
  // The answer is "0" only when each of them was entered.
  bool entered = true;
  if (UploadedBytes(call.request)) {
    // One upload: the first name gives only its extension.
    entered = WithUploadOrFile(call, CutFields(files, ',', 2)[0], [&](const std::string& path) {
      return convert::AddImageFile(path, patient, &call.association, nullptr) == 1;
    });
  } else {
    for (const std::string& file : CutFields(files))
      if (convert::AddImageFile(file, patient, &call.association, nullptr) != 1) entered = false;
  }
  call.answer_text = entered ? "0" : "1";
}

void LoadAndDeleteDirCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 2);
  // The walk joins the folder and each name as they stand: a folder given without its
  // closing separator gets one, or no file name would be found.
  std::string folder = fields[0];
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  (void)convert::LoadAndDeleteDir(folder, FieldAt(fields, 1), &call.association, call.thread,
                                  std::nullopt);
}

void LoadHL7Command(CommandCall& call) {
  const auto text = platform::ReadTextFile(call.arguments);
  // A file that cannot be read and an empty one both end the command quietly.
  if (!text || text->empty()) return;
  convert::ProcessHL7Data(*text);
}

void AttachFileCommand(CommandCall& call) {
  const auto parts = AtFirstComma(call.arguments);
  if (!parts || parts->second.empty()) return;
  (void)WithUploadOrFile(call, parts->first, [&](const std::string& path) {
    // Needed for the call's output only; its content is not answered.
    std::string stored;
    return convert::AttachFile(path, parts->second, stored, &call.association);
  });
}

// The new patient ID comes first and the file second, the reverse of the order in which
// ModifyPATIDofImageFile takes them.
void ModifyPatIdCommand(CommandCall& call) {
  const auto parts = AtFirstComma(call.arguments);
  if (!parts) return;
  (void)ModifyPATIDofImageFile(parts->second, parts->first, true, "", &call.association);
}

// Returns the script ready to run, or an empty string when it is refused, which the caller must
// treat as a stop.
std::string CheckedModifyScript(std::string_view script) {
  // The lower-case copy serves the searches only; the returned script keeps its case, since its
  // values may depend on it.
  std::string lower(script);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool sets_identity = lower.find("set 0010,0020") != std::string::npos ||
                             lower.find("set 0020,000d") != std::string::npos ||
                             lower.find("set 0020,000e") != std::string::npos;
  // For example, `set 0020,000d to "1.2"` alone is refused, and the same line is accepted in a
  // script that also has "newuids".
  if (sets_identity && lower.find("newuids") == std::string::npos) {
    ConsoleSink.Printf(
        "[modifyimage]: can't change patientID, study or series UID without using newuids\n");
    return {};
  }
  std::string checked(script);
  // When a value after "to" or "if" opens with a single quote, every single quote in the script
  // becomes a double one: `to 'A'` turns into `to "A"`. A script with only `to "it's"` is left
  // alone, so its apostrophe survives.
  if (lower.find(" to '") != std::string::npos || lower.find(" if '") != std::string::npos)
    std::replace(checked.begin(), checked.end(), '\'', '"');
  return checked;
}

void ModifyImageCommand(CommandCall& call) {
  const auto parts = AtFirstComma(call.arguments);
  if (!parts) return;
  const std::string script = CheckedModifyScript(parts->second);
  // Stops for a refused script and for one that was empty from the start.
  if (script.empty()) return;
  (void)ModifyPATIDofImageFile(parts->first, std::nullopt, true, script, &call.association);
}

void ModifyStudyCommand(CommandCall& call) { Modify(call, false); }
void ModifySeriesCommand(CommandCall& call) { Modify(call, true); }

// The general form of the two commands above: the request supplies the fourth argument and the
// number that Modify fixes at "" and 1. The number is the fifth field and the script the sixth,
// but ModifyImages takes the script first.
void ModifierCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 6);
  if (fields.size() < 6) return;
  (void)ModifyImages(fields[0], fields[1], fields[2], fields[3], fields[5], &call.association,
                     LeadingNumber(fields[4]), call.thread);
}

// The first file that can be read wins: the .cq script, then the Lua one, then the built-in text.
// The files are looked for on each call, relative to the working directory, so a script added
// later is picked up without a restart.
std::string AnonymizeScript() {
  if (FileOpens("anonymize_script.cq")) return "call anonymize_script.cq;";
  if (FileOpens("anonymize_script.lua")) return "anonymize_script.lua";
  return std::string(kBuiltInAnonymizer);
}

void AnonymizeCommand(CommandCall& call) {
  const auto parts = AtFirstComma(call.arguments);
  if (!parts) return;
  // The new patient ID reaches the script as a value of its own, never as script text.
  lua::SetLuaGlobal(call.association, "command_line", parts->first);
  // Both globals are set before the modification, because the script runs within that call.
  lua::SetLuaGlobal(call.association, "version", lua::VersionText());
  (void)ModifyPATIDofImageFile(parts->second, parts->first, true, AnonymizeScript(),
                               &call.association);
}

void MergeSeriesFileCommand(CommandCall& call) { MergeFile(call, kSeriesLevel); }
void MergeStudyFileCommand(CommandCall& call) { MergeFile(call, kStudyLevel); }
void MergeSeriesCommand(CommandCall& call) { Merge(call, kSeriesLevel); }
void MergeStudyCommand(CommandCall& call) { Merge(call, kStudyLevel); }

// A further attach command needs only a function with the signature of AttachFunction.
void AttachAnyToPatientCommand(CommandCall& call) { Attach(call, &AttachAnyToPatient); }
void AttachAnyToStudyCommand(CommandCall& call) { Attach(call, &AttachAnyToStudy); }
void AttachAnyToSeriesCommand(CommandCall& call) { Attach(call, &AttachAnyToSeries); }
void AttachRtPlanCommand(CommandCall& call) { Attach(call, &AttachRTPLANToRTSTRUCT); }

}  // namespace tarvo::web
