// Patient fixes of an incoming object, before it is named and entered.
#pragma once

namespace tarvo {

class DICOMDataObject;

// Supplies a missing patient name and ID, trims the ID, replaces an empty one, shortens the
// Philips and Kodak forms when asked, and supplies missing study and series UIDs. Nothing when
// AllowEmptyPatientID is set. Returns 1.
int Fiximage(DICOMDataObject& object);

}  // namespace tarvo
