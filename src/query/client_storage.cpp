#include "query/client_storage.h"

#include <filesystem>

#include "codec/recompress.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "query/query_log.h"
#include "query/upcalls.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"
#include "runtime/text.h"

namespace tarvo {

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string BridgeFolder() {
  const std::string temp = tarvo::GetMainIni("TempDir", "");
  if (!temp.empty()) return tarvo::NativePath(temp);
  return tarvo::MAG0Folder() + "printer_files";
}

uint16_t BridgeStoreObject(DICOMCommandObject*, std::unique_ptr<DICOMDataObject>& object,
                           ExtendedPDU_Service* association) {
  ++tarvo::Statistics().ImagesReceived;
  std::string called;
  if (association) {
    char title[17] = {};
    association->GetCalledAETitle(title);
    called = title;
    if (!called.empty() && called[0] > ' ')
      while (!called.empty() && called.back() == ' ') called.pop_back();
  }
  const codec::CompressionTarget target =
      codec::TargetForCalledAE(called, tarvo::CurrentSettings()->IncomingCompression);
  if (object) (void)codec::recompress(object, target.mode, "", target.strip, association);
  if (!object) return kStoreRefused;

  const std::string uid(tarvo::text::TrimPadding(object->GetString(tag::SOPInstanceUID)));
  if (!IsPlainFileName(uid)) {
    query_log::Console("***Bridge: refused object with SOP Instance UID '%s'\n",
                       uid.substr(0, 64).c_str());
    object->Reset();
    return kStoreRefused;
  }
  const std::filesystem::path folder = BridgeFolder();
  std::error_code error;
  std::filesystem::create_directory(folder, error);
  std::string file = (folder / uid).string();
  const bool saved = SaveDICOMFile(file, object.get());
  object->Reset();
  if (!saved) {
    query_log::Console("***Bridge: could not write %s\n", file.c_str());
    return kStoreRefused;
  }
  return kStoreSuccess;
}

uint16_t UnknownGetStoreObject(DICOMCommandObject*, std::unique_ptr<DICOMDataObject>& object,
                               ExtendedPDU_Service* association) {
  if (object) (void)codec::recompress(object, "UN", "", false, association);
  return kStoreSuccess;
}

std::uint32_t MyBridgeStorage::StoreObject(DICOMCommandObject* command,
                                           std::unique_ptr<DICOMDataObject>& data,
                                           PDU_Service* pdu) {
  return BridgeStoreObject(command, data, dynamic_cast<ExtendedPDU_Service*>(pdu));
}

std::uint32_t MyUnknownGet::StoreObject(DICOMCommandObject* command,
                                        std::unique_ptr<DICOMDataObject>& data, PDU_Service* pdu) {
  return UnknownGetStoreObject(command, data, dynamic_cast<ExtendedPDU_Service*>(pdu));
}

}  // namespace tarvo
