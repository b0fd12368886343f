/*
 * Implements the mailbox and message record containers and the shared, chunked message snapshot. A
 * message list reads a snapshot's records in place (FLazy) until the first change; Materialize
 * then fills FItems with their addresses, and the non-const Items copies any shared record into
 * FOwned before handing it out. WithChanged builds a new snapshot that shares every untouched page
 * and chunk with the old one and keeps the summary counts current. FNumbered and FPristine tell
 * Renumber whether it has work and Snapshot whether the held snapshot may be returned; each change
 * to a list's order or items clears both.
 */
#include "qvImap4Records.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <functional>

namespace {

// Index i names bit 1u << i, in the order of TqvImap4MailBoxAttribute.
constexpr std::array<const char*, 4> kAttributeNames = {"\\Noinferiors", "\\Noselect", "\\Marked", "\\Unmarked"};

}  // namespace

std::string GetImapMailBoxAttributes(TqvImap4MailBoxAttributes AAttributes) {
  std::string result;
  // Example: 0b0101 gives "\Noinferiors \Marked"; bits above the fourth are ignored.
  for (size_t i = 0; i < kAttributeNames.size(); ++i) {
    if (!(AAttributes & (1u << i))) continue;
    if (!result.empty()) result += ' ';
    result += kAttributeNames[i];
  }
  return result;
}

TqvImap4MailBoxItem* TqvImap4MailBoxList::Add() {
  FItems.push_back(std::make_unique<TqvImap4MailBoxItem>());
  return FItems.back().get();
}

TqvImap4MailBoxItem* TqvImap4MailBoxList::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EListError("List index out of bounds (" + std::to_string(AIndex) + ")");
  return FItems[static_cast<size_t>(AIndex)].get();
}

void TqvImap4MailBoxList::Delete(int AIndex) {
  (void)Items(AIndex);
  // Items has checked the index; erasing destroys the owned item, so any pointer obtained from
  // Items dangles afterwards.
  FItems.erase(FItems.begin() + AIndex);
}

TqvImap4MessageItem::TqvImap4MessageItem() : Date(Now()) {}

TqvImap4MessageList::~TqvImap4MessageList() = default;

// Const so readers such as Count stay const; FItems is empty here because AddShared takes a
// snapshot only into an empty list. Once FLazy is reset, Count reads FItems.
void TqvImap4MessageList::Materialize() const {
  if (!FLazy) return;
  FLazy->AddressesTo(FItems);
  FLazy.reset();
}

void TqvImap4MessageList::InsertSorted(TqvImap4MessageItem* AItem) {
  Materialize();
  FNumbered = false;
  FPristine = false;
  // A negative UID goes after everything, including earlier items without a UID.
  if (AItem->UID < 0) {
    FItems.push_back(AItem);
    return;
  }
  size_t i = FItems.size();
  while (i > 0 && (FItems[i - 1]->UID < 0 || FItems[i - 1]->UID >= AItem->UID)) --i;
  FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(i), AItem);
}

TqvImap4MessageItem* TqvImap4MessageList::Add(std::unique_ptr<TqvImap4MessageItem> AItem) {
  TqvImap4MessageItem* item = AItem.get();
  // FOwned keeps the item alive; FItems holds only raw pointers.
  if (FOwnsItems) FOwned.push_back(std::move(AItem));
  InsertSorted(item);
  return item;
}

TqvImap4MessageItem* TqvImap4MessageList::AddRef(TqvImap4MessageItem* AItem) {
  // An owning list takes ownership of the raw pointer.
  if (FOwnsItems) return Add(std::unique_ptr<TqvImap4MessageItem>(AItem));
  InsertSorted(AItem);
  return AItem;
}

TqvImap4MessageItem* TqvImap4MessageList::Add(const std::string& AName, int64_t AUID, TqvMailMessageFlags AFlags,
                                              TDateTime ADate) {
  auto item = std::make_unique<TqvImap4MessageItem>(ADate);
  item->Name = AName;
  item->UID = AUID;
  item->Flags = AFlags;
  // On a view the throw comes after the item is built; the unique_ptr frees it.
  if (!FOwnsItems) throw EInvalidOperation("A view cannot make items");
  return Add(std::move(item));
}

uint64_t TqvImap4SnapshotLink::NewLineage() {
  static std::atomic<uint64_t> last{0};
  // Process-wide and thread-safe; the first lineage is 1.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

const TqvImap4SnapshotLink* TqvImap4SnapshotLink::Back(int ASteps) const {
  const TqvImap4SnapshotLink* link = this;
  // Back(0) is this link; the walk stops at a null Base.
  for (; link && ASteps > 0; --ASteps) link = link->Base.get();
  return link;
}

void TqvImap4MessageSnapshot::Append(TqvImap4MessageItem&& AItem) {
  // A new page every kChunk*kPage (4096) records, then a new chunk every 64: at FSize 4096 both
  // are added.
  if (FSize % (kChunk * kPage) == 0) {
    FPages.push_back(std::make_shared<TPage>());
    FPages.back()->reserve(kPage);
  }
  TPage& page = *FPages.back();
  if (FSize % kChunk == 0) {
    page.push_back(std::make_shared<TChunk>());
    page.back()->reserve(kChunk);
  }
  page.back()->push_back(std::move(AItem));
  // The number is the new size, so the first record gets 1.
  page.back()->back().SequenceNumber = static_cast<int>(++FSize);
  const TqvImap4MessageItem& item = page.back()->back();
  Tally(item, 1);
  FSummary.MaxUid = std::max(FSummary.MaxUid, item.UID);
  // FirstUnseen is 1-based and set once, by the first unseen record appended.
  if (!(item.Flags & MessageFlag(mfSeen)) && FSummary.FirstUnseen == 0) FSummary.FirstUnseen = FSize;
}

void TqvImap4MessageSnapshot::Tally(const TqvImap4MessageItem& AItem, int ASign) {
  const auto add = [ASign](size_t& ACount, bool AYes) {
    // ASign is +1 to count a record in, or -1 to take it out.
    if (AYes) ACount = ASign > 0 ? ACount + 1 : ACount - 1;
  };
  add(FSummary.Unnumbered, AItem.UID < 0);
  add(FSummary.Unseen, !(AItem.Flags & MessageFlag(mfSeen)));
  add(FSummary.Recent, (AItem.Flags & MessageFlag(mfRecent)) != 0);
}

std::shared_ptr<TqvImap4MessageSnapshot> TqvImap4MessageSnapshot::WithChanged(
    const std::shared_ptr<const TqvImap4MessageSnapshot>& AOld,
    std::vector<std::pair<size_t, TqvImap4MessageItem>>&& AChanges) {
  const TqvImap4MessageSnapshot& old = *AOld;
  auto copy = std::make_shared<TqvImap4MessageSnapshot>();
  copy->FPages = old.FPages;
  copy->FSize = old.FSize;
  auto link = std::make_shared<TqvImap4SnapshotLink>();
  const TqvImap4SnapshotLink& before = *old.FLink;
  // A longer chain would cost its readers more than reading the records.
  if (before.Chain + 1 <= kMaxChain && before.Positions + AChanges.size() <= kMaxChainPositions) {
    link->Base = old.FLink;
    link->Lineage = before.Lineage;
    link->Chain = before.Chain + 1;
    link->Positions = before.Positions + AChanges.size();
  }
  copy->FSummary = old.FSummary;
  bool maxUidLost = false;
  std::vector<size_t> copiedPages;
  std::vector<size_t> copied;
  // Each position must be below AOld's size; nothing here checks it.
  for (auto& [at, item] : AChanges) {
    const size_t chunk = at / kChunk;
    const size_t pageAt = chunk / kPage;
    // Each touched page is copied once, however many of its records change; untouched pages stay
    // shared with AOld.
    if (std::find(copiedPages.begin(), copiedPages.end(), pageAt) == copiedPages.end()) {
      copy->FPages[pageAt] = std::make_shared<TPage>(*old.FPages[pageAt]);
      copiedPages.push_back(pageAt);
    }
    std::shared_ptr<TChunk>& chunkPtr = (*copy->FPages[pageAt])[chunk % kPage];
    if (std::find(copied.begin(), copied.end(), chunk) == copied.end()) {
      // Likewise each touched chunk is copied once; the first copy detaches it from AOld.
      chunkPtr = std::make_shared<TChunk>(*chunkPtr);
      copied.push_back(chunk);
    }
    TqvImap4MessageItem& record = (*chunkPtr)[at % kChunk];
    // The replacement keeps the record's place, so its number is that of the record it replaces.
    item.SequenceNumber = record.SequenceNumber;
    TqvImap4MessageSnapshot::TSummary& summary = copy->FSummary;
    copy->Tally(record, -1);
    copy->Tally(item, 1);
    // If the record holding MaxUid gets a lower UID, the true maximum is unknown until the full
    // pass below.
    maxUidLost = maxUidLost || (record.UID == summary.MaxUid && item.UID < record.UID);
    summary.MaxUid = std::max(summary.MaxUid, item.UID);
    // A change that makes an earlier record unseen moves FirstUnseen back to it.
    if (!(item.Flags & MessageFlag(mfSeen)) && (summary.FirstUnseen == 0 || at + 1 < summary.FirstUnseen))
      summary.FirstUnseen = at + 1;
    record = std::move(item);
    // ChangedAt is kept only when chained; a position changed twice is listed twice.
    if (link->Base) link->ChangedAt.push_back(at);
  }
  TqvImap4MessageSnapshot::TSummary& summary = copy->FSummary;
  if (maxUidLost) {
    summary.MaxUid = -1;
    for (size_t i = 0; i < copy->FSize; ++i) summary.MaxUid = std::max(summary.MaxUid, (*copy)[i].UID);
  }
  // The first unseen taken \Seen: the next one after it (every one before
  // it was seen, and those changed to unseen came first above).
  if (summary.FirstUnseen != 0) {
    size_t at = summary.FirstUnseen - 1;
    while (at < copy->FSize && ((*copy)[at].Flags & MessageFlag(mfSeen))) ++at;
    summary.FirstUnseen = at < copy->FSize ? at + 1 : 0;
  }
  copy->FLink = std::move(link);
  return copy;
}

void TqvImap4MessageSnapshot::AddressesTo(std::vector<TqvImap4MessageItem*>& AOut) const {
  // Appends, so records already in AOut are kept.
  AOut.reserve(AOut.size() + FSize);
  // Never written through by a list: Items copies first.
  for (const std::shared_ptr<TPage>& page : FPages)
    for (const std::shared_ptr<TChunk>& chunk : *page)
      for (TqvImap4MessageItem& item : *chunk) AOut.push_back(&item);
}

bool TqvImap4MessageList::AddShared(TqvImap4MessageSnapshotPtr ASnapshot) {
  if (Count() != 0) return false;
  // A null or empty snapshot adds nothing; the list stays empty and not pristine, so Snapshot
  // gives null.
  if (!ASnapshot || ASnapshot->empty()) return true;
  FLazy = ASnapshot;
  // FShared keeps the records alive after Materialize drops FLazy, since FItems points into them.
  FShared.push_back(std::move(ASnapshot));
  FNumbered = true;  // as a snapshot comes
  FPristine = true;
  return true;
}

bool TqvImap4MessageList::IsShared(const TqvImap4MessageItem* AItem) const {
  for (const TqvImap4MessageSnapshotPtr& snapshot : FShared)
    if (snapshot->Holds(AItem)) return true;
  return false;
}

TqvImap4MessageSnapshotPtr TqvImap4MessageList::Snapshot() const {
  // Nothing added, taken, changed or deleted since AddShared.
  if (!FPristine || FShared.size() != 1 || !FOwned.empty() || static_cast<size_t>(Count()) != FShared.front()->size())
    return nullptr;
  return FShared.front();
}

TqvImap4MessageItem* TqvImap4MessageList::Writable(const TqvImap4MessageItem* AItem) {
  Materialize();
  // Numbered lists find it at once.
  const auto at = static_cast<size_t>(AItem->SequenceNumber - 1);
  // Checks the number first, so an item numbered 0 never indexes; otherwise a linear search.
  if (AItem->SequenceNumber >= 1 && at < FItems.size() && FItems[at] == AItem) return Items(static_cast<int>(at));
  const auto found = std::find(FItems.begin(), FItems.end(), AItem);
  return found == FItems.end() ? nullptr : Items(static_cast<int>(found - FItems.begin()));
}

const TqvImap4MessageItem* TqvImap4MessageList::Peek(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EListError("List index out of bounds (" + std::to_string(AIndex) + ")");
  // Reads in place without materializing, so nothing is copied.
  return At(static_cast<size_t>(AIndex));
}

TqvImap4MessageItem* TqvImap4MessageList::Items(int AIndex) {
  (void)Peek(AIndex);
  Materialize();
  TqvImap4MessageItem*& item = FItems[static_cast<size_t>(AIndex)];
  // The caller may renumber it.
  FNumbered = false;
  FPristine = false;
  // Copy-on-write: the slot now points to the list's own copy, and views holding the shared
  // address keep the unchanged record.
  if (!FShared.empty() && IsShared(item)) {
    FOwned.push_back(std::make_unique<TqvImap4MessageItem>(*item));
    item = FOwned.back().get();
  }
  return item;
}

TqvImap4MessageItem* TqvImap4MessageList::Find(const std::string& AName) {
  const int i = IndexOf(AName);
  // The non-const form copies a shared record, as Items does.
  return i < 0 ? nullptr : Items(i);
}

const TqvImap4MessageItem* TqvImap4MessageList::Find(const std::string& AName) const {
  const int i = IndexOf(AName);
  return i < 0 ? nullptr : Peek(i);
}

int TqvImap4MessageList::IndexOf(const std::string& AName) const {
  // The first match wins.
  for (size_t i = 0, n = static_cast<size_t>(Count()); i < n; ++i)
    if (At(i)->Name == AName) return static_cast<int>(i);
  return -1;
}

void TqvImap4MessageList::Delete(int AIndex) {
  // Taken before Materialize; the address is the same, read from FLazy or FItems.
  const TqvImap4MessageItem* item = Peek(AIndex);
  Materialize();
  FItems.erase(FItems.begin() + AIndex);
  FNumbered = false;
  FPristine = false;
  const auto owned =
      std::find_if(FOwned.begin(), FOwned.end(), [item](const auto& AOwned) { return AOwned.get() == item; });
  // Only an owned item is freed; a shared record stays in its snapshot.
  if (owned != FOwned.end()) FOwned.erase(owned);
}

void TqvImap4MessageList::Clear() {
  FItems.clear();
  FLazy.reset();
  FOwned.clear();
  FShared.clear();
  FNumbered = false;
  FPristine = false;
}

void TqvImap4MessageList::Renumber() {
  // A shared snapshot comes numbered: its items are left alone.
  if (FNumbered) return;
  Materialize();
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i]->SequenceNumber != static_cast<int>(i + 1))
      Items(static_cast<int>(i))->SequenceNumber = static_cast<int>(i + 1);
  FNumbered = true;
}

std::unique_ptr<TqvImap4MessageList> TqvImap4MessageList::FlagView(TqvMailMessageFlag AFlag) {
  Renumber();
  auto view = std::make_unique<TqvImap4MessageList>(false);
  for (size_t i = 0, n = static_cast<size_t>(Count()); i < n; ++i)
    if (TqvImap4MessageItem* item = At(i); item->Flags & MessageFlag(AFlag)) view->AddRef(item);
  return view;
}
