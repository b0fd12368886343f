/*
 * Manages the folders and files of a file-based mail store on disk. Folders are opened first and
 * made only when missing, and each opened one carries its descriptor and its path ending in "/";
 * TqvKeptFolder reuses one while its path still names the same directory. A message is staged
 * under a random "vxtmp-" name, written and flushed as its flush plan says, then given its final
 * name by PlaceAs (never over an existing file) or ReplaceAs. Folders are moved aside under random
 * "vxdel-" names, and RemoveStagedLeftovers deletes both kinds of leftover. NumberedName and
 * FirstFreeName pick free "MAIL" names.
 */
#include "qvMailStoreUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>
#include <cstdio>
#include <cstdlib>

#include "FileOps.h"
#include "qvFileUtils.h"
#include "Random.h"
#include "StringList.h"
#include "SysError.h"

// The errno becomes the platform error code, and the message reads: what, the quoted path, then
// the system text for that code. It is returned, not thrown, so a caller can throw it or keep it.
EOSError StoreOSError(int AErrno, const std::string& AWhat, const std::string& APath) {
  const uint32_t code = plat::ErrnoToError(AErrno);
  return EOSError(code, AWhat + " \"" + APath + "\": " + plat::SysErrorMessage(code));
}

namespace {

[[noreturn]] void RaiseError(int AErrno, const std::string& AWhat, const std::string& APath) {
  throw StoreOSError(AErrno, AWhat, APath);
}

// Reads errno at the moment of the call, so it must come straight after the failing call, before
// anything that could change errno.
[[noreturn]] void RaiseErrno(const std::string& AWhat, const std::string& APath) {
  RaiseError(errno, AWhat, APath);
}

// Writes of about this size keep a 20 MB message from being one huge buffer.
constexpr size_t kWriteChunk = 256 * 1024;
// Only the owner may read, write or enter a store folder.
constexpr mode_t kFolderMode = 0700;
constexpr char kTempPrefix[] = "vxtmp-";
// Six characters drawn from the 62 letters and digits give 62^6 possible names for each prefix.
constexpr size_t kTempRandomChars = 6;
constexpr char kTempChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A separate prefix lets RemoveStagedLeftovers tell folders moved aside from staged files by their
// names.
constexpr char kAsidePrefix[] = "vxdel-";

// APrefix and kTempRandomChars of kTempChars.
bool IsRandomName(std::string_view AName, std::string_view APrefix) {
  // The name must be exactly the prefix plus six characters, all from kTempChars. "vxtmp-Ab3x9Z"
  // passes, "vxtmp-Ab3x9" fails on length, and "vxtmp-Ab3x9-" fails on the "-".
  if (AName.size() != APrefix.size() + kTempRandomChars || AName.substr(0, APrefix.size()) != APrefix) return false;
  return AName.substr(APrefix.size()).find_first_not_of(kTempChars) == std::string_view::npos;
}

bool IsTempName(std::string_view AName) { return IsRandomName(AName, kTempPrefix); }

std::string RandomName(const char* APrefix) {
  std::string name = APrefix;
  // The count passed is 62: sizeof also counts the array's closing NUL, which is left out.
  for (size_t i = 0; i < kTempRandomChars; ++i) name += kTempChars[plat::Random(sizeof kTempChars - 1)];
  return name;
}

// RENAME_NOREPLACE makes the rename fail with EEXIST when ATo already exists, instead of
// overwriting it.
int RenameNoReplace(int AFromDir, const char* AFrom, int AToDir, const char* ATo) {
  return ::renameat2(AFromDir, AFrom, AToDir, ATo, RENAME_NOREPLACE);
}

// Atomic so that SetRenameNoReplaceForTesting can swap it while other threads call it through
// PlaceAs or MoveFolderAside.
std::atomic<TqvRenameNoReplace> gRenameNoReplace{RenameNoReplace};

std::string TempName() { return RandomName(kTempPrefix); }

// Calls AEach (name, lstat of it) for every entry of AFolder but "." and "..".
template <class TEach>
void ForEachEntry(const TqvStoreFolder& AFolder, TEach AEach) {
  plat::TDirStream dir(AFolder.Fd());
  if (!dir.Valid()) RaiseError(dir.Error(), "Cannot read folder", AFolder.Path());
  while (const dirent* e = dir.Next()) {
    const std::string name = e->d_name;
    struct stat st {};
    // An entry that vanishes or cannot be stat'ed between the listing and the stat is skipped.
    // Because of AT_SYMLINK_NOFOLLOW, a link is reported as a link, not as its target.
    if (::fstatat(AFolder.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    AEach(name, st);
  }
}

}  // namespace

// --- folders

void TqvStoreFolder::Sync() const {
  if (const int error = plat::SyncFolderFd(FFd.Get())) RaiseError(error, "Cannot flush folder", FPath);
}

const TqvStoreFolder* TqvKeptFolder::Find(const std::string& AUser, const std::string& AMailBoxDir) const {
  // The kept folder is returned only for the same user and mailbox setting, and only while its
  // path still names the same directory (same device and inode). A folder removed or replaced
  // since Keep is therefore not reused.
  if (!FFolder || FUser != AUser || FMailBoxDir != AMailBoxDir) return nullptr;
  struct stat st {};
  if (::fstatat(AT_FDCWD, FPath.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_dev != FDevice || st.st_ino != FInode)
    return nullptr;
  return &FFolder;
}

const TqvStoreFolder* TqvKeptFolder::Keep(const std::string& AUser, const std::string& AMailBoxDir,
                                          TqvStoreFolder&& AFolder) {
  // Cleared first, so a Keep that fails leaves nothing kept.
  Clear();
  struct stat st {};
  if (!AFolder || AFolder.Path().empty() || ::fstat(AFolder.Fd(), &st) != 0) return nullptr;
  FUser = AUser;
  FMailBoxDir = AMailBoxDir;
  // The stored path ends in "/"; without it, the no-follow stat in Find looks at the entry itself
  // and not through a link. For example "mail/bob/" becomes "mail/bob".
  FPath = AFolder.Path().substr(0, AFolder.Path().size() - 1);
  FDevice = st.st_dev;
  FInode = st.st_ino;
  FFolder = std::move(AFolder);
  return &FFolder;
}

TqvStoreFolder OpenStoreFolder(const std::string& APath, bool ACreate) {
  // An empty setting means the current folder, never the root.
  const std::string path = APath.empty() || APath.back() == '/' ? APath : APath + "/";
  const std::string open = path.empty() ? std::string(".") : path;
  // The folder is there nearly always: opened first, made only when missing.
  plat::UniqueFd fd(::open(open.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) return TqvStoreFolder(std::move(fd), path);
  // Only a missing folder may be created; any other open error is raised.
  if (errno != ENOENT) RaiseErrno("Cannot open folder", open);
  if (!ACreate) return {};
  std::string failed;
  bool flushFailed = false;
  // MakeFolderPath reports the path that failed and whether the failure was a flush, which picks
  // the message.
  if (const int error = plat::MakeFolderPath(path, kFolderMode, &failed, &flushFailed))
    RaiseError(error, flushFailed ? "Cannot flush folder" : "Cannot create folder", failed);
  fd.Reset(::open(open.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) RaiseErrno("Cannot open folder", open);
  return TqvStoreFolder(std::move(fd), path);
}

TqvStoreFolder OpenAccountFolder(const TqvStoreFolder& AMailBox, const std::string& AName, bool ACreate) {
  const std::string path = AMailBox.Path() + AName;
  bool made = false;
  // No trailing "/": O_NOFOLLOW then refuses a link at the account's name.
  // Opened first; made only when missing.
  auto openIt = [&] {
    return plat::UniqueFd(::openat(AMailBox.Fd(), AName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  plat::UniqueFd fd = openIt();
  // EEXIST from mkdirat means another process made the folder in between; the second open then
  // uses that folder.
  if (!fd && errno == ENOENT && ACreate) {
    if (::mkdirat(AMailBox.Fd(), AName.c_str(), kFolderMode) == 0)
      made = true;
    else if (errno != EEXIST)
      RaiseErrno("Cannot create folder", path);
    fd = openIt();
  }
  if (!fd) {
    const int error = errno;
    // Missing, and creation not asked for: the empty folder object tells the caller.
    if (error == ENOENT && !ACreate) return {};
    struct stat st {};
    // The no-follow stat tells a link apart from other open failures, so the error names the link.
    if (::fstatat(AMailBox.Fd(), AName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      RaiseError(ELOOP, "Not following the symbolic link at account folder", path);
    RaiseError(error, "Cannot open folder", path);
  }
  if (made) {
    // Set explicitly: the umask must not narrow the mode of a store folder.
    if (::fchmod(fd.Get(), kFolderMode) != 0) RaiseErrno("Cannot create folder", path);
    // The mailbox folder is flushed so that the new account entry survives a crash.
    AMailBox.Sync();
  }
  return TqvStoreFolder(std::move(fd), path + "/");
}

std::vector<std::string> ListAccountFolders(const TqvStoreFolder& AMailBox) {
  std::vector<std::string> names;
  ForEachEntry(AMailBox, [&](const std::string& AName, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) names.push_back(AName);
  });
  // Plain byte order here, unlike the case-folded order of the listings in qvMailBoxFiles.
  std::sort(names.begin(), names.end());
  return names;
}

bool IsAsideFolderName(std::string_view AName) { return IsRandomName(AName, kAsidePrefix); }

std::string MoveFolderAside(const TqvStoreFolder& AParent, const std::string& AName) {
  // Each clash on a random name draws a new one, for 101 renames at most (tries 0 to 100). Any
  // error other than EEXIST is raised at once.
  for (int tries = 0;; ++tries) {
    std::string aside = RandomName(kAsidePrefix);
    if (gRenameNoReplace.load()(AParent.Fd(), AName.c_str(), AParent.Fd(), aside.c_str()) == 0) {
      // The parent is flushed so the rename is durable before the new name is returned.
      AParent.Sync();
      return aside;
    }
    if (errno != EEXIST || tries >= 100) RaiseErrno("Cannot move folder aside", AParent.Path() + AName);
  }
}

int RemoveStagedLeftovers(const TqvStoreFolder& AFolder) {
  std::vector<std::string> doomed, folders;
  // All names are collected before any removal, so the folder is not changed while it is being
  // read. Only regular files with the temp pattern and folders with the aside pattern are taken.
  ForEachEntry(AFolder, [&](const std::string& AName, const struct stat& st) {
    if (S_ISREG(st.st_mode) && IsTempName(AName)) doomed.push_back(AName);
    if (S_ISDIR(st.st_mode) && IsAsideFolderName(AName)) folders.push_back(AName);
  });
  int removed = 0;
  for (const std::string& name : doomed)
    if (::unlinkat(AFolder.Fd(), name.c_str(), 0) == 0) ++removed;
  for (const std::string& name : folders)
    if (DeleteDirectoryTree(AFolder.Path() + name)) ++removed;
  // The folder is flushed only when something was removed; the count of removed entries is
  // returned.
  if (removed > 0) AFolder.Sync();
  return removed;
}

void SyncFolder(const std::string& AFolder) {
  if (const int error = plat::SyncFolder(AFolder)) RaiseError(error, "Cannot flush folder", AFolder);
}

// --- staged files

TqvStagedFile::TqvStagedFile(const TqvStoreFolder& AFolder, const TStrings& ALines, plat::TFlushPlan APlan)
    : FPlan(APlan) {
  // No duplicate of the folder descriptor is taken, so AFolder must stay open while this file is
  // in use. WriteLines ends with Finish.
  Open(AFolder.Fd(), AFolder.Path(), false);
  WriteLines(ALines);
}

TqvStagedFile::TqvStagedFile(const TqvStoreFolder& AFolder, std::string_view AText) {
  Open(AFolder.Fd(), AFolder.Path(), false);
  WriteAll(AText);
  Finish();
}

TqvStagedFile::TqvStagedFile(const std::string& AFolder, const TStrings& ALines) {
  const TqvStoreFolder folder = OpenStoreFolder(AFolder, false);
  if (!folder) RaiseError(ENOENT, "Cannot open folder", AFolder);
  // The duplicated descriptor keeps the folder usable after the local folder object closes its own
  // at the end of the constructor.
  Open(folder.Fd(), folder.Path(), true);
  WriteLines(ALines);
}

TqvStagedFile::TqvStagedFile(const std::string& AFolder, std::string_view AText) {
  const TqvStoreFolder folder = OpenStoreFolder(AFolder, false);
  if (!folder) RaiseError(ENOENT, "Cannot open folder", AFolder);
  Open(folder.Fd(), folder.Path(), true);
  WriteAll(AText);
  Finish();
}

TqvStagedFile::TqvStagedFile(const TqvStoreFolder& AFolder) {
  if (!AFolder) RaiseError(ENOENT, "Cannot open folder", AFolder.Path());
  Open(AFolder.Fd(), AFolder.Path(), true);
}

void TqvStagedFile::Open(int AFolderFd, const std::string& AFolderPath, bool AOwnFolder) {
  FFolderPath = AFolderPath;
  int folder = AFolderFd;
  if (AOwnFolder) {
    FOwnFolder.Reset(::fcntl(AFolderFd, F_DUPFD_CLOEXEC, 0));
    if (!FOwnFolder) RaiseErrno("Cannot open folder", AFolderPath);
    folder = FOwnFolder.Get();
  }
  // A name taken by chance is drawn again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = TempName();
    const int error = FFile.Create(folder, name, 0600);
    if (error == 0) return;
    if (error != EEXIST) RaiseError(error, "Cannot create file", AFolderPath + name);
  }
  RaiseError(EEXIST, "Cannot create file", AFolderPath + kTempPrefix);
}

void TqvStagedFile::WriteLines(const TStrings& ALines) {
  // A block list lends its lines; any other list copies each one out.
  const auto* block = dynamic_cast<const TBlockStringList*>(&ALines);
  std::string buffer;
  const int count = ALines.Count();
  size_t total = 0;
  // For a block list the size is known in advance: the block's bytes plus a CR LF per line. For
  // example, 3 lines over 1000 bytes give 1006. Any other list leaves total at 0, so 1024 is
  // reserved.
  if (block) total = block->BlockSize() + 2 * static_cast<size_t>(count);
  // A message that fits goes to the file in one write.
  buffer.reserve(std::min(total, kWriteChunk) + 1024);
  for (int i = 0; i < count; ++i) {
    if (block)
      buffer += block->View(i);
    else
      buffer += ALines.Strings(i);
    buffer += "\r\n";
    // Every line, the last one included, ends in CR LF. Once the buffer reaches kWriteChunk it is
    // written out and reused.
    if (buffer.size() >= kWriteChunk) {
      WriteAll(buffer);
      buffer.clear();
    }
  }
  WriteAll(buffer);
  Finish();
}

void TqvStagedFile::WriteAll(std::string_view ABytes) {
  if (const int error = FFile.Write(ABytes)) RaiseError(error, "Cannot write file", TempPath());
}

void TqvStagedFile::Append(std::string_view ABytes) { WriteAll(ABytes); }

void TqvStagedFile::AppendFrom(int AFd, int64_t AOffset, int64_t ACount) {
  // Both copy paths read at an explicit offset, so AFd's own file position is never moved.
  loff_t from = AOffset;
  bool kernel = true;
  std::string chunk;
  while (ACount > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(ACount, kWriteChunk));
    ssize_t n = -1;
    if (kernel) {
      n = ::copy_file_range(AFd, &from, FFile.Fd(), nullptr, want, 0);
      // These errors mean the kernel cannot copy between these files. The copy then switches to
      // pread and write for the rest of the count and does not go back.
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel = false;  // another file system, or none that copies: by hand
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
    } else {
      chunk.resize(want);
      n = ::pread(AFd, chunk.data(), want, from);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        WriteAll(std::string_view(chunk.data(), static_cast<size_t>(n)));
        from += n;
      }
    }
    if (n < 0) RaiseErrno("Cannot write file", TempPath());
    // A read of 0 before ACount bytes have been copied means the source is shorter than asked,
    // which is raised as EIO.
    if (n == 0) RaiseError(EIO, "Cannot write file", TempPath());  // the source ended early
    ACount -= n;
  }
}

void TqvStagedFile::Commit(plat::TFlushPlan APlan) {
  FPlan = APlan;
  Finish();
}

void TqvStagedFile::SyncPlaced(const TqvStoreFolder& AFolder) {
  // Under kEachFile, Finish has already flushed and closed the file, so only the folder entry
  // still needs flushing.
  if (FPlan == plat::TFlushPlan::kEachFile) return AFolder.Sync();
  if (const int error = plat::SyncPlacedFiles(FPlan, AFolder.Fd(), FFile.Fd()))
    RaiseError(error, "Cannot flush file", FPlacedPath);
  if (const int error = FFile.Close()) RaiseError(error, "Cannot write file", FPlacedPath);
}

plat::UniqueFd TqvStagedFile::OpenForReading() const {
  // Opens the staged file's name in its own folder and refuses a link there.
  plat::UniqueFd fd(::openat(FFile.FolderFd(), FFile.Name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) RaiseErrno("Cannot open file", TempPath());
  return fd;
}

bool TqvStagedFile::InFolder(const TqvStoreFolder& AFolder) const {
  struct stat mine {};
  struct stat other {};
  // The folders are compared by device and inode, so two different paths to one folder count as
  // the same.
  return AFolder && ::fstat(FFile.FolderFd(), &mine) == 0 && ::fstat(AFolder.Fd(), &other) == 0 &&
         mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

void TqvStagedFile::Finish() {
  // Under kLastFile the data is written out but not flushed, and the file stays open so that
  // SyncPlaced can flush it after it is named. Every other plan flushes and closes here.
  if (FPlan == plat::TFlushPlan::kLastFile) {
    // Flushed once named (SyncPlaced); open till then.
    if (const int error = FFile.WriteOut()) RaiseError(error, "Cannot write file", TempPath());
    return;
  }
  if (const int error = FFile.Flush()) RaiseError(error, "Cannot flush file", TempPath());
  // A late write error shows up at close.
  if (const int error = FFile.Close()) RaiseError(error, "Cannot write file", TempPath());
}

bool TqvStagedFile::PlaceAs(const std::string& AFinalPath) {
  // Only the last component is used: "a/b/MAIL00000012.MSG" gives "MAIL00000012.MSG", and a path
  // with no "/" is used whole (npos + 1 is 0). The rename stays within the staged file's folder,
  // so AFinalPath must name that folder.
  const std::string name = AFinalPath.substr(AFinalPath.find_last_of('/') + 1);
  const int folder = FFile.FolderFd();
  const char* temp = FFile.Name().c_str();
  // Neither call replaces an existing name, so nothing placed before is
  // lost: one rename that refuses to replace, or, where the file system
  // cannot do that, a link and the removal of the temporary name.
  if (gRenameNoReplace.load(std::memory_order_relaxed)(folder, temp, folder, name.c_str()) == 0) {
    FFile.Placed();
    FPlacedPath = AFinalPath;
    return true;
  }
  // false tells the caller the name is taken, so it can pick another.
  if (errno == EEXIST) return false;
  // EINVAL or ENOSYS means no-replace renames are not available here; the link-and-unlink path
  // below is used instead.
  if (errno != EINVAL && errno != ENOSYS) RaiseErrno("Cannot create file", AFinalPath);
  if (::linkat(folder, temp, folder, name.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    RaiseErrno("Cannot create file", AFinalPath);
  }
  ::unlinkat(folder, temp, 0);
  FFile.Placed();
  FPlacedPath = AFinalPath;
  return true;
}

void TqvStagedFile::ReplaceAs(const std::string& AFinalPath) {
  if (const int error = FFile.ReplaceAs(AFinalPath.substr(AFinalPath.find_last_of('/') + 1)))
    RaiseError(error, "Cannot create file", AFinalPath);
}

// A null function restores renameat2 with RENAME_NOREPLACE.
void SetRenameNoReplaceForTesting(TqvRenameNoReplace ARename) {
  gRenameNoReplace.store(ARename ? ARename : RenameNoReplace, std::memory_order_relaxed);
}

std::string NumberedName(const std::string& AFolder, int64_t ANumber, int ARetry) {
  char name[48];
  // At least eight digits with leading zeros, so 12 gives "MAIL00000012" and larger numbers give
  // longer names. Forty-eight bytes hold any 64-bit value.
  std::snprintf(name, sizeof name, "MAIL%.8lld", static_cast<long long>(ANumber));
  return RetriedName(AFolder + name, ARetry);
}

std::string RetriedName(const std::string& ABase, int ARetry) {
  // A retry of -1 adds nothing. Retry 0 turns "MAIL00000012" into "MAIL000000120".
  return ARetry < 0 ? ABase : ABase + std::to_string(ARetry);
}

bool NameTaken(int AFolderFd, const std::string& APath) {
  struct stat st;
  // With a folder descriptor, only the last component is looked up in that folder; with AT_FDCWD,
  // the whole path is used. Any entry, a link included, counts as taken.
  const std::string name = AFolderFd == AT_FDCWD ? APath : APath.substr(APath.find_last_of('/') + 1);
  return ::fstatat(AFolderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string FirstFreeName(int AFolderFd, const std::string& AFolder, int ANumber, int& ARetry,
                          const char* ASkipExtension) {
  // Tries the retry values -1, 0, 1 and so on, with no upper bound. ARetry returns the value used
  // for the free name. ASkipExtension, when given, must also be free under that name.
  ARetry = -1;
  for (;;) {
    const std::string name = NumberedName(AFolder, ANumber, ARetry);
    if (!NameTaken(AFolderFd, name + ".MSG") && !(ASkipExtension && NameTaken(AFolderFd, name + ASkipExtension)))
      return name;
    ++ARetry;
  }
}

bool NameTaken(const std::string& APath) { return NameTaken(AT_FDCWD, APath); }

std::string FirstFreeName(const std::string& AFolder, int ANumber, int& ARetry, const char* ASkipExtension) {
  return FirstFreeName(AT_FDCWD, AFolder, ANumber, ARetry, ASkipExtension);
}
