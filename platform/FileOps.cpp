#include "FileOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>

#include "HexDigits.h"

namespace plat {
namespace {

constexpr int kTempNameAttempts = 16;
constexpr size_t kReadChunk = 65536;

std::string RandomSuffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  uint64_t v = gen();
  std::string s;
  for (int i = 0; i < 12; ++i, v >>= 4) s += HexDigit(static_cast<unsigned>(v), THexCase::Lower);
  return s;
}

// The errno of a failed call, never 0.
int LastErrno() { return errno != 0 ? errno : EIO; }

constexpr unsigned long kExt4Magic = 0xEF53;  // ext2, ext3 and ext4 alike
constexpr unsigned long kXfsMagic = 0x58465342;
constexpr char kFlushEachFileVariable[] = "VXMAIL_FLUSH_EACH_FILE";

int SystemFsync(int AFd) { return ::fsync(AFd); }
int SystemSyncFileRange(int AFd, off_t AOffset, off_t ACount, unsigned AFlags) {
  return ::sync_file_range(AFd, AOffset, ACount, AFlags);
}
constexpr TSyncCalls kSystemSyncCalls{SystemFsync, SystemSyncFileRange};
std::atomic<const TSyncCalls*> gSyncCalls{&kSystemSyncCalls};

// -1 as found, else the TFlushPlan tests asked for.
std::atomic<int> gPlanForTesting{-1};

int Fsync(int AFd) { return gSyncCalls.load(std::memory_order_relaxed)->Fsync(AFd); }

// True when the comma- or line-separated list AOptions holds AOption.
bool HasOption(std::string_view AOptions, std::string_view AOption) {
  while (!AOptions.empty()) {
    const size_t end = AOptions.find_first_of(",\n");
    if (AOptions.substr(0, end) == AOption) return true;
    if (end == std::string_view::npos) break;
    AOptions.remove_prefix(end + 1);
  }
  return false;
}

// The super options and file-system type of the mount of device ADevice in
// /proc/self/mountinfo; false when there is none.
bool MountOf(dev_t ADevice, std::string& AType, std::string& AOptions) {
  std::string info;
  if (ReadSmallFile("/proc/self/mountinfo", 4 << 20, info) != 0) return false;
  const std::string device = std::to_string(major(ADevice)) + ":" + std::to_string(minor(ADevice));
  size_t at = 0;
  while (at < info.size()) {
    size_t end = info.find('\n', at);
    if (end == std::string::npos) end = info.size();
    const std::string_view line(info.data() + at, end - at);
    at = end + 1;
    // "id parent major:minor root point options [tags] - type source super-options"
    const size_t second = line.find(' ', line.find(' ') + 1);  // the space before major:minor
    if (second == std::string_view::npos || line.substr(second + 1, device.size() + 1) != device + " ") continue;
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::string_view tail = line.substr(dash + 3);
    const size_t source = tail.find(' ');
    const size_t options = source == std::string_view::npos ? source : tail.find(' ', source + 1);
    if (options == std::string_view::npos) continue;
    AType = std::string(tail.substr(0, source));
    AOptions = std::string(tail.substr(options + 1));
    return true;
  }
  return false;
}

TFlushPlan FindFlushPlan(int AFolderFd, dev_t ADevice) {
  struct statfs fs {};
  if (::fstatfs(AFolderFd, &fs) != 0) return TFlushPlan::kEachFile;
  const auto magic = static_cast<unsigned long>(fs.f_type);
  std::string type;
  std::string mountOptions;
  if (!MountOf(ADevice, type, mountOptions)) return TFlushPlan::kEachFile;
  std::string ext4Options;
  if (magic == kExt4Magic) {
    // /sys/dev/block/M:m links to the device's folder, named as the kernel
    // names the device, as /proc/fs/ext4 does.
    char link[4096];
    const std::string block = "/sys/dev/block/" + std::to_string(major(ADevice)) + ":" + std::to_string(minor(ADevice));
    const ssize_t n = ::readlink(block.c_str(), link, sizeof link - 1);
    if (n > 0) {
      const std::string target(link, static_cast<size_t>(n));
      (void)ReadSmallFile("/proc/fs/ext4/" + target.substr(target.rfind('/') + 1) + "/options", 65536, ext4Options);
    }
  }
  return FlushPlanOf(magic, mountOptions, ext4Options);
}

}  // namespace

TFlushPlan FlushPlanOf(unsigned long AMagic, std::string_view AMountOptions, std::string_view AExt4Options) {
  if (AMagic == kXfsMagic) return TFlushPlan::kLastFile;  // its log is always on, its flushes too
  if (AMagic != kExt4Magic) return TFlushPlan::kEachFile;
  for (const std::string_view off : {"data=writeback", "nobarrier", "barrier=0"})
    if (HasOption(AMountOptions, off) || HasOption(AExt4Options, off)) return TFlushPlan::kEachFile;
  // Named in either list only where a journal is there: ext4 refuses a data
  // mode on a file system without one.
  for (const std::string_view mode : {"data=ordered", "data=journal"})
    if (HasOption(AMountOptions, mode) || HasOption(AExt4Options, mode)) return TFlushPlan::kLastFile;
  return TFlushPlan::kEachFile;
}

TFlushPlan FlushPlanFor(int AFolderFd) {
  if (const char* each = std::getenv(kFlushEachFileVariable); each && *each && std::string_view(each) != "0")
    return TFlushPlan::kEachFile;
  if (const int forced = gPlanForTesting.load(std::memory_order_relaxed); forced >= 0)
    return static_cast<TFlushPlan>(forced);
  struct stat st {};
  if (::fstat(AFolderFd, &st) != 0) return TFlushPlan::kEachFile;
  static std::mutex lock;
  static std::map<dev_t, TFlushPlan> found;
  std::scoped_lock guard(lock);
  const auto known = found.find(st.st_dev);
  if (known != found.end()) return known->second;
  return found[st.st_dev] = FindFlushPlan(AFolderFd, st.st_dev);
}

// One flush call for files and their names, where the file system allows it.
//
// kEachFile is the rule of POSIX: fsync of a file makes its data and inode
// durable, not its name; the name needs an fsync of the folder.
//
// kLastFile relies on what a file system with an ordered metadata journal
// adds to that. On ext4 with a journal (data=ordered or data=journal) and on
// xfs, every change of metadata (a file's blocks and size, a name made or
// renamed in a folder) joins the running journal transaction, and
// transactions commit strictly in order: once one is on disk, so is every
// one before it. A rename changes the inode it moves (its ctime), so the
// inode's last transaction is at least the rename's, and fsync of the file
// commits that transaction (ext4: the inode's sync tid; xfs: a log force up
// to the inode's last commit sequence), with every earlier one, before it
// returns. So, for files placed in one folder:
//  1. Each file's data is written out and waited for (sync_file_range with
//     WAIT_BEFORE, WRITE and WAIT_AFTER) before the file takes its name. The
//     write allocates its blocks and sets its size in the running
//     transaction (ext4 converts its unwritten extents, and xfs logs the new
//     size, before the wait ends), so that transaction is not later than the
//     one that gives the name; the data itself lies in the device, perhaps
//     still in its volatile cache.
//  2. The names are given, the one the readers look for last.
//  3. fsync of the file named last commits the transaction holding its
//     rename, hence every earlier one: the other files' blocks, sizes and
//     names, and the folder's entries. The commit is written behind a flush
//     of the device's cache (ext4's commit block goes with PREFLUSH and FUA
//     while barriers are on; xfs flushes before its commit record, and the
//     data device first when the log lies elsewhere), which makes the data
//     written in step 1 durable too.
// A crash before step 3 ends leaves at most names whose data is whole, as
// with kEachFile (a name the relay pass needs, the .ENV, is given last). A
// fast commit (ext4's fast_commit feature) logs every inode and name changed
// since the last full commit, so it carries the same. Without a journal (an
// ext4 made without one: no data mode in its options), with data=writeback
// (names may reach the disk before the data of their blocks), with barriers
// off, and on every other file system, nothing of this holds, and kEachFile
// is kept.
int SyncPlacedFiles(TFlushPlan APlan, int AFolderFd, int ALastFileFd) {
  if (APlan == TFlushPlan::kEachFile) return SyncFolderFd(AFolderFd);
  return Fsync(ALastFileFd) == 0 ? 0 : LastErrno();
}

void SetSyncCallsForTesting(const TSyncCalls* ACalls) {
  gSyncCalls.store(ACalls ? ACalls : &kSystemSyncCalls, std::memory_order_relaxed);
}

void SetFlushPlanForTesting(std::optional<TFlushPlan> APlan) {
  gPlanForTesting.store(APlan ? static_cast<int>(*APlan) : -1, std::memory_order_relaxed);
}

int WriteAll(int AFd, std::string_view AData) {
  while (!AData.empty()) {
    const ssize_t n = ::write(AFd, AData.data(), AData.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastErrno();
    if (n == 0) return EIO;  // no progress and no error: do not spin
    AData.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int SyncFolderFd(int AFolderFd) {
  if (Fsync(AFolderFd) == 0 || errno == EINVAL) return 0;
  return LastErrno();
}

int SyncFolder(const std::string& APath) {
  const UniqueFd fd(::open(APath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return LastErrno();
  return SyncFolderFd(fd.Get());
}

int MakeFolderPath(const std::string& APath, mode_t AMode, std::string* AFailed, bool* AFlushFailed) {
  std::string path = APath;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (AFlushFailed != nullptr) *AFlushFailed = false;
  const auto fail = [AFailed](int AError, const std::string& AWhere) {
    if (AFailed != nullptr) *AFailed = AWhere;
    return AError;
  };
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    if (part.empty()) break;
    if (::mkdir(part.c_str(), AMode) == 0) {
      // Set explicitly: the umask must not narrow the mode asked for.
      if (::chmod(part.c_str(), AMode) != 0) return fail(LastErrno(), part);
      const size_t up = part.find_last_of('/');
      const std::string parent = up == std::string::npos ? std::string(".") : part.substr(0, up + 1);
      if (const int error = SyncFolder(parent)) {
        if (AFlushFailed != nullptr) *AFlushFailed = true;
        return fail(error, parent);
      }
    } else if (errno != EEXIST) {
      return fail(LastErrno(), part);
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (path.empty() || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return 0;
  return fail(ENOTDIR, path);
}

int ReadSmallFile(const std::string& APath, size_t AMaxSize, std::string& AOut) {
  AOut.clear();
  const UniqueFd fd(::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return LastErrno();
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return 0;
    const int error = n < 0 ? LastErrno() : AOut.size() + static_cast<size_t>(n) > AMaxSize ? EFBIG : 0;
    if (error != 0) {
      AOut.clear();
      return error;
    }
    AOut.append(buf, static_cast<size_t>(n));
  }
}

// --- TDirStream

void TDirStream::TCloser::operator()(DIR* ADir) const { ::closedir(ADir); }

TDirStream::TDirStream(const std::string& APath) : FDir(::opendir(APath.c_str())) {
  if (!FDir) FError = LastErrno();
}

TDirStream::TDirStream(int AFolderFd) {
  // A stream of its own: fdopendir takes the descriptor it is given.
  UniqueFd fd(::fcntl(AFolderFd, F_DUPFD_CLOEXEC, 0));
  if (fd) FDir.reset(::fdopendir(fd.Get()));
  if (!FDir) {
    FError = LastErrno();
    return;
  }
  (void)fd.Release();  // the stream owns it now
  // A duplicate shares the read position of the original.
  ::rewinddir(FDir.get());
}

const dirent* TDirStream::Next() {
  if (!FDir) return nullptr;
  while (const dirent* e = ::readdir(FDir.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") return e;
  }
  return nullptr;
}

// --- TAsideFile

TAsideFile::~TAsideFile() {
  if (FFolderFd >= 0 && !FName.empty()) ::unlinkat(FFolderFd, FName.c_str(), 0);
}

int TAsideFile::Create(int AFolderFd, const std::string& AName, mode_t AMode) {
  FFd.Reset(::openat(AFolderFd, AName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, AMode));
  if (!FFd) return LastErrno();
  FFolderFd = AFolderFd;
  FName = AName;
  return 0;
}

int TAsideFile::Flush() { return Fsync(FFd.Get()) == 0 ? 0 : LastErrno(); }

int TAsideFile::WriteOut() {
  constexpr unsigned kAll = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  for (;;) {
    if (gSyncCalls.load(std::memory_order_relaxed)->SyncFileRange(FFd.Get(), 0, 0, kAll) == 0) return 0;
    if (errno != EINTR) return LastErrno();
  }
}

void TAsideFile::StartWriteback() {
  (void)gSyncCalls.load(std::memory_order_relaxed)->SyncFileRange(FFd.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

int TAsideFile::Close() { return FFd.Close() == 0 ? 0 : LastErrno(); }

int TAsideFile::ReplaceAs(const std::string& AName) {
  if (::renameat(FFolderFd, FName.c_str(), FFolderFd, AName.c_str()) != 0) return LastErrno();
  Placed();
  return 0;
}

// --- ReplaceFile

int ReplaceFile(const std::string& APath, std::string_view AData, const TReplaceOptions& AOptions) {
  const size_t slash = APath.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : APath.substr(0, slash));
  const std::string base = slash == std::string::npos ? APath : APath.substr(slash + 1);
  if (base.empty()) return EINVAL;
  const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return LastErrno();

  TAsideFile file;
  int error = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts && error == EEXIST; ++attempt) {
    const std::string temp = "." + base + "." + std::to_string(::getpid()) + "." + RandomSuffix() + ".tmp";
    error = file.Create(folder.Get(), temp, 0600);
  }
  if (error != 0) return error;
  // Owner before mode: a change of owner may clear mode bits.
  if (AOptions.SetOwner && ::fchown(file.Fd(), AOptions.Uid, AOptions.Gid) != 0) return LastErrno();
  // Set explicitly: the umask must not narrow the mode asked for.
  if (::fchmod(file.Fd(), AOptions.Mode) != 0) return LastErrno();
  if ((error = file.Write(AData)) != 0 || (error = file.Flush()) != 0 || (error = file.Close()) != 0) return error;

  if (AOptions.BeforeRename) AOptions.BeforeRename();

  if (AOptions.NoReplace) {
    // A link never replaces an entry.
    if (::linkat(folder.Get(), file.Name().c_str(), folder.Get(), base.c_str(), 0) != 0) return LastErrno();
    ::unlinkat(folder.Get(), file.Name().c_str(), 0);
    file.Placed();
  } else if ((error = file.ReplaceAs(base)) != 0) {
    return error;
  }
  return SyncFolderFd(folder.Get());
}

}  // namespace plat
