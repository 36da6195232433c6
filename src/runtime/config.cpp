#include "runtime/config.h"

#include <mutex>

namespace tarvo {

namespace {

struct Names {
  std::mutex lock;
  std::string base_dir;
  std::string config_file = "./dicom.ini";
  std::string dicom_dict = "./tarvo.dic";
  std::string root_config = "sscscp";
};

Names& TheNames() {
  static Names* names = new Names;  // never destroyed: threads may read it at exit
  return *names;
}

std::string Get(std::string Names::*field) {
  Names& names = TheNames();
  std::lock_guard lock(names.lock);
  return names.*field;
}

void Set(std::string Names::*field, std::string value) {
  Names& names = TheNames();
  std::lock_guard lock(names.lock);
  names.*field = std::move(value);
}

}  // namespace

std::string BaseDir() { return Get(&Names::base_dir); }
void SetBaseDir(std::string folder) { Set(&Names::base_dir, std::move(folder)); }
std::string ConfigFile() { return Get(&Names::config_file); }
void SetConfigFile(std::string file) { Set(&Names::config_file, std::move(file)); }
std::string DicomDict() { return Get(&Names::dicom_dict); }
void SetDicomDict(std::string file) { Set(&Names::dicom_dict, std::move(file)); }
std::string RootConfig() { return Get(&Names::root_config); }
void SetRootConfig(std::string_view section) {
  Set(&Names::root_config, std::string(section.substr(0, 63)));
}

bool HasPathSeparator(std::string_view name) {
  return name.find_first_of("/\\") != std::string_view::npos;
}

std::string NativePath(std::string_view text) {
  std::string path(text);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string InBaseDir(std::string_view name) {
  if (HasPathSeparator(name)) return NativePath(name);
  return BaseDir() + std::string(name);
}

std::string MainSection() {
  const std::string root = RootConfig();
  return GetIniString(root, "StoreKeep", root, ConfigFile(), 64);
}

std::string GetMainIni(std::string_view key, std::string_view fallback, std::size_t size) {
  return GetIniString(MainSection(), key, fallback, ConfigFile(), size);
}

int GetMainIniInt(std::string_view key, std::string_view fallback) {
  return IniSettingNumber(GetMainIni(key, fallback), fallback);
}

}  // namespace tarvo
