// Self tests of an installation: a sample file stored under a file-name syntax, or sent to a
// peer proposing one compression code, each copy under a new SOP instance UID and with an
// InstanceNumber text that tells which test made it.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {
class ExtendedPDU_Service;
}  // namespace tarvo

namespace tarvo::convert {

// Stores a copy of `file` under file-name syntax `syntax` (0: the configured one), its
// InstanceNumber "syntax <n>" where it has one; the import and export converters run.
void TestSyntax(std::string_view file, int syntax, ExtendedPDU_Service* association);

// Sends a copy of `file` to `destination` (an AE title of the map, or host[:port], port 5678
// by default) over an association of its own that proposes `code` (empty: the map's code).
void TestForward(std::string_view file, std::string_view code, std::string_view destination,
                 ExtendedPDU_Service* association);

// One TestSyntax(file, 0) on a thread of its own, with its own association object.
int TestSaveThread(const std::string& file);
bool StartTestSaveThread(std::string file);

}  // namespace tarvo::convert
