// Storing one object in many compression modes and both file forms, to try them out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dicomlib/data/tags.h"

namespace tarvo {

class DICOMObject;
class ExtendedPDU_Service;

// How SetEverywhere writes its value.
struct SetEverywhereOptions {
  std::uint16_t type = 0;     // the element's VR
  bool only_present = false;  // the top level gets it only where it is present already
  bool pad_zero = false;      // an odd value padded with a zero byte (UIDs)
};

// Gives element `t` the value `value` in every sequence item at any depth and, unless
// `only_present` and it is absent, at the top level (an absent InstanceNumber is never added).
void SetEverywhere(DICOMObject& object, Tag t, const std::string& value,
                   const SetEverywhereOptions& options);

// For file-name syntaxes 3 and 4 and every two-character code of `codes`: stores the object as
// it is ("org"), in the code, uncompressed from there ("<code>_un") and in the code again
// ("<code>_un_<code>"), each copy under a new SOP instance UID with that label as its
// InstanceNumber, each read back from its stored file before the next step. A step that fails
// ends the code; the next code starts from a fresh load.
void TestCompress(std::string_view file, std::string_view codes, ExtendedPDU_Service* host);

}  // namespace tarvo
