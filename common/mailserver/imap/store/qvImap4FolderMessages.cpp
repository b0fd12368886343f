// The folder index's records of a mailbox's messages: the snapshot the
// sessions share, the UIDs and flags a session's records bring, and the
// entry of an APPENDed message.
#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "qvImap4ChangeLog.h"
#include "qvImap4FolderIndex.h"
#include "qvImap4Server.h"
#include "qvMailStoreUtils.h"
#include "qvFileUtils.h"

using namespace qvimap4store;

namespace {

// A snapshot is patched for at most this many changed entries; more are
// made anew.
constexpr size_t kMaxPatched = 1024;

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

void TqvImap4FolderIndex::Messages(TFolder& AIndex, const std::string& AFolder, TqvImap4MessageList& AMessages) {
  (void)Load(AIndex, AFolder);
  (void)List(AIndex, AFolder);
  // Made again only when an entry or the listing changed; the sessions share
  // it until then.
  if (AIndex.SnapshotVersions != AIndex.Versions()) {
    if (!PatchSnapshot(AIndex) && !SnapshotWithoutRemoved(AIndex)) {
      AIndex.Snapshot = ListedSnapshot(AIndex, AFolder);
    }
    AIndex.SnapshotVersions = AIndex.Versions();
    AIndex.FlagsChanged.clear();
    AIndex.FlagsOnly = true;
    AIndex.Removed.clear();
  }
  if (!AMessages.AddShared(AIndex.Snapshot)) AddListedMessages(AIndex, AFolder, AMessages);
}

bool TqvImap4FolderIndex::PatchSnapshot(TFolder& AIndex) const {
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

template <class TSink>
void TqvImap4FolderIndex::ForEachListedRecord(TFolder& AIndex, const std::string& AFolder, TSink&& ASink) {
  // The entries are kept in UID order and the listing in name order, which
  // agree in a folder whose files were numbered as they came: the entry at
  // the cursor is tried first, the name map only when it is not the file's.
  const TqvImap4MessageList& entries = AIndex.Entries;
  int cursor = 0;
  for (const TListedMessage& file : AIndex.Listed) {
    TqvImap4MessageItem item(file.Date);
    item.Name.reserve(AFolder.size() + file.Name.size());
    item.Name.append(AFolder).append(file.Name);
    // A message file is never rewritten in place: another device, inode,
    // size or time is other bytes.
    item.ContentKey = file.ContentKey;
    const TqvImap4MessageItem* entry = nullptr;
    if (cursor < entries.Count() && entries.Peek(cursor)->Name == file.Name) {
      entry = entries.Peek(cursor++);
    } else {
      auto& byName = AIndex.NameMap();
      if (const auto found = byName.find(file.Name); found != byName.end()) entry = found->second;
    }
    if (entry) {
      item.UID = entry->UID;
      item.Flags = entry->Flags;
    }
    item.StoredFlags = item.Flags;
    ASink(std::move(item));
  }
}

void TqvImap4FolderIndex::AddListedMessages(TFolder& AIndex, const std::string& AFolder,
                                            TqvImap4MessageList& AMessages) const {
  ForEachListedRecord(AIndex, AFolder, [&](TqvImap4MessageItem&& AItem) {
    AMessages.Add(std::make_unique<TqvImap4MessageItem>(std::move(AItem)));
  });
}

TqvImap4MessageSnapshotPtr TqvImap4FolderIndex::ListedSnapshot(TFolder& AIndex, const std::string& AFolder) const {
  // The records in the order a list gives them (those with a UID in UID
  // order, then those without as listed): taken as they come when the UIDs
  // rise along the listing, else through a list.
  std::vector<TqvImap4MessageItem> numbered;
  std::vector<TqvImap4MessageItem> unnumbered;
  numbered.reserve(AIndex.Listed.size());
  bool rising = true;
  ForEachListedRecord(AIndex, AFolder, [&](TqvImap4MessageItem&& AItem) {
    if (AItem.UID < 0) {
      unnumbered.push_back(std::move(AItem));
      return;
    }
    rising = rising && (numbered.empty() || numbered.back().UID < AItem.UID);
    numbered.push_back(std::move(AItem));
  });
  auto snapshot = std::make_shared<TqvImap4MessageSnapshot>();
  if (rising) {
    for (TqvImap4MessageItem& item : numbered) snapshot->Append(std::move(item));
    for (TqvImap4MessageItem& item : unnumbered) snapshot->Append(std::move(item));
    return snapshot;
  }
  numbered.clear();
  unnumbered.clear();
  TqvImap4MessageList list;
  AddListedMessages(AIndex, AFolder, list);
  for (int i = 0; i < list.Count(); ++i) snapshot->Append(std::move(*list.Items(i)));
  return snapshot;
}

// The UIDs one UpdateMessages gives out, above those held (read only when
// one is given out) and the stored UIDNext.
class TqvImap4FolderIndex::TUidGiver {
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

void TqvImap4FolderIndex::Update(TFolder& AIndex, const std::string& AFolder, TqvImap4MessageList& AMessages) {
  TqvImap4MessageList& entries = Load(AIndex, AFolder);
  TqvImap4MailBoxItem settings;
  LoadSettings(AIndex, AFolder, settings, false);
  TUidGiver uids(entries, settings.UIDNext, AIndex.UidHigh);
  (void)List(AIndex, AFolder);
  // The changed entries go to the change log; a UID given out is on disk
  // before the reply names it.
  std::string records;
  try {
    for (int i = 0; i < AMessages.Count(); ++i) (void)UpdateEntry(AIndex, AFolder, AMessages, i, uids, records);
    // The log's records carry the UIDs given: UIDNext follows them.
    const bool given = uids.Next() > settings.UIDNext;
    if (given) AIndex.UidHigh = std::max(AIndex.UidHigh, uids.Next() - 1);
    if (!records.empty()) AppendChanges(AIndex, AFolder, records, given);
  } catch (...) {
    // The index no longer says what the file holds.
    AIndex.Forget();
    throw;
  }
}

bool TqvImap4FolderIndex::UpdateEntry(TFolder& AIndex, const std::string& AFolder,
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

int64_t TqvImap4FolderIndex::AddAppended(TFolder& AIndex, const std::string& AFolder, TqvImap4MailBoxItem& ASettings,
                                         const std::string& AName, TqvMailMessageFlags AFlags, TDateTime ADate,
                                         bool ATakesRecent) {
  const std::string path = AFolder + AName;
  int64_t uid = -1;
  try {
    SyncFolder(AFolder);
    TqvImap4MessageList& entries = Load(AIndex, AFolder);
    // The message's UID, above every one given (the entry that names it
    // is on disk before the reply, and UIDNext follows it). It is \Recent
    // until a selection takes that, as a message numbered there would be.
    uid = std::max<int64_t>({ASettings.UIDNext, 1, AIndex.UidHigh + 1});
    // An entry left by an earlier file of this name is not this message's.
    const std::string& name = AName;
    if (const int stale = entries.IndexOf(name); stale >= 0) entries.Delete(stale);
    AIndex.UidHigh = uid;
    // The next free name is looked for from here next time.
    if (ASettings.LastMessageNumber != AIndex.Settings.LastMessageNumber) SaveSettings(AIndex, AFolder, ASettings);
    const TqvMailMessageFlags recent =
        ATakesRecent ? TqvMailMessageFlags{} : MessageFlag(mfRecent);
    entries.Add(name, uid, static_cast<TqvMailMessageFlags>(AFlags | recent), Now());
    AIndex.IndexEntries();
    (void)SetExistingFileDateTime(path, ADate);
    AIndex.Files.erase(AName);
    AIndex.ForgetListing();
    (void)List(AIndex, AFolder);
    std::string record;
    qvimap4store::AppendChangeRecord(record, qvimap4store::TChangeKind::Entry, name, *entries.Find(name));
    AppendChanges(AIndex, AFolder, record, true);
  } catch (...) {
    AIndex.Files.erase(AName);
    AIndex.ForgetListing();
    AIndex.Forget();
    throw;
  }
  return uid;
}
