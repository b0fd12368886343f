// The data module's start and stop sequences with recording components in
// the server slots: the order servers start and stop in, what a failed start
// leaves behind, and what reaches the components from settings.ini; and how
// it runs the relay pass: on its own thread when woken, ended by a stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IniFile.h"
#include "MessageLoop.h"
#include "RelayTestSupport.h"
#include "ServiceTestSupport.h"
#include "TestSupport.h"
#include "VxMailTexts.h"
#include "dmVxMailServersU.h"
#include "qvLogger.h"
#include "qvSmtpFileHandler.h"

namespace fs = std::filesystem;

namespace {

using servicetest::TFakeServer;

struct Host {
  std::string folder;
  std::vector<std::string> calls;
  std::unique_ptr<TdmVxMailServers> dm;
  TFakeServer *smtp, *pop3, *imap;

  explicit Host(const std::string& ini) {
    char tmpl[] = "/tmp/vxdmXXXXXX";
    folder = std::string(mkdtemp(tmpl)) + "/";
    std::ofstream(folder + "settings.ini", std::ios::binary) << ini;
    // The handlers log; keep that out of the build folder.
    TqvLogger::Instance()->SetLogFile(folder + "VxMailServers.log");
    dm = std::make_unique<TdmVxMailServers>(folder, folder + "VxMailServers");
    dm->UserAccounts = std::make_unique<TqvMailUserAccountList>();
    auto s = std::make_unique<TFakeServer>("smtp", calls);
    auto p = std::make_unique<TFakeServer>("pop3", calls);
    auto i = std::make_unique<TFakeServer>("imap", calls);
    smtp = s.get();
    pop3 = p.get();
    imap = i.get();
    dm->qvSmtpServer1 = std::move(s);
    dm->qvPop3Server1 = std::move(p);
    dm->qvImap4Server1 = std::move(i);
    dm->BindComponents();
  }
  ~Host() {
    dm.reset();
    fs::remove_all(folder);
  }
};

const char* kIni =
    "[SMTP]\r\nPort=2525\r\nRelayInterval=700\r\nRelayDir=queue\r\n[POP3]\r\nPort=1110\r\n[IMAP]\r\nPort=1143\r\n"
    "[USERS]\r\nCount=1\r\n[USER0]\r\nUserName=alice@example.test\r\nPassword=secret\r\n";

}  // namespace

TEST(DataModule, StartAppliesSettingsAndStartsInOrder) {
  Host h(kIni);
  h.dm->StartServers();
  EXPECT_EQ(h.calls, (std::vector<std::string>{"start smtp", "start pop3", "start imap"}));
  EXPECT_EQ(h.smtp->Port(), 2525);
  EXPECT_EQ(h.pop3->Port(), 1110);
  EXPECT_EQ(h.imap->Port(), 1143);
  EXPECT_EQ(h.dm->Timer1.Interval(), 700);
  EXPECT_TRUE(h.dm->Timer1.Enabled());
  EXPECT_TRUE(h.dm->Serving());
  EXPECT_EQ(h.dm->qvSmtpFileHandler1->RelayDir(), h.folder + "queue");
  EXPECT_TRUE(fs::is_directory(h.folder + "queue"));
  EXPECT_TRUE(fs::is_directory(h.folder + "MailBox"));
  EXPECT_TRUE(fs::is_directory(h.folder + "Bad"));

  // Each server has its own copy, matched exactly like the master list.
  ASSERT_EQ(h.pop3->FAccounts.Count(), 1);
  EXPECT_FALSE(h.pop3->FAccounts.CaseInsensitive());
  h.dm->UserAccounts->Clear();
  EXPECT_EQ(h.pop3->FAccounts.Count(), 1);

  h.calls.clear();
  h.dm->qvSmtpFileHandler1->SetCounter(9);
  h.dm->StopServers();
  EXPECT_EQ(h.calls, (std::vector<std::string>{"stop imap", "stop pop3", "stop smtp"}));
  EXPECT_FALSE(h.dm->Timer1.Enabled());
  EXPECT_EQ(plat::TIniFile(h.folder + "MailBoxsmtp.dat").ReadInteger("SMTP", "Counter", 0), 9);
}

TEST(DataModule, EachStartRereadsSettings) {
  Host h(kIni);
  h.dm->StartServers();
  h.dm->StopServers();
  // The console adds an account between two runs.
  plat::TIniFile ini(h.folder + "settings.ini");
  ini.WriteInteger("USERS", "Count", 2);
  ini.WriteString("USER1", "UserName", "bob@example.test");
  ini.UpdateFile();
  h.dm->StartServers();
  ASSERT_EQ(h.smtp->FAccounts.Count(), 2);
  EXPECT_NE(h.smtp->FAccounts.FindAccountByEmail("bob@example.test"), nullptr);
}

TEST(DataModule, FailedStartStopsWhatItStarted) {
  Host h(kIni);
  h.imap->FailStart = true;
  h.dm->qvSmtpFileHandler1->SetCounter(5);
  EXPECT_THROW(h.dm->StartServers(), Exception);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"start smtp", "start pop3", "stop pop3", "stop smtp"}));
  EXPECT_FALSE(h.smtp->Active());
  EXPECT_FALSE(h.dm->Timer1.Enabled());
  EXPECT_FALSE(h.dm->Serving());
}

TEST(DataModule, PortOutOfRangeFailsThatServersStart) {
  Host h("[SMTP]\r\nPort=70000\r\n[POP3]\r\n[IMAP]\r\n");
  TdmVxMailServers dm(h.folder, h.folder + "VxMailServers");  // with its own placeholders
  dm.UserAccounts = std::make_unique<TqvMailUserAccountList>();
  try {
    dm.StartServers();
    FAIL() << "started on port 70000";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "SMTP port 70000: Invalid port number");
  }
  EXPECT_FALSE(dm.qvSmtpServer1->Active());
  EXPECT_FALSE(dm.qvPop3Server1->Active());
}

TEST(DataModule, NonDecimalSettingStopsTheApplyStep) {
  Host h(kIni);
  h.dm->LoadSettings();
  h.dm->Pop3Port = "11O";
  EXPECT_THROW(h.dm->ApplySettings(), EConvertError);
  EXPECT_EQ(h.smtp->Port(), 2525);  // applied before the bad one
  EXPECT_EQ(h.imap->Port(), 0);
}

TEST(DataModule, StartRemovesCrashLeftoversDownTheMailboxTreeOnly) {
  Host h(kIni);
  const std::string box = h.folder + "MailBox/alice/INBOX/Sub/";
  const std::string outside = h.folder + "outside/";
  fs::create_directories(box);
  fs::create_directories(h.folder + "queue");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, h.folder + "MailBox/alice/link");
  for (const std::string& path : {h.folder + "MailBox/alice/vxtmp-a1b2c3", box + "vxtmp-d4e5f6",
                                  box + "MAIL00000001.MSG", h.folder + "queue/vxtmp-g7h8i9",
                                  outside + "vxtmp-j1k2l3"})
    std::ofstream(path, std::ios::binary) << "x";
  h.dm->StartServers();
  EXPECT_FALSE(fs::exists(h.folder + "MailBox/alice/vxtmp-a1b2c3"));
  EXPECT_FALSE(fs::exists(box + "vxtmp-d4e5f6"));
  EXPECT_FALSE(fs::exists(h.folder + "queue/vxtmp-g7h8i9"));
  // Mail stays, and a linked folder is never followed.
  EXPECT_TRUE(fs::exists(box + "MAIL00000001.MSG"));
  EXPECT_TRUE(fs::exists(outside + "vxtmp-j1k2l3"));
  h.dm->StopServers();
}

TEST(DataModule, StartSweepsQueueAndBadMailFoldersWhenTheMailboxFolderCannotBeListed) {
  Host h(kIni);
  // A file where the mailbox folder should be.
  std::ofstream(h.folder + "MailBox", std::ios::binary) << "not a folder";
  fs::create_directories(h.folder + "queue");
  fs::create_directories(h.folder + "Bad");
  for (const char* name : {"queue/vxtmp-g7h8i9", "Bad/vxtmp-m4n5p6"})
    std::ofstream(h.folder + name, std::ios::binary) << "x";
  for (const char* name : {"queue/MAIL00000001.ENV", "Bad/MAIL00000002.ENV"})
    std::ofstream(h.folder + name, std::ios::binary) << "a@x.test\r\nb@y.test\r\n";
  h.dm->StartServers();
  EXPECT_FALSE(fs::exists(h.folder + "queue/vxtmp-g7h8i9"));
  EXPECT_FALSE(fs::exists(h.folder + "Bad/vxtmp-m4n5p6"));
  EXPECT_TRUE(fs::exists(h.folder + "queue/MAIL00000001.ENV"));
  EXPECT_TRUE(fs::exists(h.folder + "Bad/MAIL00000002.ENV"));
  EXPECT_TRUE(fs::is_regular_file(h.folder + "MailBox"));
  h.dm->StopServers();
}

// A stop on a full disk cannot save the counter; the file still holds the end
// of the block in use, which is above every number used: the stop says so
// and succeeds. Had a reservation failed too, nothing vouches for the file,
// and the stop fails.
TEST(DataModule, StopOnAFullDiskKeepsTheReservedBlock) {
  Host h(kIni);
  // Padding makes the counter file larger than the size limit below, the
  // log lines smaller: only the counter's write finds the disk full.
  std::ofstream(h.folder + "MailBoxsmtp.dat", std::ios::binary)
      << "[SMTP]\r\nCounter=40\r\n[Padding]\r\nX=" << std::string(8000, 'x') << "\r\n";
  h.dm->StartServers();
  TqvSmtpFileHandler& store = *static_cast<THostedSmtpStore<TqvSmtpFileHandler>&>(*h.dm->qvSmtpFileHandler1).Store;
  EXPECT_EQ(store.NewMessageNumber(), 41);
  EXPECT_EQ(plat::TIniFile(h.folder + "MailBoxsmtp.dat").ReadInteger("SMTP", "Counter", 0), 1040);
  const std::string log = h.folder + "stop.log";
  TqvLogger::Instance()->SetLogFile(log);
  {
    const testsupport::FileSizeLimit full(4096);
    EXPECT_NO_THROW(h.dm->StopServers());
  }
  EXPECT_EQ(plat::TIniFile(h.folder + "MailBoxsmtp.dat").ReadInteger("SMTP", "Counter", 0), 1040);
  EXPECT_NE(testsupport::ReadFileBytes(log).find(std::string(vxtext::kCounterKeptBlock) + "1040 "), std::string::npos)
      << testsupport::ReadFileBytes(log);

  h.dm->StartServers();
  {
    const testsupport::FileSizeLimit full(4096);
    store.SetCounter(5000);  // a new block, which cannot be reserved
    EXPECT_EQ(store.NewMessageNumber(), 5001);
    EXPECT_THROW(h.dm->StopServers(), EOSError);
  }
  EXPECT_EQ(plat::TIniFile(h.folder + "MailBoxsmtp.dat").ReadInteger("SMTP", "Counter", 0), 1040);
}

// Junk in the account sections would start a service that refuses every
// local recipient as relay: the start stops and names the file and section.
TEST(DataModule, StartRefusesSettingsWhoseAccountsCannotAllBeRead) {
  Host h("[SMTP]\r\nPort=2525\r\n[POP3]\r\nPort=1110\r\n[IMAP]\r\nPort=1143\r\n[USERS]\r\nCount=1x\r\n"
         "[USER0]\r\nUserName=alice@example.test\r\nPassword=secret\r\n");
  try {
    h.dm->StartServers();
    FAIL() << "started";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(),
              "Settings file \"" + h.folder + "settings.ini\": [USERS] Count \"1x\" is not a number of accounts");
  }
  EXPECT_TRUE(h.calls.empty());
  EXPECT_FALSE(h.dm->Serving());
  // Mended, it starts.
  std::ofstream(h.folder + "settings.ini", std::ios::binary) << kIni;
  h.dm->StartServers();
  EXPECT_EQ(h.smtp->FAccounts.Count(), 1);
}

namespace {

// The module with its relay queue in a folder of its own and every domain's
// exchanger at APort.
struct RelayHost {
  std::string folder, queue;
  std::unique_ptr<TdmVxMailServers> dm;

  explicit RelayHost(int APort) {
    char tmpl[] = "/tmp/vxdmrXXXXXX";
    folder = std::string(mkdtemp(tmpl)) + "/";
    queue = folder + "queue/";
    fs::create_directories(queue);
    fs::create_directories(folder + "bad/");
    TqvLogger::Instance()->SetLogFile(folder + "VxMailServers.log");
    dm = std::make_unique<TdmVxMailServers>(folder, folder + "VxMailServers");
    dm->qvSmtpFileHandler1->SetRelayDir(queue);
    dm->BadDir = folder + "bad/";
    dm->RelayPass().SlotCount = 1;
    dm->RelayPass().LingerMs = 0;
    dm->qvSmtpRelay1->SetPort(APort);
    dm->qvSmtpRelay1->OnResolveMX = [](TObject*, const std::string&, TStrings& AList, bool& AHandled) {
      AList.Add("127.0.0.1");
      AHandled = true;
    };
    std::ofstream(queue + "MAIL00000091.ENV", std::ios::binary) << "alice@example.com\r\nbob@one.test\r\n";
    std::ofstream(queue + "MAIL00000091.MSG", std::ios::binary) << "Subject: t\r\n\r\nhi\r\n";
  }
  ~RelayHost() {
    dm.reset();
    fs::remove_all(folder);
  }
  // Dispatches the wake-ups posted so far on this, the module's, thread.
  static void Dispatch() { (void)plat::TMessageQueue::Current().ProcessMessages(0); }
  std::string Log() const { return testsupport::ReadFileBytes(folder + "VxMailServers.log"); }
};

}  // namespace

TEST(DataModule, AWakeUpFromAnyThreadRunsAPassOnTheModulesThread) {
  using testsupport::CountOf;
  testsupport::TScriptedPeer peer({testsupport::SmtpReceiver()});
  RelayHost q(peer.Port);
  // Not relaying (the timer is off, or on with an interval of 0): a
  // wake-up runs nothing.
  std::thread([&] { q.dm->WakeRelay(); }).join();
  RelayHost::Dispatch();
  EXPECT_TRUE(fs::exists(q.queue + "MAIL00000091.ENV"));
  q.dm->Timer1.SetInterval(0);
  q.dm->Timer1.SetEnabled(true);
  std::thread([&] { q.dm->WakeRelay(); }).join();
  RelayHost::Dispatch();
  EXPECT_TRUE(fs::exists(q.queue + "MAIL00000091.ENV"));
  q.dm->Timer1.SetEnabled(false);
  // Relaying with a long interval: the pair goes out at once.
  q.dm->Timer1.SetInterval(600000);
  q.dm->Timer1.SetEnabled(true);
  std::thread([&] {
    q.dm->WakeRelay();
    q.dm->WakeRelay();
  }).join();
  RelayHost::Dispatch();
  EXPECT_FALSE(fs::exists(q.queue + "MAIL00000091.ENV"));
  peer.Wait();
  EXPECT_EQ(CountOf(peer.Received(0), "RCPT TO: <bob@one.test>"), 1u);
  EXPECT_EQ(CountOf(q.Log(), std::string(vxtext::kProcessQueue)), 2u) << "one pass: its opening and closing lines";
}

TEST(DataModule, AStopEndsThePassInHandAndNoPassFollows) {
  std::mutex lock;
  std::condition_variable changed;
  bool greeted = false;
  testsupport::TScriptedPeer peer([&](testsupport::TPeerConn& c) {
    // Greets, then never answers EHLO; reads on until the relay hangs up.
    c.Send("220 mx.test ESMTP\r\n");
    {
      std::scoped_lock held(lock);
      greeted = true;
    }
    changed.notify_all();
    while (!c.Line().empty()) {
    }
  });
  RelayHost q(peer.Port);
  q.dm->qvSmtpRelay1->SetTimeOut(20000);
  std::thread stopper([&] {
    std::unique_lock held(lock);
    (void)changed.wait_for(held, std::chrono::seconds(10), [&] { return greeted; });
    held.unlock();
    q.dm->StopServers();
  });
  q.dm->Timer1Timer(&q.dm->Timer1);
  stopper.join();

  EXPECT_TRUE(fs::exists(q.queue + "MAIL00000091.ENV"));
  // No new pass starts, and the timer stays off.
  const std::string before = q.Log();
  q.dm->Timer1Timer(&q.dm->Timer1);
  EXPECT_EQ(q.Log(), before);
  EXPECT_FALSE(q.dm->Timer1.Enabled());
}
