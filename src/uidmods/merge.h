// Merging series or studies: every one of a list of series (or studies) receives one common
// new UID, and each stored image of them is rewritten under it, stored again and removed in
// its old form. All changes are recorded in UIDMODS under the stage "(merge)".
//
// Step by step ("mergeseries:" then "mergeseriesfile:" per file) the mapping rows stay; the
// delayed merge (MergeStudiesOrSeries) removes its own rows when done. An image is stored
// again before its old form goes, so a failed store leaves it as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

class DICOMDataObject;
class Database;
class ExtendedPDU_Service;

// The level names: "SeriesUID" keeps each image's study; any other merges studies.
inline constexpr std::string_view kSeriesLevel = "SeriesUID";
inline constexpr std::string_view kStudyLevel = "StudyUID";

// Gives every old UID of the list one new merge UID (written to `new_uid` first), replacing an
// earlier merge of it, with `mod_type` as MODType, all under the UIDMODS lock in one
// transaction. 1 when every row was written, 0 at the first failure.
int MergeUIDs(const std::vector<std::string>& old_uids, std::string_view mod_type,
              std::string& new_uid);

// Replaces the UIDs of the object under the merge stage (keeping the transfer syntax and, for
// "SeriesUID", the study UID). 1 when every UID was replaced.
int MergeUIDofDDO(DICOMDataObject* object, std::string_view level, std::string_view mod_type = {},
                  Database* db = nullptr);

// Merges the stored image `file` (a path on a MAG device): new UIDs, the MergeSeries or
// MergeStudies converter and `script` may veto, then stored again and the old form removed.
// 1 when merged and stored.
int MergeUIDofImageFile(std::string_view file, std::string_view level, std::string_view script,
                        std::string_view mod_type, ExtendedPDU_Service* host);

// The delayed merge: the series of patient and study (narrowed by modality and series
// description where given) at `ae` ("local" or a virtual server) become one new series in
// their study; the rows made on the way are removed at the end. Returns 1.
int MergeStudiesOrSeries(std::string_view ae, std::string_view patient, std::string_view study,
                         std::string_view modality, std::string_view series_description,
                         std::string_view script, ExtendedPDU_Service* host);

// The mark of a delayed merge: "mergst.%u.%d.%u" of seconds, milliseconds modulo 1000 and the
// UID count modulo 100, which fits the MODType column.
std::string NewMergeMark();

}  // namespace tarvo
