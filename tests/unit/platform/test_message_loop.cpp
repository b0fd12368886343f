/*
 * Tests the per-thread message queue: posted tasks, Quit and Run, the wake descriptor and
 * NextTimeout used by outside waits, windows and posted messages, window timers, nested
 * ProcessMessages passes, descriptor watches, and the TTimer component. Each test runs its body on
 * a new thread through OnFreshThread, because TMessageQueue::Current() belongs to the calling
 * thread; the other threads in these tests post, quit, or enable and disable timers. PumpFor and
 * PumpUntil drive ProcessMessages with a timeout, so a test waits for work without spinning.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "MessageLoop.h"

using namespace plat;

namespace {

// Each test owns a fresh thread, so it gets a queue of its own and no state
// leaks between tests; the queue ends with the thread.
void OnFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

// Passes the time left as the wait limit, so no pass waits past the end: for 30 ms the first pass
// may wait up to 30 ms and each later pass less.
void PumpFor(int ms) {
  auto& q = TMessageQueue::Current();
  const uint64_t end = GetTickCount64() + ms;
  for (uint64_t now; (now = GetTickCount64()) < end;) q.ProcessMessages(static_cast<int>(end - now));
}

// Waits generously: the point is the condition, not the time it takes.
bool PumpUntil(const std::function<bool()>& done, int ms = 1500) {
  // Checks the condition before every pass of at most 10 ms and returns its final state, so the
  // caller can assert it.
  auto& q = TMessageQueue::Current();
  const uint64_t end = GetTickCount64() + ms;
  while (!done() && GetTickCount64() < end) q.ProcessMessages(10);
  return done();
}

// Put makes the read end readable with one byte and Take consumes it; the destructor closes both
// ends.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void Put() { EXPECT_EQ(::write(fd[1], "x", 1), 1); }
  void Take() {
    char c;
    EXPECT_EQ(::read(fd[0], &c, 1), 1);
  }
};

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Four senders post 500 tasks each; every task must run on the owner thread, and each sender's
// tasks must keep their order even though the senders interleave.
TEST(MessageLoopPost, ManySendersRunOnOwnerInPerSenderOrder) {
  OnFreshThread([] {
    auto& q = TMessageQueue::Current();
    const auto owner = std::this_thread::get_id();
    constexpr int kSenders = 4, kEach = 500;
    std::vector<std::vector<int>> seen(kSenders);
    // A plain int is enough here because only the owner thread, which runs the tasks, changes it.
    int offThread = 0;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i)
          q.Post([&, s, i] {
            if (std::this_thread::get_id() != owner) ++offThread;
            seen[s].push_back(i);
          });
      });
    // Posts Quit only after every sender has joined, so the quit task is queued behind all 2000
    // tasks and Run returns after they have run.
    std::thread closer([&] {
      for (auto& t : senders) t.join();
      q.Post([&] { q.Quit(0); });
    });
    EXPECT_EQ(q.Run(), 0);
    closer.join();
    EXPECT_EQ(offThread, 0);
    for (auto& v : seen) {
      ASSERT_EQ(v.size(), size_t(kEach));
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(v[i], i);
    }
  });
}

// A Quit from another thread has to wake a Run that is blocked; once Run returns the code, the
// quit request is cleared.
TEST(MessageLoopQuit, FromOtherThreadEndsRunWithCode) {
  OnFreshThread([] {
    auto& q = TMessageQueue::Current();
    std::thread t([&] {
      SleepMs(50);
      q.Quit(7);
    });
    EXPECT_EQ(q.Run(), 7);
    t.join();
    EXPECT_FALSE(q.QuitRequested());
  });
}

// A pending quit makes a pass return false without running the posted task; Run returns 3 at once
// and clears the request, and the next pass runs the task.
TEST(MessageLoopQuit, RequestedQuitStopsDispatchUntilRunClearsIt) {
  OnFreshThread([] {
    auto& q = TMessageQueue::Current();
    int ran = 0;
    q.Post([&] { ++ran; });
    q.Quit(3);
    EXPECT_FALSE(q.ProcessMessages(0));
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(q.Run(), 3);
    EXPECT_TRUE(q.ProcessMessages(0));
    EXPECT_EQ(ran, 1);
  });
}

// An outside wait polls WakeFd with NextTimeout, so both must show left-over
// work, and neither may show work that is not there.
TEST(MessageLoopPost, WakeFdAndNextTimeoutReportLeftOverWork) {
  // The first pass runs the outer task, which posts the inner one; the inner task waits for the
  // next pass, so the wake descriptor stays readable and NextTimeout is 0. After the second pass,
  // nothing is readable and NextTimeout is -1, poll's value for waiting with no limit.
  OnFreshThread([] {
    auto& q = TMessageQueue::Current();
    auto wakeReadable = [&] {
      pollfd p{q.WakeFd(), POLLIN, 0};
      return ::poll(&p, 1, 0) == 1;
    };
    bool second = false;
    q.Post([&] { q.Post([&] { second = true; }); });
    EXPECT_TRUE(wakeReadable());
    EXPECT_TRUE(q.ProcessMessages(0));
    EXPECT_FALSE(second);  // posted during the pass: left for the next one
    EXPECT_TRUE(wakeReadable());
    EXPECT_EQ(q.NextTimeout(), 0);
    EXPECT_TRUE(q.ProcessMessages(0));
    EXPECT_TRUE(second);
    EXPECT_FALSE(wakeReadable());
    EXPECT_EQ(q.NextTimeout(), -1);
  });
}

// Messages arrive in the order posted; a message still queued when its window is destroyed is
// dropped, and the dead handle refuses posts and timers.
TEST(MessageLoopWindow, MessagesArriveInOrderAndDeadWindowsRefuse) {
  OnFreshThread([] {
    std::vector<uintptr_t> got;
    auto w = std::make_unique<TMessageWindow>([&](TMessage& m) {
      EXPECT_EQ(m.Msg, WM_USER + 1);
      got.push_back(m.WParam);
    });
    const HWND h = w->Handle();
    EXPECT_NE(h, 0u);
    for (uintptr_t i = 1; i <= 3; ++i) EXPECT_TRUE(PostMessage(h, WM_USER + 1, i, 0));
    PumpUntil([&] { return got.size() == 3; });
    EXPECT_EQ(got, (std::vector<uintptr_t>{1, 2, 3}));

    // Queued for a window that then goes: dropped, and its handle stays dead.
    EXPECT_TRUE(PostMessage(h, WM_USER + 1, 9, 0));
    w.reset();
    PumpFor(30);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_FALSE(PostMessage(h, WM_USER + 1, 0, 0));
    EXPECT_FALSE(SetTimer(h, 1, 10));
    TMessageWindow next([](TMessage&) {});
    // A new window gets a larger handle, so the dead handle is not reused for it.
    EXPECT_GT(next.Handle(), h);
  });
}

// The window destroys itself on the first message, so the two messages still queued are dropped
// and the handle refuses further posts.
TEST(MessageLoopWindow, DestroyedInsideOwnHandlerGetsNothingMore) {
  OnFreshThread([] {
    int calls = 0;
    std::unique_ptr<TMessageWindow> w;
    w = std::make_unique<TMessageWindow>([&](TMessage&) {
      ++calls;
      w.reset();
    });
    const HWND h = w->Handle();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(PostMessage(h, WM_USER, 0, 0));
    PumpFor(30);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
  });
}

// The window's thread and queue are gone before this line runs, so the post fails, and destroying
// the window afterwards must not touch the queue.
TEST(MessageLoopWindow, WindowLeftAtThreadEndIsGone) {
  std::unique_ptr<TMessageWindow> late;
  OnFreshThread([&] { late = std::make_unique<TMessageWindow>([](TMessage&) {}); });
  EXPECT_FALSE(PostMessage(late->Handle(), WM_USER, 0, 0));
  late.reset();  // after its queue: must be harmless
}

// A 10 ms timer is killed from its own handler on the third tick; 100 ms more of pumping must
// bring no fourth tick.
TEST(MessageLoopTimer, RepeatsUntilKilled) {
  OnFreshThread([] {
    int ticks = 0;
    HWND h = 0;
    TMessageWindow w([&](TMessage& m) {
      if (m.Msg != WM_TIMER || m.WParam != 42) return;
      if (++ticks == 3) {
        EXPECT_TRUE(KillTimer(h, 42));
      }
    });
    h = w.Handle();
    ASSERT_TRUE(SetTimer(h, 42, 10));
    EXPECT_TRUE(PumpUntil([&] { return ticks >= 3; }));
    PumpFor(100);
    EXPECT_EQ(ticks, 3);
  });
}

// 120 ms spans about twelve 10 ms periods, but a single pass delivers only one tick.
TEST(MessageLoopTimer, LateTimerFiresOnceNotOncePerMissedPeriod) {
  OnFreshThread([] {
    int ticks = 0;
    TMessageWindow w([&](TMessage& m) {
      if (m.Msg == WM_TIMER) ++ticks;
    });
    ASSERT_TRUE(SetTimer(w.Handle(), 1, 10));
    SleepMs(120);
    TMessageQueue::Current().ProcessMessages(0);
    EXPECT_EQ(ticks, 1);
  });
}

// The handler for 1 posts 2 and runs a nested pass, which delivers both 3 and 2 before the outer
// handler resumes; the outer pass must not deliver 3 a second time.
TEST(MessageLoopNested, InnerPassDeliversEachItemOnce) {
  OnFreshThread([] {
    auto& q = TMessageQueue::Current();
    std::vector<int> log;
    HWND h = 0;
    TMessageWindow w([&](TMessage& m) {
      log.push_back(static_cast<int>(m.WParam));
      if (m.WParam == 1) {
        EXPECT_TRUE(PostMessage(h, WM_USER, 2, 0));
        q.ProcessMessages(0);
        log.push_back(-1);
      }
    });
    h = w.Handle();
    EXPECT_TRUE(PostMessage(h, WM_USER, 1, 0));
    EXPECT_TRUE(PostMessage(h, WM_USER, 3, 0));
    PumpFor(50);
    // 3 was queued before the nested pass, so the nested pass takes it too.
    EXPECT_EQ(log, (std::vector<int>{1, 3, 2, -1}));
  });
}

// The first tick's handler runs nested passes for 100 ms while its own 5 ms timer stays overdue;
// the timer must not be delivered inside itself, which keeps maxDepth at 1, and must not make each
// 20 ms pass return at once. Full waits give about five passes, and the limit of 50 catches a
// spin.
TEST(MessageLoopNested, BusyTimerNeitherReentersNorSpins) {
  OnFreshThread([] {
    auto& q = TMessageQueue::Current();
    int depth = 0, maxDepth = 0, ticks = 0, innerPasses = 0;
    TMessageWindow w([&](TMessage& m) {
      if (m.Msg != WM_TIMER) return;
      ++ticks;
      maxDepth = std::max(maxDepth, ++depth);
      if (ticks == 1) {
        // Its own timer is overdue the whole time; it must not shorten the wait.
        const uint64_t end = GetTickCount64() + 100;
        while (GetTickCount64() < end) {
          q.ProcessMessages(20);
          ++innerPasses;
        }
      }
      --depth;
    });
    ASSERT_TRUE(SetTimer(w.Handle(), 1, 5));
    EXPECT_TRUE(PumpUntil([&] { return ticks >= 3; }));
    EXPECT_EQ(maxDepth, 1);
    EXPECT_LT(innerPasses, 50);
  });
}

TEST(MessageLoopWatch, FiresOnWriteAndCanRemoveItself) {
  OnFreshThread([] {
    auto& q = TMessageQueue::Current();
    Pipe p;
    int calls = 0, id = 0;
    // The lambda captures id by reference, and a callback only runs during a pass, so id is set
    // before it can be used.
    id = q.AddWatch(p.fd[0], POLLIN, [&](short revents) {
      EXPECT_TRUE(revents & POLLIN);
      ++calls;
      p.Take();
      q.RemoveWatch(id);
    });
    std::thread writer([&] {
      SleepMs(20);
      p.Put();
    });
    EXPECT_TRUE(PumpUntil([&] { return calls == 1; }));
    writer.join();
    p.Put();
    // The second byte stays unread because the watch removed itself after the first call.
    PumpFor(50);
    EXPECT_EQ(calls, 1);
  });
}

// The pipe stays readable during the callback's nested passes, which must neither call the
// callback again nor return early.
TEST(MessageLoopWatch, NestedPassDoesNotReenterRunningCallback) {
  OnFreshThread([] {
    auto& q = TMessageQueue::Current();
    Pipe p;
    int depth = 0, maxDepth = 0, calls = 0, innerPasses = 0;
    int id = q.AddWatch(p.fd[0], POLLIN, [&](short) {
      ++calls;
      maxDepth = std::max(maxDepth, ++depth);
      // Still readable: a nested pass must neither call us nor stop waiting.
      const uint64_t end = GetTickCount64() + 100;
      while (GetTickCount64() < end) {
        q.ProcessMessages(20);
        ++innerPasses;
      }
      p.Take();
      --depth;
    });
    p.Put();
    EXPECT_TRUE(PumpUntil([&] { return calls == 1; }));
    EXPECT_EQ(maxDepth, 1);
    EXPECT_LT(innerPasses, 50);
    q.RemoveWatch(id);
  });
}

// The first callback's nested pass serves the second pipe; the outer pass must not then call the
// second callback again from events it gathered before the nested pass.
TEST(MessageLoopWatch, NestedPassLeavesNoStaleEventsForTheOuterOne) {
  OnFreshThread([] {
    auto& q = TMessageQueue::Current();
    Pipe first, second;
    // Non-blocking, so a stale second call reads nothing and is counted instead of hanging.
    ASSERT_EQ(::fcntl(second.fd[0], F_SETFL, O_NONBLOCK), 0);
    int secondCalls = 0, emptyReads = 0;
    int a = q.AddWatch(first.fd[0], POLLIN, [&](short) {
      first.Take();
      q.ProcessMessages(0);  // serves the second pipe
    });
    int b = q.AddWatch(second.fd[0], POLLIN, [&](short) {
      ++secondCalls;
      char c;
      if (::read(second.fd[0], &c, 1) != 1) ++emptyReads;
    });
    first.Put();
    second.Put();
    q.ProcessMessages(0);
    EXPECT_EQ(secondCalls, 1);
    EXPECT_EQ(emptyReads, 0);
    q.RemoveWatch(a);
    q.RemoveWatch(b);
  });
}

// A new TTimer is enabled with a 1000 ms interval; intervals of zero or below never fire, and
// OnTimer is passed the timer itself.
TEST(TimerComponent, DefaultsAndNonPositiveIntervalsNeverFire) {
  OnFreshThread([] {
    TTimer t;
    EXPECT_STREQ(t.ClassName(), "TTimer");
    EXPECT_TRUE(t.Enabled());
    EXPECT_EQ(t.Interval(), 1000);
    int ticks = 0;
    t.OnTimer = [&](TObject* s) {
      EXPECT_EQ(s, &t);
      ++ticks;
    };
    t.SetInterval(0);
    PumpFor(60);
    t.SetInterval(-5);
    PumpFor(60);
    EXPECT_EQ(ticks, 0);
  });
}

// Shortening the interval from 5000 ms to 20 ms takes effect without first waiting out the old
// period.
TEST(TimerComponent, IntervalChangeTakesEffect) {
  OnFreshThread([] {
    TTimer t;
    int ticks = 0;
    t.OnTimer = [&](TObject*) { ++ticks; };
    t.SetInterval(5000);
    PumpFor(30);
    t.SetInterval(20);
    EXPECT_TRUE(PumpUntil([&] { return ticks >= 3; }));
  });
}

// Disabling drops a tick that is already overdue but not yet delivered; disabling inside OnTimer
// stops the timer after that one tick, where 10 ms over 150 ms would otherwise give many.
TEST(TimerComponent, DisableOnOwnerDropsDueTickAndStopsAtOnce) {
  OnFreshThread([] {
    TTimer t;
    int ticks = 0;
    t.SetInterval(10);
    t.OnTimer = [&](TObject*) { ++ticks; };
    SleepMs(40);  // a tick is overdue, not yet dispatched
    t.SetEnabled(false);
    PumpFor(60);
    EXPECT_EQ(ticks, 0);

    t.OnTimer = [&](TObject*) {
      ++ticks;
      t.SetEnabled(false);
    };
    t.SetEnabled(true);
    PumpFor(150);
    EXPECT_EQ(ticks, 1);
  });
}

TEST(TimerComponent, DisableFromOtherThreadLeavesAtMostOneInFlight) {
  OnFreshThread([] {
    TTimer t;
    // Atomics, because the other thread reads started and the owner reads afterDisable.
    std::atomic<int> started{0}, afterDisable{-1};
    std::atomic<bool> done{false};
    t.SetInterval(1);
    t.OnTimer = [&](TObject*) {
      ++started;
      SleepMs(1);
    };
    std::thread other([&] {
      for (int i = 0; i < 10; ++i) {
        SleepMs(10);
        // Even values of i disable and odd ones enable, so the toggling ends enabled at i = 9
        // before the final disable.
        t.SetEnabled(i % 2 == 1);
      }
      t.SetEnabled(false);
      afterDisable = started.load();
      done = true;
    });
    PumpUntil([&] { return done.load(); }, 1500);
    PumpFor(100);
    other.join();
    ASSERT_GE(afterDisable.load(), 1);
    // After the final disable from the other thread, at most one OnTimer call that was already in
    // flight may still start.
    EXPECT_LE(started.load() - afterDisable.load(), 1);
  });
}

// Enabling from another thread must wake a Run that is blocked with nothing due; the watchdog
// quits with 99 after about 1.5 s, so a failure shows as a wrong code instead of a hang.
TEST(TimerComponent, EnableFromOtherThreadWakesBlockedRun) {
  OnFreshThread([] {
    auto& q = TMessageQueue::Current();
    TTimer t;
    t.SetEnabled(false);
    t.SetInterval(20);
    t.OnTimer = [&](TObject*) { q.Quit(1); };
    std::thread enabler([&] {
      SleepMs(30);
      t.SetEnabled(true);
    });
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 150 && !finished; ++i) SleepMs(10);
      if (!finished) q.Quit(99);
    });
    EXPECT_EQ(q.Run(), 1);
    finished = true;
    enabler.join();
    watchdog.join();
  });
}

// Disabling and enabling again 100 ms into a 200 ms period restarts it, so the first tick comes at
// least about 200 ms after the restart, not about 100 ms after; 195 leaves a little slack.
TEST(TimerComponent, ReenableRestartsThePeriod) {
  OnFreshThread([] {
    TTimer t;
    uint64_t firedAt = 0;
    t.OnTimer = [&](TObject*) {
      if (!firedAt) firedAt = GetTickCount64();
    };
    t.SetInterval(200);
    SleepMs(100);
    t.SetEnabled(false);
    t.SetEnabled(true);
    const uint64_t restarted = GetTickCount64();
    EXPECT_TRUE(PumpUntil([&] { return firedAt != 0; }));
    EXPECT_GE(firedAt - restarted, 195u);
  });
}

// The timer destroys itself inside OnTimer, and a 5 ms interval over 80 ms would otherwise fire
// many more times.
TEST(TimerComponent, DestroyedInsideOnTimerNeverFiresAgain) {
  OnFreshThread([] {
    int ticks = 0;
    auto t = std::make_unique<TTimer>();
    t->SetInterval(5);
    t->OnTimer = [&](TObject*) {
      ++ticks;
      t.reset();
    };
    PumpFor(80);
    EXPECT_EQ(ticks, 1);
  });
}

// A watch that posts to a window of its own thread (the socket reactor does
// so for every event) has the message handled in the same pass, with nothing
// left to wake the queue for; an item still waiting from earlier in the pass
// keeps its place ahead of it.
TEST(MessageLoopWatch, WhatAWatchPostsRunsInTheSamePassBehindOlderItems) {
  // In the first half, the watch's message is delivered in the same pass with nothing left behind.
  // In the second half, the task posted before the pass runs in it, while both its message 1 and
  // the watch's message 2 wait for the next pass, with 1 ahead of 2.
  OnFreshThread([] {
    auto& q = TMessageQueue::Current();
    std::vector<int> order;
    TMessageWindow w([&](TMessage& m) { order.push_back(static_cast<int>(m.WParam)); });
    Pipe p;
    bool postTaskFirst = false;
    q.AddWatch(p.fd[0], POLLIN, [&](short) {
      p.Take();
      EXPECT_TRUE(PostMessage(w.Handle(), WM_USER, 2, 0));
    });
    auto wakeReadable = [&] {
      pollfd f{q.WakeFd(), POLLIN, 0};
      return ::poll(&f, 1, 0) == 1;
    };

    p.Put();
    EXPECT_TRUE(q.ProcessMessages(1000));
    EXPECT_EQ(order, std::vector<int>{2});
    EXPECT_FALSE(wakeReadable());
    EXPECT_EQ(q.NextTimeout(), -1);

    // A task posted during the pass waits for the next one; the watch's
    // message waits behind it.
    order.clear();
    q.Post([&] {
      postTaskFirst = true;
      EXPECT_TRUE(PostMessage(w.Handle(), WM_USER, 1, 0));
    });
    p.Put();
    EXPECT_TRUE(q.ProcessMessages(0));
    EXPECT_TRUE(postTaskFirst);
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(wakeReadable());
    EXPECT_TRUE(q.ProcessMessages(0));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
  });
}
