// The relay queue pass: which queued pairs are due, one attempt per pair on
// a delivery slot, and what becomes of each recipient afterwards (left out of
// the envelope, kept for a later try after its wait, or filed in the
// bad-mail folder, at the latest once the message is older than the give-up
// age). Owns what it keeps of each pair between passes (failures, due time,
// a pair that could not be handled, recipients delivered but still in an
// envelope whose rewrite failed), the delivery slots and the slots' relays
// beyond the first, which it borrows; the first relay's settings go to the
// others at each pass.
// Run is called by one thread at a time (the host's) and never raises; the
// pairs run on the slots' threads. RequestStop, Interrupt and Resume may come
// from any thread. Every line it logs goes to the log sink, worded with the
// texts it was given, from the host's thread or a slot's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "StringList.h"
#include "qvRelayQueue.h"
#include "qvRelaySlots.h"
#include "qvSmtpRelay.h"

// A pass idle this long (ms) ends; mail queued before goes over its sessions.
constexpr int qvRelayPassLingerMs = 500;

// The fixed parts of the pass's log lines, in the log's own code page.
struct TqvRelayPassTexts {
  const char* ProcessQueue = "";       // the pass's opening and closing lines, and its faults
  const char* NoRecipients = "";       // then the envelope file
  const char* GivenUp = "";            // then the envelope file
  const char* RetryLater = "";         // then the file, RecipientsField and WaitField
  const char* RewriteFailed = "";      // then the envelope file
  const char* RecipientRefused = "";   // then the recipient, CodeField and InfoField
  const char* RecipientDeferred = "";  // as RecipientRefused
  const char* DomainDeferred = "";     // then the domain, CodeField, ErrorField and InfoField
  const char* DomainFailed = "";       // as DomainDeferred
  const char* DeliveryError = "";      // a format of five "%" fields: codes, text, file, outcome
  const char* CopySucceeded = "";
  const char* CopyFailed = "";
  const char* SavedAs = "";
  const char* CodeField = "";
  const char* ErrorField = "";
  const char* InfoField = "";
  const char* RecipientsField = "";
  const char* WaitField = "";
};

class TqvRelayPass {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  // One log line: its sender, level and text, and the exception it reports (or null).
  using TLogSink =
      std::function<void(const TObject* ASender, int ALevel, const std::string& AText, const std::exception* AError)>;
  // What the pass asks of the thread that runs it.
  struct THost {
    // Handles what came for the thread (a wake-up) for up to AMs; false once
    // the thread's loop has ended.
    std::function<bool(int AMs)> Wait;
    // True when a wake-up came since the last call.
    std::function<bool()> Woken;
    // The relay interval (ms): how often a pass at work lists the queue
    // again; 0 or less: only a wake-up does.
    std::function<int()> IntervalMs;
  };

  // AFirst is the first slot's relay (borrowed; it outlives the pass);
  // AOwner the sender of the pass's own lines.
  TqvRelayPass(TqvSmtpRelay& AFirst, const TObject* AOwner, TqvRelayPassTexts ATexts, TLogSink ALog);
  ~TqvRelayPass();
  TqvRelayPass(const TqvRelayPass&) = delete;
  TqvRelayPass& operator=(const TqvRelayPass&) = delete;

  // Seconds to wait after the 1st, 2nd, ... temporary failure of a pair (the
  // last repeats), and the age past which a failing pair is given up.
  std::vector<int> RetryWaitSeconds{60, 300, 900, 1800, 3600};
  int64_t GiveUpSeconds = 5 * 24 * 3600;
  // How many pairs a pass sends at once (1 to qvRelayDeliverySlots); read at
  // the first pass.
  int SlotCount = qvRelayDeliverySlots;
  // How long a pass with nothing left to send waits for more mail before it
  // ends and its kept sessions close, ms.
  int LingerMs = qvRelayPassLingerMs;
  // The time the waits and the linger are counted in.
  TClock Clock = [] { return std::chrono::steady_clock::now(); };

  // The relay of each delivery slot, the first relay first.
  [[nodiscard]] const std::vector<TqvSmtpRelay*>& Relays() const { return FRelays; }

  // One pass over AQueue: every due pair goes to a slot; while the slots
  // work, mail queued meanwhile (a wake-up) and pairs falling due (each
  // interval) join in; the pass ends once it has been idle for LingerMs, its
  // kept sessions closed. A pair that cannot be read is logged and passed
  // over (once, again only when its files change). After RequestStop no
  // further pair is taken, and what a stop cut short stays queued with what
  // is still owed. Nothing raised inside leaves it.
  void Run(const TqvRelayQueue& AQueue, const THost& AHost);

  // The running pass takes no further pair and its relays end their waits
  // (a message whose end is out still has its reply awaited); until Resume.
  void RequestStop();
  // Ends that wait for a reply too.
  void Interrupt();
  void Resume();
  [[nodiscard]] bool StopRequested() const { return FStop; }

 private:
  // What the pass keeps of a queued pair between passes (the waits start
  // afresh after a restart; the give-up age does not).
  struct TQueuedPair {
    int Failures = 0;
    std::chrono::steady_clock::time_point Due{};
    bool Stuck = false;  // could not be handled; its files are these:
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
  // The envelope as the pass read it when it listed the pair, or why not;
  // and its message, read ahead on a thread of its own once the pair is
  // next in a slot (while the slot waits for the reply to the message
  // before), so that the receiver does not wait for the disk between the two.
  struct TEnvelope {
    TStringList Lines;
    std::exception_ptr Error;
    std::string MessageFile;
    // Starts the read (once).
    void ReadAhead();
    // The message's lines: the read ahead's, else read now. Raises as the read did.
    [[nodiscard]] std::shared_ptr<TBlockStringList> TakeMessage();

   private:
    std::mutex FLock;
    std::future<std::shared_ptr<TBlockStringList>> FMessage;
  };
  // What a slot knows of the pair in its hands.
  struct TPairInHand {
    std::string EnvelopeFile;  // "" between pairs
    TQueuedPair* Pair = nullptr;
    TStringList EnvelopeLines;  // the sender and what it owed when the attempt began
    TStringList FileLines;      // what its file holds now
  };

  void Log(const TObject* ASender, int ALevel, const std::string& AText, const std::exception* AError = nullptr) const;
  void PrepareSlots();
  // Gives the slots every pair of AQueue that is due and not in a slot.
  void AddDuePairs(const TqvRelayQueue& AQueue, bool& AOpened, std::set<std::string>& AListed);
  // One pair, on a delivery slot's thread: the attempt, and what it leaves.
  void RunPair(const TqvRelayQueue& AQueue, const std::string& AEnvelopeFile, TQueuedPair& APair,
               const std::string& ASignature, TEnvelope& AEnvelope, TqvSmtpRelay& ARelay);
  // One attempt; true when the pair left the queue.
  bool RelayPair(const TqvRelayQueue& AQueue, const std::string& AEnvelopeFile, TQueuedPair& APair,
                 TEnvelope& AEnvelope, TqvSmtpRelay& ARelay, TPairInHand& AHand);
  // The pair in hand's owed recipients in its envelope file (none: the pair
  // leaves the queue). True when done; else logged, and the pair's Done
  // lines say what the file still lists beyond AOwed.
  bool WriteOwed(TPairInHand& AHand, const std::string& ASender, const TStrings& AOwed);
  // After each domain of the pair in hand: the envelope loses the
  // recipients delivered so far, so that a crash later in the pair sends
  // none of them again.
  void RelayMessageDone(TqvSmtpRelay& ARelay, TPairInHand& AHand);
  // The recipient and domain lines of ARelay's last Send.
  void LogRelayOutcome(TqvSmtpRelay& ARelay) const;
  // Places ASender with AFailed, and a copy of the message file, under one
  // free name of the bad-mail folder; one line per file with AReport's codes
  // and where it went. False, nothing placed, when that failed.
  bool CopyToBadFolder(const TqvRelayQueue& AQueue, const std::string& AEnvelopeFile, const std::string& ASender,
                       const TStrings& AFailed, const TqvRelayRecipient& AReport) const;
  // One delivery error line.
  void LogBadCopy(const TqvRelayRecipient& AReport, const std::string& ASource, const std::string& AOutcome) const;

  TqvSmtpRelay& FFirst;
  const TObject* FOwner;
  TqvRelayPassTexts FTexts;
  TLogSink FLog;
  std::vector<std::unique_ptr<TqvSmtpRelay>> FExtraRelays;
  std::vector<TqvSmtpRelay*> FRelays;
  std::vector<std::unique_ptr<TPairInHand>> FHands;  // one per relay
  std::map<std::string, TQueuedPair> FQueued;
  std::atomic<bool> FStop{false};
  // Made at the first pass; its threads end before the relays they drive.
  std::unique_ptr<TqvRelaySlots> FSlots;
};
