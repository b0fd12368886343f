// The IMAP4 data model the server and its stores share: mailbox records
// (TqvImap4MailBoxItem, in a TqvImap4MailBoxList that owns them) and message
// records (TqvImap4MessageItem) in UID order in a TqvImap4MessageList, which
// owns its items, refers to another list's (a view), or holds a store's
// shared, unchanging snapshot and copies a record before it is changed. A
// list is used by one thread at a time; a snapshot may be read by any.
// Out-of-range indexes raise EListError; a view asked to make an item raises
// EInvalidOperation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ClassCore.h"
#include "DateTime.h"
#include "qvImapUtils.h"

enum TqvImap4MailBoxAttribute : uint8_t { maNoinferiors, maNoselect, maMarked, maUnmarked };
using TqvImap4MailBoxAttributes = uint8_t;  // bit i is attribute i
constexpr TqvImap4MailBoxAttributes MailBoxAttribute(TqvImap4MailBoxAttribute A) {
  return static_cast<TqvImap4MailBoxAttributes>(1u << A);
}
// "\Noinferiors \Noselect \Marked \Unmarked", those present, one blank apart.
[[nodiscard]] std::string GetImapMailBoxAttributes(TqvImap4MailBoxAttributes AAttributes);

class TqvImap4MailBoxItem : public TObject {
 public:
  VX_CLASS_NAME("TqvImap4MailBoxItem")
  void Assign(const TqvImap4MailBoxItem& ASource) { *this = ASource; }

  std::string Name;  // decoded; levels joined by the server's separator
  bool Subscribed = false;
  TqvMailMessageFlags Flags = qvAllMessageFlags;
  TqvMailMessageFlags PermanentFlags = qvAllMessageFlags & ~MessageFlag(mfRecent);
  int64_t UIDNext = 0;
  std::string UIDValidity;  // sent as it stands
  TqvImap4MailBoxAttributes Attributes = 0;
  int64_t LastMessageNumber = 0;  // the store's own counter
  // Set by a store that cannot change the mailbox (a file system mounted
  // read-only): SELECT then opens it read-only.
  bool ReadOnly = false;
};

// Owns its items; the server hands an empty one to OnGetMailBoxes.
class TqvImap4MailBoxList {
 public:
  // A new item at the end, owned by the list.
  TqvImap4MailBoxItem* Add();
  [[nodiscard]] int Count() const { return static_cast<int>(FItems.size()); }
  // 0-based; raises EListError out of range.
  [[nodiscard]] TqvImap4MailBoxItem* Items(int AIndex) const;
  void Delete(int AIndex);
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::unique_ptr<TqvImap4MailBoxItem>> FItems;
};

class TqvImap4MessageItem : public TObject {
 public:
  TqvImap4MessageItem();
  explicit TqvImap4MessageItem(TDateTime ADate) : Date(ADate) {}
  VX_CLASS_NAME("TqvImap4MessageItem")
  std::string Name;  // the store's name (its full path in the file store)
  TDateTime Date;    // internal date, local time; now by default
  int64_t UID = -1;  // -1: not yet assigned
  int SequenceNumber = 0;
  TqvMailMessageFlags Flags = 0;
  // The store's number for this message's bytes: the same Name, Date and
  // number always mean the same bytes (the file store: the file's inode).
  // 0 when the store gives none.
  uint64_t ContentKey = 0;
  // The flags as the store gave them; -1 when the item did not come from the
  // store. A store writes back only the change from these to Flags, so that
  // what other sessions stored meanwhile stays.
  int16_t StoredFlags = -1;
};

// One snapshot's place in a chain of snapshots made one from another with
// changed records alone (TqvImap4MessageSnapshot::WithChanged): the link of
// the one it was made from (null: made anew, or the chain was cut) and the
// positions it changed. A few bytes each; holds no records.
struct TqvImap4SnapshotLink {
  std::shared_ptr<const TqvImap4SnapshotLink> Base;
  std::vector<size_t> ChangedAt;
  int Chain = 0;         // links before this one
  size_t Positions = 0;  // ChangedAt's sizes along the chain
  // The same for every link of one chain, another for each chain, so that
  // a walk towards a link of another chain stops at once.
  uint64_t Lineage = NewLineage();
  [[nodiscard]] static uint64_t NewLineage();
  // The link this chain holds AChain links before this one: null when it
  // holds none (AChain is above this link's, or of another chain).
  [[nodiscard]] const TqvImap4SnapshotLink* Back(int ASteps) const;
};
using TqvImap4SnapshotLinkPtr = std::shared_ptr<const TqvImap4SnapshotLink>;

// Message records a store hands to several sessions at once (see
// TqvImap4MessageList::AddShared): in list order, each SequenceNumber its
// 1-based position, and never changed once made, so any thread may read it.
// Kept in chunks of kChunk records that snapshots share: a snapshot with a
// few records changed (WithChanged) copies only their chunks, so a flag
// change costs the same in a mailbox of any size. References to records
// stay valid while the snapshot lives. The chunks are shared by pages of
// kPage chunks, which snapshots share the same way: a change copies the
// pointers to the pages, its page's chunk pointers and its chunk's records
// (in a large mailbox seldom in the processor's caches), a few hundred
// words whatever the mailbox's size.
class TqvImap4MessageSnapshot {
 public:
  static constexpr size_t kChunk = 64;
  static constexpr size_t kPage = 64;
  TqvImap4MessageSnapshot() = default;
  // Each snapshot has a link of its own: never copied.
  TqvImap4MessageSnapshot(const TqvImap4MessageSnapshot&) = delete;
  TqvImap4MessageSnapshot& operator=(const TqvImap4MessageSnapshot&) = delete;
  [[nodiscard]] size_t size() const { return FSize; }
  [[nodiscard]] bool empty() const { return FSize == 0; }
  [[nodiscard]] const TqvImap4MessageItem& operator[](size_t AIndex) const { return *Address(AIndex); }
  // True when AItem is one of this snapshot's records (found by its
  // SequenceNumber; O(1)).
  [[nodiscard]] bool Holds(const TqvImap4MessageItem* AItem) const {
    const auto at = static_cast<size_t>(AItem->SequenceNumber - 1);
    return AItem->SequenceNumber >= 1 && at < FSize && &(*this)[at] == AItem;
  }
  // While it is made (before it is shared): AItem at the end, numbered.
  void Append(TqvImap4MessageItem&& AItem);
  // A snapshot sharing AOld's chunks but for those of AChanges (position,
  // record), which get the records given: the same messages in the same
  // places, only records changed. Its link names AOld's and the positions it
  // changed, so that a reader of an earlier one in the chain need look only
  // at those; a chain holds at most kMaxChain links and kMaxChainPositions
  // positions, and never an old snapshot's records.
  [[nodiscard]] static std::shared_ptr<TqvImap4MessageSnapshot> WithChanged(
      const std::shared_ptr<const TqvImap4MessageSnapshot>& AOld,
      std::vector<std::pair<size_t, TqvImap4MessageItem>>&& AChanges);
  // What tells this snapshot from the others (its link is its own), and the
  // chain of changes that leads to it.
  [[nodiscard]] const TqvImap4SnapshotLinkPtr& Link() const { return FLink; }
  // Appends the address of every record, in order, to AOut.
  void AddressesTo(std::vector<TqvImap4MessageItem*>& AOut) const;
  // The address of the record at AIndex (within size()), as AddressesTo
  // gives it: a list never writes through it (Items copies first).
  [[nodiscard]] TqvImap4MessageItem* Address(size_t AIndex) const {
    const size_t chunk = AIndex / kChunk;
    return &(*(*FPages[chunk / kPage])[chunk % kPage])[AIndex % kChunk];
  }
  static constexpr int kMaxChain = 1024;
  static constexpr size_t kMaxChainPositions = 64 * 1024;

  // What a pass over every record would count, kept as records are appended
  // and changed, so that a SELECT of a large mailbox need not pass over
  // them for it.
  struct TSummary {
    int64_t MaxUid = -1;    // -1: no record has a UID
    size_t Unnumbered = 0;  // records without a UID
    size_t Unseen = 0;      // records without \Seen
    size_t FirstUnseen = 0;  // 1-based position of the first; 0: none
    size_t Recent = 0;      // records with \Recent
  };
  [[nodiscard]] const TSummary& Summary() const { return FSummary; }

 private:
  void Tally(const TqvImap4MessageItem& AItem, int ASign);
  using TChunk = std::vector<TqvImap4MessageItem>;
  using TPage = std::vector<std::shared_ptr<TChunk>>;
  std::vector<std::shared_ptr<TPage>> FPages;
  size_t FSize = 0;
  TqvImap4SnapshotLinkPtr FLink = std::make_shared<const TqvImap4SnapshotLink>();
  TSummary FSummary;
};
using TqvImap4MessageSnapshotPtr = std::shared_ptr<const TqvImap4MessageSnapshot>;

// Messages in UID order (those without a UID at the end). Either owns its
// items (the working lists handed to the events) or only refers to items of
// another list (views), which must outlive it. A list may also hold the
// records of a shared snapshot (AddShared): reading them (Peek, the const
// accessors) copies nothing, and the non-const accessors first replace such
// a record by the list's own copy, so a caller never changes what other
// sessions read.
class TqvImap4MessageList {
 public:
  explicit TqvImap4MessageList(bool AOwnsItems = true) : FOwnsItems(AOwnsItems) {}
  TqvImap4MessageList(const TqvImap4MessageList&) = delete;
  TqvImap4MessageList& operator=(const TqvImap4MessageList&) = delete;
  ~TqvImap4MessageList();

  [[nodiscard]] bool OwnsItems() const { return FOwnsItems; }
  // Sorted insertion by UID: a negative UID goes to the end; otherwise after
  // the last item with a smaller non-negative UID (the front when none).
  // An owning list takes the item; a view only refers to it.
  TqvImap4MessageItem* Add(std::unique_ptr<TqvImap4MessageItem> AItem);
  TqvImap4MessageItem* AddRef(TqvImap4MessageItem* AItem);
  // A new owned item with its name, added by the same rule.
  TqvImap4MessageItem* Add(const std::string& AName, int64_t AUID, TqvMailMessageFlags AFlags, TDateTime ADate);
  // An empty list takes the snapshot's items in its order, keeping the
  // snapshot alive, without copying them; false (nothing added) when the
  // list is not empty.
  bool AddShared(TqvImap4MessageSnapshotPtr ASnapshot);
  // The item an item of this list has become by Items (AItem itself when it
  // was the list's own), made the list's own now; null when AItem is not in
  // the list. Views that hold the shared record keep seeing it.
  TqvImap4MessageItem* Writable(const TqvImap4MessageItem* AItem);
  [[nodiscard]] bool IsShared(const TqvImap4MessageItem* AItem) const;
  // The one snapshot this list holds unchanged (AddShared and nothing
  // taken for a change since); null otherwise.
  [[nodiscard]] TqvImap4MessageSnapshotPtr Snapshot() const;

  [[nodiscard]] int Count() const {
    return FLazy ? static_cast<int>(FLazy->size()) : static_cast<int>(FItems.size());
  }
  // 0-based; raises EListError out of range. The non-const form gives an
  // item the caller may change (a shared record becomes the list's own copy
  // first); Peek and the const form only read.
  [[nodiscard]] TqvImap4MessageItem* Items(int AIndex);
  [[nodiscard]] const TqvImap4MessageItem* Items(int AIndex) const { return Peek(AIndex); }
  [[nodiscard]] const TqvImap4MessageItem* Peek(int AIndex) const;
  // Exact, case-sensitive; null when none. The forms differ as Items' do.
  [[nodiscard]] TqvImap4MessageItem* Find(const std::string& AName);
  [[nodiscard]] const TqvImap4MessageItem* Find(const std::string& AName) const;
  [[nodiscard]] int IndexOf(const std::string& AName) const;
  void Delete(int AIndex);
  void Clear();
  // SequenceNumber := 1-based position, for every item; nothing to do while
  // the list knows them numbered (after AddShared or Renumber, until an item
  // is added, deleted or taken for a change).
  void Renumber();
  // Numbers this list, then a view of the items having AFlag, in UID order.
  [[nodiscard]] std::unique_ptr<TqvImap4MessageList> FlagView(TqvMailMessageFlag AFlag);
  // Numbers this list, then a view of the messages a sequence set names
  // ("1,3:5,7:*"), each once, in UID order. Only the leading messages with a
  // UID are addressable. Sequence numbers: "*" is the last addressable one,
  // ranges are clamped to 1..addressable, 0 names nothing. UIDs (AUseUids):
  // "*" is the highest UID, a range lo:hi (either order) holds every UID in
  // it, so "n:*" with n above the highest still gives the last message. A
  // token that is not a number counts as 0.
  [[nodiscard]] std::unique_ptr<TqvImap4MessageList> SetView(std::string_view ASet, bool AUseUids);

 private:
  void InsertSorted(TqvImap4MessageItem* AItem);
  // The item at AIndex (within Count()), read where it is.
  [[nodiscard]] TqvImap4MessageItem* At(size_t AIndex) const {
    return FLazy ? FLazy->Address(AIndex) : FItems[AIndex];
  }
  // FItems made from FLazy, before anything changes the list's order or
  // takes an item for a change.
  void Materialize() const;
  bool FOwnsItems;
  // In UID order. A list that took a snapshot (AddShared) reads it where it
  // is (FLazy) until the first change, so a command that only reads a large
  // mailbox copies nothing.
  mutable std::vector<TqvImap4MessageItem*> FItems;
  mutable TqvImap4MessageSnapshotPtr FLazy;
  std::vector<std::unique_ptr<TqvImap4MessageItem>> FOwned;
  std::vector<TqvImap4MessageSnapshotPtr> FShared;
  // Every item's SequenceNumber is its position: Renumber has nothing to do.
  bool FNumbered = false;
  // The items are those of the one snapshot AddShared took, untouched.
  bool FPristine = false;
};
