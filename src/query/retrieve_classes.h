// The server's C-MOVE and C-GET service classes: twelve, one per information
// model (patient root, study root, patient/study only) and variant (standard
// C-MOVE, private C-MOVE, generic C-MOVE, C-GET). They behave alike and
// differ in their SOP class and their log names.
//
// The server's retrieve step calls, for one request: RetrieveConverterHook
// (0: status 0xC013), QualifyOn for a C-MOVE (0: status 0xC003), SearchOn
// (0: status 0xC004), then RetrieveOn once per listed image in list order
// (0: a failed sub-operation), sending each image given out with the SOP
// class of `Storage`.
//
// Every retrieve is answered at image level with the keys it carries; a
// request whose keys restrict nothing selects every image (see
// docs/security.md). (9999,9999) plays no part in a retrieve.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicomlib/data/object.h"
#include "query/read_ahead.h"

namespace tarvo {

class ExtendedPDU_Service;

using RetrieveList = std::vector<std::unique_ptr<DICOMDataObject>>;

enum class RetrieveKind { kStandardMove, kPrivateMove, kGenericMove, kGet };

class ServerRetrieve {
 public:
  ServerRetrieve(const char* name, std::string_view sop_class, RetrieveKind kind, bool patient_root)
      : name_(name), sop_class_(sop_class), kind_(kind), patient_root_(patient_root) {}

  std::string_view SOPClassUID() const { return sop_class_; }
  const char* Name() const { return name_; }
  RetrieveKind Kind() const { return kind_; }

  // Runs the Retrieve converters with the move destination (empty for a
  // C-GET) as station name. 0 when they answer 2 (destroy), else 1.
  int RetrieveConverterHook(ExtendedPDU_Service* association, DICOMCommandObject& request,
                            DICOMDataObject& identifier);
  // The own title and the destination's address, port and compression from
  // the AE title map. `destination` (at most 16 characters) is upper-cased
  // when SendUpperCaseAE is set. 0 when the map does not know it.
  int QualifyOn(std::string& destination, std::string& own_title, std::string& address,
                std::string& port, std::string& compression);
  // Enters the matching records of the selected virtual servers into the
  // database, then lists the matching images with their files. 1 when at
  // least one image is listed. Consumes the identifier.
  int SearchOn(DICOMDataObject& identifier, RetrieveList& results);
  // The image at position `k` of `results`, loaded and prepared.
  int RetrieveOn(size_t k, std::unique_ptr<DICOMDataObject>& out, DICOMCommandObject& request,
                 RetrieveList& results, ReadAheadState& state);
  int CallBack() { return 1; }

  // The storage object of the sub-operations (SOP class of the last image).
  RetrieveStorage Storage;

 private:
  const char* name_;
  std::string_view sop_class_;
  RetrieveKind kind_;
  bool patient_root_;
};

// The twelve classes of one association, in the order the association
// offers requests to them (the three standard C-MOVE classes last; they are
// never offered one).
std::vector<std::unique_ptr<ServerRetrieve>> MakeRetrieveClasses();

// Enters the images that virtual server `server` (or the AE title `ae` in
// entry syntax, which then receives the query) reports for `identifier` into
// the local database, without files, under a device name marked with the
// server's number ("MAG0.3"). Images already in the database are skipped.
// The number of images entered.
int VirtualQueryToDB(const DICOMDataObject& identifier, int server, const char* ae);

}  // namespace tarvo
