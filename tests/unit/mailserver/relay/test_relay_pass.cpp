// The relay pass over a real queue folder, with scripted receivers and the
// pass's clock in the test's hands: what is sent, removed, kept and copied
// to the bad-mail folder, what the log says, that no pair blocks the others,
// that a failed pair is never lost nor sent twice, and that a stop ends a
// pass waiting on a dead peer or a silent name server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "DnsTestSupport.h"
#include "RelayTestSupport.h"
#include "TestSupport.h"
#include "VxMailTexts.h"
#include "dmVxMailServersU.h"
#include "qvLogger.h"
#include "qvRelayPass.h"

namespace fs = std::filesystem;
using testsupport::TPeerConn;
using testsupport::TScriptedPeer;

namespace {

using testsupport::CountOf;
using testsupport::ReadFileBytes;

// A pass over a queue and a bad-mail folder of its own, its relay set up as
// the service's, its lines kept as the log writes them, its clock standing
// still until Advance.
struct Queue {
  std::string folder, queue, bad;
  TComponent owner;
  TqvSmtpRelay relay;
  std::unique_ptr<TqvRelayPass> pass;
  TqvRelayPass::THost host;

  explicit Queue(int APort) {
    char tmpl[] = "/tmp/vxrqXXXXXX";
    folder = std::string(mkdtemp(tmpl)) + "/";
    queue = folder + "queue/";
    bad = folder + "bad/";
    fs::create_directories(queue);
    fs::create_directories(bad);
    SetUpServiceRelay(relay,
                      [this](const TObject* ASender, const std::string& AText) { Write(ASender, 2, AText, nullptr); });
    relay.SetPort(APort);
    relay.SetTimeOut(20000);
    // Every domain's exchanger is the scripted receiver.
    relay.OnResolveMX = [](TObject*, const std::string&, TStrings& AList, bool& AHandled) {
      AList.Add("127.0.0.1");
      AHandled = true;
    };
    pass =
        std::make_unique<TqvRelayPass>(relay, &owner, RelayPassTexts(),
                                       [this](const TObject* ASender, int ALevel, const std::string& AText,
                                              const std::exception* AError) { Write(ASender, ALevel, AText, AError); });
    // One delivery slot: the scripted receiver answers connections in turn;
    // a pass ends as soon as it has nothing left.
    pass->SlotCount = 1;
    pass->LingerMs = 0;
    pass->Clock = [this] {
      std::scoped_lock lock(FLock);
      return FNow;
    };
    // No wake-ups, no interval: a pass lists the queue once.
    host.Wait = [](int) { return true; };
    host.Woken = [] { return false; };
    host.IntervalMs = [] { return 0; };
  }
  ~Queue() {
    pass.reset();
    fs::remove_all(folder);
  }
  // Each pass in a test is due at once; a second wait is long.
  void NoWait() { pass->RetryWaitSeconds = {0, 3600}; }
  void Pass() { pass->Run(TqvRelayQueue(queue, bad), host); }
  void Advance(std::chrono::seconds ABy) {
    std::scoped_lock lock(FLock);
    FNow += ABy;
  }
  void Put(const std::string& AName, const std::string& AEnvelope, const char* AMessage = "Subject: t\r\n\r\nhi\r\n") {
    std::ofstream(queue + AName + ".ENV", std::ios::binary) << AEnvelope;
    if (AMessage) std::ofstream(queue + AName + ".MSG", std::ios::binary) << AMessage;
  }
  std::string Log() {
    std::scoped_lock lock(FLock);
    return FLog;
  }

 private:
  void Write(const TObject* ASender, int ALevel, const std::string& AText, const std::exception* AError) {
    const std::string line = FormatLogEntry("13-12-2026:00-00-00-000", 0, ASender, ALevel, AError, AText);
    std::scoped_lock lock(FLock);
    FLog += line;
  }
  std::mutex FLock;
  std::string FLog;
  std::chrono::steady_clock::time_point FNow{std::chrono::hours(1)};
};

// Set once, from any thread; waited for with a bound.
class TEvent {
 public:
  void Set() {
    std::scoped_lock lock(FLock);
    FSet = true;
    FChanged.notify_all();
  }
  bool Wait(int AMs = 10000) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(AMs), [this] { return FSet; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FSet = false;
};

// Reads what the relay sends until it closes the session (or is silent).
void ReadToTheEnd(TPeerConn& c) {
  while (!c.Line().empty()) {
  }
}

// While it lives, nothing can be made, renamed or removed in the folder,
// not even by root, as on a full disk; On is false where the file system
// has no immutable flag.
class TFrozenFolder {
 public:
  explicit TFrozenFolder(const std::string& APath) : FPath(APath) { On = Set(true); }
  ~TFrozenFolder() {
    if (On) (void)Set(false);
  }
  bool On = false;

 private:
  bool Set(bool AOn) {
    const int fd = ::open(FPath.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = AOn ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  std::string FPath;
};

}  // namespace

TEST(RelayPass, OnePassHandlesEveryPairOnItsOwn) {
  TScriptedPeer peer(
      {testsupport::SmtpReceiver(), testsupport::SmtpReceiver({{"reject@one.test", "550 5.1.1 No such user"}})});
  Queue q(peer.Port);
  // One scripted session per pair.
  q.relay.KeepSessions = false;
  q.Put("MAIL00000001", "alice@example.com\r\nbob@one.test\r\n", nullptr);  // message file missing
  q.Put("MAIL00000002", "alice@example.com\r\nbob@one.test\r\n");
  q.Put("MAIL00000003", "alice@example.com\r\nreject@one.test\r\n");
  q.Put("MAIL00000004", "alice@example.com\r\n");  // sender only
  q.Pass();
  peer.Wait();

  // The broken pair is passed over, not in the way of the ones after it.
  EXPECT_TRUE(fs::exists(q.queue + "MAIL00000001.ENV"));
  EXPECT_FALSE(fs::exists(q.queue + "MAIL00000002.ENV"));
  EXPECT_FALSE(fs::exists(q.queue + "MAIL00000002.MSG"));
  EXPECT_NE(peer.Received(0).find("hi\r\n.\r\nQUIT\r\n"), std::string::npos);
  // The refused one went to the bad-mail folder, whole.
  EXPECT_FALSE(fs::exists(q.queue + "MAIL00000003.ENV"));
  EXPECT_EQ(ReadFileBytes(q.bad + "MAIL00000003.ENV"), "alice@example.com\r\nreject@one.test\r\n");
  EXPECT_EQ(ReadFileBytes(q.bad + "MAIL00000003.MSG"), "Subject: t\r\n\r\nhi\r\n");
  EXPECT_TRUE(fs::exists(q.queue + "MAIL00000004.ENV"));

  const std::string log = q.Log();
  const std::string line = std::string(vxtext::kDeliveryError).substr(0, 10);
  EXPECT_EQ(CountOf(log, line), 2u);
  EXPECT_NE(log.find(std::string("550, ") + "\xb4\xed\xce\xf3 = 550, \xd0\xc5\xcf\xa2 = 550 5.1.1 No such user, " +
                     q.queue + "MAIL00000003.ENV "),
            std::string::npos);
  EXPECT_EQ(CountOf(log, vxtext::kCopySucceeded), 2u);
  EXPECT_NE(log.find(std::string(vxtext::kRelaySendCommand) + "MAIL FROM: <alice@example.com>"), std::string::npos);
  EXPECT_NE(log.find(std::string(vxtext::kRelayReceiveResponse) + "250 2.0.0 Ok: queued"), std::string::npos);
  // The opening and closing pass lines, and the one pair that failed to load.
  EXPECT_EQ(CountOf(log, vxtext::kProcessQueue), 3u);
}

TEST(RelayPass, AMessageReadAheadThatFailsFailsItsPairAloneAndTheSessionGoesOn) {
  // Three pairs to one domain: the second's message is read while the first
  // waits for its reply, and it is gone.
  TScriptedPeer peer({testsupport::SmtpReceiver()});
  Queue q(peer.Port);
  q.Put("MAIL00000301", "alice@example.com\r\nb@one.test\r\n");
  q.Put("MAIL00000302", "alice@example.com\r\nc@one.test\r\n", nullptr);
  q.Put("MAIL00000303", "alice@example.com\r\nd@one.test\r\n");
  q.Pass();
  peer.Wait();

  EXPECT_FALSE(fs::exists(q.queue + "MAIL00000301.ENV"));
  EXPECT_EQ(ReadFileBytes(q.queue + "MAIL00000302.ENV"), "alice@example.com\r\nc@one.test\r\n");
  EXPECT_FALSE(fs::exists(q.queue + "MAIL00000303.ENV"));
  const std::string got = peer.Received(0);
  EXPECT_EQ(CountOf(got, "EHLO"), 1u);
  EXPECT_EQ(CountOf(got, "\r\n.\r\n"), 2u);
  EXPECT_EQ(CountOf(got, "RCPT TO: <c@one.test>"), 0u);
  // The opening and closing lines, and the one pair whose message was gone.
  const std::string log = q.Log();
  EXPECT_EQ(CountOf(log, vxtext::kProcessQueue), 3u);
  EXPECT_NE(log.find("MAIL00000302.MSG"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(q.bad));
}

TEST(RelayPass, FailedPairIsNeverLostNorSentTwice) {
  // In name order: 5 (refused), 6 (two domains, both take it), 11 (refused).
  TScriptedPeer peer({testsupport::SmtpReceiver({{"x@one.test", "550 no"}}), testsupport::SmtpReceiver(),
                      testsupport::SmtpReceiver(), testsupport::SmtpReceiver({{"x@one.test", "550 no"}})});
  Queue q(peer.Port);
  // The envelope's name is taken in the bad-mail folder already, and so is
  // the other pair's message name.
  std::ofstream(q.bad + "MAIL00000005.ENV") << "old\r\n";
  std::ofstream(q.bad + "MAIL00000011.MSG") << "old message\r\n";
  q.Put("MAIL00000005", "a@example.com\r\nx@one.test\r\n");
  q.Put("MAIL00000011", "a@example.com\r\nx@one.test\r\n");
  // A handler fault after both domains took the message.
  q.relay.OnRelayMessage = [](TObject*, const std::string& ADomain, TStrings&, TqvSmtpRelayStatus&) {
    if (ADomain == "three.test") throw std::runtime_error("handler fault");
  };
  q.Put("MAIL00000006", "a@example.com\r\ny@two.test\r\nz@three.test\r\n");
  q.Pass();

  // Both files of each failed pair under one free name, the old ones kept.
  const std::string log = q.Log();
  EXPECT_EQ(log.find(vxtext::kCopyFailed), std::string::npos);
  EXPECT_EQ(ReadFileBytes(q.bad + "MAIL00000005.ENV"), "old\r\n");
  EXPECT_FALSE(fs::exists(q.bad + "MAIL00000005.MSG"));
  EXPECT_EQ(ReadFileBytes(q.bad + "MAIL000000050.ENV"), "a@example.com\r\nx@one.test\r\n");
  EXPECT_TRUE(fs::exists(q.bad + "MAIL000000050.MSG"));
  EXPECT_EQ(ReadFileBytes(q.bad + "MAIL00000011.MSG"), "old message\r\n");
  EXPECT_FALSE(fs::exists(q.bad + "MAIL00000011.ENV"));
  EXPECT_EQ(ReadFileBytes(q.bad + "MAIL000000110.ENV"), "a@example.com\r\nx@one.test\r\n");
  EXPECT_EQ(ReadFileBytes(q.bad + "MAIL000000110.MSG"), "Subject: t\r\n\r\nhi\r\n");
  // The log says where each file went.
  const std::string savedAs = std::string(vxtext::kCopySucceeded) + " " + vxtext::kSavedAs + q.bad;
  EXPECT_NE(
      log.find(q.queue + "MAIL00000005.ENV " + "\xb8\xb4\xd6\xc6\xb5\xbd\xb4\xed\xce\xf3\xce\xc4\xbc\xfe\xbc\xd0 - " +
               savedAs + "MAIL000000050.ENV"),
      std::string::npos);
  EXPECT_NE(log.find(savedAs + "MAIL000000110.MSG"), std::string::npos);
  // Delivered everywhere: neither failed nor queued, whatever the handler did.
  EXPECT_FALSE(fs::exists(q.bad + "MAIL00000006.ENV"));
  EXPECT_TRUE(fs::is_empty(q.queue));

  // A second pass finds nothing to send again.
  q.Pass();
  EXPECT_TRUE(peer.Received(4).empty());
}

TEST(RelayPass, TemporaryFailureIsTriedAgainAfterItsWaitAndSentOnce) {
  // one.test greylists every recipient once; two.test takes everything.
  auto seen = std::make_shared<std::set<std::string>>();
  auto grey = [seen](const std::string& ARecipient) {
    if (ARecipient.find("@one.test") == std::string::npos || !seen->insert(ARecipient).second) return std::string();
    return std::string("451 4.7.1 Greylisted, try again later");
  };
  TScriptedPeer peer(
      {testsupport::SmtpReceiver(grey), testsupport::SmtpReceiver(grey), testsupport::SmtpReceiver(grey)});
  Queue q(peer.Port);
  q.NoWait();
  q.Put("MAIL00000020", "a@example.com\r\nbob@one.test\r\ncarol@two.test\r\n");
  q.Pass();
  peer.WaitForAccepted();

  // two.test has it; only bob is still owed, and nothing is in Bad.
  EXPECT_EQ(ReadFileBytes(q.queue + "MAIL00000020.ENV"), "a@example.com\r\nbob@one.test\r\n");
  EXPECT_TRUE(fs::exists(q.queue + "MAIL00000020.MSG"));
  EXPECT_TRUE(fs::is_empty(q.bad));
  const std::string log = q.Log();
  EXPECT_EQ(CountOf(log, vxtext::kDeliveryError), 0u);
  EXPECT_NE(log.find(std::string(vxtext::kRecipientDeferred) + "bob@one.test" + vxtext::kCodeField + "451"),
            std::string::npos);
  EXPECT_NE(log.find(std::string(vxtext::kRetryLater) + q.queue + "MAIL00000020.ENV" + vxtext::kRecipientsField + "1" +
                     vxtext::kWaitField + "0"),
            std::string::npos);

  q.Pass();
  peer.WaitForAccepted();
  EXPECT_TRUE(fs::is_empty(q.queue));
  EXPECT_TRUE(fs::is_empty(q.bad));
  const std::string all = peer.Received(0) + peer.Received(1) + peer.Received(2);
  EXPECT_EQ(CountOf(all, "RCPT TO: <carol@two.test>"), 1u);
  EXPECT_EQ(CountOf(all, "RCPT TO: <bob@one.test>"), 2u);
  EXPECT_EQ(CountOf(all, "\r\n.\r\n"), 2u);
}

TEST(RelayPass, WaitsGrowAndAnOldPairIsGivenUpAtItsNextFailure) {
  auto always = [](const std::string&) { return std::string("421 4.3.2 Try later"); };
  TScriptedPeer peer({testsupport::SmtpReceiver(always), testsupport::SmtpReceiver(always),
                      testsupport::SmtpReceiver(always), testsupport::SmtpReceiver(always),
                      testsupport::SmtpReceiver(always)});
  Queue q(peer.Port);
  q.NoWait();
  q.pass->GiveUpSeconds = 600;
  q.Put("MAIL00000030", "a@example.com\r\nbob@one.test\r\n");
  q.Put("MAIL00000031", "a@example.com\r\ncarol@one.test\r\n");
  q.Pass();
  EXPECT_TRUE(fs::is_empty(q.bad));
  // 31 was queued long ago (its message file's time) and fails again: to Bad.
  fs::last_write_time(q.queue + "MAIL00000031.MSG", fs::file_time_type::clock::now() - std::chrono::minutes(11));
  q.Pass();
  EXPECT_FALSE(fs::exists(q.queue + "MAIL00000031.ENV"));
  EXPECT_EQ(ReadFileBytes(q.bad + "MAIL00000031.ENV"), "a@example.com\r\ncarol@one.test\r\n");
  EXPECT_EQ(ReadFileBytes(q.bad + "MAIL00000031.MSG"), "Subject: t\r\n\r\nhi\r\n");
  const std::string log = q.Log();
  EXPECT_EQ(CountOf(log, std::string(vxtext::kDeliveryError).substr(0, 10)), 2u);
  EXPECT_NE(log.find(std::string("421") + vxtext::kErrorField + "421" + vxtext::kInfoField + "421 4.3.2 Try later, " +
                     q.queue + "MAIL00000031.ENV "),
            std::string::npos);
  EXPECT_NE(log.find(std::string(vxtext::kGivenUp) + q.queue + "MAIL00000031.ENV"), std::string::npos);

  // 30's second wait is an hour: a pass a second before it tries nothing
  // and says nothing.
  q.Advance(std::chrono::seconds(3599));
  q.Pass();
  peer.WaitForAccepted();
  EXPECT_EQ(q.Log(), log);
  EXPECT_TRUE(peer.Received(4).empty());
  EXPECT_TRUE(fs::exists(q.queue + "MAIL00000030.ENV"));
}

TEST(RelayPass, OnlyRefusedRecipientsGoToBadAndAStuckPairIsLoggedOnce) {
  TScriptedPeer peer(
      {testsupport::SmtpReceiver({{"x@one.test", "550 5.1.1 No such user"}}), testsupport::SmtpReceiver()});
  Queue q(peer.Port);
  q.Put("MAIL00000040", "a@example.com\r\nok@one.test\r\nx@one.test\r\nnodomain\r\n");
  q.Put("MAIL00000041", "a@example.com\r\nb@one.test\r\n", nullptr);  // message file missing
  q.Put("MAIL00000042", "a@example.com\r\n");                         // sender only
  q.Pass();
  peer.WaitForAccepted();

  EXPECT_EQ(ReadFileBytes(q.bad + "MAIL00000040.ENV"), "a@example.com\r\nx@one.test\r\nnodomain\r\n");
  EXPECT_FALSE(fs::exists(q.queue + "MAIL00000040.ENV"));
  EXPECT_EQ(CountOf(peer.Received(0), "RCPT TO:"), 2u);
  EXPECT_NE(peer.Received(0).find("RCPT TO: <x@one.test>\r\nDATA\r\n"), std::string::npos);
  const std::string first = q.Log();
  EXPECT_NE(first.find(std::string(vxtext::kRecipientRefused) + "x@one.test" + vxtext::kCodeField + "550"),
            std::string::npos);
  EXPECT_NE(first.find(std::string(vxtext::kRecipientRefused) + "nodomain"), std::string::npos);
  EXPECT_NE(first.find(std::string(vxtext::kNoRecipients) + q.queue + "MAIL00000042.ENV"), std::string::npos);

  // Unchanged, the two stuck pairs are passed over in silence.
  q.Pass();
  EXPECT_EQ(q.Log(), first);
  // Its message file turns up: it is met again.
  std::ofstream(q.queue + "MAIL00000041.MSG") << "Subject: t\r\n\r\nhi\r\n";
  q.Pass();
  EXPECT_NE(q.Log(), first);
  EXPECT_TRUE(fs::exists(q.queue + "MAIL00000042.ENV"));
}

TEST(RelayPass, PeerTextReachesTheLogWithItsControlBytesShown) {
  const std::string refusal = "550-5.1.1 \x1b[31mred\x1b[0m first\r\n550 5.1.1 second\x07 line";
  TScriptedPeer peer(testsupport::SmtpReceiver([&](const std::string&) { return refusal; }, 0,
                                               "220-mx.test \x1b]0;title\x07\r\n220 ESMTP\r\n"));
  Queue q(peer.Port);
  q.Put("MAIL00000050", "a@example.com\r\nx@one.test\r\n");
  q.Pass();
  peer.Wait();

  const std::string log = q.Log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x07'), std::string::npos);
  const std::string shown = "550-5.1.1 \\x1B[31mred\\x1B[0m first\\x0D\\x0A550 5.1.1 second\\x07 line";
  EXPECT_NE(log.find(std::string(vxtext::kRelayReceiveResponse) + "220-mx.test \\x1B]0;title\\x07\\x0D\\x0A220 ESMTP"),
            std::string::npos);
  EXPECT_NE(log.find(std::string(vxtext::kRecipientRefused) + "x@one.test" + vxtext::kCodeField + "550" +
                     vxtext::kInfoField + shown),
            std::string::npos);
  EXPECT_EQ(CountOf(log, shown + ", " + q.queue), 2u);
  // No line of the log starts with the peer's second line.
  EXPECT_EQ(log.find("\n550 5.1.1 second"), std::string::npos);
}

TEST(RelayPass, ADeadDomainCostsOneTryPerPass) {
  std::atomic<int> connections{0};
  auto hangUp = [&](TPeerConn&) { ++connections; };
  TScriptedPeer peer({hangUp, hangUp, hangUp});
  Queue q(peer.Port);
  q.NoWait();
  q.Put("MAIL00000060", "a@example.com\r\nb@dead.test\r\n");
  q.Put("MAIL00000061", "a@example.com\r\nc@dead.test\r\n");
  q.Pass();
  peer.WaitForAccepted();
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(CountOf(q.Log(), std::string(vxtext::kDomainDeferred) + "dead.test"), 2u);
  EXPECT_TRUE(fs::exists(q.queue + "MAIL00000061.ENV"));
  EXPECT_TRUE(fs::is_empty(q.bad));
  // The next pass tries it once more.
  q.Pass();
  peer.WaitForAccepted();
  EXPECT_EQ(connections, 2);
}

TEST(RelayPass, AStopAfterADeliveryKeepsOnlyWhatIsOwed) {
  TEvent greeted;
  std::string duringSecond;
  const std::string envelope = "/MAIL00000070.ENV";
  std::string queueFolder;
  TScriptedPeer peer({testsupport::SmtpReceiver(), [&](TPeerConn& c) {
                        // What a crash now would leave; then greets and never answers EHLO.
                        duringSecond = ReadFileBytes(queueFolder + envelope);
                        c.Send("220 mx.test ESMTP\r\n");
                        greeted.Set();
                        ReadToTheEnd(c);
                      }});
  Queue q(peer.Port);
  // One scripted session per domain.
  q.relay.KeepSessions = false;
  queueFolder = q.queue;
  q.Put("MAIL00000070", "a@example.com\r\nb@one.test\r\nc@two.test\r\n");
  std::thread stopper([&] {
    (void)greeted.Wait();
    q.pass->RequestStop();
  });
  q.Pass();
  stopper.join();

  EXPECT_EQ(ReadFileBytes(q.queue + "MAIL00000070.ENV"), "a@example.com\r\nc@two.test\r\n");
  // Rewritten as soon as one.test took it, before two.test was tried.
  EXPECT_EQ(duringSecond, "a@example.com\r\nc@two.test\r\n");
  EXPECT_TRUE(fs::exists(q.queue + "MAIL00000070.MSG"));
  EXPECT_TRUE(fs::is_empty(q.bad));
}

TEST(RelayPass, APassSendsItsPairsOverOneSessionThatEndsWithThePass) {
  TScriptedPeer peer(
      {testsupport::SmtpReceiver({{"reject@one.test", "550 5.1.1 No such user"}}), testsupport::SmtpReceiver()});
  Queue q(peer.Port);
  q.Put("MAIL00000081", "alice@example.com\r\nbob@one.test\r\n");
  q.Put("MAIL00000082", "alice@example.com\r\nreject@one.test\r\n");
  q.Put("MAIL00000083", "alice@example.com\r\ncarol@two.test\r\n");
  q.Pass();
  // The pass is over: its session has been closed.
  EXPECT_FALSE(q.relay.Active());
  q.Put("MAIL00000084", "alice@example.com\r\ndave@one.test\r\n");
  q.Pass();
  peer.Wait();

  const std::string first = peer.Received(0);
  EXPECT_EQ(CountOf(first, "EHLO"), 1u);
  EXPECT_EQ(CountOf(first, "RSET\r\nMAIL FROM: <alice@example.com>\r\n"), 2u);
  EXPECT_EQ(CountOf(first, "\r\n.\r\n"), 2u);
  EXPECT_EQ(first.substr(first.size() - 6), "QUIT\r\n");
  EXPECT_EQ(CountOf(peer.Received(1), "RCPT TO: <dave@one.test>"), 1u);
  EXPECT_EQ(CountOf(peer.Received(1), "RSET"), 0u);
  for (const char* name : {"MAIL00000081", "MAIL00000082", "MAIL00000083", "MAIL00000084"})
    EXPECT_FALSE(fs::exists(q.queue + name + ".ENV")) << name;
  EXPECT_EQ(ReadFileBytes(q.bad + "MAIL00000082.ENV"), "alice@example.com\r\nreject@one.test\r\n");
  // Every command and reply of a pass, the kept session's QUIT and 221
  // included, stands between the pass's opening and closing lines.
  const std::string log = q.Log();
  const std::string quit = std::string(vxtext::kRelaySendCommand) + "QUIT";
  const std::string bye = std::string(vxtext::kRelayReceiveResponse) + "221";
  const std::string closing = std::string(" < ") + vxtext::kProcessQueue;
  ASSERT_EQ(CountOf(log, quit), 2u);
  ASSERT_EQ(CountOf(log, closing), 2u);
  EXPECT_LT(log.find(bye), log.find(closing));
  EXPECT_LT(log.rfind(bye), log.rfind(closing));
  EXPECT_GT(log.rfind(quit), log.find(closing));
}

TEST(RelayPass, EachPairsGroupGoesOutWithTheEndOfThePairBeforeIt) {
  // Answers the first message's end only once the next group's DATA has
  // come: a pass that does not send it then stalls.
  TScriptedPeer peer(testsupport::EndAnsweredWithTheNextGroup());
  Queue q(peer.Port);
  q.Put("MAIL00000095", "alice@example.com\r\na@one.test\r\n");
  q.Put("MAIL00000096", "alice@example.com\r\nb@one.test\r\n");
  q.Put("MAIL00000097", "alice@example.com\r\nc@one.test\r\n");
  q.Pass();
  peer.Wait();

  for (const char* name : {"MAIL00000095", "MAIL00000096", "MAIL00000097"})
    EXPECT_FALSE(fs::exists(q.queue + name + ".ENV")) << name;
  const std::string got = peer.Received(0);
  EXPECT_EQ(CountOf(got, "\r\n.\r\n"), 3u);
  EXPECT_EQ(CountOf(got, "\r\n.\r\nRSET\r\nMAIL FROM: <alice@example.com>\r\n"), 2u);
  // Each pair's lines stay together in the log.
  const std::string log = q.Log();
  const size_t firstEnd = log.find(std::string(vxtext::kRelayReceiveResponse) + "250 2.0.0 Ok: queued");
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_GT(log.find(std::string(vxtext::kRelaySendCommand) + "RCPT TO: <b@one.test>"), firstEnd);
  EXPECT_TRUE(fs::is_empty(q.bad));
}

TEST(RelayPass, StopEndsAPassWaitingOnADeadPeer) {
  TEvent greeted;
  TScriptedPeer peer([&](TPeerConn& c) {
    // Greets, then never answers EHLO.
    c.Send("220 mx.test ESMTP\r\n");
    greeted.Set();
    ReadToTheEnd(c);
  });
  Queue q(peer.Port);
  q.Put("MAIL00000007", "a@example.com\r\nb@one.test\r\n");
  q.Put("MAIL00000008", "a@example.com\r\nc@one.test\r\n");
  std::thread stopper([&] {
    (void)greeted.Wait();
    q.pass->RequestStop();
  });
  const auto start = std::chrono::steady_clock::now();
  q.Pass();
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();

  EXPECT_LT(took, std::chrono::seconds(10));
  // Both pairs stay as they were, and no new pass starts.
  EXPECT_TRUE(fs::exists(q.queue + "MAIL00000007.ENV"));
  EXPECT_TRUE(fs::exists(q.queue + "MAIL00000008.ENV"));
  EXPECT_TRUE(fs::is_empty(q.bad));
  const std::string before = q.Log();
  q.Pass();
  EXPECT_EQ(q.Log(), before);
}

TEST(RelayPass, AStopLetsAMessageWhoseEndIsOutHaveItsReply) {
  TEvent ended, stopped;
  TScriptedPeer peer([&](TPeerConn& c) {
    c.Send("220 mx.test ESMTP\r\n");
    for (std::string line; !(line = c.Line()).empty();) {
      if (line == "QUIT\r\n") return c.Send("221 Bye\r\n");
      if (line != "DATA\r\n") {
        c.Send("250 Ok\r\n");
        continue;
      }
      c.Send("354 go ahead\r\n");
      while (c.Line() != ".\r\n" && c.Received.size() < 100000) {
      }
      // Scans the message while the pass is told to stop.
      ended.Set();
      (void)stopped.Wait();
      c.Send("250 2.0.0 Ok: queued\r\n");
    }
  });
  Queue q(peer.Port);
  q.Put("MAIL00000010", "a@example.com\r\nb@one.test\r\n");
  q.Put("MAIL00000011", "a@example.com\r\nc@one.test\r\n");
  std::thread stopper([&] {
    (void)ended.Wait();
    q.pass->RequestStop();
    stopped.Set();
  });
  q.Pass();
  stopper.join();
  peer.Wait();

  // The receiver has the first: it left the queue. The second waits whole.
  EXPECT_FALSE(fs::exists(q.queue + "MAIL00000010.ENV"));
  EXPECT_EQ(ReadFileBytes(q.queue + "MAIL00000011.ENV"), "a@example.com\r\nc@one.test\r\n");
  EXPECT_EQ(CountOf(peer.Received(0), "\r\n.\r\n"), 1u);
  EXPECT_NE(q.Log().find(std::string(vxtext::kRelayReceiveResponse) + "250 2.0.0 Ok: queued"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(q.bad));
}

TEST(RelayPass, TheLogNamesADomainThatDoesNotExistAndAnExchangerThatFailed) {
  TScriptedPeer peer({testsupport::SmtpReceiver()});
  testsupport::TFakeDnsServer dns([](const std::string& q) -> std::vector<testsupport::TDnsDatagram> {
    if (testsupport::QueryName(q) == "backup.test")
      return {{testsupport::DnsReply(q, [](TqvDnsMessage& r) {
        testsupport::AddMX(r, "backup.test", 10, "127.0.0.5");  // nothing listens there
        testsupport::AddMX(r, "backup.test", 20, "127.0.0.1");
      })}};
    return {{testsupport::DnsReply(q, nullptr, 3)}};
  });
  Queue q(peer.Port);
  TqvSmtpRelay& relay = q.relay;
  relay.OnResolveMX = nullptr;
  relay.SetDnsServer("127.0.0.1");
  relay.Dns().SetPort(dns.Port());
  q.Put("MAIL00000120", "a@example.com\r\nx@nosuch.test\r\n");
  q.Put("MAIL00000121", "a@example.com\r\ny@backup.test\r\n");
  q.Pass();
  peer.Wait();

  EXPECT_TRUE(fs::is_empty(q.queue));
  EXPECT_TRUE(fs::exists(q.bad + "MAIL00000120.ENV"));
  const std::string log = q.Log();
  EXPECT_NE(log.find(std::string(vxtext::kDomainFailed) + "nosuch.test" + vxtext::kCodeField + "0" +
                     vxtext::kErrorField + "3" + vxtext::kInfoField),
            std::string::npos);
  EXPECT_NE(log.find(std::string(vxtext::kExchangerFailed) + "127.0.0.5" + vxtext::kDomainField + "backup.test" +
                     vxtext::kCodeField + "0" + vxtext::kErrorField),
            std::string::npos);
}

TEST(RelayPass, StopEndsAPassWaitingOnASilentNameServer) {
  TEvent asked;
  testsupport::TFakeDnsServer dns([&](const std::string&) {
    asked.Set();
    return std::vector<testsupport::TDnsDatagram>{};
  });
  Queue q(25);
  TqvSmtpRelay& relay = q.relay;
  relay.OnResolveMX = nullptr;
  relay.SetDnsServer("127.0.0.1");
  relay.Dns().SetPort(dns.Port());
  relay.Dns().SetTimeOut(30000);
  q.Put("MAIL00000009", "a@example.com\r\nb@one.test\r\n");
  // Stops once the look-up is under way.
  std::thread stopper([&] {
    (void)asked.Wait();
    q.pass->RequestStop();
  });
  const auto start = std::chrono::steady_clock::now();
  q.Pass();
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();

  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(dns.Queries().size(), 1u);
  // The pair stays queued for the next start, whole.
  EXPECT_EQ(ReadFileBytes(q.queue + "MAIL00000009.ENV"), "a@example.com\r\nb@one.test\r\n");
  EXPECT_TRUE(fs::exists(q.queue + "MAIL00000009.MSG"));
  EXPECT_TRUE(fs::is_empty(q.bad));
}

TEST(RelayPass, AnEnvelopeThatCannotBeRewrittenIsTriedAgainAndNoOneGetsASecondCopy) {
  auto seen = std::make_shared<std::set<std::string>>();
  auto replies = [seen](const std::string& ARecipient) -> std::string {
    if (ARecipient == "refuse@one.test") return "550 5.1.1 No such user";
    if (ARecipient == "defer@one.test" && seen->insert(ARecipient).second) return "451 4.7.1 Greylisted";
    return "";
  };
  TScriptedPeer peer({testsupport::SmtpReceiver(replies), testsupport::SmtpReceiver(replies)});
  Queue q(peer.Port);
  q.pass->RetryWaitSeconds = {0};
  const std::string envelope = "a@example.com\r\nok@one.test\r\nrefuse@one.test\r\ndefer@one.test\r\n";
  q.Put("MAIL00000100", envelope);
  {
    TFrozenFolder full(q.queue);
    if (!full.On) GTEST_SKIP() << "no immutable flag on this file system";
    q.Pass();
    // The envelope is as it was, and the log says so; the refused one is filed.
    EXPECT_EQ(ReadFileBytes(q.queue + "MAIL00000100.ENV"), envelope);
    EXPECT_NE(q.Log().find(std::string(vxtext::kRewriteFailed) + q.queue + "MAIL00000100.ENV"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(q.bad + "MAIL00000100.ENV"), "a@example.com\r\nrefuse@one.test\r\n");
    // Due again: only the one still owed goes, and the pair cannot leave yet.
    q.Pass();
    EXPECT_TRUE(fs::exists(q.queue + "MAIL00000100.ENV"));
  }
  // Room again: nothing is sent, and the pair leaves.
  q.Pass();
  peer.Wait();

  EXPECT_TRUE(fs::is_empty(q.queue));
  EXPECT_EQ(std::distance(fs::directory_iterator(q.bad), fs::directory_iterator()), 2);
  const std::string all = peer.Received(0) + peer.Received(1);
  EXPECT_EQ(CountOf(all, "RCPT TO: <ok@one.test>"), 1u);
  EXPECT_EQ(CountOf(all, "RCPT TO: <refuse@one.test>"), 1u);
  EXPECT_EQ(CountOf(all, "RCPT TO: <defer@one.test>"), 2u);
  EXPECT_EQ(CountOf(all, "\r\n.\r\n"), 2u);
  EXPECT_GE(CountOf(q.Log(), vxtext::kRewriteFailed), 2u);
}

TEST(RelayPass, ASlowDomainHoldsUpOnlyItsOwnSlot) {
  // fast.test's receiver counts the recipients it is given; slow.test's
  // says nothing until fast.test has both, or 5 s have passed.
  std::mutex lock;
  std::condition_variable counted;
  int fastRcpts = 0;
  std::atomic<bool> fastFirst{false};
  TScriptedPeer slow([&](TPeerConn& c) {
    std::unique_lock held(lock);
    fastFirst = counted.wait_for(held, std::chrono::seconds(5), [&] { return fastRcpts == 2; });
    held.unlock();
    c.Send("421 4.3.2 Busy, try later\r\n");
  });
  TScriptedPeer fast({testsupport::SmtpReceiver([&](const std::string&) {
                       std::scoped_lock held(lock);
                       ++fastRcpts;
                       counted.notify_all();
                       return std::string();
                     })},
                     "127.0.0.2", slow.Port);
  Queue q(slow.Port);
  q.pass->SlotCount = 2;
  q.relay.OnResolveMX = [](TObject*, const std::string& ADomain, TStrings& AList, bool& AHandled) {
    AList.Add(ADomain == "slow.test" ? "127.0.0.1" : "127.0.0.2");
    AHandled = true;
  };
  q.Put("MAIL00000200", "a@example.com\r\nb@slow.test\r\n");
  q.Put("MAIL00000201", "a@example.com\r\nc@fast.test\r\n");
  q.Put("MAIL00000202", "a@example.com\r\nd@fast.test\r\n");
  q.Pass();
  slow.Wait();
  fast.Wait();

  EXPECT_TRUE(fastFirst) << "fast.test waited for slow.test";
  EXPECT_TRUE(fs::exists(q.queue + "MAIL00000200.ENV"));
  EXPECT_FALSE(fs::exists(q.queue + "MAIL00000201.ENV"));
  EXPECT_FALSE(fs::exists(q.queue + "MAIL00000202.ENV"));
  // One domain, one slot: both messages over one session, in order.
  const std::string got = fast.Received(0);
  EXPECT_EQ(CountOf(got, "EHLO"), 1u);
  EXPECT_LT(got.find("RCPT TO: <c@fast.test>"), got.find("RCPT TO: <d@fast.test>"));
  EXPECT_EQ(CountOf(got, "\r\n.\r\n"), 2u);
  // Every line of the pass stands between its opening and closing lines.
  const std::string log = q.Log();
  EXPECT_GT(log.find(std::string(" < ") + vxtext::kProcessQueue), log.rfind(vxtext::kRelayReceiveResponse));
}
