// The data module's side of the relay: the timer that runs the relay pass on
// the module's thread, the wake-up that runs it early, and the words its
// lines are logged in.
#include <utility>

#include "MessageLoop.h"
#include "ProgramPath.h"
#include "TextTrim.h"
#include "VxMailTexts.h"
#include "dmVxMailServersU.h"
#include "qvLogger.h"
#include "qvRelayQueue.h"

namespace {

constexpr int kRelayWriteBatch = 65536;

}  // namespace

const TqvRelayPassTexts& RelayPassTexts() {
  static const TqvRelayPassTexts texts = [] {
    TqvRelayPassTexts t;
    t.ProcessQueue = vxtext::kProcessQueue;
    t.NoRecipients = vxtext::kNoRecipients;
    t.GivenUp = vxtext::kGivenUp;
    t.RetryLater = vxtext::kRetryLater;
    t.RewriteFailed = vxtext::kRewriteFailed;
    t.RecipientRefused = vxtext::kRecipientRefused;
    t.RecipientDeferred = vxtext::kRecipientDeferred;
    t.DomainDeferred = vxtext::kDomainDeferred;
    t.DomainFailed = vxtext::kDomainFailed;
    t.DeliveryError = vxtext::kDeliveryError;
    t.CopySucceeded = vxtext::kCopySucceeded;
    t.CopyFailed = vxtext::kCopyFailed;
    t.SavedAs = vxtext::kSavedAs;
    t.CodeField = vxtext::kCodeField;
    t.ErrorField = vxtext::kErrorField;
    t.InfoField = vxtext::kInfoField;
    t.RecipientsField = vxtext::kRecipientsField;
    t.WaitField = vxtext::kWaitField;
    return t;
  }();
  return texts;
}

void SetUpServiceRelay(TqvSmtpRelay& ARelay,
                       std::function<void(const TObject* ASender, const std::string& AText)> ALog) {
  ARelay.SetName("qvSmtpRelay1");
  ARelay.SetMailAgent("Quorvin Mail Kit");
  // One time-out per dead domain and pass, not one per message.
  ARelay.DeferUnreachable = true;
  // One session per exchanger and pass, and one look-up per domain and pass
  // (within its TTL), not one of each per message.
  ARelay.KeepSessions = true;
  ARelay.CacheLookUps = true;
  // A message leaves in blocks of this many bytes, not 8 KB: a sixteenth of
  // the writes for a large one.
  ARelay.SetBatchSize(kRelayWriteBatch);
  ARelay.OnExchangerFailed = [ALog](TObject* Sender, const std::string& ADomain, const std::string& AHost,
                                    const TqvSmtpRelayStatus& AStatus) {
    ALog(Sender, vxtext::kExchangerFailed + EscapeLogText(AHost) + vxtext::kDomainField + EscapeLogText(ADomain) +
                     vxtext::kCodeField + std::to_string(AStatus.ResponseCode) + vxtext::kErrorField +
                     std::to_string(AStatus.ErrorCode) + vxtext::kInfoField + EscapeLogText(AStatus.ErrorText));
  };
  ARelay.OnSendCommand = [ALog](TObject* Sender, const std::string& AText) {
    ALog(Sender, vxtext::kRelaySendCommand + EscapeLogText(plat::Trim(AText)));
  };
  // The peer's lines stay one entry: the CR LF between them shows as
  // "\x0D\x0A", and no byte of theirs reaches the log as a control character.
  ARelay.OnReceiveResponse = [ALog](TObject* Sender, TStrings& AList) {
    std::string text;
    for (int i = 0; i < AList.Count(); ++i) text += AList.Strings(i) + "\r\n";
    ALog(Sender, vxtext::kRelayReceiveResponse + EscapeLogText(plat::Trim(text)));
  };
}

void TdmVxMailServers::Timer1Timer(TObject* /*Sender*/) {
  if (FInPass) return;
  FInPass = true;
  Timer1.SetEnabled(false);
  TqvRelayPass::THost host;
  // A wake-up during the pass is a message to the module's window.
  host.Wait = [](int AMs) { return plat::TMessageQueue::Current().ProcessMessages(AMs); };
  host.Woken = [this] { return std::exchange(FWakeAgain, false); };
  host.IntervalMs = [this] { return Timer1.Interval(); };
  FPass->Run(TqvRelayQueue(qvSmtpFileHandler1->RelayDir(), BadFolder()), host);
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
