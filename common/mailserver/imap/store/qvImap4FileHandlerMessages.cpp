// The message events of the IMAP4 file store: listing a mailbox's messages,
// storing their UIDs and flags, deleting and reading message files, and
// APPEND.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "qvImap4ChangeLog.h"
#include "qvImap4FileHandler.h"
#include "qvImap4FolderIndex.h"
#include "qvImap4Server.h"
#include "qvMailBoxFiles.h"
#include "qvMailStoreUtils.h"
#include "qvMessageSpool.h"
#include "qvFileUtils.h"
#include "qvTextSplit.h"

using qvimap4store::IsRegularFile;

namespace {

// A snapshot is patched for at most this many changed entries; more are
// made anew.
constexpr size_t kMaxPatched = 1024;

// Names tried after the first when a new message's number is taken.
constexpr int kAppendRetries = 1000;

// The file name of a message path of AFolder; "" for any other path.
std::string_view FileNameIn(const std::string& AFolder, const std::string& APath) {
  if (APath.size() <= AFolder.size() || APath.compare(0, AFolder.size(), AFolder) != 0) return {};
  return std::string_view(APath).substr(AFolder.size());
}

// Only a session's change of the flags (from the record's StoredFlags to its
// Flags) is applied to what is stored now: flags other sessions set or
// cleared since its list was read stay as they are.
TqvMailMessageFlags MergedFlags(const TqvImap4MessageItem& AItem, TqvMailMessageFlags AStored) {
  if (AItem.StoredFlags < 0) return AItem.Flags;
  const auto read = static_cast<TqvMailMessageFlags>(AItem.StoredFlags);
  const auto added = static_cast<TqvMailMessageFlags>(AItem.Flags & ~read);
  const auto removed = static_cast<TqvMailMessageFlags>(read & ~AItem.Flags);
  return static_cast<TqvMailMessageFlags>((AStored | added) & ~removed);
}

}  // namespace

void TqvImap4FileHandler::GetMessages(TObject*, TqvImap4CommandConnection* AConnection,
                                      TqvImap4MessageList& AMessages, const std::string& AMailBox, bool& Success) {
  std::shared_lock lock(FLock);
  const TMailBoxFolder folder = MailBoxFolder(AConnection, AMailBox);
  if (!folder.Exists()) {
    Success = false;
    return;
  }
  const TFolderIndexPtr index = FolderIndex(folder.Path);
  std::scoped_lock folderLock(index->Lock);
  (void)Entries(*index, folder.Path);
  (void)ListMessages(*index, folder.Path);
  // Made again only when an entry or the listing changed; the sessions share
  // it until then.
  if (index->SnapshotVersions != index->Versions()) {
    if (!PatchSnapshot(*index) && !SnapshotWithoutRemoved(*index)) {
      TqvImap4MessageList list;
      AddListedMessages(*index, folder.Path, list);
      auto snapshot = std::make_shared<TqvImap4MessageSnapshot>();
      for (int i = 0; i < list.Count(); ++i) snapshot->Append(std::move(*list.Items(i)));
      index->Snapshot = std::move(snapshot);
    }
    index->SnapshotVersions = index->Versions();
    index->FlagsChanged.clear();
    index->FlagsOnly = true;
    index->Removed.clear();
  }
  if (!AMessages.AddShared(index->Snapshot)) AddListedMessages(*index, folder.Path, AMessages);
  Success = true;
}

bool TqvImap4FileHandler::PatchSnapshot(TFolderIndex& AIndex) const {
  if (!AIndex.Snapshot || !AIndex.FlagsOnly || AIndex.FlagsChanged.empty() ||
      AIndex.SnapshotVersions[0] != AIndex.EntriesVersion || AIndex.SnapshotVersions[2] != AIndex.ListingVersion)
    return false;
  const TqvImap4MessageSnapshot& old = *AIndex.Snapshot;
  std::vector<std::pair<size_t, TqvImap4MessageItem>> changes;
  for (const TqvImap4MessageItem* entry : AIndex.FlagsChanged) {
    // The records with a UID lead, in UID order.
    size_t lo = 0, hi = old.size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      const int64_t uid = old[mid].UID;
      if (uid >= 0 && uid < entry->UID) lo = mid + 1; else hi = mid;
    }
    if (lo >= old.size() || old[lo].UID != entry->UID) return false;
    TqvImap4MessageItem record = old[lo];
    record.Flags = entry->Flags;
    record.StoredFlags = entry->Flags;
    changes.emplace_back(lo, std::move(record));
  }
  AIndex.Snapshot = TqvImap4MessageSnapshot::WithChanged(AIndex.Snapshot, std::move(changes));
  return true;
}

void TqvImap4FileHandler::AddListedMessages(TFolderIndex& AIndex, const std::string& AFolder,
                                            TqvImap4MessageList& AMessages) const {
  for (const TListedMessage& file : AIndex.Listed) {
    auto item = std::make_unique<TqvImap4MessageItem>(file.Date);
    item->Name.reserve(AFolder.size() + file.Name.size());
    item->Name.append(AFolder).append(file.Name);
    // A message file is never rewritten in place: another device, inode,
    // size or time is other bytes.
    item->ContentKey = file.ContentKey;
    if (const auto found = AIndex.ByName.find(file.Name); found != AIndex.ByName.end()) {
      item->UID = found->second->UID;
      item->Flags = found->second->Flags;
    }
    item->StoredFlags = item->Flags;
    AMessages.Add(std::move(item));
  }
}

// The UIDs one UpdateMessages gives out, above those held (read only when
// one is given out) and the stored UIDNext.
class TqvImap4FileHandler::TUidGiver {
 public:
  TUidGiver(TqvImap4MessageList& AEntries, int64_t AUIDNext, int64_t AMaxUid)
      : FEntries(AEntries), FUIDNext(AUIDNext), FNext(std::max<int64_t>({AUIDNext, 1, AMaxUid + 1})) {}

  // AEntry, which has none, gets AUid, or the next free one when AUid was
  // given out by another session since its list was read (it is below the
  // stored UIDNext or already held): a duplicate otherwise.
  void Give(TqvImap4MessageItem& AEntry, int64_t AUid) {
    int64_t uid = AUid;
    if (uid < FUIDNext || IsTaken(uid)) uid = FNext;
    AEntry.UID = uid;
    (void)IsTaken(uid);
    FTaken.insert(uid);
    FNext = std::max(FNext, uid + 1);
  }

  // Above every UID given out.
  [[nodiscard]] int64_t Next() const { return FNext; }

 private:
  bool IsTaken(int64_t AUid) {
    if (!FTakenKnown) {
      for (int i = 0; i < FEntries.Count(); ++i)
        if (FEntries.Items(i)->UID >= 0) FTaken.insert(FEntries.Items(i)->UID);
      FTakenKnown = true;
    }
    return FTaken.count(AUid) > 0;
  }

  TqvImap4MessageList& FEntries;
  const int64_t FUIDNext;
  int64_t FNext;
  std::unordered_set<int64_t> FTaken;
  bool FTakenKnown = false;
};

void TqvImap4FileHandler::UpdateMessages(TObject*, TqvImap4CommandConnection* AConnection,
                                         TqvImap4MessageList& AMessages, const std::string& AMailBox,
                                         bool& Success) {
  std::shared_lock lock(FLock);
  const TMailBoxFolder folder = MailBoxFolder(AConnection, AMailBox);
  if (!folder.Exists()) return;
  const TFolderIndexPtr index = FolderIndex(folder.Path);
  std::unique_lock folderLock(index->Lock);
  TqvImap4MessageList& entries = Entries(*index, folder.Path);
  TqvImap4MailBoxItem settings;
  LoadSettings(*index, folder.Path, settings, false);
  TUidGiver uids(entries, settings.UIDNext, index->UidHigh);
  (void)ListMessages(*index, folder.Path);
  // The changed entries go to the change log; a UID given out is on disk
  // before the reply names it.
  std::string records;
  try {
    for (int i = 0; i < AMessages.Count(); ++i) (void)UpdateEntry(*index, folder.Path, AMessages, i, uids, records);
    // The log's records carry the UIDs given: UIDNext follows them.
    const bool given = uids.Next() > settings.UIDNext;
    if (given) index->UidHigh = std::max(index->UidHigh, uids.Next() - 1);
    if (!records.empty()) AppendChanges(*index, folder.Path, records, given);
  } catch (...) {
    // The index no longer says what the file holds.
    index->Forget();
    throw;
  }
  Success = true;
}

bool TqvImap4FileHandler::UpdateEntry(TFolderIndex& AIndex, const std::string& AFolder,
                                      TqvImap4MessageList& AMessages, int AItem, TUidGiver& AUids,
                                      std::string& ARecords) const {
  const TqvImap4MessageItem* item = AMessages.Peek(AItem);
  // A record of the current snapshot, unchanged, says what is stored.
  if (AIndex.InCurrentSnapshot(item)) return false;
  const std::string_view name = FileNameIn(AFolder, item->Name);
  const TDateTime* listedDate = AIndex.ListedDate(name);
  if (!listedDate) return false;
  bool entryChanged = false;
  TqvImap4MessageItem* entry = AIndex.EntryFor(name, entryChanged);
  const int64_t uidBefore = entryChanged ? -1 : entry->UID;
  if (entry->UID < 0 && item->UID >= 0) {
    AUids.Give(*entry, item->UID);
    entryChanged = true;
  }
  const TqvMailMessageFlags flags = MergedFlags(*item, entry->Flags);
  if (entry->Flags != flags) {
    entry->Flags = flags;
    entryChanged = true;
  }
  // The session sees the UID and flags the store keeps.
  if (item->UID != entry->UID || item->Flags != entry->Flags || item->StoredFlags != entry->Flags) {
    TqvImap4MessageItem* own = AMessages.Items(AItem);
    own->UID = entry->UID;
    own->Flags = entry->Flags;
    own->StoredFlags = entry->Flags;
    item = own;
  }
  if (entryChanged) {
    // A change of flags alone leaves the highest UID as it was.
    const bool maxUidKnown = AIndex.MaxUidVersions == std::pair{AIndex.EntriesVersion, AIndex.FieldsVersion};
    ++AIndex.FieldsVersion;
    if (maxUidKnown && uidBefore == entry->UID) AIndex.MaxUidVersions.second = AIndex.FieldsVersion;
    if (AIndex.FlagsOnly && uidBefore == entry->UID && uidBefore >= 0 && AIndex.FlagsChanged.size() < kMaxPatched)
      AIndex.FlagsChanged.push_back(entry);
    else
      AIndex.FlagsOnly = false;
    qvimap4store::AppendChangeRecord(ARecords, qvimap4store::TChangeKind::Entry, name, *entry);
  }
  if (item->Date != *listedDate) {
    (void)SetExistingFileDateTime(item->Name, item->Date);
    // The date as the file now gives it; the sorted listing is made anew.
    AIndex.Files.find(name)->second.Date = GetFileDateTime(item->Name);
    AIndex.ForgetListing();
  }
  return entryChanged;
}

void TqvImap4FileHandler::DeleteMessage(TObject*, TqvImap4CommandConnection* AConnection,
                                        TqvImap4MessageItem& AMessage, const std::string& AMailBox, bool& Success) {
  std::shared_lock lock(FLock);
  const TMailBoxFolder folder = MailBoxFolder(AConnection, AMailBox);
  // Only a message file of this mailbox's own folder.
  const std::string& path = AMessage.Name;
  Success = false;
  if (!folder.Exists() || path.size() <= folder.Path.size() || path.rfind(folder.Path, 0) != 0 ||
      path.find('/', folder.Path.size()) != std::string::npos)
    return;
  const TFolderIndexPtr index = FolderIndex(folder.Path);
  std::scoped_lock folderLock(index->Lock);
  Success = IsRegularFile(path) && ::unlink(path.c_str()) == 0;
  RemovedMessageFile(*index, folder.Path, path.substr(folder.Path.size()), Success);
}

void TqvImap4FileHandler::GetMessageSource(TObject*, TqvImap4CommandConnection* AConnection,
                                           TStrings& AMessageSource, const std::string& AMessageName,
                                           const std::string& AMailBox, bool& Success) {
  // Message files are never changed in place: reading one needs no lock of
  // its folder.
  std::shared_lock lock(FLock);
  const TMailBoxFolder folder = MailBoxFolder(AConnection, AMailBox);
  Success = false;
  if (!folder.Exists() || AMessageName.size() <= folder.Path.size() || AMessageName.rfind(folder.Path, 0) != 0 ||
      AMessageName.find('/', folder.Path.size()) != std::string::npos || !IsRegularFile(AMessageName))
    return;
  try {
    LoadMailFile(AMessageName, AMessageSource);
    Success = true;
  } catch (const EStreamError&) {
    AMessageSource.Clear();
    // Gone meanwhile (expunged): no source. A file that is there and cannot
    // be read is an error the command answers, never a message left out.
    if (IsRegularFile(AMessageName)) throw;
  }
}

void TqvImap4FileHandler::AppendMessage(TObject*, TqvImap4CommandConnection* AConnection,
                                        TqvMailMessageFlags AFlags, TDateTime ADate,
                                        const TStrings& AMessageSource, const std::string& AMailBox,
                                        bool& Success) {
  AppendStaged(
      AConnection, AFlags, ADate,
      [&](const std::string& AFolder) { return std::make_unique<TqvStagedFile>(AFolder, AMessageSource); }, AMailBox,
      Success);
}

void TqvImap4FileHandler::CreateSpool(TObject*, TqvImap4CommandConnection* AConnection, const std::string& AMailBox,
                                      std::unique_ptr<TqvMessageSpool>& ASpool) {
  std::shared_lock lock(FLock);
  const TMailBoxFolder folder = MailBoxFolder(AConnection, AMailBox);
  if (!folder.Exists()) return;
  try {
    ASpool = std::make_unique<TqvMessageSpool>(OpenStoreFolder(folder.Path, false), std::string());
  } catch (const std::exception& e) {
    ASpool.reset();
    DoStoreError(e);
  }
}

void TqvImap4FileHandler::AppendSpooledMessage(TObject*, TqvImap4CommandConnection* AConnection,
                                               TqvMailMessageFlags AFlags, TDateTime ADate, TqvMessageSpool& ASpool,
                                               const std::string& AMailBox, bool& Success) {
  ASpool.CopyPrefix.clear();
  AppendStaged(
      AConnection, AFlags, ADate,
      [&](const std::string& AFolder) { return ASpool.StageCopy(OpenStoreFolder(AFolder, false)); }, AMailBox,
      Success);
}

void TqvImap4FileHandler::AppendStaged(TqvImap4CommandConnection* AConnection, TqvMailMessageFlags AFlags,
                                       TDateTime ADate, const TStageMessage& AStage, const std::string& AMailBox,
                                       bool& Success) {
  std::shared_lock lock(FLock);
  Success = false;
  const TMailBoxFolder folder = MailBoxFolder(AConnection, AMailBox);
  if (!folder.Exists()) return;
  // Written aside first (and flushed, before the folder is locked, so that
  // sessions appending at once write side by side), then linked to the
  // first free number: never over a message the SMTP store placed
  // meanwhile, never seen half-written. A failure keeps the system's code
  // and words (a full disk is told apart).
  std::unique_ptr<TqvStagedFile> staged;
  try {
    staged = AStage(folder.Path);
  } catch (const EOSError& e) {
    throw EOSError(e.ErrorCode, std::string("Cannot save new message: ") + e.what());
  }
  std::optional<EOSError> placeError;
  const TFolderIndexPtr index = FolderIndex(folder.Path);
  std::unique_lock folderLock(index->Lock);
  (void)Entries(*index, folder.Path);
  TqvImap4MailBoxItem settings;
  settings.Name = AMailBox;
  LoadSettings(*index, folder.Path, settings, false);
  const auto place = [&](const std::string& APath) {
    try {
      return staged->PlaceAs(APath);
    } catch (const EOSError& e) {
      placeError.emplace(e.ErrorCode, std::string("Cannot save new message: ") + e.what());
      return false;
    }
  };
  const auto noName = [&] {
    if (placeError) throw *placeError;
    throw EStreamError("Cannot save new message");
  };
  int counted = 0;
  if (OnNewMessageNumber) OnNewMessageNumber(this, counted);
  std::string path;
  if (counted > 0) {
    // A number no store has used: its name, or the same with a retry digit
    // when a file was put there by other means.
    for (int retry = -1;; ++retry) {
      if (retry >= kAppendRetries) noName();
      path = NumberedName(folder.Path, counted, retry) + ".MSG";
      if (place(path)) break;
    }
  } else {
    int64_t number = settings.LastMessageNumber;
    for (int tries = 0;; ++tries) {
      if (tries > kAppendRetries) noName();
      path = NumberedName(folder.Path, ++number, -1) + ".MSG";
      if (place(path)) break;
    }
    settings.LastMessageNumber = number;
  }

  int64_t uid = -1;
  try {
    SyncFolder(folder.Path);
    TqvImap4MessageList& entries = Entries(*index, folder.Path);
    // The message's UID, above every one given (the entry that names it
    // is on disk before the reply, and UIDNext follows it). It is \Recent
    // until a selection takes that, as a message numbered there would be.
    uid = std::max<int64_t>({settings.UIDNext, 1, index->UidHigh + 1});
    // An entry left by an earlier file of this name is not this message's.
    const std::string name = path.substr(folder.Path.size());
    if (const int stale = entries.IndexOf(name); stale >= 0) entries.Delete(stale);
    index->UidHigh = uid;
    // The next free name is looked for from here next time.
    if (settings.LastMessageNumber != index->Settings.LastMessageNumber) SaveSettings(*index, folder.Path, settings);
    const TqvMailMessageFlags recent =
        AConnection && AConnection->AppendTakesRecent ? TqvMailMessageFlags{} : MessageFlag(mfRecent);
    entries.Add(name, uid, static_cast<TqvMailMessageFlags>(AFlags | recent), Now());
    index->IndexEntries();
    (void)SetExistingFileDateTime(path, ADate);
    index->Files.erase(path.substr(folder.Path.size()));
    index->ForgetListing();
    (void)ListMessages(*index, folder.Path);
    std::string record;
    qvimap4store::AppendChangeRecord(record, qvimap4store::TChangeKind::Entry, name, *entries.Find(name));
    AppendChanges(*index, folder.Path, record, true);
  } catch (...) {
    // A message whose state could not be kept is not stored: the client
    // is told so and sends it again.
    (void)::unlink(path.c_str());
    index->Files.erase(path.substr(folder.Path.size()));
    index->ForgetListing();
    index->Forget();
    throw;
  }
  if (AConnection) {
    AConnection->AppendedUid = uid;
    AConnection->AppendedName = path;
  }
  Success = true;
}
