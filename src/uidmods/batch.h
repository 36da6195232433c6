// One action over every stored image that a set of keys selects: a converter script
// (ModifyImages), deletion by keys or by study date, and the copying of another server's
// database entries (CloneDBForPatient). A failed image is logged and the next one is taken.
#pragma once

#include <string_view>

namespace tarvo {

class ExtendedPDU_Service;

// Runs `script` (converter text, or a converter number above 1000 as decimal text) over the
// images of the keys (empty keys do not narrow) on behalf of `host`. `replace` 1 stores each
// changed object in place of the old one; any other value stores it beside the old one (a
// copy, when the script gives new UIDs). An empty script changes nothing. `process` 0: no
// progress lines. Returns 1.
int ModifyImages(std::string_view patient, std::string_view study, std::string_view series,
                 std::string_view sop, std::string_view script, ExtendedPDU_Service* host,
                 int replace, int process);

// Deletes (files, mirror copies, rows) every image that the non-empty keys match; all keys
// empty is refused. 1 when the deletion ran.
int DeleteImagesByKeys(std::string_view patient, std::string_view study, std::string_view series,
                       std::string_view modality, std::string_view date, std::string_view sop,
                       std::string_view image_type);

// Deletes the studies of a date or date range: rows only with `rows_only`, else files, mirror
// copies and rows. 0 for an empty date, else 1.
int DeleteStudiesOnDate(std::string_view date, bool rows_only, int process);

// Enters the image records of every patient that `ae` reports into the local database,
// without fetching the images.
void CloneDBForPatient(std::string_view ae);

}  // namespace tarvo
