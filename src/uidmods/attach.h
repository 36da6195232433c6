// Entering a file under the identity of an object already stored (its patient, study or
// series), fetching one object from another node for a bridge request, the SOP instance UID
// of a stored file.
//
// An attach builds a converter script that gives the file new UIDs (recorded under no stage,
// so attaching one file twice gives it the same UIDs) and copies the sample's identity, and
// hands file and script to AttachFile (uidmods/upward.h). Sample values enter the script only
// as data: '%' is doubled, and a value holding '"' or a control byte other than ESC (which the
// code extensions of ISO 2022 character sets begin with) makes no script.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

class DICOMDataObject;
class ExtendedPDU_Service;

// `sample` is a file name or a reference of a stored object. 1 when the script was handed on
// (whatever AttachFile made of it), 0 when the sample could not be loaded or a value of it
// cannot be carried into the script (nothing is then changed).
int AttachAnyToPatient(std::string_view file, std::string_view sample,
                       ExtendedPDU_Service* association);
int AttachAnyToStudy(std::string_view file, std::string_view sample,
                     ExtendedPDU_Service* association);
int AttachAnyToSeries(std::string_view file, std::string_view sample,
                      ExtendedPDU_Service* association);
// The RT plan `file` joins the study of the structure set `structure` and refers to it.
int AttachRTPLANToRTSTRUCT(std::string_view file, std::string_view structure,
                           ExtendedPDU_Service* association);

// The converter script of an attach (exposed for its tests). `kind` 0 patient, 1 study, 2 series, 3
// RT plan to structure set. Nullopt when a sample value holds a '"' or a control byte other than
// ESC: it could not reach the element unchanged, so the attach does not run.
std::optional<std::string> AttachScript(int kind, const DICOMDataObject& sample);

// "STUDY\SERIES\SOP": asks `ae` to move the object here with the bridge mark, reads the file
// the bridge storage kept and deletes it. Null when the reference has fewer than two
// backslashes, its SOP instance UID is not a plain file name (nothing is asked then) or no
// file came.
std::unique_ptr<DICOMDataObject> LocateFileForBridge(std::string_view reference,
                                                     std::string_view ae);

// The SOP instance UID of a stored object (file name or reference) that holds patient ID,
// study, series and SOP instance UID. 1, or 0 with a "***[GetImageFileUID]" line.
int GetImageFileUID(std::string_view reference, std::string& uid);

}  // namespace tarvo
