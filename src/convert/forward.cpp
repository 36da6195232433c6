// The forward statement, its channel table and the closer of idle channels.
#include "convert/forward.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/recompress.h"
#include "convert/converter.h"
#include "convert/macros.h"
#include "convert/statement_util.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/uid.h"
#include "dicomlib/dimse/services.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "runtime/acrnema.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"
#include "runtime/text.h"

namespace tarvo::convert {
namespace {

std::mutex& TableLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Slots made so far; never freed (channels are used until exit).
ForwardSlotChannels* slots[kForwardSlotCount] = {};

ForwardSlotChannels* ExistingSlot(int slot) {
  std::lock_guard<std::mutex> hold(TableLock());
  return slots[slot];
}

std::string ElementValue(const DICOMDataObject& object, Tag t) {
  const VR* vr = object.GetVR(t);
  if (!vr || vr->empty()) return {};
  std::string_view value = vr->text();
  if (value.size() > 64) value = value.substr(0, 64);
  return std::string(value);
}

// The SOP class as a UID text (padding removed).
std::string SOPClassOf(const DICOMDataObject& object) {
  std::string uid = ElementValue(object, tag::SOPClassUID);
  while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
  return uid;
}

// The word after option `name` (" org ") in `text`; empty when absent.
std::string OptionWord(std::string_view text, std::string_view name) {
  const std::size_t at = text.find(name);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + name.size());
  return std::string(rest.substr(0, rest.find(' ')));
}

bool IsConnected(ExtendedPDU_Service& association) { return association.Link.Connected != 0; }

// The channels that forwards of this thread hold now (a forward's script may forward again).
thread_local std::vector<const ForwardChannel*> held_here;

bool HeldHere(const ForwardChannel& channel) {
  return std::find(held_here.begin(), held_here.end(), &channel) != held_here.end();
}

// Holds a channel's lock and marks it held by this thread.
class ChannelHold {
 public:
  explicit ChannelHold(ForwardChannel& channel) : hold_(channel.lock) {
    held_here.push_back(&channel);
  }
  ~ChannelHold() { held_here.pop_back(); }
  ChannelHold(const ChannelHold&) = delete;
  ChannelHold& operator=(const ChannelHold&) = delete;

 private:
  std::lock_guard<std::mutex> hold_;
};

int ChannelOf(const RunContext& ctx, const ForwardOptions& options) {
  if (options.channel == "*") {
    const int thread = ctx.association ? ctx.association->ThreadNumber : 0;
    return ((thread % kForwardChannelCount) + kForwardChannelCount) % kForwardChannelCount;
  }
  if (!options.channel.empty()) {
    const int n = std::atoi(options.channel.c_str());
    return n >= 0 && n < kForwardChannelCount ? n : 0;
  }
  return ctx.statement < kForwardChannelCount ? ctx.statement : 0;
}

// "ImportConverter3.1" for the forward lines.
std::string ForwardPrefix(const RunContext& ctx, int channel) {
  return std::string(ctx.family) + "Converter" + std::to_string(ctx.index) + "." +
         std::to_string(channel);
}

}  // namespace

ForwardSlotChannels& ConverterForwardTable(int slot) {
  if (slot < 0 || slot >= kForwardSlotCount) slot = kForwardSlotCount - 1;
  std::lock_guard<std::mutex> hold(TableLock());
  if (!slots[slot]) {
    slots[slot] = new ForwardSlotChannels;
    const std::int64_t now = platform::WallTime();
    for (ForwardChannel& channel : slots[slot]->channels) {
      channel.association.AttachRTC(&GlobalDictionary, false);
      channel.last_use = now;
    }
  }
  return *slots[slot];
}

void CloseForwardSlot(int slot) {
  if (slot < 0 || slot >= kForwardSlotCount) return;
  ForwardSlotChannels* channels = ExistingSlot(slot);
  if (!channels) return;
  for (ForwardChannel& channel : channels->channels) {
    if (HeldHere(channel)) continue;  // a forward of this thread is using it
    std::lock_guard<std::mutex> hold(channel.lock);
    if (IsConnected(channel.association)) channel.association.Close();
  }
}

bool ParseForwardStatement(std::string_view statement, ForwardOptions& out, std::string* refusal) {
  out = {};
  std::string_view rest;
  if (text::StartsWithNoCase(statement, "forward compressed as ")) {
    // The code is one word, as in the AE title map: letters, quality digits and a "!" alike.
    const std::string_view code = statement.substr(22);
    out.code = std::string(code.substr(0, code.find(' ')));
    const std::string_view after = code.substr(out.code.size());
    if (out.code.empty() || !text::StartsWithNoCase(after, " to ")) {
      if (refusal)
        *refusal =
            "forward: a compression code and \" to \" were expected after \"compressed as\" in: " +
            std::string(statement);
      return false;
    }
    rest = after.substr(4);
  } else if (text::StartsWithNoCase(statement, "forward to ")) {
    rest = statement.substr(11);
  } else {
    return false;
  }
  if (const std::size_t script = rest.find(" script "); script != std::string_view::npos) {
    out.script = std::string(rest.substr(script + 8));
    rest = rest.substr(0, script);
  }
  out.org = OptionWord(rest, " org ");
  out.dest_ae = OptionWord(rest, " dest ");
  out.channel = OptionWord(rest, " channel ");
  out.destination = std::string(rest.substr(0, rest.find(' ')));
  return !out.destination.empty();
}

void ExpandForwardOperands(RunContext& ctx, ForwardOptions& options) {
  for (std::string* word :
       {&options.code, &options.destination, &options.org, &options.dest_ae, &options.channel})
    *word = ExpandMacros(ctx, *word);
}

std::optional<ForwardOptions> ReadForwardStatement(RunContext& ctx, const Statement& s) {
  ForwardOptions options;
  std::string refusal;
  if (!ParseForwardStatement(s.written, options, &refusal)) {
    if (!refusal.empty()) ConsoleSink.Write("*** " + refusal + "\n");
    return std::nullopt;
  }
  const std::string written_code = options.code;
  ExpandForwardOperands(ctx, options);
  if (ConverterCodeFromValue(ctx, s, written_code, options.code)) return std::nullopt;
  if (options.destination.empty()) return std::nullopt;
  return options;
}

ForwardAddress ResolveForwardDestination(const ForwardOptions& options, bool keep_short_code) {
  ForwardAddress address;
  if (const auto entry = LookupACRNema(options.destination)) {
    address.in_map = true;
    address.host = entry->address;
    address.port = entry->port;
    address.code = options.code.empty() ? entry->compression : options.code;
    return address;
  }
  const std::size_t colon = options.destination.find(':');
  address.host = options.destination.substr(0, colon);
  address.port = colon == std::string::npos ? "5678" : options.destination.substr(colon + 1);
  address.code = keep_short_code && options.code.size() == 2 ? options.code : "UN";
  return address;
}

ForwardLevelSetting ReadForwardLevel() {
  ForwardLevelSetting setting;
  setting.text = GetMainIni("ForwardAssociationLevel", "STUDY", 64);
  const std::string_view t = setting.text;
  if (t.starts_with("PATIENT")) {
    setting.level = ForwardLevel::kPatient;
  } else if (t.starts_with("STUDY")) {
    setting.level = ForwardLevel::kStudy;
  } else if (t.starts_with("SERIES")) {
    setting.level = ForwardLevel::kSeries;
  } else if (t.starts_with("IMAGE")) {
    setting.level = ForwardLevel::kImage;
  } else if (t.starts_with("SOPCLASS")) {
    setting.level = ForwardLevel::kSopClass;
  } else if (t.starts_with("GLOBAL")) {
    setting.level = ForwardLevel::kGlobal;
  }
  return setting;
}

std::string ForwardLevelValue(const DICOMDataObject& object, ForwardLevel level) {
  switch (level) {
    case ForwardLevel::kPatient:
      return ElementValue(object, tag::PatientID);
    case ForwardLevel::kStudy:
      return ElementValue(object, tag::StudyInstanceUID);
    case ForwardLevel::kSeries:
      return ElementValue(object, tag::SeriesInstanceUID);
    case ForwardLevel::kImage:
      return ElementValue(object, tag::SOPInstanceUID);
    case ForwardLevel::kSopClass:
      return ElementValue(object, tag::SOPClassUID);
    default:
      return {};
  }
}

std::string ForwardPeerKey(const ForwardAddress& address, const ForwardOptions& options) {
  return address.host + ":" + address.port + " " + options.org + " " + options.dest_ae + " " +
         options.destination + " " + address.code;
}

void CloseForwardAssociation(ExtendedPDU_Service& association, bool release) {
  if (release) {
    association.Close();
  } else {
    association.Link.Close();
  }
}

void DropEndedForwardAssociation(ExtendedPDU_Service& association) {
  // Nothing is due from the peer between objects: whatever waits ends the association.
  if (IsConnected(association) && association.Link.Poll()) association.Link.Close();
}

bool ConnectForwardAssociation(ExtendedPDU_Service& association, const ForwardAddress& address,
                               const ForwardOptions& options, std::string_view sop_class) {
  const auto settings = CurrentSettings();
  association.AttachRTC(&GlobalDictionary, false);
  association.SetRequestedCompressionType(address.code.c_str());
  association.ProposeEachResult = true;
  association.SetApplicationContext(UID(net::kApplicationContextUID));
  const std::string calling = options.org.empty() ? settings->MyACRNema : options.org;
  const std::string called = options.dest_ae.empty() ? options.destination : options.dest_ae;
  association.SetCallingAETitle(calling.substr(0, 16).c_str());
  association.SetCalledAETitle(called.substr(0, 16).c_str());
  association.SetTimeOut(settings->TCPIPTimeOut);
  if (!sop_class.empty()) association.AddAbstractSyntax(UID(sop_class));
  association.AddAbstractSyntax(UID(sop::kVerification));
  return association.Connect(address.host.c_str(), address.port.c_str());
}

bool AcceptsSOPClass(ExtendedPDU_Service& association, std::string_view sop_class) {
  return !sop_class.empty() && association.IsAbstractSyntaxAccepted(UID(sop_class));
}

std::uint8_t ConvertForSending(ExtendedPDU_Service& association,
                               std::unique_ptr<DICOMDataObject>& object, std::string_view sop_class,
                               ExtendedPDU_Service* host, const std::string& who) {
  const std::string code = GetAcceptedCompression(association, UID(sop_class));
  const bool strip = !(text::StartsWithNoCase(code, "as") || text::StartsWithNoCase(code, "is"));
  // A JPEG result that no context takes goes as the pixels came, not through a lossy round
  // trip: the object before the conversion is kept for that.
  std::unique_ptr<DICOMDataObject> before = !code.empty() && (code[0] == 'j' || code[0] == 'J')
                                                ? CloneDICOMObject(object.get())
                                                : nullptr;
  // Group 0002 says what the pixels are in until the context is chosen.
  if (!codec::recompress(object, code, "", false, host) || !object) return 0;
  std::uint8_t context =
      codec::FitToAcceptedContext(object, association, UID(sop_class), before == nullptr);
  if (context == 0 && before) {
    object = std::move(before);
    context = codec::FitToAcceptedContext(object, association, UID(sop_class), true);
  }
  if (context == 0) {
    ConsoleSink.Write("*** " + who + " accepted no transfer syntax that holds the image\n");
    return 0;
  }
  if (strip) codec::StripGroup2(*object);
  return context;
}

bool SendForwardObject(ExtendedPDU_Service& association, DICOMDataObject& object,
                       std::string_view sop_class, std::uint8_t context) {
  RunTimeClassStorage storage;
  storage.SetUID(UID(sop_class));
  return SendCStore(&storage, &association, &object, nullptr, nullptr, context);
}

ChannelSend SendOnChannel(ChannelUse& use, std::unique_ptr<DICOMDataObject>& object,
                          const ForwardOptions& options, const ForwardAddress& address,
                          DICOMCommandObject* command) {
  ExtendedPDU_Service& association = use.association;
  const ForwardLevelSetting level = ReadForwardLevel();
  const std::string level_value = ForwardLevelValue(*object, level.level);
  if (level.level == ForwardLevel::kSopClass) association.ClearAbstractSyntaxes();
  const std::string sop_class = SOPClassOf(*object);
  if (sop_class.empty()) return ChannelSend::kNoSOPClass;

  const bool release = GetMainIniInt("ForwardAssociationRelease", "1") != 0;
  const std::string closed_by =
      use.prefix + ": " + std::string(use.verb) + " association closed by ";
  DropEndedForwardAssociation(association);
  const std::string peer = ForwardPeerKey(address, options);
  if (IsConnected(association) && use.peer != peer) {
    ConsoleSink.Write(closed_by + "destination\n");
    CloseForwardAssociation(association, release);
  }
  if (IsConnected(association) &&
      !(AcceptsSOPClass(association, sop_class) && level_value == use.level_value)) {
    ConsoleSink.Write(
        closed_by + (level_value == use.level_value ? std::string("SOPCLASS") : level.text) + "\n");
    CloseForwardAssociation(association, release);
  }
  use.level_value = level_value;
  const std::string destination = LogText(options.destination);
  if (!IsConnected(association)) {
    use.peer = peer;
    if (!ConnectForwardAssociation(association, address, options, sop_class)) {
      ConsoleSink.Write("*** " + use.prefix + ": Forward failed to connect to host " + destination +
                        "\n");
      return ChannelSend::kConnectFailed;
    }
    if (!AcceptsSOPClass(association, sop_class)) {
      ConsoleSink.Write("*** " + use.prefix + ": DICOM server " + destination +
                        " does not accept type of forwarded image\n");
      association.Close();
      return ChannelSend::kNotAccepted;
    }
  }
  std::uint8_t context = 0;
  {
    std::unique_lock<std::recursive_mutex> host;
    if (use.host_lock) host = std::unique_lock(*use.host_lock);
    if (!options.script.empty())
      (void)ExecuteConverter(command, object.get(), kCallerText, nullptr, nullptr, nullptr, nullptr,
                             &use.host, nullptr, options.script);
    context = ConvertForSending(association, object, sop_class, &use.host,
                                use.prefix + ": DICOM server " + options.destination);
  }
  if (context == 0 || !SendForwardObject(association, *object, sop_class, context)) {
    ConsoleSink.Write("*** " + use.prefix + ": Forward failed to send DICOM image to " +
                      destination + "\n");
    association.Close();
    return ChannelSend::kSendFailed;
  }
  ++Statistics().ImagesForwarded;
  if (level.level == ForwardLevel::kImage) CloseForwardAssociation(association, release);
  return ChannelSend::kSent;
}

bool ForwardStatement(RunContext& ctx, const Statement& s) {
  DICOMDataObject* object = ctx.Object();
  if (!object) return true;
  const auto read = ReadForwardStatement(ctx, s);
  if (!read) return true;
  const ForwardOptions& options = *read;

  std::unique_ptr<DICOMDataObject> copy = CloneDICOMObject(object);
  const ForwardAddress address = ResolveForwardDestination(options, true);
  const int channel_index = ChannelOf(ctx, options);
  const std::string prefix = ForwardPrefix(ctx, channel_index);
  ConsoleSink.Write(prefix + ": forwarded object to " + LogText(options.destination) + "\n");

  ForwardSlotChannels& slot = ConverterForwardTable(ForwardSlot(ctx.number));
  ForwardChannel& channel = slot.channels[static_cast<std::size_t>(channel_index)];
  if (HeldHere(channel)) {
    ConsoleSink.Write("*** " + prefix +
                      ": Forward not run: its channel is in use by the forward whose script "
                      "runs it\n");
    return true;
  }
  channel.busy = 1;
  {
    const ChannelHold hold(channel);
    channel.last_use = platform::WallTime();
    ChannelUse use{channel.association,
                   channel.level_value,
                   channel.peer,
                   slot.channels[0].association,
                   &slot.host_lock,
                   prefix,
                   "Forward"};
    // A failed forward is only said: the run goes on.
    if (SendOnChannel(use, copy, options, address, ctx.command) == ChannelSend::kNoSOPClass)
      ConsoleSink.Write("*** " + prefix + ": Forward failed because SopClass is missing\n");
    channel.last_use = platform::WallTime();
  }
  channel.busy = 0;
  StartForwardAssociationCloseThread();
  return true;
}

void ForwardAssociationCloseThread() {
  while (true) {
    const int delay = GetMainIniInt("ForwardAssociationCloseDelay", "5");
    for (int s = 0; s < kForwardSlotCount; ++s) {
      ForwardSlotChannels* channels = ExistingSlot(s);
      if (!channels) continue;
      for (ForwardChannel& channel : channels->channels) {
        auto idle = [&] {
          return platform::WallTime() - channel.last_use > delay && channel.busy == 0 &&
                 IsConnected(channel.association);
        };
        if (!idle()) continue;
        // A channel in use is never released: skip it this second when its lock is held.
        std::unique_lock<std::mutex> hold(channel.lock, std::try_to_lock);
        if (!hold.owns_lock() || !idle()) continue;
        channel.association.Close();
      }
    }
    platform::Sleep(std::chrono::seconds(1));
  }
}

void StartForwardAssociationCloseThread() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (!platform::StartDetachedThread(&ForwardAssociationCloseThread))
      ConsoleSink.Write("*** cannot start the closer of forward associations\n");
  });
}

}  // namespace tarvo::convert
