#include "qvRelayPass.h"

#include <algorithm>

#include "ProgramPath.h"
#include "qvLogger.h"
#include "qvMailBoxFiles.h"

namespace {

// How often a pass whose slots are at work looks for mail queued meanwhile.
constexpr int kRelayLookAgainMs = 10;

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

TqvRelayPass::TqvRelayPass(TqvSmtpRelay& AFirst, const TObject* AOwner, TqvRelayPassTexts ATexts, TLogSink ALog)
    : FFirst(AFirst), FOwner(AOwner), FTexts(ATexts), FLog(std::move(ALog)) {
  // The first relay, then one of the pass's own per further slot; each
  // tells its own pair in hand when a domain is done.
  FRelays.push_back(&FFirst);
  for (int i = 1; i < qvRelayDeliverySlots; ++i) {
    FExtraRelays.push_back(std::make_unique<TqvSmtpRelay>());
    FExtraRelays.back()->SetName("qvSmtpRelay" + std::to_string(i + 1));
    FRelays.push_back(FExtraRelays.back().get());
  }
  for (TqvSmtpRelay* relay : FRelays) {
    FHands.push_back(std::make_unique<TPairInHand>());
    relay->OnRelayMessage = [this, relay, hand = FHands.back().get()](TObject*, const std::string&, TStrings&,
                                                                      TqvSmtpRelayStatus&) {
      RelayMessageDone(*relay, *hand);
    };
  }
}

TqvRelayPass::~TqvRelayPass() {
  // The slots' threads end first; the first relay, which outlives the pass,
  // no longer reports to it.
  FSlots.reset();
  FFirst.OnRelayMessage = nullptr;
}

void TqvRelayPass::Log(const TObject* ASender, int ALevel, const std::string& AText,
                       const std::exception* AError) const {
  if (FLog) FLog(ASender, ALevel, AText, AError);
}

void TqvRelayPass::RequestStop() {
  FStop = true;
  for (TqvSmtpRelay* relay : FRelays) relay->Abort();
}

void TqvRelayPass::Interrupt() {
  for (TqvSmtpRelay* relay : FRelays) relay->Interrupt();
}

void TqvRelayPass::Resume() {
  FStop = false;
  for (TqvSmtpRelay* relay : FRelays) relay->ResetAbort();
}

void TqvRelayPass::Run(const TqvRelayQueue& AQueue, const THost& AHost) {
  bool opened = false;
  try {
    PrepareSlots();
    std::set<std::string> listed;
    AddDuePairs(AQueue, opened, listed);
    // While the slots work, mail queued meanwhile (a wake-up) and pairs
    // falling due (each relay interval) join the pass: a slow exchanger
    // holds up its own slot, never the mail behind it.
    // Idle, the pass lingers a moment before its kept sessions close: mail
    // queued one message after the other goes over them.
    auto listedAt = Clock();
    bool idle = false;
    auto idleSince = listedAt;
    for (;;) {
      if (FSlots->WaitIdle(kRelayLookAgainMs)) {
        const auto now = Clock();
        if (!idle) idleSince = now;
        idle = true;
        if (FStop || now - idleSince >= std::chrono::milliseconds(LingerMs)) break;
        // A wake-up ends this wait at once.
        if (!AHost.Wait(kRelayLookAgainMs)) break;
      } else {
        idle = false;
        (void)AHost.Wait(0);
      }
      const auto now = Clock();
      const int interval = AHost.IntervalMs();
      if (FStop) continue;
      if (!(AHost.Woken() || (interval > 0 && now - listedAt >= std::chrono::milliseconds(interval)))) continue;
      listedAt = now;
      AddDuePairs(AQueue, opened, listed);
    }
    FSlots->Finish();
    // Entries of pairs that have left the queue go once no slot holds them.
    for (auto it = FQueued.begin(); it != FQueued.end();)
      it = listed.count(it->first) && !it->second.Left ? std::next(it) : FQueued.erase(it);
  } catch (const std::exception& e) {
    Log(FOwner, 2, FTexts.ProcessQueue, &e);
  } catch (...) {
    Log(FOwner, 2, FTexts.ProcessQueue);
  }
  // Every slot's pair is done and its kept sessions closed (their QUIT and
  // reply stand before the pass's closing line), whatever happened above.
  try {
    if (FSlots) FSlots->Finish();
  } catch (const std::exception& e) {
    Log(FOwner, 2, FTexts.ProcessQueue, &e);
  }
  if (opened) Log(FOwner, 1, FTexts.ProcessQueue);
}

void TqvRelayPass::PrepareSlots() {
  if (!FSlots) {
    const size_t count = std::clamp<size_t>(static_cast<size_t>(std::max(SlotCount, 1)), 1, FRelays.size());
    FSlots = std::make_unique<TqvRelaySlots>(
        std::vector<TqvSmtpRelay*>(FRelays.begin(), FRelays.begin() + static_cast<std::ptrdiff_t>(count)));
  }
  // The slots are idle: every relay takes the first one's settings anew.
  for (TqvSmtpRelay* relay : FRelays) {
    if (relay != &FFirst) relay->AssignSettings(FFirst);
    relay->ForgetUnreachable();
  }
}

void TqvRelayPass::AddDuePairs(const TqvRelayQueue& AQueue, bool& AOpened, std::set<std::string>& AListed) {
  const auto now = Clock();
  // Handed over together: a slot that takes one sees the ones of its
  // domains behind it.
  std::vector<TqvRelaySlots::TJob> jobs;
  for (const std::string& name : AQueue.ListPairs()) {
    AListed.insert(name);
    if (FStop) continue;
    TQueuedPair& pair = FQueued[name];
    if (pair.InFlight || pair.Left) continue;
    if (pair.Failures > 0 && now < pair.Due) continue;
    const std::string path = AQueue.Folder() + name;
    const std::string signature = TqvRelayQueue::Signature(path);
    if (pair.Stuck && signature == pair.Signature) continue;
    pair.Stuck = false;
    if (!AOpened) Log(FOwner, 0, FTexts.ProcessQueue);
    AOpened = true;
    // The envelope is read once, here: its domains decide which slot may
    // take the pair, and the slot sends from it. One that cannot be read
    // goes as it is, and fails in its slot.
    auto envelope = std::make_shared<TEnvelope>();
    envelope->MessageFile = TqvRelayQueue::MessageFile(path);
    TqvRelaySlots::TJob job;
    try {
      LoadMailFile(path, envelope->Lines);
      for (int i = 1; i < envelope->Lines.Count(); ++i) {
        job.Recipients.push_back(envelope->Lines.Strings(i));
        const std::string domain = TqvSmtpRelay::RecipientDomain(envelope->Lines.Strings(i));
        if (std::find(job.Domains.begin(), job.Domains.end(), domain) == job.Domains.end())
          job.Domains.push_back(domain);
      }
      if (envelope->Lines.Count() > 0) job.MailFrom = envelope->Lines.Strings(0);
    } catch (const std::exception&) {
      envelope->Error = std::current_exception();
    }
    std::sort(job.Domains.begin(), job.Domains.end());
    job.Run = [this, &AQueue, path, &pair, signature, envelope](TqvSmtpRelay& ARelay) {
      RunPair(AQueue, path, pair, signature, *envelope, ARelay);
    };
    if (!envelope->Error) job.Prepare = [envelope] { envelope->ReadAhead(); };
    pair.InFlight = true;
    jobs.push_back(std::move(job));
  }
  FSlots->Add(std::move(jobs));
}

void TqvRelayPass::TEnvelope::ReadAhead() {
  std::scoped_lock lock(FLock);
  if (FMessage.valid()) return;
  FMessage = std::async(std::launch::async, [file = MessageFile] {
    auto lines = std::make_shared<TBlockStringList>();
    LoadMailFile(file, *lines);
    return lines;
  });
}

std::shared_ptr<TBlockStringList> TqvRelayPass::TEnvelope::TakeMessage() {
  std::future<std::shared_ptr<TBlockStringList>> ahead;
  {
    std::scoped_lock lock(FLock);
    ahead = std::move(FMessage);
  }
  if (ahead.valid()) return ahead.get();
  auto lines = std::make_shared<TBlockStringList>();
  LoadMailFile(MessageFile, *lines);
  return lines;
}

void TqvRelayPass::RunPair(const TqvRelayQueue& AQueue, const std::string& AEnvelopeFile, TQueuedPair& APair,
                           const std::string& ASignature, TEnvelope& AEnvelope, TqvSmtpRelay& ARelay) {
  // A stop takes no further pair.
  if (FStop) {
    APair.InFlight = false;
    return;
  }
  TPairInHand* hand = nullptr;
  for (size_t i = 0; i < FRelays.size(); ++i)
    if (FRelays[i] == &ARelay) hand = FHands[i].get();
  // One pair that cannot be handled never holds up the ones after it.
  try {
    if (RelayPair(AQueue, AEnvelopeFile, APair, AEnvelope, ARelay, *hand)) APair.Left = true;
  } catch (const std::exception& e) {
    Log(FOwner, 2, FTexts.ProcessQueue, &e);
    APair.Stuck = true;
  }
  hand->EnvelopeFile.clear();
  hand->Pair = nullptr;
  if (APair.Stuck) APair.Signature = ASignature;
  // The pass's thread may look at the pair again.
  APair.InFlight = false;
}

bool TqvRelayPass::RelayPair(const TqvRelayQueue& AQueue, const std::string& AEnvelopeFile, TQueuedPair& APair,
                             TEnvelope& AEnvelope, TqvSmtpRelay& ARelay, TPairInHand& AHand) {
  if (AEnvelope.Error) std::rethrow_exception(AEnvelope.Error);
  const TStringList& file = AEnvelope.Lines;
  if (file.Count() < 2) {
    // A sender without recipients stays as it is.
    Log(FOwner, 2, FTexts.NoRecipients + EscapeLogText(AEnvelopeFile));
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
    for (int i = 1; i < envelope.Count(); ++i) recipients.Add(envelope.Strings(i));
    // The message's lines stay in the block they were read into.
    const std::shared_ptr<TBlockStringList> lines = AEnvelope.TakeMessage();
    try {
      ARelay.Send(envelope.Strings(0), *lines, recipients);
    } catch (const std::exception& e) {
      // What the statuses hold so far still counts; the rest is owed.
      Log(FOwner, 2, FTexts.ProcessQueue, &e);
    }
    stopped = ARelay.Aborted();
    LogRelayOutcome(ARelay);

    // Each envelope line meets the fate of the recipient given for it; one
    // the relay did not come to is still owed. Failing again past the
    // give-up age: no further wait.
    const TqvPairFates fates = SortFates(envelope, ARelay.StatusList());
    const bool givenUp = fates.Failing && !stopped && TqvRelayQueue::Age(message) > GiveUpSeconds;
    if (givenUp) Log(FOwner, 2, FTexts.GivenUp + EscapeLogText(AEnvelopeFile));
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
  const int wait =
      RetryWaitSeconds.empty()
          ? 0
          : RetryWaitSeconds[std::min<size_t>(static_cast<size_t>(APair.Failures), RetryWaitSeconds.size() - 1)];
  ++APair.Failures;
  APair.Due = Clock() + std::chrono::seconds(wait);
  Log(FOwner, 2,
      FTexts.RetryLater + EscapeLogText(AEnvelopeFile) + FTexts.RecipientsField + std::to_string(owed.Count()) +
          FTexts.WaitField + std::to_string(wait));
  return false;
}

bool TqvRelayPass::WriteOwed(TPairInHand& AHand, const std::string& ASender, const TStrings& AOwed) {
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
    Log(FOwner, 2, FTexts.RewriteFailed + EscapeLogText(AHand.EnvelopeFile), &e);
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

void TqvRelayPass::RelayMessageDone(TqvSmtpRelay& ARelay, TPairInHand& AHand) {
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

void TqvRelayPass::LogRelayOutcome(TqvSmtpRelay& ARelay) const {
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
      const char* what = r.Outcome == TqvRelayOutcome::roFailed ? FTexts.RecipientRefused : FTexts.RecipientDeferred;
      Log(&ARelay, 2,
          what + EscapeLogText(r.Email) + FTexts.CodeField + std::to_string(r.ErrorCode) + FTexts.InfoField +
              EscapeLogText(r.ErrorText));
    }
    // A domain that waits, or failed for good (no such name, a refused
    // MAIL), is named with the reason.
    for (const char* what :
         {domainWaits ? FTexts.DomainDeferred : nullptr, domainFailed ? FTexts.DomainFailed : nullptr})
      if (what)
        Log(&ARelay, 2,
            what + EscapeLogText(status.Domain) + FTexts.CodeField + std::to_string(status.ResponseCode) +
                FTexts.ErrorField + std::to_string(status.ErrorCode) + FTexts.InfoField +
                EscapeLogText(status.ErrorText));
  }
}

bool TqvRelayPass::CopyToBadFolder(const TqvRelayQueue& AQueue, const std::string& AEnvelopeFile,
                                   const std::string& ASender, const TStrings& AFailed,
                                   const TqvRelayRecipient& AReport) const {
  const std::string own = AQueue.BadFolder() + plat::ChangeFileExt(plat::ExtractFileName(AEnvelopeFile), "");
  std::string placed;
  try {
    placed = AQueue.FileInBad(AEnvelopeFile, ASender, AFailed);
  } catch (const std::exception& e) {
    Log(&FFirst, 2, FTexts.ProcessQueue, &e);
  }
  std::string outcome = placed.empty() ? FTexts.CopyFailed : FTexts.CopySucceeded;
  const bool moved = !placed.empty() && placed != own;
  LogBadCopy(AReport, AEnvelopeFile, outcome + (moved ? std::string(" ") + FTexts.SavedAs + placed + ".ENV" : ""));
  LogBadCopy(AReport, TqvRelayQueue::MessageFile(AEnvelopeFile),
             outcome + (moved ? std::string(" ") + FTexts.SavedAs + placed + ".MSG" : ""));
  return !placed.empty();
}

void TqvRelayPass::LogBadCopy(const TqvRelayRecipient& AReport, const std::string& ASource,
                              const std::string& AOutcome) const {
  // The format's five fields filled in order; the peer's text is never
  // read as a format, and its control bytes are shown, not written.
  const std::string values[] = {std::to_string(AReport.ResponseCode), std::to_string(AReport.ErrorCode),
                                EscapeLogText(AReport.ErrorText), EscapeLogText(ASource), EscapeLogText(AOutcome)};
  const std::string format = FTexts.DeliveryError;
  std::string text;
  size_t pos = 0, next = 0;
  for (size_t at; (at = format.find('%', pos)) != std::string::npos && next < 5; pos = at + 2)
    text += format.substr(pos, at - pos) + values[next++];
  text += format.substr(pos);
  Log(&FFirst, 2, text);
}
