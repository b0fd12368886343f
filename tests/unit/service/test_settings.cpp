// settings.ini is shared by the console (writer) and the service (reader):
// defaults, the account sections and the counter path must read the same in
// both, and a save must not lose what the file held.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>

#include <filesystem>

#include "IniFile.h"
#include "TestSupport.h"
#include "VxMailTexts.h"
#include "dmVxMailServersU.h"

namespace fs = std::filesystem;

namespace {

// Member initializers run in declaration order, so dir must stay declared before path, which
// copies its folder name. Write and Read take names relative to that folder and move raw bytes, so
// CRLF line ends and CP936 bytes reach the file unchanged.
struct Folder {
  testsupport::TempDir dir;
  const std::string path = dir.Dir();
  void Write(const std::string& name, const std::string& text) const { testsupport::WriteFileBytes(path + name, text); }
  std::string Read(const std::string& name) const { return testsupport::ReadFileBytes(path + name); }
};

// The folder serves as the program folder, with "VxMailServers" inside it as the second argument.
// Each test gets an empty account list before any LoadSettings fills it.
struct Module {
  explicit Module(const Folder& f) : dm(f.path, f.path + "VxMailServers") {
    dm.UserAccounts = std::make_unique<TqvMailUserAccountList>();
  }
  TdmVxMailServersSettings dm;
};

// Converts CP936 bytes to UTF-8 with iconv so that expectations can be written as readable text.
// The buffer allows three output bytes per input byte plus one; a two-byte CP936 character becomes
// at most three UTF-8 bytes.
std::string FromCp936(const std::string& bytes) {
  iconv_t cd = iconv_open("UTF-8", "CP936");
  std::string out(bytes.size() * 3 + 1, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size(), outLeft = out.size();
  char* o = out.data();
  size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  // A failed conversion returns a fixed marker, so the comparison fails instead of yielding
  // partial text.
  if (r == static_cast<size_t>(-1)) return "<bad bytes>";
  // outLeft is the unused tail of the buffer. For 4 input bytes the buffer is 13 bytes; two Han
  // characters fill 6, outLeft is 7, and out shrinks to 6.
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

// With no settings.ini every value is a program default. The folders and the log file are the
// program folder's path plus a fixed name.
TEST(Settings, NoFileGivesProgramDefaults) {
  Folder f;
  Module m(f);
  m.dm.LoadSettings();
  EXPECT_EQ(m.dm.RelayInterval, "5000");
  EXPECT_EQ(m.dm.SmtpPort, "25");
  EXPECT_EQ(m.dm.Pop3Port, "110");
  EXPECT_EQ(m.dm.ImapPort, "143");
  EXPECT_EQ(m.dm.DnsServer, "127.0.0.1");
  EXPECT_EQ(m.dm.RelayDir, f.path + "RelayQueue");
  EXPECT_EQ(m.dm.BadDir, f.path + "Bad");
  EXPECT_EQ(m.dm.MailboxDir, f.path + "MailBox");
  EXPECT_EQ(m.dm.RetryWaits, "60,300,900,1800,3600");
  EXPECT_EQ(m.dm.GiveUpAge, "432000");
  EXPECT_EQ(m.dm.UserAccounts->Count(), 0);
  EXPECT_EQ(m.dm.GetLogFile(), f.path + "VxMailServers.log");
}

// Section names match in any case, since RelayInterval under [smtp] is read, and " 300 " is
// trimmed to "300". port=abc yields no port, so the default "25" stays.
TEST(Settings, FileWithMissingOrBadKeysGivesKeyDefaults) {
  Folder f;
  f.Write("settings.ini", "[smtp]\r\nport=abc\r\nRelayInterval = 300 \r\n[IMAP]\r\nPort=1143\r\n");
  Module m(f);
  m.dm.LoadSettings();
  EXPECT_EQ(m.dm.SmtpPort, "25");
  EXPECT_EQ(m.dm.RelayInterval, "300");
  EXPECT_EQ(m.dm.ImapPort, "1143");
  EXPECT_EQ(m.dm.Pop3Port, "110");
  EXPECT_EQ(m.dm.DnsServer, "");  // unlike the no-file default
  EXPECT_EQ(m.dm.MailboxDir, f.path + "MailBox");
  EXPECT_EQ(m.dm.RetryWaits, "60,300,900,1800,3600");
  EXPECT_EQ(m.dm.GiveUpAge, "432000");
}

// RetryWaits stays text and is split by ParseRetryWaits, which accepts blanks around items. In the
// loop, an empty item, a non-number, an empty list or a negative item each resets the whole list
// to its default, and GiveUpAge=-1 resets to 432000, replacing the good values of the earlier
// load.
TEST(Settings, RelayWaitsAndGiveUpAge) {
  Folder f;
  f.Write("settings.ini", "[SMTP]\r\nRetryWaits= 1, 2 ,30\r\nGiveUpAge=90\r\n");
  Module m(f);
  m.dm.LoadSettings();
  std::vector<int> waits;
  ASSERT_TRUE(ParseRetryWaits(m.dm.RetryWaits, waits));
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 30}));
  EXPECT_EQ(m.dm.GiveUpAge, "90");
  for (const char* bad : {"1,,2", "x", "", "1,-2"}) {
    f.Write("settings.ini", std::string("[SMTP]\r\nRetryWaits=") + bad + "\r\nGiveUpAge=-1\r\n");
    m.dm.LoadSettings();
    EXPECT_EQ(m.dm.RetryWaits, "60,300,900,1800,3600") << bad;
    EXPECT_EQ(m.dm.GiveUpAge, "432000");
  }
}

// Count bounds which USERn sections are read: with Count=2 only USER0 and USER1 load. DisplayName
// keeps the file's CP936 bytes as they are.
TEST(Settings, AccountSectionsAndCountClamp) {
  Folder f;
  std::string users =
      "[USER0]\r\nDisplayName=\xd5\xc5\xc8\xfd\r\nUserName=alice@example.test\r\nPassword=secret\r\n"
      "[USER1]\r\nUserName=\r\nPassword=x\r\n"
      "[USER2]\r\nUserName=carol@example.test\r\n";
  f.Write("settings.ini", "[USERS]\r\nCount=2\r\n" + users);
  Module m(f);
  m.dm.LoadSettings();
  ASSERT_EQ(m.dm.UserAccounts->Count(), 2);  // USER2 is beyond Count
  auto* a = m.dm.UserAccounts->Items(0);
  EXPECT_EQ(FromCp936(a->DisplayName()), "张三");
  EXPECT_EQ(a->Email(), "alice@example.test");
  EXPECT_EQ(m.dm.UserAccounts->Items(1)->UserName(), "");  // kept, though it can never log in

  // An empty UserName still counts as present. A missing UserName key is a problem, as a later
  // test shows.
  EXPECT_EQ(m.dm.AccountsProblem(), "");

  // A Count beyond the sections present loads what is there, and says so.
  f.Write("settings.ini", "[USERS]\r\nCount=2147483647\r\n" + users);
  // The load stops at the first absent section, USER3, instead of walking to 2147483647, so three
  // accounts load.
  m.dm.LoadSettings();
  EXPECT_EQ(m.dm.UserAccounts->Count(), 3);
  EXPECT_EQ(m.dm.AccountsProblem(), "Settings file \"" + f.path +
                                        "settings.ini\": [USERS] Count is 2147483647, but there is no [USER3] section");
  EXPECT_FALSE(m.dm.UserAccounts->CaseInsensitive());
}

// What the service may not run with: every way the account sections can fail
// to be read in full, and a server's section missing from a file with
// sections. What could be read is loaded all the same, for the console.
TEST(Settings, IncompleteAccountsOrMissingSectionsAreNamed) {
  Folder f;
  Module m(f);
  const std::string servers = "[SMTP]\r\nPort=25\r\n[POP3]\r\nPort=110\r\n[IMAP]\r\nPort=143\r\n";
  const std::string user0 = "[USER0]\r\nUserName=a@x.test\r\n";
  const std::string user1 = "[USER1]\r\nUserName=b@x.test\r\n";
  // problem is appended after the "Settings file" prefix built below. accounts is what still
  // loads, for example one for Count=-1 with USER0, and none when USER0 is missing even though
  // USER1 exists. "Count 2" has no '=', so it reads as no Count. Empty or comment-only files carry
  // no problem, but a file with any section must hold SMTP, POP3 and IMAP. With all three missing,
  // SMTP is the one named.
  const struct {
    std::string text;
    std::string problem;  // after the file's name
    int accounts;
  } cases[] = {
      {servers + "[USERS]\r\nCount=2\r\n" + user0 + user1, "", 2},
      {servers, "", 0},
      {"", "", 0},
      {"; nothing yet\r\n", "", 0},
      {servers + "[USERS]\r\nCount=two\r\n" + user0 + user1, "[USERS] Count \"two\" is not a number of accounts", 2},
      {servers + "[USERS]\r\nCount=-1\r\n" + user0, "[USERS] Count \"-1\" is not a number of accounts", 1},
      {servers + "[USERS]\r\nCount=\r\n", "[USERS] Count \"\" is not a number of accounts", 0},
      {servers + "[USERS]\r\nCount 2\r\n" + user0 + user1, "[USERS] has no Count, but [USER1] exists", 2},
      {servers + user0, "[USERS] has no Count, but [USER0] exists", 1},
      {servers + "[USERS]\r\nCount=3\r\n" + user0 + user1, "[USERS] Count is 3, but there is no [USER2] section", 2},
      {servers + "[USERS]\r\nCount=2\r\n" + user1, "[USERS] Count is 2, but there is no [USER0] section", 0},
      {servers + "[USERS]\r\nCount=2\r\n[USER0]\r\nUser=a@x.test\r\n" + user1, "[USER0] has no UserName", 1},
      {"[SMTP]\r\n[IMAP]\r\n", "no [POP3] section", 0},
      {"[USERS]\r\nCount=1\r\n" + user0, "no [SMTP] section", 1},
  };
  // One module is reloaded for every case, so each LoadSettings must replace the previous case's
  // accounts and problem.
  for (const auto& c : cases) {
    f.Write("settings.ini", c.text);
    m.dm.LoadSettings();
    const std::string expected = c.problem.empty() ? "" : "Settings file \"" + f.path + "settings.ini\": " + c.problem;
    EXPECT_EQ(m.dm.SettingsProblem(), expected) << c.text;
    EXPECT_EQ(m.dm.UserAccounts->Count(), c.accounts) << c.text;
    // Only problems that name a [USERS] or [USERn] section also set AccountsProblem. A missing
    // server section shows in SettingsProblem alone.
    EXPECT_EQ(m.dm.AccountsProblem().empty(), c.problem.find("[USER") == std::string::npos) << c.text;
  }
}

TEST(Settings, SaveWritesEveryKeyInOrderAndKeepsStaleSections) {
  Folder f;
  f.Write("settings.ini", "; mine\r\n[USERS]\r\nCount=3\r\n[USER2]\r\nUserName=old@example.test\r\n[Other]\r\nk=v\r\n");
  // The file starts group-readable, so the 0600 checked below must come from the save.
  chmod((f.path + "settings.ini").c_str(), 0640);
  Module m(f);
  m.dm.LoadSettings();
  m.dm.SmtpPort = "junk";
  m.dm.UserAccounts->Clear();
  auto* u = m.dm.UserAccounts->Add();
  u->SetDisplayName("Alice");
  u->SetUserName("alice@example.test");
  u->SetPassword("pw");
  // USER0 and USER1 are missing: only a save told that accounts may go writes.
  EXPECT_THROW(m.dm.SaveSettings(), Exception);
  // The refused save left the file as it was.
  EXPECT_EQ(f.Read("settings.ini").substr(0, 8), "; mine\r\n");
  // Passing true lets the save drop accounts. It also clears SettingsProblem.
  m.dm.SaveSettings(true);
  EXPECT_EQ(m.dm.SettingsProblem(), "");

  plat::TIniFile ini(f.path + "settings.ini");
  EXPECT_EQ(ini.ReadString("SMTP", "Port", ""), "25");  // unparseable text saves its default
  EXPECT_EQ(ini.ReadString("SMTP", "RelayDir", ""), f.path + "RelayQueue");
  EXPECT_EQ(ini.ReadString("USERS", "Count", ""), "1");
  EXPECT_EQ(ini.ReadString("USER0", "Password", ""), "pw");
  // Each account is written only with the keys the save knows, and no Email key.
  EXPECT_FALSE(ini.ValueExists("USER0", "Email"));
  // Sections the save does not write survive it, including a USER2 beyond the new Count.
  EXPECT_EQ(ini.ReadString("USER2", "UserName", ""), "old@example.test");
  EXPECT_EQ(ini.ReadString("Other", "k", ""), "v");
  std::string text = f.Read("settings.ini");
  EXPECT_TRUE(text.starts_with("; mine\r\n"));
  size_t at = 0;
  // Each key is searched from where the previous one was found, so the keys must appear in this
  // order.
  for (const char* key : {"RelayInterval=", "Port=", "DnsServer=", "RelayDir=", "BadDir=", "RetryWaits=", "GiveUpAge="}) {
    size_t p = text.find(key, at);
    ASSERT_NE(p, std::string::npos) << key;
    at = p;
  }
  struct stat st;
  stat((f.path + "settings.ini").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds passwords: the owner's alone

  // The new Count=1 keeps the stale USER2 from loading.
  m.dm.LoadSettings();
  EXPECT_EQ(m.dm.UserAccounts->Count(), 1);
}

// Loading from a missing folder falls back to defaults, but the save reports the folder as an OS
// error.
TEST(Settings, SaveIntoMissingFolderRaises) {
  TdmVxMailServersSettings dm("/nonexistent-vx/", "/nonexistent-vx/VxMailStation");
  dm.UserAccounts = std::make_unique<TqvMailUserAccountList>();
  dm.LoadSettings();
  EXPECT_THROW(dm.SaveSettings(), EOSError);
}

TEST(Settings, FoldersAndCounterPath) {
  Folder f;
  TdmVxMailServers dm(f.path, f.path + "VxMailServers");
  dm.UserAccounts = std::make_unique<TqvMailUserAccountList>();
  dm.LoadSettings();
  // GetCounterFile appends "smtp.dat" to the folder text as it stands. A folder ending in '/'
  // holds the file, and the default "MailBox" has no slash, so the file lands beside that folder.
  EXPECT_EQ(dm.GetCounterFile(), f.path + "MailBoxsmtp.dat");  // beside, not inside
  dm.MailboxDir = "/var/mail/vx/";
  EXPECT_EQ(dm.GetCounterFile(), "/var/mail/vx/smtp.dat");
  // An empty folder is its default, never the file-system root; a relative
  // one hangs off the program folder.
  dm.MailboxDir = "";
  EXPECT_EQ(dm.GetCounterFile(), f.path + "MailBoxsmtp.dat");
  dm.RelayDir = "";
  EXPECT_EQ(dm.RelayFolder(), f.path + "RelayQueue");
  dm.BadDir = "spool/bad";
  // A relative folder is joined to the program folder path.
  EXPECT_EQ(dm.BadFolder(), f.path + "spool/bad");
}

TEST(Settings, CounterSavedOnlyWhereItsFolderExists) {
  Folder f;
  TdmVxMailServers dm(f.path, f.path + "VxMailServers");
  dm.UserAccounts = std::make_unique<TqvMailUserAccountList>();
  dm.LoadSettings();
  // With no counter file the counter starts at 1.
  dm.LoadCounter();
  EXPECT_EQ(dm.qvSmtpFileHandler1->Counter(), 1);
  dm.qvSmtpFileHandler1->SetCounter(42);
  dm.SaveCounter();
  // SaveCounter writes the value as Counter under [SMTP]. Setting 1 and reloading proves
  // LoadCounter reads 42 back.
  EXPECT_EQ(plat::TIniFile(f.path + "MailBoxsmtp.dat").ReadInteger("SMTP", "Counter", 0), 42);
  dm.qvSmtpFileHandler1->SetCounter(1);
  dm.LoadCounter();
  EXPECT_EQ(dm.qvSmtpFileHandler1->Counter(), 42);

  dm.MailboxDir = f.path + "absent/";
  // The save neither creates the missing folder nor throws.
  dm.SaveCounter();
  EXPECT_FALSE(fs::exists(f.path + "absent"));
}

TEST(Settings, HostTextsAreCodePage936) {
  struct {
    const char* bytes;
    const char* utf8;
  } texts[] = {
      {vxtext::kDisplayName, "Fenwa邮件服务器"},
      {vxtext::kRelaySendCommand, "发送转发命令: "},
      {vxtext::kRelayReceiveResponse, "接收转发响应: "},
      {vxtext::kAcceptConnection, "接受连接. 主机: "},
      {vxtext::kCloseConnection, "断开连接. 主机: "},
      {vxtext::kReceiveCommand, "命令: "},
      {vxtext::kSendResponse, "转发: "},
      {vxtext::kServerError, "异常 !!!"},
      {vxtext::kServerStart, "启动服务"},
      {vxtext::kServerStop, "停止服务"},
      {vxtext::kProcessQueue, "处理队列"},
      {vxtext::kDeliveryError, "传送错误: 代码 = %d, 错误 = %d, 信息 = %s, %s 复制到错误文件夹 - %s"},
      {vxtext::kCopySucceeded, "成功"},
      {vxtext::kCopyFailed, "复制失败"},
      {vxtext::kTempFilesRemoved, "删除临时文件: "},
      {vxtext::kDescriptorLimit, "文件描述符上限: "},
      {vxtext::kCounterKeptBlock, "计数器未能保存, 计数器文件保留预留块的末尾: "},
      {vxtext::kRecipientRefused, "收件人被拒绝: "},
      {vxtext::kRecipientDeferred, "收件人暂缓: "},
      {vxtext::kDomainDeferred, "域名暂缓: "},
      {vxtext::kRetryLater, "稍后重试: "},
      {vxtext::kGivenUp, "排队时间已到: "},
      {vxtext::kNoRecipients, "信封没有收件人: "},
      {vxtext::kRewriteFailed, "信封改写失败: "},
      {vxtext::kDomainFailed, "域名投递失败: "},
      {vxtext::kExchangerFailed, "邮件交换器失败: "},
      {vxtext::kDomainField, ", 域名 = "},
      {vxtext::kCodeField, ", 代码 = "},
      {vxtext::kErrorField, ", 错误 = "},
      {vxtext::kInfoField, ", 信息 = "},
      {vxtext::kRecipientsField, ", 收件人 = "},
      {vxtext::kWaitField, ", 等待秒数 = "},
      {vxtext::kSavedAs, "另存为 "},
  };
  // Each host text holds CP936 bytes and is compared as UTF-8 through FromCp936.
  for (const auto& t : texts) EXPECT_EQ(FromCp936(t.bytes), t.utf8);
}
