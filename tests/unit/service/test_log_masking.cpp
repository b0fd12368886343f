// What the service's log shows of what clients send: credentials that come
// outside an exchange, unknown command words, and control characters.
#include <gtest/gtest.h>


#include "TestSupport.h"
#include "dmVxMailServersU.h"
#include "qvImap4Server.h"
#include "qvLogger.h"
#include "qvPop3Server.h"
#include "qvSmtpServer.h"
#include "qvTcpCommandServer.h"

namespace {

// The command line as the log shows it when AServer received it: the flags
// set as its dispatcher sets them, then the masked word, a blank and the
// masked parameters. AContinued: a line with no command word of its own.
std::string Logged(TqvTcpCommandServer& AServer, const std::string& ALine, bool AContinued = false) {
  TqvTcpCommandParams p;
  p.Parse(ALine);
  const TqvTcpCommandInfo* info = AServer.Commands().FindCommand(p.Command);
  p.Unknown = info == nullptr;
  p.Flags = info ? info->Flags : 0;
  if (AContinued) p.RawLine.clear();
  return MaskedCommand(p) + " " + MaskedParams(p);
}

}  // namespace

TEST(LogMasking, CredentialsOutsideAnExchangeNeverShow) {
  TqvSmtpServer smtp;
  TqvPop3Server pop3;
  TqvImap4Server imap;
  struct {
    TqvTcpCommandServer& server;
    const char* line;
    const char* logged;
  } cases[] = {
      {pop3, "USER bob@example.test secret", "USER bob@example.test ***"},
      {pop3, "USER bob@example.test", "USER bob@example.test"},
      {pop3, "PASS secret", "PASS ***"},
      // After a refused AUTH the client's base64 lines arrive as commands.
      {smtp, "Ym9iQGV4YW1wbGUudGVzdA==", "*** "},
      {smtp, "c2VjcmV0", "*** "},
      {pop3, "PASS\tsecret", "*** "},
      {smtp, "AUTH\tLOGIN", "*** "},
      {smtp, "ABCDEFGHIJKLM", "*** "},
      // A word that looks like a command stays readable, without its parameters.
      {smtp, "XYZZY hidden words", "XYZZY "},
      {imap, "ABCDEFGHIJKL params", "ABCDEFGHIJKL "},
      // A word alone on its line may be a password sent where no exchange
      // expected it, unless some protocol has that command.
      {smtp, "ABCDEFGHIJKL", "*** "},
      {pop3, "hunter", "*** "},
      {imap, "hunter ", "*** "},
      {smtp, "STLS", "STLS "},
      {smtp, "NOOP", "NOOP "},
      // A SASL initial response is masked as the exchange's answers are.
      {imap, "AUTHENTICATE PLAIN AGFsaWNlQGV4YW1wbGUudGVzdABhbGljZXB3", "AUTHENTICATE PLAIN ***"},
      {imap, "AUTHENTICATE CRAM-MD5", "AUTHENTICATE CRAM-MD5"},
      {smtp, "AUTH PLAIN AGFsaWNlQGV4YW1wbGUudGVzdABhbGljZXB3", "AUTH PLAIN ***"},
      {pop3, "AUTH PLAIN AGFsaWNlQGV4YW1wbGUudGVzdABhbGljZXB3", "AUTH PLAIN ***"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logged(c.server, c.line), c.logged) << c.line;
  // The rest of an IMAP LOGIN line after a literal user name is the password.
  EXPECT_EQ(Logged(imap, "LOGIN  secret", true), "LOGIN ***");
  // The client's answers in a SASL exchange, the password's base64 among them.
  EXPECT_EQ(Logged(smtp, "AUTH c2VjcmV0", true), "AUTH ***");
  EXPECT_EQ(Logged(pop3, "AUTH c2VjcmV0", true), "AUTH ***");

  EXPECT_EQ(MaskedResponse("C2VJCMV0", "500 Syntax error, command unrecognized: C2VJCMV0"),
            "500 Syntax error, command unrecognized: ***");
  EXPECT_EQ(MaskedResponse("5", "500 Syntax error, command unrecognized: 5"),
            "500 Syntax error, command unrecognized: ***");
  EXPECT_EQ(MaskedResponse("XYZZY", "500 Syntax error, command unrecognized: XYZZY"),
            "500 Syntax error, command unrecognized: XYZZY");
  // The reply to a word the log hid hides it too.
  EXPECT_EQ(MaskedResponse("HUNTER", " BAD Invalid command: HUNTER", true), " BAD Invalid command: ***");
}

TEST(LogMasking, FailedLoginLineNamesTheAddressTheCommandAndTheUser) {
  testsupport::TempDir dir;
  TqvLogger::Instance()->SetLogFile(dir.Dir() + "VxMailServers.log");
  {
    TdmVxMailServers dm(dir.Dir(), dir.Dir() + "VxMailServers");
    dm.ServerLoginFailure(nullptr, "192.0.2.7", "LOGIN", "bob@example.test\x1b[2J");
  }
  const std::string log = testsupport::ReadFileBytes(dir.Dir() + "VxMailServers.log");
  // 登录失败. 主机: (code page 936)
  EXPECT_NE(log.find("\xb5\xc7\xc2\xbc\xca\xa7\xb0\xdc. \xd6\xf7\xbb\xfa: 192.0.2.7 LOGIN bob@example.test\\x1B[2J \r\n"),
            std::string::npos)
      << log;
}

TEST(LogMasking, ClientControlCharactersAreEscapedInTheLog) {
  EXPECT_EQ(EscapeLogText("a\x1b[31mred\tb\x7f\r\n\x01\xc3\xa4\\x"), "a\\x1B[31mred\tb\\x7F\\x0D\\x0A\\x01\xc3\xa4\\x");
  testsupport::TempDir dir;
  TqvLogger::Instance()->SetLogFile(dir.Dir() + "VxMailServers.log");
  {
    TdmVxMailServers dm(dir.Dir(), dir.Dir() + "VxMailServers");
    TqvTcpCommandParams p;
    p.Parse("MAIL FROM:<\x1b]0;owned\x07@x.test>");
    dm.ServerReceiveCommand(nullptr, p);
    dm.ServerSendResponse(nullptr, "MAIL", "250 <\x1b]0;owned\x07@x.test> Sender ok");
  }
  const std::string log = testsupport::ReadFileBytes(dir.Dir() + "VxMailServers.log");
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x07'), std::string::npos);
  EXPECT_NE(log.find("MAIL FROM:<\\x1B]0;owned\\x07@x.test> \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("250 <\\x1B]0;owned\\x07@x.test> Sender ok \r\n"), std::string::npos) << log;
}
