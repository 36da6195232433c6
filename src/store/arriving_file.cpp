#include "store/arriving_file.h"

#include <signal.h>

#include <cerrno>
#include <string_view>

#include "devices/device_dir.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/pdu_service.h"
#include "platform/env.h"
#include "platform/files.h"

namespace tarvo {

namespace {

std::string RawValue(const DICOMCommandObject& command, Tag t) {
  const VR* vr = command.GetVR(t);
  if (!vr) return {};
  const auto bytes = vr->bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::span<const std::byte> AsBytes(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace

ArrivingFile::ArrivingFile(std::filesystem::path folder, const DICOMCommandObject& command,
                           PDU_Service& association)
    : folder_(std::move(folder)),
      sop_class_(RawValue(command, tag::AffectedSOPClassUID)),
      sop_instance_(RawValue(command, tag::AffectedSOPInstanceUID)),
      association_(association) {}

ArrivingFile::~ArrivingFile() { Drop(); }

void ArrivingFile::Drop() {
  failed_ = true;
  if (file_) (void)file_->Close();
  file_.reset();
  if (!temporary_.empty()) (void)platform::CurrentEnv().RemoveFile(temporary_);
  temporary_.clear();
}

bool ArrivingFile::Start(std::uint8_t context) {
  started_ = true;
  UID syntax;
  if (sop_class_.empty() || sop_instance_.empty() ||
      !GetAcceptedPresentationContext(association_, context, syntax))
    return false;
  EncodedDICOMFile start;
  if (!EncodeFileStart(association_, AsBytes(sop_class_), AsBytes(sop_instance_), syntax.view(),
                       start))
    return false;
  platform::Env& env = platform::CurrentEnv();
  for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
    temporary_ = platform::TemporaryNameFor(folder_ / "arriving");
    file_ = env.OpenForWriting(temporary_, platform::WriteMode::kCreateNew);
    if (!file_ && errno != EEXIST) break;
  }
  if (!file_) {
    temporary_.clear();
    return false;
  }
  return file_->AppendGathered(start.parts);
}

void ArrivingFile::Arrived(std::uint8_t context, std::span<const std::uint8_t> bytes) {
  if (failed_) return;
  if (!held_first_) {
    // An object that comes in one fragment has arrived whole at once: there is nothing to
    // write ahead of it, and it is written as any other.
    first_.assign(bytes.begin(), bytes.end());
    held_first_ = true;
    return;
  }
  if (!started_) {
    const bool begun = Start(context) && file_->Append(std::as_bytes(std::span(first_)));
    first_.clear();
    first_.shrink_to_fit();
    if (!begun) {
      Drop();
      return;
    }
  }
  if (!file_->Append(std::as_bytes(bytes))) Drop();
}

std::optional<std::filesystem::path> ArrivingFile::TakeIfHolds(
    const EncodedDICOMFile& encoded, const std::filesystem::path& target) {
  if (failed_ || !file_) {
    Drop();
    return std::nullopt;
  }
  const bool closed = file_->Close();
  file_.reset();
  if (!closed || !SameFileSystem(folder_.string(), target.parent_path().string()) ||
      !platform::FileHoldsParts(temporary_, encoded.parts).value_or(false)) {
    Drop();
    return std::nullopt;
  }
  std::filesystem::path taken;
  taken.swap(temporary_);
  failed_ = true;  // nothing more is written to it
  return taken;
}

int RemoveStaleArrivals(const std::filesystem::path& folder) {
  const auto entries = platform::ListFolder(folder);
  if (!entries) return 0;
  int removed = 0;
  for (const platform::FolderEntry& entry : *entries) {
    // arriving.PID_N.tmp
    const std::string& name = entry.name;
    constexpr std::string_view kStart = "arriving.", kEnd = ".tmp";
    if (entry.is_folder || !name.starts_with(kStart) || !name.ends_with(kEnd)) continue;
    const std::string id = name.substr(kStart.size(), name.find('_') - kStart.size());
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 9)
      continue;
    const auto pid = static_cast<pid_t>(std::stol(id));
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    if (platform::CurrentEnv().RemoveFile(folder / name)) ++removed;
  }
  return removed;
}

}  // namespace tarvo
