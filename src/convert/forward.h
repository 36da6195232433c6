// Forwarding from converters: the forward statement sends a copy of the object with C-STORE over
// cached associations. Each converter slot (number % 100 for 0-19, else 19) has 20 channels; a
// channel keeps its association for the next object while the ForwardAssociationLevel value
// (patient, study, series, image or SOP class) and the accepted SOP class stay the same. A closer
// thread releases channels idle for ForwardAssociationCloseDelay seconds.
//
// The parsing, destination, level and connect/send steps are shared with the export forward,
// which keeps channels of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "convert/interpreter.h"
#include "dicomlib/net/extended_pdu_service.h"

namespace tarvo {
class DICOMDataObject;
}  // namespace tarvo

namespace tarvo::convert {

inline constexpr int kForwardSlotCount = 20;
inline constexpr int kForwardChannelCount = 20;

struct ForwardChannel {
  ExtendedPDU_Service association;
  std::string level_value;  // of the last object sent on the channel, at most 64 characters
  std::string peer;         // ForwardPeerKey of the connected association
  std::atomic<std::int64_t> last_use{0};  // seconds since 1970
  std::atomic<int> busy{0};               // 1 while a forward statement uses the channel
  // Held by the statement for its whole send. Not recursive: a forward in the script of a
  // forward on the same channel is refused rather than sending on the outer association.
  std::mutex lock;
};

struct ForwardSlotChannels {
  std::array<ForwardChannel, kForwardChannelCount> channels;
  // Held around every use of channel 0's association as host (a forward's script, its
  // recompression), whichever channel forwards, so that two forwards never share its state.
  std::recursive_mutex host_lock;
};

// The slot's channels; process-wide, made on first use and never freed. `slot` is 0 to 19.
ForwardSlotChannels& ConverterForwardTable(int slot);

// Closes every connected association of a slot with an A-RELEASE exchange.
void CloseForwardSlot(int slot);

// The statement: "forward to DEST [options]", "forward compressed as CODE to DEST [options]".
bool ForwardStatement(RunContext& ctx, const Statement& s);

// The closer: forever, once a second, releases the idle channels of every slot.
void ForwardAssociationCloseThread();
// Starts it, once in the life of the process.
void StartForwardAssociationCloseThread();

// --- Shared with the export forward ---

struct ForwardOptions {
  std::string code;         // empty for "forward to"
  std::string destination;  // DEST as written
  std::string org;          // " org " value: calling AE of a new association
  std::string dest_ae;      // " dest " value: called AE of a new association
  std::string channel;      // " channel " value as written ("*", digits), empty when absent
  std::string script;       // " script " value: everything after it
};
// Parses the statement as written; false when it has no destination. A code that is not
// followed by " to " is refused, and `refusal` (when given) says so. Then each operand word
// (code, destination, org, dest, channel) is expanded on its own, so a value fills its word and
// can add no option; the script stays as written (its own run expands it).
bool ParseForwardStatement(std::string_view statement, ForwardOptions& out,
                           std::string* refusal = nullptr);
void ExpandForwardOperands(RunContext& ctx, ForwardOptions& options);
// Both steps for a forward statement of a converter or an export: its options, operands
// expanded; nullopt when it is refused (after its "***" line) or names no destination.
std::optional<ForwardOptions> ReadForwardStatement(RunContext& ctx, const Statement& s);

struct ForwardAddress {
  std::string host, port, code;
  bool in_map = false;
};
// DEST through the AE title map; outside it, host or host:port (port 5678) with code "UN", or
// the statement's two-character code when `keep_short_code`.
ForwardAddress ResolveForwardDestination(const ForwardOptions& options, bool keep_short_code);

enum class ForwardLevel { kNone = 0, kPatient, kStudy, kSeries, kImage, kSopClass, kGlobal };
struct ForwardLevelSetting {
  ForwardLevel level = ForwardLevel::kNone;
  std::string text;  // the setting as read, for the "closed by" lines
};
// ForwardAssociationLevel (default "STUDY"), matched by case-sensitive prefix.
ForwardLevelSetting ReadForwardLevel();
// The object's value for the level (at most 64 characters; empty for none and global).
std::string ForwardLevelValue(const DICOMDataObject& object, ForwardLevel level);

// Who a cached association talks to (address, port, titles, compression): a statement that names
// another peer must not send on it, whatever the level value says.
std::string ForwardPeerKey(const ForwardAddress& address, const ForwardOptions& options);

// Closes a cached association: with an A-RELEASE exchange when `release`, else the socket only.
void CloseForwardAssociation(ExtendedPDU_Service& association, bool release);
// Drops a kept association that its peer has ended while it sat idle (it closed the
// connection, or an abort or release request waits): nothing more can be sent over it, and
// the next object opens a new one instead of failing there.
void DropEndedForwardAssociation(ExtendedPDU_Service& association);
// Sets up a new association for objects of `sop_class` (dictionary, compression code, titles,
// time-out, the class and Verification proposed) and connects; true when connected.
bool ConnectForwardAssociation(ExtendedPDU_Service& association, const ForwardAddress& address,
                               const ForwardOptions& options, std::string_view sop_class);
// Whether the connected association accepted `sop_class`.
bool AcceptsSOPClass(ExtendedPDU_Service& association, std::string_view sop_class);
// Converts the object to the compression agreed for `sop_class` (`host` hosts a compression
// converter) and chooses the accepted context that carries it as its pixel data then stands,
// decoding the pixels when only a plain context can. The context, or 0 when the conversion
// failed or no context holds the object (said on the console as "*** `who` accepted no ...").
std::uint8_t ConvertForSending(ExtendedPDU_Service& association,
                               std::unique_ptr<DICOMDataObject>& object, std::string_view sop_class,
                               ExtendedPDU_Service* host, const std::string& who);
// Sends the object with C-STORE as `sop_class` on `context`; true on success.
bool SendForwardObject(ExtendedPDU_Service& association, DICOMDataObject& object,
                       std::string_view sop_class, std::uint8_t context);

// One channel as a forward uses it: its association, and what the channel keeps about the
// last object it sent (the level value, and the peer its association talks to).
struct ChannelUse {
  ExtendedPDU_Service& association;
  std::string& level_value;
  std::string& peer;
  // Channel 0 of the same table: the association that the forward's script runs on and that
  // hosts the recompression, whichever channel sends, so that a script sees one Lua state and
  // the titles the table's owner gave channel 0.
  ExtendedPDU_Service& host;
  // Held around the script and the recompression when the host is shared between threads;
  // may be null.
  std::recursive_mutex* host_lock = nullptr;
  std::string prefix;     // "ImportConverter3.1", "ExportConverter2.0": the log lines' start
  std::string_view verb;  // "Forward" or "forward": the "association closed by" lines' word
};

enum class ChannelSend {
  kSent,
  kNoSOPClass,     // the object has none: nothing is sent (the caller says so)
  kConnectFailed,  // no association could be made
  kNotAccepted,    // the new association does not take the object's SOP class
  kSendFailed,     // the conversion or the C-STORE failed; the association is released
};

// Sends `object` (changed by the script and the conversion) on the channel: keeps the
// association while the level value, the SOP class and the peer stay, else closes it
// (by ForwardAssociationRelease) and connects anew; runs the script on the host; converts;
// sends with C-STORE; at level IMAGE closes again after the send. Says every outcome but
// kNoSOPClass on the console; counts ImagesForwarded. The caller holds whatever guards the
// channel.
ChannelSend SendOnChannel(ChannelUse& use, std::unique_ptr<DICOMDataObject>& object,
                          const ForwardOptions& options, const ForwardAddress& address,
                          DICOMCommandObject* command);

}  // namespace tarvo::convert
