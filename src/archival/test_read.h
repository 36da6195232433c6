// Test reads: proving that the stored files of a device can still be used. Nothing is written.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// Loads the file, checks PatientID, StudyInstanceUID, SeriesInstanceUID and SOPInstanceUID are
// present and decodes its pixel data. 1 when all holds, else 0 with the reason ("failed to
// read", "PatientID missing", ..., "decompression or CRC error").
int TestReadFile(const std::string& file, std::string& reason);

// Test reads every file of every patient on the device (most recently used patient first),
// with a line for each failing file and patient. 1 when all passed (also for no patients).
int TestReadDevice(std::string_view device);

}  // namespace tarvo
