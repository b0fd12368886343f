/*
 * Runs queued jobs on one thread per relay, with every field guarded by FLock and every change
 * announced on FChanged. Add queues jobs and starts all threads on its first non-empty call. Each
 * Serve loop takes the job Pick chooses, marks its slot busy with the job's domains, tells the
 * relay of a waiting job with the same domains, runs the job outside the lock, and frees the slot.
 * Finish waits until the queue is empty and no slot is busy, then has each used slot's own thread
 * call EndPass, and waits until all have. The destructor sets FStop and joins the threads.
 */
#include "qvRelaySlots.h"

#include <algorithm>

TqvRelaySlots::TqvRelaySlots(std::vector<TqvSmtpRelay*> ARelays) : FSlots(ARelays.size()) {
  for (size_t i = 0; i < ARelays.size(); ++i) FSlots[i].Relay = ARelays[i];
}

TqvRelaySlots::~TqvRelaySlots() {
  {
    // FStop is set under the lock so that every Serve predicate sees it when woken.
    std::scoped_lock lock(FLock);
    FStop = true;
  }
  FChanged.notify_all();
  for (TSlot& slot : FSlots)
    if (slot.Thread.joinable()) slot.Thread.join();
}

void TqvRelaySlots::Add(TJob AJob) {
  std::vector<TJob> jobs;
  jobs.push_back(std::move(AJob));
  Add(std::move(jobs));
}

void TqvRelaySlots::Add(std::vector<TJob> AJobs) {
  if (AJobs.empty()) return;
  {
    std::scoped_lock lock(FLock);
    for (TJob& job : AJobs) FWaiting.push_back(std::move(job));
    if (!FStarted) {
      FStarted = true;
      // The threads start under the lock and block on FLock until this Add releases it.
      for (size_t i = 0; i < FSlots.size(); ++i) FSlots[i].Thread = std::thread([this, i] { Serve(i); });
    }
  }
  FChanged.notify_all();
}

bool TqvRelaySlots::WaitIdle(int AMs) {
  std::unique_lock lock(FLock);
  // At timeout, wait_for returns the predicate's current value.
  return FChanged.wait_for(lock, std::chrono::milliseconds(AMs), [this] {
    return FWaiting.empty() && std::none_of(FSlots.begin(), FSlots.end(), [](const TSlot& s) { return s.Busy; });
  });
}

void TqvRelaySlots::Finish() {
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [this] {
    return FWaiting.empty() && std::none_of(FSlots.begin(), FSlots.end(), [](const TSlot& s) { return s.Busy; });
  });
  for (TSlot& slot : FSlots) {
    // Only slots that ran a job since the last Finish owe EndPass. Used is reset for the next
    // pass.
    slot.EndOwed = slot.Used;
    slot.Used = false;
  }
  FChanged.notify_all();
  FChanged.wait(lock, [this] {
    return std::none_of(FSlots.begin(), FSlots.end(), [](const TSlot& s) { return s.EndOwed; });
  });
}

bool TqvRelaySlots::Free(const std::vector<std::string>& ADomains) const {
  for (const TSlot& slot : FSlots) {
    if (!slot.Busy) continue;
    for (const std::string& d : ADomains)
      if (std::find(slot.Domains.begin(), slot.Domains.end(), d) != slot.Domains.end()) return false;
  }
  return true;
}

int TqvRelaySlots::Pick(size_t AIndex) const {
  const TSlot& self = FSlots[AIndex];
  int first = -1;
  for (size_t j = 0; j < FWaiting.size(); ++j) {
    const TJob& job = FWaiting[j];
    if (!Free(job.Domains)) continue;
    // A job with exactly the same domain vector as this slot's last job is taken at once, keeping
    // its session. The order of domains matters in this comparison.
    if (!self.Domains.empty() && job.Domains == self.Domains) return static_cast<int>(j);
    // Another idle slot served these domains last: it takes the job, over
    // the session it kept for them.
    const bool theirs = std::any_of(FSlots.begin(), FSlots.end(), [&](const TSlot& s) {
      return &s != &self && !s.Busy && !s.Domains.empty() && s.Domains == job.Domains;
    });
    // Example: idle slot 1 last served ["x.org"], and the waiting jobs are ["x.org"], ["y.org"].
    // Slot 0 passes over job 0 and takes job 1, while slot 1 takes job 0.
    if (first < 0 && !theirs) first = static_cast<int>(j);
  }
  return first;
}

void TqvRelaySlots::Serve(size_t AIndex) {
  std::unique_lock lock(FLock);
  TSlot& slot = FSlots[AIndex];
  for (;;) {
    int next = -1;
    // EndOwed is tested before Pick, so a slot owing EndPass ends its pass (next stays -1) before
    // taking any new job.
    FChanged.wait(lock, [&] { return FStop || slot.EndOwed || (next = Pick(AIndex)) >= 0; });
    if (FStop) return;
    if (next < 0) {
      // The pass is over: its kept sessions close on this thread.
      lock.unlock();
      try {
        // Errors from EndPass are swallowed so that EndOwed always clears and Finish can return.
        slot.Relay->EndPass();
      } catch (...) {
      }
      lock.lock();
      slot.EndOwed = false;
      FChanged.notify_all();
      continue;
    }
    TJob job = std::move(FWaiting[static_cast<size_t>(next)]);
    FWaiting.erase(FWaiting.begin() + next);
    slot.Busy = true;
    slot.Used = true;
    slot.Domains = job.Domains;
    // The job this slot takes after this one, if it has the same domains:
    // no other slot can take it meanwhile.
    const TJob* after = nullptr;
    // after points into FWaiting, so its fields are copied below before the lock is released.
    for (const TJob& waiting : FWaiting)
      if (waiting.Domains == job.Domains) {
        after = &waiting;
        break;
      }
    TStringList rcpts;
    std::string from;
    std::function<void()> prepare;
    if (after) {
      from = after->MailFrom;
      for (const std::string& r : after->Recipients) rcpts.Add(r);
      prepare = after->Prepare;
    }
    lock.unlock();
    try {
      if (prepare) prepare();
    } catch (...) {
    }
    try {
      if (after)
        slot.Relay->SetNextMessage(from, rcpts);
      else
        slot.Relay->ClearNextMessage();
      if (job.Run) job.Run(*slot.Relay);
    } catch (...) {
      // A job reports its own failures.
    }
    // The announced next message is cleared after every job, so it never carries over to an
    // unrelated job.
    slot.Relay->ClearNextMessage();
    lock.lock();
    // Clearing Busy and notifying lets other slots' Pick, WaitIdle and Finish check their
    // conditions again.
    slot.Busy = false;
    FChanged.notify_all();
  }
}
