// Server commands that change the archive's contents: deletion, regeneration, import of files
// (also uploaded ones) and HL7, identifier changes by converter scripts, anonymizing, merging
// and attaching to another patient, study or series. Each takes the call of its command.
#pragma once

#include <string>
#include <string_view>

#include "web/command_call.h"

namespace tarvo::web {

void DeleteImageFromDbCommand(CommandCall& call);   // "deleteimagefromdb:"
void DeleteSopFromDbCommand(CommandCall& call);     // "deletesopfromdb:"
void DeleteImageFileCommand(CommandCall& call);     // "deleteimagefile:"
void DeletePatientCommand(CommandCall& call);       // "deletepatient:"
void DeleteStudyCommand(CommandCall& call);         // "deletestudy:"
void DeleteStudiesCommand(CommandCall& call);       // "deletestudies:"
void DeleteSeriesCommand(CommandCall& call);        // "deleteseries:"
void DeleteImageCommand(CommandCall& call);         // "deleteimage:"
void RegenFileCommand(CommandCall& call);           // "regenfile:"
void RegenCommand(CommandCall& call);               // "regen:"
void RegenDeviceCommand(CommandCall& call);         // "regendevice:"
void RegenDirCommand(CommandCall& call);            // "regendir:"
void AddImageFileCommand(CommandCall& call);        // "addimagefile:"
void LoadAndDeleteDirCommand(CommandCall& call);    // "loadanddeletedir:"
void LoadHL7Command(CommandCall& call);             // "loadhl7:"
void AttachFileCommand(CommandCall& call);          // "attachfile:"
void ModifyPatIdCommand(CommandCall& call);         // "modifypatid:"
void ModifyImageCommand(CommandCall& call);         // "modifyimage:"
void ModifyStudyCommand(CommandCall& call);         // "modifystudy:"
void ModifySeriesCommand(CommandCall& call);        // "modifyseries:"
void ModifierCommand(CommandCall& call);            // "modifier:"
void AnonymizeCommand(CommandCall& call);           // "anonymize:"
void MergeSeriesFileCommand(CommandCall& call);     // "mergeseriesfile:"
void MergeStudyFileCommand(CommandCall& call);      // "mergestudyfile:"
void MergeSeriesCommand(CommandCall& call);         // "mergeseries:"
void MergeStudyCommand(CommandCall& call);          // "mergestudy:"
void AttachAnyToPatientCommand(CommandCall& call);  // "attachanytopatient:"
void AttachAnyToStudyCommand(CommandCall& call);    // "attachanytostudy:"
void AttachAnyToSeriesCommand(CommandCall& call);   // "attachanytoseries:"
void AttachRtPlanCommand(CommandCall& call);        // "attachrtplantortstruct:"

// The script of "modifyimage:" as it runs: empty when it sets the patient ID, study or series
// UID without "newuids" (refused, with a line); single quotes become double ones when it
// writes " to '" or " if '".
std::string CheckedModifyScript(std::string_view script);

// The script "anonymize:" runs: the converter file or Lua file of the working folder when
// there is one, else the built-in one.
std::string AnonymizeScript();

// The most UIDs one merge takes.
inline constexpr std::size_t kMaxMergeUIDs = 1000;

}  // namespace tarvo::web
