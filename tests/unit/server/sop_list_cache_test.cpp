#include "server/sop_list_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dicomlib/net/extended_pdu_service.h"

namespace tarvo {
namespace {

TEST(SopListCacheTest, SharedUntilTheFileChanges) {
  const auto file = std::filesystem::temp_directory_path() / "tarvo_sop_list_cache.lst";
  std::ofstream(file) << "Verification 1.2.840.10008.1.1 sop\n";
  const auto first = SharedSOPList(file.string());
  EXPECT_EQ(first->AbstractSyntaxes.Count(), 1u);
  EXPECT_EQ(SharedSOPList(file.string()), first);

  std::ofstream(file) << "Verification 1.2.840.10008.1.1 sop\nCT 1.2.840.10008.5.1.4.1.1.2 sop\n"
                      << "LittleEndianImplicit 1.2.840.10008.1.2 transfer\n";
  const auto second = SharedSOPList(file.string());
  EXPECT_EQ(second->AbstractSyntaxes.Count(), 2u);
  ExtendedPDU_Service pdu;
  ApplySOPList(pdu, file.string());
  EXPECT_TRUE(pdu.AbstractSyntaxes.Accepts("1.2.840.10008.5.1.4.1.1.2"));
  EXPECT_FALSE(pdu.AbstractSyntaxes.Accepts("1.2.3"));
  EXPECT_EQ(pdu.TransferSyntaxes.Count(), 1u);

  std::filesystem::remove(file);
  EXPECT_EQ(SharedSOPList(file.string())->AbstractSyntaxes.Count(), 0u);
}

}  // namespace
}  // namespace tarvo
