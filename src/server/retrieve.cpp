#include "server/retrieve.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "codec/recompress.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/data/uid.h"
#include "dicomlib/data/vr.h"
#include "dicomlib/dimse/services.h"
#include "dicomlib/net/checked_pdu_service.h"
#include "runtime/instructing_peers.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/text.h"
#include "server/dimse_names.h"
#include "server/wiring.h"

namespace tarvo {
namespace {

constexpr char kGetDestination[] = "C-GET client";
constexpr std::uint16_t kRefusedByScript = 0xC013;
constexpr std::uint16_t kNoDestination = 0xC001;
constexpr std::uint16_t kEmptyDestination = 0xC002;
constexpr std::uint16_t kUnknownDestination = 0xC003;
constexpr std::uint16_t kSearchFailed = 0xC004;
constexpr std::uint16_t kConnectionRefused = 0xC005;

// A title of an association answer: trailing blanks removed unless it starts with one.
std::string AnswerTitle(const char (&field)[17]) {
  std::string_view raw(field, 16);
  std::string title(raw.substr(0, raw.find('\0')));
  if (!title.empty() && title[0] != ' ') title = std::string(text::TrimRight(title, " "));
  return title;
}

class NetworkPeer : public RetrievePeer {
 public:
  // Made once the request's identifier has been read: the context it came on is the one
  // every C-GET response goes back on, whatever contexts the C-STOREs use meanwhile.
  NetworkPeer(ExtendedPDU_Service& requester, DICOMCommandObject& request, bool get)
      : requester_(requester),
        request_(request),
        get_(get),
        request_context_(requester.MessageContextID) {}

  void Respond(std::uint16_t status, int remaining, int completed, int failed,
               int warning) override {
    auto count = [](int value) { return static_cast<std::uint16_t>(value); };
    if (get_)
      ResponseOf<CGetRSP>(request_).WriteCGetRSP(&requester_, &request_, status, count(remaining),
                                                 count(completed), count(failed), count(warning),
                                                 request_context_);
    else
      ResponseOf<CMoveRSP>(request_).WriteCMoveRSP(&requester_, &request_, status, count(remaining),
                                                   count(completed), count(failed), count(warning));
  }

  bool CancelWaiting() override { return requester_.Link.Poll(); }

  bool Connect(const RetrieveDestination& destination, const std::string& called,
               const std::vector<std::string>& sop_classes, const std::string& code) override {
    sub_ = std::make_unique<ExtendedPDU_Service>();
    sub_->AttachRTC(&GlobalDictionary, false);
    sub_->SetTimeOut(CurrentSettings()->TCPIPTimeOut);
    sub_->SetRequestedCompressionType(code.c_str());
    sub_->SetApplicationContext(UID(net::kApplicationContextUID));
    sub_->SetCalledAETitle(called.substr(0, 16).c_str());
    sub_->SetCallingAETitle(destination.calling.substr(0, 16).c_str());
    for (const std::string& sop_class : sop_classes)
      sub_->AddAbstractSyntax(UID(std::string_view(sop_class)));
    if (!sub_->Connect(destination.host.c_str(), destination.port.c_str())) return false;
    DumpAAssociateRQ(*sub_, true);
    return true;
  }

  bool Accepts(const std::string& sop_class) override {
    return !sop_class.empty() &&
           Target().IsAbstractSyntaxAccepted(UID(std::string_view(sop_class)));
  }

  // A C-GET requester chose the syntaxes itself: its context's syntax asks for the code.
  std::string AcceptedCompression(const std::string& sop_class) override {
    const UID uid{std::string_view(sop_class)};
    return get_ ? GetCompressionOfContext(Target(), uid) : GetAcceptedCompression(Target(), uid);
  }

  std::string SendingSyntax(const std::string& sop_class) override {
    return std::string(text::TrimPadding(
        SendingTransferSyntax(Target(), UID(std::string_view(sop_class))).view()));
  }

  bool Send(std::unique_ptr<DICOMDataObject> object, const VR* id,
            const std::string& originator) override {
    RunTimeClassStorage storage;
    storage.SetUID(UID(std::string_view(UidOf(*object, tag::SOPClassUID))));
    return SendCStore(&storage, &Target(), object.get(), id, originator.c_str());
  }

 private:
  ExtendedPDU_Service& Target() { return get_ || !sub_ ? requester_ : *sub_; }

  ExtendedPDU_Service& requester_;
  DICOMCommandObject& request_;
  bool get_;
  std::uint8_t request_context_;
  std::unique_ptr<ExtendedPDU_Service> sub_;  // released (A-RELEASE) when the peer goes
};

// A number from a private element: its text, or a binary value that is not text.
std::optional<unsigned> NumberOf(const VR* vr) {
  if (!vr) return std::nullopt;
  const std::string_view value = text::Trim(vr->text(), std::string_view(" \0", 2));
  if (!value.empty() &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return static_cast<unsigned>(std::strtoul(std::string(value).c_str(), nullptr, 10));
  if (vr->Length == 2 || vr->Length == 4) return vr->GetUINT();
  return std::nullopt;
}

std::string TextOf(const VR* vr) {
  if (!vr) return {};
  return std::string(text::TrimPadding(vr->text()));
}

// The move destination of the request, known and allowed: 0, with `title` and `destination`
// filled in, or the status that refuses the move.
std::uint16_t QualifyDestination(RetrieveObject& object, const DICOMCommandObject& request,
                                 std::string& title, RetrieveDestination& destination) {
  if (!request.GetVR(tag::MoveDestination)) {
    DebugSink.Printf("Retrieve: move destination missing\n");
    return kNoDestination;
  }
  title = request.GetString(tag::MoveDestination, 16);
  if (title.empty()) {
    DebugSink.Printf("Retrieve: move destination empty\n");
    return kEmptyDestination;
  }
  if (title.back() == ' ') title.pop_back();
  if (!object.QualifyOn(title, destination)) {
    DebugSink.Printf("Retrieve: move destination not allowed or known\n: %s\n", title.c_str());
    return kUnknownDestination;
  }
  return 0;
}

// The SOP classes of the images, each once, in the order they first appear.
std::vector<std::string> DistinctClasses(const ImageList& images) {
  std::vector<std::string> classes;
  for (const auto& image : images) {
    std::string sop_class = UidOf(*image, tag::SOPClassUID);
    if (std::find(classes.begin(), classes.end(), sop_class) == classes.end())
      classes.push_back(std::move(sop_class));
  }
  return classes;
}

// Brings a loaded image into the form the destination accepted, runs the request's script on
// it and makes its pixel data fit the syntax of the context it goes out on. False when it
// cannot be sent: an object that syntax cannot carry is not sent.
bool PrepareForSending(std::unique_ptr<DICOMDataObject>& loaded, const std::string& accepted,
                       const std::string& syntax, const RetrieveOptions& options,
                       DICOMCommandObject& request, ExtendedPDU_Service& association) {
  const bool strip =
      !(text::StartsWithNoCase(accepted, "as") || text::StartsWithNoCase(accepted, "is"));
  const std::string send_code =
      LimitPrivateLevel(options.compression.value_or(accepted), options.max_level);
  // Group 0002 goes only at the end: it says what form the pixels are in until then.
  if (!codec::recompress(loaded, send_code, "", false, &association) || !loaded) return false;
  if (!options.script.empty() &&
      !wiring::RunObjectScript(options.script, *loaded, request, association))
    return false;
  if (!codec::FitToTransferSyntax(loaded, syntax)) {
    ConsoleSink.Printf("***Retrieve: image not sent, its pixel data cannot be sent as %s\n",
                       syntax.c_str());
    return false;
  }
  if (strip) codec::StripGroup2(*loaded);
  return true;
}

}  // namespace

RetrieveOptions ReadRetrieveOptions(const DICOMCommandObject& request,
                                    DICOMDataObject& identifier) {
  RetrieveOptions options;
  options.max_images = NumberOf(request.GetVR(servertag::kMaxImages));
  std::string part = TextOf(request.GetVR(servertag::kPart));
  if (part.empty()) part = TextOf(identifier.GetVR(servertag::kPart));
  identifier.DeleteVR(servertag::kPart);
  if (!part.empty()) {
    options.part_given = true;
    const auto slash = part.find('/');
    options.part = static_cast<unsigned>(std::strtoul(part.c_str(), nullptr, 10));
    options.parts =
        slash == std::string::npos
            ? 1
            : static_cast<unsigned>(std::strtoul(part.c_str() + slash + 1, nullptr, 10));
    if (options.parts == 0) options.parts = 1;
    if (options.part >= options.parts) options.part = 0;
  }
  options.calling_title = TextOf(request.GetVR(servertag::kCallingTitle)).substr(0, 16);
  if (request.GetVR(servertag::kCompression))
    options.compression = TextOf(request.GetVR(servertag::kCompression));
  options.script = TextOf(request.GetVR(servertag::kScript));
  const std::string level = TextOf(request.GetVR(servertag::kMaxLevel));
  if (!level.empty()) options.max_level = std::clamp(std::atoi(level.c_str()), 0, 5);
  return options;
}

void ReduceImageList(ImageList& images, const RetrieveOptions& options) {
  if (options.max_images && images.size() > *options.max_images) images.resize(*options.max_images);
  if (options.parts > 1) {
    ImageList kept;
    for (std::size_t i = 0; i < images.size(); ++i)
      if (i % options.parts == options.part) kept.push_back(std::move(images[i]));
    images = std::move(kept);
  }
}

std::string ChooseCompression(std::string_view called_title, RetrieveDestination& destination) {
  const auto tilde = called_title.find('~');
  // A "p" code raises the port, whether the called title or the map entry gives it.
  const std::string code = tilde == std::string_view::npos
                               ? destination.compression
                               : std::string(called_title.substr(tilde + 1));
  if (text::StartsWithNoCase(code, "p")) {
    const int raise = code.size() > 1 && code[1] >= '0' && code[1] <= '9' ? code[1] - '0' : 0;
    destination.port = std::to_string(std::atoi(destination.port.c_str()) + raise);
    return destination.compression;
  }
  return code;
}

std::string LimitPrivateLevel(std::string code, int max_level) {
  if (code.size() >= 2 && (code[0] == 'n' || code[0] == 'N') && code[1] != 'j' && code[1] != 'J' &&
      std::atoi(code.c_str() + 1) > max_level)
    code[1] = static_cast<char>('0' + max_level);
  return code;
}

namespace {

// What sending the images came to.
struct SendOutcome {
  int completed = 0;
  int failed = 0;
  bool stopped = false;  // after a C-CANCEL, or the destination went away
};

// Sends the images in turn, each followed by a pending response with the counts. After a
// C-CANCEL the image being sent is the last and the rest count as failed; a lost destination
// ends the sending, and what was not sent counts as failed.
SendOutcome SendImages(RetrieveObject& object, RetrievePeer& peer, ExtendedPDU_Service& association,
                       DICOMCommandObject& request, ImageList& images,
                       const RetrieveOptions& options, const std::string& title,
                       const std::string& originator) {
  const int n = static_cast<int>(images.size());
  const VR* message_id = request.GetVR(tag::MessageID);
  int failed = 0;
  int completed = n;
  bool cancel = false;
  bool dropped = false;
  for (int i = 0; i < n; ++i) {
    if (!cancel && peer.CancelWaiting()) {
      ConsoleSink.Printf("Recieved cancel request\n");
      cancel = true;
    }
    // A read-ahead may give out another image of the list than this one (it takes them from
    // the end when those came first): the object given out decides what is checked.
    std::unique_ptr<DICOMDataObject> loaded = object.RetrieveOn(i, images, request);
    const std::string sop_class = UidOf(loaded ? *loaded : *images[i], tag::SOPClassUID);
    if (!peer.Accepts(sop_class)) {
      ConsoleSink.Printf("Host '%s' will not accept image\n", title.c_str());
      ++failed;
    } else {
      const bool ready =
          loaded && PrepareForSending(loaded, peer.AcceptedCompression(sop_class),
                                      peer.SendingSyntax(sop_class), options, request, association);
      if (!ready) {
        ++failed;
      } else if (!peer.Send(std::move(loaded), message_id, originator)) {
        failed += n - i;
        DebugSink.Printf("Retrieve: remote connection dropped after %d images, %d not sent\n", i,
                         static_cast<int>(static_cast<std::uint16_t>(failed)));
        completed = i;
        dropped = true;
        break;
      }
    }
    peer.Respond(status::kPending, n - i - 1, i + 1, failed, 0);
    images[i].reset();
    if (cancel && i + 1 < n) {
      // The sub-operations as they ended: those handled, and the rest never started.
      failed += n - i - 1;
      completed = i + 1;
      break;
    }
  }
  return {completed, failed, dropped || cancel};
}

}  // namespace

int RunRetrieve(RetrieveObject& object, RetrievePeer& peer, ExtendedPDU_Service& association,
                DICOMCommandObject& request, DICOMDataObject& identifier, bool get) {
  if (UidOf(request, tag::AffectedSOPClassUID) != object.GetUID()) return 0;
  const std::string originator = AnswerTitle(association.AAssociateAC::CallingAETitle);
  auto refuse = [&](std::uint16_t status) {
    peer.Respond(status, 0, 0, 0, 0);
    return 1;
  };
  if (!object.RetrieveConverterHook(association, request, identifier)) {
    DebugSink.Printf("Retrieve: operation blocked by script\n");
    return refuse(kRefusedByScript);
  }
  const RetrieveOptions options = ReadRetrieveOptions(request, identifier);
  if (!options.script.empty()) {
    // Converter text from a peer runs only for the peers that may instruct this server.
    const std::string address = association.Link.PeerAddressText();
    if (!InstructingPeers(address)) {
      ConsoleSink.Printf(
          "*** Retrieve: converter text from %s refused: not an instructing peer "
          "(InstructingPeers)\n",
          address.c_str());
      return refuse(dimse::status::kRefusedNotAuthorized);
    }
  }
  RetrieveDestination destination;
  std::string title = kGetDestination;
  if (!get) {
    if (const std::uint16_t refused = QualifyDestination(object, request, title, destination))
      return refuse(refused);
  }
  if (!options.calling_title.empty()) destination.calling = options.calling_title;

  ImageList images;
  if (!object.SearchOn(identifier, images)) {
    DebugSink.Printf("Retrieve: move search failed\n");
    return refuse(kSearchFailed);
  }
  ReduceImageList(images, options);
  if (options.max_images || options.part_given)
    ConsoleSink.Printf("Reduced to: %d\n", static_cast<int>(images.size()));
  const std::string code =
      ChooseCompression(AnswerTitle(association.AAssociateAC::CalledAETitle), destination);

  if (!get) {
    std::erase_if(images,
                  [](const auto& image) { return UidOf(*image, tag::SOPClassUID).empty(); });
    if (!peer.Connect(destination, title, DistinctClasses(images), code)) {
      ConsoleSink.Printf("Host '%s' did not accept the connection\n", title.c_str());
      return refuse(kConnectionRefused);
    }
  }

  const SendOutcome sent =
      SendImages(object, peer, association, request, images, options, title, originator);
  const std::uint16_t final_status = sent.stopped      ? status::kCancel
                                     : sent.failed > 0 ? status::kWarning
                                                       : status::kSuccess;
  peer.Respond(final_status, 0, sent.completed, sent.failed, 0);
  return 1;
}

int ServeRetrieve(RetrieveObject& object, ExtendedPDU_Service& association,
                  DICOMCommandObject& request, DICOMDataObject& identifier, bool get) {
  NetworkPeer peer(association, request, get);
  return RunRetrieve(object, peer, association, request, identifier, get);
}

}  // namespace tarvo
