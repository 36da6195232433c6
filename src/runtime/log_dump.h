// An object's dump on a log, one line at a time: the dump writes every value on its element's
// line (its line breaks escaped), so each line is the program's own.
#pragma once

namespace tarvo {

class DICOMObject;
class LogSink;

// Writes the dump of `object` to `sink` when the sink is on.
void LogDump(LogSink& sink, const DICOMObject& object);

}  // namespace tarvo
