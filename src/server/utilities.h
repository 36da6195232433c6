// The one-shot utilities of the command line. Each returns the process exit code: 0 when it
// did its job, 1 when it failed (it has said why).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

int ConsoleTest();                              // -t
int DatabaseTest();                             // -o
int CreateDataSource(std::string_view option);  // -s (the whole option text)
int CreateDatabaseAndLogin(const std::vector<std::string>& args, std::size_t at);    // -e
int InitializeDatabase(std::string_view value);                                      // -i
int RegenerateDatabase(std::string_view value);                                      // -r
int DumpAcrNemaMap();                                                                // -m
int DumpLayouts();                                                                   // -k
int FileUtility(std::string_view option, std::optional<std::uint64_t> uid_counter);  // -f
int ArchivalUtility(std::string_view option);                                        // -a
int CompressionUtility(std::string_view option, const std::vector<std::string>& args,
                       std::size_t at);  // -n, -j
int DeviceSpaceList();                   // -d
int ZapPatient(std::string_view value);  // -z
int GrabImages(std::string_view value);  // -g

// Loads the table layout file of the kFactorFile setting; false after
// "***Could not load kfactor file: %s".
bool LoadLayouts();

}  // namespace tarvo
