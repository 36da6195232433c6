#pragma once

// Starting other programs. A program is started from an argument vector and found on
// PATH; no shell sees the arguments. Two programs can be joined by a pipe the same way. Only
// RunShellCommand goes through /bin/sh, for the features whose job is to run a command line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct ProcessOptions {
  // Folder the program starts in; empty keeps ours.
  std::filesystem::path working_folder;
  // When set, standard output and standard error are appended to this file; otherwise
  // they are ours.
  std::filesystem::path output_file;
  // Standard input is /dev/null unless this is set.
  bool inherit_input = false;
  // Descriptors the program receives under the same numbers (a connection handed to a
  // child, say). All others are close-on-exec and stay behind.
  std::vector<int> inherited_descriptors;
  // When set, no file the program writes may grow past this many bytes (RLIMIT_FSIZE, and no
  // core file): a write beyond it ends the program with SIGXFSZ. The limit is put on the
  // program as soon as it has started, before it has had time to write much. (StartProcess and
  // the calls built on it; pipelines take no limit.)
  std::optional<std::uint64_t> file_size_limit;
};

// A started program. Destroying it without waiting leaves it running; it is reaped in the
// background when it ends, so no zombie stays behind.
class Process {
 public:
  Process() = default;
  explicit Process(int pid) : pid_(pid) {}
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  [[nodiscard]] int pid() const { return pid_; }
  [[nodiscard]] bool running() const { return pid_ > 0; }

  // Waits up to `timeout` (negative: forever) for the program to end. Its exit code, or
  // 128 + the signal number when a signal ended it; nullopt on time-out (still running).
  [[nodiscard]] std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Asks the program to end (SIGTERM) / ends it at once (SIGKILL). Wait() afterwards.
  bool Terminate();
  bool Kill();
  // Lets the program run on unattended.
  void Detach();

 private:
  int pid_ = -1;
};

// Starts `argv[0]` (searched on PATH) with the arguments. nullopt when it cannot start
// (no program, empty vector).
[[nodiscard]] std::optional<Process> StartProcess(const std::vector<std::string>& argv,
                                                  const ProcessOptions& options = {});

// Starts the program and leaves it to run. True when it started.
bool StartDetachedProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts the program and waits up to `timeout` for it. Its exit code; nullopt when it
// could not start or took too long (it is then killed).
[[nodiscard]] std::optional<int> RunProcess(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds timeout,
                                            const ProcessOptions& options = {});

// Two programs joined by a pipe: what the first writes on its standard output, the second
// reads on its standard input. Each is started from its own argument vector (no shell).
struct PipelineExit {
  int first = -1;
  int second = -1;
  [[nodiscard]] bool succeeded() const { return first == 0 && second == 0; }
};

class Pipeline {
 public:
  Pipeline(Process first, Process second) : first_(std::move(first)), second_(std::move(second)) {}

  // Waits up to `timeout` in all (negative: forever) for both programs to end. Their exit
  // codes (as Process::Wait gives them); nullopt on time-out, when both are ended (SIGKILL)
  // and reaped.
  [[nodiscard]] std::optional<PipelineExit> Wait(std::chrono::milliseconds timeout);

  [[nodiscard]] Process& first() { return first_; }
  [[nodiscard]] Process& second() { return second_; }

 private:
  Process first_;
  Process second_;
};

// Starts `first | second`. `options` hold for both: working folder; standard input of the
// first (/dev/null unless inherited); with an output file, the second's standard output and
// both programs' standard error are appended to it. nullopt when either program cannot start
// (the other is then ended and reaped).
[[nodiscard]] std::optional<Pipeline> StartPipeline(const std::vector<std::string>& first,
                                                    const std::vector<std::string>& second,
                                                    const ProcessOptions& options = {});

// Starts `first | second` and waits up to `timeout` for both. nullopt when either could not
// start or they took too long (both are then killed).
[[nodiscard]] std::optional<PipelineExit> RunPipeline(const std::vector<std::string>& first,
                                                      const std::vector<std::string>& second,
                                                      std::chrono::milliseconds timeout,
                                                      const ProcessOptions& options = {});

// Runs `command` through /bin/sh -c: only for features whose job is to run a command line
// given by the operator. The same results as RunProcess.
[[nodiscard]] std::optional<int> RunShellCommand(std::string_view command,
                                                 std::chrono::milliseconds timeout,
                                                 const ProcessOptions& options = {});

// This process's id.
[[nodiscard]] int CurrentProcessId();
// Whether a process of this id may still run: false only when the system says there is none
// (a process of another user counts as running).
[[nodiscard]] bool ProcessMayRun(int pid);

}  // namespace platform
