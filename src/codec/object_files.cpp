/*
 * Gives the codecs replaceable functions for reading and writing object files, and runs external
 * programs on an object through a pair of temporary files. The functions sit in one process-wide
 * record behind a lock; callers get a copy of it, so file operations run without holding the lock.
 */
#include "codec/object_files.h"

#include <cerrno>
#include <chrono>
#include <mutex>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/net/pdu_service.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "runtime/temp_file.h"

namespace tarvo::codec {
namespace {

ObjectFileAccess FileLayer() {
  ObjectFileAccess access;
  access.read = [](const std::string& path) {
    PDU_Service pdu;
    pdu.AttachRTC(&GlobalDictionary, false);
    return ReadDICOMFile(pdu, path);
  };
  access.write = [](const std::string& path, DICOMDataObject& object) {
    PDU_Service pdu;
    pdu.AttachRTC(&GlobalDictionary, false);
    return WriteDICOMFile(pdu, path, kFileModePart10, &object);
  };
  access.save = [](const std::string& path, DICOMDataObject& object) {
    std::string name = path;
    return SaveDICOMFile(name, &object);
  };
  return access;
}

std::mutex access_lock;
ObjectFileAccess& Access() {
  static ObjectFileAccess access = FileLayer();
  return access;
}

}  // namespace

void SetObjectFileAccess(ObjectFileAccess access) {
  std::lock_guard<std::mutex> hold(access_lock);
  // Only read decides whether the access counts as empty; one with read set is taken as it is,
  // even if write or save is not set.
  Access() = access.read ? std::move(access) : FileLayer();
}

ObjectFileAccess GetObjectFileAccess() {
  std::lock_guard<std::mutex> hold(access_lock);
  return Access();
}

bool RunExternalProgram(const std::vector<std::string>& argv) {
  platform::ProcessOptions quiet;
  quiet.output_file = "/dev/null";  // the programs' own messages are not ours to log
  auto process = platform::StartProcess(argv, quiet);
  if (!process) {
    tarvo::ConsoleSink.Printf("***Failed to create process: %s - error %d\n",
                              argv.empty() ? "" : argv[0].c_str(), errno);
    return false;
  }
  (void)process->Wait(std::chrono::milliseconds(-1));
  // True means that the program was started, whatever its exit status; RunExternalOnObject judges
  // by whether the output can be read.
  return true;
}

ExternalResult RunExternalOnObject(std::unique_ptr<DICOMDataObject>& object,
                                   std::vector<std::string> argv) {
  const ObjectFileAccess& files = GetObjectFileAccess();
  if (!files.read || !files.write || !object) return ExternalResult::kNoFiles;
  const std::string input = tarvo::NewTempFile(".dcm");
  const std::string output = tarvo::NewTempFile(".dcm");
  if (!files.write(input, *object)) return ExternalResult::kNoFiles;
  // Frees the object while the program runs; until a read below succeeds, the input file holds its
  // data.
  object.reset();
  argv.push_back(input);
  argv.push_back(output);
  ExternalResult result = ExternalResult::kDone;
  if (!RunExternalProgram(argv)) {
    result = ExternalResult::kNotStarted;
  } else if (auto read = files.read(output)) {
    object = std::move(read);
  } else {
    result = ExternalResult::kNoOutput;
  }
  // Must come before the input file is removed. The object is null here and stays null if this
  // read fails too.
  if (result != ExternalResult::kDone) object = files.read(input);
  platform::RemoveFile(input);
  platform::RemoveFile(output);
  return result;
}

}  // namespace tarvo::codec
