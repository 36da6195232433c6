#include "convert/self_tests.h"

#include <memory>

#include "codec/recompress.h"
#include "database/database.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/dimse/services.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/thread.h"
#include "query/file_location.h"
#include "runtime/acrnema.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/text.h"
#include "runtime/uid.h"
#include "store/compression_trial.h"
#include "store/db_common.h"
#include "store/save.h"

namespace tarvo::convert {
namespace {

// The SOP class of the sample: at most 64 characters, a last character that is no digit and
// no '.' dropped.
std::string SOPClassOf(const DICOMDataObject& object) {
  const VR* vr = object.GetVR(tag::SOPClassUID);
  if (!vr || !vr->Data || vr->Length == 0) return {};
  std::string uid(static_cast<const char*>(vr->Data), std::min<std::size_t>(vr->Length, 64));
  if (!uid.empty() && !(std::isdigit(static_cast<unsigned char>(uid.back())) || uid.back() == '.'))
    uid.pop_back();
  return uid;
}

}  // namespace

void TestSyntax(std::string_view file, int syntax, ExtendedPDU_Service* association) {
  Database db;
  if (!OpenImageDatabase(db)) {
    ConsoleSink.Printf("***Error Connecting to SQL\n");
    return;
  }
  std::unique_ptr<DICOMDataObject> object = query::LoadImageByReference(file);
  if (!object) {
    ConsoleSink.Printf("*** Test syntax: failed to load DICOM object %.*s\n",
                       static_cast<int>(file.size()), file.data());
    return;
  }
  SetEverywhere(*object, tag::SOPInstanceUID, GenUID(),
                {.type = vrtype::UI, .only_present = true, .pad_zero = true});
  SetEverywhere(*object, tag::InstanceNumber, "syntax " + std::to_string(syntax),
                {.type = vrtype::IS, .only_present = true});
  (void)SaveToDisk(db, std::move(object),
                   {.association = association, .fallback_device = false, .name_syntax = syntax});
}

void TestForward(std::string_view file, std::string_view code, std::string_view destination,
                 ExtendedPDU_Service* association) {
  std::string host, port = "5678", map_code;
  if (const auto entry = LookupACRNema(destination)) {
    host = entry->address;
    port = entry->port;
    map_code = entry->compression;
  } else {
    const std::size_t colon = destination.find(':');
    host = std::string(destination.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(destination.substr(colon + 1));
  }
  const std::string dest(destination);
  std::unique_ptr<DICOMDataObject> object = query::LoadImageByReference(file);
  if (!object) {
    ConsoleSink.Printf("*** Test forward: failed to load DICOM object %.*s\n",
                       static_cast<int>(file.size()), file.data());
    return;
  }
  const std::string requested = code.empty() ? map_code : std::string(code);
  const std::string sop_class = SOPClassOf(*object);
  if (sop_class.empty()) {
    ConsoleSink.Printf("*** Test forward: Forward failed because SopClass is missing in %.*s\n",
                       static_cast<int>(file.size()), file.data());
    return;
  }
  const auto settings = CurrentSettings();
  ExtendedPDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);
  pdu.SetApplicationContext(UID(net::kApplicationContextUID));
  pdu.SetCallingAETitle(settings->MyACRNema.substr(0, 16).c_str());
  pdu.SetCalledAETitle(dest.substr(0, 16).c_str());
  pdu.SetRequestedCompressionType(requested.c_str());
  pdu.SetTimeOut(settings->TCPIPTimeOut);
  pdu.AddAbstractSyntax(UID(sop_class));
  if (!pdu.Connect(host.c_str(), port.c_str())) {
    ConsoleSink.Printf("*** Test forward: Forward failed to connect to host %s\n", dest.c_str());
    return;
  }
  if (!pdu.IsAbstractSyntaxAccepted(UID(sop_class))) {
    ConsoleSink.Printf(
        "*** Test forward: DICOM server %s does not accept type of forwarded images\n",
        dest.c_str());
    pdu.Close();
    return;
  }
  const std::string accepted = GetAcceptedCompression(pdu, UID(sop_class));
  ConsoleSink.Printf("Test forward: requested %.*s, accepted %s, sending to %s = %s:%s\n",
                     static_cast<int>(code.size()), code.data(), accepted.c_str(), dest.c_str(),
                     host.c_str(), port.c_str());
  SetEverywhere(*object, tag::SOPInstanceUID, GenUID(),
                {.type = vrtype::UI, .only_present = true, .pad_zero = true});
  SetEverywhere(*object, tag::InstanceNumber, requested + " " + accepted,
                {.type = vrtype::IS, .only_present = true});
  const bool strip =
      !(text::StartsWithNoCase(accepted, "as") || text::StartsWithNoCase(accepted, "is"));
  (void)codec::recompress(object, accepted, "", strip, association);
  RunTimeClassStorage storage;
  storage.SetUID(UID(sop_class));
  if (!object || !SendCStore(&storage, &pdu, object.get())) {
    ConsoleSink.Printf("*** Test forward: Forward failed to send DICOM image to %s\n",
                       dest.c_str());
  }
  pdu.Close();
}

int TestSaveThread(const std::string& file) {
  ExtendedPDU_Service association;
  association.SetCallingAETitle("testsavethread");
  association.SetCalledAETitle("testsavethread");
  TestSyntax(file, 0, &association);
  return 1;
}

bool StartTestSaveThread(std::string file) {
  return platform::StartDetachedThread([file = std::move(file)] { (void)TestSaveThread(file); });
}

}  // namespace tarvo::convert
