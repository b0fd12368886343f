// A real mail client against the SMTP server: Python's smtplib. (curl and
// swaks run against the service in the end-to-end tests.)
#include "PythonOracle.h"
#include "SmtpTestClient.h"

using smtptest::Files;
using smtptest::ReadFile;

namespace {

// The server is started in SetUp because the Python client connects to a real port.
class SmtpClients : public smtptest::SmtpServerTest {
 protected:
  void SetUp() override {
    SmtpServerTest::SetUp();
    Start();
  }
  std::string Port() const { return std::to_string(Server.Port()); }
};

const char* kSmtplib = R"(
import smtplib, sys
port = int(open(sys.argv[1]).read())
out = []
msg = b'Subject: py\r\n\r\n8bit \xe4\xb8\xad\r\n.leading dot\r\n' + b'x' * 998 + b'\r\n'
s = smtplib.SMTP('127.0.0.1', port); s.ehlo('c.test')
out.append(' '.join(s.esmtp_features['auth'].split()[:3]))
try:
    s.sendmail('alice@example.test', ['carol@remote.test'], msg)
except smtplib.SMTPRecipientsRefused as e:
    out.append(repr(e.recipients['carol@remote.test']))
try:
    s.login('bob@example.test', 'wrong')
except smtplib.SMTPAuthenticationError as e:
    out.append('%d %s' % (e.smtp_code, e.smtp_error.decode()))
s.login('bob@example.test', 'secret')
out.append(repr(s.sendmail('bob@example.test', ['carol@remote.test', 'alice@example.test'], msg)))
s.quit()
s = smtplib.SMTP('127.0.0.1', port); s.ehlo('c.test')
s.user, s.password = 'bob@example.test', 'secret'
out.append(repr(s.auth('LOGIN', s.auth_login, initial_response_ok=False)))
big = b'Subject: big\r\n\r\n' + (b'y' * 76 + b'\r\n') * (20 * 1024 * 1024 // 78)
out.append(repr(s.sendmail('bob@example.test', ['alice@example.test'], big)))
s.quit()
open(sys.argv[2], 'w').write('\n'.join(out))
)";

}  // namespace

TEST_F(SmtpClients, PythonSmtplibPlainLoginCramAndBigMessage) {
  Server.SetLoginFailureDelay(100);  // the wait itself is the login failure tests' job
  const std::string out = testsupport::RunPython(kSmtplib, Port());
  // Expected lines in order: the first three AUTH mechanisms, the refused unauthenticated relay,
  // the wrong password, {} for a send with every recipient accepted, the LOGIN exchange without an
  // initial response, and {} for the big message.
  EXPECT_EQ(out,
            "LOGIN CRAM-MD5 NTLM\n"
            "(550, b'<carol@remote.test> Relay denied')\n"
            "535 Authentication failed\n"
            "{}\n"
            "(235, b'Authentication successful')\n"
            "{}");
  // The refused first send queued nothing, so the relayed message holds number 2; its envelope is
  // the sender, then each recipient, each followed by CRLF.
  EXPECT_EQ(ReadFile(Relay() + "MAIL00000002.ENV"), "bob@example.test\r\ncarol@remote.test\r\n");
  const auto files = Files(MailBox("alice@example.test"));
  ASSERT_EQ(files.size(), 2u);
  const std::string first = ReadFile(MailBox("alice@example.test") + files[0]);
  EXPECT_EQ(first.substr(0, 33), "Return-path: <bob@example.test>\r\n");
  // The leading dot that smtplib doubles on the wire is single again in the stored body.
  EXPECT_NE(first.find("\r\n\r\n8bit \xe4\xb8\xad\r\n.leading dot\r\n" + std::string(998, 'x') + "\r\n"),
            std::string::npos);
  EXPECT_GT(ReadFile(MailBox("alice@example.test") + files[1]).size(), 20u * 1000 * 1000);
}
