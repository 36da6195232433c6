// A file name of its own for a fuzz target that must hand its input to a reader of files;
// the file is removed when the run ends.
#pragma once

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace tarvo {

struct TemporaryFile {
  explicit TemporaryFile(const std::string& prefix)
      : path((std::filesystem::temp_directory_path() /
              (prefix + "." + std::to_string(std::random_device()())))
                 .string()) {}
  ~TemporaryFile() { std::remove(path.c_str()); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string path;
};

}  // namespace tarvo
