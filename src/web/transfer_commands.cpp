#include "web/transfer_commands.h"

#include <optional>
#include <regex>
#include <vector>

#include "archival/device_move.h"
#include "archival/jukebox.h"
#include "archival/prefetch.h"
#include "archival/selection.h"
#include "archival/test_read.h"
#include "convert/self_tests.h"
#include "devices/device_dir.h"
#include "devices/free_space.h"
#include "query/clients.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/temp_file.h"
#include "runtime/text.h"
#include "store/grab.h"
#include "store/remove.h"
#include "uidmods/export.h"

namespace tarvo::web {
namespace {

// "PATIENT:UID" or "UID": the patient ID (empty without a colon) and the UID.
std::pair<std::string, std::string> PatientPrefix(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {{}, std::string(text)};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// The key of the move's own level (for "move:" the first of its keys that is not blank).
std::string_view KeyOfLevel(const CMoveRequest& move) {
  switch (move.message_id) {
    case 6:
      return move.patient_id;
    case 8:
      return move.study_date;
    case 9:
      return move.series;
    case 10:
      for (const std::string* key : {&move.patient_id, &move.study, &move.series})
        if (!text::Trim(*key).empty()) return *key;
      return move.sop_instance;
    default:
      return move.study;
  }
}

// The key that a move command names, empty when it names none (then nothing is moved: an
// empty key, or one of blanks, would select every image of the source).
std::string_view NamedKey(const CMoveRequest& move) { return text::Trim(KeyOfLevel(move)); }

// Whether a move command names one study or series by its UID ("movestudy:", "moveseries:").
bool NamesOneObject(int message_id) { return message_id == 7 || message_id == 9; }

void Move(CommandCall& call, int message_id) {
  std::optional<CMoveRequest> move = MoveRequestOf(call.arguments, message_id);
  if (!move) return;
  if (NamedKey(*move).empty() || (NamesOneObject(message_id) && !IsExactKey(NamedKey(*move)))) {
    ConsoleSink.Printf(
        "*** %s names nothing to move (an empty key, or a UID with a wildcard); "
        "no move sent\n",
        std::string(call.command.substr(0, call.command.find(':') + 1)).c_str());
    call.answer_text = "1 Move failed from " + move->source + " to " + move->destination;
    return;
  }
  move->process = call.thread;
  std::string why;
  if (IssueCMove(*move, &why) == 0) {
    call.answer_text = "0";
  } else {
    call.answer_text = "1 Move failed from " + move->source + " to " + move->destination +
                       (why.empty() ? std::string() : ": " + why);
  }
}

// A device name written as the database keeps it: MAG, MIRROR, CACHE or JUKEBOX, its number
// and for the last two numbers after points. The folder look-up alone would take
// "MAG0' OR ..." for MAG0.
bool WrittenAsDevice(std::string_view device) {
  static const std::regex kName("(MAG|MIRROR|CACHE|JUKEBOX)[0-9]+(\\.[0-9]+)*");
  return std::regex_match(device.begin(), device.end(), kName);
}

// A device name of a command that the configuration knows, written as above; else a line and
// false.
bool ConfiguredDevice(std::string_view command, std::string_view device) {
  std::string folder;
  if (WrittenAsDevice(device) && GetDeviceDirectory(device, folder)) return true;
  ConsoleSink.Printf("*** %.*s unknown device refused: %.*s\n", static_cast<int>(command.size()),
                     command.data(), static_cast<int>(device.size()), device.data());
  return false;
}

// Submission over sftp ("sftp", the credential) or through a command ("other").
void Submit(CommandCall& call, std::string_view mode) {
  const auto fields = CutFields(call.arguments, ',', 7);
  if (fields.size() < 5) return;
  const std::optional<std::string> parameter = FieldAt(fields, 5);
  const std::string script = fields.size() > 6 ? fields[6] : "call submit.cq";
  ExportImages(fields[0], fields[1], fields[2], fields[3], script, mode, fields[4], 22, parameter,
               call.thread);
}

// "TO,FROM" of the device commands; absent without the comma.
std::optional<std::pair<std::string, std::string>> ToFrom(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, comma)), std::string(text.substr(comma + 1)));
}

}  // namespace

std::optional<CMoveRequest> MoveRequestOf(std::string_view arguments, int message_id) {
  const auto fields = CutFields(arguments, ',', message_id == 10 ? 6 : 3);
  if (fields.size() < 3) return std::nullopt;
  CMoveRequest move;
  move.source = fields[0];
  move.destination = fields[1];
  move.message_id = message_id;
  switch (message_id) {
    case 6:
      move.patient_id = fields[2];
      break;
    case 8:
      move.study_date = fields[2];
      break;
    case 9: {
      const auto rest = CutFields(fields[2], ',', 2);
      std::tie(move.patient_id, move.series) = PatientPrefix(rest[0]);
      if (rest.size() > 1) move.study = rest[1];
      break;
    }
    case 10:
      move.patient_id = fields[2];
      if (fields.size() > 3) move.study = fields[3];
      if (fields.size() > 4) move.series = fields[4];
      if (fields.size() > 5) move.sop_instance = fields[5];
      break;
    default:  // a study, or the accession number in the study field
      std::tie(move.patient_id, move.study) = PatientPrefix(fields[2]);
      break;
  }
  return move;
}

void MovePatientCommand(CommandCall& call) { Move(call, 6); }
void MoveStudyCommand(CommandCall& call) { Move(call, 7); }
void MoveAccessionCommand(CommandCall& call) { Move(call, 7777); }
void MoveStudiesCommand(CommandCall& call) { Move(call, 8); }
void MoveSeriesCommand(CommandCall& call) { Move(call, 9); }
void MoveCommand(CommandCall& call) { Move(call, 10); }

void ForwardCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 3);
  if (fields.size() < 3) return;
  convert::TestForward(fields[0], fields[1], fields[2], &call.association);
}

void GrabImagesCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 2);
  if (fields.size() < 2) return;
  (void)GrabImagesFromServer(fields[0], fields[1], CurrentSettings()->MyACRNema, call.thread);
}

void PrefetchCommand(CommandCall& call) { (void)PrefetchPatientData(call.arguments, call.thread); }

void ExportCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 6);
  const auto key = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string(); };
  // An archive of what the keys name: none that is blank everywhere (the whole archive), and
  // no wildcard or UID list in a key.
  bool named = false, exact = true;
  for (std::size_t i = 0; i < 4; ++i) {
    named = named || !text::Trim(key(i)).empty();
    exact = exact && (text::Trim(key(i)).empty() || IsExactKey(key(i)));
  }
  if (!named || !exact) {
    ConsoleSink.Printf("*** export: names %s; no archive made\n",
                       named ? "no one object (a key holds a wildcard)" : "nothing");
    return;
  }
  std::string target = key(4);
  const bool answer = target.empty() || target == "cgi";
  if (answer) target = NewTempFile(".zip");
  ExportImages(key(0), key(1), key(2), key(3), FieldAt(fields, 5), "zip", target, 0, std::nullopt,
               call.thread);
  if (answer) call.answer_file = target;
}

void SubmitCommand(CommandCall& call) { Submit(call, "sftp"); }
void Submit2Command(CommandCall& call) { Submit(call, "other"); }

void MakeSpaceCommand(CommandCall& call) {
  const int need = LeadingNumber(call.arguments);
  if (static_cast<long long>(MaxMAGFreeSpace()) < need) (void)PurgeOldestPatients(need);
}

void SelectLruForArchivalCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 2);
  if (fields.size() < 2) return;
  (void)SelectForArchival(fields[1], LeadingNumber(fields[0]), &call.association);
}

void SelectSeriesToMoveCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 3);
  if (fields.size() < 3 || !ConfiguredDevice("selectseriestomove:", fields[0])) return;
  (void)SelectSeriesToMove(fields[0], LeadingNumber(fields[1]), LeadingNumber(fields[2]));
}

void PrepareBunchForBurningCommand(CommandCall& call) {
  if (const auto devices = ToFrom(call.arguments))
    (void)ArchiveToJukebox(devices->second, devices->first);
}

void MoveDataToDeviceCommand(CommandCall& call) {
  if (const auto devices = ToFrom(call.arguments))
    (void)MoveDataToDevice(devices->second, devices->first);
}

void MoveSeriesToDeviceCommand(CommandCall& call) {
  const auto devices = ToFrom(call.arguments);
  if (!devices) return;
  // A name that is not written as a device name is refused with the move's own lines; the move
  // itself says so for a device name that the configuration does not have.
  if (!WrittenAsDevice(devices->second)) {
    ConsoleSink.Printf("MoveSeriesToDevice: *** invalid from-device: %s\n",
                       devices->second.c_str());
    return;
  }
  if (!WrittenAsDevice(devices->first)) {
    ConsoleSink.Printf("MoveSeriesToDevice: *** invalid to-device: %s\n", devices->first.c_str());
    return;
  }
  (void)MoveSeriesToDevice(devices->second, devices->first);
}

void RestoreMagFlagsCommand(CommandCall&) { (void)ResetArchiveFlags(); }
void CompareBunchAfterBurningCommand(CommandCall& call) { (void)VerifyJukebox(call.arguments); }
void DeleteBunchAfterBurningCommand(CommandCall& call) {
  (void)VerifyAndDeleteCache(call.arguments);
}
void VerifyMirrorDiskCommand(CommandCall& call) { (void)VerifyMirror(call.arguments); }
void TestImagesCommand(CommandCall& call) { (void)TestReadDevice(call.arguments); }

void RenameDeviceCommand(CommandCall& call) {
  const std::size_t comma = call.arguments.find(',');
  if (comma == std::string::npos) return;
  const std::string from = call.arguments.substr(0, comma), to = call.arguments.substr(comma + 1);
  // The rows keep pointing at files only when the new name is a device the server has.
  if (!ConfiguredDevice("renamedevice:", to)) return;
  (void)SetNewDeviceName(from, to);
}

}  // namespace tarvo::web
