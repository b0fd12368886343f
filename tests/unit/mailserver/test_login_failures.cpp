// Failed logins of the three protocol servers: the failure's reply waits for
// the server's delay while only its connection is held (the commands behind
// it wait too, other sessions are answered meanwhile, no worker sleeps), the
// third failure on a connection closes it after its reply, every failure is
// reported with the connection, and a guard's wait holds the connection
// instead of a worker.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NtlmTestClient.h"
#include "SessionDriver.h"
#include "TestSockets.h"
#include "TestSupport.h"
#include "qvEncoder.h"
#include "qvImap4Server.h"
#include "qvPop3Server.h"
#include "qvSmtpServer.h"

namespace {

using testsupport::AddAccount;
using testsupport::TMemorySession;

std::string B64(const std::string& AText) { return TqvEncoder::EncodeTextToLine(AText, cmBase64); }

// One protocol: its server, the bytes that bring a fresh session to the
// failing command, that command, its refusal, and a command after it with
// the reply it gets.
struct TProtocol {
  const char* Name;
  std::function<std::unique_ptr<TqvTcpCommandServer>()> Make;
  std::string Setup;
  std::string Fail;
  std::string FailReply;
  std::string Next;
  std::string NextReply;
  std::string FailCommand;  // as OnLoginFailure names it
  std::string Prompt = "";   // what the failing exchange answers at once
};

std::vector<TProtocol> Protocols() {
  return {
      {"POP3",
       [] {
         auto s = std::make_unique<TqvPop3Server>();
         AddAccount(*s, "bob@example.test", "secret");
         return s;
       },
       "USER bob@example.test\r\n", "PASS wrong\r\n", "-ERR incorrect password or account name\r\n",
       "USER bob@example.test\r\n", "+OK please send the PASS\r\n", "PASS"},
      {"IMAP4",
       [] {
         auto s = std::make_unique<TqvImap4Server>();
         AddAccount(*s, "bob@example.test", "secret");
         return s;
       },
       "", "a1 LOGIN bob@example.test wrong\r\n", "a1 NO LOGIN failed\r\n", "a2 NOOP\r\n", "a2 OK NOOP completed\r\n",
       "LOGIN"},
      {"SMTP",
       [] {
         auto s = std::make_unique<TqvSmtpServer>();
         AddAccount(*s, "bob@example.test", "secret");
         s->SetHostName("mx.test");
         return s;
       },
       "EHLO c.test\r\n", "AUTH LOGIN " + B64("bob@example.test") + "\r\n" + B64("wrong") + "\r\n",
       "535 Authentication failed\r\n", "NOOP\r\n", "250 OK\r\n", "AUTH", "334 UGFzc3dvcmQ6\r\n"},
  };
}

class LoginFailureTest : public ::testing::Test {
 protected:
  // bob's POP3 server, on the test's clock.
  LoginFailureTest() {
    AddAccount(Pop3, "bob@example.test", "secret");
    Pop3.SetTickSource([this] { return Now; });
  }
  // Past the greeting of a session whose held replies wait for
  // ReleaseDueHolds, a wrong PASS sent: only USER's prompt is back yet.
  static void SendWrongPass(TMemorySession& s) {
    s.SetKeepHolds(true);
    (void)s.TakeOutput();
    s.Send("USER bob@example.test\r\nPASS wrong\r\n");
    EXPECT_EQ(s.TakeOutput(), "+OK please send the PASS\r\n");
  }

  uint32_t Now = 1000;
  TqvPop3Server Pop3;
};

}  // namespace

TEST_F(LoginFailureTest, EachProtocolHoldsTheReplyAndWhatFollowsAndClosesAtTheThird) {
  for (const TProtocol& p : Protocols()) {
    SCOPED_TRACE(p.Name);
    std::unique_ptr<TqvTcpCommandServer> server = p.Make();
    server->SetTickSource([this] { return Now; });
    std::vector<std::string> failures;
    server->OnLoginFailure = [&failures](TObject*, TqvCommandConnection* c, const std::string& cmd,
                                         const std::string& user) {
      failures.push_back(c->PeerIP() + " " + cmd + " " + user);
    };
    {
      TMemorySession s(*server, "192.0.2.7");
      s.SetKeepHolds(true);
      (void)s.TakeOutput();
      s.Send(p.Setup);
      (void)s.TakeOutput();
      for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        // The failure and a command pipelined behind it: nothing before the delay.
        s.Send(p.Fail + p.Next);
        EXPECT_EQ(s.TakeOutput(), p.Prompt);
        TMemorySession other(*server);
        EXPECT_NE(other.TakeOutput(), "") << "another session is greeted meanwhile";
        Now += qvLoginFailureDelayMs - 1;
        s.ReleaseDueHolds();
        EXPECT_EQ(s.TakeOutput(), "");
        Now += 1;
        s.ReleaseDueHolds();
        if (n < 3) {
          EXPECT_EQ(s.TakeOutput(), p.FailReply + p.NextReply);
          EXPECT_FALSE(s.Closed());
        } else {
          // The third failure's reply goes, then the connection closes
          // without running what followed.
          EXPECT_EQ(s.TakeOutput(), p.FailReply);
          EXPECT_TRUE(s.Closed());
        }
        if (n < 3 && std::string(p.Name) == "POP3") s.Send("USER bob@example.test\r\n");
        (void)s.TakeOutput();
      }
    }
    const std::string one = std::string("192.0.2.7 ") + p.FailCommand + " bob@example.test";
    EXPECT_EQ(failures, std::vector<std::string>({one, one, one}));
  }
}

TEST_F(LoginFailureTest, SuccessAfterAFailureIsAnsweredAtOnceAndLimitsAreSettable) {
  TqvPop3Server& server = Pop3;
  {
    TMemorySession s(server);
    SendWrongPass(s);
    Now += qvLoginFailureDelayMs;
    s.ReleaseDueHolds();
    EXPECT_EQ(s.TakeOutput(), "-ERR incorrect password or account name\r\n");
    s.Send("USER bob@example.test\r\nPASS secret\r\n");
    EXPECT_EQ(s.TakeOutput(), "+OK please send the PASS\r\n+OK 0 messages (0 octets)\r\n");
  }
  // No delay and no limit: every failure is answered at once, none closes.
  server.SetLoginFailureDelay(0);
  server.SetMaxLoginFailures(0);
  TMemorySession s(server);
  s.SetKeepHolds(true);
  (void)s.TakeOutput();
  for (int i = 0; i < 5; ++i) {
    s.Send("USER bob@example.test\r\nPASS wrong\r\n");
    EXPECT_EQ(s.TakeOutput(), "+OK please send the PASS\r\n-ERR incorrect password or account name\r\n");
  }
  EXPECT_FALSE(s.Closed());
}

TEST_F(LoginFailureTest, AGuardsWaitHoldsTheConnectionAndNeverSleeps) {
  TqvPop3Server& server = Pop3;
  TqvServerGuard guard;
  std::vector<uint32_t> slept;
  guard.SetSleeper([&slept](uint32_t ms) { slept.push_back(ms); });
  guard.LoginDelay().SetIsRandom(false);
  guard.LoginDelay().SetIncrement(5000);  // the first failure waits 5000 ms
  server.SetGuard(&guard);
  TMemorySession s(server);
  SendWrongPass(s);
  // The guard's longer wait, not the server's own.
  Now += qvLoginFailureDelayMs;
  s.ReleaseDueHolds();
  EXPECT_EQ(s.TakeOutput(), "");
  Now += 5000 - qvLoginFailureDelayMs;
  s.ReleaseDueHolds();
  EXPECT_EQ(s.TakeOutput(), "-ERR incorrect password or account name\r\n");
  EXPECT_TRUE(slept.empty()) << "the guard slept on the thread that ran the login";
  server.SetGuard(nullptr);
}

// An NTLM answer the server refuses is answered "aborted", as before, but
// counts and waits as a failed login: NTLM is no way around the delay.
TEST_F(LoginFailureTest, RefusedNtlmAnswerWaitsAndCountsAsAFailure) {
  TqvPop3Server& server = Pop3;
  int failures = 0;
  server.OnLoginFailure = [&failures](TObject*, TqvCommandConnection*, const std::string& cmd, const std::string&) {
    EXPECT_EQ(cmd, "AUTH");
    ++failures;
  };
  testsupport::TLineClient c(server);
  c.Memory()->SetKeepHolds(true);
  c.Line();
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(c.Cmd("AUTH NTLM"), "+ OK");
    EXPECT_EQ(testsupport::NtlmExchange(c, "bob@example.test", "wrong"), "");
    Now += qvLoginFailureDelayMs;
    c.Memory()->ReleaseDueHolds();
    EXPECT_EQ(c.Line(), "-ERR authentication aborted");
  }
  EXPECT_TRUE(c.Memory()->Closed());
  EXPECT_EQ(failures, 3);
}

// Over loopback with two workers: while two connections' failures are held, a
// third connection is answered. Workers sleeping through the waits would
// answer it only after the failures. The holds end by the server's tick
// source, which the test moves.
TEST_F(LoginFailureTest, HeldFailuresTakeNoWorkerFromOtherSessions) {
  for (bool useGuard : {false, true}) {
    SCOPED_TRACE(useGuard ? "guard's wait" : "server's delay");
    std::atomic<uint32_t> now{1000};
    TqvPop3Server server;
    AddAccount(server, "bob@example.test", "secret");
    server.SetLocalBinding("127.0.0.1");
    server.SetMinThreadCount(2);
    server.SetMaxThreadCount(2);
    server.SetTickSource([&now] { return now.load(); });
    TqvServerGuard guard;
    guard.SetTickSource([&now] { return now.load(); });
    if (useGuard) {
      server.SetLoginFailureDelay(0);
      guard.LoginDelay().SetIsRandom(false);
      guard.LoginDelay().SetIncrement(800);
      server.SetGuard(&guard);
    } else {
      server.SetLoginFailureDelay(800);
    }
    testsupport::StartOnFreePort(server);
    std::vector<std::unique_ptr<testsupport::TLineClient>> failing;
    for (int i = 0; i < 2; ++i) {
      failing.push_back(std::make_unique<testsupport::TLineClient>(server.BoundPort()));
      failing.back()->Line();
      EXPECT_EQ(failing.back()->Cmd("USER bob@example.test"), "+OK please send the PASS");
    }
    testsupport::TLineClient other(server.BoundPort());
    other.Line();
    auto heldCount = [&server] {
      int held = 0;
      for (int i = 0; i < server.GetConnectionCount(); ++i)
        if (TqvUserConnectionPtr c = server.GetConnection(i)) held += c->Held();
      return held;
    };
    for (auto& c : failing) c->Send("PASS wrong\r\n");
    ASSERT_TRUE(testsupport::PollUntil([&] { return heldCount() == 2; }));
    EXPECT_EQ(other.Cmd("USER bob@example.test"), "+OK please send the PASS");
    for (auto& c : failing) {
      pollfd p{c->FSocket, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "a failure was answered before the other session";
    }
    // Not before the wait is over.
    now += 799;
    server.ReleaseDueHolds();
    EXPECT_EQ(heldCount(), 2);
    now += 5000;
    server.ReleaseDueHolds();
    for (auto& c : failing) EXPECT_EQ(c->Line(), "-ERR incorrect password or account name");
    server.Stop();
    server.SetGuard(nullptr);
  }
}

// Over loopback, many short holds one after another, each released by the
// listener's timer (some while the read item that set them is finishing):
// every reply comes, in order, and reading goes on after each.
TEST_F(LoginFailureTest, ManyShortHoldsOverLoopbackLoseNoReply) {
  TqvPop3Server server;
  AddAccount(server, "bob@example.test", "secret");
  server.SetLocalBinding("127.0.0.1");
  server.SetLoginFailureDelay(1);
  server.SetMaxLoginFailures(0);
  testsupport::StartOnFreePort(server);
  testsupport::TLineClient c(server.BoundPort());
  c.Line();
  for (int i = 0; i < 300; ++i) {
    c.Send("USER bob@example.test\r\nPASS wrong\r\n");
    ASSERT_EQ(c.ReadUntil("account name\r\n", 2000),
              "+OK please send the PASS\r\n-ERR incorrect password or account name\r\n")
        << i;
  }
  server.Stop();
}
