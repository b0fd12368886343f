// STARTTLS and STLS for real: the SMTP, POP3 and IMAP4 servers with TLS
// allowed and a certificate, driven by Python's smtplib, poplib and imaplib,
// which verify the chain.
#include <gtest/gtest.h>

#include "Pop3TestSupport.h"
#include "SmtpTestClient.h"
#include "TestSockets.h"
#include "TlsTestSupport.h"
#include "qvImap4Server.h"

namespace {

// Runs against the SMTP server with the CA file that checks its chain. Once STARTTLS is done, the
// second EHLO must no longer offer starttls, and a second STARTTLS must get 454. Login and
// delivery then run over the secured session, and "OK" is printed only if every assertion held.
const char* kSmtpScript = R"PY(
import smtplib, ssl, sys
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
s = smtplib.SMTP("127.0.0.1", port, timeout=20)
s.ehlo("c.test")
assert s.has_extn("starttls")
s.starttls(context=ctx)
s.ehlo("c.test")
assert not s.has_extn("starttls")
code, _ = s.docmd("STARTTLS")
assert code == 454, code
s.login("bob@example.test", "secret")
s.sendmail("alice@example.test", ["bob@example.test"], b"Subject: tls\r\n\r\nover tls\r\n")
s.quit()
print("OK")
)PY";

// The certificate must be valid for "localhost", because that is the server_hostname given to
// wrap_socket. The printed count comes from STAT, and the test expects it to be 2.
const char* kPop3Script = R"PY(
import poplib, ssl, sys
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
p = poplib.POP3("127.0.0.1", port, timeout=20)
# poplib's stls() asks CAPA first, which this server does not know: switch by hand.
assert p._shortcmd("STLS").startswith(b"+OK")
p.sock = ctx.wrap_socket(p.sock, server_hostname="localhost")
p.file = p.sock.makefile("rb")
p.user("alice@example.com")
p.pass_("secret")
n, _ = p.stat()
_, lines, _ = p.retr(1)
assert b"Subject: one" in lines, lines
p.quit()
print("OK", n)
)PY";

// imaplib refreshes the capabilities after starttls, so STARTTLS must be missing from them
// afterwards. A repeated STARTTLS must be answered NO.
const char* kImapScript = R"PY(
import imaplib, ssl, sys
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
m = imaplib.IMAP4("127.0.0.1", port, timeout=20)
assert "STARTTLS" in m.capabilities, m.capabilities
m.starttls(ssl_context=ctx)
assert "STARTTLS" not in m.capabilities, m.capabilities
assert m._simple_command("STARTTLS")[0] == "NO"
assert m.login("bob@example.test", "secret")[0] == "OK"
m.logout()
print("OK")
)PY";

// Writes the script into the PKI's directory and runs python3 with the port and the CA path as its
// arguments. Stdout and stderr go to files, and the run gets up to 60000 ms. A nonzero exit fails
// the test and shows stderr; what the script printed is returned either way.
std::string RunScript(tlstest::TestPki& APki, const char* AName, const char* AScript, int APort) {
  tlstest::WriteFile(APki.Path(AName), AScript);
  tlstest::PeerProcess p({"/usr/bin/python3", APki.Path(AName), std::to_string(APort), APki.Path("ca.pem")}, "",
                         APki.Path("out"), APki.Path("err"));
  EXPECT_EQ(p.WaitExit(60000), 0) << tlstest::ReadFile(APki.Path("err"));
  return tlstest::ReadFile(APki.Path("out"));
}

// Lets clients upgrade with STARTTLS or STLS and answers every certificate request from the PKI's
// server.p12. The handler holds APki by reference, so the PKI must live as long as the server may
// ask for a certificate.
template <class TServer>
void OfferTls(TServer& AServer, tlstest::TestPki& APki) {
  AServer.UseTLS = stExplicitAllow;
  // Setting handled tells the server that the handler supplied the certificate.
  AServer.OnGetCertificate = [&APki](TObject*, std::unique_ptr<TqvCertificate>& cert, TqvCertificateList&,
                                     bool& handled) {
    cert = TqvCertificate::LoadFromFile(APki.Path("server.p12"), "secret");
    handled = true;
  };
}

class SmtpTls : public smtptest::SmtpServerTest {};
class Pop3Tls : public pop3test::TPop3Session {};

}  // namespace

TEST_F(SmtpTls, StartTlsThenAuthAndDeliveryOverTheSecuredSession) {
  tlstest::TestPki pki;
  OfferTls(Server, pki);
  Start();
  EXPECT_EQ(RunScript(pki, "smtp.py", kSmtpScript, Server.Port()), "OK\n");
  EXPECT_EQ(std::filesystem::exists(MailBox("bob@example.test")), true);
}

TEST_F(Pop3Tls, StlsThenLoginAndRetrieveOverTheSecuredSession) {
  tlstest::TestPki pki;
  OfferTls(Server, pki);
  Start();
  EXPECT_EQ(RunScript(pki, "pop3.py", kPop3Script, Server.Port()), "OK 2\n");
}

// This server is built inline with a single account and bound to loopback, rather than taken from
// a fixture.
TEST(ImapTls, StartTlsThenLoginOverTheSecuredSession) {
  TqvImap4Server server;
  server.SetLocalBinding("127.0.0.1");
  TqvMailUserAccountItem* a = server.UserAccounts().Add();
  a->SetUserName("bob@example.test");
  a->SetPassword("secret");
  tlstest::TestPki pki;
  OfferTls(server, pki);
  testsupport::StartOnFreePort(server);
  EXPECT_EQ(RunScript(pki, "imap.py", kImapScript, server.Port()), "OK\n");
  server.Stop();
}
