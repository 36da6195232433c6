#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps `pid` on a small background thread once it ends.
void ReapInBackground(int pid) {
  const bool started = StartDetachedThread(
      [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      },
      std::size_t{64} << 10);
  (void)started;  // without a thread the child stays a zombie until we exit
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Process::Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Detach();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Process::~Process() { Detach(); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const bool forever = timeout.count() < 0;
  const std::uint64_t deadline = TickCountMs() + (forever ? 0 : timeout.count());
  // A pid descriptor lets us sleep in poll() until the child ends.
  UniqueFd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, forever ? 0 : WNOHANG);
    if (result == pid_) {
      pid_ = -1;
      return ExitCodeOf(status);
    }
    if (result < 0 && errno != EINTR) {
      pid_ = -1;  // not our child any more (someone else reaped it)
      return std::nullopt;
    }
    if (result < 0) continue;
    const std::uint64_t now = TickCountMs();
    if (now >= deadline) return std::nullopt;
    const int wait_ms = static_cast<int>(std::min<std::uint64_t>(deadline - now, 1u << 30));
    if (pid_fd) {
      pollfd entry{pid_fd.get(), POLLIN, 0};
      ::poll(&entry, 1, wait_ms);
    } else {
      Sleep(std::chrono::milliseconds(std::min(wait_ms, 10)));
    }
  }
}

bool Process::Terminate() { return pid_ > 0 && ::kill(pid_, SIGTERM) == 0; }

bool Process::Kill() { return pid_ > 0 && ::kill(pid_, SIGKILL) == 0; }

void Process::Detach() {
  if (pid_ > 0) ReapInBackground(std::exchange(pid_, -1));
}

namespace {

// Starts `argv` with `options`; `input` / `output`, when not -1, become its standard input /
// output (standard error then still goes to the output file, if any).
std::optional<Process> Spawn(const std::vector<std::string>& argv, const ProcessOptions& options,
                             int input, int output) {
  if (argv.empty() || argv.front().empty()) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  FileActions actions;
  if (input >= 0)
    ::posix_spawn_file_actions_adddup2(actions.get(), input, STDIN_FILENO);
  else if (!options.inherit_input)
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!options.output_file.empty()) {
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, options.output_file.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (output < 0) ::posix_spawn_file_actions_adddup2(actions.get(), STDERR_FILENO, STDOUT_FILENO);
  }
  if (output >= 0) ::posix_spawn_file_actions_adddup2(actions.get(), output, STDOUT_FILENO);
  // dup2 onto itself clears close-on-exec in the child only.
  for (const int fd : options.inherited_descriptors)
    ::posix_spawn_file_actions_adddup2(actions.get(), fd, fd);
  if (!options.working_folder.empty())
    ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_folder.c_str());

  // The child starts with default signal handling and an empty signal mask.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int result =
      ::posix_spawnp(&pid, arguments[0], actions.get(), &attributes, arguments.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    errno = result;
    return std::nullopt;
  }
  return Process(pid);
}

// Puts the file-size limit on a program just started; false (the program is then ended) when
// it cannot be put.
bool LimitFileSize(Process& process, std::uint64_t bytes) {
  const rlimit size{bytes, bytes};
  const rlimit no_core{0, 0};
  if (::prlimit(process.pid(), RLIMIT_FSIZE, &size, nullptr) == 0 &&
      ::prlimit(process.pid(), RLIMIT_CORE, &no_core, nullptr) == 0)
    return true;
  const int error = errno;
  process.Kill();
  (void)process.Wait(std::chrono::milliseconds(-1));
  errno = error;
  return false;
}

// Moves `fd` above the standard descriptors (close-on-exec), so that setting up a child's
// standard input, output and error never closes it first.
UniqueFd AboveStandard(int fd) {
  UniqueFd owned(fd);
  if (fd > STDERR_FILENO) return owned;
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// Ends a program that was started but is not wanted any more.
void EndAndReap(Process& process) {
  if (!process.running()) return;
  process.Kill();
  (void)process.Wait(std::chrono::milliseconds(-1));
}

}  // namespace

std::optional<Process> StartProcess(const std::vector<std::string>& argv,
                                    const ProcessOptions& options) {
  std::optional<Process> process = Spawn(argv, options, -1, -1);
  if (process && options.file_size_limit && !LimitFileSize(*process, *options.file_size_limit))
    return std::nullopt;
  return process;
}

std::optional<PipelineExit> Pipeline::Wait(std::chrono::milliseconds timeout) {
  const bool forever = timeout.count() < 0;
  const std::uint64_t deadline = TickCountMs() + (forever ? 0 : timeout.count());
  const auto left = [&] {
    if (forever) return std::chrono::milliseconds(-1);
    const std::uint64_t now = TickCountMs();
    return std::chrono::milliseconds(now >= deadline ? 0 : deadline - now);
  };
  // The first usually ends first; the second ends once it has read all that it wrote.
  const auto first = first_.Wait(left());
  const auto second = first ? second_.Wait(left()) : std::nullopt;
  if (first && second) return PipelineExit{*first, *second};
  EndAndReap(first_);
  EndAndReap(second_);
  return std::nullopt;
}

std::optional<Pipeline> StartPipeline(const std::vector<std::string>& first,
                                      const std::vector<std::string>& second,
                                      const ProcessOptions& options) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end = AboveStandard(ends[0]);
  UniqueFd write_end = AboveStandard(ends[1]);
  if (!read_end || !write_end) return std::nullopt;

  auto writer = Spawn(first, options, -1, write_end.get());
  if (!writer) return std::nullopt;
  ProcessOptions reader_options = options;
  reader_options.inherit_input = false;
  auto reader = Spawn(second, reader_options, read_end.get(), -1);
  if (!reader) {
    const int error = errno;
    EndAndReap(*writer);
    errno = error;
    return std::nullopt;
  }
  // Only the programs hold the pipe now: the reader sees its end when the writer ends, and
  // the writer gets EPIPE when the reader ends early.
  return Pipeline(std::move(*writer), std::move(*reader));
}

std::optional<PipelineExit> RunPipeline(const std::vector<std::string>& first,
                                        const std::vector<std::string>& second,
                                        std::chrono::milliseconds timeout,
                                        const ProcessOptions& options) {
  auto pipeline = StartPipeline(first, second, options);
  if (!pipeline) return std::nullopt;
  return pipeline->Wait(timeout);
}

bool StartDetachedProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  auto process = StartProcess(argv, options);
  if (!process) return false;
  process->Detach();
  return true;
}

std::optional<int> RunProcess(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout, const ProcessOptions& options) {
  auto process = StartProcess(argv, options);
  if (!process) return std::nullopt;
  if (auto code = process->Wait(timeout)) return code;
  process->Kill();
  (void)process->Wait(std::chrono::milliseconds(-1));
  return std::nullopt;
}

std::optional<int> RunShellCommand(std::string_view command, std::chrono::milliseconds timeout,
                                   const ProcessOptions& options) {
  return RunProcess({"/bin/sh", "-c", std::string(command)}, timeout, options);
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

bool ProcessMayRun(int pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

}  // namespace platform
