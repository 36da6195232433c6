// What the object files, the dump and element references need of the server.
//
// The toolkit knows no log files, no debug level and no archive: the server installs
// its own DataServices at start-up. Until then nothing is configured: log lines are
// dropped, the debug level is 0 and no stored image can be found.
//
// Threads: the installed services are called from any thread at once; installing is
// atomic, but the caller keeps the object alive for as long as it is installed.
#ifndef TARVO_DICOMLIB_DATA_DATA_SERVICES_H_
#define TARVO_DICOMLIB_DATA_DATA_SERVICES_H_

#include <memory>
#include <string_view>

namespace tarvo {

class DICOMDataObject;

enum class DataLogSink {
  kConsole,  // the server's main log
  kDebug,    // the debug log
};

class DataServices {
 public:
  virtual ~DataServices() = default;
  // Writes a piece of text (whole lines end in "\n") to one of the server's logs.
  virtual void Write(DataLogSink sink, std::string_view text) = 0;
  // The server's debug level; the dump without a file prints only above 0.
  virtual int DebugLevel() = 0;
  // The stored image that `reference` names (a patient ID, a colon and a SOP instance
  // UID), owned by the caller; null when it cannot be found or read.
  virtual std::unique_ptr<DICOMDataObject> LoadImageByReference(std::string_view reference) = 0;
};

// Installs `services` (not owned; null: nothing configured). Returns the previous ones.
DataServices* SetDataServices(DataServices* services);

// Formats and writes to `sink` when services are installed. The format is a constant.
void DataLogPrintf(DataLogSink sink, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The installed debug level, 0 when nothing is configured.
int DataDebugLevel();
// The installed look-up of stored images; null when nothing is configured.
std::unique_ptr<DICOMDataObject> LoadImageByReference(std::string_view reference);

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_DATA_SERVICES_H_
