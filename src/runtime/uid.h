// New UIDs: the prefix, then ".seconds.milliseconds.count" — the time in seconds, the
// millisecond tick modulo 1000 and a process-wide count. The count is never handed out twice,
// so two UIDs made by one process differ however fast they are made. The count of each
// process starts at its process id times a million, so two processes that start in the same
// millisecond do not make the same UIDs either.
//
// The prefix is the UIDPrefix setting (default "1.2.999.0.7.5501127.4.246.2207") with ".6" for
// new UIDs and ".7" for UIDs that replace received ones; each is read once per process, at its
// first use. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo {

// A new UID from the generated-UID prefix.
std::string GenUID();

// A new UID from the replacing-UID prefix (the UID change table, merging).
std::string GenReplacingUID();

// The two prefixes, read on first use.
const std::string& GeneratedUIDPrefix();
const std::string& ReplacingUIDPrefix();

// The longest prefix (suffix included) whose UIDs stay within 64 characters: after it come
// '.', ten digits of seconds, '.', three of milliseconds, '.' and up to 13 of the count.
inline constexpr std::size_t kMaxUIDPrefixLength = 64 - 1 - 10 - 1 - 3 - 1 - 13;

// The prefix that the UIDPrefix setting gives with `suffix` (".6" or ".7"): an empty setting
// gives the organisation root; one too long for UIDs of 64 characters is reported with a "***"
// line and the organisation root is used.
std::string UIDPrefixFromSetting(std::string_view setting, std::string_view suffix);

// The next value of the count, advanced by one (also for the merge marks).
std::uint64_t NextUIDCount();

// Sets the count (the command line's -c).
void SetUIDCount(std::uint64_t value);

}  // namespace tarvo
