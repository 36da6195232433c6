// Where a log sink's lines go. Internal to the log: sinks own one target at a time and call it
// under the sink's lock, so a target needs no lock of its own.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace tarvo {

class LogTarget {
 public:
  virtual ~LogTarget() = default;
  // Writes one whole line. Returns what LogSink::Printf reports for it (see log.h), or -1 when
  // the line was dropped.
  virtual int Write(std::string_view line) = 0;
  // Pushes out buffered lines without waiting.
  virtual void Flush() {}
};

// Appends each line to a file, creating it when missing. The file is held open between lines and
// opened again when the name no longer leads to it (moved, zipped or deleted).
std::unique_ptr<LogTarget> MakeFileTarget(std::string path);
// Each line to an open stream (flushed per line); the caller keeps the stream open.
std::unique_ptr<LogTarget> MakeStreamTarget(std::FILE* stream);
// Each line plus a zero byte to the FIFO at `path`; lines wait in a bounded backlog while the
// reader is slow, and are dropped while no reader is there or the backlog is full.
std::unique_ptr<LogTarget> MakeFifoTarget(std::string path);
// Null when the peer cannot be reached; `port` must already be a number.
std::unique_ptr<LogTarget> MakeUdpTarget(std::string_view host, std::string_view port);
std::unique_ptr<LogTarget> MakeTcpTarget(std::string_view host, std::string_view port);

// Most bytes a pipe or TCP target keeps waiting for a slow reader.
inline constexpr std::size_t kLogBacklogBytes = std::size_t{256} * 1024;

}  // namespace tarvo
