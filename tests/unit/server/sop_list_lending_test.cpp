// Associations on many threads check against the shared SOP list while its file changes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "dicomlib/net/extended_pdu_service.h"
#include "server/sop_list_cache.h"
#include "support/scratch_folder.h"

namespace tarvo {
namespace {

TEST(SopListLending, AssociationsKeepWhatTheyWereLentWhileTheFileChanges) {
  // A folder of its own: runs of this test in other builds at the same time keep their files.
  const test_support::ScratchFolder folder;
  const std::string file = folder.Write("sop_list.lst", "Verification 1.2.840.10008.1.1 sop\n");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> associations;
  for (int t = 0; t < 4; ++t)
    associations.emplace_back([&] {
      while (!stop.load()) {
        ExtendedPDU_Service pdu;
        ApplySOPList(pdu, file);
        // Every version of the file lists the verification class, and none lists 1.2.3.
        AbstractSyntax verification("1.2.840.10008.1.1"), other("1.2.3");
        if (!pdu.AcceptAbstractSyntax(verification) || pdu.AcceptAbstractSyntax(other)) ++wrong;
      }
    });
  for (int round = 0; round < 50; ++round) {
    const auto temporary = file + ".new";
    std::ofstream(temporary) << "Verification 1.2.840.10008.1.1 sop\n"
                             << "CT" << round << " 1.2.840.10008.5.1.4.1.1." << round << " sop\n";
    std::filesystem::rename(temporary, file);  // readers see the old file or the new one
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop.store(true);
  for (auto& t : associations) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarvo
