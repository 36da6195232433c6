/*
 * Turns each export request into one fixed-size record and hands it to the queue of its converter,
 * made on first use. StartExportConverters spreads an object over the configured converters
 * through QueueForExport, which stamps the number and encodes the record. The worker decodes it
 * again and runs it with the channels of that queue's slot. The idle upkeep closes and clears
 * those same channels and nothing here locks them, so runs and upkeep have to be serialised by the
 * queue.
 */
#include "convert/export_queue.h"

#include <algorithm>

#include "convert/export_converter.h"
#include "convert/queue_setup.h"
#include "dicomlib/net/pdu.h"
#include "platform/clock.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"

namespace tarvo::convert {
namespace {

struct Field {
  std::size_t offset, width;
};
// Each offset is the one before plus its width: 1060 + 66 = 1126 is the number byte, 1127 to 1129
// stay zero, and 1232 + 304 = 1536 fills kExportEntrySize. Failure files hold the same bytes, so a
// moved field would make records already on disk decode wrongly.
constexpr Field kFile{0, 1024}, kModality{1024, 18}, kStation{1042, 18}, kSop{1060, 66},
    kPatient{1130, 66}, kCalling{1196, 18}, kCalled{1214, 18}, kText{1232, 304};
constexpr std::size_t kNumberAt = 1126;

struct ExportSlot {
  QueueHolder holder;
  ExportChannels channels;
  ChannelUpkeep upkeep;
};

// The array is allocated once and never freed, so the slot references held by the queue callbacks
// stay valid until the process ends. The index is not checked here: callers keep n within 0 to 19.
ExportSlot& Slot(int n) {
  static std::array<ExportSlot, kExportQueues>* slots = new std::array<ExportSlot, kExportQueues>;
  return (*slots)[static_cast<std::size_t>(n)];
}

int SettingNumber(std::string_view key, std::string_view fallback) {
  return IniSettingNumber(GetMainIni(key, fallback, 128), fallback);
}

ProcessingQueue& MakeQueue(int n) {
  ExportSlot& slot = Slot(n);
  return slot.holder.Get([n, &slot] {
    QueueOptions options =
        QueueOptionsFor(kExportEntrySize, "ExportFailures", "_" + std::to_string(n));
    options.process = [&slot](QueueEntry entry) {
      return ProcessExportQueueEntry(entry, slot.channels);
    };
    options.serialise_runs = true;  // the runs and the upkeep share the channels
    slot.upkeep.refresh_delay = SettingNumber("ForwardAssociationRefreshDelay", "3600");
    slot.upkeep.close_delay = SettingNumber("ForwardAssociationCloseDelay", "5");
    slot.upkeep.release = SettingNumber("ForwardAssociationRelease", "1") != 0;
    options.max_retries = SettingNumber("MaximumExportRetries", "0");
    options.idle_upkeep = [&slot] {
      // Peek can still give null, as these options are complete before Create has returned a queue
      // for the holder to keep.
      if (ProcessingQueue* queue = slot.holder.Peek()) {
        KeepUpChannels(slot.channels, *queue, slot.upkeep);
      }
    };
    return ProcessingQueue::Create(std::move(options));
  });
}

}  // namespace

bool EncodeExportEntry(const ExportEntryFields& fields, std::span<std::byte> entry) {
  // A name of 1023 characters is the longest that leaves room for its terminating zero.
  if (fields.file.size() >= kFile.width) {
    ConsoleSink.Printf("***Export: file name too long, not exported: %s\n", fields.file.c_str());
    return false;
  }
  std::fill(entry.begin(), entry.end(), std::byte{0});
  const auto put = [&](Field f, std::string_view text) {
    PutField(entry, f.offset, f.width, text);
  };
  put(kFile, fields.file);
  put(kModality, fields.modality);
  put(kStation, fields.station);
  put(kSop, fields.sop);
  entry[kNumberAt] = static_cast<std::byte>(static_cast<std::int8_t>(fields.number));
  put(kPatient, fields.patient);
  put(kCalling, fields.calling);
  put(kCalled, fields.called);
  put(kText, fields.text);
  return true;
}

ExportEntryFields DecodeExportEntry(std::span<const std::byte> entry) {
  const auto get = [&](Field f) { return std::string(GetField(entry, f.offset, f.width)); };
  ExportEntryFields fields;
  fields.file = get(kFile);
  fields.modality = get(kModality);
  fields.station = get(kStation);
  fields.sop = get(kSop);
  const int number_byte = std::to_integer<int>(entry[kNumberAt]);  // a signed byte
  // Undoes the encoder's int8_t cast: 19 stays 19, while -1, stored as 255, comes back as 255 -
  // 256 = -1.
  fields.number = number_byte < 128 ? number_byte : number_byte - 256;
  fields.patient = get(kPatient);
  fields.calling = get(kCalling);
  fields.called = get(kCalled);
  fields.text = get(kText);
  return fields;
}

void QueueForExport(int n, const ExportEntryFields& fields) {
  if (n < 0 || n >= kExportQueues) return;
  ProcessingQueue& queue = MakeQueue(n);
  // Tested only after MakeQueue, which lets a call without a file name start the queue and push
  // nothing.
  if (fields.file.empty()) return;
  std::array<std::byte, kExportEntrySize> entry{};
  ExportEntryFields numbered = fields;
  numbered.number = n;
  if (EncodeExportEntry(numbered, entry)) queue.Push(entry);
}

void StartExportConverters(const ExportEntryFields& fields) {
  if (MainSection().empty()) return;
  const int count = std::min(kExportQueues, GetMainIniInt("ExportConverters", "0"));
  for (int n = 0; n < count; ++n) QueueForExport(n, fields);
}

void StartExportQueues(int count) {
  for (int n = 0; n < std::min(count, kExportQueues); ++n) (void)MakeQueue(n);
}

ProcessingQueue* ExportQueue(int n) {
  if (n < 0 || n >= kExportQueues) return nullptr;
  return Slot(n).holder.Peek();
}

void ResetExportRetries(int n) {
  if (ProcessingQueue* queue = ExportQueue(n)) queue->ResetRetries();
}

int ProcessExportQueueEntry(std::span<std::byte> entry, ExportChannels& channels) {
  const ExportEntryFields fields = DecodeExportEntry(entry);
  return ExecuteExportConverter(fields, channels);
}

void KeepUpChannels(ExportChannels& channels, ProcessingQueue& queue, const ChannelUpkeep& upkeep) {
  const std::int64_t now = platform::WallTime();
  // Both delays are measured from the queue's last success: with a close delay of 5, an idle time
  // of 5 keeps the channels open and 6 closes them.
  const std::int64_t idle = now - queue.last_success();
  for (ExtendedPDU_Service& channel : channels.channels) {
    if (idle > upkeep.close_delay && channel.Link.Connected) {
      // The release flag decides whether the peer hears an A-RELEASE first.
      if (upkeep.release) {
        channel.Close();
      } else {
        channel.Link.Close();
      }
    }
  }
  if (idle <= upkeep.refresh_delay) return;
  // Every closed channel forgets its proposals, then the clock restarts once for all of them.
  for (ExtendedPDU_Service& channel : channels.channels) {
    if (!channel.Link.Connected) channel.ClearAbstractSyntaxes();
  }
  // Makes the idle time start again at 0; without it, upkeep would clear the proposals on every
  // later call until the next success.
  queue.set_last_success(now);
}

}  // namespace tarvo::convert
