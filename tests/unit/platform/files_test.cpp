/*
 * Tests the platform file functions on real files in a scratch folder, checking both what a call
 * returns and what it leaves on disk. Faults that a healthy disk won't give on demand come from
 * FaultyEnv, which a test fills in and installs with ScopedEnv, so that the functions under test
 * meet it in place of the default Env. When a write budget is set, FaultyEnv wraps the files it
 * opens in FailingFile, which runs out of room part way. The env is declared before its ScopedEnv
 * so that it outlives the installation.
 */
#include "platform/files.h"
#include "platform/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "support/scratch_folder.h"

namespace platform {
namespace {

// Sorted, because a folder listing comes in no promised order and the tests compare whole vectors.
// value() throws when there is no listing, so a failed one can't pass for an empty folder.
std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  const auto entries = ListFolder(folder);
  for (const auto& entry : entries.value()) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

// A file that accepts `budget` bytes, then fails every write as a full disk would.
class FailingFile : public WritableFile {
 public:
  // Takes ownership of the real file; the budget covers the file's whole life, not one call.
  FailingFile(std::unique_ptr<WritableFile> inner, std::size_t budget)
      : inner_(std::move(inner)), budget_(budget) {}
  bool Append(ByteSpan data) override {
    // With a budget of 5, an Append of 25 bytes passes the first 5 to the real file and then
    // fails, leaving a partly written file as a full disk does.
    const std::size_t taken = std::min(budget_, data.size());
    budget_ -= taken;
    // A failure of the real file returns here, before errno is set below, so its own error is
    // kept.
    if (!inner_->Append(data.first(taken))) return false;
    // Data that fits the budget exactly succeeds, and so does an empty Append when nothing is
    // left.
    if (taken < data.size()) {
      errno = ENOSPC;
      return false;
    }
    return true;
  }
  // Goes through Append so that the parts draw on one budget. Stops at the first failure; the
  // parts before it stay written.
  bool AppendGathered(std::span<const ByteSpan> parts) override {
    for (const auto& part : parts)
      if (!Append(part)) return false;
    return true;
  }
  // The budget doesn't touch Sync and Close, so a caller that ignored a failed Append would see
  // both succeed.
  bool Sync() override { return inner_->Sync(); }
  bool Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<WritableFile> inner_;
  std::size_t budget_;
};

// An Env whose faults are off until a test sets their fields; with none set, calls go on to the
// default Env.
struct FaultyEnv : EnvWrapper {
  FaultyEnv() : EnvWrapper(Env::Default()) {}
  std::unique_ptr<WritableFile> OpenForWriting(const std::filesystem::path& path,
                                               WriteMode mode) override {
    // The real open comes first, so a file can already exist on disk when its writes fail, and the
    // caller has something to clean up.
    auto file = EnvWrapper::OpenForWriting(path, mode);
    // Tests whether a budget is set, not its value: 0 is a real budget that fails the first byte.
    if (!file || !write_budget) return file;
    // The budget is copied, so a second file opened through the same env starts with the full
    // amount.
    return std::make_unique<FailingFile>(std::move(file), *write_budget);
  }
  bool Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // EXDEV is the error rename gives when the two paths lie on different file systems.
    if (fail_rename) {
      errno = EXDEV;
      return false;
    }
    return EnvWrapper::Rename(from, to);
  }
  std::optional<std::uint64_t> FreeSpace(const std::filesystem::path& path) override {
    // A set value wins for whatever path is asked, and a set 0 counts as an answer too.
    return free_space ? free_space : EnvWrapper::FreeSpace(path);
  }
  std::optional<std::size_t> write_budget;
  bool fail_rename = false;
  std::optional<std::uint64_t> free_space;
};

TEST(ReplaceFile, WritesNewContentAndLeavesNoTemporary) {
  test_support::ScratchFolder folder;
  const auto path = folder.path() / "object.dcm";
  ASSERT_TRUE(ReplaceFile(path, std::string_view("old contents")));
  ASSERT_TRUE(ReplaceFile(path, std::string_view("new")));
  EXPECT_EQ(ReadTextFile(path).value(), "new");
  // Comparing the whole listing catches a leftover temporary under any name.
  EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"object.dcm"});
}

TEST(ReplaceFile, KeepsTheOldFilesPermissions) {
  test_support::ScratchFolder folder;
  const auto path = folder.path() / "dicom.ini";
  ASSERT_TRUE(ReplaceFile(path, std::string_view("Password = secret\n")));
  ASSERT_TRUE(CurrentEnv().SetPermissions(path, 0600));
  ASSERT_TRUE(ReplaceFile(path, std::string_view("Password = other\n")));
  EXPECT_EQ(GetFileInfo(path)->permissions, 0600u);
}

// The rounds share one old file, so each also relies on the round before having left it whole.
TEST(ReplaceFile, FailureKeepsTheOldFileWhole) {
  test_support::ScratchFolder folder;
  const auto path = folder.path() / "object.dcm";
  ASSERT_TRUE(ReplaceFile(path, std::string_view("the old file, intact")));

  // A budget of 0 differs from nullopt: 0 stops the first byte, while nullopt lets the writes
  // through so that the rename is what fails.
  struct Case {
    const char* what;
    std::optional<std::size_t> write_budget;
    bool fail_rename;
  };
  for (const Case& fault :
       {Case{"write stops at once", 0, false}, Case{"write stops half way", 5, false},
        Case{"rename fails", std::nullopt, true}}) {
    SCOPED_TRACE(fault.what);
    FaultyEnv env;
    env.write_budget = fault.write_budget;
    env.fail_rename = fault.fail_rename;
    ScopedEnv scoped(env);
    EXPECT_FALSE(ReplaceFile(path, std::string_view("a longer replacement text")));
    // Reading and listing still work under the faulty env, which only changes opening for writing,
    // renaming and free space.
    EXPECT_EQ(ReadTextFile(path).value(), "the old file, intact");
    EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"object.dcm"});
  }
}

TEST(ReplaceFile, FailsInAMissingFolderWithoutCreatingAnything) {
  test_support::ScratchFolder folder;
  EXPECT_FALSE(ReplaceFile(folder.path() / "no" / "x.dcm", std::string_view("x")));
  EXPECT_TRUE(Names(folder.path()).empty());
}

// A file that a user names is replaced when it is a plain file, and written into as it stands
// when it is a pipe or a link (a device too): a replacement would swap those for a plain file.
TEST(WriteFileSafely, ReplacesPlainFilesAndWritesIntoWhatElseAPathNames) {
  test_support::ScratchFolder folder;
  const std::string big(200000, 'x');  // more than a pipe holds at once
  const auto plain = folder.path() / "plain.dcm";
  ASSERT_TRUE(WriteFileSafely(plain, std::string_view("old")));
  // An open descriptor stays with the file it was opened on. Had the second write gone into that
  // file in place, the read below would give "xxx" instead of "old".
  const auto before = ::open(plain.c_str(), O_RDONLY);  // still reads the old file afterwards
  ASSERT_TRUE(WriteFileSafely(plain, big));
  char first[3] = {};
  EXPECT_EQ(::read(before, first, 3), 3);
  ::close(before);
  EXPECT_EQ(std::string(first, 3), "old");
  EXPECT_EQ(ReadTextFile(plain).value(), big);

  const auto link = folder.path() / "link.dcm";
  std::filesystem::create_symlink(plain, link);
  ASSERT_TRUE(WriteFileSafely(link, std::string_view("through the link")));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadTextFile(plain).value(), "through the link");

  const auto fifo = folder.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader thread starts only further down, so an open that waited for a reader would hang the
  // test here.
  EXPECT_FALSE(WriteFileSafely(fifo, big));  // no reader: fails at once
  std::string received;
  std::thread reader([&] {
    // This open waits until a writer opens the pipe, which is why the main thread keeps retrying.
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char block[4096];
    // read gives 0 once the last writer has closed and the pipe is drained, and that ends the
    // loop.
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) received.append(block, n);
    ::close(fd);
  });
  while (!WriteFileSafely(fifo, big)) std::this_thread::yield();  // until the reader opens
  // The thread appends to received by reference, so it must finish before the string is compared.
  reader.join();
  EXPECT_EQ(received, big);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  EXPECT_EQ(Names(folder.path()), (std::vector<std::string>{"link.dcm", "pipe", "plain.dcm"}));
}

TEST(WritePrivateFile, OnlyItsOwnerMayReadItAndALinkIsRefused) {
  test_support::ScratchFolder folder;
  const auto path = folder.path() / "pw.txt";
  ASSERT_TRUE(ReplaceFile(path, std::string_view("old")));
  // Opened up to 0644 first, so that the 0600 below shows the mode being tightened; ReplaceFile
  // would have kept 0644.
  ASSERT_TRUE(CurrentEnv().SetPermissions(path, 0644));
  ASSERT_TRUE(WritePrivateFile(path, "secret\n"));
  EXPECT_EQ(GetFileInfo(path)->permissions, 0600u);
  EXPECT_EQ(ReadTextFile(path).value(), "secret\n");
  const auto link = folder.path() / "link.txt";
  // The link points at a name that doesn't exist. A write that followed it would create
  // elsewhere.txt, which the last check would find.
  std::filesystem::create_symlink(folder.path() / "elsewhere.txt", link);
  EXPECT_FALSE(WritePrivateFile(link, "secret\n"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "elsewhere.txt"));
}

TEST(ReplaceFileGathered, WritesThePartsInOrder) {
  test_support::ScratchFolder folder;
  const auto path = folder.path() / "parts.bin";
  // More parts than one writev takes, some empty, one large.
  std::vector<std::string> texts;
  // Gives "", "1,", "2," and so on, empty again at 7. The numbers make a lost, repeated or
  // misplaced part change the result.
  for (int i = 0; i < 2500; ++i) texts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  texts.push_back(std::string(3 << 20, 'z'));
  std::vector<ByteSpan> parts;
  std::string expected;
  for (const auto& text : texts) {
    // The spans point into the strings of texts, so texts is filled completely first: growing it
    // later could move them.
    parts.push_back(std::as_bytes(std::span(text.data(), text.size())));
    expected += text;
  }
  ASSERT_TRUE(ReplaceFileGathered(path, parts));
  EXPECT_EQ(ReadTextFile(path).value(), expected);
  EXPECT_EQ(FileSize(path).value(), expected.size());
}

TEST(Files, ReadPrefixAppendAndFolders) {
  test_support::ScratchFolder folder;
  const auto nested = folder.path() / "a" / "b" / "c";
  ASSERT_TRUE(MakeFolders(nested));
  EXPECT_TRUE(IsFolder(nested));
  EXPECT_TRUE(MakeFolders(nested));  // already there

  const auto log = nested / "log.txt";
  ASSERT_TRUE(AppendToFile(log, "one\n"));
  ASSERT_TRUE(AppendToFile(log, "two\n"));
  EXPECT_EQ(ReadTextFile(log).value(), "one\ntwo\n");
  const auto prefix = ReadFilePrefix(log, 3).value();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(prefix.data()), prefix.size()), "one");
  EXPECT_GT(ModificationTime(log).value(), 1'600'000'000);

  EXPECT_FALSE(ReadFile(nested / "missing").has_value());
  EXPECT_FALSE(ReadFile(nested).has_value());  // a folder is not a file
  // The read into storage that is not zeroed first gives the same bytes and the same failures.
  const auto image = CurrentEnv().ReadFileImage(log).value();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()), image.size()), "one\ntwo\n");
  // Checked before the file is created, so a missing file (no value) and an empty one (a value
  // with no bytes) are told apart under the same name.
  EXPECT_FALSE(CurrentEnv().ReadFileImage(folder.path() / "empty").has_value());  // missing
  ASSERT_TRUE(AppendToFile(folder.path() / "empty", ""));
  EXPECT_TRUE(CurrentEnv().ReadFileImage(folder.path() / "empty").value().empty());
  EXPECT_FALSE(CurrentEnv().ReadFileImage(nested).has_value());
  // log.txt still lies inside. Once it is moved out, the same call succeeds.
  EXPECT_FALSE(RemoveFolder(nested));  // not empty
  const auto moved = folder.path() / "a" / "log.txt";
  ASSERT_TRUE(RenameFile(log, moved));
  EXPECT_TRUE(RemoveFolder(nested));
  EXPECT_EQ(Names(folder.path() / "a"), (std::vector<std::string>{"b", "log.txt"}));
  const auto entries = ListFolder(folder.path() / "a").value();
  for (const auto& entry : entries) EXPECT_EQ(entry.is_folder, entry.name == "b");
  EXPECT_TRUE(RemoveFile(moved));
  EXPECT_FALSE(FileExists(moved));
}

TEST(Files, MoveAcrossFileSystemsCopies) {
  test_support::ScratchFolder folder;
  const auto from = folder.path() / "from.dcm";
  const auto to = folder.path() / "to.dcm";
  ASSERT_TRUE(ReplaceFile(from, std::string_view("payload")));
  // The first rename fails as between two devices; ReplaceFile's own rename then works.
  struct OnlyFirstRenameFails : FaultyEnv {
    bool Rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
      // Reads the flag and clears it in one step, so just one rename fails. FaultyEnv's own Rename
      // would go on failing and also stop the copy from being put in place.
      if (std::exchange(fail_rename, false)) {
        errno = EXDEV;
        return false;
      }
      return EnvWrapper::Rename(a, b);
    }
  } cross_device;
  cross_device.fail_rename = true;
  ScopedEnv scoped(cross_device);
  ASSERT_TRUE(MoveFile(from, to));
  EXPECT_FALSE(FileExists(from));
  EXPECT_EQ(ReadTextFile(to).value(), "payload");
  // The flag is already cleared, so this failure comes from the missing source; the target must
  // survive it.
  EXPECT_FALSE(MoveFile(from, to));  // nothing left to move
  EXPECT_EQ(ReadTextFile(to).value(), "payload");
}

TEST(FileIdentity, TellsVersionsAndReplacementsApart) {
  test_support::ScratchFolder folder;
  const auto path = folder.path() / "dicom.ini";
  ASSERT_TRUE(ReplaceFile(path, std::string_view("a")));
  const auto first = GetFileIdentity(path).value();
  ASSERT_TRUE(AppendToFile(path, "b"));  // same file, new contents
  const auto appended = GetFileIdentity(path).value();
  EXPECT_TRUE(appended.SameFile(first));
  EXPECT_NE(appended, first);
  // Both versions hold 2 bytes, so size alone couldn't tell them apart.
  ASSERT_TRUE(ReplaceFile(path, std::string_view("ab")));  // same size, another file
  const auto replaced = GetFileIdentity(path).value();
  EXPECT_FALSE(replaced.SameFile(appended));
  EXPECT_EQ(replaced.size, 2u);
  EXPECT_FALSE(GetFileIdentity(folder.path() / "missing").has_value());
}

TEST(FreeSpace, TestCanOverrideIt) {
  test_support::ScratchFolder folder;
  const auto real = FreeSpace(folder.path());
  ASSERT_TRUE(real.has_value());
  {
    // The inner block ends the override, so the check after it sees the real figure again.
    FaultyEnv env;
    env.free_space = 12345;
    ScopedEnv scoped(env);
    EXPECT_EQ(FreeSpace(folder.path()).value(), 12345u);
  }
  // value_or(12345) turns a missing answer into the forbidden number, so a failed query fails the
  // check as well.
  EXPECT_NE(FreeSpace(folder.path()).value_or(12345), 12345u);
  EXPECT_FALSE(FreeSpace(folder.path() / "missing").has_value());
}

TEST(RenameNoReplace, NeverReplacesAndLinkFallbackAgrees) {
  test_support::ScratchFolder folder;
  const std::string a = folder.Write("a", "first"), b = folder.Write("b", "second");
  EXPECT_FALSE(RenameNoReplace(a, b));
  // Read straight after the failed call, before the file reads below can change errno.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadTextFile(a).value(), "first");
  EXPECT_EQ(ReadTextFile(b).value(), "second");
  ASSERT_TRUE(RenameNoReplace(a, folder.File("c")));
  EXPECT_FALSE(FileExists(a));
  EXPECT_EQ(ReadTextFile(folder.File("c")).value(), "first");
}

TEST(SameFileContents, LengthAndEveryByteCount) {
  test_support::ScratchFolder folder;
  const std::string block(61440, 'q');
  std::string changed = block;
  // One byte differs at offset 30000 and the length stays 61440, so only comparing the contents
  // can find it.
  changed[30000] = 'r';
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {{"", "", true},          {"", "x", false},
               {block, block, true},    {block, block + "z", false},
               {block, changed, false}, {block + block, block + block, true}};
  for (const auto& c : cases) {
    const std::string a = folder.Write("a", c.a), b = folder.Write("b", c.b);
    // Compared as an optional, so a comparison that couldn't be made matches neither true nor
    // false.
    EXPECT_EQ(SameFileContents(a, b), std::optional<bool>(c.same))
        << c.a.size() << " " << c.b.size();
  }
  EXPECT_FALSE(SameFileContents(folder.File("a"), folder.File("missing")).has_value());
}

// The parts are compared across block and part boundaries alike.
TEST(FileHoldsParts, EveryByteAndTheLengthCount) {
  test_support::ScratchFolder folder;
  const std::string big(100000, 'q');
  std::string changed = big;
  // Used from both sides below: once the file holds the odd byte, and once the parts do, split as
  // 70000 + 1 + 29999 bytes with the odd byte a part of its own.
  changed[70000] = 'r';
  const struct {
    std::string file;
    std::vector<std::string> parts;
    bool holds;
  } cases[] = {{"", {}, true},
               {"", {""}, true},
               {"ab", {"a", "b"}, true},
               {"ab", {"ab", ""}, true},
               {"ab", {"a"}, false},
               {"a", {"a", "b"}, false},
               {big + "x", {big.substr(0, 1), big.substr(1), "x"}, true},
               {changed, {big}, false},
               {big, {big.substr(0, 70000), "r", big.substr(70001)}, false}};
  for (const auto& c : cases) {
    const std::string path = folder.Write("f", c.file);
    std::vector<ByteSpan> parts;
    // The spans view strings held in cases, which outlives the loop.
    for (const auto& part : c.parts) parts.push_back(std::as_bytes(std::span(part)));
    EXPECT_EQ(FileHoldsParts(path, parts), std::optional<bool>(c.holds))
        << c.file.size() << " in " << c.parts.size() << " parts";
  }
  // A missing file gives no answer, although an empty file does hold an empty list of parts.
  EXPECT_FALSE(FileHoldsParts(folder.File("missing"), {}).has_value());
}

TEST(ReadSequentially, ReportsEveryBlock) {
  test_support::ScratchFolder folder;
  const std::string file = folder.Write("f", std::string(40000, 'a'));
  std::vector<std::size_t> blocks;
  EXPECT_EQ(ReadSequentially(file, 16384, [&](std::size_t n) { blocks.push_back(n); }), 40000u);
  // 40000 = 2 * 16384 + 7232: the last block is reported at its true, shorter length, and no block
  // of 0 follows.
  EXPECT_EQ(blocks, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_FALSE(ReadSequentially(folder.File("missing"), 16384, nullptr).has_value());
}

}  // namespace
}  // namespace platform
