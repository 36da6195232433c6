// The finder and listers: a query turned into lines of text written with a
// format that the caller supplies (web pages, server commands, exports).
//
// The AE title "local" (exactly) queries the local database; any other title
// (entry syntax: a title and comma flags) is asked through VirtualQuery.
//
// Formats are the caller's text, read by FormatValues (runtime/client_format.h).
//
// Each returns 1, or 0 when a query failed (the database or the archive could
// not answer), so that callers can tell a failure from an empty list.
#pragma once

#include <string>
#include <string_view>

#include "runtime/client_format.h"

namespace tarvo {

// Patients, studies, series or images (level "PATIENT", "STUDY", "SERIES" or
// "IMAGE"; its first two characters count) whose ID or name contains `text`,
// or equals it after a leading '='; studies and series also by a date text.
int RunFinderQuery(std::string_view ae, std::string_view text, std::string_view format,
                   std::string& out, std::string_view level, const FormatFilter& filter = {});

// The series of a patient or study. A format starting with '?' writes only
// the number of series.
int RunSeriesLister(std::string_view ae, std::string_view patient_id, std::string_view study,
                    std::string_view format, std::string& out, const FormatFilter& filter = {});

// The images of a patient, study, series or one image in instance-number
// order, with their files. The format's first character selects the values:
// '#' device and stored name, '@' device and name with '/', ':' patient ID
// and SOP Instance UID URL-encoded (with a filter: the filter's form, blanks as
// %20), '$' the number of frames, '?' only
// the number of images; otherwise the full file name. Every form also gets
// the position from 0 and from 1. A format ending in '*' leaves the '*' off
// after the last image.
int ListImagesToFile(std::string_view ae, std::string_view patient_id, std::string_view study,
                     std::string_view series, std::string_view sop, std::string_view format,
                     std::string& out, const FormatFilter& filter = {});

}  // namespace tarvo
