// SOP list acceptance and the transfer syntaxes that compression codes propose.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dicomlib/data/data_services.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/net/extended_pdu_service.h"

namespace tarvo {

namespace {

// The tests feed SOP list text and compression codes to PDU service objects in memory and check
// what is accepted, proposed and answered. Parsed lines fill lists that the Accept calls search,
// and an empty list accepts everything. A requested code decides which transfer syntaxes are
// proposed; the accepted contexts, matched to the proposals by ID, then decide the resulting code
// and the context for an object. The last two tests replace the script state closer and the data
// services, which are global to the process, and must put the previous ones back.
TEST(SOPList, FileRulesAndHooks) {
  CheckedPDU_Service pdu;
  // The third word of a line, in any letter case, decides the list it goes to; words after it are
  // ignored. Lines with two words or an unknown kind such as "sopx" are dropped, and so is the UID
  // of 65 characters, one more than DICOM permits.
  pdu.ParseSOPList(
      "# comment line sop\n"
      "CTImageStorage 1.2.840.10008.5.1.4.1.1.2 SOP\n"
      "Verification\t1.2.840.10008.1.1   sop  trailing words\r\n"
      "  # 1.2.3.4 sop\n"
      "TwoTokens 1.2.3\n"
      "Other 1.2.3.5 sopx\n"
      "Implicit 1.2.840.10008.1.2 transfer\r\n"
      "Explicit 1.2.840.10008.1.2.1 Transfer\n"
      "Long " +
      std::string(65, '1') +
      " sop\n"
      "Caller ABCD RemoteAE\n"
      "Ctx 1.2.840.10008.3.1.1.1 application");  // no line end after the last line
  EXPECT_EQ(
      pdu.AbstractSyntaxes.Values,
      (std::vector<std::string>{"1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.1.1", "1.2.3.4"}));
  EXPECT_EQ(pdu.AbstractSyntaxes.Names[2], "#");
  EXPECT_EQ(pdu.TransferSyntaxes.Count(), 2u);
  EXPECT_EQ(pdu.TransferSyntaxListSize(), 2u);
  // This entry comes from the last line, so text that stops without a line end is still parsed.
  EXPECT_EQ(pdu.ApplicationContexts.Count(), 1u);
  EXPECT_EQ(pdu.CalledAETitles.Count(), 0u);

  AbstractSyntax ct("1.2.840.10008.5.1.4.1.1.2"), mr("1.2.840.10008.5.1.4.1.1.4"),
      padded("1.2.840.10008.1.1 ");
  EXPECT_TRUE(pdu.AcceptAbstractSyntax(ct));
  EXPECT_FALSE(pdu.AcceptAbstractSyntax(mr));
  // UIDs are compared exactly; the trailing blank alone makes this one differ from the listed
  // Verification UID.
  EXPECT_FALSE(pdu.AcceptAbstractSyntax(padded));
  TransferSyntax explicit_le("1.2.840.10008.1.2.1"), big("1.2.840.10008.1.2.2");
  ReportTransferSyntaxTests = true;  // the peer's text is reported, never used as a format
  TransferSyntax percent("1.2.%s%n%d");
  EXPECT_FALSE(pdu.AcceptTransferSyntax(percent));
  // The switch is not a member of pdu, so it would stay on for later tests.
  ReportTransferSyntaxTests = false;
  EXPECT_TRUE(pdu.AcceptTransferSyntax(explicit_le));
  EXPECT_FALSE(pdu.AcceptTransferSyntax(big));
  // Blanks that pad a title at its end do not count, but letter case and a leading blank do.
  EXPECT_TRUE(pdu.AcceptCallingAE("ABCD            "));
  EXPECT_FALSE(pdu.AcceptCallingAE("abcd            "));
  EXPECT_FALSE(pdu.AcceptCallingAE(" ABCD           "));
  EXPECT_TRUE(pdu.AcceptCalledAE("ANYONE          "));  // empty list
  // The MR class was refused above; with the lists emptied it passes.
  pdu.FreeLists();
  EXPECT_TRUE(pdu.AcceptAbstractSyntax(mr));
}

TEST(SOPList, MissingFileAcceptsEverything) {
  // A file that cannot be opened leaves the lists empty, so nothing is restricted.
  ExtendedPDU_Service pdu("/nonexistent/tarvosop.lst");
  AbstractSyntax any("1.2.3");
  TransferSyntax big("1.2.840.10008.1.2.2");
  EXPECT_TRUE(pdu.AcceptAbstractSyntax(any));
  EXPECT_TRUE(pdu.AcceptTransferSyntax(big));
  EXPECT_EQ(pdu.ThreadNumber, 0);
}

TEST(SOPList, ShippedListServesTheStandardClasses) {
  const char* root = std::getenv("TARVO_SOURCE_DIR");
  // Without the variable there is no path to the shipped list, so the test is skipped rather than
  // failed.
  if (!root) GTEST_SKIP() << "TARVO_SOURCE_DIR not set";
  CheckedPDU_Service pdu((std::string(root) + "/config/tarvosop.lst").c_str());
  for (const char* uid :
       {"1.2.840.10008.1.1", "1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.5.1.4.1.2.2.3",
        "1.2.840.10008.5.1.4.31", "1.2.999.0.7.5501127.4.246.2207.5.1.4.1.2.1.2"}) {
    AbstractSyntax item(uid);
    EXPECT_TRUE(pdu.AcceptAbstractSyntax(item)) << uid;
  }
  // With no titles listed, the shipped file restricts neither callers nor called names.
  EXPECT_EQ(pdu.CallingAETitles.Count(), 0u);
  EXPECT_EQ(pdu.CalledAETitles.Count(), 0u);
  // A listed syntax that the table does not know could be accepted in negotiation and then not be
  // looked up.
  for (const auto& ts : pdu.TransferSyntaxes.Values)
    EXPECT_NE(FindTransferSyntax(ts), nullptr) << ts;
}

// Gives the UIDs in the order they are proposed. The service is new on each call, so no earlier
// code can influence the result.
std::vector<std::string> Proposed(const char* code) {
  ExtendedPDU_Service pdu;
  pdu.SetRequestedCompressionType(code);
  PresentationContext context;
  pdu.AddTransferSyntaxes(context);
  std::vector<std::string> out;
  for (const auto& ts : context.TrnSyntax) out.emplace_back(ts.Text());
  return out;
}

TEST(Compression, ProposalsByCode) {
  // The prefix j ends in a dot, so j + "57" gives 1.2.840.10008.1.2.4.57.
  const std::string il = "1.2.840.10008.1.2", el = "1.2.840.10008.1.2.1",
                    eb = "1.2.840.10008.1.2.2", j = "1.2.840.10008.1.2.4.";
  // Codes are read in any letter case. Implicit little endian closes each list as the fallback
  // unless the code ends in "!": "j2!" proposes .57 and .70 only, and "!" alone proposes nothing.
  // The comparison covers order as well as content.
  struct Case {
    const char* code;
    std::vector<std::string> syntaxes;
  } cases[] = {
      {"", {il}},
      {"un", {il}},
      {"as", {il}},
      {"UL", {el, il}},
      {"ub", {eb, il}},
      {"ue", {el, eb, il}},
      {"j1", {j + "57", j + "70", il}},
      {"j", {j + "57", j + "70", il}},
      {"J4", {j + "51", j + "50", il}},
      {"j5", {j + "53", j + "51", j + "50", il}},
      {"j6", {j + "55", j + "51", j + "50", il}},
      {"j7", {j + "80", j + "81", il}},
      {"jS", {j + "80", il}},
      {"jk", {j + "90", il}},
      {"JL", {j + "91", j + "90", il}},
      {"j2!", {j + "57", j + "70"}},
      {"!", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Proposed(c.code), c.syntaxes) << c.code;
  ExtendedPDU_Service pdu;
  // A longer code is cut to 63 characters instead of being refused.
  pdu.SetRequestedCompressionType(std::string(100, 'u').c_str());
  EXPECT_EQ(pdu.RequestedCompression.size(), 63u);
}

TEST(Compression, AcceptedCodeFollowsTheAnswer) {
  ExtendedPDU_Service pdu;
  // The proposed syntax "x" plays no part in the result: the code is worked out from the accepted
  // syntax.
  PresentationContext ct(AbstractSyntax("1.2.840.10008.5.1.4.1.1.2"), TransferSyntax("x"));
  ct.PresentationContextID = 1;
  PresentationContext mr(AbstractSyntax("1.2.840.10008.5.1.4.1.1.4"), TransferSyntax("x"));
  mr.PresentationContextID = 3;
  pdu.AddPresentationContext(ct);
  pdu.AddPresentationContext(mr);
  PresentationContextAccept accepted(TransferSyntax("1.2.840.10008.1.2.4.50"));
  // The ID ties this answer to the CT context; ID 3 gets no answer, so MR counts as proposed but
  // not accepted.
  accepted.PresentationContextID = 1;
  // In DICOM a result of 0 means acceptance.
  accepted.Result = 0;
  pdu.AcceptedPresentationContexts.push_back(accepted);
  const UID ct_uid("1.2.840.10008.5.1.4.1.1.2"), mr_uid("1.2.840.10008.5.1.4.1.1.4"),
      other("1.2.3");
  // For CT the accepted .50 turns "j4" and "j" into "j3", while "ul" and "as9" come back
  // unchanged. MR, proposed without an answer, gives "un", and a class that was never proposed
  // gives an empty string.
  struct Case {
    const char* requested;
    const UID* sop;
    const char* expected;
  } cases[] = {{"j4", &ct_uid, "j3"},  {"J1", &mr_uid, "un"}, {"j1", &other, ""},
               {"ul", &ct_uid, "ul"},  {"un", &mr_uid, "un"}, {"j", &ct_uid, "j3"},
               {"as9", &ct_uid, "as9"}};
  for (const auto& c : cases) {
    pdu.SetRequestedCompressionType(c.requested);
    EXPECT_STREQ(GetAcceptedCompression(pdu, *c.sop), c.expected) << c.requested;
  }
}

// A sender that proposes each result syntax in a context of its own: the first context still
// decides the code, and an object goes on the context of its own syntax.
TEST(Compression, ResultSyntaxesHaveContextsOfTheirOwn) {
  const std::string il = "1.2.840.10008.1.2", j = "1.2.840.10008.1.2.4.";
  ExtendedPDU_Service pdu;
  pdu.SetRequestedCompressionType("j3");
  EXPECT_TRUE(pdu.SeparateTransferSyntaxes().empty());  // only when asked for
  pdu.ProposeEachResult = true;
  EXPECT_EQ(pdu.SeparateTransferSyntaxes(),
            (std::vector<std::string>{j + "50", j + "51", j + "70", il}));
  // The "!" removes the implicit entry here too, and j6 adds .55 to the three JPEG syntaxes of j3.
  pdu.SetRequestedCompressionType("j6!");
  EXPECT_EQ(pdu.SeparateTransferSyntaxes(),
            (std::vector<std::string>{j + "50", j + "51", j + "55", j + "70"}));
  // An uncompressed code yields no separate contexts, even with the flag on.
  pdu.SetRequestedCompressionType("ul");
  EXPECT_TRUE(pdu.SeparateTransferSyntaxes().empty());

  // Contexts 1 (the code's list, answered with baseline), 3 (.51, refused), 5 (.70), 7 (plain).
  pdu.SetRequestedCompressionType("j3");
  const char* ct = "1.2.840.10008.5.1.4.1.1.2";
  // An empty syntax marks a refused context.
  const std::pair<std::uint8_t, std::string> answers[] = {
      {1, j + "50"}, {3, ""}, {5, j + "70"}, {7, il}};
  for (const auto& [id, syntax] : answers) {
    PresentationContext context(AbstractSyntax(ct), TransferSyntax("x"));
    context.PresentationContextID = id;
    pdu.AddPresentationContext(context);
    // The refused context stays among the proposals but gets no accept record.
    if (syntax.empty()) continue;
    PresentationContextAccept accepted(TransferSyntax(syntax.c_str()));
    accepted.PresentationContextID = id;
    accepted.Result = 0;
    pdu.AcceptedPresentationContexts.push_back(accepted);
  }
  const UID uid(ct);
  // Context 1 was answered with .50, which gives j3; the .70 accepted on context 5 does not change
  // that.
  EXPECT_STREQ(GetAcceptedCompression(pdu, uid), "j3");
  EXPECT_EQ(ContextForSyntax(pdu, uid, j + "50"), 1);
  // Zero means that no context fits; it cannot be mistaken for a real ID, since those are odd.
  EXPECT_EQ(ContextForSyntax(pdu, uid, j + "51"), 0);
  EXPECT_EQ(ContextForSyntax(pdu, uid, j + "70"), 5);
  EXPECT_EQ(ContextForSyntax(pdu, uid, "1.2.840.10008.1.2.1"), 7);  // any plain one
  // The class must match as well: implicit was accepted, but only for CT.
  EXPECT_EQ(ContextForSyntax(pdu, UID("1.2.3"), il), 0);
}

}  // namespace

namespace {

// Records each pointer without following it, so the test can pass an address that is no Lua state.
struct CountingCloser : ScriptStateCloser {
  void Close(lua_State* state) override { closed.push_back(state); }
  std::vector<lua_State*> closed;
};

TEST(ExtendedAssociation, ClosesItsScriptStateOnce) {
  CountingCloser closer;
  // The closer is local to the test, so the previous one has to be restored before it goes out of
  // scope.
  ScriptStateCloser* previous = SetScriptStateCloser(&closer);
  { ExtendedPDU_Service never_scripted; }
  EXPECT_TRUE(closer.closed.empty());
  auto* state = reinterpret_cast<lua_State*>(&closer);  // any non-null state
  {
    ExtendedPDU_Service scripted;
    // The destructor at the end of this block hands the state to the closer.
    scripted.LuaState = state;
  }
  EXPECT_EQ(closer.closed, std::vector<lua_State*>{state});
  SetScriptStateCloser(previous);
  {
    ExtendedPDU_Service unconfigured;  // nothing installed: nothing to call
    unconfigured.LuaState = state;
  }
  // Still one: the destruction after the restore did not reach this closer.
  EXPECT_EQ(closer.closed.size(), 1u);
}

}  // namespace

namespace {

// Keeps console and debug text apart, so the test can tell which sink each part of the dump went
// to.
struct CapturedLog : DataServices {
  void Write(DataLogSink sink, std::string_view text) override {
    (sink == DataLogSink::kConsole ? console : debug) += text;
  }
  int DebugLevel() override { return 0; }
  std::unique_ptr<DICOMDataObject> LoadImageByReference(std::string_view) override {
    return nullptr;
  }
  std::string console, debug;
};

TEST(DumpAAssociateRQ, NumbersContextsAndMarksTheirAcceptance) {
  CapturedLog log;
  DataServices* previous = SetDataServices(&log);
  CheckedPDU_Service pdu;
  // Only CT and implicit little endian are listed; MR and explicit little endian must therefore be
  // marked 0.
  pdu.ParseSOPList("CT 1.2.840.10008.5.1.4.1.1.2 sop\nIL 1.2.840.10008.1.2 transfer\n");
  pdu.AAssociateRQ::SetCallingAETitle("MODALITY");
  pdu.AAssociateRQ::SetCalledAETitle("ARCHIVE");
  pdu.AAssociateRQ::SetApplicationContext(UID("1.2.840.10008.3.1.1.1"));
  pdu.AAssociateRQ::UserInfo.SetMax(MaximumSubLength(16384));
  for (const char* abstract : {"1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.5.1.4.1.1.4"}) {
    PresentationContext context(AbstractSyntax(abstract), TransferSyntax("1.2.840.10008.1.2.1"));
    context.AddTransferSyntax(TransferSyntax("1.2.840.10008.1.2"));
    // Both contexts carry ID 9, yet the dump shows 0 and 1: it numbers them by position.
    context.PresentationContextID = 9;
    pdu.AddPresentationContext(context);
  }
  DumpAAssociateRQ(pdu, true);
  SetDataServices(previous);
  EXPECT_EQ(log.debug,
            "A-ASSOCIATE-RQ Packet Dump\n\tNumber of Proposed Presentation Contexts: 2\n");
  // Titles are padded to 16 characters. The last number on a context or syntax line is its
  // acceptance, judged separately: implicit is marked 1 even under the refused MR context.
  EXPECT_EQ(log.console,
            "\tCalling Application Title : \"MODALITY        \"\n"
            "\tCalled Application Title : \"ARCHIVE         \"\n"
            "\tApplication Context : \"1.2.840.10008.3.1.1.1\", PDU length: 16384\n"
            "\tPresentation Context 0 \"1.2.840.10008.5.1.4.1.1.2\" 1\n"
            "\t\tTransfer Syntax 0 \"1.2.840.10008.1.2.1\" 0\n"
            "\t\tTransfer Syntax 1 \"1.2.840.10008.1.2\" 1\n"
            "\tPresentation Context 1 \"1.2.840.10008.5.1.4.1.1.4\" 0\n"
            "\t\tTransfer Syntax 0 \"1.2.840.10008.1.2.1\" 0\n"
            "\t\tTransfer Syntax 1 \"1.2.840.10008.1.2\" 1\n");
}

}  // namespace

}  // namespace tarvo
