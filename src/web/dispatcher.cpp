#include "web/dispatcher.h"

#include <array>

#include "runtime/instructing_peers.h"
#include "runtime/log.h"
#include "web/config_commands.h"
#include "web/database_commands.h"
#include "web/image_commands.h"
#include "web/not_yet.h"
#include "web/object_commands.h"
#include "web/status_commands.h"
#include "web/transfer_commands.h"

namespace tarvo::web {
namespace {

enum class Family { kConfiguration, kStatus, kDatabase, kObjects, kImages, kTransfer };

struct CommandName {
  std::string_view name;
  Family family;
  CallHandler handler;  // null: the family has no handler for it yet
};

using enum Family;

// Every command, in the order the names are tested. Each name ends with a colon, so no name is
// the start of another and the order decides nothing.
constexpr std::array kCommands = std::to_array<CommandName>({
    {"lua:", kStatus, &LuaCommand},
    {"luastart:", kStatus, &LuaStartCommand},
    {"globallua:", kStatus, &GlobalLuaCommand},
    {"extract:", kDatabase, &ExtractCommand},
    {"todbf:", kDatabase, &ToDbfCommand},
    {"query:", kDatabase, &QueryCommand},
    {"query2:", kDatabase, &Query2Command},
    {"patientfinder:", kDatabase, &PatientFinderCommand},
    {"studyfinder:", kDatabase, &StudyFinderCommand},
    {"seriesfinder:", kDatabase, &SeriesFinderCommand},
    {"imagefinder:", kDatabase, &ImageFinderCommand},
    {"imagelister:", kDatabase, &ImageListerCommand},
    {"serieslister:", kDatabase, &SeriesListerCommand},
    {"addrecord:", kDatabase, &AddRecordCommand},
    {"deleterecord:", kDatabase, &DeleteRecordCommand},
    {"deleteimagefromdb:", kObjects, &DeleteImageFromDbCommand},
    {"deletesopfromdb:", kObjects, &DeleteSopFromDbCommand},
    {"deleteimagefile:", kObjects, &DeleteImageFileCommand},
    {"deletepatient:", kObjects, &DeletePatientCommand},
    {"deletestudy:", kObjects, &DeleteStudyCommand},
    {"deletestudies:", kObjects, &DeleteStudiesCommand},
    {"deleteseries:", kObjects, &DeleteSeriesCommand},
    {"deleteimage:", kObjects, &DeleteImageCommand},
    {"movepatient:", kTransfer, &MovePatientCommand},
    {"movestudy:", kTransfer, &MoveStudyCommand},
    {"moveaccession:", kTransfer, &MoveAccessionCommand},
    {"movestudies:", kTransfer, &MoveStudiesCommand},
    {"moveseries:", kTransfer, &MoveSeriesCommand},
    {"packdbf:", kDatabase, &PackDbfCommand},
    {"clonedb:", kDatabase, &CloneDbCommand},
    {"indexdbf:", kDatabase, &IndexDbfCommand},
    {"browsepatient:", kStatus, &BrowsePatientCommand},
    {"regenfile:", kObjects, &RegenFileCommand},
    {"addimagefile:", kObjects, &AddImageFileCommand},
    {"loadanddeletedir:", kObjects, &LoadAndDeleteDirCommand},
    {"modifypatid:", kObjects, &ModifyPatIdCommand},
    {"modifyimage:", kObjects, &ModifyImageCommand},
    {"modifystudy:", kObjects, &ModifyStudyCommand},
    {"modifyseries:", kObjects, &ModifySeriesCommand},
    {"modifier:", kObjects, &ModifierCommand},
    {"anonymize:", kObjects, &AnonymizeCommand},
    {"mergeseriesfile:", kObjects, &MergeSeriesFileCommand},
    {"mergestudyfile:", kObjects, &MergeStudyFileCommand},
    {"mergeseries:", kObjects, &MergeSeriesCommand},
    {"mergestudy:", kObjects, &MergeStudyCommand},
    {"initializetables:", kDatabase, &InitializeTablesCommand},
    {"regen:", kObjects, &RegenCommand},
    {"regendevice:", kObjects, &RegenDeviceCommand},
    {"regendir:", kObjects, &RegenDirCommand},
    {"makespace:", kTransfer, &MakeSpaceCommand},
    {"selectlruforarchival:", kTransfer, &SelectLruForArchivalCommand},
    {"selectseriestomove:", kTransfer, &SelectSeriesToMoveCommand},
    {"preparebunchforburning:", kTransfer, &PrepareBunchForBurningCommand},
    {"movedatatodevice:", kTransfer, &MoveDataToDeviceCommand},
    {"moveseriestodevice:", kTransfer, &MoveSeriesToDeviceCommand},
    {"restoremagflags:", kTransfer, &RestoreMagFlagsCommand},
    {"comparebunchafterburning:", kTransfer, &CompareBunchAfterBurningCommand},
    {"verifymirrordisk:", kTransfer, &VerifyMirrorDiskCommand},
    {"testimages:", kTransfer, &TestImagesCommand},
    {"deletebunchafterburning:", kTransfer, &DeleteBunchAfterBurningCommand},
    {"renamedevice:", kTransfer, &RenameDeviceCommand},
    {"testcompress:", kImages, &TestCompressCommand},
    {"debuglevel:", kStatus, &DebugLevelCommand},
    {"testmode:", kStatus, &TestModeCommand},
    {"debuglog_on:", kStatus, &DebugLogOnCommand},
    {"log_on:", kStatus, &LogOnCommand},
    {"read_amap:", kConfiguration, &ReadAmapCommand},
    {"read_ini:", kConfiguration, &ReadIniCommand},
    {"get_ini:", kConfiguration, &GetIniCommand},
    {"get_param:", kConfiguration, &GetParamCommand},
    {"get_ini_param:", kConfiguration, &GetParamCommand},
    {"get_ini_num:", kConfiguration, &GetIniNumCommand},
    {"put_param:", kConfiguration, &PutParamCommand},
    {"delete_param:", kConfiguration, &DeleteParamCommand},
    {"get_freestore:", kStatus, &GetFreeStoreCommand},
    {"get_amap:", kConfiguration, &GetAmapCommand},
    {"get_amaps:", kConfiguration, &GetAmapsCommand},
    {"write_amap:", kConfiguration, &WriteAmapCommand},
    {"put_amap:", kConfiguration, &PutAmapCommand},
    {"delete_amap:", kConfiguration, &DeleteAmapCommand},
    {"get_sqldef:", kConfiguration, &GetSqlDefCommand},
    {"get_sop:", kConfiguration, &GetListCommand},
    {"put_sop:", kConfiguration, &PutListCommand},
    {"put_transfer:", kConfiguration, &PutListCommand},
    {"put_localae:", kConfiguration, &PutListCommand},
    {"put_remoteae:", kConfiguration, &PutListCommand},
    {"put_application:", kConfiguration, &PutListCommand},
    {"delete_sop:", kConfiguration, &DeleteListCommand},
    {"delete_transfer:", kConfiguration, &DeleteListCommand},
    {"delete_localae:", kConfiguration, &DeleteListCommand},
    {"delete_remoteae:", kConfiguration, &DeleteListCommand},
    {"delete_application:", kConfiguration, &DeleteListCommand},
    {"get_transfer:", kConfiguration, &GetListCommand},
    {"get_application:", kConfiguration, &GetListCommand},
    {"get_localae:", kConfiguration, &GetListCommand},
    {"get_remoteae:", kConfiguration, &GetListCommand},
    {"get_dic:", kConfiguration, &GetDicCommand},
    {"mk_binary_dic:", kConfiguration, &MkBinaryDicCommand},
    {"dump_header:", kImages, &DumpHeaderCommand},
    {"display_status:", kStatus, &DisplayStatusCommand},
    {"status_string:", kStatus, &StatusStringCommand},
    {"echo:", kStatus, &EchoCommand},
    {"forward:", kTransfer, &ForwardCommand},
    {"convert_to_gif:", kImages, &ConvertToGifCommand},
    {"convert_to_bmp:", kImages, &ConvertToBmpCommand},
    {"convert_to_jpg:", kImages, &ConvertToJpgCommand},
    {"convert_to_dicom:", kImages, &ConvertToDicomCommand},
    {"uncompress:", kImages, &UncompressCommand},
    {"compress:", kImages, &CompressCommand},
    {"extract_frames:", kImages, &ExtractFramesCommand},
    {"wadorequest:", kImages, &WadoRequestCommand},
    {"count_frames:", kImages, &CountFramesCommand},
    {"grabimagesfromserver:", kTransfer, &GrabImagesCommand},
    {"prefetch:", kTransfer, &PrefetchCommand},
    {"loadhl7:", kObjects, &LoadHL7Command},
    {"quit:", kStatus, &QuitCommand},
    {"safequit:", kStatus, &SafeQuitCommand},
    {"checklargestmalloc:", kStatus, &CheckLargestMallocCommand},
    {"genuid:", kStatus, &GenUidCommand},
    {"changeuid:", kStatus, &ChangeUidCommand},
    {"changeuidback:", kStatus, &ChangeUidBackCommand},
    {"checksum:", kStatus, &ChecksumCommand},
    {"attachrtplantortstruct:", kObjects, &AttachRtPlanCommand},
    {"attachanytopatient:", kObjects, &AttachAnyToPatientCommand},
    {"attachanytostudy:", kObjects, &AttachAnyToStudyCommand},
    {"attachanytoseries:", kObjects, &AttachAnyToSeriesCommand},
    {"attachfile:", kObjects, &AttachFileCommand},
    {"submit:", kTransfer, &SubmitCommand},
    {"submit2:", kTransfer, &Submit2Command},
    {"export:", kTransfer, &ExportCommand},
    {"move:", kTransfer, &MoveCommand},
});

std::string_view FamilyText(Family family) {
  switch (family) {
    case kConfiguration:
      return "configuration";
    case kStatus:
      return "status, logging, Lua and process";
    case kDatabase:
      return "database";
    case kObjects:
      return "object change, import and deletion";
    case kImages:
      return "image conversion and WADO";
    case kTransfer:
      return "transfer, export and storage-device";
  }
  return "";
}

}  // namespace

std::vector<std::string_view> CommandNames() {
  std::vector<std::string_view> names;
  for (const CommandName& entry : kCommands) names.push_back(entry.name);
  return names;
}

bool ExecuteServerCommand(std::string& command, ExtendedPDU_Service& association,
                          DICOMCommandObject& request, std::uint32_t peer_address,
                          int thread_number, CommandAnswer& answer) {
  // The address as the connection has it, for either family.
  const std::string address = association.Link.PeerAddressText();
  if (!InstructingPeers(address)) {
    ConsoleSink.Printf(
        "*** Server command from %s refused: not an instructing peer (InstructingPeers)\n",
        address.c_str());
    return false;
  }
  if (command.size() > kMaxCommandLength) {
    ConsoleSink.Printf("*** Server command of %zu bytes refused: longer than %zu\n", command.size(),
                       kMaxCommandLength);
    return true;
  }
  for (const CommandName& entry : kCommands) {
    if (!command.starts_with(entry.name)) continue;
    if (!entry.handler) {
      SayNotYet("the " + std::string(FamilyText(entry.family)) + " server commands; \"" +
                std::string(entry.name) + "\" ignored");
      return true;
    }
    CommandCall call{command,      command.substr(entry.name.size()),
                     association,  request,
                     peer_address, thread_number,
                     answer.text,  answer.file};
    entry.handler(call);
    return true;
  }
  return true;
}

}  // namespace tarvo::web
