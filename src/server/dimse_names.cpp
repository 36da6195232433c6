#include "server/dimse_names.h"

#include "dicomlib/data/uid.h"
#include "dicomlib/data/vr.h"

namespace tarvo {

std::uint16_t CommandField(const DICOMObject& request) {
  return request.GetVR(tag::CommandField) ? request.GetUINT16(tag::CommandField) : command::kNone;
}

std::string UidOf(const DICOMObject& object, Tag t) {
  std::string uid = object.GetString(t);
  while (!uid.empty() && (uid.back() == ' ' || uid.back() == '\0')) uid.pop_back();
  return uid;
}

}  // namespace tarvo
