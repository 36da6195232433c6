#include "query/read_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "codec/decompress.h"
#include "codec/frames.h"
#include "devices/device_dir.h"
#include "devices/locate.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "query/db_query.h"
#include "query/file_location.h"
#include "query/query_log.h"
#include "query/query_results.h"
#include "query/upcalls.h"
#include "runtime/config.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"
#include "runtime/test_mode.h"
#include "runtime/text.h"
#include "store/remove.h"

namespace tarvo {

namespace {

std::atomic<bool> non_threaded{false};

bool Ready(SlotState s) { return s == SlotLoaded || s == SlotUnreadable; }

std::string TextOf(const DICOMObject& object, Tag t) {
  return std::string(tarvo::text::TrimPadding(object.GetString(t)));
}

long long Seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsV2Name(const std::string& name) {
  if (name.size() <= 4 || tarvo::CurrentSettings()->NoDicomCheck) return false;
  const std::string tail = name.substr(name.size() - 3);
  return tail[0] == '.' && (tail[1] == 'v' || tail[1] == 'V') && tail[2] == '2';
}

std::string Destination(const DICOMObject* request) {
  if (!request) return {};
  return std::string(tarvo::text::TrimPadding(request->GetString(tag::MoveDestination, 16)));
}

// A slot's file, found now: the name located at the start, else a new search.
std::string FindSlotFile(const ReadAheadSlot& slot) {
  if (!slot.located.empty()) return slot.located;
  return LocateImageFile(slot.device_name, slot.object_file).value_or(std::string());
}

// Loads and prepares one slot's object outside the lock.
std::unique_ptr<DICOMDataObject> LoadSlot(const std::string& full, ReadAheadState& state,
                                          ExtendedPDU_Service& association) {
  auto object = LoadFileForSending(full, state.size_limit);
  if (!object) return nullptr;
  const long long start = Seconds();
  PrepareImageForSending(object, state.request_copy.get(), &association);
  tarvo::Statistics().ProcessTime += static_cast<int>(Seconds() - start);
  return object;
}

// The next slot the thread loads: the first waiting slot from the front, or
// from the back once the sender takes the list from there; -1 when none.
long long NextWaiting(const ReadAheadState& st) {
  const long long count = static_cast<long long>(st.slots.size());
  if (st.taken_from_back) {
    for (long long i = count - 1; i >= 0; --i)
      if (st.slots[static_cast<size_t>(i)].state == SlotWaiting) return i;
  } else {
    for (long long i = 0; i < count; ++i)
      if (st.slots[static_cast<size_t>(i)].state == SlotWaiting) return i;
  }
  return -1;
}

// True when the sender waits for slot `s` next.
bool Awaited(const ReadAheadState& st, size_t s) {
  return s == st.front || (st.taken_from_back && s + 1 == st.back);
}

}  // namespace

bool IsVirtualEntryDevice(std::string_view device) {
  // Only a MAG device takes a virtual server's number: a JUKEBOX or CACHE name carries its disc
  // number the same way, and its file may only be offline.
  auto digits = [](std::string_view t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (device.size() < 3 || text::LowerAscii(device[0]) != 'm' ||
      text::LowerAscii(device[1]) != 'a' || text::LowerAscii(device[2]) != 'g')
    return false;
  const size_t point = device.find('.');
  if (point == std::string_view::npos) return false;
  return digits(device.substr(3, point - 3)) && digits(device.substr(point + 1));
}

namespace {

void ReportMissing(ReadAheadState& st) {
  query_log::Console("*** Failed to retrieve some files:\n");
  for (ReadAheadSlot& slot : st.slots) {
    if (!slot.located.empty()) continue;
    if (auto found = LocateImageFile(slot.device_name, slot.object_file)) {
      slot.located = *found;
      continue;
    }
    query_log::Console("*** missing file: %s\n",
                       MissingFileText(slot.device_name, slot.object_file).c_str());
    // An entry that a virtual-server query added without a file goes again: its image rows
    // by SOP instance UID alone, and then the parents they leave empty.
    if (IsVirtualEntryDevice(slot.device_name)) {
      ImageKeys keys;
      keys.sop = slot.sop_uid;
      if (!slot.sop_uid.empty()) (void)RemoveImages(keys, {.rows_only = true, .exact = true});
    }
  }
}

// Finds every slot's file before the first load. The files not found are asked of the virtual
// servers (one after the other, at most ten, until one has delivered them all) and what is
// still missing is reported. The slots' names were written before the thread started and stay
// as they are until it has been joined; only states, objects and located names change, and
// those under the lock.
void LocateSlotFiles(ReadAheadState& st) {
  int missing = 0;
  for (ReadAheadSlot& slot : st.slots) {
    const auto found = LocateImageFile(slot.device_name, slot.object_file);
    std::lock_guard<std::mutex> hold(st.lock);
    slot.located = found.value_or(std::string());
    if (!found) ++missing;
  }
  {
    std::lock_guard<std::mutex> hold(st.lock);
    st.missing = missing;
  }
  if (missing == 0) return;
  for (int n = 0; n < 10; ++n) {
    {
      std::lock_guard<std::mutex> hold(st.lock);
      if (st.abort) break;
    }
    if (FetchFromVirtualServer(st, n)) break;
  }
  std::lock_guard<std::mutex> hold(st.lock);
  if (st.missing > 0) ReportMissing(st);
}

// Waits under `hold` until a slot may be loaded, keeping at most the depth ahead of the sender
// except for the slot it awaits. Returns that slot, or -1 when none is left or st.abort is set.
long long AwaitNextSlot(ReadAheadState& st, std::unique_lock<std::mutex>& hold) {
  long long next = -1;
  st.changed.wait(hold, [&] {
    if (st.abort) return true;
    next = NextWaiting(st);
    if (next < 0) return true;
    return st.loaded <= st.depth + st.overlap + 2 || Awaited(st, static_cast<size_t>(next));
  });
  return st.abort ? -1 : next;
}

// Loads slot `s`, releasing `hold` for the file work and holding it again on return. False when
// the sender stopped the thread meanwhile: the loaded object is dropped and the slot waits again.
bool LoadSlotAt(ReadAheadState& st, size_t s, std::unique_lock<std::mutex>& hold,
                ExtendedPDU_Service& association) {
  ReadAheadSlot& slot = st.slots[s];
  slot.state = SlotLoading;
  const ReadAheadSlot copy_names{slot.sop_uid,    slot.study_uid,   slot.series_uid,
                                 slot.patient_id, slot.object_file, slot.device_name,
                                 slot.sop_class,  slot.located,     {},
                                 nullptr,         SlotLoading};
  hold.unlock();

  const std::string full = FindSlotFile(copy_names);
  std::unique_ptr<DICOMDataObject> object;
  if (full.empty())
    query_log::Console("***Could still not find file: %s\n", copy_names.object_file.c_str());
  else if (!(object = LoadSlot(full, st, association)))
    query_log::Console("***Could not read file:%s\n", full.c_str());

  hold.lock();
  if (st.abort && object) {
    slot.state = SlotWaiting;
    return false;
  }
  slot.full_name = full;
  if (object) {
    slot.object = std::move(object);
    slot.state = SlotLoaded;
    ++st.loaded;
    query_log::Debug("ReadAheadThread: readahead > %04d\n", static_cast<int>(s));
  } else {
    slot.state = SlotUnreadable;
  }
  st.changed.notify_all();
  return true;
}

void ReadAheadThread(ReadAheadState& st) {
  ExtendedPDU_Service association;
  association.AttachRTC(&GlobalDictionary, false);
  LocateSlotFiles(st);
  bool stopped = false;
  while (true) {
    std::unique_lock<std::mutex> hold(st.lock);
    const long long next = AwaitNextSlot(st, hold);
    if (st.abort) {
      stopped = true;
      break;
    }
    if (next < 0) break;
    if (!LoadSlotAt(st, static_cast<size_t>(next), hold, association)) {
      stopped = true;
      break;
    }
  }
  std::lock_guard<std::mutex> hold(st.lock);
  if (stopped) st.aborted = true;
  st.busy = false;
  st.changed.notify_all();
}

// Loads the k-th image in the sender's own thread.
int LoadDirect(size_t k, std::unique_ptr<DICOMDataObject>& out, RetrieveStorage& storage,
               DICOMCommandObject& request, std::vector<std::unique_ptr<DICOMDataObject>>& list) {
  if (k >= list.size() || !list[k]) return 0;
  const DICOMDataObject& result = *list[k];
  const std::string sop = TextOf(result, tag::SOPInstanceUID);
  if (!result.GetVR(tag::SOPInstanceUID) || sop.empty()) return 0;
  StoredFile stored{TextOf(result, tagx::ObjectFile), TextOf(result, tagx::DeviceName)};
  if (stored.file.empty() || stored.device.empty()) {
    QueryDatabase db;
    if (!db.ok()) return 0;
    const auto found = GetImageFileFromDB(*db, sop, TextOf(result, tag::PatientID),
                                          TextOf(result, tag::StudyInstanceUID),
                                          TextOf(result, tag::SeriesInstanceUID));
    if (!found) return 0;
    stored = *found;
  }
  const auto full = LocateImageFile(stored.device, stored.file);
  if (!full) {
    query_log::Console("***Could not find file:%s\n", stored.file.c_str());
    return 0;
  }
  ExtendedPDU_Service association;
  association.AttachRTC(&GlobalDictionary, false);
  const int limit =
      request.GetVR(tagx::SizeLimit)
          ? static_cast<int>(request.GetUINT(tagx::SizeLimit.group, tagx::SizeLimit.element))
          : -1;
  auto object = LoadFileForSending(*full, limit);
  if (object) {
    const long long start = Seconds();
    PrepareImageForSending(object, &request, &association);
    tarvo::Statistics().ProcessTime += static_cast<int>(Seconds() - start);
  }
  if (!object) {
    query_log::Console("***Could not read file: %s\n", full->c_str());
    return 0;
  }
  query_log::Console("Sending file: %s\n", full->c_str());
  ++tarvo::Statistics().ImagesSent;
  storage.sop_class_uid = TextOf(result, tag::SOPClassUID).substr(0, 64);
  query_log::Debug("Image Loaded, returning TRUE\n");
  out = std::move(object);
  return 1;
}

// Fills the slots from the search results and starts the thread. False when
// the thread could not start (the state is then empty).
bool StartReadAhead(ReadAheadState& st, DICOMCommandObject& request,
                    const std::vector<std::unique_ptr<DICOMDataObject>>& list) {
  ReleaseReadAheadState(st);
  std::lock_guard<std::mutex> hold(st.lock);
  st.slots.clear();
  st.slots.resize(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i]) continue;
    const DICOMDataObject& r = *list[i];
    ReadAheadSlot& slot = st.slots[i];
    slot.object_file = TextOf(r, tagx::ObjectFile);
    slot.device_name = TextOf(r, tagx::DeviceName);
    slot.sop_uid = TextOf(r, tag::SOPInstanceUID);
    slot.study_uid = TextOf(r, tag::StudyInstanceUID);
    slot.series_uid = TextOf(r, tag::SeriesInstanceUID);
    slot.patient_id = TextOf(r, tag::PatientID);
    slot.sop_class = TextOf(r, tag::SOPClassUID).substr(0, 64);
  }
  st.size_limit =
      request.GetVR(tagx::SizeLimit)
          ? static_cast<int>(request.GetUINT(tagx::SizeLimit.group, tagx::SizeLimit.element))
          : -1;
  st.request_copy = CloneDICOMObject(&request);
  const int setting = tarvo::CurrentSettings()->EnableReadAheadThread;
  st.depth = setting >= 2 ? setting : 5;
  st.overlap = 0;
  st.missing = 0;
  st.loaded = 0;
  st.front = 0;
  st.back = list.size();
  st.taken_from_back = false;
  st.abort = false;
  st.aborted = false;
  st.busy = true;
  try {
    st.thread = std::thread(ReadAheadThread, std::ref(st));
  } catch (const std::system_error&) {
    st.busy = false;
    st.slots.clear();
    st.request_copy.reset();
    return false;
  }
  return true;
}

}  // namespace

ReadAheadState::~ReadAheadState() { ReleaseReadAheadState(*this); }

void SetNonThreadedMode(bool on) { non_threaded.store(on); }

void ReleaseReadAheadState(ReadAheadState& st) {
  {
    std::lock_guard<std::mutex> hold(st.lock);
    st.abort = true;
    st.changed.notify_all();
  }
  if (st.thread.joinable()) st.thread.join();
  std::lock_guard<std::mutex> hold(st.lock);
  st.slots.clear();
  st.request_copy.reset();
  st.loaded = 0;
  st.busy = false;
}

void ResetReadAheadFlags(ReadAheadState& st) {
  std::lock_guard<std::mutex> hold(st.lock);
  st.busy = st.thread.joinable();
  st.abort = false;
  st.aborted = false;
}

int RetrieveOnWorker(size_t k, std::unique_ptr<DICOMDataObject>& out, RetrieveStorage& storage,
                     DICOMCommandObject& request,
                     std::vector<std::unique_ptr<DICOMDataObject>>& list, ReadAheadState& st) {
  out.reset();
  const bool threaded = tarvo::CurrentSettings()->EnableReadAheadThread != 0 && !non_threaded;
  {
    std::lock_guard<std::mutex> hold(st.lock);
    if (st.aborted) return 0;
  }
  if (!threaded) return LoadDirect(k, out, storage, request, list);
  if (k == 0 && !StartReadAhead(st, request, list))
    return LoadDirect(k, out, storage, request, list);

  std::unique_lock<std::mutex> hold(st.lock);
  if (!st.thread.joinable() || st.slots.size() != list.size() || st.front >= st.back) {
    hold.unlock();
    return LoadDirect(k, out, storage, request, list);
  }
  size_t s = 0;
  bool thread_gone = false;
  st.changed.wait(hold, [&] {
    if (st.aborted) return true;
    if (Ready(st.slots[st.front].state)) {
      s = st.front;
      return true;
    }
    if (Ready(st.slots[st.back - 1].state)) {
      s = st.back - 1;
      return true;
    }
    thread_gone = !st.busy;
    return thread_gone;
  });
  if (st.aborted) return 0;
  if (thread_gone && !Ready(st.slots[st.front].state)) s = st.front;
  if (s == st.front) {
    ++st.front;
  } else {
    --st.back;
    st.taken_from_back = true;
  }
  ReadAheadSlot& slot = st.slots[s];
  const bool loaded_here = !Ready(slot.state);
  if (slot.state == SlotLoaded) --st.loaded;
  slot.state = SlotGivenOut;
  out = std::move(slot.object);
  storage.sop_class_uid = slot.sop_class;
  std::string full = slot.full_name;
  const ReadAheadSlot names{slot.sop_uid,    slot.study_uid,   slot.series_uid,
                            slot.patient_id, slot.object_file, slot.device_name,
                            slot.sop_class,  slot.located,     {},
                            nullptr,         SlotGivenOut};
  st.changed.notify_all();
  query_log::Debug("RetrieveOn: givenout < %04d\n", static_cast<int>(s));
  const bool last = k + 1 >= list.size() || st.front >= st.back;
  hold.unlock();

  if (loaded_here) {  // the thread ended before it came to this slot
    full = FindSlotFile(names);
    if (!full.empty()) {
      ExtendedPDU_Service association;
      association.AttachRTC(&GlobalDictionary, false);
      out = LoadSlot(full, st, association);
    }
  }
  if (last) ReleaseReadAheadState(st);
  if (!out) return 0;
  query_log::Console("Sending file : %s\n", full.c_str());
  ++tarvo::Statistics().ImagesSent;
  query_log::Debug("Image Loaded from Read Ahead Thread, returning TRUE\n");
  return 1;
}

std::unique_ptr<DICOMDataObject> LoadFileForSending(const std::string& full_name, int size_limit) {
  const bool v2 = IsV2Name(full_name);
  const std::string name = full_name + TestModeSuffix();
  const long long start = Seconds();
  std::unique_ptr<DICOMDataObject> object;
  if (v2) {
    object = LoadDICOMFile(name, size_limit < 0 ? kKeepAll : static_cast<uint32_t>(size_limit));
  } else {
    PDU_Service codec;
    codec.AttachRTC(&GlobalDictionary, false);
    object = ReadDICOMFile(codec, name);
  }
  tarvo::Statistics().LoadTime += static_cast<int>(Seconds() - start);
  return object;
}

int PrepareImageForSending(std::unique_ptr<DICOMDataObject>& object, const DICOMObject* request,
                           ExtendedPDU_Service* association) {
  int result = 1;
  if (const VR* limit = request ? request->GetVR(tagx::DownsizeLimit) : nullptr) {
    DICOMDataObject asked;  // the downsizing reads only the limit of the request
    asked.Push(VR::Copy(limit->Group, limit->Element, limit->bytes(), limit->TypeCode));
    if (codec::NeedsDownsize(*object, &asked, 0)) {
      int changed = 0;
      (void)codec::DecompressImage(object, changed);
      if (!object || !codec::DownsizeImage(*object, &asked, 0)) result = 0;
    }
  }
  if (!object) return 0;
  // The RetrieveResult converters run whatever the downsizing did, so that
  // no request element can pass an image around them.
  RunConverter(const_cast<DICOMObject*>(request), object.get(), converter::kRetrieveResult,
               Destination(request), association);
  return result;
}

int ProcessRATData(ReadAheadState& st, int limit) {
  ExtendedPDU_Service association;
  association.AttachRTC(&GlobalDictionary, false);
  std::unique_lock<std::mutex> hold(st.lock);
  if (st.loaded >= limit) return 0;
  const long long count = static_cast<long long>(st.slots.size());
  // One pass; `step` +1 from the front, -1 from the back. False ends the call.
  auto pass = [&](long long first, long long step) {
    for (long long i = first; i >= 0 && i < count; i += step) {
      ReadAheadSlot& slot = st.slots[static_cast<size_t>(i)];
      if (slot.state != SlotWaiting) continue;
      slot.state = SlotLoading;
      std::string full = slot.located;
      if (full.empty()) {
        const std::string joined = tarvo::StoredFilePath(slot.device_name, slot.object_file);
        std::error_code error;
        // Objects arrive by rename, so a file that exists is complete.
        if (!joined.empty() && std::filesystem::is_regular_file(joined, error)) full = joined;
      }
      if (full.empty() || st.abort) {
        slot.state = SlotWaiting;
        return false;
      }
      hold.unlock();
      auto object = LoadSlot(full, st, association);
      hold.lock();
      if (!object || st.abort) {
        slot.state = SlotWaiting;
        return false;
      }
      slot.full_name = full;
      slot.object = std::move(object);
      slot.state = SlotLoaded;
      ++st.loaded;
      st.changed.notify_all();
      query_log::Debug("ProcessRATData: overlap read > %04d\n", static_cast<int>(i));
      if (st.loaded >= limit) return false;
    }
    return true;
  };
  pass(0, 1);
  if (!st.abort && st.loaded < limit + 1) pass(count - 1, -1);
  return st.loaded;
}

}  // namespace tarvo
