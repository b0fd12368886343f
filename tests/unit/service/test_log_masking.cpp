// What the service's log shows of what clients send: credentials that come
// outside an exchange, unknown command words, and control characters.
#include <gtest/gtest.h>


#include "TestSupport.h"
#include "dmVxMailServersU.h"
#include "qvLogger.h"
#include "qvTcpCommandServer.h"

namespace {

// The command line as the log shows it: masked word, blank, masked parameters.
std::string Logged(const std::string& ALine, bool AUnknown) {
  TqvTcpCommandParams p;
  p.Parse(ALine);
  p.Unknown = AUnknown;
  return MaskedCommand(p) + " " + MaskedParams(p);
}

}  // namespace

TEST(LogMasking, CredentialsOutsideAnExchangeNeverShow) {
  struct {
    const char* line;
    bool unknown;
    const char* logged;
  } cases[] = {
      {"USER bob@example.test secret", false, "USER bob@example.test ***"},
      {"USER bob@example.test", false, "USER bob@example.test"},
      {"PASS secret", false, "PASS ***"},
      // After a refused AUTH the client's base64 lines arrive as commands.
      {"Ym9iQGV4YW1wbGUudGVzdA==", true, "*** "},
      {"c2VjcmV0", true, "*** "},
      {"PASS\tsecret", true, "*** "},
      {"AUTH\tLOGIN", true, "*** "},
      {"ABCDEFGHIJKLM", true, "*** "},
      // A word that looks like a command stays readable, without its parameters.
      {"XYZZY hidden words", true, "XYZZY "},
      {"ABCDEFGHIJKL params", true, "ABCDEFGHIJKL "},
      // A word alone on its line may be a password sent where no exchange
      // expected it, unless some protocol has that command.
      {"ABCDEFGHIJKL", true, "*** "},
      {"hunter", true, "*** "},
      {"hunter ", true, "*** "},
      {"STLS", true, "STLS "},
      {"NOOP", false, "NOOP "},
      // A SASL initial response is masked as the exchange's answers are.
      {"AUTHENTICATE PLAIN AGFsaWNlQGV4YW1wbGUudGVzdABhbGljZXB3", false, "AUTHENTICATE PLAIN ***"},
      {"AUTHENTICATE CRAM-MD5", false, "AUTHENTICATE CRAM-MD5"},
      {"AUTH PLAIN AGFsaWNlQGV4YW1wbGUudGVzdABhbGljZXB3", false, "AUTH PLAIN ***"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logged(c.line, c.unknown), c.logged) << c.line;
  // The rest of an IMAP LOGIN line after a literal user name is the password.
  TqvTcpCommandParams rest;
  rest.Command = "LOGIN";
  rest.Params = " secret";
  EXPECT_EQ(MaskedParams(rest), "***");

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
