/*
 * File-system helpers built on POSIX calls: removing a folder tree, setting and reading a file's
 * modification time as a local TDateTime, and reading the last error code. Times are converted
 * between local TDateTime and Unix seconds and nanoseconds by way of UTC.
 */
#include "qvFileUtils.h"

#include "FileOps.h"
#include "ProgramPath.h"
#include "SysError.h"
#include "UniqueFd.h"
#include "qvMailDate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <memory>

bool DeleteDirectoryTree(const std::string& ADir) {
  std::string dir = ADir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st {};
  // A link to a folder is not a folder of ours: leave what it points to alone.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  {
    // Scoped so the directory stream is closed before rmdir runs.
    plat::TDirStream d(dir);
    while (const dirent* e = d.Next()) {
      const std::string path = dir + "/" + e->d_name;
      struct stat est {};
      // Entries that cannot be examined are skipped, and failures in children are ignored; they
      // surface as an rmdir failure.
      if (::lstat(path.c_str(), &est) != 0) continue;
      if (S_ISDIR(est.st_mode))
        (void)DeleteDirectoryTree(path);
      else
        (void)::unlink(path.c_str());
    }
  }
  if (::rmdir(dir.c_str()) == 0) return true;
  // errno is stored as the platform's last error, which GetLastErrorCode reads.
  plat::SetLastErrorFromErrno();
  return false;
}

namespace {

timespec LocalTimeToTimespec(TDateTime ALocalTime) {
  const TDateTime utc = LocalTimeToGlobalTime(ALocalTime);
  const double ms = std::round((utc - UnixDateDelta) * MSecsPerDay);
  const auto totalMs = static_cast<int64_t>(ms);
  timespec ts{};
  // Division rounds toward minus infinity so tv_nsec stays non-negative: -1500 ms gives -2 seconds
  // and 500000000 nanoseconds.
  ts.tv_sec = static_cast<time_t>(totalMs >= 0 ? totalMs / 1000 : -((-totalMs + 999) / 1000));
  ts.tv_nsec = static_cast<long>((totalMs - static_cast<int64_t>(ts.tv_sec) * 1000) * 1000000);
  return ts;
}

}  // namespace

void SetFileDateTime(const std::string& AFileName, TDateTime ALocalTime) {
  // O_CREAT creates a missing file; if open fails, the call returns silently, and both access and
  // modification times are set.
  const plat::UniqueFd fd(::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return;
  const timespec ts = LocalTimeToTimespec(ALocalTime);
  const timespec times[2] = {ts, ts};
  (void)::futimens(fd.Get(), times);
}

bool SetExistingFileDateTime(const std::string& AFileName, TDateTime ALocalTime) {
  const timespec ts = LocalTimeToTimespec(ALocalTime);
  const timespec times[2] = {ts, ts};
  // Changes the link itself rather than its target, and returns false when the file is missing.
  return ::utimensat(AT_FDCWD, AFileName.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

TDateTime GetFileDateTime(const std::string& AFileName) {
  struct stat st {};
  // When stat fails, the current time is returned; otherwise the time is kept to millisecond
  // precision.
  if (::stat(AFileName.c_str(), &st) != 0) return Now();
  const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return GlobalTimeToLocalTime(UnixMsToDateTime(ms));
}

uint32_t GetLastErrorCode() { return plat::GetLastError(); }
