// What query and retrieve needs from components that sit above it or beside
// it and are installed at start-up (server wiring). Every member has a
// default that means "nothing configured", so the component works, and is
// tested, on its own:
//   converters: no converter applies (status 0);
//   Kodak patient-ID fix: nothing changed;
//   prefetch: nothing queued;
//   Lua: no result;
//   kept database connections: none.
//
// Threads: install before the first association; the members are then
// called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/database.h"
#include "dicomlib/data/object.h"

namespace tarvo {

class ExtendedPDU_Service;

// Converter numbers (family times 100).
namespace converter {
inline constexpr int kQuery = 1000;
inline constexpr int kWorkListQuery = 1100;
inline constexpr int kRetrieve = 1200;
inline constexpr int kRetrieveResult = 1300;
inline constexpr int kQueryResult = 1500;
inline constexpr int kModalityWorkListQueryResult = 1600;
inline constexpr int kVirtualServerQuery = 2300;
inline constexpr int kVirtualServerQueryResult = 2400;
// Statuses acted on here.
inline constexpr int kNoConverter = 0;
inline constexpr int kDestroy = 2;
}  // namespace converter

struct QueryUpcalls {
  // Runs the converters of `number` on `data` (which they may change):
  // converter::kNoConverter when none applies, else the run's status.
  // `station` stands in for the object's station name (a retrieve's
  // destination); `association` feeds the AE-title filters and scripts.
  std::function<int(DICOMObject* command, DICOMDataObject* data, int number,
                    std::string_view station, ExtendedPDU_Service* association)>
      execute_converter;
  // Whether any converter of `number` is configured (whatever its filters).
  std::function<bool(int number)> converter_configured;
  // direction 1: to the vendor's form, 0: back.
  std::function<void(DICOMDataObject& object, int direction)> fix_kodak_patient_id;
  // retrieve 0: from a C-FIND search, 1: from a retrieve search.
  std::function<void(const DICOMDataObject& identifier, int retrieve)> queue_prefetch;
  // Runs a Lua chunk in the association's state with `data` as the object;
  // its string result.
  std::function<std::optional<std::string>(ExtendedPDU_Service* association, std::string_view chunk,
                                           DICOMDataObject* data)>
      run_lua;

  // An open connection that the server keeps between uses, lent for one query or look-up
  // (null: none kept, the caller opens its own), and the call that gives one back when the
  // caller is done. Default: nothing kept, and a connection is closed when done.
  std::function<std::unique_ptr<Database>()> lend_kept_database;
  std::function<void(std::unique_ptr<Database>)> give_back_database;
};

// Replaces the installed calls; members left empty keep their defaults.
void SetQueryUpcalls(QueryUpcalls upcalls);
// The installed calls; the version taken stays valid however long it is held.
std::shared_ptr<const QueryUpcalls> Upcalls();

// The calls with their defaults applied.
int RunConverter(DICOMObject* command, DICOMDataObject* data, int number, std::string_view station,
                 ExtendedPDU_Service* association);
bool ConverterConfigured(int number);
void FixKodakPatientID(DICOMDataObject& object, int direction);
void QueuePrefetch(const DICOMDataObject& identifier, int retrieve);

}  // namespace tarvo
