// The toolkit's one reporting path.
//
// Every toolkit failure is reported where it happens with a level (1 out of memory,
// 2 malformed or undecodable data, 3 protocol, link and repair detail, 4 association
// refusals and empty negotiations), a printf format that is a constant of the toolkit
// and at most one unsigned 32-bit value. Outside text never becomes a format: report
// it with DicomErrorText.
//
// The hook is process-wide and atomic: any thread may report or install at any time.
// A thread may suspend the hook for itself only (ScopedDicomErrorSuspension); reports
// on that thread then behave as if no hook were installed, other threads are not
// affected. Decoders are strict when a hook receives their report (DicomError returns
// 1) and lenient otherwise.
#ifndef TARVO_DICOMLIB_DATA_ERROR_H_
#define TARVO_DICOMLIB_DATA_ERROR_H_

#include <cstdint>
#include <string_view>

namespace tarvo {

// A hook receives the level, the format and the one value, unformatted. It may be
// called from any thread at once.
using DicomErrorHandler = void (*)(uint32_t level, const char* format, uint32_t value);

// Calls the hook and returns 1; without one (or while suspended on this thread)
// prints "DICOM ERROR " and the formatted text on standard output and returns 0.
// The format holds at most one conversion, of an int-sized value. Never fails.
int DicomError(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reports a text that may hold outside data (a '%' in it is printed as it stands).
int DicomErrorText(uint32_t level, std::string_view text);

// Installs `hook` as the one process-wide hook, replacing the previous one; null
// restores printing on standard output. Returns the previous hook.
DicomErrorHandler SetDicomErrorHandler(DicomErrorHandler hook);

// The hook in force for this thread (null when none or suspended here).
DicomErrorHandler CurrentDicomErrorHandler();

// While alive, reports on the constructing thread bypass the hook; nests. Destroy it
// on the thread that made it.
class ScopedDicomErrorSuspension {
 public:
  ScopedDicomErrorSuspension();
  ~ScopedDicomErrorSuspension();
  ScopedDicomErrorSuspension(const ScopedDicomErrorSuspension&) = delete;
  ScopedDicomErrorSuspension& operator=(const ScopedDicomErrorSuspension&) = delete;
};

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_ERROR_H_
