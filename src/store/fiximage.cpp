/*
 * Repairs the identifying values in place. The patient ID is trimmed before its length is judged,
 * because that length decides between replacing it and shortening it. AllowEmptyPatientID skips
 * all of this, the study and series UIDs included.
 */
#include "store/fiximage.h"

#include <cstdlib>
#include <string>

#include "database/sql_value.h"
#include "dicomlib/data/object.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace tarvo {

namespace {

// The leading digits as a number, as atoi reads them.
long long LeadingNumber(const std::string& text) { return std::atoll(text.c_str()); }

void SetPatientID(DICOMDataObject& object, const std::string& value) {
  object.SetStringVR(tag::PatientID, value, vrtype::LO, false);
}

}  // namespace

int Fiximage(DICOMDataObject& object) {
  const auto settings = CurrentSettings();
  if (settings->AllowEmptyPatientID) return 1;
  if (!object.GetVR(tag::PatientName)) {
    object.SetStringVR(tag::PatientName, std::string("NO NAME") + '\0', vrtype::PN, false);
    DebugSink.Printf("Fiximage: Added patient name\n");
  }
  VR* id = object.GetVR(tag::PatientID);
  if (!id) {
    SetPatientID(object, "00000000");
    DebugSink.Printf("Fiximage: Added patient ID\n");
  } else {
    std::string value(id->text());
    std::size_t blanks = 0;
    while (blanks < value.size() && value[value.size() - 1 - blanks] == ' ') ++blanks;
    if (blanks) {
      // "123" with three blanks keeps 4 of its 6 characters. An ID of blanks alone keeps none and
      // is replaced below.
      std::size_t keep = value.size() - blanks;
      if (keep % 2) ++keep;  // one blank stays to keep the length even
      const std::size_t removed = value.size() - keep;
      value.resize(keep);
      // An ID with just its one padding blank is neither rewritten nor logged.
      if (removed) {
        SetPatientID(object, value);
        DebugSink.Printf("Fiximage: truncated %d trailing spaces from patient ID\n",
                         static_cast<int>(removed));
      }
    }
    std::string fixed;
    // A lone character is replaced too, not just an empty value.
    if (value.size() < 2) {
      SetPatientID(object, "00000000");
      DebugSink.Printf("Fiximage: Fixed empty patient ID\n");
    } else if (value.size() == 10 && settings->FixPhilips && value[0] == '0' && value[1] == '0' &&
               LeadingNumber(value) > 1000000) {
      // "0012345678" becomes "12345678" and "0001234567" becomes "1234567". An ID such as
      // "00AB123456" reads as 0, fails the number test and stays whole.
      fixed = value[2] == '0' ? value.substr(3) : value.substr(2);
      SetPatientID(object, fixed);
      DebugSink.Printf("Fiximage: Fixed Philips patient ID\n");
    } else if (value.size() == 8 && settings->FixKodak && value[0] == '0' &&
               LeadingNumber(value) > 1000000) {
      // "01234567" becomes "1234567"; the length test keeps this case apart from the one above.
      SetPatientID(object, value.substr(1));
      DebugSink.Printf("Fiximage: Fixed Kodak patient ID\n");
    }
  }
  if (!object.GetVR(tag::StudyInstanceUID)) AddUndefinedStudyUID(object);
  if (!object.GetVR(tag::SeriesInstanceUID)) AddUndefinedSeriesUID(object);
  return 1;
}

}  // namespace tarvo
