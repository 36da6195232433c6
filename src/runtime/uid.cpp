#include "runtime/uid.h"

#include <atomic>
#include <mutex>

#include "platform/clock.h"
#include "platform/process.h"
#include "runtime/config.h"
#include "runtime/log.h"

namespace tarvo {

namespace {

constexpr const char* kOrganisationRoot = "1.2.999.0.7.5501127.4.246.2207";

// Each process counts in a range of its own, a million wide and chosen by its process id:
// two programs started in the same millisecond would otherwise hand out the same UIDs
// (and name their temporary files alike).
constexpr std::uint64_t kCountRange = 1000000;

std::uint64_t FirstCount() {
  return static_cast<std::uint64_t>(platform::CurrentProcessId()) * kCountRange;
}

std::atomic<std::uint64_t> g_count{FirstCount()};

std::string ReadPrefix(const char* suffix) {
  const std::string section = MainSection();
  if (section.empty()) return std::string(kOrganisationRoot) + suffix;
  return UIDPrefixFromSetting(
      GetIniString(section, "UIDPrefix", kOrganisationRoot, ConfigFile(), 64), suffix);
}

std::string MakeUID(const std::string& prefix) {
  const std::uint64_t count = NextUIDCount();
  const auto seconds = static_cast<std::uint32_t>(platform::WallTime());
  const auto tick = static_cast<unsigned>(platform::TickCountMs() % 1000);
  return prefix + "." + std::to_string(seconds) + "." + std::to_string(tick) + "." +
         std::to_string(count);
}

}  // namespace

std::string UIDPrefixFromSetting(std::string_view setting, std::string_view suffix) {
  std::string prefix = std::string(setting.empty() ? kOrganisationRoot : setting);
  prefix += suffix;  // never a UID that starts with a dot
  if (prefix.size() <= kMaxUIDPrefixLength) return prefix;
  const std::string line = "***UIDPrefix " + std::string(setting) +
                           " is too long for UIDs of 64 characters; using " + kOrganisationRoot +
                           "\n";
  ConsoleSink.Write(line);
  return std::string(kOrganisationRoot) + std::string(suffix);
}

const std::string& GeneratedUIDPrefix() {
  static const std::string prefix = ReadPrefix(".6");
  return prefix;
}

const std::string& ReplacingUIDPrefix() {
  static const std::string prefix = ReadPrefix(".7");
  return prefix;
}

std::uint64_t NextUIDCount() { return g_count.fetch_add(1, std::memory_order_relaxed); }

void SetUIDCount(std::uint64_t value) { g_count.store(value, std::memory_order_relaxed); }

std::string GenUID() { return MakeUID(GeneratedUIDPrefix()); }

std::string GenReplacingUID() { return MakeUID(ReplacingUIDPrefix()); }

}  // namespace tarvo
