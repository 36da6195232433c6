/*
 * Turns the text of a SOP list file into lookup lists and answers the accept hooks of an
 * association from them. Reading empties the lists, cuts the text into lines and tokens, and files
 * each value under the list its keyword selects. The hooks look proposed texts up through Lists(),
 * so lent lists take precedence over the object's own. They only read, without a lock, so lists
 * must be filled before associations share them. The request dump runs the same checks for
 * printing and decides nothing.
 */
#include "dicomlib/net/checked_pdu_service.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "dicomlib/data/error.h"
#include "dicomlib/net/net_log.h"
#include "platform/files.h"

namespace tarvo {

namespace {

constexpr std::size_t kMaxToken = 64;
// Lines are taken in pieces of this many characters; a longer line goes on as a new line.
constexpr std::size_t kLinePiece = 254;

// A carriage return is not a separator: in a file with CR LF line ends it would stick to the last
// token, which is why keywords also stop at it ("sop\r\n" gives "sop").
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The next token from `line` at `pos`; `keyword` also stops at a carriage return.
std::string_view NextToken(std::string_view line, std::size_t& pos, bool keyword) {
  while (pos < line.size() && IsSeparator(line[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && !IsSeparator(line[pos]) && !(keyword && line[pos] == '\r')) ++pos;
  // Empty when only separators were left; `pos` rests just behind the token, ready for the next
  // call.
  return line.substr(start, pos - start);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A title as the lists compare it: its 16 characters up to the first blank, tab or line feed.
std::string_view TitleText(const char* title) {
  // A title may fill all 16 bytes without a terminator, so the length is bounded here. "STORE1"
  // padded with ten blanks gives "STORE1"; a title that starts with a blank gives an empty text.
  std::string_view text(title, strnlen(title, 16));
  const auto end = text.find_first_of(" \t\n");
  return end == std::string_view::npos ? text : text.substr(0, end);
}

}  // namespace

// The three containers must change together: Accepts tests Values for emptiness but searches
// Index. A repeated value is kept twice in Values and Names, and so in Count, but once in Index.
void SOPList::Add(std::string_view value, std::string_view name) {
  Values.emplace_back(value);
  Names.emplace_back(name);
  Index.emplace(value);
}

void SOPList::Clear() {
  Values.clear();
  Names.clear();
  Index.clear();
}

CheckedPDU_Service::CheckedPDU_Service(const char* file) {
  if (file) ReadSOPList(file);
}

CheckedPDU_Service::~CheckedPDU_Service() { FreeLists(); }

void SOPLists::FreeLists() {
  for (SOPList* list : {&AbstractSyntaxes, &TransferSyntaxes, &ApplicationContexts,
                        &CallingAETitles, &CalledAETitles})
    list->Clear();
}

bool SOPLists::ReadSOPList(const char* file) {
  // Emptied before the read, so a failed read leaves no earlier entries behind.
  FreeLists();
  // One read of the whole file, so a file that changes meanwhile is seen in one state.
  const auto text = platform::ReadTextFile(file);
  if (!text) return false;
  ParseSOPList(*text);
  return true;
}

// Appends to whatever the lists already hold; emptying them first is left to the caller, as
// ReadSOPList does.
void SOPLists::ParseSOPList(std::string_view text) {
  struct Keyword {
    const char* word;
    SOPList SOPLists::*list;
  };
  static constexpr Keyword kKeywords[] = {
      {"sop", &SOPLists::AbstractSyntaxes},      {"abstract", &SOPLists::AbstractSyntaxes},
      {"transfer", &SOPLists::TransferSyntaxes}, {"Application", &SOPLists::ApplicationContexts},
      {"RemoteAE", &SOPLists::CallingAETitles},  {"LocalAE", &SOPLists::CalledAETitles},
  };
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    // The line feed counts towards the piece: a line of 300 characters with its line feed is
    // parsed as 254 and then 46, the second judged as a line of its own, "#" test included. A
    // piece holds at least one character, so the loop always advances.
    std::string_view line = text.substr(at, std::min(end - at, kLinePiece));
    at += line.size();
    if (line.empty() || line[0] == '#') continue;
    std::size_t pos = 0;
    const auto name = NextToken(line, pos, false);
    const auto value = NextToken(line, pos, false);
    const auto keyword = NextToken(line, pos, true);
    if (keyword.empty()) continue;  // fewer than three tokens
    if (name.size() > kMaxToken || value.size() > kMaxToken || keyword.size() > kMaxToken) continue;
    // An unknown keyword matches no row and adds nothing; text after the third token is ignored.
    for (const auto& k : kKeywords) {
      if (!EqualsIgnoringCase(keyword, k.word)) continue;
      (this->*k.list).Add(value, name);
      break;
    }
  }
}

bool CheckedPDU_Service::AcceptCallingAE(const char* title) {
  return Lists().CallingAETitles.Accepts(TitleText(title));
}

bool CheckedPDU_Service::AcceptCalledAE(const char* title) {
  return Lists().CalledAETitles.Accepts(TitleText(title));
}

bool CheckedPDU_Service::AcceptApplicationContext(ApplicationContext& item) {
  return Lists().ApplicationContexts.Accepts(item.Text());
}

bool CheckedPDU_Service::AcceptAbstractSyntax(AbstractSyntax& item) {
  return Lists().AbstractSyntaxes.Accepts(item.Text());
}

bool CheckedPDU_Service::AcceptTransferSyntax(TransferSyntax& item) {
  const SOPList& transfer = Lists().TransferSyntaxes;
  if (transfer.Values.empty()) return true;
  const std::string_view proposed = item.Text();
  // Relaxed order is enough because the flag only chooses whether to report and guards no other
  // data. The reporting walk gives the same answer as the lookup below, stopping at the first
  // match.
  if (ReportTransferSyntaxTests.load(std::memory_order_relaxed)) {
    // The proposed syntax is the peer's text: it goes into the report, never into a format.
    for (std::size_t i = 0; i < transfer.Values.size(); ++i) {
      const std::string& entry = transfer.Values[i];
      std::ostringstream line;
      line << "Testing transfer: '" << proposed << "' against list #" << i << " = '" << entry
           << "'";
      DicomErrorText(3, line.str());
      if (entry == proposed) return true;
    }
    return false;
  }
  return transfer.Accepts(proposed);
}

void DumpAAssociateRQ(CheckedPDU_Service& pdu, bool transfer_syntaxes) {
  const AAssociateRQ& rq = pdu;
  const std::string app(rq.AppContext.Text());
  NetLogPrintf(NetLogSink::kDebug, "A-ASSOCIATE-RQ Packet Dump\n");
  NetLogPrintf(NetLogSink::kConsole, "\tCalling Application Title : \"%.16s\"\n",
               rq.CallingAETitle);
  NetLogPrintf(NetLogSink::kConsole, "\tCalled Application Title : \"%.16s\"\n", rq.CalledAETitle);
  NetLogPrintf(NetLogSink::kConsole, "\tApplication Context : \"%s\", PDU length: %u\n",
               app.c_str(), rq.UserInfo.GetMax());
  NetLogPrintf(NetLogSink::kDebug, "\tNumber of Proposed Presentation Contexts: %d\n",
               static_cast<int>(rq.PresentationContexts.size()));
  int index = 0;
  for (const auto& context : pdu.PresentationContexts) {
    const std::string abstract(context.AbsSyntax.Text());
    // Abstract syntaxes are checked against the list directly, while transfer syntaxes go through
    // the virtual hook, so an override changes only the latter's result, and test reports, when
    // enabled, are produced during the dump.
    NetLogPrintf(NetLogSink::kConsole, "\tPresentation Context %d \"%s\" %d\n", index++,
                 abstract.c_str(), pdu.Lists().AbstractSyntaxes.Accepts(abstract) ? 1 : 0);
    if (!transfer_syntaxes) continue;
    int t = 0;
    for (auto transfer : context.TrnSyntax) {
      const std::string uid(transfer.Text());
      NetLogPrintf(NetLogSink::kConsole, "\t\tTransfer Syntax %d \"%s\" %d\n", t++, uid.c_str(),
                   pdu.AcceptTransferSyntax(transfer) ? 1 : 0);
    }
  }
}

}  // namespace tarvo
