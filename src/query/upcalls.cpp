#include "query/upcalls.h"

#include <memory>
#include <mutex>
#include <vector>

namespace tarvo {

namespace {

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const QueryUpcalls>& Installed() {
  static std::shared_ptr<const QueryUpcalls> installed = std::make_shared<QueryUpcalls>();
  return installed;
}

}  // namespace

void SetQueryUpcalls(QueryUpcalls upcalls) {
  auto fresh = std::make_shared<const QueryUpcalls>(std::move(upcalls));
  std::lock_guard<std::mutex> hold(Lock());
  // Earlier sets stay alive: a caller may still hold a reference to one.
  static std::vector<std::shared_ptr<const QueryUpcalls>> retired;
  retired.push_back(Installed());
  Installed() = std::move(fresh);
}

const QueryUpcalls& Upcalls() {
  std::lock_guard<std::mutex> hold(Lock());
  return *Installed();
}

int RunConverter(DICOMObject* command, DICOMDataObject* data, int number, std::string_view station,
                 ExtendedPDU_Service* association) {
  const auto& call = Upcalls().execute_converter;
  return call ? call(command, data, number, station, association) : converter::kNoConverter;
}

bool ConverterConfigured(int number) {
  const auto& call = Upcalls().converter_configured;
  return call && call(number);
}

void FixKodakPatientID(DICOMDataObject& object, int direction) {
  if (const auto& call = Upcalls().fix_kodak_patient_id) call(object, direction);
}

void QueuePrefetch(const DICOMDataObject& identifier, int retrieve) {
  if (const auto& call = Upcalls().queue_prefetch) call(identifier, retrieve);
}

}  // namespace tarvo
