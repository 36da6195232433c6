// Where the configuration lives and which mode a start asks for: the decisions of the start-up
// that depend only on the arguments, the environment and the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

struct ConfigLocation {
  std::string base_dir;     // ends in '/', or empty
  std::string config_file;  // the dicom.ini to read
  std::string error;        // when not empty: the message to print before exiting with 1
};

// The base directory and configuration file for these arguments (the program path first).
// Every "-w" or "/w" option counts, the last one wins: "-wNAME.ini" names the file (its folder
// is the base directory; a bare name is taken from the current folder, with no base
// directory), anything else names the base directory. Without one, the program's folder when
// its path has one, else "./dicom.ini". The operands of "-nu IN OUT" and "-e PW DB USER PASS"
// are not options. '\' in a value is taken as '/'.
ConfigLocation ChooseConfigLocation(const std::vector<std::string>& args);

// The web request's query text when this start is a web request, else nothing: two arguments
// of which the second is "-yQUERY"; or only the program path with CONTENT_LENGTH set and not
// empty or QUERY_STRING set; or, whatever the arguments (a web server passes a query without
// '=' as arguments), GATEWAY_INTERFACE and QUERY_STRING both set. Null pointers are unset
// variables. The query keeps at most 2047 characters.
std::optional<std::string> WebRequestQuery(const std::vector<std::string>& args,
                                           const char* content_length, const char* query_string,
                                           const char* gateway_interface);

// The start-up script file of a program: its file name with everything from the first '.'
// replaced by ".lua" ("tarvo" -> "tarvo.lua", "my.prog" -> "my.lua").
std::string StartupLuaName(std::string_view program_path);

// The file-name extension of the program path, from its last '.' (or empty).
std::string ProgramExtension(std::string_view program_path);

}  // namespace tarvo
