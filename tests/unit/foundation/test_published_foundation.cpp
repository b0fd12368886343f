// The foundation layer's published elements that were once missing or out of
// reach, called through their public headers: the hidden-window helpers of
// the general routines and the UDP client's pre-destroy hook.
#include "MessageLoop.h"
#include "qvDnsQuery.h"
#include "qvSocket.h"
#include "qvUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(PublishedFoundation, WindowsMadeAndFreedUnderTheLockOnAnyThread) {
  std::vector<uint32_t> seen;
  auto window = AllocateWindowSafe([&](plat::TMessage& AMessage) { seen.push_back(AMessage.Msg); });
  ASSERT_NE(window, nullptr);
  const plat::HWND handle = window->Handle();
  EXPECT_TRUE(plat::PostMessage(handle, plat::WM_USER + 1, 0, 0));
  plat::TMessageQueue::Current().ProcessMessages(0);
  EXPECT_EQ(seen, std::vector<uint32_t>{plat::WM_USER + 1});
  DeallocateWindowSafe(window);
  EXPECT_EQ(window, nullptr);
  EXPECT_FALSE(plat::PostMessage(handle, plat::WM_USER + 2, 0, 0));
  DeallocateWindowSafe(window);  // a null window is fine

  // Several threads at once, each with windows of its own.
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto w = AllocateWindowSafe([&](plat::TMessage&) { ++delivered; });
        (void)plat::PostMessage(w->Handle(), plat::WM_USER, 0, 0);
        plat::TMessageQueue::Current().ProcessMessages(0);
        DeallocateWindowSafe(w);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered, 200);
}

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12, destroying delete
class TCountingResolver : public TqvDnsQuery {
 public:
  explicit TCountingResolver(std::vector<std::string>& ALog) : FLog(ALog) {}

 protected:
  void BeforeDestroy() override { FLog.push_back(Connection().NetworkStream() ? "stream" : "none"); }

 private:
  std::vector<std::string>& FLog;
};
#pragma GCC diagnostic pop

}  // namespace

TEST(PublishedFoundation, UdpClientHookRunsOnceForADescendantThatDoesNotAskForIt) {
  std::vector<std::string> log;
  std::unique_ptr<TqvUdpClient> client = std::make_unique<TCountingResolver>(log);
  client.reset();
  EXPECT_EQ(log, std::vector<std::string>{"stream"});  // once, with its connection
}
