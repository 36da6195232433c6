#include "server/dimse_names.h"

#include "dicomlib/data/uid.h"
#include "dicomlib/data/vr.h"
#include "runtime/text.h"

namespace tarvo {

std::uint16_t CommandField(const DICOMObject& request) {
  return request.GetVR(tag::CommandField) ? request.GetUINT16(tag::CommandField) : command::kNone;
}

std::string UidOf(const DICOMObject& object, Tag t) {
  return std::string(tarvo::text::TrimPadding(object.GetString(t)));
}

}  // namespace tarvo
