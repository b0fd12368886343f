// The folder index of the IMAP4 file store (TqvImap4FolderIndex): what the
// store keeps of each mailbox folder between events (its parsed state files,
// its change log, its message files by name and inode, their sorted listing
// and the records the sessions share), loaded from the folder's files,
// listed, updated through the change log and saved (folded into
// "messages.dat", flushed by its own flusher thread). TqvImap4FileHandler
// owns one and turns the server's events into its calls. Internal to the
// store: included only by the store's sources. A folder's state (TFolder) is
// guarded by its Lock, which the caller holds for every call that takes
// one; the table by its own lock; the watch by its own, taken after every
// other lock. Errors of the file system raise EOSError or EStreamError as
// the store's events tell; damaged state files go to the error sink.
#pragma once

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <thread>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "UniqueFd.h"
#include "qvImap4FileHandler.h"

namespace qvimap4store {

enum class TEntryKind { Missing, Folder, Other };

// True for a regular file at APath itself (a link is not followed).
[[nodiscard]] bool IsRegularFile(const std::string& APath);

struct TFileKey;
// A state file's bytes; EReadError when it is larger than a state file
// may be, other EStreamErrors when it cannot be opened or read.
[[nodiscard]] std::string ReadStateFile(const std::string& APath);
// Replaces AFolder + AName whole (written aside, flushed, renamed, folder
// flushed): readers see the old file or the new one.
void ReplaceStateFile(const std::string& AFolder, const std::string& AName, const std::string& ABytes);
// Sets the damaged state file AFolder + AName aside under a name that says
// so ("<name>.damaged-<seconds>[-n]"), keeping its bytes; the new path.
[[nodiscard]] std::string SetAsideDamaged(const std::string& AFolder, const std::string& AName);
[[nodiscard]] int64_t Nanoseconds(const timespec& ATime);
// The key of a regular file; Size -1 when there is none.
[[nodiscard]] TFileKey KeyOf(const std::string& APath);
[[nodiscard]] int64_t MonotonicMs();

// The file in the mailbox folder (above the account folders), in each
// account folder and in the shared root that keeps the last UIDVALIDITY given
// to one of the mailboxes below it, as decimal text.
inline constexpr char kUidValidityFile[] = "uidvalidity.dat";
// What the store last knew of a folder's message files (name, inode, date,
// content key), written when its change log is folded, so that the first
// listing after a start looks only at files it does not name (a message
// file is never rewritten in place). A cache: one that cannot be read is
// left out.
inline constexpr char kListingCacheFile[] = "messages.idx";

// What identifies one version of a file: a replace gives a new inode, a
// rewrite in place a new size or modification time.
struct TFileKey {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = -1;
  int64_t MTimeNs = 0;
  int64_t CTimeNs = 0;
  bool operator==(const TFileKey&) const = default;
};

}  // namespace qvimap4store

struct TqvImap4FileHandler::TMailBoxFolder {
  std::string Path;  // ends in "/"; "" when the name has no folder
  bool Protected = false;
  qvimap4store::TEntryKind Kind = qvimap4store::TEntryKind::Missing;
  [[nodiscard]] bool Exists() const { return !Path.empty() && Kind == qvimap4store::TEntryKind::Folder; }
};

// The folder indexes of one store: a table of folder states by path, kept
// within a bound in bytes (least recently used dropped first, with their
// appended changes flushed), the inotify watch of their listings, and the
// flusher that takes appended changes to disk and folds idle change logs.
// Borrows the store's lock, which every event holds shared and which
// creating, deleting and renaming mailboxes hold exclusively; the flusher
// takes it shared too. Lock order: the store's lock, a folder's Lock, the
// table's lock, the watch's lock.
class TqvImap4FolderIndex {
 public:
  struct TListedMessage {
    std::string Name;  // the file name alone
    TDateTime Date = 0;
    ino_t Ino = 0;
    uint64_t ContentKey = 0;
  };

  // One mailbox folder as the store last saw it: "messages.dat" parsed (read
  // again when its key changes), the date of each message file by name and
  // inode (a message file is never rewritten in place), and the sorted listing
  // (read again when the folder's watch tells of a change, so files the SMTP
  // store drops in are seen at the next event). Guarded by Lock.
  struct TFolder {
    std::mutex Lock;
    bool EntriesValid = false;
    // What the index weighs (see Weigh), read without Lock by the table; and
    // when it was last handed out (guarded by the table's lock).
    std::atomic<size_t> Bytes{0};
    uint64_t LastUse = 0;
    // Bytes reckoned from the messages it knows.
    void Weigh() {
      Bytes.store(std::max(static_cast<size_t>(Entries.Count()), Listed.size()) * kIndexBytesPerMessage + Raw.size(),
                  std::memory_order_relaxed);
    }
    static constexpr size_t kIndexBytesPerMessage = 640;
    // The change log (qvImap4ChangeLog.h) holds what changed since
    // "messages.dat" was written: the entries are the file's with the log's
    // records applied. Changes are appended under Lock; LogFd stays open for
    // appending until the log is folded into "messages.dat". LogDirty: appended
    // since its last flush to disk; FolderDirty: a name made or removed in the
    // folder (the log made, a message file removed) since the folder's last
    // flush. LastChange: when the log last grew (monotonic ms), for folding a
    // folder that has fallen idle.
    std::shared_ptr<plat::UniqueFd> LogFd;
    int64_t LogBytes = 0;
    bool LogDirty = false;
    bool FolderDirty = false;
    int64_t LastChange = 0;
    // What was read from disk no longer known: read again.
    void Forget() {
      EntriesValid = false;
      LogFd.reset();
    }
    // A file read from disk that changed within this time of being read may
    // change again without a new key (coarse file times): it is read again.
    static constexpr int64_t kSettleNs = 2'000'000'000;
    // A file system that keeps times below the second (a time with a
    // fraction) ticks at most this coarsely.
    static constexpr int64_t kFineSettleNs = 100'000'000;
    // Whether a file with key AKey, read at AReadAt, can no longer change
    // without a new key.
    [[nodiscard]] static bool Settled(const qvimap4store::TFileKey& AKey, int64_t AReadAt) {
      if (AKey.Size < 0) return true;
      const bool fine = AKey.MTimeNs % 1'000'000'000 != 0;
      return AReadAt - AKey.MTimeNs > (fine ? kFineSettleNs : kSettleNs);
    }
    bool EntriesSettled = false;
    qvimap4store::TFileKey EntriesKey;
    qvimap4store::TFileKey LogKey;
    TqvImap4MessageList Entries;
    // "imap.dat" as last read or written, kept by the same rule.
    bool SettingsValid = false;
    bool SettingsSettled = false;
    qvimap4store::TFileKey SettingsKey;
    TqvImap4MailBoxItem Settings;
    // The entries by message file name, keyed by the entry's own Name (an
    // entry leaves this map before it leaves the list or is renamed). Made
    // when first looked in (NameMap), not when the entries are read: the
    // first SELECT after a start matches the listing to the entries in
    // order and seldom needs it.
    std::unordered_map<std::string_view, TqvImap4MessageItem*> ByName;
    bool ByNameMade = false;
    [[nodiscard]] std::unordered_map<std::string_view, TqvImap4MessageItem*>& NameMap() {
      if (!ByNameMade) {
        ByName.clear();
        ByName.reserve(static_cast<size_t>(Entries.Count()));
        for (int i = 0; i < Entries.Count(); ++i) {
          TqvImap4MessageItem* entry = Entries.Items(i);
          ByName.emplace(std::string_view(entry->Name), entry);
        }
        ByNameMade = true;
      }
      return ByName;
    }
    struct TFile {
      ino_t Ino = 0;
      TDateTime Date = 0;
      uint64_t ContentKey = 0;  // see ContentKeyOf
      uint64_t Pass = 0;        // the last listing that named it (not kept on disk)
    };
    uint64_t ListPass = 0;
    struct TNameHash {
      using is_transparent = void;
      size_t operator()(std::string_view AName) const { return std::hash<std::string_view>()(AName); }
    };
    std::unordered_map<std::string, TFile, TNameHash, std::equal_to<>> Files;
    // The last listing: inode and name of each message file in directory
    // order (an empty folder lists as ""), and the files sorted by name with
    // their dates. RawKnown false: Raw says nothing, the next listing is read
    // whole.
    std::string Raw;
    bool RawKnown = false;
    std::vector<TListedMessage> Listed;
    bool ListingCacheTried = false;
    // The folder's watch (-1: none yet) and the watch generation the listing
    // was read at (0: none; read again).
    int Watch = -1;
    uint64_t ListedGeneration = 0;

    void ForgetListing() {
      Raw.clear();
      RawKnown = false;
      ListedGeneration = 0;
    }

    // Bumped when entries come or go (EntriesVersion), when an entry's UID or
    // flags change (FieldsVersion) and when the listing changes. Snapshot (the
    // messages as GetMessages gives them, shared by the sessions) and
    // AllListed (every entry names a listed file) were made at the versions
    // beside them.
    uint64_t EntriesVersion = 0;
    uint64_t FieldsVersion = 0;
    uint64_t ListingVersion = 0;
    using TVersions = std::array<uint64_t, 3>;
    [[nodiscard]] TVersions Versions() const { return {EntriesVersion, FieldsVersion, ListingVersion}; }
    TqvImap4MessageSnapshotPtr Snapshot;
    // Entries whose flags alone changed since Snapshot was made (their UIDs
    // as they were): the next snapshot copies only their chunks. Cleared
    // with each snapshot; FlagsOnly false when another change came between.
    std::vector<const TqvImap4MessageItem*> FlagsChanged;
    bool FlagsOnly = true;
    // Message files this store removed since Snapshot was made, when nothing
    // else changed (the versions were RemovedVersions after the last): the
    // next snapshot is the last one without their records.
    std::vector<std::string> Removed;
    TVersions RemovedVersions{~0ull, ~0ull, ~0ull};
    TVersions SnapshotVersions{~0ull, ~0ull, ~0ull};
    bool AllListed = false;
    std::pair<uint64_t, uint64_t> AllListedVersions{~0ull, ~0ull};
    // The highest UID this folder's entries and change log ever named (-1:
    // none), those of entries dropped since included: "imap.dat"'s UIDNext
    // may lag behind it until the log is folded, and the UIDNext the store
    // tells and gives from is never below it + 1. Valid with the entries.
    int64_t UidHigh = -1;
    // The highest UID of the entries (-1: none), made at MaxUidVersions.
    int64_t MaxUid = -1;
    std::pair<uint64_t, uint64_t> MaxUidVersions{~0ull, ~0ull};
    // True when AItem is one of the current snapshot's records, which then say
    // what the entries and the listing say.
    [[nodiscard]] bool InCurrentSnapshot(const TqvImap4MessageItem* AItem) const {
      return Snapshot && SnapshotVersions == Versions() && Snapshot->Holds(AItem);
    }

    // The listed date of a message file of the folder (the listing's files
    // are those of Files); null when it is not listed.
    [[nodiscard]] const TDateTime* ListedDate(std::string_view AName) const {
      if (AName.empty()) return nullptr;
      const auto found = Files.find(AName);
      return found == Files.end() ? nullptr : &found->second.Date;
    }
    // The highest UID of the entries, made again when they changed.
    [[nodiscard]] int64_t MaxEntryUid();
    // Whether every entry names a listed file, made again when the entries or
    // the listing changed.
    [[nodiscard]] bool EntriesAllListed();
    // The entry of the listed file AName, added without UID or flags when it
    // has none (AAdded is then set).
    [[nodiscard]] TqvImap4MessageItem* EntryFor(std::string_view AName, bool& AAdded);

    void IndexEntries() {
      ++EntriesVersion;
      ByName.clear();
      ByNameMade = false;
    }
  };

  using TFolderPtr = std::shared_ptr<TFolder>;

  // The names of the state files and the roots whose "uidvalidity.dat" a
  // new UIDVALIDITY is kept in.
  struct TNames {
    std::string MailBoxDir;
    std::string MailBoxInfoFile = "imap.dat";
    std::string MessagesInfoFile = "messages.dat";
    std::string SharedFolders;
  };
  // Where a damaged state file set aside, or a failure of the flusher, is
  // told.
  using TErrorSink = std::function<void(const std::exception&)>;

  TqvImap4FolderIndex(std::shared_mutex& AStoreLock, TErrorSink AOnError);
  ~TqvImap4FolderIndex();
  TqvImap4FolderIndex(const TqvImap4FolderIndex&) = delete;
  TqvImap4FolderIndex& operator=(const TqvImap4FolderIndex&) = delete;

  // With the store's lock held exclusively: new names, every folder's state
  // forgotten (its appended changes flushed first).
  void SetNames(const TNames& ANames);

  // ---- the table
  // The state of a folder path, made empty on first use. Its Lock guards it
  // and every write of the folder's state files.
  [[nodiscard]] TFolderPtr Folder(const std::string& AFolder);
  // Every folder's state forgotten, as by SetNames (a mailbox deleted or
  // renamed: a folder made later under the name starts with nothing known).
  void ForgetAll();

  // ---- load and list (the folder's Lock held)
  // "messages.dat" as parsed entries with the change log applied (read again
  // only when either file changed); the list is the folder state's own.
  TqvImap4MessageList& Load(TFolder& AIndex, const std::string& AFolder);
  // The folder's message files sorted by name (ASCII case ignored) with their
  // dates, valid until the next listing.
  const std::vector<TListedMessage>& List(TFolder& AIndex, const std::string& AFolder);
  // The folder's "imap.dat" into AItem (read again only when the file
  // changed), written first with defaults when missing; LoadSettingsLocked
  // takes the folder's Lock itself.
  void LoadSettings(TFolder& AIndex, const std::string& AFolder, TqvImap4MailBoxItem& AItem, bool ASubscribed) const;
  void LoadSettingsLocked(const std::string& AFolder, TqvImap4MailBoxItem& AItem, bool ASubscribed);
  void SaveSettings(TFolder& AIndex, const std::string& AFolder, const TqvImap4MailBoxItem& AItem) const;
  // What GetMessages hands out: the shared snapshot of the listed messages
  // with their entries' UIDs and flags, made again only when an entry or the
  // listing changed.
  void Messages(TFolder& AIndex, const std::string& AFolder, TqvImap4MessageList& AMessages);

  // ---- update (the folder's Lock held)
  // UpdateMessages: each record's UID and change of flags into its entry,
  // appended to the change log (flushed when a UID was given out), and the
  // records told what the entries then hold.
  void Update(TFolder& AIndex, const std::string& AFolder, TqvImap4MessageList& AMessages);
  // The message file AName just placed in the folder (and the folder
  // flushed here): its entry with the next UID, AFlags (and \Recent unless
  // ATakesRecent) and its file dated ADate, on disk before this returns;
  // ASettings is the folder's, saved when its LastMessageNumber moved. The
  // UID; on failure the file's listing is forgotten and the error raised.
  int64_t AddAppended(TFolder& AIndex, const std::string& AFolder, TqvImap4MailBoxItem& ASettings,
                      const std::string& AName, TqvMailMessageFlags AFlags, TDateTime ADate, bool ATakesRecent);
  // The message file AName of the folder was removed by this store
  // (ARemoved; else a removal failed and the listing is read again): out of
  // the listing without reading the folder again, its entry dropped.
  void RemovedFile(TFolder& AIndex, const std::string& AFolder, const std::string& AName, bool ARemoved);

  // ---- save
  // The folder's appended changes and new or removed names on disk now
  // (CHECK, CLOSE, LOGOUT); its Lock held. Raises EOSError.
  void FlushFolder(TFolder& AIndex, const std::string& AFolder);
  // Every folder's appended changes on disk; AFoldAll folds every change log
  // into its "messages.dat" as well (service stop). A failure to fold goes
  // to the error sink, one to flush raises.
  void FlushAll(bool AFoldAll);
  // The flusher stopped (it starts again with no change).
  void StopFlusher();

 private:
  // Which watched folders may have a new set of message files: one inotify
  // instance, whose events are read before a listing is trusted. A file made,
  // linked, renamed or removed under a message file's name, a watched folder
  // going, or lost events start a new generation; listings of an older one are
  // read again. Events are queued before the call that caused them returns, so
  // a delivery that finished before the check is always seen.
  class TFolderWatch {
   public:
    // Watches AFolder (AWatch, -1 at first, keeps the watch) and gives the
    // current generation; false when no watch can be had (then list always).
    bool Generation(const std::string& AFolder, int& AWatch, uint64_t& AGeneration);
    void Release(int AWatch);

   private:
    static constexpr uint32_t kEvents =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

    void ReleaseLocked(int AWatch);
    void Drain();

    std::mutex FLock;
    bool FTried = false;
    plat::UniqueFd FFd;
    uint64_t FGeneration = 1;
    std::unordered_map<int, int> FUsers;  // indexes holding each watch
    std::unordered_set<int> FGone;        // watches the system ended
  };

  class TUidGiver;
  // A state dropped from the table: its appended changes flushed to disk.
  static void SyncDropped(const std::string& AFolder, TFolder& AIndex);
  // A state file that cannot be read is set aside (never removed), told to
  // the error sink with both paths, and made anew from what is left:
  // "messages.dat" lists the folder's messages again without UIDs or flags
  // under a new UIDVALIDITY; "imap.dat" takes a new UIDVALIDITY and UIDNext
  // above the entries' UIDs; "uidvalidity.dat" the highest of its mailboxes.
  void RecoverEntries(TFolder& AIndex, const std::string& AFolder, const std::exception& E) const;
  void ReportDamaged(const std::string& APath, const std::string& AAside, const std::exception& E) const;
  // A UIDVALIDITY for a mailbox folder getting its settings: above the last
  // one given in its account (kept durably beside the account's mailboxes),
  // so a mailbox made again under an old name never has an old one.
  [[nodiscard]] std::string NewUIDValidity(const std::string& AFolder) const;
  // The highest UID "messages.dat" holds (0: none, or unreadable).
  [[nodiscard]] int64_t StoredMaxUid(TFolder& AIndex, const std::string& AFolder) const;
  // Applies the folder's change log to the entries just read; true when the
  // log was damaged (it is set aside and the entries must be folded now).
  bool ApplyChangeLog(TFolder& AIndex, const std::string& AFolder) const;
  // The folder's listing cache into AFiles (left alone when it cannot be
  // read), and written from the state's listing.
  template <class TFiles>
  static void ReadListingCache(const std::string& APath, TFiles& AFiles);
  void WriteListingCache(const TFolder& AIndex, const std::string& AFolder) const;
  // The entries written to "messages.dat" (aside, flushed, renamed) without
  // those of files not listed, and the change log removed. Raises on failure
  // (the state then reads the disk again).
  void Fold(TFolder& AIndex, const std::string& AFolder);
  // ARecords appended to the folder's change log (written to the kernel;
  // with ADurable flushed to disk too, the log's name with it); the log
  // folded once past its bound. Raises EStreamError "Cannot save messages"
  // (the state then reads the disk again).
  void AppendChanges(TFolder& AIndex, const std::string& AFolder, const std::string& ARecords, bool ADurable);
  // The entry of the message file AName (removed from the folder) dropped,
  // in the change log too.
  void DropEntry(TFolder& AIndex, const std::string& AFolder, const std::string& AName);
  // The flusher: a thread, started with the first change, that flushes each
  // folder's appended changes and removed names to disk within
  // kFlushIntervalMs and folds the logs of folders idle for kFoldIdleMs.
  void WakeFlusher();
  void FlushLoop();
  // Update for the record AItem of AMessages: its entry takes a UID (from
  // AUids) and the session's change of flags, the record what the entry then
  // holds, its file the record's date. True when the entry changed.
  bool UpdateEntry(TFolder& AIndex, const std::string& AFolder, TqvImap4MessageList& AMessages, int AItem,
                   TUidGiver& AUids, std::string& ARecords) const;
  // The listed messages with their entries' UIDs and flags, added to
  // AMessages one by one.
  void AddListedMessages(TFolder& AIndex, const std::string& AFolder, TqvImap4MessageList& AMessages) const;
  // A new snapshot of the listed files with the entries' UIDs and flags, in
  // the order AddListedMessages gives them.
  [[nodiscard]] TqvImap4MessageSnapshotPtr ListedSnapshot(TFolder& AIndex, const std::string& AFolder) const;
  // Each listed file's record, with its entry's UID and flags, given to
  // ASink in listing order.
  template <class TSink>
  static void ForEachListedRecord(TFolder& AIndex, const std::string& AFolder, TSink&& ASink);
  // The snapshot made again from the last one when only flags changed since,
  // copying only the chunks of those entries; false when it must be made
  // anew.
  bool PatchSnapshot(TFolder& AIndex) const;
  // The same when message files were removed since: the last snapshot
  // without their records.
  bool SnapshotWithoutRemoved(TFolder& AIndex) const;

  std::shared_mutex& FStoreLock;
  const TErrorSink FOnError;
  TNames FNames;  // written with the store's lock held exclusively
  std::mutex FIndexLock;
  std::unordered_map<std::string, TFolderPtr> FIndexes;
  uint64_t FIndexClock = 0;  // under FIndexLock
  std::unique_ptr<TFolderWatch> FWatch;
  mutable std::mutex FValidityLock;  // after a folder's Lock
  std::mutex FFlushLock;             // taken alone
  std::condition_variable FFlushWake;
  bool FFlushStarted = false;
  bool FFlushStop = false;
  std::thread FFlusher;
};
