// The retrieve sender and its read-ahead thread.
//
// For a C-MOVE or C-GET the retrieve step asks for the listed images one at a
// time (RetrieveOnWorker, once per list position, in list order). On the
// first image a read-ahead thread starts: it locates every file, fetches the
// images missing here from the virtual servers, and loads and prepares the
// images a few ahead of the sender. The sender takes each image as it becomes
// ready; a slow receiver therefore holds only the read-ahead depth in memory.
// Without read-ahead (EnableReadAheadThread 0, the non-threaded mode, or a
// thread that cannot start) each image is loaded by the sender itself.
//
// Every slot is given out exactly once. When objects from a virtual server
// arrive last-first, the sender may take the list from its end ("taken from
// back") and the thread then loads from the end too.
//
// One ReadAheadState per association. The association stops the thread
// (ReleaseReadAheadState) before each new command and at its end; the sender stops it
// after the last image. Stopping sets abort, wakes the thread and joins it,
// so no table is released while the thread still uses it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dicomlib/data/object.h"

namespace tarvo {

class ExtendedPDU_Service;

enum SlotState : int {
  SlotWaiting = 0,
  SlotUnreadable = 1,
  SlotLoaded = 2,
  SlotGivenOut = 3,
  SlotLoading = 4,
};

struct ReadAheadSlot {
  std::string sop_uid, study_uid, series_uid, patient_id;
  std::string object_file, device_name, sop_class;
  std::string located;    // full name found at the start; empty: missing here
  std::string full_name;  // name the object was read from
  std::unique_ptr<DICOMDataObject> object;
  SlotState state = SlotWaiting;
};

// The storage object of the C-STORE sub-operations: the SOP class of the
// image handed out last.
struct RetrieveStorage {
  std::string sop_class_uid;
};

class ReadAheadState {
 public:
  ReadAheadState() = default;
  ~ReadAheadState();
  ReadAheadState(const ReadAheadState&) = delete;
  ReadAheadState& operator=(const ReadAheadState&) = delete;

  // Guards every field below.
  std::mutex lock;
  std::condition_variable changed;

  std::vector<ReadAheadSlot> slots;
  int size_limit = -1;
  std::unique_ptr<DICOMDataObject> request_copy;
  bool busy = false;     // a thread belongs to the state
  bool abort = false;    // asks the thread to stop
  bool aborted = false;  // the thread stopped because of abort
  int missing = 0;
  int depth = 5;
  int overlap = 0;
  bool taken_from_back = false;
  int loaded = 0;    // slots in SlotLoaded
  size_t front = 0;  // lowest slot not yet given out
  size_t back = 0;   // one past the highest slot not yet given out
  std::thread thread;
};

// Stops a running thread (abort, wake, join) and releases the tables and the
// objects still loaded. The flags aborted and busy are left clear.
void ReleaseReadAheadState(ReadAheadState& state);
// What the association does after reading a command: a fresh start.
void ResetReadAheadFlags(ReadAheadState& state);

// The image at position `k` of `list` (the search results of the retrieve),
// loaded and prepared, with `storage` naming its SOP class. 1 with `out` set;
// 0 when there is nothing to send for it.
int RetrieveOnWorker(size_t k, std::unique_ptr<DICOMDataObject>& out, RetrieveStorage& storage,
                     DICOMCommandObject& request,
                     std::vector<std::unique_ptr<DICOMDataObject>>& list, ReadAheadState& state);

// --- Preparing an image -------------------------------------------------

// Reads a located file: a headerless ".v2" file (any case, unless NoDicomCheck)
// with pixel data beyond `size_limit` left out, else a Part-10 file.
std::unique_ptr<DICOMDataObject> LoadFileForSending(const std::string& full_name, int size_limit);

// Downsizes on request (9999,0200) and runs the RetrieveResult converters with
// the move destination as station name. The converters always run, also when
// the downsizing was refused. 0 when downsizing failed, else 1.
int PrepareImageForSending(std::unique_ptr<DICOMDataObject>& object, const DICOMObject* request,
                           ExtendedPDU_Service* association);

// While a virtual server sends, loads the slots whose files have arrived: a
// run from the front and a run from the back, until `limit` slots are
// loaded. The number of loaded slots.
int ProcessRATData(ReadAheadState& state, int limit);

// Moves the missing images of the state here from virtual server `n`, in
// batches of at most 64 per series. 1 when nothing is missing any more.
int FetchFromVirtualServer(ReadAheadState& state, int n);

// Whether a device name marks an entry that a virtual-server query made without a file: a MAG
// device, a point and the server's number, as in MAG0.3 or MAG10.12 (not MAG0.Archiving, nor
// a disc of a jukebox such as JUKEBOX0.3).
bool IsVirtualEntryDevice(std::string_view device);

// Whether the read-ahead thread may be used (EnableReadAheadThread and not
// the non-threaded mode). The non-threaded flag is set by the server.
void SetNonThreadedMode(bool on);

}  // namespace tarvo
