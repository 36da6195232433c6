/*
 * Exports the selected images as one archive, optionally processed by a script first and then
 * uploaded. ExportImages and ExportImagesToProgram wrap their way of sending in an Uploader and
 * pass it to RunExport, which lists the files, makes processed copies, packs them with 7za, calls
 * the uploader and cleans up. The list, the copies and the pscp password file share one folder per
 * run, which must exist before processing and outlast the upload. In zip mode there is no uploader
 * and the archive at the target is the result.
 */
#include "uidmods/export.h"

#include <filesystem>
#include <functional>
#include <vector>

#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/error.h"
#include "platform/files.h"
#include "query/client_storage.h"
#include "query/file_location.h"
#include "runtime/execute_process.h"
#include "runtime/log.h"
#include "runtime/status_string.h"
#include "runtime/temp_file.h"
#include "runtime/text.h"
#include "runtime/uid.h"
#include "uidmods/image_list.h"
#include "uidmods/upward.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr char kReadFailure[] = "*** Failed to read DICOM image to process before submit\n";
constexpr char kUploadFailure[] = "*** Failed uploading archive to submit";

// Writes the list 7za packs, one file a line; a failure is logged with its reason.
bool WriteList(const std::string& file, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  if (platform::ReplaceFile(file, text, platform::FileSync::kUnsynced)) return true;
  ConsoleSink.Printf("***ExportImages: cannot write the file list %s: %s\n", file.c_str(),
                     platform::LastErrorText().c_str());
  return false;
}

// Holds the process number and total, so that a step passes only its count; process 0 prints
// nothing.
class Progress {
 public:
  Progress(int process, int total) : process_(process), total_(total) {}
  void Step(int current) const {
    if (process_)
      ProgressSink.Printf("Process=%d, Total=%d, Current=%d\n", process_, total_, current);
  }

 private:
  int process_, total_;
};

// The password for pscp in a file only this user can read; removed when done.
class PasswordFile {
 public:
  // Handing pscp a file keeps the password off its command line, where other users could see it in
  // the process list. The folder must end in a slash, as the name is simply appended.
  explicit PasswordFile(const std::string& folder, std::string_view password)
      : path_(folder + "pw.txt") {
    ok_ = platform::WritePrivateFile(path_, std::string(password) + '\n');
    if (!ok_) {
      ConsoleSink.Printf("***ExportImages: cannot write the password file for pscp: %s\n",
                         platform::LastErrorText().c_str());
    }
  }
  // Runs after a failed write as well, so a partly written file is removed too.
  ~PasswordFile() { (void)platform::RemoveFile(path_); }
  const std::string& path() const { return path_; }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// Processes each stored file with the script into a copy named by its SOP instance UID.
std::vector<std::string> ProcessImages(const std::vector<std::string>& images,
                                       const std::string& script, const std::string& folder,
                                       const Progress& progress) {
  ExtendedPDU_Service host;  // never connected: its titles name the operation
  host.SetCallingAETitle("submit");
  host.SetCalledAETitle("submit");
  std::vector<std::string> copies;
  const int n = static_cast<int>(images.size());
  for (int i = 0; i < n; ++i) {
    SetStatusString("Processing image " + std::to_string(i) + " of " + std::to_string(n));
    progress.Step(i + 1);
    std::unique_ptr<DICOMDataObject> object = query::LoadImageByReference(images[i]);
    if (!object) {
      SetStatusString(kReadFailure);
      ConsoleSink.Write(kReadFailure);
      continue;
    }
    if (ConverterRejects(RunConverter(*object, -1, script, &host))) continue;
    // Read after the script has run, because the script may have given the image a new UID.
    const std::string sop(text::TrimPadding(object->GetString(tag::SOPInstanceUID, 64)));
    const std::string name = sop + ".dcm";
    // The UID is data from the image or the script and is about to become part of a path; one
    // holding a slash could name a place outside the folder.
    if (!IsPlainFileName(name)) {
      SetStatusString(kReadFailure);
      ConsoleSink.Write(kReadFailure);
      continue;
    }
    std::string path = folder + name;
    if (SaveDICOMFile(path, object.get())) copies.push_back(path);
  }
  return copies;
}

bool Pack(const std::string& archive, const std::string& type, const std::string& list) {
  const std::optional<int> status =
      ExecuteProcess({"7za", "-y", "a", archive, "-t" + type, "-scsWIN", "@" + list});
  if (!status) return true;  // reported by ExecuteProcess; the run goes on
  if (*status == 0) return true;
  const std::string line =
      "***ExportImages: packing " + archive + " failed with status " + std::to_string(*status);
  ConsoleSink.Write(line + "\n");
  SetStatusString(line);
  return false;
}

// Uploads the archive (given it and the run's folder); its exit status, nullopt when it did
// not run.
using Uploader =
    std::function<std::optional<int>(const std::string& archive, const std::string& folder)>;

// Selects, processes, packs and (with an uploader) uploads; see ExportImages.
void RunExport(std::string_view patient, std::string_view study, std::string_view series,
               std::string_view sop, const std::optional<std::string>& script,
               const std::string& mode, std::string_view target, const Uploader& upload,
               int process) {
  if (process) ProgressSink.Printf("Process=%d, Type='export', Active=1\n", process);
  // Stops before any folder or archive is made, so images do not go out without the changes the
  // script was to make.
  if (script && !ConvertersRunScripts()) {
    const char* line =
        "***ExportImages: the converters cannot run the export script yet; "
        "nothing is exported\n";
    ConsoleSink.Write(line);
    SetStatusString(line);
    if (process) ProgressSink.Printf("Process=%d, Type='export', Active=0\n", process);
    return;
  }
  // The run's own folder: its lists and processed copies meet no other run's. Its path is
  // whole, so that the archiver keeps only the copies' own names (SOP instance UID .dcm):
  // every download of the same images unpacks to the same files.
  std::error_code error;
  fs::path whole = fs::absolute(TempFolder() + GenUID(), error);
  // The trailing slash is relied on: the copies, list.txt and the password file append their names
  // directly to this string.
  const std::string folder = (error ? TempFolder() + GenUID() : whole.string()) + "/";
  fs::create_directories(folder, error);

  std::vector<std::string> files = ListImageFiles("local", patient, study, series, sop);
  SetStatusString("Starting submission");
  // With a script and 3 images the total is 13: steps 1 to 3 process, 4 starts packing, 8 ends it
  // and 12 closes the run. Without a script the steps are 1, 5 and 9 of 10.
  const int total = (script ? static_cast<int>(files.size()) : 0) + 10;
  const Progress progress(process, total);
  // Counted before ProcessImages replaces the list, which shrinks when images are rejected or
  // unreadable.
  const int processed = script ? static_cast<int>(files.size()) : 0;
  // The script is tested for presence, not content: an empty one still makes copies, while nullopt
  // packs the stored files themselves.
  if (script) files = ProcessImages(files, *script, folder, progress);
  const std::string list = folder + "list.txt";
  (void)WriteList(list, files);  // a missing list fails the packing, which says so

  const bool zip = mode == "zip";
  const std::string archive = zip ? std::string(target) : NewTempFile(".zip");
  // The 7za command "a" adds to an archive that exists, so files of an earlier export would stay
  // in the new one.
  if (zip) (void)platform::RemoveFile(archive);
  SetStatusString("Zipping processed images");
  progress.Step(processed + 1);
  const bool packed = Pack(archive, zip ? ArchiveTypeOf(target) : "zip", list);
  progress.Step(processed + 5);
  if (script) SetStatusString("Deleting processed images");
  // Without a script, files names the stored images themselves, so the loop must then run over
  // nothing; only processed copies may be deleted.
  for (const std::string& copy : script ? files : std::vector<std::string>{})
    (void)platform::RemoveFile(copy);
  (void)platform::RemoveFile(list);

  if (packed && upload) {
    SetStatusString("Starting upload");
    // An uploader that did not run and one with a nonzero status both count as failed, and the
    // archive is then left in place.
    const std::optional<int> status = upload(archive, folder);
    if (status && *status == 0) {
      SetStatusString("");
      (void)platform::RemoveFile(archive);
    } else {
      ConsoleSink.Printf("%s\n", kUploadFailure);
      SetStatusString(kUploadFailure);
    }
  }
  fs::remove_all(folder, error);
  progress.Step(processed + 9);
  if (process) ProgressSink.Printf("Process=%d, Type='export', Active=0\n", process);
}

}  // namespace

// Looks at the last dot of the file name alone: "/a.b/out" gives "zip", "scan.1.7Z" gives "7z",
// and an unknown extension is returned as typed.
std::string ArchiveTypeOf(std::string_view target) {
  const std::string name = fs::path(std::string(target)).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "zip";
  std::string extension = name.substr(dot + 1);
  for (const char* known : {"7z", "zip", "tar"})
    if (text::EqualsNoCase(extension, known)) return known;
  return extension;
}

// Puts the shell parameters $1 and $2 in place of the first two %s, so the values themselves are
// not parsed as shell text. The command send %s "%s" becomes send "$1" "$2"; a third %s stays as
// it is.
std::string ShellCommandOf(std::string_view command) {
  std::string text(command);
  std::size_t from = 0;
  for (const char* argument : {"$1", "$2"}) {
    const std::size_t at = text.find("%s", from);
    if (at == std::string::npos) break;
    // Inside the command's own double quotes the value stays one word; elsewhere it is quoted.
    const bool quoted =
        at > 0 && text[at - 1] == '"' && at + 2 < text.size() && text[at + 2] == '"';
    const std::string value = quoted ? argument : "\"" + std::string(argument) + "\"";
    text.replace(at, 2, value);
    from = at + value.size();
  }
  return text;
}

// Returns the position of the first comma whose following field holds none of the known
// extensions, or nullopt when there is no such comma. "a.dcm,b.v2,xyz" gives 10, the comma before
// xyz. The text before the first comma is not examined, and an extension counts anywhere in a
// field.
std::optional<std::size_t> IsImportFileList(std::string_view text) {
  const std::string lower = text::LowerAscii(text);
  for (std::size_t comma = lower.find(','); comma != std::string::npos;
       comma = lower.find(',', comma + 1)) {
    // The field after this comma, up to the next one.
    std::string_view field = std::string_view(lower).substr(comma + 1);
    field = field.substr(0, field.find(','));
    bool names = false;
    for (const char* extension : {".dcm", ".v2", ".hl7", ".gz"})
      if (field.find(extension) != std::string_view::npos) names = true;
    if (!names) return comma;
  }
  return std::nullopt;
}

void ExportImages(std::string_view patient, std::string_view study, std::string_view series,
                  std::string_view sop, const std::optional<std::string>& script,
                  std::string_view mode_text, std::string_view target, int /*port*/,
                  const std::optional<std::string>& parameter, int process) {
  const std::string mode = text::LowerAscii(mode_text);
  const std::string value = parameter.value_or("");
  Uploader upload;
  if (mode == "sftp") {
    upload = [&](const std::string& archive, const std::string& folder) -> std::optional<int> {
      // Lives until ExecuteProcess has returned, so the file exists while pscp runs and is gone
      // afterwards.
      PasswordFile password(folder, value);
      if (!password.ok()) return std::nullopt;
      return ExecuteProcess(
          {"pscp", "-pwfile", password.path(), "-batch", archive, std::string(target)});
    };
  } else if (mode == "other") {
    upload = [&](const std::string& archive, const std::string&) {
      // The word after the command text becomes $0, which makes the archive $1 and the target $2,
      // as ShellCommandOf expects.
      return ExecuteProcess(
          {"sh", "-c", ShellCommandOf(value), "sh", archive, std::string(target)});
    };
  }
  RunExport(patient, study, series, sop, script, mode, target, upload, process);
}

void ExportImagesToProgram(std::string_view patient, std::string_view study,
                           std::string_view series, std::string_view sop,
                           const std::optional<std::string>& script, std::string_view target,
                           const std::vector<std::string>& command, int process) {
  const Uploader upload = [&](const std::string& archive,
                              const std::string&) -> std::optional<int> {
    const std::vector<std::string> argv = ProgramArgumentsOf(command, archive, target);
    // An empty command comes back as nullopt, which RunExport reports as a failed upload.
    if (argv.empty()) return std::nullopt;
    return ExecuteProcess(argv);
  };
  RunExport(patient, study, series, sop, script, "other", target, upload, process);
}

std::vector<std::string> ProgramArgumentsOf(const std::vector<std::string>& command,
                                            std::string_view archive, std::string_view target) {
  std::vector<std::string> argv;
  // Counts across all words: the first %s anywhere takes the archive, the second the target, and
  // later ones stay as typed. With a.zip and host, {"send", "%s", "50%%", "--to=%s"} gives send,
  // a.zip, 50% and --to=host. Inserted values are not scanned again, and a word stays one argument
  // even with blanks in it.
  int placeholders = 0;
  for (const std::string& word : command) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') {
        out += '%';
        ++i;
      } else if (word[i] == '%' && i + 1 < word.size() &&
                 (word[i + 1] == 's' || word[i + 1] == 'S') && placeholders < 2) {
        out += placeholders++ == 0 ? archive : target;
        ++i;
      } else {
        out += word[i];
      }
    }
    argv.push_back(std::move(out));
  }
  return argv;
}

}  // namespace tarvo
