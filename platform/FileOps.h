// The file-system steps every writer and reader of our own files shares:
// writing a whole buffer, flushing a folder's entries, reading a small file
// under a bound, walking a folder, the durable replacement of a file
// (written aside in its folder, flushed, renamed over the old one, the folder
// flushed), so that a reader sees the old file or the new one, whole;
// how new files and their names are flushed on each file system; and
// making a folder with its parents.
// Calls return 0 or the errno of the step that failed and raise nothing of
// their own (a callback passed in may throw; the aside file is then removed).
// No locks but FlushPlanFor's own, around what it found of file systems;
// one object is used by one thread at a time.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "UniqueFd.h"

namespace plat {

// Writes all of AData to AFd, going on after short writes and EINTR.
[[nodiscard]] int WriteAll(int AFd, std::string_view AData);

// Flushes the entries of an open folder (names made and removed) to disk.
// EINVAL, from file systems that cannot flush a folder, counts as done.
[[nodiscard]] int SyncFolderFd(int AFolderFd);
// The same for the folder at APath (links followed).
[[nodiscard]] int SyncFolder(const std::string& APath);

// Makes the folder APath ("/" separators, a trailing "/" ignored) and each
// missing parent, from the top down: every folder made gets AMode whatever
// the umask and is flushed into its parent, so it survives a crash. Folders
// already there keep their mode. 0 when APath is a folder afterwards ("" and
// "/" always are); ENOTDIR when a part of it is something else; else the
// errno of the failing step, with the folder it was about in AFailed and
// whether that step was the flush of a parent in AFlushFailed (when given).
[[nodiscard]] int MakeFolderPath(const std::string& APath, mode_t AMode, std::string* AFailed = nullptr,
                                 bool* AFlushFailed = nullptr);

// The whole of the file APath (links followed) in AOut, when it has at most
// AMaxSize bytes. ENOENT when it is missing; EFBIG when it is longer; AOut
// is empty after any failure.
[[nodiscard]] int ReadSmallFile(const std::string& APath, size_t AMaxSize, std::string& AOut);

// When the new files a writer places in one folder, and their names, are
// made to survive a power loss.
//   kEachFile: each file is flushed before it takes its name, and the folder
//     after the last name: one flush call a file and one for the folder,
//     which every file system honours.
//   kLastFile: each file's data is written out and waited for, without a
//     flush, before it takes its name, and once all are named, the file named
//     last is flushed (SyncPlacedFiles): one flush call in all. Sound only
//     where the file system's metadata journal commits in order.
enum class TFlushPlan { kEachFile, kLastFile };

// The plan for new files in the open folder AFolderFd: kLastFile on ext4
// with a journal in ordered or journal data mode and its cache flushes on,
// and on xfs; kEachFile on any other file system, when anything could not be
// read, and always while the environment variable VXMAIL_FLUSH_EACH_FILE is
// set (not empty, not "0"). Looked up once per file system.
[[nodiscard]] TFlushPlan FlushPlanFor(int AFolderFd);
// The decision, from the file system's statfs magic, the super options of
// its line in /proc/self/mountinfo (comma-separated) and, for ext4, the
// lines of /proc/fs/ext4/<device>/options, which name the data mode even
// where it is the default (mountinfo names it only where it is not, so a
// journal in ordered mode and no journal at all look the same there).
[[nodiscard]] TFlushPlan FlushPlanOf(unsigned long AMagic, std::string_view AMountOptions,
                                     std::string_view AExt4Options);
// Once the files are placed: kEachFile flushes the folder AFolderFd;
// kLastFile flushes ALastFileFd, an open descriptor of the file that took
// its name last. 0 or the errno.
[[nodiscard]] int SyncPlacedFiles(TFlushPlan APlan, int AFolderFd, int ALastFileFd);

// Test seams. The flush calls of this unit (fsync, sync_file_range) go
// through ACalls (nullptr puts the system's back); FlushPlanFor gives APlan
// whatever the file system, unless VXMAIL_FLUSH_EACH_FILE is set (nullopt:
// found as usual).
struct TSyncCalls {
  int (*Fsync)(int AFd);
  int (*SyncFileRange)(int AFd, off_t AOffset, off_t ACount, unsigned AFlags);
};
void SetSyncCallsForTesting(const TSyncCalls* ACalls);
void SetFlushPlanForTesting(std::optional<TFlushPlan> APlan);

// The entries of one folder, "." and ".." passed over, in the order the file
// system gives them. The stream closes its own descriptor; a folder
// descriptor it reads from stays the caller's. Valid() is false, with the
// errno in Error(), when the folder could not be opened.
class TDirStream {
 public:
  // The folder at APath (links followed).
  explicit TDirStream(const std::string& APath);
  // The open folder AFolderFd, from its first entry, whatever was read of it before.
  explicit TDirStream(int AFolderFd);
  [[nodiscard]] bool Valid() const { return static_cast<bool>(FDir); }
  [[nodiscard]] int Error() const { return FError; }
  // The next entry, or nullptr at the end; valid until the next call.
  [[nodiscard]] const dirent* Next();

 private:
  struct TCloser {
    void operator()(DIR* ADir) const;
  };
  std::unique_ptr<DIR, TCloser> FDir;
  int FError = 0;
};

// A new file under a temporary name in a folder, written and flushed there
// before it takes its final name. Removed on destruction unless it was placed.
// The folder descriptor is borrowed and must outlive the object.
class TAsideFile {
 public:
  TAsideFile() = default;
  ~TAsideFile();
  TAsideFile(const TAsideFile&) = delete;
  TAsideFile& operator=(const TAsideFile&) = delete;

  // Makes AName in AFolderFd: a new entry only (EEXIST when the name is
  // taken), no link followed, mode AMode before the umask.
  [[nodiscard]] int Create(int AFolderFd, const std::string& AName, mode_t AMode);
  [[nodiscard]] int Fd() const { return FFd.Get(); }
  [[nodiscard]] int FolderFd() const { return FFolderFd; }
  // The temporary name; empty once placed.
  [[nodiscard]] const std::string& Name() const { return FName; }
  [[nodiscard]] int Write(std::string_view AData) { return WriteAll(FFd.Get(), AData); }
  // Flushes the data to disk.
  [[nodiscard]] int Flush();
  // Writes the data out and waits for it, without flushing the device's
  // cache nor the file's size and blocks (TFlushPlan::kLastFile).
  [[nodiscard]] int WriteOut();
  // Starts writing the data out without waiting for it, so that the next
  // flush in the same file system finds it on its way; only Flush makes it
  // durable. Best effort: nothing is reported.
  void StartWriteback();
  // Closes the file; a write error the system reports late shows here.
  [[nodiscard]] int Close();
  // Renames the file over AName in the same folder (any entry there is replaced).
  [[nodiscard]] int ReplaceAs(const std::string& AName);
  // The caller gave the file its final name by a call of its own.
  void Placed() { FName.clear(); }

 private:
  UniqueFd FFd;
  int FFolderFd = -1;
  std::string FName;
};

// How ReplaceFile writes the new file.
struct TReplaceOptions {
  mode_t Mode = 0600;  // set as given, whatever the umask
  bool SetOwner = false;  // give the file Uid and Gid (before the mode)
  uid_t Uid = 0;
  gid_t Gid = 0;
  // Place the file only when no entry of its name exists (EEXIST then, the
  // entry untouched), instead of replacing it.
  bool NoReplace = false;
  // Runs after the file is written and closed, before it takes its name.
  std::function<void()> BeforeRename;
};

// Writes AData as the file APath: a temporary file in the same folder
// (".NAME.<pid>.<random>.tmp"), flushed, renamed over APath, then the folder
// flushed. On failure before the rename the old file is untouched and the
// temporary file is gone; a symbolic link at APath is replaced, not followed.
[[nodiscard]] int ReplaceFile(const std::string& APath, std::string_view AData, const TReplaceOptions& AOptions);

}  // namespace plat
