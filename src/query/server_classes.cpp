#include "query/server_classes.h"

#include <cstring>

namespace tarvo {

namespace {

void CopyOut(char* out, size_t size, const std::string& text) {
  const size_t n = std::min(size - 1, text.size());
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

bool RetrieveForwarder::ConverterHook(PDU_Service* pdu, DICOMCommandObject* request,
                                      DICOMDataObject* identifier) {
  if (!request || !identifier) return false;
  return logic_.RetrieveConverterHook(dynamic_cast<ExtendedPDU_Service*>(pdu), *request,
                                      *identifier) != 0;
}

bool RetrieveForwarder::Search(DICOMDataObject* identifier, DICOMDataObjectList& results) {
  next_ = 0;
  return identifier && logic_.SearchOn(*identifier, results) != 0;
}

bool RetrieveForwarder::Give(DICOMDataObject* entry, std::unique_ptr<DICOMDataObject>& object,
                             StandardStorage*& storage, DICOMCommandObject* request,
                             DICOMDataObjectList* results, void* read_ahead) {
  if (!results || !entry) return false;
  // The provider asks in list order: the entry is almost always the next one.
  size_t k = next_ < results->size() && (*results)[next_].get() == entry ? next_ : results->size();
  if (k == results->size())
    for (size_t i = 0; i < results->size(); ++i)
      if ((*results)[i].get() == entry) k = i;
  if (k == results->size()) return false;
  next_ = k + 1;
  ReadAheadState& state = read_ahead ? *static_cast<ReadAheadState*>(read_ahead) : own_state_;
  const int ok = logic_.RetrieveOn(k, object, request ? *request : no_request_, *results, state);
  storage_.SetUID(UID(logic_.Storage.sop_class_uid));
  storage = &storage_;
  return ok != 0;
}

bool RetrieveForwarder::Qualify(const char* destination, char* calling, char* host, char* port,
                                char* compression) {
  std::string dest = destination ? destination : "";
  std::string own, address, port_text, code;
  if (!logic_.QualifyOn(dest, own, address, port_text, code)) return false;
  CopyOut(calling, 17, own);
  CopyOut(host, 64, address);
  CopyOut(port, 64, port_text);
  CopyOut(compression, 64, code);
  return true;
}

}  // namespace tarvo
