// The SMTP file store on a temporary folder: names, file contents, unsafe
// account names, failed writes and the binding to its server.
#include "SmtpTestClient.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

using smtptest::Files;
using smtptest::ReadFile;

namespace {

// The flush calls and renames the store makes, in order, each with the
// inode it went to; named afterwards by the final name of that inode.
struct TCallLog {
  static inline std::vector<std::pair<std::string, ino_t>> Calls;
  static void Add(const char* AKind, int AFd) {
    struct stat st {};
    ::fstat(AFd, &st);
    Calls.emplace_back(AKind, st.st_ino);
  }
  static int Fsync(int AFd) {
    Add("fsync", AFd);
    return ::fsync(AFd);
  }
  static int SyncFileRange(int AFd, off_t AOffset, off_t ACount, unsigned AFlags) {
    constexpr unsigned kWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    Add(AFlags == kWait ? "writeout" : AFlags == SYNC_FILE_RANGE_WRITE ? "start" : "other", AFd);
    return ::sync_file_range(AFd, AOffset, ACount, AFlags);
  }
  static int Rename(int AFromDir, const char* AFrom, int AToDir, const char* ATo) {
    struct stat st {};
    ::fstatat(AFromDir, AFrom, &st, AT_SYMLINK_NOFOLLOW);
    Calls.emplace_back("name", st.st_ino);
    return ::renameat2(AFromDir, AFrom, AToDir, ATo, RENAME_NOREPLACE);
  }
  static constexpr plat::TSyncCalls kCalls{Fsync, SyncFileRange};

  explicit TCallLog(plat::TFlushPlan APlan) {
    Calls.clear();
    plat::SetFlushPlanForTesting(APlan);
    plat::SetSyncCallsForTesting(&kCalls);
    SetRenameNoReplaceForTesting(Rename);
  }
  ~TCallLog() {
    SetRenameNoReplaceForTesting(nullptr);
    plat::SetSyncCallsForTesting(nullptr);
    plat::SetFlushPlanForTesting(std::nullopt);
  }
  // "kind NAME" with the extension of the file in AFolder holding that
  // inode ("MSG", "ENV"), or "folder" for AFolder itself.
  static std::vector<std::string> Named(const std::string& AFolder) {
    std::map<ino_t, std::string> names;
    struct stat st {};
    if (::stat(AFolder.c_str(), &st) == 0) names[st.st_ino] = "folder";
    for (const std::string& file : Files(AFolder))
      if (::stat((AFolder + file).c_str(), &st) == 0) names[st.st_ino] = file.substr(file.rfind('.') + 1);
    std::vector<std::string> out;
    for (const auto& [kind, inode] : Calls) out.push_back(kind + " " + (names.count(inode) ? names[inode] : "?"));
    return out;
  }
};

class SmtpFileHandler : public smtptest::SmtpStoreTest {
 protected:
  void SetUp() override {
    SmtpStoreTest::SetUp();
    Message.Add("Subject: s");
    Message.Add("");
    Message.Add("8bit \xC3\xA4 and .dot");
  }
  std::string Box(const std::string& AFolder) const { return Dir.Dir() + "MailBox/" + AFolder + "/"; }

  const std::string Text = "Subject: s\r\n\r\n8bit \xC3\xA4 and .dot\r\n";
};

}  // namespace

TEST_F(SmtpFileHandler, NamesFollowTheCounterAndNeverReplaceAFile) {
  EXPECT_EQ(Store.GetUniqueFileName(Dir.Dir()), Dir.Dir() + "MAIL00000002");
  EXPECT_EQ(Store.Counter(), 2);
  ASSERT_EQ(Deliver("bob@example.test"), mdOk);
  EXPECT_EQ(ReadFile(Box("bob@example.test") + "MAIL00000003.MSG"), Text);
  // A lost counter file: the numbers come round again.
  Store.SetCounter(2);
  ASSERT_EQ(Deliver("bob@example.test"), mdOk);
  Store.SetCounter(2);
  ASSERT_EQ(Deliver("bob@example.test"), mdOk);
  EXPECT_EQ(Files(Box("bob@example.test")),
            (std::vector<std::string>{"MAIL00000003.MSG", "MAIL000000030.MSG", "MAIL000000031.MSG"}));
  // A dangling link at the next name counts as taken: neither replaced nor followed.
  std::filesystem::create_symlink(Dir.Dir() + "nowhere", Box("bob@example.test") + "MAIL00000004.MSG");
  Store.SetCounter(3);
  ASSERT_EQ(Deliver("bob@example.test"), mdOk);
  EXPECT_TRUE(std::filesystem::is_symlink(Box("bob@example.test") + "MAIL00000004.MSG"));
  EXPECT_FALSE(std::filesystem::exists(Dir.Dir() + "nowhere"));
  EXPECT_EQ(ReadFile(Box("bob@example.test") + "MAIL000000040.MSG"), Text);
  Store.SetCounter(999999999);
  ASSERT_EQ(Deliver("bob@example.test"), mdOk);
  EXPECT_EQ(Files(Box("bob@example.test")).back(), "MAIL1000000000.MSG");
  EXPECT_EQ(Files(Box("bob@example.test")).size(), 6u);  // no temporary file left
}

TEST_F(SmtpFileHandler, RelayPairOfTheNullSender) {
  TStringList recipients;
  recipients.Add("carol@remote.test");
  recipients.Add("carol@remote.test");  // duplicates are kept
  TqvSmtpMailDataAction action = mdOk;
  Store.QueueRelayMessage(nullptr, nullptr, "", recipients, Message, action);
  ASSERT_EQ(action, mdOk);
  EXPECT_EQ(Files(Dir.Dir() + "Relay"), (std::vector<std::string>{"MAIL00000002.ENV", "MAIL00000002.MSG"}));
  EXPECT_EQ(ReadFile(Dir.Dir() + "Relay/MAIL00000002.ENV"), "\r\ncarol@remote.test\r\ncarol@remote.test\r\n");
  EXPECT_EQ(ReadFile(Dir.Dir() + "Relay/MAIL00000002.MSG"), Text);
}

TEST_F(SmtpFileHandler, TheRelayHearsOfAPairOnlyOnceItIsInPlace) {
  std::vector<std::string> seen;
  Store.OnRelayQueued = [&](TObject*) { seen.push_back(ReadFile(Dir.Dir() + "Relay/MAIL00000002.ENV")); };
  TStringList recipients;
  recipients.Add("carol@remote.test");
  TqvSmtpMailDataAction action = mdOk;
  Store.QueueRelayMessage(nullptr, nullptr, "a@example.test", recipients, Message, action);
  ASSERT_EQ(action, mdOk);
  EXPECT_EQ(seen, (std::vector<std::string>{"a@example.test\r\ncarol@remote.test\r\n"}));
  // A pair that could not be queued is not announced.
  Store.SetRelayDir(Dir.Dir() + "Relay/MAIL00000002.MSG/sub");
  Store.QueueRelayMessage(nullptr, nullptr, "a@example.test", recipients, Message, action);
  EXPECT_EQ(action, mdProcessingError);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SmtpFileHandler, UnsafeAccountNamesGetNoFolder) {
  const std::vector<std::string> unsafe = {"", ".", "..", "../alice", "a/b", "a\\b", std::string("a\0b", 3), "x\ty"};
  for (const std::string& name : unsafe)
    EXPECT_EQ(Deliver(name), mdProcessingError) << name;
  EXPECT_TRUE(Files(Dir.Dir()).empty());
  // A name in the local code page (936) becomes a UTF-8 folder.
  ASSERT_EQ(Deliver("\xD6\xD0@example.test"), mdOk);
  EXPECT_EQ(Files(Dir.Dir() + "MailBox"), std::vector<std::string>{"\xE4\xB8\xAD@example.test"});
}

TEST_F(SmtpFileHandler, FailedWriteLeavesNoPartialFile) {
  std::string reported;
  Store.OnStoreError = [&](TObject*, const std::exception& E) { reported = E.what(); };
  ASSERT_EQ(Deliver("bob@example.test"), mdOk);
  for (int i = 0; i < 20000; ++i) Message.Add("a line long enough to pass the file size limit quickly");
  TqvSmtpMailDataAction action = mdOk;
  TqvSmtpMailDataAction relayAction = mdOk;
  {
    const testsupport::FileSizeLimit limit(100000);
    action = Deliver("bob@example.test");
    TStringList recipients;
    recipients.Add("carol@remote.test");
    Store.QueueRelayMessage(nullptr, nullptr, "a@x.test", recipients, Message, relayAction);
  }
  EXPECT_EQ(action, mdProcessingError);
  EXPECT_EQ(relayAction, mdProcessingError);
  EXPECT_NE(reported.find("Cannot write file"), std::string::npos) << reported;
  EXPECT_EQ(Files(Box("bob@example.test")), std::vector<std::string>{"MAIL00000002.MSG"});
  EXPECT_TRUE(Files(Dir.Dir() + "Relay").empty());
}

TEST_F(SmtpFileHandler, BindingFollowsTheServer) {
  auto first = std::make_unique<TqvSmtpServer>();
  auto second = std::make_unique<TqvSmtpServer>();
  Store.SetServer(first.get());
  EXPECT_TRUE(first->OnMessageDelivered && first->OnMessageRelayed);
  Store.SetServer(second.get());
  EXPECT_FALSE(first->OnMessageDelivered || first->OnMessageRelayed);
  EXPECT_TRUE(second->OnMessageDelivered && second->OnMessageRelayed);
  second.reset();
  EXPECT_EQ(Store.Server(), nullptr);
  Store.SetServer(nullptr);
  {
    TqvSmtpFileHandler other;
    other.SetServer(first.get());
    EXPECT_TRUE(first->OnMessageDelivered);
  }
  // The store that went away unbound itself.
  EXPECT_FALSE(first->OnMessageDelivered);
}

// Both ways to make a stored message and its names survive a power loss:
// the flush of each file before its name and of the folder after, and,
// where the journal commits in order, one flush of the file named last
// after every file's data was written out and waited for.
TEST_F(SmtpFileHandler, OneFlushAfterTheNamesWhereTheJournalCommitsInOrder) {
  TStringList recipients;
  recipients.Add("carol@remote.test");
  TqvSmtpMailDataAction action = mdOk;
  // The folders are made first, with flushes of their own.
  ASSERT_EQ(Deliver("bob@example.test"), mdOk);
  Store.QueueRelayMessage(nullptr, nullptr, "a@x.test", recipients, Message, action);
  ASSERT_EQ(action, mdOk);
  const std::string relay = Dir.Dir() + "Relay/";
  struct TWay {
    plat::TFlushPlan Plan;
    std::vector<std::string> Local;
    std::vector<std::string> Pair;
  };
  const std::vector<TWay> ways{
      {plat::TFlushPlan::kEachFile,
       {"fsync MSG", "name MSG", "fsync folder"},
       {"start ENV", "fsync MSG", "fsync ENV", "name MSG", "name ENV", "fsync folder"}},
      {plat::TFlushPlan::kLastFile,
       {"writeout MSG", "name MSG", "fsync MSG"},
       {"start ENV", "writeout MSG", "writeout ENV", "name MSG", "name ENV", "fsync ENV"}},
  };
  auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const auto open = descriptors();
  int number = 4;  // 2 and 3 went above
  for (const TWay& way : ways) {
    const std::string name = "MAIL0000000" + std::to_string(number);
    {
      const TCallLog log(way.Plan);
      ASSERT_EQ(Deliver("bob@example.test"), mdOk);
      EXPECT_EQ(TCallLog::Named(Box("bob@example.test")), way.Local) << static_cast<int>(way.Plan);
    }
    EXPECT_EQ(ReadFile(Box("bob@example.test") + name + ".MSG"), Text);
    {
      const TCallLog log(way.Plan);
      Store.QueueRelayMessage(nullptr, nullptr, "a@x.test", recipients, Message, action);
      ASSERT_EQ(action, mdOk);
      EXPECT_EQ(TCallLog::Named(relay), way.Pair) << static_cast<int>(way.Plan);
    }
    EXPECT_EQ(ReadFile(relay + "MAIL0000000" + std::to_string(number + 1) + ".MSG"), Text);
    EXPECT_EQ(ReadFile(relay + "MAIL0000000" + std::to_string(number + 1) + ".ENV"),
              "a@x.test\r\ncarol@remote.test\r\n");
    number += 2;
  }
  // Nothing staged is left, and no descriptor stays open.
  EXPECT_EQ(Files(relay).size(), 6u);
  EXPECT_EQ(Files(Box("bob@example.test")).size(), 3u);
  EXPECT_EQ(descriptors(), open);
}
