// The shared file-system steps: durable replacement, the bounded reader, the
// folder stream and the folder maker.
#include "FileOps.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

// Drains the stream into a list sorted by name, so the checks do not depend on the order the
// folder hands back its entries; the stream is left at its end.
std::vector<std::string> Names(plat::TDirStream& ADir) {
  std::vector<std::string> names;
  while (const dirent* e = ADir.Next()) names.emplace_back(e->d_name);
  std::sort(names.begin(), names.end());
  return names;
}

// Opens the folder by path for a single listing; the stream lives only for this call.
std::vector<std::string> Names(const std::string& AFolder) {
  plat::TDirStream dir(AFolder);
  return Names(dir);
}

// Counts this process's open descriptors by listing /proc/self/fd; the iterator's own descriptor
// is in every count alike, so comparing a count taken before with one taken after still shows a
// leak.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Uses lstat so a symbolic link reports its own mode and not its target's, and keeps the setuid,
// setgid and sticky bits along with the permission bits.
mode_t Mode(const std::string& APath) {
  struct stat st {};
  EXPECT_EQ(::lstat(APath.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// With a file size limit in force, the 100000-byte write fails with EFBIG; the old bytes and a
// folder listing of the one name show that the old file was kept and the temporary removed.
TEST(FileOpsReplace, FailedWriteLeavesTheOldFileWholeAndNoTemporary) {
  TempDir dir;
  const std::string path = dir.Dir() + "state.ini";
  WriteFileBytes(path, "old contents\r\n");
  {
    // The limiter lives only inside this block, so the reads that follow run without it.
    const testsupport::FileSizeLimit limit(4096);
    EXPECT_EQ(plat::ReplaceFile(path, std::string(100000, 'x'), {}), EFBIG);
  }
  EXPECT_EQ(ReadFileBytes(path), "old contents\r\n");
  // A failure after the write, before the rename: IniUpdate's test through its hook.
  EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"state.ini"});
}

// A symbolic link at the target path is replaced by a regular file and the file it pointed to is
// left alone; NoReplace then refuses an existing name with EEXIST but still creates a new one.
TEST(FileOpsReplace, ModeAsAskedLinksReplacedAndNoReplaceKeepsTheEntry) {
  TempDir dir;
  const std::string path = dir.Dir() + "mail.status";
  const std::string elsewhere = dir.Dir() + "elsewhere";
  WriteFileBytes(elsewhere, "not ours");
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  plat::TReplaceOptions options;
  options.Mode = 0644;
  // With umask 077, a plain create asking for 0644 would end as 0600, so the expected 0644 shows
  // the mode is applied as asked.
  const mode_t oldMask = ::umask(077);  // the mode asked for is not narrowed
  const int error = plat::ReplaceFile(path, "State=4\r\n", options);
  ::umask(oldMask);
  ASSERT_EQ(error, 0);
  EXPECT_EQ(ReadFileBytes(path), "State=4\r\n");
  EXPECT_EQ(Mode(path), 0644u);  // a regular file now, not the link
  EXPECT_EQ(ReadFileBytes(elsewhere), "not ours");

  options.NoReplace = true;
  EXPECT_EQ(plat::ReplaceFile(path, "State=1\r\n", options), EEXIST);
  EXPECT_EQ(ReadFileBytes(path), "State=4\r\n");
  EXPECT_EQ(plat::ReplaceFile(dir.Dir() + "mail.service", "[Service]\r\n", options), 0);
  EXPECT_EQ(ReadFileBytes(dir.Dir() + "mail.service"), "[Service]\r\n");
  // Only the three names are present, so neither NoReplace call left a temporary behind.
  EXPECT_EQ(Names(dir.Dir()), (std::vector<std::string>{"elsewhere", "mail.service", "mail.status"}));

  // A missing parent folder gives ENOENT and is not created.
  EXPECT_EQ(plat::ReplaceFile(dir.Dir() + "none/x.ini", "x", {}), ENOENT);
  EXPECT_EQ(plat::ReplaceFile(dir.Dir(), "x", {}), EINVAL);  // no file name
}

// The limit is inclusive: a 70000-byte file reads under a limit of 70000 and fails with EFBIG
// under 69999, and the failure leaves the output empty.
TEST(FileOpsRead, SmallFilesUpToTheLimitAndClearErrorsBeyond) {
  TempDir dir;
  const std::string path = dir.Dir() + "f";
  WriteFileBytes(path, std::string(70000, 'a'));  // more than one read
  // Starts non-empty to show that a read replaces the output and does not append to it.
  std::string out = "stale";
  EXPECT_EQ(plat::ReadSmallFile(path, 70000, out), 0);
  EXPECT_EQ(out, std::string(70000, 'a'));
  EXPECT_EQ(plat::ReadSmallFile(path, 69999, out), EFBIG);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(plat::ReadSmallFile(dir.Dir() + "missing", 10, out), ENOENT);
  EXPECT_EQ(plat::ReadSmallFile(dir.Dir(), 10, out), EISDIR);
  // An empty file under a limit of zero is not over the limit, so it reads with 0 and an empty
  // result.
  WriteFileBytes(path, "");
  EXPECT_EQ(plat::ReadSmallFile(path, 0, out), 0);
  EXPECT_TRUE(out.empty());
}

// Empty and root paths succeed with nothing to make, a trailing slash is accepted, and missing
// levels get exactly the mode asked for.
TEST(FileOpsMakeFolderPath, MakesMissingPartsWithTheModeAskedAndRefusesAFileInTheWay) {
  TempDir dir;
  EXPECT_EQ(plat::MakeFolderPath("", 0700), 0);
  EXPECT_EQ(plat::MakeFolderPath("/", 0700), 0);
  // Under umask 0277, a mkdir asking for 0700 would give 0700 & ~0277 = 0500; the expected 0700
  // shows the umask is not applied.
  const mode_t oldMask = ::umask(0277);  // the mode asked for is not narrowed
  const int made = plat::MakeFolderPath(dir.Dir() + "t/a/b/", 0700);
  ::umask(oldMask);
  ASSERT_EQ(made, 0);
  EXPECT_EQ(Mode(dir.Dir() + "t"), 0700u);
  EXPECT_EQ(Mode(dir.Dir() + "t/a/b"), 0700u);
  // A folder already there is left as it is.
  ASSERT_EQ(::chmod((dir.Dir() + "t/a").c_str(), 0750), 0);
  EXPECT_EQ(plat::MakeFolderPath(dir.Dir() + "t/a", 0755), 0);
  EXPECT_EQ(Mode(dir.Dir() + "t/a"), 0750u);
  EXPECT_EQ(plat::MakeFolderPath(dir.Dir() + "t/a/c", 0755), 0);
  EXPECT_EQ(Mode(dir.Dir() + "t/a/c"), 0755u);

  WriteFileBytes(dir.Dir() + "plain", "x");
  std::string failed;
  // A regular file where a folder is needed gives ENOTDIR, and the failed path names that file.
  EXPECT_EQ(plat::MakeFolderPath(dir.Dir() + "plain", 0700, &failed), ENOTDIR);
  EXPECT_EQ(failed, dir.Dir() + "plain");
  // Starts true so the call has to clear it.
  bool flushFailed = true;
  // Here the failed path is the whole path asked for and not the file inside it.
  EXPECT_EQ(plat::MakeFolderPath(dir.Dir() + "plain/sub", 0700, &failed, &flushFailed), ENOTDIR);
  EXPECT_EQ(failed, dir.Dir() + "plain/sub");
  EXPECT_FALSE(flushFailed);  // a step that is no flush says so ("Cannot create folder")
}

// Dot entries are skipped while hidden names are kept, a stream on a borrowed descriptor starts
// from the top each time and closes only what it opened, and errors are reported through Valid and
// Error.
TEST(FileOpsDirStream, SkipsDotEntriesStartsAtTheTopAndClosesItself) {
  TempDir dir;
  WriteFileBytes(dir.Dir() + "b.MSG", "");
  WriteFileBytes(dir.Dir() + ".hidden", "");
  ASSERT_EQ(::mkdir((dir.Dir() + "sub").c_str(), 0700), 0);
  const std::vector<std::string> all{".hidden", "b.MSG", "sub"};
  EXPECT_EQ(Names(dir.Dir()), all);

  // This descriptor is opened before the baseline count, so it is not part of any leak the
  // comparison finds.
  plat::UniqueFd folder(::open(dir.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const size_t before = OpenDescriptors();
  // Both passes read from the same open folder; the second lists every name again, so a new stream
  // is not left at the end where the first one stopped.
  for (int pass = 0; pass < 2; ++pass) {
    plat::TDirStream stream(folder.Get());
    ASSERT_TRUE(stream.Valid());
    EXPECT_EQ(Names(stream), all) << "pass " << pass;
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_NE(::fcntl(folder.Get(), F_GETFD), -1) << "the caller's descriptor was closed";

  // A stream that failed to open reports its errno and returns nullptr from Next instead of
  // touching a folder.
  plat::TDirStream missing(dir.Dir() + "none");
  EXPECT_FALSE(missing.Valid());
  EXPECT_EQ(missing.Error(), ENOENT);
  EXPECT_EQ(missing.Next(), nullptr);
  plat::TDirStream closed(-1);
  EXPECT_FALSE(closed.Valid());
  EXPECT_EQ(closed.Error(), EBADF);
}

// The mount lines of this machine's root and of common set-ups, with the
// plan each must get: one flush only where the journal commits in order.
TEST(FileOpsFlushPlan, OneFlushOnlyWhereAJournalCommitsInOrder) {
  using plat::TFlushPlan;
  constexpr unsigned long ext4 = 0xEF53, xfs = 0x58465342, tmpfs = 0x01021994, btrfs = 0x9123683E;
  const std::string journal = "rw\nbsddf\ndata=ordered\nbarrier\ncommit=5\n";
  struct TCase {
    unsigned long Magic;
    const char* MountOptions;
    std::string Ext4Options;
    TFlushPlan Plan;
  };
  // The cases show the rules: ext4 gets kLastFile only when data=ordered or data=journal appears
  // in either the mount options or the ext4 options, with no nobarrier or barrier=0, and only when
  // an option matches in full; xfs always gets kLastFile; tmpfs and btrfs get kEachFile even when
  // they list data=ordered.
  const std::vector<TCase> cases{
      // ext4 in ordered mode by default: mountinfo names no data mode, the ext4 options do.
      {ext4, "rw,errors=remount-ro", journal, TFlushPlan::kLastFile},
      {ext4, "rw,data=journal", "", TFlushPlan::kLastFile},
      // An ext4 without a journal: no data mode anywhere.
      {ext4, "rw,discard,resv_strict", "rw\nbsddf\nbarrier\ndelalloc\ncommit=5\n", TFlushPlan::kEachFile},
      {ext4, "rw", "", TFlushPlan::kEachFile},  // the options could not be read
      {ext4, "rw,data=writeback", "rw\ndata=writeback\n", TFlushPlan::kEachFile},
      {ext4, "rw,nobarrier", journal, TFlushPlan::kEachFile},
      {ext4, "rw,barrier=0,data=ordered", "", TFlushPlan::kEachFile},
      {ext4, "rw,data=ordered_not", "data=ordered2\n", TFlushPlan::kEachFile},  // whole options only
      {xfs, "rw,attr2,inode64,logbufs=8,noquota", "", TFlushPlan::kLastFile},
      {tmpfs, "rw,data=ordered", journal, TFlushPlan::kEachFile},
      {btrfs, "rw,ssd,space_cache=v2", "", TFlushPlan::kEachFile},
  };
  // On a failure, the magic is printed in hex together with both option strings so the failing
  // case can be told apart.
  for (const TCase& c : cases)
    EXPECT_EQ(plat::FlushPlanOf(c.Magic, c.MountOptions, c.Ext4Options), c.Plan)
        << std::hex << c.Magic << " " << c.MountOptions << " / " << c.Ext4Options;
}

TEST(FileOpsFlushPlan, TheEnvironmentForcesAFlushOfEveryFile) {
  TempDir dir;
  plat::UniqueFd folder(::open(dir.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Pins the plan so the result does not depend on the file system the temporary folder sits on.
  plat::SetFlushPlanForTesting(plat::TFlushPlan::kLastFile);
  EXPECT_EQ(plat::FlushPlanFor(folder.Get()), plat::TFlushPlan::kLastFile);
  ::setenv("VXMAIL_FLUSH_EACH_FILE", "1", 1);
  // "1" forces kEachFile, while "0" leaves the pinned plan in force.
  EXPECT_EQ(plat::FlushPlanFor(folder.Get()), plat::TFlushPlan::kEachFile);
  ::setenv("VXMAIL_FLUSH_EACH_FILE", "0", 1);
  EXPECT_EQ(plat::FlushPlanFor(folder.Get()), plat::TFlushPlan::kLastFile);
  ::unsetenv("VXMAIL_FLUSH_EACH_FILE");
  // Clears the pinned plan so later tests do not inherit it.
  plat::SetFlushPlanForTesting(std::nullopt);
}

}  // namespace
