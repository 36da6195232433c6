// Until the object-file code lands on this branch, a weak stand-in lets the association
// object link; the real definition replaces it. It refuses: no file meta group is written.
#include "dicomlib/net/pdu_service.h"

__attribute__((weak)) bool PDU_Service::AddFileMetaGroup(DICOMObject*, const char*) {
  return false;
}
