#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/env.h"
#include "platform/fifo.h"
#include "platform/file_identity.h"
#include "platform/socket.h"
#include "platform/try_send.h"
#include "runtime/log_target.h"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

std::span<const std::byte> AsBytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

class FileTarget : public LogTarget {
 public:
  explicit FileTarget(std::string path) : path_(std::move(path)) {}

  int Write(std::string_view line) override {
    if (!EnsureOpen()) return -1;
    if (!file_->Append(AsBytes(line))) {
      file_.reset();
      return -1;
    }
    return int(line.size());
  }

 private:
  // The file stays open while the name still leads to it; a moved or deleted log is made anew.
  bool EnsureOpen() {
    const auto now = platform::GetFileIdentity(path_);
    if (file_ && now && now->SameFile(identity_)) return true;
    file_ = platform::CurrentEnv().OpenForWriting(path_, platform::WriteMode::kAppend);
    if (!file_) return false;
    const auto opened = platform::GetFileIdentity(path_);
    if (opened) identity_ = *opened;
    return true;
  }

  std::string path_;
  std::unique_ptr<platform::WritableFile> file_;
  platform::FileIdentity identity_;
};

class StreamTarget : public LogTarget {
 public:
  explicit StreamTarget(std::FILE* stream) : stream_(stream) {}
  int Write(std::string_view line) override {
    const std::size_t written = std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
    return written == line.size() ? int(written) : -1;
  }

 private:
  std::FILE* stream_;
};

// Lines waiting for a slow reader, at most kLogBacklogBytes of them.
class Backlog {
 public:
  bool Add(std::string line) {
    if (bytes_ + line.size() > kLogBacklogBytes) return false;
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    return true;
  }
  bool empty() const { return lines_.empty(); }
  std::string& front() { return lines_.front(); }
  void pop_front() {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
  }
  // Drops `count` bytes sent from the front line.
  void Consume(std::size_t count) {
    bytes_ -= count;
    lines_.front().erase(0, count);
    if (lines_.front().empty()) lines_.pop_front();
  }
  void clear() {
    lines_.clear();
    bytes_ = 0;
  }

 private:
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
};

class FifoTarget : public LogTarget {
 public:
  explicit FifoTarget(std::string path) : path_(std::move(path)) {}

  int Write(std::string_view line) override {
    std::string message(line);
    message.push_back('\0');
    Flush();
    if (!backlog_.empty()) return backlog_.Add(std::move(message)) ? 1 : -1;
    if (!EnsureOpen()) return -1;
    if (fifo_->Write(message)) return 1;
    if (errno == EPIPE) return -1;  // the reader has gone: nobody to keep the line for
    // The reader is slow; keep the line for the next turn while there is room.
    return backlog_.Add(std::move(message)) ? 1 : -1;
  }

  void Flush() override {
    if (backlog_.empty()) return;
    if (!EnsureOpen()) {
      backlog_.clear();  // nobody reads: what waited is lost, as any line is without a reader
      return;
    }
    while (!backlog_.empty()) {
      if (!fifo_->Write(backlog_.front())) {
        if (errno == EPIPE) backlog_.clear();
        return;
      }
      backlog_.pop_front();
    }
  }

 private:
  // The writing end stays open once a reader was found: a reader that comes back later reads
  // from the same pipe, and closing it would end a reader that waits for the end of input.
  bool EnsureOpen() {
    if (!fifo_) fifo_ = platform::FifoWriter::Open(path_);
    return fifo_.has_value();
  }

  std::string path_;
  std::optional<platform::FifoWriter> fifo_;
  Backlog backlog_;
};

class UdpTarget : public LogTarget {
 public:
  explicit UdpTarget(platform::Socket socket) : socket_(std::move(socket)) {}

  int Write(std::string_view line) override {
    // One datagram per line; a full buffer or an unreachable peer drops it.
    return platform::TrySend(socket_, line) == static_cast<long long>(line.size()) ? 1 : -1;
  }

 private:
  platform::Socket socket_;
};

class TcpTarget : public LogTarget {
 public:
  explicit TcpTarget(platform::Socket socket) : socket_(std::move(socket)) {}

  int Write(std::string_view line) override {
    if (failed_) return -1;
    if (!backlog_.Add(std::string(line))) {
      Flush();
      return -1;
    }
    Flush();
    return failed_ ? -1 : 1;
  }

  void Flush() override {
    while (!failed_ && !backlog_.empty()) {
      const long long sent = platform::TrySend(socket_, backlog_.front());
      if (sent < 0) {
        failed_ = true;
        backlog_.clear();
        return;
      }
      if (sent == 0) return;  // the peer is slow: the rest waits for the next line
      backlog_.Consume(std::size_t(sent));
    }
  }

 private:
  platform::Socket socket_;
  Backlog backlog_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<LogTarget> MakeFileTarget(std::string path) {
  return std::make_unique<FileTarget>(std::move(path));
}

std::unique_ptr<LogTarget> MakeStreamTarget(std::FILE* stream) {
  return std::make_unique<StreamTarget>(stream);
}

std::unique_ptr<LogTarget> MakeFifoTarget(std::string path) {
  return std::make_unique<FifoTarget>(std::move(path));
}

std::unique_ptr<LogTarget> MakeUdpTarget(std::string_view host, std::string_view port) {
  auto socket = platform::OpenUdp(host, port);
  if (!socket) return nullptr;
  return std::make_unique<UdpTarget>(std::move(*socket));
}

std::unique_ptr<LogTarget> MakeTcpTarget(std::string_view host, std::string_view port) {
  auto socket = platform::ConnectTcp(host, port, 2000ms);
  if (!socket) return nullptr;
  return std::make_unique<TcpTarget>(std::move(*socket));
}

}  // namespace tarvo
