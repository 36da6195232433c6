// Associations on many threads check against the shared SOP list while its file changes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "dicomlib/net/extended_pdu_service.h"
#include "server/sop_list_cache.h"

namespace tarvo {
namespace {

TEST(SopListLending, AssociationsKeepWhatTheyWereLentWhileTheFileChanges) {
  const auto file = std::filesystem::temp_directory_path() / "tarvo_sop_list_lending.lst";
  std::ofstream(file) << "Verification 1.2.840.10008.1.1 sop\n";
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> associations;
  for (int t = 0; t < 4; ++t)
    associations.emplace_back([&] {
      while (!stop.load()) {
        ExtendedPDU_Service pdu;
        ApplySOPList(pdu, file.string());
        // Every version of the file lists the verification class, and none lists 1.2.3.
        AbstractSyntax verification("1.2.840.10008.1.1"), other("1.2.3");
        if (!pdu.AcceptAbstractSyntax(verification) || pdu.AcceptAbstractSyntax(other)) ++wrong;
      }
    });
  for (int round = 0; round < 50; ++round) {
    const auto temporary = file.string() + ".new";
    std::ofstream(temporary) << "Verification 1.2.840.10008.1.1 sop\n"
                             << "CT" << round << " 1.2.840.10008.5.1.4.1.1." << round << " sop\n";
    std::filesystem::rename(temporary, file);  // readers see the old file or the new one
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop.store(true);
  for (auto& t : associations) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace tarvo
