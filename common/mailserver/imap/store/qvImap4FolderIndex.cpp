// The folder index of the IMAP4 file store: the state files of a mailbox
// folder read and written through its index, the folder's listing, and the
// watch that tells when a listing is stale.
#include "qvImap4FolderIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cerrno>
#include <memory>
#include <optional>

#include "AsciiText.h"
#include "Decimal.h"
#include "FileOps.h"
#include "Streams.h"
#include "qvImap4ChangeLog.h"
#include "qvMailBoxFiles.h"
#include "qvMailDate.h"
#include "qvMailServerLimits.h"
#include "qvMailStoreUtils.h"
#include "qvFileUtils.h"
#include "qvTextSplit.h"

using qvimap4store::IsRegularFile;
using qvimap4store::kUidValidityFile;
using qvimap4store::TFileKey;
using qvimap4store::AppendChangeRecord;
using qvimap4store::kChangeLogFile;
using qvimap4store::Fnv1a;

// The store's own helpers (those the change log's source shares are
// declared in qvImap4FolderIndex.h).
namespace qvimap4store {

// Reading a state file stops here: a larger one is not ours.
constexpr int64_t kMaxStateFileBytes = 64 * 1024 * 1024;
// The folder indexes kept between events weigh at most this much in all
// (reckoned by TFolder::Weigh for the messages of each folder): the
// least recently used go first, unless a session is working in them. At
// most kMaxFolderIndexes are kept (each holds an inotify watch).
constexpr size_t kMaxFolderIndexBytes = 128 * 1024 * 1024;
constexpr size_t kMaxFolderIndexes = 256;
constexpr uint64_t kMaxUidValidity = 0xFFFFFFFFu;

// The decimal number at the start of AText; 0 for none or one above 32 bits.
uint64_t ValidityOf(std::string_view AText) {
  const std::optional<uint64_t> n = plat::ParseDecimal<uint64_t>(plat::DecimalPrefix(AText));
  return n && *n <= kMaxUidValidity ? *n : 0;
}

std::string ReadStateFile(const std::string& APath) {
  TFileStream file(APath, fmOpenRead | fmShareDenyWrite);
  const int64_t size = file.Size();
  if (size > kMaxStateFileBytes) throw EReadError();
  std::string bytes(static_cast<size_t>(size), '\0');
  file.ReadBuffer(bytes.data(), size);
  return bytes;
}

// Replaces AFolder + AName whole: readers see the old file or the new one.
void ReplaceStateFile(const std::string& AFolder, const std::string& AName, const std::string& ABytes) {
  TqvStagedFile staged(AFolder, ABytes);
  staged.ReplaceAs(AFolder + AName);
  SyncFolder(AFolder);
}

// Names tried for one damaged file set aside in the same second.
constexpr int kMaxAsideNames = 100;

// Sets the state file AFolder + AName aside under a name that says it is
// damaged ("<name>.damaged-<seconds>", then "-1", "-2", ...: no scanner and
// no listing of messages or mailboxes takes it) and returns that path. The
// bytes are kept: the file gets the new name, nothing is removed.
std::string SetAsideDamaged(const std::string& AFolder, const std::string& AName) {
  const std::string from = AFolder + AName;
  const std::string stem = from + ".damaged-" + std::to_string(std::time(nullptr));
  for (int n = 0; n < kMaxAsideNames; ++n) {
    const std::string aside = n == 0 ? stem : stem + "-" + std::to_string(n);
    if (::link(from.c_str(), aside.c_str()) == 0) {
      if (::unlink(from.c_str()) != 0) throw StoreOSError(errno, "Cannot set aside file", from);
      SyncFolder(AFolder);
      return aside;
    }
    if (errno == EEXIST) continue;
    // A file system without hard links: a rename to a name that is free.
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (::rename(from.c_str(), aside.c_str()) != 0) throw StoreOSError(errno, "Cannot set aside file", from);
    SyncFolder(AFolder);
    return aside;
  }
  throw StoreOSError(EEXIST, "Cannot set aside file", from);
}

// The bytes of a state file, or nothing when there is none; EFOpenError for
// a file that is there but cannot be opened now (it is not damaged), other
// EStreamErrors for a file that cannot be read whole.
std::optional<std::string> ReadStateFileIfAny(const std::string& APath) {
  if (!IsRegularFile(APath)) return std::nullopt;
  return ReadStateFile(APath);
}

// The highest UIDVALIDITY in the "imap.dat" of AFolder and of the mailbox
// folders below it (what a lost "uidvalidity.dat" had covered); files that
// cannot be read count as none.
uint64_t HighestValidityBelow(const std::string& AFolder, const std::string& AInfoFile, int ADepth) {
  uint64_t highest = 0;
  try {
    if (const auto bytes = ReadStateFileIfAny(AFolder + AInfoFile)) {
      TqvImap4MailBoxItem item;
      TStringStream data(*bytes);
      TqvImap4MailBoxStore(item).LoadFromStream(data);
      highest = ValidityOf(item.UIDValidity);
    }
  } catch (const EStreamError&) {
  }
  if (ADepth >= qvMaxMailBoxLevels) return highest;
  for (const std::string& name : ListMailSubFolders(AFolder))
    highest = std::max(highest, HighestValidityBelow(AFolder + name + "/", AInfoFile, ADepth + 1));
  return highest;
}

// The listing cache: "VXL1", then per file its inode, date (the bits of the
// TDateTime), content key, name length (16 bits) and name, then the FNV-1a
// checksum of all before it.
constexpr char kListingMagic[] = "VXL1";


template <class T>
void PutRaw(std::string& AOut, T AValue) {
  AOut.append(reinterpret_cast<const char*>(&AValue), sizeof AValue);
}

template <class T>
bool GetRaw(std::string_view& AIn, T& AValue) {
  if (AIn.size() < sizeof AValue) return false;
  std::memcpy(&AValue, AIn.data(), sizeof AValue);
  AIn.remove_prefix(sizeof AValue);
  return true;
}

int64_t Nanoseconds(const timespec& ATime) {
  return static_cast<int64_t>(ATime.tv_sec) * 1000000000 + ATime.tv_nsec;
}

// The key of a regular file; Size -1 when there is none.
TFileKey KeyOf(const std::string& APath) {
  struct stat st {};
  if (::lstat(APath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

// What tells one message file's bytes from another's: device, inode, size
// and both times, mixed into a non-zero number. A file made in place of a
// removed one (a mailbox deleted and made again) may get the old inode, but
// not its size and times as well.
uint64_t ContentKeyOf(const struct stat& AStat) {
  uint64_t key = 0xcbf29ce484222325ull;
  for (const uint64_t part : {static_cast<uint64_t>(AStat.st_dev), static_cast<uint64_t>(AStat.st_ino),
                              static_cast<uint64_t>(AStat.st_size), static_cast<uint64_t>(Nanoseconds(AStat.st_mtim)),
                              static_cast<uint64_t>(Nanoseconds(AStat.st_ctim))}) {
    key ^= part;
    key *= 0x100000001b3ull;
    key ^= key >> 29;
  }
  return key == 0 ? 1 : key;
}

int64_t MonotonicMs() {
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t WallClockNs() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

// Entries are kept by the message file's name within its folder, so that
// moving or renaming the folder keeps every UID and flag. Files written
// before named the full path (with "/" or "\\"): such an entry is read by
// its last part. Of two entries for one name, the one whose path is the
// folder's own wins, else the first with a UID.
void KeyEntriesByFileName(TqvImap4MessageList& AEntries, const std::string& AFolder) {
  struct TKept {
    int Index;
    bool Own;
  };
  // The names cut to their last part first; names that rise along the list
  // (as a folder numbered as it filled has them) hold no two alike.
  std::vector<bool> owns(static_cast<size_t>(AEntries.Count()));
  bool rising = true;
  for (int i = 0; i < AEntries.Count(); ++i) {
    TqvImap4MessageItem* entry = AEntries.Items(i);
    const size_t slash = entry->Name.find_last_of("/\\");
    owns[static_cast<size_t>(i)] = slash == std::string::npos || entry->Name.compare(0, slash + 1, AFolder) == 0;
    if (slash != std::string::npos) entry->Name.erase(0, slash + 1);
    rising = rising && (i == 0 || AEntries.Peek(i - 1)->Name < entry->Name);
  }
  if (rising) return;
  // By the entries' own names, which stay as they are while this runs.
  std::unordered_map<std::string_view, TKept> seen;
  seen.reserve(static_cast<size_t>(AEntries.Count()));
  std::vector<int> dropped;
  for (int i = 0; i < AEntries.Count(); ++i) {
    const TqvImap4MessageItem* entry = AEntries.Peek(i);
    const bool own = owns[static_cast<size_t>(i)];
    const auto [at, fresh] = seen.emplace(std::string_view(entry->Name), TKept{i, own});
    if (fresh) continue;
    const TqvImap4MessageItem* kept = AEntries.Peek(at->second.Index);
    if (!at->second.Own && (own || (kept->UID < 0 && entry->UID >= 0))) {
      dropped.push_back(at->second.Index);
      at->second = {i, own};
    } else {
      dropped.push_back(i);
    }
  }
  std::sort(dropped.begin(), dropped.end());
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) AEntries.Delete(*it);
}

bool IsMessageFileName(const char* AName) {
  return plat::AsciiEndsWith(AName, ".msg");
}

}  // namespace qvimap4store

using namespace qvimap4store;

// ---- the listing cache

template <class TFiles>
void TqvImap4FolderIndex::ReadListingCache(const std::string& APath, TFiles& AFiles) {
  std::string bytes;
  try {
    if (!IsRegularFile(APath)) return;
    bytes = ReadStateFile(APath);
  } catch (const EStreamError&) {
    return;
  }
  if (bytes.size() < 8 || bytes.compare(0, 4, kListingMagic) != 0) return;
  uint32_t sum = 0;
  std::memcpy(&sum, bytes.data() + bytes.size() - 4, 4);
  if (sum != Fnv1a(std::string_view(bytes).substr(0, bytes.size() - 4))) return;
  std::string_view in = std::string_view(bytes).substr(4, bytes.size() - 8);
  TFiles files;
  // About 40 bytes a file.
  files.reserve(in.size() / 40 + 1);
  while (!in.empty()) {
    TFolder::TFile file;
    uint16_t length = 0;
    if (!GetRaw(in, file.Ino) || !GetRaw(in, file.Date) || !GetRaw(in, file.ContentKey) || !GetRaw(in, length) ||
        in.size() < length)
      return;
    files.emplace(std::string(in.substr(0, length)), file);
    in.remove_prefix(length);
  }
  AFiles = std::move(files);
}

void TqvImap4FolderIndex::WriteListingCache(const TFolder& AIndex, const std::string& AFolder) const {
  std::string out(kListingMagic, 4);
  out.reserve(AIndex.Files.size() * 40);
  for (const auto& [name, file] : AIndex.Files) {
    if (name.size() > UINT16_MAX) continue;
    PutRaw(out, file.Ino);
    PutRaw(out, file.Date);
    PutRaw(out, file.ContentKey);
    PutRaw(out, static_cast<uint16_t>(name.size()));
    out += name;
  }
  PutRaw(out, Fnv1a(out));
  // A cache: written whole under its name, not flushed on its own.
  TqvStagedFile staged(AFolder, out);
  staged.ReplaceAs(AFolder + qvimap4store::kListingCacheFile);
}

// ---- the folder watch

bool TqvImap4FolderIndex::TFolderWatch::Generation(const std::string& AFolder, int& AWatch, uint64_t& AGeneration) {
  std::scoped_lock lock(FLock);
  if (!FTried) {
    FTried = true;
    FFd = plat::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  }
  if (!FFd) return false;
  Drain();
  if (AWatch >= 0 && FGone.count(AWatch)) ReleaseLocked(std::exchange(AWatch, -1));
  if (AWatch < 0) {
    const int watch = ::inotify_add_watch(FFd.Get(), AFolder.c_str(), kEvents);
    if (watch < 0) return false;
    FGone.erase(watch);
    ++FUsers[watch];
    AWatch = watch;
  }
  AGeneration = FGeneration;
  return true;
}

void TqvImap4FolderIndex::TFolderWatch::Release(int AWatch) {
  std::scoped_lock lock(FLock);
  ReleaseLocked(AWatch);
}

void TqvImap4FolderIndex::TFolderWatch::ReleaseLocked(int AWatch) {
  const auto users = FUsers.find(AWatch);
  if (users == FUsers.end() || --users->second > 0) return;
  FUsers.erase(users);
  if (!FGone.erase(AWatch)) (void)::inotify_rm_watch(FFd.Get(), AWatch);
}

void TqvImap4FolderIndex::TFolderWatch::Drain() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(FFd.Get(), buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_IGNORED) FGone.insert(e->wd);
      if ((e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) || e->len == 0 ||
          IsMessageFileName(e->name))
        ++FGeneration;
    }
  }
}

// ---- the table

TqvImap4FolderIndex::TqvImap4FolderIndex(std::shared_mutex& AStoreLock, TErrorSink AOnError)
    : FStoreLock(AStoreLock), FOnError(std::move(AOnError)), FWatch(std::make_unique<TFolderWatch>()) {}

TqvImap4FolderIndex::~TqvImap4FolderIndex() { StopFlusher(); }

void TqvImap4FolderIndex::SetNames(const TNames& ANames) {
  FNames = ANames;
  ForgetAll();
}

void TqvImap4FolderIndex::SyncDropped(const std::string& AFolder, TFolder& AIndex) {
  // No session holds it (or the store lock is held exclusively): what was
  // appended reaches the disk before the index goes, its log stays for the
  // next read of the folder. A folder that has gone has nothing to flush.
  if (AIndex.LogFd && AIndex.LogDirty) (void)::fdatasync(AIndex.LogFd->Get());
  if (AIndex.FolderDirty) {
    try {
      SyncFolder(AFolder);
    } catch (const std::exception&) {
    }
  }
  AIndex.LogDirty = AIndex.FolderDirty = false;
}

TqvImap4FolderIndex::TFolderPtr TqvImap4FolderIndex::Folder(const std::string& AFolder) {
  std::scoped_lock lock(FIndexLock);
  TFolderPtr& index = FIndexes[AFolder];
  if (!index) index = std::make_shared<TFolder>();
  index->LastUse = ++FIndexClock;
  const TFolderPtr result = index;
  size_t bytes = 0;
  for (const auto& [path, kept] : FIndexes) bytes += kept->Bytes.load(std::memory_order_relaxed);
  while (bytes > kMaxFolderIndexBytes || FIndexes.size() > kMaxFolderIndexes) {
    // The least recently used that no session (and not this caller) holds.
    auto oldest = FIndexes.end();
    for (auto it = FIndexes.begin(); it != FIndexes.end(); ++it)
      if (it->second.use_count() == 1 && (oldest == FIndexes.end() || it->second->LastUse < oldest->second->LastUse))
        oldest = it;
    if (oldest == FIndexes.end()) break;
    bytes -= oldest->second->Bytes.load(std::memory_order_relaxed);
    if (oldest->second->Watch >= 0) FWatch->Release(oldest->second->Watch);
    SyncDropped(oldest->first, *oldest->second);
    FIndexes.erase(oldest);
  }
  return result;
}

void TqvImap4FolderIndex::ForgetAll() {
  std::scoped_lock lock(FIndexLock);
  for (const auto& [path, index] : FIndexes) {
    if (index->Watch >= 0) FWatch->Release(index->Watch);
    SyncDropped(path, *index);
  }
  FIndexes.clear();
}

// ---- one folder

int64_t TqvImap4FolderIndex::TFolder::MaxEntryUid() {
  if (MaxUidVersions != std::pair{EntriesVersion, FieldsVersion}) {
    MaxUid = -1;
    for (int i = 0; i < Entries.Count(); ++i) MaxUid = std::max(MaxUid, Entries.Peek(i)->UID);
    MaxUidVersions = {EntriesVersion, FieldsVersion};
  }
  return MaxUid;
}

bool TqvImap4FolderIndex::TFolder::EntriesAllListed() {
  if (AllListedVersions != std::pair{EntriesVersion, ListingVersion}) {
    AllListed = true;
    for (int i = 0; i < Entries.Count() && AllListed; ++i) AllListed = ListedDate(Entries.Items(i)->Name);
    AllListedVersions = {EntriesVersion, ListingVersion};
  }
  return AllListed;
}

TqvImap4MessageItem* TqvImap4FolderIndex::TFolder::EntryFor(std::string_view AName, bool& AAdded) {
  auto& byName = NameMap();
  if (const auto found = byName.find(AName); found != byName.end()) return found->second;
  TqvImap4MessageItem* entry = Entries.Add(std::string(AName), -1, 0, Now());
  byName.emplace(std::string_view(entry->Name), entry);
  // Its file is listed: what was known of the others still holds.
  const bool allListed = AllListed && AllListedVersions == std::pair{EntriesVersion, ListingVersion};
  ++EntriesVersion;
  if (allListed) AllListedVersions = {EntriesVersion, ListingVersion};
  AAdded = true;
  return entry;
}

TqvImap4MessageList& TqvImap4FolderIndex::Load(TFolder& AIndex, const std::string& AFolder) {
  const std::string path = AFolder + FNames.MessagesInfoFile;
  const std::string logPath = AFolder + kChangeLogFile;
  const TFileKey key = KeyOf(path);
  const TFileKey logKey = KeyOf(logPath);
  if (AIndex.EntriesValid && key == AIndex.EntriesKey && logKey == AIndex.LogKey && AIndex.EntriesSettled)
    return AIndex.Entries;
  // Read again: what was appended goes to disk first, through the open log.
  if (AIndex.LogFd && AIndex.LogDirty) (void)::fdatasync(AIndex.LogFd->Get());
  AIndex.Forget();
  const int64_t readAt = WallClockNs();
  AIndex.Entries.Clear();
  AIndex.ByName.clear();
  AIndex.ByNameMade = false;
  if (key.Size >= 0) {
    try {
      TStringStream data(ReadStateFile(path));
      TqvImap4MessageStore(AIndex.Entries).LoadFromStream(data);
      KeyEntriesByFileName(AIndex.Entries, AFolder);
    } catch (const EFOpenError&) {
      throw;
    } catch (const EStreamError& e) {
      AIndex.Entries.Clear();
      RecoverEntries(AIndex, AFolder, e);
    }
  }
  AIndex.UidHigh = -1;
  for (int i = 0; i < AIndex.Entries.Count(); ++i) AIndex.UidHigh = std::max(AIndex.UidHigh, AIndex.Entries.Peek(i)->UID);
  const bool foldNow = logKey.Size >= 0 && ApplyChangeLog(AIndex, AFolder);
  AIndex.IndexEntries();
  AIndex.EntriesKey = KeyOf(path);
  AIndex.LogKey = KeyOf(logPath);
  AIndex.LogBytes = std::max<int64_t>(AIndex.LogKey.Size, 0);
  // The log is only ever appended to, or removed: any change gives it a
  // new size or inode, so its key alone tells; "messages.dat" is replaced
  // whole and needs its times to have settled.
  AIndex.EntriesSettled = TFolder::Settled(AIndex.EntriesKey, readAt);
  AIndex.EntriesValid = true;
  AIndex.Weigh();
  if (foldNow) {
    // What was read of a damaged log is kept in "messages.dat" at once; a
    // UID its lost records gave may be given again, so under a new
    // UIDVALIDITY.
    Fold(AIndex, AFolder);
    TqvImap4MailBoxItem settings;
    LoadSettings(AIndex, AFolder, settings, false);
    settings.UIDValidity = NewUIDValidity(AFolder);
    SaveSettings(AIndex, AFolder, settings);
  }
  return AIndex.Entries;
}

const std::vector<TqvImap4FolderIndex::TListedMessage>& TqvImap4FolderIndex::List(
    TFolder& AIndex, const std::string& AFolder) {
  uint64_t generation = 0;
  const bool watched = FWatch->Generation(AFolder, AIndex.Watch, generation);
  if (watched && AIndex.ListedGeneration == generation) return AIndex.Listed;
  plat::UniqueFd dirFd(::open(AFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A folder that is there and cannot be read is no empty mailbox.
  if (!dirFd && errno != ENOENT && errno != ENOTDIR) throw StoreOSError(errno, "Cannot list folder", AFolder);
  plat::TDirStream dir(dirFd ? dirFd.Get() : -1);
  if (!dir.Valid()) {
    AIndex.Files.clear();
    AIndex.Listed.clear();
    ++AIndex.ListingVersion;
    AIndex.ForgetListing();
    return AIndex.Listed;
  }
  // The names and inodes as read; the same as last time gives the same list.
  std::string raw;
  raw.reserve(AIndex.Raw.size());
  bool typed = true;
  while (const dirent* e = dir.Next()) {
    if (!IsMessageFileName(e->d_name)) continue;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    typed = typed && e->d_type == DT_REG;
    raw.append(reinterpret_cast<const char*>(&e->d_ino), sizeof e->d_ino);
    raw.append(e->d_name, std::strlen(e->d_name) + 1);
  }
  if (typed && AIndex.RawKnown && raw == AIndex.Raw) {
    AIndex.ListedGeneration = watched ? generation : 0;
    return AIndex.Listed;
  }
  if (AIndex.Files.empty() && !std::exchange(AIndex.ListingCacheTried, true))
    ReadListingCache(AFolder + qvimap4store::kListingCacheFile, AIndex.Files);
  // Files known and listed again are marked in place; those not marked
  // are gone.
  const uint64_t pass = ++AIndex.ListPass;
  size_t marked = 0;
  AIndex.Files.reserve(raw.size() / 24 + 16);
  std::vector<TListedMessage> listed;
  listed.reserve(raw.size() / 24);
  for (size_t at = 0; at < raw.size();) {
    ino_t ino = 0;
    std::memcpy(&ino, raw.data() + at, sizeof ino);
    at += sizeof ino;
    const std::string_view name(raw.data() + at);
    at += name.size() + 1;
    const auto known = AIndex.Files.find(name);
    if (known != AIndex.Files.end() && known->second.Ino == ino) {
      TFolder::TFile& file = known->second;
      if (file.Pass != pass) ++marked;
      file.Pass = pass;
      listed.push_back({known->first, file.Date, file.Ino, file.ContentKey});
      continue;
    }
    // New here, or another file under a known name; links and folders
    // whose entry gave no type are left out here.
    const std::string path(name);
    struct stat st {};
    if (::fstatat(dirFd.Get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    TFolder::TFile file;
    file.Ino = st.st_ino;
    file.ContentKey = ContentKeyOf(st);
    // The file's date from the same look (GetFileDateTime's reckoning).
    file.Date = GlobalTimeToLocalTime(
        UnixMsToDateTime(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000));
    file.Pass = pass;
    listed.push_back({path, file.Date, file.Ino, file.ContentKey});
    if (known != AIndex.Files.end() && known->second.Pass == pass) --marked;
    AIndex.Files.insert_or_assign(path, file);
    ++marked;
  }
  if (marked != AIndex.Files.size())
    std::erase_if(AIndex.Files, [pass](const auto& AFile) { return AFile.second.Pass != pass; });
  // MailFileNameLess's order (ASCII folded to lower case, then the bytes),
  // with each name folded once into one buffer.
  size_t total = 0;
  for (const TListedMessage& file : listed) total += file.Name.size();
  std::string folded;
  folded.reserve(total);
  std::vector<std::pair<std::string_view, size_t>> order;
  order.reserve(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    const size_t from = folded.size();
    for (const char c : listed[i].Name) folded += plat::AsciiLower(c);
    order.emplace_back(std::string_view(folded.data() + from, listed[i].Name.size()), i);
  }
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : listed[a.second].Name < listed[b.second].Name;
  });
  std::vector<TListedMessage> sorted;
  sorted.reserve(listed.size());
  for (const auto& [key, at] : order) sorted.push_back(std::move(listed[at]));
  listed = std::move(sorted);
  AIndex.Listed = std::move(listed);
  AIndex.Weigh();
  ++AIndex.ListingVersion;
  // An entry without a type is looked at again next time.
  AIndex.Raw = typed ? std::move(raw) : std::string();
  AIndex.RawKnown = typed;
  AIndex.ListedGeneration = watched && typed ? generation : 0;
  return AIndex.Listed;
}

// ---- settings

void TqvImap4FolderIndex::LoadSettings(TFolder& AIndex, const std::string& AFolder, TqvImap4MailBoxItem& AItem,
                                       bool ASubscribed) const {
  const std::string path = AFolder + FNames.MailBoxInfoFile;
  const TFileKey key = KeyOf(path);
  if (key.Size >= 0) {
    if (!AIndex.SettingsValid || !(key == AIndex.SettingsKey) || !AIndex.SettingsSettled) {
      AIndex.SettingsValid = false;
      const int64_t readAt = WallClockNs();
      try {
        TStringStream data(ReadStateFile(path));
        TqvImap4MailBoxStore(AIndex.Settings).LoadFromStream(data);
      } catch (const EFOpenError&) {
        throw;
      } catch (const EStreamError& e) {
        ReportDamaged(path, SetAsideDamaged(AFolder, FNames.MailBoxInfoFile), e);
        // Made anew: a new UIDVALIDITY (the old one is not known), UIDNext
        // above every UID the entries hold, the next free file name looked
        // for from the first.
        AItem.Subscribed = ASubscribed;
        AItem.UIDNext = StoredMaxUid(AIndex, AFolder) + 1;
        AItem.UIDValidity = NewUIDValidity(AFolder);
        AItem.LastMessageNumber = 0;
        SaveSettings(AIndex, AFolder, AItem);
        return;
      }
      AIndex.SettingsKey = key;
      AIndex.SettingsSettled = TFolder::Settled(key, readAt);
      AIndex.SettingsValid = true;
    }
    // What a read of the file sets; UIDNext above the UIDs the change log
    // gave since it was written.
    AItem.Subscribed = AIndex.Settings.Subscribed;
    AItem.UIDNext = AIndex.Settings.UIDNext;
    if (AIndex.EntriesValid) AItem.UIDNext = std::max(AItem.UIDNext, AIndex.UidHigh + 1);
    AItem.UIDValidity = AIndex.Settings.UIDValidity;
    AItem.LastMessageNumber = AIndex.Settings.LastMessageNumber;
    return;
  }
  AItem.Subscribed = ASubscribed;
  AItem.UIDNext = 1;
  AItem.UIDValidity = NewUIDValidity(AFolder);
  AItem.LastMessageNumber = 0;
  SaveSettings(AIndex, AFolder, AItem);
}

int64_t TqvImap4FolderIndex::StoredMaxUid(TFolder& AIndex, const std::string& AFolder) const {
  if (AIndex.EntriesValid) return std::max<int64_t>(AIndex.UidHigh, 0);
  // Read as it is, without taking it into the index: a damaged file is
  // left to the next read of the entries.
  try {
    if (const auto bytes = ReadStateFileIfAny(AFolder + FNames.MessagesInfoFile)) {
      TqvImap4MessageList entries;
      TStringStream data(*bytes);
      TqvImap4MessageStore(entries).LoadFromStream(data);
      int64_t highest = 0;
      for (int i = 0; i < entries.Count(); ++i) highest = std::max(highest, entries.Peek(i)->UID);
      return highest;
    }
  } catch (const EStreamError&) {
  }
  return 0;
}

std::string TqvImap4FolderIndex::NewUIDValidity(const std::string& AFolder) const {
  // Kept above the account folders, in the mailbox folder, so that an
  // account folder removed and made again (rm -rf under the running
  // service) never gives a mailbox name an old one; the account folder's
  // own record, which older versions kept alone, is read and kept too. The
  // shared root keeps the record of shared mailboxes.
  std::string root = AFolder, above;
  const std::string mailbox = FNames.MailBoxDir.empty() ? std::string() : AddTrailingChar(FNames.MailBoxDir, '/');
  const std::string shared = FNames.SharedFolders.empty() ? std::string() : AddTrailingChar(FNames.SharedFolders, '/');
  if (!mailbox.empty() && AFolder.size() > mailbox.size() && AFolder.compare(0, mailbox.size(), mailbox) == 0) {
    const size_t end = AFolder.find('/', mailbox.size());
    if (end != std::string::npos) root = AFolder.substr(0, end + 1);
    above = mailbox;
  } else if (!shared.empty() && AFolder.compare(0, shared.size(), shared) == 0) {
    root = shared;
  }
  std::scoped_lock lock(FValidityLock);
  // A damaged record is set aside, and the UIDVALIDITY of every mailbox
  // below its folder stands for what it held.
  const auto lastIn = [this](const std::string& ARoot) -> uint64_t {
    try {
      if (const auto text = ReadStateFileIfAny(ARoot + kUidValidityFile)) {
        const uint64_t last = ValidityOf(*text);
        // A number and its line end (written whole, so a cut file has none),
        // and nothing else.
        const std::string_view digits = plat::DecimalPrefix(*text);
        const std::string_view rest = std::string_view(*text).substr(digits.size());
        if (last == 0 || !(rest == "\r\n" || rest == "\n")) throw EReadError();
        return last;
      }
    } catch (const EFOpenError&) {
      throw;
    } catch (const EStreamError& e) {
      ReportDamaged(ARoot + kUidValidityFile, SetAsideDamaged(ARoot, kUidValidityFile), e);
      return HighestValidityBelow(ARoot, FNames.MailBoxInfoFile, 0);
    }
    return 0;
  };
  uint64_t last = lastIn(root);
  if (!above.empty()) last = std::max(last, lastIn(above));
  // Never one given before: above the last one, and above the time in
  // seconds so that a lost file still gives a new one. Non-zero, 32 bits.
  uint64_t validity = std::max<uint64_t>(static_cast<uint64_t>(std::time(nullptr)) & kMaxUidValidity, last + 1);
  if (validity > kMaxUidValidity) validity = 1;
  const std::string text = std::to_string(validity);
  if (!above.empty()) ReplaceStateFile(above, kUidValidityFile, text + "\r\n");
  ReplaceStateFile(root, kUidValidityFile, text + "\r\n");
  return text;
}

void TqvImap4FolderIndex::LoadSettingsLocked(const std::string& AFolder, TqvImap4MailBoxItem& AItem,
                                             bool ASubscribed) {
  const TFolderPtr index = Folder(AFolder);
  std::scoped_lock lock(index->Lock);
  LoadSettings(*index, AFolder, AItem, ASubscribed);
}

void TqvImap4FolderIndex::SaveSettings(TFolder& AIndex, const std::string& AFolder,
                                       const TqvImap4MailBoxItem& AItem) const {
  TqvImap4MailBoxItem copy = AItem;
  TStringStream data;
  TqvImap4MailBoxStore(copy).SaveToStream(data);
  AIndex.SettingsValid = false;
  ReplaceStateFile(AFolder, FNames.MailBoxInfoFile, data.DataString());
  // Kept as a read of what was written gives it.
  data.SetPosition(0);
  TqvImap4MailBoxStore(AIndex.Settings).LoadFromStream(data);
  AIndex.SettingsKey = KeyOf(AFolder + FNames.MailBoxInfoFile);
  AIndex.SettingsSettled = true;
  AIndex.SettingsValid = true;
}
