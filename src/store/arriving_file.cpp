/*
 * Fragments come in through Arrived, which holds the first in memory and opens a temporary only
 * when a second one follows. A single-fragment object goes through WriteAhead instead, whose work
 * runs on the FileWriter and keeps its bytes in memory for a later comparison. Both paths end in
 * TakeIfHolds, which gives up ownership of the temporary or removes it. Any failure goes through
 * Drop, which sets failed_, so later calls do nothing and the store falls back to its own writing.
 */
#include "store/arriving_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "devices/device_dir.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/pdu_service.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "store/file_writer.h"

namespace tarvo {

namespace {

// The bytes are taken as they stand in the command, padding included. An absent element gives an
// empty string, which Start and WriteAhead refuse.
std::string RawValue(const DICOMCommandObject& command, Tag t) {
  const VR* vr = command.GetVR(t);
  if (!vr) return {};
  const auto bytes = vr->bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::span<const std::byte> AsBytes(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Whether two runs of parts hold the same bytes, however they are cut.
bool SameBytes(std::span<const platform::ByteSpan> a, std::span<const platform::ByteSpan> b) {
  // ia and ib are the current parts, oa and ob the offsets within them. Parts of 3 and 5 bytes
  // against 4 and 4 are compared in runs of 3, 1 and 4.
  std::size_t ia = 0, ib = 0, oa = 0, ob = 0;
  while (true) {
    while (ia < a.size() && oa == a[ia].size()) ++ia, oa = 0;
    while (ib < b.size() && ob == b[ib].size()) ++ib, ob = 0;
    // Used-up and empty parts were skipped just above, so trailing empty parts make no difference;
    // the runs are equal only if both end together.
    if (ia == a.size() || ib == b.size()) return ia == a.size() && ib == b.size();
    const std::size_t n = std::min(a[ia].size() - oa, b[ib].size() - ob);
    if (std::memcmp(a[ia].data() + oa, b[ib].data() + ob, n) != 0) return false;
    oa += n;
    ob += n;
  }
}

}  // namespace

ArrivingFile::ArrivingFile(std::filesystem::path folder, const DICOMCommandObject& command,
                           PDU_Service& association)
    : folder_(std::move(folder)),
      sop_class_(RawValue(command, tag::AffectedSOPClassUID)),
      sop_instance_(RawValue(command, tag::AffectedSOPInstanceUID)),
      association_(association) {}

ArrivingFile::~ArrivingFile() {
  // The work handed to the writer uses this object's members, so it must have ended before they
  // are dropped and destroyed.
  if (writer_) (void)writer_->Wait();
  Drop();
}

// May be called repeatedly: temporary_ is cleared after the removal, and a file that TakeIfHolds
// handed over is no longer named there, so it survives the destructor.
void ArrivingFile::Drop() {
  failed_ = true;
  if (file_) (void)file_->Close();
  file_.reset();
  if (!temporary_.empty()) (void)platform::CurrentEnv().RemoveFile(temporary_);
  temporary_.clear();
}

bool ArrivingFile::Open() {
  platform::Env& env = platform::CurrentEnv();
  // Only a name that already exists is worth another try; any other error ends the loop.
  // kCreateNew keeps a file of the same name from being overwritten.
  for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
    temporary_ = platform::TemporaryNameFor(folder_ / "arriving");
    file_ = env.OpenForWriting(temporary_, platform::WriteMode::kCreateNew);
    if (!file_ && errno != EEXIST) break;
  }
  // Without this, Drop would remove a file that this object did not create.
  if (!file_) temporary_.clear();
  return file_ != nullptr;
}

bool ArrivingFile::Start(std::uint8_t context) {
  started_ = true;
  UID syntax;
  if (sop_class_.empty() || sop_instance_.empty() ||
      !GetAcceptedPresentationContext(association_, context, syntax))
    return false;
  // The start is encoded before Open, so a failed encoding creates no file.
  EncodedDICOMFile start;
  return EncodeFileStart(association_, AsBytes(sop_class_), AsBytes(sop_instance_), syntax.view(),
                         start) &&
         Open() && file_->AppendGathered(start.parts);
}

bool ArrivingFile::WriteAhead(FileWriter& writer) {
  // started_ is set once a second fragment came or this was called before; either way the first
  // fragment is no longer free to be written here.
  if (failed_ || started_ || !held_first_) return false;
  started_ = true;
  UID accepted;
  if (sop_class_.empty() || sop_instance_.empty() ||
      !GetAcceptedPresentationContext(association_, first_context_, accepted)) {
    Drop();
    return false;
  }
  // The helper encodes the start with a codec of its own: the association's stays with its
  // thread.
  const bool handed = writer.Start([this, syntax = std::string(accepted.view())] {
    PDU_Service codec;
    codec.AttachRTC(&GlobalDictionary, false);
    ahead_ = std::make_unique<EncodedDICOMFile>();
    if (!EncodeFileStart(codec, AsBytes(sop_class_), AsBytes(sop_instance_), syntax, *ahead_) ||
        !Open() || !file_->AppendGathered(ahead_->parts) ||
        !file_->Append(std::as_bytes(std::span(first_))) || !file_->Close()) {
      Drop();
      return false;
    }
    // first_ and ahead_ stay filled after the file is closed, because TakeIfHolds compares them
    // instead of reading the file back.
    file_.reset();
    written_ahead_ = true;
    return true;
  });
  if (!handed) {
    Drop();
    return false;
  }
  // Set only once the work was accepted; the destructor waits on the writer only then.
  writer_ = &writer;
  return true;
}

void ArrivingFile::Arrived(std::uint8_t context, std::span<const std::uint8_t> bytes) {
  if (failed_) return;
  if (!held_first_) {
    // An object that comes in one fragment has arrived whole at once: there is nothing to
    // write ahead of it, and it is written as any other.
    first_.assign(bytes.begin(), bytes.end());
    first_context_ = context;
    held_first_ = true;
    return;
  }
  if (!started_) {
    // The second fragment triggers the start: header, held first fragment, then this one, in the
    // order of arrival. The held copy is then freed, as the file has it.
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
  // Neither flag is set when a single fragment was held and never written ahead; there is no
  // temporary to offer then.
  if (failed_ || !(file_ || written_ahead_)) {
    Drop();
    return std::nullopt;
  }
  bool holds = false;
  if (written_ahead_) {
    // Written from memory: what it holds is compared there.
    const platform::ByteSpan fragment = std::as_bytes(std::span(first_));
    std::vector<platform::ByteSpan> written(ahead_->parts);
    written.push_back(fragment);
    holds = SameFileSystem(folder_.string(), target.parent_path().string()) &&
            SameBytes(written, encoded.parts);
  } else {
    // Closed before it is read back, and a failed close counts as a mismatch, as does a file that
    // cannot be compared.
    const bool closed = file_->Close();
    file_.reset();
    holds = closed && SameFileSystem(folder_.string(), target.parent_path().string()) &&
            platform::FileHoldsParts(temporary_, encoded.parts).value_or(false);
  }
  if (!holds) {
    Drop();
    return std::nullopt;
  }
  std::filesystem::path taken;
  taken.swap(temporary_);
  // Also makes a second call return nullopt.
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
    // "arriving.4711_3.tmp" gives "4711". Without an underscore the rest of the name is taken, and
    // its ".tmp" fails the digit test below.
    const std::string id = name.substr(kStart.size(), name.find('_') - kStart.size());
    // At most nine digits, so that std::stoi cannot overflow an int.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 9)
      continue;
    const int pid = std::stoi(id);
    if (pid <= 0 || platform::ProcessMayRun(pid)) continue;
    if (platform::CurrentEnv().RemoveFile(folder / name)) ++removed;
  }
  return removed;
}

}  // namespace tarvo
