// Object files for the external JPEG programs and the file conversions. By default the data
// core's file layer reads and writes them (with the process-wide dictionary); tests may put
// their own access in its place.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dicomlib/data/object.h"

namespace tarvo::codec {

struct ObjectFileAccess {
  // A new object read from a Part 10 or headerless file; null when it cannot be read.
  std::function<std::unique_ptr<DICOMDataObject>(const std::string& path)> read;
  // Writes a Part 10 file with the data set in the object's own transfer syntax.
  std::function<bool(const std::string& path, DICOMDataObject& object)> write;
  // Writes as SaveDICOMFile does (".v2" headerless, else Part 10).
  std::function<bool(const std::string& path, DICOMDataObject& object)> save;
};

// Replaces the access; an empty one goes back to the file layer.
void SetObjectFileAccess(ObjectFileAccess access);
[[nodiscard]] ObjectFileAccess GetObjectFileAccess();

// Runs an external program from an argument vector and waits for it without a time limit.
// False (after "***Failed to create process: %s - error %d\n") when it cannot start.
[[nodiscard]] bool RunExternalProgram(const std::vector<std::string>& argv);

// Writes `object` to a temporary file, runs `argv` + {input, output}, reads the output back into
// `object`. On failure the object is read back from the input file. The files are removed.
enum class ExternalResult { kDone, kNotStarted, kNoOutput, kNoFiles };
[[nodiscard]] ExternalResult RunExternalOnObject(std::unique_ptr<DICOMDataObject>& object,
                                                 std::vector<std::string> argv);

}  // namespace tarvo::codec
