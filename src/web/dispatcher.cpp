#include "web/dispatcher.h"

#include <array>

#include "runtime/instructing_peers.h"
#include "runtime/log.h"
#include "web/config_commands.h"
#include "web/database_commands.h"
#include "web/image_commands.h"
#include "web/object_commands.h"
#include "web/status_commands.h"
#include "web/transfer_commands.h"

namespace tarvo::web {
namespace {

struct CommandName {
  std::string_view name;
  CallHandler handler;
};

// Every command, in the order the names are tested. Each name ends with a colon, so no name is
// the start of another and the order decides nothing.
constexpr std::array kCommands = std::to_array<CommandName>({
    {"lua:", &LuaCommand},
    {"luastart:", &LuaStartCommand},
    {"globallua:", &GlobalLuaCommand},
    {"extract:", &ExtractCommand},
    {"todbf:", &ToDbfCommand},
    {"query:", &QueryCommand},
    {"query2:", &Query2Command},
    {"patientfinder:", &PatientFinderCommand},
    {"studyfinder:", &StudyFinderCommand},
    {"seriesfinder:", &SeriesFinderCommand},
    {"imagefinder:", &ImageFinderCommand},
    {"imagelister:", &ImageListerCommand},
    {"serieslister:", &SeriesListerCommand},
    {"addrecord:", &AddRecordCommand},
    {"deleterecord:", &DeleteRecordCommand},
    {"deleteimagefromdb:", &DeleteImageFromDbCommand},
    {"deletesopfromdb:", &DeleteSopFromDbCommand},
    {"deleteimagefile:", &DeleteImageFileCommand},
    {"deletepatient:", &DeletePatientCommand},
    {"deletestudy:", &DeleteStudyCommand},
    {"deletestudies:", &DeleteStudiesCommand},
    {"deleteseries:", &DeleteSeriesCommand},
    {"deleteimage:", &DeleteImageCommand},
    {"movepatient:", &MovePatientCommand},
    {"movestudy:", &MoveStudyCommand},
    {"moveaccession:", &MoveAccessionCommand},
    {"movestudies:", &MoveStudiesCommand},
    {"moveseries:", &MoveSeriesCommand},
    {"packdbf:", &PackDbfCommand},
    {"clonedb:", &CloneDbCommand},
    {"indexdbf:", &IndexDbfCommand},
    {"browsepatient:", &BrowsePatientCommand},
    {"regenfile:", &RegenFileCommand},
    {"addimagefile:", &AddImageFileCommand},
    {"loadanddeletedir:", &LoadAndDeleteDirCommand},
    {"modifypatid:", &ModifyPatIdCommand},
    {"modifyimage:", &ModifyImageCommand},
    {"modifystudy:", &ModifyStudyCommand},
    {"modifyseries:", &ModifySeriesCommand},
    {"modifier:", &ModifierCommand},
    {"anonymize:", &AnonymizeCommand},
    {"mergeseriesfile:", &MergeSeriesFileCommand},
    {"mergestudyfile:", &MergeStudyFileCommand},
    {"mergeseries:", &MergeSeriesCommand},
    {"mergestudy:", &MergeStudyCommand},
    {"initializetables:", &InitializeTablesCommand},
    {"regen:", &RegenCommand},
    {"regendevice:", &RegenDeviceCommand},
    {"regendir:", &RegenDirCommand},
    {"makespace:", &MakeSpaceCommand},
    {"selectlruforarchival:", &SelectLruForArchivalCommand},
    {"selectseriestomove:", &SelectSeriesToMoveCommand},
    {"preparebunchforburning:", &PrepareBunchForBurningCommand},
    {"movedatatodevice:", &MoveDataToDeviceCommand},
    {"moveseriestodevice:", &MoveSeriesToDeviceCommand},
    {"restoremagflags:", &RestoreMagFlagsCommand},
    {"comparebunchafterburning:", &CompareBunchAfterBurningCommand},
    {"verifymirrordisk:", &VerifyMirrorDiskCommand},
    {"testimages:", &TestImagesCommand},
    {"deletebunchafterburning:", &DeleteBunchAfterBurningCommand},
    {"renamedevice:", &RenameDeviceCommand},
    {"testcompress:", &TestCompressCommand},
    {"debuglevel:", &DebugLevelCommand},
    {"testmode:", &TestModeCommand},
    {"debuglog_on:", &DebugLogOnCommand},
    {"log_on:", &LogOnCommand},
    {"read_amap:", &ReadAmapCommand},
    {"read_ini:", &ReadIniCommand},
    {"get_ini:", &GetIniCommand},
    {"get_param:", &GetParamCommand},
    {"get_ini_param:", &GetParamCommand},
    {"get_ini_num:", &GetIniNumCommand},
    {"put_param:", &PutParamCommand},
    {"delete_param:", &DeleteParamCommand},
    {"get_freestore:", &GetFreeStoreCommand},
    {"get_amap:", &GetAmapCommand},
    {"get_amaps:", &GetAmapsCommand},
    {"write_amap:", &WriteAmapCommand},
    {"put_amap:", &PutAmapCommand},
    {"delete_amap:", &DeleteAmapCommand},
    {"get_sqldef:", &GetSqlDefCommand},
    {"get_sop:", &GetListCommand},
    {"put_sop:", &PutListCommand},
    {"put_transfer:", &PutListCommand},
    {"put_localae:", &PutListCommand},
    {"put_remoteae:", &PutListCommand},
    {"put_application:", &PutListCommand},
    {"delete_sop:", &DeleteListCommand},
    {"delete_transfer:", &DeleteListCommand},
    {"delete_localae:", &DeleteListCommand},
    {"delete_remoteae:", &DeleteListCommand},
    {"delete_application:", &DeleteListCommand},
    {"get_transfer:", &GetListCommand},
    {"get_application:", &GetListCommand},
    {"get_localae:", &GetListCommand},
    {"get_remoteae:", &GetListCommand},
    {"get_dic:", &GetDicCommand},
    {"mk_binary_dic:", &MkBinaryDicCommand},
    {"dump_header:", &DumpHeaderCommand},
    {"display_status:", &DisplayStatusCommand},
    {"status_string:", &StatusStringCommand},
    {"echo:", &EchoCommand},
    {"forward:", &ForwardCommand},
    {"convert_to_gif:", &ConvertToGifCommand},
    {"convert_to_bmp:", &ConvertToBmpCommand},
    {"convert_to_jpg:", &ConvertToJpgCommand},
    {"convert_to_dicom:", &ConvertToDicomCommand},
    {"uncompress:", &UncompressCommand},
    {"compress:", &CompressCommand},
    {"extract_frames:", &ExtractFramesCommand},
    {"wadorequest:", &WadoRequestCommand},
    {"count_frames:", &CountFramesCommand},
    {"grabimagesfromserver:", &GrabImagesCommand},
    {"prefetch:", &PrefetchCommand},
    {"loadhl7:", &LoadHL7Command},
    {"quit:", &QuitCommand},
    {"safequit:", &SafeQuitCommand},
    {"checklargestmalloc:", &CheckLargestMallocCommand},
    {"genuid:", &GenUidCommand},
    {"changeuid:", &ChangeUidCommand},
    {"changeuidback:", &ChangeUidBackCommand},
    {"checksum:", &ChecksumCommand},
    {"attachrtplantortstruct:", &AttachRtPlanCommand},
    {"attachanytopatient:", &AttachAnyToPatientCommand},
    {"attachanytostudy:", &AttachAnyToStudyCommand},
    {"attachanytoseries:", &AttachAnyToSeriesCommand},
    {"attachfile:", &AttachFileCommand},
    {"submit:", &SubmitCommand},
    {"submit2:", &Submit2Command},
    {"export:", &ExportCommand},
    {"move:", &MoveCommand},
});

}  // namespace

std::vector<std::string_view> CommandNames() {
  std::vector<std::string_view> names;
  names.reserve(kCommands.size());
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
    CommandCall call{command,      command.substr(entry.name.size()),
                     association,  request,
                     peer_address, thread_number,
                     answer.text,  answer.file};
    {
      const TroubleLines trouble;
      entry.handler(call);
      answer.refusal = trouble.text();
    }
    return true;
  }
  return true;
}

}  // namespace tarvo::web
