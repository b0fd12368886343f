// Delivery slots of a relay queue pass: a small, fixed number of threads,
// each driving a relay of its own (its own kept sessions, look-ups and
// unreachable domains), so that the pairs of a pass go out side by side and
// a slow or dead exchanger holds up its own slot only. A job names the
// domains its pair goes to; no domain is in two slots at once. A slot that
// ends a job goes on with the next waiting job of the same domains (over its
// kept session, that job's commands riding behind the end of the message
// before: SetNextMessage), else with the first waiting job whose domains no
// busy slot holds and no other idle slot served last; so jobs of one domain
// keep their order, and mail that comes in while a pass lingers finds the
// session its domains were served over.
// The pass's thread adds jobs and waits in Finish; jobs run on the slots'
// threads and must not raise (what escapes is dropped). The relays are
// borrowed and must outlive the slots; a relay is used by its slot's thread
// alone from the first Add to the end of Finish. The threads start at the
// first Add and end with the object.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvSmtpRelay.h"

// How many pairs a pass sends at once.
constexpr int qvRelayDeliverySlots = 4;

class TqvRelaySlots {
 public:
  struct TJob {
    std::vector<std::string> Domains;  // lower-case, each once
    // The message, told to the relay of the job before it in the same slot.
    std::string MailFrom;
    std::vector<std::string> Recipients;
    std::function<void(TqvSmtpRelay& ARelay)> Run;
    // Optional: called on the slot's thread when the job is known to be
    // that slot's next, before the job ahead of it runs (it may start
    // reading the message meanwhile); must not raise.
    std::function<void()> Prepare;
  };

  // One slot per relay.
  explicit TqvRelaySlots(std::vector<TqvSmtpRelay*> ARelays);
  ~TqvRelaySlots();
  TqvRelaySlots(const TqvRelaySlots&) = delete;
  TqvRelaySlots& operator=(const TqvRelaySlots&) = delete;

  // Queues AJob; it runs once a slot is free and no busy slot holds one of
  // its domains.
  void Add(TJob AJob);
  // Queues AJobs together: a slot that takes one of them already sees the
  // others of its domains behind it.
  void Add(std::vector<TJob> AJobs);
  // True once every job added has run; false when AMs passed before.
  [[nodiscard]] bool WaitIdle(int AMs);
  // Waits until every job added has run; then each slot that ran one ends
  // its relay's pass (EndPass: kept sessions closed) on its own thread, and
  // this returns when all have.
  void Finish();
  [[nodiscard]] int Count() const { return static_cast<int>(FSlots.size()); }

 private:
  struct TSlot {
    TqvSmtpRelay* Relay = nullptr;
    std::thread Thread;
    bool Busy = false;
    std::vector<std::string> Domains;  // of the job it runs, or ran last
    bool Used = false;                 // ran a job since the last Finish
    bool EndOwed = false;
  };
  void Serve(size_t AIndex);
  // Under FLock: the waiting job slot AIndex takes now (the next of its
  // last job's domains first), or -1.
  [[nodiscard]] int Pick(size_t AIndex) const;
  // Under FLock: no busy slot holds one of ADomains.
  [[nodiscard]] bool Free(const std::vector<std::string>& ADomains) const;

  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TSlot> FSlots;
  std::vector<TJob> FWaiting;
  bool FStarted = false;
  bool FStop = false;
};
