// The data dictionary: for a tag, its value representation and name.
//
// Loaded from a text file (lines "(gggg,eeee) VR="xx" Keyword="Name"" or
// "{0xgggg, 0xeeee, "xx", "Name"}"; other lines are ignored, CR LF is accepted) or
// from the "#!BinRTC" binary image that SaveBinaryDictionary writes. Entries are
// kept in ascending tag order; duplicates of a tag are all kept (a look-up finds the
// first). Names are found through a hash index; with duplicate names the first in
// tag order wins.
//
// Ownership: an RTC owns its table and every description in it; descriptions handed
// out stay valid until the next load or the RTC's destruction.
// Threads: loading is not thread-safe; once loaded, any number of threads may look
// up at once without locks. GlobalDictionary is loaded at start-up, then only read; a
// program that may never look anything up names its file with LoadOnFirstUse instead,
// and the first look-up (from any thread) loads it.
// Failure: loads return 0 and keep the previous table; nothing is reported here.
#ifndef TARVO_DICOMLIB_DATA_DICTIONARY_H_
#define TARVO_DICOMLIB_DATA_DICTIONARY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvo {

class VR;
class DICOMObject;

// One entry. Description points into the owning table, or is null.
struct _RTCElement {  // NOLINT(bugprone-reserved-identifier): the name callers use
  uint16_t Group = 0;
  uint16_t Element = 0;
  uint16_t TypeCode = 0;
  const char* Description = nullptr;
};

// The loaded table: Count entries, Keys[i] == Group << 16 | Element of Entries[i],
// ascending.
class RTCTable {
 public:
  // Index of an entry with the key, or -1.
  int32_t IndexOf(uint32_t key) const;
  int32_t IndexOf(const uint32_t* key) const { return key ? IndexOf(*key) : -1; }

  uint32_t Capacity = 0;
  uint32_t Count = 0;
  std::vector<uint32_t> Keys;
  std::vector<_RTCElement> Entries;

 private:
  friend class RTC;
  std::vector<char> names_;  // the descriptions, NUL-separated
  std::unordered_map<std::string_view, uint32_t> by_name_;
};

class RTC {
 public:
  // Longest description a text line can carry (the longest line read at once).
  static constexpr size_t kMaxLine = 1019;

  explicit RTC(uint32_t keep_descriptions = 1, const char* file = nullptr);
  ~RTC();
  RTC(const RTC&) = delete;
  RTC& operator=(const RTC&) = delete;

  // Loads a text or binary dictionary file; 1 when a table was loaded, else 0 with
  // the table unchanged (a null name loads nothing).
  int LoadDictionary(const char* file);
  // Keeps `file` to be loaded as by LoadDictionary at the first look-up (Find, FindByName,
  // Count and what calls them), so that nothing is read until something is looked up. A
  // LoadDictionary before then takes its place.
  void LoadOnFirstUse(std::string file);
  int LoadBinaryDictionary(const char* file);
  // The binary form from a complete image in memory.
  int LoadBinaryDictionaryImage(std::span<const std::byte> image);
  // Loads `input` (either form) and writes its binary form to `output`, names kept
  // when `keep_names`. 0 written; 1 the input cannot be loaded; 2 the output cannot be
  // written (an existing output is then left as it was).
  static int SaveBinaryDictionary(const char* input, const char* output, uint32_t keep_names);

  // The tag's type, 0 when unknown. With `description`, that buffer (at least
  // kMaxLine + 1 bytes) receives the name or the empty string.
  uint16_t GetTypeCode(uint16_t group, uint16_t element, char* description = nullptr) const;
  // The tag's entry, or null.
  const _RTCElement* Find(uint16_t group, uint16_t element) const;
  // The tag's name, or empty.
  std::string_view GetDescription(uint16_t group, uint16_t element) const;
  // The first entry in tag order named exactly `name`, or null.
  const _RTCElement* FindByName(std::string_view name) const;
  // Gives `vr` the dictionary's type when it has none. False when the tag is unknown
  // or its type is 0.
  bool SetTypeCode(VR* vr) const;
  // SetTypeCode on every top-level element of the object. Returns 1.
  int SetTypeCodes(DICOMObject* object) const;

  uint32_t Count() const {
    LoadPending();
    return Table ? Table->Count : 0;
  }

  // The table; with a load still pending, null until the first look-up.
  std::unique_ptr<RTCTable> Table;
  uint32_t KeepDescriptions = 1;

 private:
  int Install(std::vector<_RTCElement> entries, std::vector<std::string> names, bool sort);
  // Loads the file that LoadOnFirstUse named, once.
  void LoadPending() const {
    if (pending_.load(std::memory_order_acquire)) LoadPendingNow();
  }
  void LoadPendingNow() const;
  int LoadDictionaryNow(const char* file);

  mutable std::atomic<bool> pending_{false};
  mutable std::mutex pending_lock_;
  std::string pending_file_;
};

// Fills `entry`'s Group, Element and TypeCode from the entry whose name equals
// entry->Description exactly; false when none.
bool FindDictionaryEntryByName(const RTC* dictionary, _RTCElement* entry);

// A dictionary number: "0x7fe0" hexadecimal, otherwise decimal.
uint16_t ParseDictionaryNumber(std::string_view token);

// The process-wide dictionary, kept with descriptions; start-up loads it.
extern RTC GlobalDictionary;

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_DICTIONARY_H_
