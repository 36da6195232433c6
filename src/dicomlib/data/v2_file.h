// The headerless (".v2") file parser behind LoadDICOMFile.
#ifndef TARVO_DICOMLIB_DATA_V2_FILE_H_
#define TARVO_DICOMLIB_DATA_V2_FILE_H_

#include <cstdint>
#include <filesystem>
#include <memory>

namespace tarvo {

class DICOMDataObject;

// Parses the headerless file `file` of `size` bytes through a small read buffer,
// skipping the values of elements longer than `limit` without reading them.
std::unique_ptr<DICOMDataObject> LoadV2FileStream(const std::filesystem::path& file, uint64_t size,
                                                  uint32_t limit);

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_V2_FILE_H_
