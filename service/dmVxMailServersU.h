// The service's data module: owns the servers, their file stores, the relay
// and the relay timer, applies the settings to them, and starts and stops
// them. StartServers/StopServers run on the service thread; Timer1 fires on
// the thread that created the module (the main thread, whose message loop
// runs for the service's life). The logging handlers may run on any thread.
// StartServers raises when a step fails, having stopped what it started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>
#include <vector>
#include <exception>
#include <memory>
#include <string>

#include "HostedComponents.h"
#include "HostedServers.h"
#include "MessageLoop.h"
#include "StringList.h"
#include "dmVxMailServersSettingsU.h"
#include "qvRelaySlots.h"
#include "qvSmtpRelay.h"

class TqvRelayQueue;

// A pass idle this long (ms) ends; mail queued before goes over its sessions.
constexpr int kRelayPassLingerMs = 500;

class TdmVxMailServers : public TdmVxMailServersSettings, public IServerLog {
 public:
  TdmVxMailServers();
  TdmVxMailServers(std::string ProgramFolder, std::string ProgramPath);
  ~TdmVxMailServers() override;

  // Components, in creation order.
  std::unique_ptr<TqvSmtpRelay> qvSmtpRelay1;
  std::unique_ptr<IHostedServer> qvSmtpServer1;
  std::unique_ptr<IHostedSmtpStore> qvSmtpFileHandler1;
  std::unique_ptr<IHostedMailStore> qvPop3FileHandler1;
  std::unique_ptr<IHostedServer> qvPop3Server1;
  std::unique_ptr<IHostedServer> qvImap4Server1;
  std::unique_ptr<IHostedMailStore> qvImap4FileHandler1;
  plat::TTimer Timer1;

  // Ties the components' events to the handlers below (again after a slot
  // was replaced).
  void BindComponents();

  void ApplySettings();
  std::string GetCounterFile() const;
  void LoadCounter();
  // Writes the current counter. When the file cannot be written but holds
  // the end of the block in use (every reservation since the load was
  // written), it logs that it keeps that number and returns; else raises.
  void SaveCounter();
  // Writes ALimit as the counter, durably, ahead of the numbers up to it
  // (the store's OnReserveCounter); nothing when the counter file's folder
  // does not exist, raises when the file cannot be written.
  void ReserveCounter(int ALimit);
  void StartServers();
  void StopServers();
  // True from a successful StartServers until StopServers begins.
  bool Serving() const { return FServing; }

  // One relay queue pass over the pairs that are due. Each pair is handled
  // on its own: one that cannot be read is logged and passed over (logged
  // once, again only when its files change). Recipients that took the
  // message leave its envelope, which is rewritten whole; those refused for
  // good go to the bad-mail folder; the others wait RetryWaitSeconds before
  // the next try, or go to the bad-mail folder at a failure once the message
  // file is older than GiveUpSeconds. After a stop request no further pair
  // is taken, and what a stop cut short stays queued with what is still
  // owed. Nothing raised inside the pass leaves it.
  void Timer1Timer(TObject* Sender);
  // Any thread: a pass runs soon on the module's thread, if the timer is on
  // (its interval stays the longest wait). Wake-ups while one waits to be
  // handled are one; those during a pass make one more pass after it.
  void WakeRelay();
  // ATarget gets AEnvelope's lines from the second on.
  void CopyRecipients(const TStrings& AEnvelope, TStrings& ATarget);
  // Places ASender with the recipients AFailed, and a copy of the message
  // file, under one free name of AQueue's bad-mail folder (the pair's own
  // name first, then with a retry digit); logs one line per file with
  // AReport's codes and where it went. False, nothing placed, when that failed.
  bool CopyToBadFolder(const TqvRelayQueue& AQueue, const std::string& AEnvelopeFile, const std::string& ASender,
                       const TStrings& AFailed, const TqvRelayRecipient& AReport);

  // How many pairs a pass sends at once (at most qvRelayDeliverySlots);
  // read at the first pass.
  int RelaySlotCount = qvRelayDeliverySlots;
  // How long a pass with nothing left to send waits for more mail before it
  // ends and its kept sessions close, ms.
  int RelayLingerMs = kRelayPassLingerMs;
  // The relay of each delivery slot; the first is qvSmtpRelay1, whose
  // settings the others take at every pass.
  [[nodiscard]] const std::vector<TqvSmtpRelay*>& SlotRelays() const { return FSlotRelays; }

  // Seconds to wait after the 1st, 2nd, ... temporary failure of a pair (the
  // last repeats), and the age past which a failing pair is given up.
  std::vector<int> RetryWaitSeconds{60, 300, 900, 1800, 3600};
  int64_t GiveUpSeconds = kDefaultGiveUpAge;

  // Logging handlers; the three servers share one per event.
  void qvSmtpRelay1SendCommand(TObject* Sender, const std::string& AText);
  void qvSmtpRelay1ReceiveResponse(TObject* Sender, const TStrings& AList);
  void ServerAcceptConnection(TObject* Sender, const std::string& PeerIP) override;
  void ServerCloseConnection(TObject* Sender, const std::string& PeerIP) override;
  // Secrets (PASS, every AUTH step after the mechanism, what follows an
  // unknown command word) are written as "***"; control bytes from the
  // client as "\xHH".
  void ServerReceiveCommand(TObject* Sender, const TqvTcpCommandParams& Params) override;
  void ServerReceiveCommand(TObject* Sender, const std::string& Command, const std::string& Params);
  // A reply that echoes an unknown command shows it masked as in its command line.
  void ServerSendResponse(TObject* Sender, const std::string& Command, const std::string& Response) override;
  // One line per failed login: the client's address, the command, the name
  // it gave (what fail2ban and an administrator look for).
  void ServerLoginFailure(TObject* Sender, const std::string& PeerIP, const std::string& Command,
                          const std::string& UserName) override;
  void ServerError(TObject* Sender, const std::exception& E) override;
  void ServerStart(TObject* Sender);
  void ServerStop(TObject* Sender);

 private:
  void StopStarted(bool CounterLoaded);
  void WriteCounter(int AValue);
  // What the counter file holds as far as this run wrote or read it, and
  // whether every number drawn is at or below it (no reservation failed
  // since). Reservations come from the SMTP store's workers.
  std::atomic<int> FCounterKept{0};
  std::atomic<bool> FBlockKept{false};
  // Before the servers listen: removes what a crash left of the stores'
  // temporary files (account folders, relay queue) and logs how many.
  void RemoveStagedLeftovers();
  // Slow clients hold descriptors: the soft limit goes up to the hard one.
  void RaiseDescriptorLimit();
  // What the pass keeps of a queued pair between passes (the waits start
  // afresh after a restart; the give-up age does not).
  struct TQueuedPair {
    int Failures = 0;
    std::chrono::steady_clock::time_point Due{};
    bool Stuck = false;      // could not be handled; its files are these:
    std::string Signature;
    // Recipient lines the envelope file still lists although they were
    // delivered or filed in Bad: its rewrite failed (a full disk). They are
    // never sent again while the service runs, and go at the next rewrite.
    std::vector<std::string> Done;
    bool Left = false;  // left the queue in this pass
    // Given to a slot and not done yet: the slot's thread alone touches
    // the fields above meanwhile.
    std::atomic<bool> InFlight{false};
  };
  // What a slot knows of the pair in its hands.
  struct TPairInHand {
    std::string EnvelopeFile;  // "" between pairs
    TQueuedPair* Pair = nullptr;
    TStringList EnvelopeLines;  // the sender and what it owed when the attempt began
    TStringList FileLines;      // what its file holds now
  };
  // One pair, on a delivery slot's thread: the attempt, and what it leaves.
  void RunPair(const TqvRelayQueue& AQueue, const std::string& AEnvelopeFile, TQueuedPair& APair,
               const std::string& ASignature, TqvSmtpRelay& ARelay);
  // One attempt; true when the pair left the queue.
  bool RelayPair(const TqvRelayQueue& AQueue, const std::string& AEnvelopeFile, TQueuedPair& APair,
                 TqvSmtpRelay& ARelay, TPairInHand& AHand);
  // The recipient and domain lines of ARelay's last Send.
  void LogRelayOutcome(TqvSmtpRelay& ARelay);
  // After each domain of the pair in hand: the envelope loses the
  // recipients delivered so far, so that a crash later in the pair sends
  // none of them again.
  void RelayMessageDone(TqvSmtpRelay& ARelay, TPairInHand& AHand);
  // The pair in hand's owed recipients in its envelope file (none: the pair
  // leaves the queue). True when done; else logged, and the pair's Done
  // lines say what the file still lists beyond AOwed.
  bool WriteOwed(TPairInHand& AHand, const std::string& ASender, const TStrings& AOwed);
  // The slots of the pass, made at its first use.
  void PrepareSlots();
  // Gives the slots every pair of AQueue that is due and not in a slot.
  void AddDuePairs(const TqvRelayQueue& AQueue, bool& AOpened, std::set<std::string>& AListed);
  std::vector<std::unique_ptr<TqvSmtpRelay>> FExtraRelays;
  std::vector<TqvSmtpRelay*> FSlotRelays;
  std::vector<std::unique_ptr<TPairInHand>> FHands;  // one per slot relay
  std::unique_ptr<TqvRelaySlots> FSlots;
  // One "传送错误" line.
  void LogBadCopy(const TqvRelayRecipient& AReport, const std::string& ASource, const std::string& AOutcome);
  std::map<std::string, TQueuedPair> FQueued;
  // The wake-up: a message to a window of the module's thread.
  void RelayWoken();
  std::unique_ptr<plat::TMessageWindow> FWakeWindow;
  std::atomic<bool> FWakePending{false};
  std::atomic<bool> FInPass{false};
  // The end of a pass, for a stop that waits for it.
  std::mutex FPassLock;
  std::condition_variable FPassEnded;
  bool FWakeAgain = false;
  std::atomic<bool> FServing{false};
  std::atomic<bool> FStopRequested{false};
};

// Strict decimal text to int; raises EConvertError for anything else.
int StrToInt(const std::string& Text);
