// Where the configuration lives, and reading settings of its main section.
//
// The names below are process-wide. The start-up sets them before other threads run; scripts
// may change RootConfig later. Every accessor returns a copy, so a reader never sees a text
// being rewritten.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/ini.h"

namespace tarvo {

// Folder of the configuration, ending in '/'; empty when none is known.
std::string BaseDir();
void SetBaseDir(std::string folder);

// Full name of dicom.ini; initially "./dicom.ini".
std::string ConfigFile();
void SetConfigFile(std::string file);

// Full name of the data dictionary file; initially "./tarvo.dic".
std::string DicomDict();
void SetDicomDict(std::string file);

// Section whose "StoreKeep" key names the main section; initially "sscscp", at most 63
// characters (a longer name is cut).
std::string RootConfig();
void SetRootConfig(std::string_view section);

// True when `name` holds a folder separator, '/' or '\'.
bool HasPathSeparator(std::string_view name);

// `text` with every '\' turned into '/', for opening. Never applied to DICOM values.
std::string NativePath(std::string_view text);

// A file named by a setting: a name with a separator is used as written (made native), a bare
// name is taken from BaseDir.
std::string InBaseDir(std::string_view name);

// The main section: "StoreKeep" of the RootConfig section, defaulting to RootConfig itself, at
// most 63 characters. Empty when the key is present with nothing after '='.
std::string MainSection();

// A key of the main section of ConfigFile, read through GetIniString with the caller's size.
std::string GetMainIni(std::string_view key, std::string_view fallback,
                       std::size_t size = kIniWhole);
int GetMainIniInt(std::string_view key, std::string_view fallback);

}  // namespace tarvo
