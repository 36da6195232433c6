// Runs named identifier-change operations on the instance of a folder, as the server's
// commands and jobs will call them, and prints "result=N" after each. Several operations,
// separated by "--", run in one process (so that what one leaves in memory meets the next).
//
//   changeuid OLD [STAGE] [TYPE] | changeuidback NEW [STAGE] | deleteuidchanges TYPE
//   getuid FILE | attach patient|study|series|rtplan FILE SAMPLE
//   bridge REFERENCE AE
//   mergeuids TYPE UID... | mergefile SeriesUID|StudyUID FILE... | mergestudies AE PATIENT STUDY
//     [MODALITY] [DESCRIPTION]
//   export PATIENT STUDY SERIES SOP MODE TARGET [PARAMETER] [--script=TEXT] [--process=N]
//     [--parameter-file=FILE]
//   modifyimages PATIENT STUDY SERIES SOP SCRIPT REPLACE
//   deletebykeys PATIENT STUDY SERIES MODALITY DATE SOP IMAGETYPE
//   deleteondate DATE [ROWSONLY] | clonedb AE | importlist TEXT
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "runtime/acrnema.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/status_string.h"
#include "server/utilities.h"
#include "server/wiring.h"
#include "uidmods/attach.h"
#include "uidmods/batch.h"
#include "uidmods/export.h"
#include "uidmods/merge.h"
#include "uidmods/uid_changes.h"

using namespace tarvo;

namespace {

using Args = std::vector<std::string>;

// The first line of a file: a password that must not show on our own command line.
std::string ReadFirstLine(const std::string& file) {
  std::string line;
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    char buffer[256] = {};
    if (std::fgets(buffer, sizeof buffer, f)) line = buffer;
    std::fclose(f);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string Arg(const Args& a, std::size_t i) { return i < a.size() ? a[i] : std::string(); }

int Run(const Args& a, ExtendedPDU_Service& host) {
  const std::string& op = a[0];
  if (op == "changeuid") {
    std::string uid;
    const int r = tarvo::ChangeUID(Arg(a, 1), a.size() > 3 ? a[3] : "tool", uid, Arg(a, 2));
    std::printf("uid=%s\n", uid.c_str());
    return r;
  }
  if (op == "changeuidback") {
    std::string uid;
    const int r = tarvo::ChangeUIDBack(Arg(a, 1), uid, Arg(a, 2));
    std::printf("uid=%s\n", uid.c_str());
    return r;
  }
  if (op == "deleteuidchanges") return tarvo::DeleteUIDChanges(Arg(a, 1));
  if (op == "getuid") {
    std::string uid;
    const int r = tarvo::GetImageFileUID(Arg(a, 1), uid);
    std::printf("uid=%s\n", uid.c_str());
    return r;
  }
  if (op == "attach") {
    const std::string kind = Arg(a, 1);
    if (kind == "patient") return tarvo::AttachAnyToPatient(Arg(a, 2), Arg(a, 3), &host);
    if (kind == "study") return tarvo::AttachAnyToStudy(Arg(a, 2), Arg(a, 3), &host);
    if (kind == "series") return tarvo::AttachAnyToSeries(Arg(a, 2), Arg(a, 3), &host);
    return tarvo::AttachRTPLANToRTSTRUCT(Arg(a, 2), Arg(a, 3), &host);
  }
  if (op == "bridge") {
    auto object = tarvo::LocateFileForBridge(Arg(a, 1), Arg(a, 2));
    if (object) std::printf("sop=%s\n", object->GetString(0x0008, 0x0018, 64).c_str());
    return object ? 1 : 0;
  }
  if (op == "mergeuids") {
    std::string uid;
    const int r = tarvo::MergeUIDs(Args(a.begin() + 2, a.end()), Arg(a, 1), uid);
    std::printf("uid=%s\n", uid.c_str());
    return r;
  }
  if (op == "mergefile") {
    int all = 1;
    for (std::size_t i = 2; i < a.size(); ++i)
      all &= tarvo::MergeUIDofImageFile(a[i], Arg(a, 1), "", {}, &host);
    return all;
  }
  if (op == "mergestudies")
    return tarvo::MergeStudiesOrSeries(Arg(a, 1), Arg(a, 2), Arg(a, 3), Arg(a, 4), Arg(a, 5), "",
                                       &host);
  if (op == "export") {
    std::optional<std::string> script, parameter;
    int process = 0;
    Args plain;
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i].starts_with("--script="))
        script = a[i].substr(9);
      else if (a[i].starts_with("--parameter-file="))
        parameter = ReadFirstLine(a[i].substr(17));
      else if (a[i].starts_with("--process="))
        process = std::stoi(a[i].substr(10));
      else
        plain.push_back(a[i]);
    }
    if (plain.size() > 6) parameter = plain[6];  // else from --parameter-file (a password)
    tarvo::ExportImages(Arg(plain, 0), Arg(plain, 1), Arg(plain, 2), Arg(plain, 3), script,
                        Arg(plain, 4), Arg(plain, 5), 0, parameter, process);
    std::printf("status=%s\n", tarvo::StatusString().c_str());
    return 1;
  }
  if (op == "modifyimages")
    return tarvo::ModifyImages(Arg(a, 1), Arg(a, 2), Arg(a, 3), Arg(a, 4), Arg(a, 5), &host,
                               std::atoi(Arg(a, 6).c_str()), 0);
  if (op == "deletebykeys")
    return tarvo::DeleteImagesByKeys(Arg(a, 1), Arg(a, 2), Arg(a, 3), Arg(a, 4), Arg(a, 5),
                                     Arg(a, 6), Arg(a, 7));
  if (op == "deleteondate") return tarvo::DeleteStudiesOnDate(Arg(a, 1), Arg(a, 2) == "1", 0);
  if (op == "clonedb") {
    tarvo::CloneDBForPatient(Arg(a, 1));
    return 1;
  }
  if (op == "importlist") {
    const auto at = tarvo::IsImportFileList(Arg(a, 1));
    std::printf("position=%d\n", at ? static_cast<int>(*at) : -1);
    return 1;
  }
  std::fprintf(stderr, "unknown operation %s\n", op.c_str());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  if (args.empty() || !args[0].starts_with("-w")) {
    std::fprintf(stderr, "usage: uidmods_run -wFOLDER OPERATION ARGS... [-- OPERATION ...]\n");
    return 2;
  }
  std::string folder = args[0].substr(2);
  if (!folder.ends_with("/")) folder += "/";
  args.erase(args.begin());
  tarvo::wiring::InstallWiring();
  tarvo::SetBaseDir(folder);
  tarvo::SetConfigFile(folder + "dicom.ini");
  tarvo::ConsoleSink.OnStdout();
  tarvo::DebugSink.OnStdout();
  tarvo::ProgressSink.OnStdout();
  tarvo::ReadServerSettings();
  tarvo::ReadMainConfig();
  tarvo::wiring::ApplyServerSettings();
  GlobalDictionary.LoadDictionary((folder + "tarvo.dic").c_str());
  if (!tarvo::LoadLayouts()) return 2;
  (void)tarvo::LoadACRNemaMap();
  ExtendedPDU_Service host;
  int code = 0;
  for (std::size_t start = 0; start < args.size();) {
    std::size_t end = start;
    while (end < args.size() && args[end] != "--") ++end;
    const Args one(args.begin() + static_cast<std::ptrdiff_t>(start),
                   args.begin() + static_cast<std::ptrdiff_t>(end));
    if (!one.empty()) {
      const int result = Run(one, host);
      std::printf("result=%d\n", result);
      std::fflush(stdout);
      if (result < 0) code = 2;
    }
    start = end + 1;
  }
  return code;
}
