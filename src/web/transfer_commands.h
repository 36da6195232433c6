// Server commands that move data: C-MOVE requests on the client's behalf, test forwarding,
// fetching from and prefetching for other servers, export and submission of image sets, and
// the storage-device work of archival (freeing space, jukebox steps, moves between devices,
// verification, renaming). Each takes the call of its command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/command_call.h"

#include "query/clients.h"

namespace tarvo::web {

void MovePatientCommand(CommandCall& call);               // "movepatient:"
void MoveStudyCommand(CommandCall& call);                 // "movestudy:"
void MoveAccessionCommand(CommandCall& call);             // "moveaccession:"
void MoveStudiesCommand(CommandCall& call);               // "movestudies:"
void MoveSeriesCommand(CommandCall& call);                // "moveseries:"
void MoveCommand(CommandCall& call);                      // "move:"
void ForwardCommand(CommandCall& call);                   // "forward:"
void GrabImagesCommand(CommandCall& call);                // "grabimagesfromserver:"
void PrefetchCommand(CommandCall& call);                  // "prefetch:"
void ExportCommand(CommandCall& call);                    // "export:"
void SubmitCommand(CommandCall& call);                    // "submit:"
void Submit2Command(CommandCall& call);                   // "submit2:"
void MakeSpaceCommand(CommandCall& call);                 // "makespace:"
void SelectLruForArchivalCommand(CommandCall& call);      // "selectlruforarchival:"
void SelectSeriesToMoveCommand(CommandCall& call);        // "selectseriestomove:"
void PrepareBunchForBurningCommand(CommandCall& call);    // "preparebunchforburning:"
void MoveDataToDeviceCommand(CommandCall& call);          // "movedatatodevice:"
void MoveSeriesToDeviceCommand(CommandCall& call);        // "moveseriestodevice:"
void RestoreMagFlagsCommand(CommandCall& call);           // "restoremagflags:"
void CompareBunchAfterBurningCommand(CommandCall& call);  // "comparebunchafterburning:"
void VerifyMirrorDiskCommand(CommandCall& call);          // "verifymirrordisk:"
void TestImagesCommand(CommandCall& call);                // "testimages:"
void DeleteBunchAfterBurningCommand(CommandCall& call);   // "deletebunchafterburning:"
void RenameDeviceCommand(CommandCall& call);              // "renamedevice:"

// The C-MOVE a move command asks for (`message_id` picks the command: 6 patient, 7 study,
// 7777 accession, 8 studies of a date, 9 series, 10 any keys); absent when a required field
// is missing.
std::optional<CMoveRequest> MoveRequestOf(std::string_view arguments, int message_id);

}  // namespace tarvo::web
