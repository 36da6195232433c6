#include "server/sop_list_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dicomlib/net/extended_pdu_service.h"
#include "support/scratch_folder.h"

namespace tarvo {
namespace {

TEST(SopListCacheTest, SharedUntilTheFileChanges) {
  const test_support::ScratchFolder folder;  // not shared with runs in other builds
  const std::filesystem::path file = folder.File("sop_list.lst");
  std::ofstream(file) << "Verification 1.2.840.10008.1.1 sop\n";
  const auto first = SharedSOPList(file.string());
  EXPECT_EQ(first->AbstractSyntaxes.Count(), 1u);
  EXPECT_EQ(SharedSOPList(file.string()), first);

  std::ofstream(file) << "Verification 1.2.840.10008.1.1 sop\nCT 1.2.840.10008.5.1.4.1.1.2 sop\n"
                      << "LittleEndianImplicit 1.2.840.10008.1.2 transfer\n";
  const auto second = SharedSOPList(file.string());
  EXPECT_EQ(second->AbstractSyntaxes.Count(), 2u);
  // An association checks against the shared lists themselves, not a copy of them.
  ExtendedPDU_Service pdu;
  ApplySOPList(pdu, file.string());
  EXPECT_EQ(&pdu.Lists(), second.get());
  AbstractSyntax ct("1.2.840.10008.5.1.4.1.1.2"), other("1.2.3");
  TransferSyntax implicit("1.2.840.10008.1.2"), explicit_le("1.2.840.10008.1.2.1");
  EXPECT_TRUE(pdu.AcceptAbstractSyntax(ct));
  EXPECT_FALSE(pdu.AcceptAbstractSyntax(other));
  EXPECT_TRUE(pdu.AcceptTransferSyntax(implicit));
  EXPECT_FALSE(pdu.AcceptTransferSyntax(explicit_le));
  EXPECT_EQ(pdu.TransferSyntaxListSize(), 1u);

  // A reload gives new associations the new lists; one that runs keeps those it was lent.
  std::filesystem::remove(file);
  EXPECT_EQ(SharedSOPList(file.string())->AbstractSyntaxes.Count(), 0u);
  EXPECT_FALSE(pdu.AcceptAbstractSyntax(other));
  ExtendedPDU_Service next;
  ApplySOPList(next, file.string());
  EXPECT_TRUE(next.AcceptAbstractSyntax(other));
}

TEST(SopListCacheTest, AReadThatFailsNowKeepsTheLastLists) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors (a pipe probes memory): without one left they
  // report objects they cannot read.
  GTEST_SKIP() << "needs descriptors the sanitizers take";
#endif
  const test_support::ScratchFolder folder;
  const std::filesystem::path file = folder.File("sop_list.lst");
  std::ofstream(file) << "Verification 1.2.840.10008.1.1 sop\n";
  ASSERT_EQ(SharedSOPList(file.string())->AbstractSyntaxes.Count(), 1u);
  // A change of the file, to be read while no descriptor is left.
  std::ofstream(file) << "Verification 1.2.840.10008.1.1 sop\nCT 1.2.840.10008.5.1.4.1.1.2 sop\n";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int next = open("/dev/null", O_RDONLY);
  ASSERT_GE(next, 0);
  close(next);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const auto during = SharedSOPList(file.string());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(during->AbstractSyntaxes.Count(), 1u);  // not the accept-all empty lists
  // Once the file can be read again, its new lists are seen.
  EXPECT_EQ(SharedSOPList(file.string())->AbstractSyntaxes.Count(), 2u);
}

}  // namespace
}  // namespace tarvo
