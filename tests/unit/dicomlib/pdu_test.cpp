// Upper-layer PDUs and their items: wire bytes, sizes, and reading of malformed input.

#include <gtest/gtest.h>

#include <string>

#include "dicomlib/net/pdu.h"
#include "net_test_stream.h"

namespace tarvo {

namespace {

TEST(ControlPDUs, WireBytes) {
  TestStream out;
  AAssociateRJ rj;
  ASSERT_TRUE(rj.Write(out));
  AAbortRQ abort;
  abort.Source = 2;  // always sent as 0
  ASSERT_TRUE(abort.Write(out));
  AReleaseRQ release;
  ASSERT_TRUE(release.Write(out));
  // Each PDU is 10 bytes: a 6-byte header whose length field says 4, then 4 bytes. A fresh
  // rejection carries 1, 3, 1 after its reserved byte, and a fresh abort ends with reason 1.
  EXPECT_EQ(out.sent, Bytes({3, 0, 0, 0, 0, 4, 0, 1, 3, 1, 7, 0, 0, 0, 0,
                             4, 0, 0, 0, 1, 5, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
  EXPECT_EQ(out.sends, 3);  // one send per PDU
  EXPECT_EQ(release.Size(), 10u);
}

TEST(ControlPDUs, ReadAbortAndRelease) {
  // The abort's body is 0, 0, 2, 5: the last byte becomes Reason, while the 2 in the source
  // position is not taken over into Source. The release follows directly, so it reads correctly
  // only if the abort consumed exactly 10 bytes.
  TestStream in(Bytes({7, 0, 0, 0, 0, 4, 0, 0, 2, 5, 5, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
  AAbortRQ abort;
  ASSERT_TRUE(abort.Read(in));
  EXPECT_EQ(abort.Reason, 5);
  EXPECT_EQ(abort.Source, 0);
  AReleaseRQ release;
  ASSERT_TRUE(release.Read(in));
  EXPECT_EQ(release.Length, 4u);
  EXPECT_EQ(release.Reserved2, 0u);
}

TEST(ControlPDUs, OtherLengthIsConsumedWhole) {
  // A release request that claims 8 bytes: all 8 are taken, so the next PDU is read in step.
  TestStream in(Bytes({5, 0, 0, 0, 0, 8, 0, 0, 0, 0, 9, 9, 9, 9, 6, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
  AReleaseRQ release;
  ASSERT_TRUE(release.Read(in));
  AReleaseRP answer;
  ASSERT_TRUE(answer.Read(in));
  EXPECT_EQ(answer.PDUType, 6);
  EXPECT_EQ(answer.Length, 4u);
  // A claimed length past the limit is refused without reading it.
  TestStream huge(Bytes({5, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(release.Read(huge));
}

TEST(AETitles, PaddedCutAndZeroFilled) {
  AAssociateRQ rq;
  // Twenty characters are cut to the 16 of the title field, and a shorter title is filled up with
  // spaces.
  rq.SetCalledAETitle("ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(std::string(rq.CalledAETitle), "ABCDEFGHIJKLMNOP");
  rq.SetCallingAETitle("ABC");
  EXPECT_EQ(std::string(rq.CallingAETitle), "ABC             ");
  EXPECT_EQ(std::string(rq.CalledAETitle), "ABCDEFGHIJKLMNOP");  // untouched
  // The switch is global and must be set before `ac` is constructed, since the constructor already
  // fills the titles. It has to go back to 0 at the end, or later tests that expect spaces, such
  // as RoundTrip, would fail.
  PadAEWithZeros = 1;
  AAssociateAC ac;
  EXPECT_EQ(std::string(ac.CalledAETitle, 16), std::string(16, '\0'));
  ac.SetCallingAETitle("ABC");
  EXPECT_EQ(std::string(ac.CallingAETitle, 16), std::string("ABC") + std::string(13, '\0'));
  PadAEWithZeros = 0;
}

TEST(AssociateSizes, AnswerWithAndWithoutVersion) {
  AAssociateAC ac;
  ac.SetApplicationContext(UID("1.2.840.10008.3.1.1.1"));
  ac.UserInfo.ImpClass.Set("12345678901234567890");
  ac.UserInfo.VersionPresent = 0;
  // Header 6, fixed fields 68, application context 4 + 21, and user information 4 + 8 + (4 + 20)
  // make 135. Length leaves out the 6 header bytes.
  EXPECT_EQ(ac.Size(), 135u);
  EXPECT_EQ(ac.Length, 129u);
  ac.UserInfo.VersionPresent = 1;
  ac.UserInfo.ImpVersion.Set("1.5.0/WIN32");
  // The version sub-item adds 4 + 11 bytes, so 135 becomes 150.
  EXPECT_EQ(ac.Size(), 150u);
}

TEST(AssociateRQ, RoundTrip) {
  AAssociateRQ rq("CALLER", "ARCHIVE");
  rq.SetApplicationContext(UID("1.2.840.10008.3.1.1.1"));
  PresentationContext context(AbstractSyntax("1.2.840.10008.1.1"),
                              TransferSyntax("1.2.840.10008.1.2"));
  context.PresentationContextID = 3;
  context.AddTransferSyntax(TransferSyntax("1.2.840.10008.1.2.1"));
  rq.AddPresentationContext(context);
  rq.UserInfo.SetMax(MaximumSubLength(32768));
  rq.UserInfo.ImpClass.Set("1.2.3");
  rq.UserInfo.ImpVersion.Set("V1");
  TestStream out;
  ASSERT_TRUE(rq.Write(out));
  EXPECT_EQ(out.sends, 1);
  EXPECT_EQ(out.sent.size(), rq.Length + 6);

  TestStream in(out.sent);
  // Seven bytes is just past the 6-byte header, so items and UIDs are split between receives and
  // the reader has to join them.
  in.chunk = 7;  // arrives in small pieces
  AAssociateRQ got;
  ASSERT_TRUE(got.Read(in));
  EXPECT_TRUE(got.Received);
  EXPECT_EQ(std::string(got.CallingAETitle), "CALLER          ");
  EXPECT_EQ(got.AppContext.Text(), "1.2.840.10008.3.1.1.1");
  ASSERT_EQ(got.PresentationContexts.size(), 1u);
  const auto& c = got.PresentationContexts[0];
  EXPECT_EQ(c.PresentationContextID, 3);
  EXPECT_EQ(c.AbsSyntax.Text(), "1.2.840.10008.1.1");
  ASSERT_EQ(c.TrnSyntax.size(), 2u);
  EXPECT_EQ(c.TrnSyntax[1].Text(), "1.2.840.10008.1.2.1");
  EXPECT_EQ(got.UserInfo.GetMax(), 32768u);
  EXPECT_EQ(got.UserInfo.ImpVersion.Text(), "V1");
}

TEST(AssociateRQ, LengthLimits) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool result;
    bool received;
  };
  // Without items the length field is 68, the smallest that is accepted.
  auto exactly68 = AssociatePDU(1, {});
  auto short67 = exactly68;
  // Byte 5 is the lowest byte of the length. One byte is removed as well, so the claim matches the
  // data and the PDU fails for its size alone.
  short67[5] = 67;
  short67.pop_back();
  auto cut = AssociatePDU(1, ContextItem(1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"}));
  cut.resize(cut.size() - 5);  // the link breaks inside the PDU
  auto huge = Bytes({1, 0, 0x7F, 0xFF, 0xFF, 0xFF});
  const Case cases[] = {
      {exactly68, true, true}, {short67, false, false}, {cut, false, false}, {huge, false, false}};
  for (const auto& c : cases) {
    TestStream in(c.bytes);
    AAssociateRQ rq;
    EXPECT_EQ(rq.Read(in), c.result);
    // Received stays false when the length is refused or the data breaks off. A PDU that arrives
    // whole but holds bad items sets it although Read returns false, as in
    // OverrunsAndOverlongValues.
    EXPECT_EQ(rq.Received, c.received);
    EXPECT_TRUE(rq.PresentationContexts.empty());
  }
}

TEST(AssociateRQ, UnknownItemEndsThePDU) {
  // A 0x51 item belongs inside the user information; between the contexts it is unknown. Reading
  // stops there, so context 3 is never stored, but the rest of the PDU is skipped and Read
  // succeeds.
  auto items = Join({UidItem(0x10, "1.2.840.10008.3.1.1.1"),
                     ContextItem(1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"}), MaxLengthItem(5),
                     ContextItem(3, "1.2.840.10008.5.1.4.1.1.2", {"1.2.840.10008.1.2"})});
  auto bytes = AssociatePDU(1, items);
  bytes.push_back(0x05);  // the next PDU starts right after
  TestStream in(bytes);
  AAssociateRQ rq;
  EXPECT_TRUE(rq.Read(in));
  EXPECT_EQ(rq.PresentationContexts.size(), 1u);
  EXPECT_EQ(in.Unread(), 1u);  // exactly the PDU was consumed
}

TEST(AssociateRQ, OverrunsAndOverlongValues) {
  // A context whose sub-items overrun its item length; then a context with a 70-character
  // abstract syntax, which is consumed and refused; then a good one, read in step.
  auto bad = ContextItem(1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"});
  // Byte 3 is the low byte of the item length, 46 before and 44 now. The transfer syntax still
  // claims 17 characters while only 15 are left in the item.
  bad[3] -= 2;
  bad.resize(bad.size() - 2);
  auto overlong = ContextItem(3, std::string(70, '1'), {"1.2.840.10008.1.2"});
  auto good = ContextItem(5, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"});
  TestStream in(AssociatePDU(1, Join({bad, overlong, good})));
  AAssociateRQ rq;
  EXPECT_FALSE(rq.Read(in));
  EXPECT_TRUE(rq.Received);
  // Contexts with errors are stored too, so a count of three does not mean three usable ones. The
  // errors show in Read's false result and in the empty abstract syntax.
  ASSERT_EQ(rq.PresentationContexts.size(), 3u);
  EXPECT_EQ(rq.PresentationContexts[1].AbsSyntax.Text(), "");
  EXPECT_EQ(rq.PresentationContexts[2].PresentationContextID, 5);
  EXPECT_EQ(rq.PresentationContexts[2].TrnSyntax[0].Text(), "1.2.840.10008.1.2");
  EXPECT_EQ(in.Unread(), 0u);
}

TEST(UserInformation, WireFormAndSubItems) {
  UserInformation info;
  info.SetMax(MaximumSubLength(32768));
  info.ImpClass.Set("12345678901234567890");
  info.ImpVersion.Set("1.5.0/WIN32");
  // Item header 4, maximum length 8, implementation class 4 + 20 and version 4 + 11 make 51. The
  // length field on the wire is 51 - 4 = 47, or 0x2F.
  EXPECT_EQ(info.Size(), 51u);
  TestStream out;
  ASSERT_TRUE(info.Write(out));
  EXPECT_EQ(std::vector<std::uint8_t>(out.sent.begin(), out.sent.begin() + 12),
            Bytes({0x50, 0, 0, 0x2F, 0x51, 0, 0, 4, 0, 0, 0x80, 0}));

  // Role selections are kept; a 0x51 with a wrong length field still gives the value.
  std::vector<std::uint8_t> role{0x54, 0, 0, 31, 0, 27};
  PutText(role, "1.2.840.10008.5.1.4.1.2.2.3");
  role.push_back(1);
  role.push_back(1);
  // The value is taken from the first 4 bytes, and the 2 extra ones must be skipped, or the 0x52
  // sub-item after them would be read out of step.
  std::vector<std::uint8_t> max6{0x51, 0, 0, 6};
  PutBE(max6, 16384, 4);
  max6.push_back(0);
  max6.push_back(0);
  auto item = UserInfoItem(Join({max6, UidItem(0x52, "1.2.3"), role, UidItem(0x55, "X")}));
  item.erase(item.begin());  // ReadDynamic starts after the type byte
  TestStream in(item);
  UserInformation got;
  ASSERT_TRUE(got.ReadDynamic(in));
  EXPECT_EQ(got.GetMax(), 16384u);
  EXPECT_EQ(got.VersionPresent, 1u);
  ASSERT_EQ(got.ReceivedRoles.size(), 1u);
  EXPECT_EQ(got.SCPSCURole.SCPRole, 1);
  EXPECT_EQ(got.ReceivedRoles[0].SOPClassUID.view(), "1.2.840.10008.5.1.4.1.2.2.3");
  EXPECT_EQ(in.Unread(), 0u);
}

TEST(UserInformation, UnknownSubItemLosesTheRest) {
  // The reader does not know sub-item 0x53 and gives up the rest of the item there: the maximum
  // length before it is kept, the version after it is lost. The bytes are still consumed and the
  // read succeeds.
  std::vector<std::uint8_t> async{0x53, 0, 0, 4, 0, 1, 0, 1};
  auto item = UserInfoItem(Join({MaxLengthItem(4096), async, UidItem(0x55, "X")}));
  item.erase(item.begin());
  TestStream in(item);
  UserInformation got;
  EXPECT_TRUE(got.ReadDynamic(in));
  EXPECT_EQ(got.VersionPresent, 0u);
  EXPECT_EQ(got.GetMax(), 4096u);
  EXPECT_EQ(in.Unread(), 0u);
}

TEST(Items, UIDValuedItemWireForm) {
  AbstractSyntax abstract("1.2.840.10008.1.1");
  // A 4-byte item header and 17 characters, with no pad for the odd length; 0x11 is 17.
  EXPECT_EQ(abstract.Size(), 21u);
  TestStream out;
  ASSERT_TRUE(abstract.Write(out));
  EXPECT_EQ(out.sent.size(), 21u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.sent.begin(), out.sent.begin() + 4),
            Bytes({0x30, 0, 0, 0x11}));
  // A context without transfer syntaxes is sent and reported.
  PresentationContext empty;
  empty.SetAbstractSyntax(abstract);
  empty.Size();
  EXPECT_FALSE(empty.Write(out));
  // An answer without its transfer syntax sub-item.
  TestStream in(Bytes({0, 0, 4, 7, 0, 4, 0}));
  // The bytes start after the item type: a reserved byte, length 4, then context ID 7 and result
  // 4, each followed by a reserved byte. Nothing is left for a transfer syntax, so Size() is 4 +
  // 4.
  PresentationContextAccept answer;
  ASSERT_TRUE(answer.ReadDynamic(in));
  EXPECT_EQ(answer.TransferSyntaxPresent, 0);
  EXPECT_EQ(answer.Result, 4);
  EXPECT_EQ(answer.Size(), 8u);
}

}  // namespace

namespace {

TEST(UserInformation, RoleSelectionsSentRoundTrip) {
  UserInformation info;
  info.SetMax(MaximumSubLength(16384));
  info.ImpClass.Set("1.2.3");
  SCPSCURoleSelect role;
  role.SOPClassUID = UID("1.2.840.10008.5.1.4.1.1.2");
  // Only one role is set, so swapping the two role bytes in either direction alone would show up
  // below.
  role.SCPRole = 1;
  // Roles to send go into RoleSelections, while those read from a peer arrive in ReceivedRoles.
  info.RoleSelections.push_back(role);
  const std::uint32_t size = info.Size();
  TestStream out;
  ASSERT_TRUE(info.Write(out));
  EXPECT_EQ(out.sent.size(), size);
  // The type byte is dropped because ReadDynamic expects its caller to have read it already.
  out.sent.erase(out.sent.begin());
  TestStream in(out.sent);
  UserInformation got;
  ASSERT_TRUE(got.ReadDynamic(in));
  ASSERT_EQ(got.ReceivedRoles.size(), 1u);
  EXPECT_EQ(got.ReceivedRoles[0].SOPClassUID.view(), "1.2.840.10008.5.1.4.1.1.2");
  EXPECT_EQ(got.ReceivedRoles[0].SCURole, 0);
  EXPECT_EQ(got.ReceivedRoles[0].SCPRole, 1);
  EXPECT_EQ(got.ImpClass.Text(), "1.2.3");
}

}  // namespace

}  // namespace tarvo
