#include "runtime/log_dump.h"

#include <string>
#include <string_view>

#include "dicomlib/data/dump.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace tarvo {

void LogDump(LogSink& sink, const DICOMObject& object) {
  if (!sink.IsOn()) return;
  std::string text;
  DumpDICOMObject(object, &text);
  text::ForEachLine(text, [&sink](std::string_view line) { sink.Write(line); });
}

}  // namespace tarvo
