/*
 * Implements the relay queue on disk: listing envelope files, a pair's message path, signature and
 * age, rewriting an envelope, filing a failed pair in the bad-mail folder, and removing a pair,
 * plus sorting one attempt's recipient statuses into fates. Rewrites and bad-folder copies both
 * write through TqvStagedFile and then flush the folder with SyncFolder. SortFates matches
 * envelope lines to the relay's recipients by exact text, taking them in order so that a repeated
 * line takes its own status each time. Split then divides the lines left open between the bad-mail
 * folder and those still owed.
 */
#include "qvRelayQueue.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>

#include "FileOps.h"
#include "ProgramPath.h"
#include "Streams.h"
#include "StringList.h"
#include "SysError.h"
#include "qvMailBoxFiles.h"
#include "qvMailServerLimits.h"
#include "qvMailStoreUtils.h"

namespace {

// Retry digits tried after the pair's own name in the bad-mail folder.
constexpr int kBadNameRetries = 1000;

[[noreturn]] void RaiseFileError(const char* AWhat, const std::string& APath) {
  // errno is read first, before building the message strings can change it.
  const int code = errno;
  throw EOSError(static_cast<uint32_t>(code), std::string(AWhat) + " \"" + APath + "\": " + plat::SysErrorMessage(code));
}

// The message file whole, up to the largest message the server takes.
std::string ReadWholeFile(const std::string& APath) {
  std::string bytes;
  // ReadSmallFile returns an errno-style code: EIO and EFBIG become EReadError, and any other
  // nonzero code becomes EFOpenError.
  const int error = plat::ReadSmallFile(APath, static_cast<size_t>(qvMaxDataBlockBytes), bytes);
  if (error == EIO || error == EFBIG) throw EReadError();
  if (error != 0) throw EFOpenError("Cannot open file \"" + APath + "\"");
  return bytes;
}

// The pair's own name in the bad-mail folder, or with a retry digit, whose
// two files both took: ABad + name, or "" when every name was taken.
std::string PlacePair(const std::string& ABad, const std::string& AOwn, const std::string& AText,
                      const TStrings& AEnvelope) {
  // Retry -1 gives the pair's own name and 0 to 999 give the retried names, so up to 1001 names
  // are tried. A name is skipped when either file already exists, or when placing fails.
  for (int retry = -1; retry < kBadNameRetries; ++retry) {
    const std::string name = RetriedName(ABad + AOwn, retry);
    if (NameTaken(name + ".MSG") || NameTaken(name + ".ENV")) continue;
    // Both files are staged in the bad folder before either is placed, and they are staged again
    // for each name tried.
    TqvStagedFile stagedMessage(ABad, AText);
    TqvStagedFile stagedEnvelope(ABad, AEnvelope);
    if (!stagedMessage.PlaceAs(name + ".MSG")) continue;
    bool envelopePlaced = false;
    // If placing the envelope raises, the message just placed is removed before rethrowing, so no
    // .MSG is left without its .ENV.
    try {
      envelopePlaced = stagedEnvelope.PlaceAs(name + ".ENV");
    } catch (...) {
      static_cast<void>(std::remove((name + ".MSG").c_str()));
      throw;
    }
    if (envelopePlaced) return name;
    static_cast<void>(std::remove((name + ".MSG").c_str()));
  }
  return {};
}

}  // namespace

TqvRelayQueue::TqvRelayQueue(const std::string& AQueueFolder, const std::string& ABadFolder)
    : FFolder(plat::IncludeTrailingPathDelimiter(AQueueFolder)), FBad(plat::IncludeTrailingPathDelimiter(ABadFolder)) {}

std::vector<std::string> TqvRelayQueue::ListPairs() const {
  std::vector<std::string> names;
  // An empty queue folder lists nothing and is never scanned.
  if (FFolder.empty()) return names;
  for (const TqvMailFileEntry& entry : ListMailFiles(FFolder, ".ENV")) names.push_back(entry.Name);
  return names;
}

std::string TqvRelayQueue::MessageFile(const std::string& AEnvelopeFile) {
  return plat::ChangeFileExt(AEnvelopeFile, ".MSG");
}

std::string TqvRelayQueue::Signature(const std::string& AEnvelopeFile) {
  std::string signature;
  // Each file adds "inode:size:mtime;" or "-;" when it is missing. For example, an envelope with
  // no message gives "…;-;", which changes once the message appears.
  for (const std::string& path : {AEnvelopeFile, MessageFile(AEnvelopeFile)}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      signature += "-;";
      continue;
    }
    signature += std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                 std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ";";
  }
  return signature;
}

int64_t TqvRelayQueue::Age(const std::string& AMessageFile) {
  struct stat st {};
  if (::stat(AMessageFile.c_str(), &st) != 0) return 0;
  // Wall-clock seconds since the message's mtime. A stat failure gives 0, so a message that cannot
  // be read never reaches the give-up age here.
  return static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(st.st_mtime);
}

void TqvRelayQueue::RewriteEnvelope(const std::string& AEnvelopeFile, const std::string& ASender,
                                    const TStrings& ARecipients) {
  TStringList lines;
  lines.Add(ASender);
  lines.AddStrings(ARecipients);
  const std::string folder = plat::ExtractFilePath(AEnvelopeFile);
  // The file is staged in the envelope's own folder, so ReplaceAs swaps it into place within that
  // folder.
  TqvStagedFile staged(folder, lines);
  staged.ReplaceAs(AEnvelopeFile);
  SyncFolder(folder);
}

std::string TqvRelayQueue::FileInBad(const std::string& AEnvelopeFile, const std::string& ASender,
                                     const TStrings& AFailed) const {
  TStringList lines;
  lines.Add(ASender);
  lines.AddStrings(AFailed);
  const std::string text = ReadWholeFile(MessageFile(AEnvelopeFile));
  // The envelope's file name without its extension, e.g. "MAIL00000012.ENV" gives "MAIL00000012".
  const std::string own = plat::ChangeFileExt(plat::ExtractFileName(AEnvelopeFile), "");
  const std::string placed = PlacePair(FBad, own, text, lines);
  // The bad folder is flushed only when both files were placed.
  if (!placed.empty()) SyncFolder(FBad);
  return placed;
}

void TqvRelayQueue::Remove(const std::string& AEnvelopeFile) {
  const std::string message = MessageFile(AEnvelopeFile);
  // The envelope is deleted first. A failed delete raises at once and leaves the message file
  // untouched.
  for (const std::string& path : {AEnvelopeFile, message})
    if (std::remove(path.c_str()) != 0) RaiseFileError("Cannot delete", path);
}

int TqvRelayQueue::SweepLeftovers() const {
  int removed = 0;
  for (const std::string& path : {FFolder, FBad}) {
    if (path.empty()) continue;
    try {
      // A folder that cannot be opened is skipped, and a raised error is swallowed below, so the
      // sweep never fails as a whole.
      if (const TqvStoreFolder folder = OpenStoreFolder(path, false)) removed += RemoveStagedLeftovers(folder);
    } catch (const std::exception&) {
      // An unreadable folder keeps its leftovers; the pass reports it when used.
    }
  }
  return removed;
}

TqvPairFates SortFates(const TStrings& AEnvelope, const TqvSmtpRelayStatusList& AStatuses) {
  // Each recipient email maps to all of its statuses across every status item, in the order they
  // were given.
  std::map<std::string, std::deque<const TqvRelayRecipient*>> given;
  for (int i = 0; i < AStatuses.Count(); ++i)
    for (const TqvRelayRecipient& r : AStatuses.Items(i).Recipients) given[r.Email].push_back(&r);
  TqvPairFates fates;
  const TqvRelayRecipient* firstOwed = nullptr;
  for (int i = 1; i < AEnvelope.Count(); ++i) {
    const std::string line = AEnvelope.Strings(i);
    // operator[] gives an empty queue for a line the relay never reported, so r is null and the
    // line counts as not reached.
    std::deque<const TqvRelayRecipient*>& queue = given[line];
    const TqvRelayRecipient* r = queue.empty() ? nullptr : queue.front();
    if (r) queue.pop_front();
    if (r && r->Outcome == TqvRelayOutcome::roDelivered) continue;
    fates.Open.push_back({line, r});
    if (r && r->Outcome == TqvRelayOutcome::roFailed && !fates.Report) fates.Report = r;
    if (r && r->Outcome == TqvRelayOutcome::roRetry && !firstOwed) firstOwed = r;
    // Example: envelope "s", "a", "b", "a" with statuses a delivered and b failed. The first a is
    // dropped. b is open and becomes Report. The second a has no status left, so it is open and
    // not reached, and Failing becomes true.
    fates.Failing = fates.Failing || !r || r->Outcome == TqvRelayOutcome::roRetry;
  }
  // With no permanent refusal, the first retry is reported.
  if (!fates.Report) fates.Report = firstOwed;
  return fates;
}

void TqvPairFates::Split(bool AGiveUp, TStrings& AFailed, TStrings& AOwed) const {
  for (const TLine& line : Open) {
    // With AGiveUp, every open line goes to AFailed; otherwise only those refused for good do, and
    // the rest are owed.
    if (AGiveUp || (line.Fate && line.Fate->Outcome == TqvRelayOutcome::roFailed))
      AFailed.Add(line.Recipient);
    else
      AOwed.Add(line.Recipient);
  }
}
