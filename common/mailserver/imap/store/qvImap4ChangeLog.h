// The change log of an IMAP4 mailbox folder: what changed in its entries
// since "messages.dat" was last written, appended as records beside it so
// that a flag change, a UID given or an expunge costs one short write instead
// of the whole file. Internal to the file store (qvImap4FolderIndex.cpp reads
// and folds it, the message events append to it). Each record is the state of
// one entry after the change (its name, UID, flags and stamp) or its removal,
// so reading a log again over a "messages.dat" that already holds it gives
// the same entries, and the last record of a name wins. A record is framed
// by a mark, its length and a checksum: a record cut short at the end (the
// service killed mid-write) is left out and cut off; any other bad byte makes
// the log damaged. Pure functions, no locks, no files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qvImap4Records.h"

namespace qvimap4store {

// Beside "messages.dat" in every mailbox folder that has changes not yet
// folded in. No scanner ("*.ENV", "MAIL*.MSG") and no listing of messages
// ("*.MSG") takes it; it is refused as a mailbox name.
inline constexpr char kChangeLogFile[] = "messages.chg";

enum class TChangeKind : uint8_t { Entry = 1, Drop = 2 };

// The FNV-1a checksum of ABytes, which the store's own files end their
// records with (the change log, the listing cache).
[[nodiscard]] uint32_t Fnv1a(std::string_view ABytes);

// Appends to AOut the record of AEntry as it now is (Entry), or of its
// removal (Drop: the name counts, the UID tells only that it was given).
// AName is the file name alone.
void AppendChangeRecord(std::string& AOut, TChangeKind AKind, std::string_view AName, const TqvImap4MessageItem& AEntry);

struct TChangeRecord {
  TChangeKind Kind = TChangeKind::Entry;
  std::string Name;
  int64_t UID = -1;
  TqvMailMessageFlags Flags = 0;
  TDateTime Date = 0;
};

// Reads records from ABytes one at a time.
class TChangeLogReader {
 public:
  explicit TChangeLogReader(std::string_view ABytes) : FBytes(ABytes) {}
  // The next whole record; false at the end, at a record cut short (Torn)
  // or at a bad one (Damaged).
  [[nodiscard]] bool Next(TChangeRecord& ARecord);
  // Bytes of whole, good records read so far.
  [[nodiscard]] size_t Good() const { return FAt; }
  [[nodiscard]] bool Torn() const { return FTorn; }
  [[nodiscard]] bool Damaged() const { return FDamaged; }

 private:
  std::string_view FBytes;
  size_t FAt = 0;
  bool FTorn = false;
  bool FDamaged = false;
};

}  // namespace qvimap4store
