// The provider side of Storage Commitment Push Model (1.2.840.10008.1.20.1).
//
// A request lists SOP instances (0008,1199); each is committed only when the archive holds it:
// an image row for the instance whose file exists. The others are reported in the Failed SOP
// Sequence (0008,1198) with Failure Reason 0x0112 (no such object instance), and the event
// type is then 2 instead of 1. The report goes first on the requester's own association; a
// second call delivers a pending report on a new association to the requester's AE title.
#pragma once

#include <memory>

namespace tarvo {

class DICOMCommandObject;
class DICOMDataObject;
class PDU_Service;

// `pending` is the caller's slot for the association, empty for a new request. Returns 1 when
// the report was delivered on the requester's association (the slot is then empty), else 0.
// A request that cannot be read leaves the slot empty.
int StorageCommitment(PDU_Service& association, DICOMCommandObject& request,
                      std::unique_ptr<DICOMDataObject>& pending);

// Builds the event report from a request's data set: every listed instance checked, the
// Referenced Performed Procedure Step Sequence removed, Retrieve AE Title added. The event
// type (1 all committed, 2 some failed).
int MakeCommitmentReport(DICOMDataObject& data);

}  // namespace tarvo
