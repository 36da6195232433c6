// The provider side of C-MOVE and C-GET: from the request to the final response, with the
// sub-operation counts. The database search and the loading of each image belong to the query
// and retrieve layer, whose retrieve classes implement RetrieveObject; the network side is a
// RetrievePeer, so the counting can be driven without one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"

namespace tarvo {

// Where a C-MOVE destination listens, as the AE title map says.
struct RetrieveDestination {
  std::string calling;  // own title for the sub-association
  std::string host;
  std::string port;
  std::string compression;
};

using ImageList = std::vector<std::unique_ptr<DICOMDataObject>>;

// A retrieve class of the query and retrieve layer.
class RetrieveObject {
 public:
  virtual ~RetrieveObject() = default;
  // The SOP class this object serves.
  virtual std::string GetUID() const = 0;
  // The Retrieve converters; false refuses the request.
  virtual bool RetrieveConverterHook(ExtendedPDU_Service& association, DICOMCommandObject& request,
                                     DICOMDataObject& identifier) = 0;
  // Appends one identifier per image to send; false when the search failed.
  virtual bool SearchOn(DICOMDataObject& identifier, ImageList& images) = 0;
  // Loads image `index` of `images` (the list SearchOn filled; entries before `index` may
  // already be released); null when it cannot be loaded. Called once per image, in list
  // order, so that a read-ahead can stay in step.
  virtual std::unique_ptr<DICOMDataObject> RetrieveOn(std::size_t index, ImageList& images,
                                                      DICOMCommandObject& request) = 0;
  // Resolves a destination title (which it may rewrite); false for one not known or allowed.
  virtual bool QualifyOn(std::string& destination, RetrieveDestination& out) = 0;
};

// The network around one retrieve: the requesting association and the target of the C-STOREs
// (a sub-association for C-MOVE, the requester itself for C-GET).
class RetrievePeer {
 public:
  virtual ~RetrievePeer() = default;
  // A C-MOVE-RSP or C-GET-RSP with the status and the four counts.
  virtual void Respond(std::uint16_t status, int remaining, int completed, int failed,
                       int warning) = 0;
  // True when the requester has sent something meanwhile (a C-CANCEL-RQ).
  virtual bool CancelWaiting() = 0;
  // C-MOVE: opens the sub-association proposing `sop_classes`; false when refused.
  virtual bool Connect(const RetrieveDestination& destination, const std::string& called,
                       const std::vector<std::string>& sop_classes, const std::string& code) = 0;
  virtual bool Accepts(const std::string& sop_class) = 0;
  // The compression code the target takes objects of `sop_class` in.
  virtual std::string AcceptedCompression(const std::string& sop_class) = 0;
  // The transfer syntax the target's context for `sop_class` agreed, which the data set is
  // encoded in; empty when the target does not say (the object then goes as prepared).
  virtual std::string SendingSyntax(const std::string& /*sop_class*/) { return {}; }
  // Sends one object with C-STORE; true only for a response with status 0x0000.
  virtual bool Send(std::unique_ptr<DICOMDataObject> object, const VR* move_originator_id,
                    const std::string& move_originator) = 0;
};

// The options a request may carry in the system's private group.
struct RetrieveOptions {
  std::optional<unsigned> max_images;  // (9999,0500)
  unsigned part = 0, parts = 1;        // (9999,0B00) "part/parts"
  bool part_given = false;
  std::string calling_title;               // (9999,0A00)
  std::optional<std::string> compression;  // (9999,0700)
  std::string script;                      // (9999,0900), whole
  int max_level = 5;                       // (9999,0600)
};

// Reads the options of `request`; "part/parts" also from the identifier, from which it is
// removed in both cases.
RetrieveOptions ReadRetrieveOptions(const DICOMCommandObject& request, DICOMDataObject& identifier);

// Keeps the images the options select: the first `max_images`, then those whose index modulo
// `parts` is `part`.
void ReduceImageList(ImageList& images, const RetrieveOptions& options);

// The code to send with: the text after the first '~' of the called title; a "p#" code there
// raises the destination port by # and keeps the destination's code.
std::string ChooseCompression(std::string_view called_title, RetrieveDestination& destination);

// A private-compression code held to the highest level allowed ("n4" with limit 2 -> "n2").
std::string LimitPrivateLevel(std::string code, int max_level);

// Serves one C-MOVE (get false) or C-GET of `object`, whose identifier the association has
// read. 0 when the request is not for this object, 1 once it was answered.
int RunRetrieve(RetrieveObject& object, RetrievePeer& peer, ExtendedPDU_Service& association,
                DICOMCommandObject& request, DICOMDataObject& identifier, bool get);

// The same over the network: responses on `association`, the C-STOREs on a sub-association
// (C-MOVE) or on `association` (C-GET).
int ServeRetrieve(RetrieveObject& object, ExtendedPDU_Service& association,
                  DICOMCommandObject& request, DICOMDataObject& identifier, bool get);

}  // namespace tarvo
