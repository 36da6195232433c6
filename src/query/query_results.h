// The result list of a query and the private elements that callers put into
// identifiers to steer the query engines.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"

namespace tarvo {

// What a query appends to: one record per match, owned by the list. A
// count-only query (tagx::CountOnly) appends no records but raises `counted`
// by the number of matches; each counted match stands for an empty entry
// that the C-FIND provider answers without an identifier.
struct QueryResults {
  std::vector<std::unique_ptr<DICOMDataObject>> records;
  std::size_t counted = 0;

  std::size_t size() const { return records.size() + counted; }
  bool empty() const { return size() == 0; }
  void clear() {
    records.clear();
    counted = 0;
  }
};

namespace tagx {
// C-FIND identifiers.
inline constexpr Tag ObjectFile{0x9999, 0x0800};  // return key: the image's stored file name
inline constexpr Tag DeviceName{0x9999, 0x0801};  // return key: its device
inline constexpr Tag VirtualServerMask = tag::VirtualServerMask;
inline constexpr Tag ConverterMask{0x9999, 0x0900};  // also: converter script of a retrieve
inline constexpr Tag SortColumn{0x9999, 0x0C00};
inline constexpr Tag CountOnly{0x9999, 0x9999};
// C-MOVE and C-GET requests.
inline constexpr Tag SizeLimit{0x9999, 0x0100};
inline constexpr Tag DownsizeLimit = tag::DownsizeLimit;
inline constexpr Tag CompressionMode{0x9999, 0x0700};
inline constexpr Tag PartSelector{0x9999, 0x0B00};
// Query cache result files.
inline constexpr Tag CachedRecords{0x9999, 0x1000};
// Count fields of query results.
inline constexpr Tag NumberOfPatientRelatedStudies{0x0020, 0x1200};
inline constexpr Tag NumberOfPatientRelatedSeries{0x0020, 0x1202};
inline constexpr Tag NumberOfPatientRelatedInstances{0x0020, 0x1204};
inline constexpr Tag NumberOfStudyRelatedSeries{0x0020, 0x1206};
inline constexpr Tag NumberOfStudyRelatedInstances{0x0020, 0x1208};
inline constexpr Tag NumberOfSeriesRelatedInstances{0x0020, 0x1209};
}  // namespace tagx

// Mask values of tagx::VirtualServerMask: 0 (or absent) asks all ten virtual
// servers, kNoVirtualServers none.
inline constexpr unsigned kAllVirtualServers = 0xFFFF;
inline constexpr unsigned kNoVirtualServers = 0x8000;

}  // namespace tarvo
