// The relay queue pass of the data module: which pairs are due, one attempt
// per pair, and what becomes of each recipient afterwards (left out of the
// envelope, kept for a later try, or filed in the bad-mail folder).
#include <algorithm>
#include <optional>
#include <set>

#include "ProgramPath.h"
#include "VxMailTexts.h"
#include "dmVxMailServersU.h"
#include "qvLogger.h"
#include "qvMailBoxFiles.h"
#include "MessageLoop.h"
#include "qvRelayQueue.h"

namespace {

// How often a pass whose slots are at work looks for mail queued meanwhile.
constexpr int kRelayLookAgainMs = 10;

}  // namespace

void TdmVxMailServers::Timer1Timer(TObject* /*Sender*/) {
  if (FInPass) return;
  FInPass = true;
  Timer1.SetEnabled(false);
  bool opened = false;
  const TqvRelayQueue queue(qvSmtpFileHandler1->RelayDir(), BadFolder());
  try {
    PrepareSlots();
    std::set<std::string> listed;
    AddDuePairs(queue, opened, listed);
    // While the slots work, mail queued meanwhile (a wake-up) and pairs
    // falling due (each relay interval) join the pass: a slow exchanger
    // holds up its own slot, never the mail behind it.
    // Idle, the pass lingers a moment before its kept sessions close: mail
    // queued one message after the other goes over them.
    auto listedAt = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> idleSince;
    for (;;) {
      if (FSlots->WaitIdle(kRelayLookAgainMs)) {
        const auto now = std::chrono::steady_clock::now();
        if (!idleSince) idleSince = now;
        if (FStopRequested || now - *idleSince >= std::chrono::milliseconds(RelayLingerMs)) break;
        // A wake-up ends this wait at once.
        if (!plat::TMessageQueue::Current().ProcessMessages(kRelayLookAgainMs)) break;
      } else {
        idleSince.reset();
        (void)plat::TMessageQueue::Current().ProcessMessages(0);
      }
      const auto now = std::chrono::steady_clock::now();
      const int interval = Timer1.Interval();
      if (FStopRequested || !(FWakeAgain || (interval > 0 && now - listedAt >= std::chrono::milliseconds(interval))))
        continue;
      FWakeAgain = false;
      listedAt = now;
      AddDuePairs(queue, opened, listed);
    }
    FSlots->Finish();
    // Entries of pairs that have left the queue go once no slot holds them.
    for (auto it = FQueued.begin(); it != FQueued.end();)
      it = listed.count(it->first) && !it->second.Left ? std::next(it) : FQueued.erase(it);
  } catch (const std::exception& e) {
    LogException(&Timer1, 2, vxtext::kProcessQueue, &e);
  } catch (...) {
    LogException(&Timer1, 2, vxtext::kProcessQueue, nullptr);
  }
  // Every slot's pair is done and its kept sessions closed (their QUIT and
  // reply stand before the pass's closing line), whatever happened above.
  try {
    if (FSlots) FSlots->Finish();
  } catch (const std::exception& e) {
    LogException(&Timer1, 2, vxtext::kProcessQueue, &e);
  }
  if (opened) LogMessage(&Timer1, 1, vxtext::kProcessQueue);
  {
    std::scoped_lock lock(FPassLock);
    FInPass = false;
  }
  FPassEnded.notify_all();
  // Only a running service keeps relaying: a pass that outlives the stop
  // must not start the timer again.
  if (FServing) Timer1.SetEnabled(true);
  if (FWakeAgain && FServing) WakeRelay();
  FWakeAgain = false;
}

void TdmVxMailServers::AddDuePairs(const TqvRelayQueue& AQueue, bool& AOpened, std::set<std::string>& AListed) {
  const auto now = std::chrono::steady_clock::now();
  for (const std::string& name : AQueue.ListPairs()) {
    AListed.insert(name);
    if (FStopRequested) continue;
    TQueuedPair& pair = FQueued[name];
    if (pair.InFlight || pair.Left) continue;
    if (pair.Failures > 0 && now < pair.Due) continue;
    const std::string path = AQueue.Folder() + name;
    const std::string signature = TqvRelayQueue::Signature(path);
    if (pair.Stuck && signature == pair.Signature) continue;
    pair.Stuck = false;
    if (!AOpened) LogMessage(&Timer1, 0, vxtext::kProcessQueue);
    AOpened = true;
    // The domains decide which slot may take the pair; one whose envelope
    // cannot be read here goes as it is, and fails in its slot.
    TqvRelaySlots::TJob job;
    try {
      TStringList envelope;
      LoadMailFile(path, envelope);
      for (int i = 1; i < envelope.Count(); ++i) {
        job.Recipients.push_back(envelope.Strings(i));
        const std::string domain = TqvSmtpRelay::RecipientDomain(envelope.Strings(i));
        if (std::find(job.Domains.begin(), job.Domains.end(), domain) == job.Domains.end())
          job.Domains.push_back(domain);
      }
      if (envelope.Count() > 0) job.MailFrom = envelope.Strings(0);
    } catch (const std::exception&) {
    }
    std::sort(job.Domains.begin(), job.Domains.end());
    job.Run = [this, &AQueue, path, &pair, signature](TqvSmtpRelay& ARelay) {
      RunPair(AQueue, path, pair, signature, ARelay);
    };
    pair.InFlight = true;
    FSlots->Add(std::move(job));
  }
}

void TdmVxMailServers::PrepareSlots() {
  if (!FSlots) {
    const size_t count = std::clamp<size_t>(static_cast<size_t>(std::max(RelaySlotCount, 1)), 1, FSlotRelays.size());
    FSlots = std::make_unique<TqvRelaySlots>(
        std::vector<TqvSmtpRelay*>(FSlotRelays.begin(), FSlotRelays.begin() + static_cast<std::ptrdiff_t>(count)));
  }
  // The slots are idle: every relay takes the first one's settings anew.
  for (TqvSmtpRelay* relay : FSlotRelays) {
    if (relay != qvSmtpRelay1.get()) relay->AssignSettings(*qvSmtpRelay1);
    relay->ForgetUnreachable();
  }
}

void TdmVxMailServers::RunPair(const TqvRelayQueue& AQueue, const std::string& AEnvelopeFile, TQueuedPair& APair,
                               const std::string& ASignature, TqvSmtpRelay& ARelay) {
  // A stop takes no further pair.
  if (FStopRequested) {
    APair.InFlight = false;
    return;
  }
  TPairInHand* hand = nullptr;
  for (size_t i = 0; i < FSlotRelays.size(); ++i)
    if (FSlotRelays[i] == &ARelay) hand = FHands[i].get();
  // One pair that cannot be handled never holds up the ones after it.
  try {
    if (RelayPair(AQueue, AEnvelopeFile, APair, ARelay, *hand)) APair.Left = true;
  } catch (const std::exception& e) {
    LogException(&Timer1, 2, vxtext::kProcessQueue, &e);
    APair.Stuck = true;
  }
  hand->EnvelopeFile.clear();
  hand->Pair = nullptr;
  if (APair.Stuck) APair.Signature = ASignature;
  // The pass's thread may look at the pair again.
  APair.InFlight = false;
}

namespace {

// AFrom's lines from the second on, less one of each line of AOut (as often as it is there).
void Without(const TStrings& AFrom, const std::vector<std::string>& AOut, TStrings& ARest) {
  std::multiset<std::string> out(AOut.begin(), AOut.end());
  for (int i = 1; i < AFrom.Count(); ++i) {
    const auto it = out.find(AFrom.Strings(i));
    if (it != out.end())
      out.erase(it);
    else
      ARest.Add(AFrom.Strings(i));
  }
}

}  // namespace

bool TdmVxMailServers::RelayPair(const TqvRelayQueue& AQueue, const std::string& AEnvelopeFile, TQueuedPair& APair,
                                 TqvSmtpRelay& ARelay, TPairInHand& AHand) {
  TStringList file;
  LoadMailFile(AEnvelopeFile, file);
  if (file.Count() < 2) {
    // A sender without recipients stays as it is.
    LogMessage(&Timer1, 2, vxtext::kNoRecipients + EscapeLogText(AEnvelopeFile));
    APair.Stuck = true;
    return false;
  }
  // What an earlier attempt delivered or filed, but could not take off the
  // file, is not sent again.
  TStringList envelope;
  envelope.Add(file.Strings(0));
  Without(file, APair.Done, envelope);
  const std::string message = TqvRelayQueue::MessageFile(AEnvelopeFile);
  bool stopped = false;
  TStringList owed, failed;
  AHand.EnvelopeFile = AEnvelopeFile;
  AHand.Pair = &APair;
  AHand.FileLines.Assign(file);
  AHand.EnvelopeLines.Assign(envelope);
  if (envelope.Count() > 1) {
    TStringList recipients;
    CopyRecipients(envelope, recipients);
    // The message's lines stay in the block they were read into.
    TBlockStringList lines;
    LoadMailFile(message, lines);
    try {
      ARelay.Send(envelope.Strings(0), lines, recipients);
    } catch (const std::exception& e) {
      // What the statuses hold so far still counts; the rest is owed.
      LogException(&Timer1, 2, vxtext::kProcessQueue, &e);
    }
    stopped = ARelay.Aborted();
    LogRelayOutcome(ARelay);

    // Each envelope line meets the fate of the recipient given for it; one
    // the relay did not come to is still owed. Failing again past the
    // give-up age: no further wait.
    const TqvPairFates fates = SortFates(envelope, ARelay.StatusList());
    const bool givenUp = fates.Failing && !stopped && TqvRelayQueue::Age(message) > GiveUpSeconds;
    if (givenUp) LogMessage(&Timer1, 2, vxtext::kGivenUp + EscapeLogText(AEnvelopeFile));
    fates.Split(givenUp, failed, owed);
    const TqvRelayRecipient none;
    const TqvRelayRecipient* report = fates.Report ? fates.Report : &none;
    // Filed first, then taken off the envelope: a crash in between files
    // them twice, never not at all. A pair that cannot be filed stays queued.
    if (failed.Count() > 0 && !CopyToBadFolder(AQueue, AEnvelopeFile, envelope.Strings(0), failed, *report))
      owed.AddStrings(failed);
  }
  const TStringList& now = AHand.FileLines;
  bool same = owed.Count() == now.Count() - 1;
  for (int i = 0; same && i < owed.Count(); ++i) same = owed.Strings(i) == now.Strings(i + 1);
  const bool written = same || WriteOwed(AHand, file.Strings(0), owed);
  AHand.EnvelopeFile.clear();
  AHand.Pair = nullptr;
  if (written && owed.Count() == 0) return true;
  if (stopped) return false;
  // The last wait repeats.
  const int wait = RetryWaitSeconds.empty()
                       ? 0
                       : RetryWaitSeconds[std::min<size_t>(static_cast<size_t>(APair.Failures), RetryWaitSeconds.size() - 1)];
  ++APair.Failures;
  APair.Due = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  LogMessage(&Timer1, 2, vxtext::kRetryLater + EscapeLogText(AEnvelopeFile) + vxtext::kRecipientsField +
                             std::to_string(owed.Count()) + vxtext::kWaitField + std::to_string(wait));
  return false;
}

bool TdmVxMailServers::WriteOwed(TPairInHand& AHand, const std::string& ASender, const TStrings& AOwed) {
  try {
    if (AOwed.Count() == 0) {
      TqvRelayQueue::Remove(AHand.EnvelopeFile);
    } else {
      TqvRelayQueue::RewriteEnvelope(AHand.EnvelopeFile, ASender, AOwed);
      AHand.FileLines.Clear();
      AHand.FileLines.Add(ASender);
      AHand.FileLines.AddStrings(AOwed);
    }
    AHand.Pair->Done.clear();
    return true;
  } catch (const std::exception& e) {
    LogException(&Timer1, 2, vxtext::kRewriteFailed + EscapeLogText(AHand.EnvelopeFile), &e);
  }
  // The file is as it was: what it lists beyond the owed is done.
  std::vector<std::string> owed;
  for (int i = 0; i < AOwed.Count(); ++i) owed.push_back(AOwed.Strings(i));
  TStringList done;
  Without(AHand.FileLines, owed, done);
  AHand.Pair->Done.clear();
  for (int i = 0; i < done.Count(); ++i) AHand.Pair->Done.push_back(done.Strings(i));
  return false;
}

void TdmVxMailServers::RelayMessageDone(TqvSmtpRelay& ARelay, TPairInHand& AHand) {
  if (AHand.EnvelopeFile.empty() || !AHand.Pair) return;
  std::vector<std::string> delivered;
  const TqvSmtpRelayStatusList& list = ARelay.StatusList();
  for (int i = 0; i < list.Count(); ++i)
    for (const TqvRelayRecipient& r : list.Items(i).Recipients)
      if (r.Outcome == TqvRelayOutcome::roDelivered) delivered.push_back(r.Email);
  TStringList rest;
  Without(AHand.EnvelopeLines, delivered, rest);
  // Nothing new delivered, or everything: the end of the pair sees to it.
  if (rest.Count() == AHand.FileLines.Count() - 1 || rest.Count() == 0) return;
  // A failure is logged and remembered; the domains after this one still go.
  (void)WriteOwed(AHand, AHand.EnvelopeLines.Strings(0), rest);
}

void TdmVxMailServers::LogRelayOutcome(TqvSmtpRelay& ARelay) {
  const TqvSmtpRelayStatusList& list = ARelay.StatusList();
  for (int i = 0; i < list.Count(); ++i) {
    const TqvSmtpRelayStatus& status = list.Items(i);
    bool domainWaits = false, domainFailed = false;
    for (const TqvRelayRecipient& r : status.Recipients) {
      if (r.Outcome == TqvRelayOutcome::roDelivered) continue;
      if (!r.OwnReply) {
        domainWaits = domainWaits || r.Outcome == TqvRelayOutcome::roRetry;
        domainFailed = domainFailed || r.Outcome == TqvRelayOutcome::roFailed;
        continue;
      }
      const char* what = r.Outcome == TqvRelayOutcome::roFailed ? vxtext::kRecipientRefused : vxtext::kRecipientDeferred;
      LogMessage(&ARelay, 2, what + EscapeLogText(r.Email) + vxtext::kCodeField +
                                            std::to_string(r.ErrorCode) + vxtext::kInfoField + EscapeLogText(r.ErrorText));
    }
    // A domain that waits, or failed for good (no such name, a refused
    // MAIL), is named with the reason.
    for (const char* what : {domainWaits ? vxtext::kDomainDeferred : nullptr,
                             domainFailed ? vxtext::kDomainFailed : nullptr})
      if (what)
        LogMessage(&ARelay, 2,
                   what + EscapeLogText(status.Domain) + vxtext::kCodeField + std::to_string(status.ResponseCode) +
                       vxtext::kErrorField + std::to_string(status.ErrorCode) + vxtext::kInfoField +
                       EscapeLogText(status.ErrorText));
  }
}

void TdmVxMailServers::CopyRecipients(const TStrings& AEnvelope, TStrings& ATarget) {
  ATarget.Clear();
  for (int i = 1; i < AEnvelope.Count(); ++i) ATarget.Add(AEnvelope.Strings(i));
}

bool TdmVxMailServers::CopyToBadFolder(const TqvRelayQueue& AQueue, const std::string& AEnvelopeFile,
                                       const std::string& ASender, const TStrings& AFailed,
                                       const TqvRelayRecipient& AReport) {
  const std::string own = AQueue.BadFolder() + plat::ChangeFileExt(plat::ExtractFileName(AEnvelopeFile), "");
  std::string placed;
  try {
    placed = AQueue.FileInBad(AEnvelopeFile, ASender, AFailed);
  } catch (const std::exception& e) {
    LogException(qvSmtpRelay1.get(), 2, vxtext::kProcessQueue, &e);
  }
  std::string outcome = placed.empty() ? vxtext::kCopyFailed : vxtext::kCopySucceeded;
  const bool moved = !placed.empty() && placed != own;
  LogBadCopy(AReport, AEnvelopeFile, outcome + (moved ? std::string(" ") + vxtext::kSavedAs + placed + ".ENV" : ""));
  LogBadCopy(AReport, TqvRelayQueue::MessageFile(AEnvelopeFile),
             outcome + (moved ? std::string(" ") + vxtext::kSavedAs + placed + ".MSG" : ""));
  return !placed.empty();
}

void TdmVxMailServers::LogBadCopy(const TqvRelayRecipient& AReport, const std::string& ASource,
                                  const std::string& AOutcome) {
  // The format's five fields filled in order; the peer's text is never
  // read as a format, and its control bytes are shown, not written.
  const std::string values[] = {std::to_string(AReport.ResponseCode), std::to_string(AReport.ErrorCode),
                                EscapeLogText(AReport.ErrorText), EscapeLogText(ASource), EscapeLogText(AOutcome)};
  const std::string format = vxtext::kDeliveryError;
  std::string text;
  size_t pos = 0, next = 0;
  for (size_t at; (at = format.find('%', pos)) != std::string::npos && next < 5; pos = at + 2)
    text += format.substr(pos, at - pos) + values[next++];
  text += format.substr(pos);
  LogMessage(qvSmtpRelay1.get(), 2, text);
}
