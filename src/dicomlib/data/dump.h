// The object dump: one text line per element, with the dictionary's VR and name and a
// short rendering of the value, items of sequences indented by one '>' per level.
//
// Types and names come from the process-wide dictionary, never from the element's own
// TypeCode. Output goes to `out` when given, else to the debug log (DataServices),
// and then only when the debug level is above 0. Dumping does not change the object.
//
// Threads: the object must not be changed by another thread while it is dumped.
#ifndef TARVO_DICOMLIB_DATA_DUMP_H_
#define TARVO_DICOMLIB_DATA_DUMP_H_

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace tarvo {

class DICOMObject;
class VR;

// Dumps every element, the items of sequences after their element at level + 1 with a
// separator line of level + 1 '-' between two items. Returns 1.
int DumpDICOMObject(const DICOMObject& object, std::string* out = nullptr, int level = 0);
// The same written to an open file (null: the debug log).
int DumpDICOMObject(const DICOMObject& object, std::FILE* file, int level = 0);
// One dump line for `vr` (nothing for a group length element). Returns 1.
int DumpVR(const VR& vr, std::string* out = nullptr, int level = 0);
// The value text of a dump line for a value of dictionary type `type` (0: unknown).
std::string FormatVRValue(std::span<const std::byte> value, uint16_t type);

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_DUMP_H_
