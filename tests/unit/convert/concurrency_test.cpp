// Converter runs on several threads at once share only the configuration, the call-file
// cache, the test-mode suffix and the installed calls.
#include <thread>
#include <vector>

#include "convert_fixture.h"
#include "runtime/test_mode.h"

namespace tarvo::convert_test {
namespace {

// Each of four threads converts 100 objects of its own. The identifiers run from T0_0 to T3_99
// without a repeat, so a value that leaked from another run shows up as a mismatch.
TEST_F(ConvertTest, RunsOnManyThreadsKeepTheirOwnObjects) {
  dir_.Write("lines.txt", "set 0010,1000 to \"%i\"\n");
  // The lua statement stands last because it takes the rest of the line as its chunk.
  const std::string line =
      "set 0010,0010 to \"%i\"; testmode _t; call " + dir_.File("lines.txt") + "; lua:x = 1";
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ExtendedPDU_Service association;
      for (int i = 0; i < 100; ++i) {
        const std::string id = "T" + std::to_string(t) + "_" + std::to_string(i);
        auto object = MakeObject(id, "MR");
        tarvo::convert::ExecuteConverter(nullptr, object.get(), tarvo::convert::kCallerText,
                                         nullptr, nullptr, nullptr, nullptr, &association, nullptr,
                                         line);
        // Stored text has an even length: T0_5 stays as it is, T0_10 gets a trailing space.
        const std::string padded = id.size() % 2 ? id + " " : id;
        if (object->GetString(0x0010, 0x0010) != padded ||
            object->GetString(0x0010, 0x1000) != padded)
          ++wrong[static_cast<std::size_t>(t)];
        (void)tarvo::TestModeSuffix();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_EQ(tarvo::TestModeSuffix(), "_t");
  // The suffix is global and outlasts the runs, so it is cleared for later tests.
  tarvo::SetTestModeSuffix("");
}

}  // namespace
}  // namespace tarvo::convert_test
