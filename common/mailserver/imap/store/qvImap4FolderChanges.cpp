// The change log of the IMAP4 file store's folders: read over
// "messages.dat" when a folder is loaded, appended to by every change,
// folded into "messages.dat", and flushed to disk by the store's flusher.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "FileOps.h"
#include "Streams.h"
#include "qvImap4ChangeLog.h"
#include "qvImap4FileHandler.h"
#include "qvImap4FolderIndex.h"
#include "qvImap4Server.h"
#include "qvMailStoreUtils.h"

using namespace qvimap4store;

namespace {

// A change log is folded into "messages.dat" once it is longer than that
// file, within these bounds, and once its folder had no change for
// kFoldIdleMs. Appended changes reach the disk within kFlushIntervalMs.
constexpr int64_t kFoldLogMinBytes = 256 * 1024;
constexpr int64_t kFoldLogMaxBytes = 16 * 1024 * 1024;
constexpr int64_t kFoldIdleMs = 30'000;
constexpr int64_t kFlushIntervalMs = 500;

}  // namespace

bool TqvImap4FolderIndex::ApplyChangeLog(TFolder& AIndex, const std::string& AFolder) const {
  using qvimap4store::TChangeKind;
  const std::string logPath = AFolder + kChangeLogFile;
  std::string bytes;
  bool unreadable = false;
  try {
    bytes = ReadStateFile(logPath);
  } catch (const EFOpenError&) {
    throw;
  } catch (const EStreamError&) {
    unreadable = true;
  }
  qvimap4store::TChangeLogReader reader(bytes);
  // The last record of each name says what became of its entry.
  std::unordered_map<std::string, qvimap4store::TChangeRecord> last;
  for (qvimap4store::TChangeRecord record; reader.Next(record); record = {}) {
    AIndex.UidHigh = std::max(AIndex.UidHigh, record.UID);
    std::string name = record.Name;
    last.insert_or_assign(std::move(name), std::move(record));
  }
  TqvImap4MessageList& entries = AIndex.Entries;
  for (int i = entries.Count() - 1; i >= 0 && !last.empty(); --i) {
    const auto found = last.find(entries.Peek(i)->Name);
    if (found == last.end()) continue;
    if (found->second.Kind == TChangeKind::Drop) {
      entries.Delete(i);
    } else {
      TqvImap4MessageItem* entry = entries.Items(i);
      entry->UID = found->second.UID;
      entry->Flags = found->second.Flags;
      entry->Date = found->second.Date;
    }
    last.erase(found);
  }
  // Entries the log made, in UID order as "messages.dat" keeps them.
  std::vector<qvimap4store::TChangeRecord*> added;
  for (auto& [name, record] : last)
    if (record.Kind == TChangeKind::Entry) added.push_back(&record);
  std::sort(added.begin(), added.end(), [](const auto* a, const auto* b) {
    return (a->UID < 0) != (b->UID < 0) ? b->UID < 0 : a->UID != b->UID ? a->UID < b->UID : a->Name < b->Name;
  });
  for (const auto* record : added) entries.Add(record->Name, record->UID, record->Flags, record->Date);
  if (reader.Torn()) {
    // Cut short by a crash mid-write: the whole records stay, the piece goes,
    // so that what is appended next follows a whole record.
    if (::truncate(logPath.c_str(), static_cast<off_t>(reader.Good())) != 0)
      throw StoreOSError(errno, "Cannot cut change log", logPath);
    return false;
  }
  if (!reader.Damaged() && !unreadable) return false;
  const EStreamError damage(unreadable ? "Stream read error" : "Bad change record");
  ReportDamaged(logPath, SetAsideDamaged(AFolder, kChangeLogFile), damage);
  return true;
}

void TqvImap4FolderIndex::ReportDamaged(const std::string& APath, const std::string& AAside,
                                        const std::exception& E) const {
  if (!FOnError) return;
  const EStreamError report("Damaged state file \"" + APath + "\" (" + E.what() + ") set aside as \"" + AAside +
                            "\" and made anew");
  FOnError(report);
}

void TqvImap4FolderIndex::RecoverEntries(TFolder& AIndex, const std::string& AFolder,
                                         const std::exception& E) const {
  const std::string path = AFolder + FNames.MessagesInfoFile;
  ReportDamaged(path, SetAsideDamaged(AFolder, FNames.MessagesInfoFile), E);
  // The folder's messages are listed again without UIDs or flags: the UIDs
  // clients hold are void, so the folder takes a new UIDVALIDITY (UIDNext
  // stays: no UID is given twice under either).
  TqvImap4MailBoxItem settings;
  LoadSettings(AIndex, AFolder, settings, false);
  settings.UIDValidity = NewUIDValidity(AFolder);
  SaveSettings(AIndex, AFolder, settings);
}

void TqvImap4FolderIndex::Fold(TFolder& AIndex, const std::string& AFolder) {
  // The entries as the disk has them now: read again only if another
  // writer changed the files since.
  if (!AIndex.EntriesValid || !(KeyOf(AFolder + FNames.MessagesInfoFile) == AIndex.EntriesKey) ||
      !(KeyOf(AFolder + kChangeLogFile) == AIndex.LogKey))
    (void)Load(AIndex, AFolder);
  (void)List(AIndex, AFolder);
  // Entries of files that have gone would only grow the file, and a later
  // file of the same name would inherit their UID and flags.
  TqvImap4MessageList& entries = AIndex.Entries;
  bool dropped = false;
  for (int i = entries.Count() - 1; i >= 0; --i) {
    const std::string& name = entries.Items(i)->Name;
    if (AIndex.Files.count(name)) continue;
    AIndex.ByName.erase(name);
    entries.Delete(i);
    dropped = true;
  }
  TStringStream data;
  TqvImap4MessageStore(entries).SaveToStream(data);
  try {
    // "imap.dat" covers every UID given before "messages.dat" (and older
    // versions reading it) may lose the entries of expunged messages.
    TqvImap4MailBoxItem settings;
    LoadSettings(AIndex, AFolder, settings, false);
    if (!AIndex.SettingsValid || AIndex.Settings.UIDNext <= AIndex.UidHigh) {
      settings.UIDNext = std::max(settings.UIDNext, AIndex.UidHigh + 1);
      SaveSettings(AIndex, AFolder, settings);
    }
    ReplaceStateFile(AFolder, FNames.MessagesInfoFile, data.DataString());
    if (AIndex.RawKnown) WriteListingCache(AIndex, AFolder);
    // Every record is in the file now. Should the removal not reach the
    // disk before a crash, the log read again over the file changes nothing.
    const std::string logPath = AFolder + kChangeLogFile;
    if (::unlink(logPath.c_str()) != 0 && errno != ENOENT) throw StoreOSError(errno, "Cannot remove file", logPath);
  } catch (...) {
    AIndex.Forget();
    throw;
  }
  AIndex.LogFd.reset();
  AIndex.LogBytes = 0;
  AIndex.LogDirty = false;
  AIndex.LogKey = {};
  // The index holds what a fresh read of the file gives: its entries in file
  // order, each put in its place by UID, names through the value stream's
  // conversions. Entries in UID order with plain names read back as they are.
  bool same = true;
  int64_t last = -1;
  bool unnumbered = false;
  for (int i = 0; i < entries.Count() && same; ++i) {
    const TqvImap4MessageItem& e = *entries.Items(i);
    if (e.UID < 0)
      unnumbered = true;
    else
      same = !unnumbered && e.UID > last;
    last = std::max(last, e.UID);
    for (const char c : e.Name) same = same && static_cast<unsigned char>(c) < 0x80;
  }
  if (!same) {
    data.SetPosition(0);
    TqvImap4MessageStore(entries).LoadFromStream(data);
    AIndex.IndexEntries();
  } else if (dropped) {
    ++AIndex.EntriesVersion;
  }
  AIndex.AllListed = true;
  AIndex.AllListedVersions = {AIndex.EntriesVersion, AIndex.ListingVersion};
  AIndex.EntriesKey = KeyOf(AFolder + FNames.MessagesInfoFile);
  // Only this store writes the file: what it wrote is what is there.
  AIndex.EntriesSettled = true;
  AIndex.EntriesValid = true;
}

void TqvImap4FolderIndex::AppendChanges(TFolder& AIndex, const std::string& AFolder, const std::string& ARecords,
                                        bool ADurable) {
  const std::string logPath = AFolder + kChangeLogFile;
  try {
    if (!AIndex.LogFd) {
      const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) throw StoreOSError(errno, "Cannot open file", logPath);
      AIndex.LogFd = std::make_shared<plat::UniqueFd>(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) throw StoreOSError(errno, "Cannot open file", logPath);
      // A new log's name reaches the disk with the folder's next flush.
      if (st.st_size == 0) AIndex.FolderDirty = true;
      AIndex.LogBytes = st.st_size;
    }
    const int fd = AIndex.LogFd->Get();
    if (const int error = plat::WriteAll(fd, ARecords); error != 0) {
      // No piece of a record stays to be taken for a torn one.
      (void)::ftruncate(fd, static_cast<off_t>(AIndex.LogBytes));
      throw StoreOSError(error, "Cannot write file", logPath);
    }
    AIndex.LogBytes += static_cast<int64_t>(ARecords.size());
    AIndex.LogDirty = true;
    AIndex.LastChange = MonotonicMs();
    struct stat st {};
    if (::fstat(fd, &st) == 0)
      AIndex.LogKey = {st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
    if (ADurable) {
      if (::fdatasync(fd) != 0) throw StoreOSError(errno, "Cannot flush file", logPath);
      AIndex.LogDirty = false;
      if (std::exchange(AIndex.FolderDirty, false)) SyncFolder(AFolder);
    }
  } catch (const std::exception&) {
    // The system's own error goes on, so the reply can say what ran out.
    AIndex.Forget();
    throw;
  }
  WakeFlusher();
  // Folded when reading it would cost more than reading "messages.dat".
  const int64_t bound = std::clamp<int64_t>(AIndex.EntriesKey.Size, kFoldLogMinBytes, kFoldLogMaxBytes);
  if (AIndex.LogBytes > bound) Fold(AIndex, AFolder);
}

void TqvImap4FolderIndex::DropEntry(TFolder& AIndex, const std::string& AFolder, const std::string& AName) {
  AIndex.FolderDirty = true;
  TqvImap4MessageList& entries = Load(AIndex, AFolder);
  auto& byName = AIndex.NameMap();
  const auto found = byName.find(AName);
  if (found == byName.end()) return;
  std::string record;
  AppendChangeRecord(record, qvimap4store::TChangeKind::Drop, AName, *found->second);
  const TqvImap4MessageItem* entry = found->second;
  AIndex.ByName.erase(found);
  for (int i = entries.Count() - 1; i >= 0; --i)
    if (entries.Peek(i) == entry) {
      entries.Delete(i);
      break;
    }
  ++AIndex.EntriesVersion;
  AppendChanges(AIndex, AFolder, record, false);
}

void TqvImap4FolderIndex::RemovedFile(TFolder& AIndex, const std::string& AFolder,
                                             const std::string& AName, bool ARemoved) {
  const bool chained = AIndex.SnapshotVersions == AIndex.Versions() ||
                       (!AIndex.Removed.empty() && AIndex.RemovedVersions == AIndex.Versions());
  const auto file = AIndex.Files.find(AName);
  // A later file of this name is another message, whatever its inode.
  if (!ARemoved || file == AIndex.Files.end() || !AIndex.RawKnown) {
    AIndex.Files.erase(AName);
    AIndex.ForgetListing();
    AIndex.Removed.clear();
    if (ARemoved) DropEntry(AIndex, AFolder, AName);
    return;
  }
  // The listing without it, as reading the folder again gives it: the
  // folder's watch tells of the removal, the next listing reads the names
  // and finds them the same.
  std::string entry(reinterpret_cast<const char*>(&file->second.Ino), sizeof file->second.Ino);
  entry.append(AName).append(1, '\0');
  const size_t at = AIndex.Raw.find(entry);
  const auto listed = std::find_if(AIndex.Listed.begin(), AIndex.Listed.end(),
                                   [&](const TListedMessage& AListed) { return AListed.Name == AName; });
  AIndex.Files.erase(file);
  if (at == std::string::npos || listed == AIndex.Listed.end()) {
    AIndex.ForgetListing();
    AIndex.Removed.clear();
  } else {
    AIndex.Raw.erase(at, entry.size());
    AIndex.Listed.erase(listed);
    ++AIndex.ListingVersion;
  }
  DropEntry(AIndex, AFolder, AName);
  if (chained && AIndex.RawKnown) {
    AIndex.Removed.push_back(AFolder + AName);
    AIndex.RemovedVersions = AIndex.Versions();
  } else {
    AIndex.Removed.clear();
  }
}

bool TqvImap4FolderIndex::SnapshotWithoutRemoved(TFolder& AIndex) const {
  if (!AIndex.Snapshot || AIndex.Removed.empty() || AIndex.RemovedVersions != AIndex.Versions()) return false;
  const std::unordered_set<std::string> removed(AIndex.Removed.begin(), AIndex.Removed.end());
  const TqvImap4MessageSnapshot& old = *AIndex.Snapshot;
  auto snapshot = std::make_shared<TqvImap4MessageSnapshot>();
  for (size_t i = 0; i < old.size(); ++i)
    if (!removed.count(old[i].Name)) snapshot->Append(TqvImap4MessageItem(old[i]));
  AIndex.Snapshot = std::move(snapshot);
  return true;
}

// ---- flushing and folding

void TqvImap4FolderIndex::WakeFlusher() {
  std::scoped_lock lock(FFlushLock);
  if (FFlushStarted || FFlushStop) return;
  FFlushStarted = true;
  FFlusher = std::thread([this] { FlushLoop(); });
}

void TqvImap4FolderIndex::StopFlusher() {
  {
    std::scoped_lock lock(FFlushLock);
    FFlushStop = true;
  }
  FFlushWake.notify_all();
  if (FFlusher.joinable()) FFlusher.join();
}

void TqvImap4FolderIndex::FlushLoop() {
  std::unique_lock lock(FFlushLock);
  while (!FFlushStop) {
    FFlushWake.wait_for(lock, std::chrono::milliseconds(kFlushIntervalMs));
    if (FFlushStop) break;
    lock.unlock();
    try {
      FlushAll(false);
    } catch (const std::exception& e) {
      if (FOnError) FOnError(e);
    } catch (...) {
    }
    lock.lock();
  }
}

void TqvImap4FolderIndex::FlushAll(bool AFoldAll) {
  std::vector<std::pair<std::string, TFolderPtr>> indexes;
  {
    std::scoped_lock lock(FIndexLock);
    indexes.assign(FIndexes.begin(), FIndexes.end());
  }
  const int64_t now = MonotonicMs();
  for (const auto& [folder, index] : indexes) {
    std::shared_ptr<plat::UniqueFd> log;
    bool syncFolder = false;
    {
      std::shared_lock storeLock(FStoreLock);
      std::unique_lock lock(index->Lock);
      {
        // A folder deleted or renamed meanwhile is no longer this index's.
        std::scoped_lock tableLock(FIndexLock);
        const auto found = FIndexes.find(folder);
        if (found == FIndexes.end() || found->second != index) continue;
      }
      const bool logged = index->LogFd || index->LogBytes > 0;
      if (logged && index->EntriesValid && (AFoldAll || now - index->LastChange >= kFoldIdleMs)) {
        try {
          Fold(*index, folder);
        } catch (const std::exception& e) {
          if (FOnError) FOnError(e);
        }
        continue;
      }
      if (std::exchange(index->LogDirty, false)) log = index->LogFd;
      syncFolder = std::exchange(index->FolderDirty, false);
    }
    // Flushed with the folder unlocked: sessions append meanwhile.
    if (log && ::fdatasync(log->Get()) != 0) {
      std::scoped_lock lock(index->Lock);
      index->LogDirty = true;
      throw StoreOSError(errno, "Cannot flush file", folder + kChangeLogFile);
    }
    if (log) {
      // On the disk and nothing appended since: the log is opened again by
      // the next change, so a quiet service holds no file open for writing
      // (a file system can then be remounted read-only).
      std::scoped_lock lock(index->Lock);
      if (!index->LogDirty && index->LogFd == log) index->LogFd.reset();
    }
    if (syncFolder) {
      try {
        SyncFolder(folder);
      } catch (...) {
        std::scoped_lock lock(index->Lock);
        index->FolderDirty = true;
        throw;
      }
    }
  }
}

void TqvImap4FolderIndex::FlushFolder(TFolder& AIndex, const std::string& AFolder) {
  if (AIndex.LogFd && std::exchange(AIndex.LogDirty, false) && ::fdatasync(AIndex.LogFd->Get()) != 0) {
    AIndex.LogDirty = true;
    throw StoreOSError(errno, "Cannot flush file", AFolder + kChangeLogFile);
  }
  if (std::exchange(AIndex.FolderDirty, false)) SyncFolder(AFolder);
}
