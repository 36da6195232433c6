// Export and submit of image sets: the stored images of a patient, study, series or single
// object, optionally passed through a converter script (the archive then holds the processed
// copies), packed by 7za, then left at a path ("zip"), uploaded with pscp ("sftp") or handed to
// a command of the caller ("other"). The outcome shows in StatusString (runtime/status_string.h),
// on the console and in the progress lines.
//
// Each run works in a folder of its own under TempFolder(): its list files and processed copies
// (named by their SOP instance UIDs, which must be plain file names) never meet another run's.
// Programs run from argument vectors: the upload password goes to pscp in a file only this
// user can read, and the command of "other" (an admitted peer's server command) runs as
// `sh -c TEXT sh ARCHIVE TARGET`, its first two "%s" standing for "$1" and "$2", so archive and
// target stay data. A delayed submit2 job's command, whose words hold values, starts from its
// words without a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// `script` nullopt: the stored files are packed; a script (an empty one too) gives processed
// copies. `mode` "zip", "sftp" or "other" (any letter case); `target` the archive path, the pscp
// destination or the command's second value; `parameter` the password ("sftp") or the command
// text ("other"). `port` is accepted for the callers and not used. `process` 0: no progress
// lines.
void ExportImages(std::string_view patient, std::string_view study, std::string_view series,
                  std::string_view sop, const std::optional<std::string>& script,
                  std::string_view mode, std::string_view target, int port,
                  const std::optional<std::string>& parameter, int process);

// The same in mode "other" with the command as an argument vector, started without a shell: in
// each word "%%" stands for '%', the first "%s" for the archive's path and the second for the
// target (the command of a delayed submit2 job, whose words hold values).
void ExportImagesToProgram(std::string_view patient, std::string_view study,
                           std::string_view series, std::string_view sop,
                           const std::optional<std::string>& script, std::string_view target,
                           const std::vector<std::string>& command, int process);

// The words of such a command with the archive and the target in place.
std::vector<std::string> ProgramArgumentsOf(const std::vector<std::string>& command,
                                            std::string_view archive, std::string_view target);

// The archive type of a "zip" target: its extension ("7z", "zip" and "tar" in that case
// whatever the target's), "zip" without one.
std::string ArchiveTypeOf(std::string_view target);

// The command text of "other" for `sh -c`: its first two "%s" become "$1" and "$2".
std::string ShellCommandOf(std::string_view command);

// The position of the first comma whose following field (up to the next comma, compared in
// lower case) holds none of ".dcm", ".v2", ".hl7" and ".gz": where a list of file names ends
// and their extra argument starts. nullopt when every field after a comma is such a name, or
// there is no comma.
std::optional<std::size_t> IsImportFileList(std::string_view text);

}  // namespace tarvo
