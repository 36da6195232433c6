/*
 * Holds one process-wide set of installed functions and calls them through wrappers that give a
 * neutral answer, such as converter::kNoConverter or false, when the function asked for was left
 * empty.
 */
#include "query/upcalls.h"

#include "runtime/snapshot.h"

namespace tarvo {

namespace {

Snapshot<QueryUpcalls>& Installed() {
  static auto* installed = new Snapshot<QueryUpcalls>;  // used until exit
  return *installed;
}

}  // namespace

void SetQueryUpcalls(QueryUpcalls upcalls) { Installed().Set(std::move(upcalls)); }
std::shared_ptr<const QueryUpcalls> Upcalls() { return Installed().Get(); }

int RunConverter(DICOMObject* command, DICOMDataObject* data, int number, std::string_view station,
                 ExtendedPDU_Service* association) {
  // The local pointer keeps the set alive for the whole call: call is a reference into it, and
  // another thread may install a new set meanwhile.
  const auto upcalls = Upcalls();
  const auto& call = upcalls->execute_converter;
  return call ? call(command, data, number, station, association) : converter::kNoConverter;
}

bool ConverterConfigured(int number) {
  const auto upcalls = Upcalls();
  const auto& call = upcalls->converter_configured;
  return call && call(number);
}

void FixKodakPatientID(DICOMDataObject& object, int direction) {
  const auto upcalls = Upcalls();
  if (const auto& call = upcalls->fix_kodak_patient_id) call(object, direction);
}

void QueuePrefetch(const DICOMDataObject& identifier, int retrieve) {
  const auto upcalls = Upcalls();
  if (const auto& call = upcalls->queue_prefetch) call(identifier, retrieve);
}

}  // namespace tarvo
