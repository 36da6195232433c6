/*
 * Checks small lookups and checks used around an association: finding a service, refusing unfit
 * UIDs, turning an address into a number, and the layout of the usage text. They need no
 * connection, so each test calls the functions directly.
 */
#include "server/association.h"

#include <gtest/gtest.h>

#include "server/accept_loop.h"
#include "server/dimse_names.h"
#include "server/usage.h"

namespace tarvo {
namespace {

TEST(AssociationTest, QueryRetrieveServicesBySopClassAndCommand) {
  const auto* find = FindQueryRetrieveService("1.2.840.10008.5.1.4.1.2.2.1", command::kCFindRQ);
  ASSERT_NE(find, nullptr);
  EXPECT_STREQ(find->counter, "C_Find_StudyRoot");
  // The SOP class is known but the command does not belong to it; both have to match for a service
  // to be found.
  EXPECT_EQ(FindQueryRetrieveService("1.2.840.10008.5.1.4.1.2.2.1", command::kCMoveRQ), nullptr);
  const auto* vek =
      FindQueryRetrieveService("1.2.999.0.7.5501127.4.246.2207.5.1.4.1.2.1.2", command::kCMoveRQ);
  ASSERT_NE(vek, nullptr);
  EXPECT_STREQ(vek->console, "C-Move (PatientRootVEK)\n");
  EXPECT_STREQ(vek->user_log, "C-Move ");
}

TEST(AssociationTest, OutsideUidsThatCannotBeFileNames) {
  EXPECT_TRUE(IsSafeFileNameUID("1.2.3.4"));
  // The last one has no path separator and is still refused, because of its two dots in a row.
  for (const char* uid : {"", "../../etc/passwd", "1.2/3", "1\\2", "1..2"})
    EXPECT_FALSE(IsSafeFileNameUID(uid)) << uid;
}

TEST(AssociationTest, PeerAddressInNetworkOrder) {
  const std::uint32_t value = IPv4Value("127.0.0.1");
  // Looks at the bytes as they lie in memory, so the check holds whatever the byte order of the
  // machine.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
  EXPECT_EQ(bytes[0], 127);
  EXPECT_EQ(bytes[3], 1);
  // Anything other than four numbers from 0 to 255 gives 0; 256 is just past the range, and
  // "1..2.3" has an empty part.
  for (const char* bad : {"", "::1", "1.2.3", "1.2.3.256", "1..2.3", "1.2.3.4.5"})
    EXPECT_EQ(IPv4Value(bad), 0u) << bad;
}

TEST(UsageTest, LayoutOfTellingLines) {
  // The samples include line breaks and runs of spaces, so a moved column or a changed line order
  // fails as well as a changed word.
  const std::string text = UsageText();
  for (const char* line :
       {"\nTARVO: PELAN/VEK DICOM server thread and PACS utility application 1.5.0c",
        "\n                              (works directly - use with care)\nDelete options:\n",
        "\n    --deleteimagefile:file                  Delete given image file from server\n",
        "\n    --modifier:p,st,se,so,ch,s Change(ch=1)/copy pat/st/ser/sop\n",
        "\n    --attachanytostudy:any,sample        patient|study|series in sample file\n",
        "\n    --attachrtplantortstruct:plan,struc Attach rtplan to rtstruct\n",
        "\n    --convert_to_gif:file,size,out,l/w/f Downsize and convert to mono GIF\n",
        "\nFor DbaseIII without ODBC:\n    --packdbf:                          Pack database",
        "\n    --dolua:filename                    Run lua file in this tarvo instance\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(text.ends_with("Run lua file in this tarvo instance\n"));
  EXPECT_NE(text.find("\n\nDICOM move options:\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvo
