// UID replacement in whole objects: every instance UID of an object, sequence items included,
// is exchanged through the UID change table (uid_changes.h). Since one old UID under one stage
// always maps to one new UID, the objects of a study changed one after another keep their
// study, series and reference UIDs consistent with each other.
//
// An element is exchanged when the data dictionary gives its tag the VR UI and its name
// neither contains "Class" nor is "TransferSyntaxUID" (so SOP class UIDs and the transfer
// syntax stay); private and unknown elements never change.
//
// The exception list is searched as a whole, tags written "%04x,%04x" in lower case:
//   gggg,eeee|       keep this element's UID
//   UID;             keep every UID element holding this UID
//   gggg,eeee=value  set this element, where the object has it, to the value (up to the next
//                    '|' or the end, at most 64 characters)
//
// A failed element is reported ("***[NewUIDsInDICOMObject] FAILED to change ...") and left as
// it was; the walk goes on. The object belongs to the calling thread for the call.
#pragma once

#include <string_view>

namespace tarvo {

class DICOMObject;
class Database;

// Gives every selected UID its new UID under `stage`, recorded with `mod_type` (empty: the
// element's dictionary name). 1, or 0 when no connection could be opened (`db` null: one is
// opened for the whole walk).
int NewUIDsInDICOMObject(DICOMObject& object, std::string_view exceptions,
                         std::string_view mod_type = {}, std::string_view stage = {},
                         Database* db = nullptr);

// Puts back the recorded old UID of every selected UID (rows of any MODType under `stage`).
int OldUIDsInDICOMObject(DICOMObject& object, std::string_view exceptions,
                         std::string_view stage = {}, Database* db = nullptr);

}  // namespace tarvo
