#include "runtime/log.h"

#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "platform/socket.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log_format.h"
#include "runtime/log_target.h"
#include "runtime/settings.h"

namespace tarvo {

namespace {

// Storage for an object that is built before main and never destroyed: threads may still log
// while the process exits.
template <typename T>
union Immortal {
  constexpr Immortal() : value() {}
  ~Immortal() {}
  T value;
};

constinit Immortal<LogSink> g_debug;
constinit Immortal<LogSink> g_console;
constinit Immortal<LogSink> g_update;
constinit Immortal<LogSink> g_user;
constinit Immortal<LogSink> g_trouble;
constinit Immortal<LogSink> g_progress;

std::atomic<bool> g_utility_echo{false};
thread_local TroubleLines* t_trouble_lines = nullptr;

bool ConsoleOrDebug(const LogSink* sink) {
  return sink == &g_console.value || sink == &g_debug.value;
}

// True when the "***" lines of `sink` go to standard error too (a one-shot utility).
bool Echoes(const LogSink* sink) {
  return g_utility_echo.load(std::memory_order_relaxed) && ConsoleOrDebug(sink);
}

// True when a line for `sink` must be looked at although the sink may be off.
bool Examined(const LogSink* sink) {
  return Echoes(sink) || (t_trouble_lines != nullptr && ConsoleOrDebug(sink));
}

std::string TimeStampText() {
  const std::tm t = platform::LocalTimeNow();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return stamp;
}

// "\\.\pipe\NAME" (any host part) is the FIFO NAME in BaseDir; a name with a separator is a path.
std::string FifoPath(std::string_view name) {
  constexpr std::string_view kPipeFolder = "\\pipe\\";
  if (name.starts_with("\\\\")) {
    const auto pipe = name.find(kPipeFolder, 2);
    if (pipe != std::string_view::npos) {
      return BaseDir() + std::string(name.substr(pipe + kPipeFolder.size()));
    }
  }
  return InBaseDir(name);
}

// The port as a number text: a non-zero number (modulo 65536) or a known service name.
std::optional<std::string> PortNumber(std::string_view port) {
  const int number = IniNumber(port) % 65536;
  if (number != 0) return std::to_string(number < 0 ? number + 65536 : number);
  if (const auto service = platform::LookUpService(port); service && *service != 0) {
    return std::to_string(*service);
  }
  std::fputs("Could not resolve port\n", stderr);
  return std::nullopt;
}

}  // namespace

std::string LogText(std::string_view outside) { return EscapeControlBytes(outside); }

LogSink& DebugSink = g_debug.value;
LogSink& ConsoleSink = g_console.value;
LogSink& UpdateSink = g_update.value;
LogSink& UserLogSink = g_user.value;
LogSink& TroubleLogSink = g_trouble.value;
LogSink& ProgressSink = g_progress.value;

LogSink::~LogSink() = default;

void LogSink::Install(std::unique_ptr<LogTarget> target, bool prefix) {
  std::unique_ptr<LogTarget> old;
  {
    std::lock_guard lock(lock_);
    old = std::move(target_);
    target_ = std::move(target);
    if (prefix) name_prefix_.store(true, std::memory_order_relaxed);
    on_.store(target_ != nullptr, std::memory_order_relaxed);
  }
  if (old) old->Flush();  // outside the lock; closes when `old` goes
}

void LogSink::Close() { Install(nullptr, false); }

// A new target replaces the old one in one step, so writers on other threads lose no line.
void LogSink::OnFile(std::string_view file) {
  Install(file.empty() ? nullptr : MakeFileTarget(NativePath(file)), false);
}

void LogSink::OnStdout() { OnStream(stdout); }

void LogSink::OnStream(std::FILE* stream) { Install(MakeStreamTarget(stream), false); }

void LogSink::OnPipe(std::string_view name) { Install(MakeFifoTarget(FifoPath(name)), true); }

namespace {

// Resolves the port, makes the target with `make` and reports a failure on standard error.
template <typename Make>
std::unique_ptr<LogTarget> SocketTarget(std::string_view host, std::string_view port, Make make,
                                        const char* failure) {
  const auto number = PortNumber(port);
  auto target = number ? make(host, *number) : nullptr;
  if (!target) std::fputs(failure, stderr);
  return target;
}

}  // namespace

bool LogSink::OnUDP(std::string_view host, std::string_view port) {
  auto target = SocketTarget(host, port, MakeUdpTarget, "FAILED TO BIND UDP CLIENT\n");
  const bool made = target != nullptr;
  Install(std::move(target), made);  // a failure leaves the sink off
  return made;
}

bool LogSink::OnTCP(std::string_view host, std::string_view port) {
  auto target = SocketTarget(host, port, MakeTcpTarget, "FAILED TO BIND TCP CLIENT\n");
  const bool made = target != nullptr;
  Install(std::move(target), made);
  return made;
}

TroubleLines::TroubleLines() : outer_(t_trouble_lines) { t_trouble_lines = this; }

TroubleLines::~TroubleLines() { t_trouble_lines = outer_; }

void TroubleLines::Add(std::string_view text) {
  // The first lines say why; a command that goes on failing adds nothing more to read.
  constexpr std::size_t kMost = 4000;
  if (text_.size() < kMost) text_.append(text.substr(0, kMost - text_.size()));
  if (!text_.empty() && text_.back() != '\n') text_.push_back('\n');
}

void SetUtilityErrorEcho(bool on) { g_utility_echo.store(on, std::memory_order_relaxed); }

int LogSink::Printf(const char* format, ...) {
  if (!IsOn() && !Examined(this)) return 0;
  va_list args;
  va_start(args, format);
  const int result = VPrintf(format, args);
  va_end(args);
  return result;
}

int LogSink::VPrintf(const char* format, va_list args) {
  if (!IsOn() && !Examined(this)) return 0;
  return Emit(FormatLogText(format, args));
}

int LogSink::Write(std::string_view text) {
  if (!IsOn() && !Examined(this)) return 0;
  return Emit(LogLineText(text));
}

int LogSink::Emit(std::string_view text) {
  std::string line;
  if (NamePrefix()) line = "[" + CurrentSettings()->PACSName + "] ";
  if (TimeStamp()) line += TimeStampText();
  line.append(text);

  if (this != &TroubleLogSink && text.find("***") != std::string_view::npos) {
    if (t_trouble_lines && ConsoleOrDebug(this)) t_trouble_lines->Add(text);
    // A collector alone does not put the lines of a sink that is off into the trouble log.
    if ((IsOn() || Echoes(this)) && TroubleLogSink.IsOn())
      TroubleLogSink.Emit(text);  // already made safe here
    if (Echoes(this)) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }
  }

  std::lock_guard lock(lock_);
  if (!target_) return 0;
  const int result = target_->Write(line);
  if (result < 0) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  return result;
}

void FlushLogSinks() {
  for (LogSink* sink :
       {&DebugSink, &ConsoleSink, &UpdateSink, &UserLogSink, &TroubleLogSink, &ProgressSink}) {
    sink->Flush();
  }
}

void LogSink::Flush() {
  std::lock_guard lock(lock_);
  if (target_) target_->Flush();
}

}  // namespace tarvo
