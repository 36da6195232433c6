#include "server/sop_list_cache.h"

#include <mutex>
#include <optional>

#include "platform/file_identity.h"

namespace tarvo {
namespace {

struct Cached {
  std::string file;
  std::optional<platform::FileIdentity> identity;
  std::shared_ptr<const SOPLists> lists;
};

}  // namespace

std::shared_ptr<const SOPLists> SharedSOPList(const std::string& file) {
  static std::mutex lock;
  static Cached cached;
  const auto identity = platform::GetFileIdentity(file);
  {
    std::lock_guard<std::mutex> hold(lock);
    if (cached.lists && cached.file == file && cached.identity == identity) return cached.lists;
  }
  // Parsed outside the lock; two threads that both see a change parse it both, harmlessly.
  auto parsed = std::make_shared<SOPLists>();
  const bool read = identity && parsed->ReadSOPList(file.c_str());
  std::shared_ptr<const SOPLists> lists = std::move(parsed);
  std::lock_guard<std::mutex> hold(lock);
  if (identity && !read) {
    // The file is there but could not be read just now (out of descriptors, say): keep the
    // lists read last rather than fall back to accepting every title and class.
    if (cached.lists && cached.file == file) return cached.lists;
    return lists;
  }
  cached = {file, identity, lists};
  return lists;
}

void ApplySOPList(CheckedPDU_Service& pdu, const std::string& file) {
  pdu.LendSOPLists(SharedSOPList(file));
}

}  // namespace tarvo
