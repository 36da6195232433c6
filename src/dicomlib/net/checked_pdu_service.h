#pragma once
// An association object that accepts calling and called AE titles, application contexts,
// abstract syntaxes and transfer syntaxes only when a SOP list file lists them. A list with no
// entry accepts everything, so an object built without a file (or from a file that cannot be
// read) accepts what the base hooks accept, and every transfer syntax the codec knows.
//
// SOP list file: one entry per line, "Name Value Keyword"; keyword (any case) sop or abstract,
// transfer, Application, RemoteAE or LocalAE; tokens of at most 64 characters separated by
// blanks, tabs or line ends; "#" in column 1 starts a comment. Other lines are skipped.
// The file is read once, in one pass, when the object is built.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dicomlib/net/pdu_service.h"

namespace tarvo {

// One list of the SOP list file: values in file order, each with its name.
struct SOPList {
  // Looks texts up without making a string of them.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::vector<std::string> Values;
  std::vector<std::string> Names;
  std::unordered_set<std::string, Hash, std::equal_to<>> Index;

  std::uint32_t Count() const { return static_cast<std::uint32_t>(Values.size()); }
  // True when the list is empty or holds `value` exactly.
  bool Accepts(std::string_view value) const {
    return Values.empty() || Index.find(value) != Index.end();
  }
  void Add(std::string_view value, std::string_view name);
  void Clear();
};

// The five lists of one SOP list file.
struct SOPLists {
  SOPList AbstractSyntaxes;
  SOPList TransferSyntaxes;
  SOPList ApplicationContexts;
  SOPList CallingAETitles;
  SOPList CalledAETitles;

  // Empties every list.
  void FreeLists();
  // Reads a SOP list file into the lists (after emptying them); false when it cannot be read.
  bool ReadSOPList(const char* file);
  // The same from text in memory.
  void ParseSOPList(std::string_view text);
};

// When set, every (proposed transfer syntax, list entry) pair tried is reported at level 3.
// The server sets it when its debug level asks for protocol detail.
inline std::atomic<bool> ReportTransferSyntaxTests{false};

// The hooks check the object's own lists (the inherited members), or lists that another owner
// lends it, shared and read only: many associations then check against one parsed file.
class CheckedPDU_Service : public PDU_Service, public SOPLists {
 public:
  // `file` may be null: every list is then empty.
  explicit CheckedPDU_Service(const char* file = nullptr);
  ~CheckedPDU_Service() override;

  bool AcceptCallingAE(const char* title) override;
  bool AcceptCalledAE(const char* title) override;
  bool AcceptApplicationContext(ApplicationContext& item) override;
  bool AcceptAbstractSyntax(AbstractSyntax& item) override;
  bool AcceptTransferSyntax(TransferSyntax& item) override;
  std::uint32_t TransferSyntaxListSize() const override { return Lists().TransferSyntaxes.Count(); }

  // From now on the hooks check `lists` (kept alive here while lent) instead of the own lists,
  // which stay as they are; null returns to the own lists.
  void LendSOPLists(std::shared_ptr<const SOPLists> lists) { lent_ = std::move(lists); }
  // The lists the hooks check.
  const SOPLists& Lists() const { return lent_ ? *lent_ : *this; }

 private:
  std::shared_ptr<const SOPLists> lent_;
};

// Prints the request held by `pdu`: titles, application context and maximum length, and every
// proposed context with its abstract syntax and whether the SOP list accepts it; with
// `transfer_syntaxes` also each context's transfer syntaxes and their acceptance.
void DumpAAssociateRQ(CheckedPDU_Service& pdu, bool transfer_syntaxes);

}  // namespace tarvo
