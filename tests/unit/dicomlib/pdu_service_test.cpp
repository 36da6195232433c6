// The association object itself: context look-ups and the dictionary it holds.
#include "dicomlib/net/pdu_service.h"

#include <gtest/gtest.h>

namespace tarvo {

namespace {

PresentationContext Proposed(std::uint8_t id, const char* abstract) {
  PresentationContext context;
  context.PresentationContextID = id;
  context.AbsSyntax.Set(abstract);
  return context;
}

PresentationContextAccept Accepted(std::uint8_t id, const char* transfer) {
  PresentationContextAccept accepted;
  accepted.PresentationContextID = id;
  accepted.Result = 0;
  accepted.TrnSyntax.Set(transfer);
  return accepted;
}

TEST(PDUService, ContextLookUpsTakeTheFirstProposalAndExactText) {
  PDU_Service s;
  const UID ct("1.2.840.10008.5.1.4.1.1.2");
  EXPECT_EQ(s.GetPresentationContextID(ct), 0);
  EXPECT_FALSE(s.IsAbstractSyntaxAccepted(ct));

  s.AAssociateRQ::PresentationContexts.push_back(Proposed(1, "1.2.840.10008.5.1.4.1.1.2"));
  s.AAssociateRQ::PresentationContexts.push_back(Proposed(3, "1.2.840.10008.5.1.4.1.1.2"));
  s.AcceptedPresentationContexts.push_back(Accepted(3, "1.2.840.10008.1.2"));
  EXPECT_EQ(s.GetPresentationContextID(ct), 1);
  EXPECT_FALSE(s.IsAbstractSyntaxAccepted(ct));  // only the second proposal was accepted
  EXPECT_EQ(s.GetPresentationContextID(UID("1.2.840.10008.5.1.4.1.1.2 ")), 0);
  PresentationContext padded;  // a peer's UID padded with a zero byte
  padded.PresentationContextID = 7;
  padded.AbsSyntax.Set(UID(std::string_view("1.2.3\0", 6)));
  s.AAssociateRQ::PresentationContexts.push_back(padded);
  EXPECT_EQ(s.GetPresentationContextID(UID("1.2.3")), 7);

  s.AcceptedPresentationContexts.push_back(Accepted(1, "1.2.840.10008.1.2.1"));
  EXPECT_TRUE(s.IsAbstractSyntaxAccepted(ct));
  UID transfer("unchanged");
  EXPECT_EQ(GetAcceptedPresentationContext(s, 1, transfer), 1);
  EXPECT_EQ(transfer, std::string_view("1.2.840.10008.1.2.1"));
  UID other("unchanged");
  EXPECT_EQ(GetAcceptedPresentationContext(s, 5, other), 0);
  EXPECT_EQ(other, std::string_view("unchanged"));
}

TEST(PDUService, OwnedDictionariesAreDeletedOnceAndLentOnesNever) {
  RTC lent;
  {
    PolaroidPDU_Service s;
    s.AttachRTC(new RTC, true);
    s.AttachRTC(new RTC, true);  // deletes the first
    s.DetachRTC();               // deletes the second
    EXPECT_EQ(s.AttachedRTC, nullptr);
    s.AttachRTC(&lent, false);
    s.AttachRTC(new RTC, true);  // leaves `lent` alone
  }  // deletes the owned one; leak and double-free checks run under the sanitizers
  EXPECT_EQ(lent.Count(), 0u);
}

TEST(PDUService, BothByteOrdersStartBigEndian) {
  PDU_Service s;
  EXPECT_EQ(s.IncomingByteOrder, 2);
  EXPECT_EQ(s.OutgoingByteOrder, 2);
  EXPECT_EQ(s.MaxPDULength, 32768u);
}

}  // namespace

}  // namespace tarvo
