#include "server/paths.h"

#include <algorithm>

#include "platform/files.h"
#include "runtime/text.h"

namespace tarvo {
namespace {

constexpr std::size_t kMaxWValue = 255;
constexpr std::size_t kMaxCgiQuery = 2047;

bool IsOption(std::string_view arg) { return !arg.empty() && (arg[0] == '-' || arg[0] == '/'); }

// Arguments after an option that are its operands, not options of their own.
std::size_t OperandCount(std::string_view arg) {
  if (arg.size() >= 3 && (arg[1] == 'n' || arg[1] == 'N') && (arg[2] == 'u' || arg[2] == 'U'))
    return 2;
  if (arg.size() >= 2 && (arg[1] == 'e' || arg[1] == 'E')) return 3;
  return 0;
}

std::string Slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string_view FileNamePart(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

ConfigLocation ChooseConfigLocation(const std::vector<std::string>& args) {
  ConfigLocation where{"", "./dicom.ini", ""};
  bool chosen = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!IsOption(arg)) continue;
    if (arg.size() >= 2 && (arg[1] == 'w' || arg[1] == 'W')) {
      const std::string value = Slashes(arg.substr(2, kMaxWValue));
      chosen = true;
      if (value.size() >= 4 &&
          text::EqualsNoCase(std::string_view(value).substr(value.size() - 4), ".ini")) {
        where.config_file = value;
        const auto slash = value.find_last_of('/');
        where.base_dir = slash == std::string::npos ? "" : value.substr(0, slash + 1);
        continue;
      }
      std::string folder = value;
      if (!folder.empty() && folder.back() == '/' && folder.size() > 1) folder.pop_back();
      if (!platform::FileExists(folder)) {
        where.error = "Directory " + folder + " does not exist.\n";
        return where;
      }
      if (!platform::IsFolder(folder)) {
        where.error = folder + " is not a directory.\n";
        return where;
      }
      where.base_dir = folder == "/" ? folder : folder + "/";
      where.config_file = where.base_dir + "dicom.ini";
      continue;
    }
    i += OperandCount(arg);
  }
  if (!chosen && !args.empty()) {
    const std::string program = Slashes(args[0]);
    const auto slash = program.find_last_of('/');
    if (slash != std::string::npos) {
      where.base_dir = program.substr(0, slash + 1);
      where.config_file = where.base_dir + "dicom.ini";
    }
    // Started from an instance's folder by path (../build/release/tarvo --read_ini:): the
    // program's folder holds no configuration, the current folder does.
    if (!platform::FileExists(where.config_file) && platform::FileExists("dicom.ini") &&
        !platform::IsFolder("dicom.ini"))
      where = {"", "./dicom.ini", ""};
  }
  return where;
}

std::optional<std::string> WebRequestQuery(const std::vector<std::string>& args,
                                           const char* content_length, const char* query_string,
                                           const char* gateway_interface) {
  auto cut = [](std::string_view text) { return std::string(text.substr(0, kMaxCgiQuery)); };
  if (gateway_interface && query_string) return cut(query_string);
  if (args.size() == 2 && args[1].starts_with("-y"))
    return cut(std::string_view(args[1]).substr(2));
  if (args.size() == 1 && ((content_length && *content_length) || query_string))
    return cut(query_string ? query_string : "");
  return std::nullopt;
}

std::string StartupLuaName(std::string_view program_path) {
  const std::string_view name = FileNamePart(program_path);
  return std::string(name.substr(0, name.find('.'))) + ".lua";
}

std::string ProgramExtension(std::string_view program_path) {
  const auto dot = program_path.find_last_of('.');
  const auto slash = program_path.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(program_path.substr(dot));
}

}  // namespace tarvo
