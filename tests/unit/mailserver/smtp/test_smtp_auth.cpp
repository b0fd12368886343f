// AUTH LOGIN, CRAM-MD5 and NTLM against the SMTP server, through memory sessions.
#include "AsciiText.h"
#include "SmtpTestClient.h"
#include "qvCryptHash.h"
#include "qvEncoder.h"
#include "qvSspiAuth.h"

using smtptest::TClient;
using testsupport::ExpectDialogue;

namespace {

// Encodes to a single base64 line, the form one AUTH reply line takes.
std::string B64(const std::string& AText) { return TqvEncoder::EncodeTextToLine(AText, cmBase64); }
std::string UnB64(const std::string& AText) { return TqvEncoder::DecodeText(AText, cmBase64); }

// Each test starts from the base fixture plus one account whose password is empty, used by
// AccountWithoutPasswordNeverLogsIn.
class SmtpAuth : public smtptest::SmtpServerTest {
 protected:
  void SetUp() override {
    SmtpServerTest::SetUp();
    AddAccount("nopw@example.test", "");
  }
  // The CRAM-MD5 answer to the challenge in a "334 <b64>" reply.
  static std::string CramLine(const std::string& AReply, const std::string& AUser, const std::string& APassword) {
    // The challenge sits between the four characters "334 " and the closing CRLF, so a
    // 20-character reply yields the 14 characters from offset 4.
    const std::string challenge = UnB64(AReply.substr(4, AReply.size() - 6));
    // The answer is the user name, one space and the HMAC_MD5 digest of the challenge keyed by the
    // password, all base64-encoded.
    return B64(AUser + " " + HMAC_MD5(challenge, APassword));
  }
  // A whole NTLM exchange; returns the final reply.
  static std::string Ntlm(TClient& c, const std::string& AUser, const std::string& APassword) {
    // NTLM opens with an empty 334 prompt; the client sends the first token.
    EXPECT_EQ(c.Cmd("AUTH NTLM"), "334 \r\n");
    TqvNtAuthClientSspi client;
    TqvAuthIdentity id(AUser, APassword);
    TMemoryStream negotiate;
    // The first GenerateToken call writes the negotiate token into the empty stream and is
    // expected to return false; only the second call, fed the challenge, returns true.
    EXPECT_FALSE(client.GenerateToken("NTLM", negotiate, &id, "mx.test"));
    const std::string challenge =
        c.Cmd(B64(std::string(negotiate.Memory(), static_cast<size_t>(negotiate.Size()))));
    // A reply other than 334 ends the exchange here and goes back to the caller unchanged.
    if (challenge.substr(0, 4) != "334 ") return challenge;
    // The challenge is binary, so it is decoded to bytes rather than text.
    const TBytes type2 = TqvEncoder::DecodeTextToBytes(challenge.substr(4, challenge.size() - 6), cmBase64);
    TMemoryStream s;
    s.WriteBuffer(type2.data(), static_cast<int64_t>(type2.size()));
    // The challenge is rewound so GenerateToken reads it from the start; the same stream then
    // holds the answer token that is sent below.
    s.SetPosition(0);
    EXPECT_TRUE(client.GenerateToken("NTLM", s, &id, "mx.test"));
    return c.Cmd(B64(std::string(s.Memory(), static_cast<size_t>(s.Size()))));
  }
};

}  // namespace

TEST_F(SmtpAuth, LoginWithPromptsOrInitialResponse) {
  {
    auto c = Greeted();
    ExpectDialogue(*c, {
        {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
        {"Ym9iQGV4YW1wbGUudGVzdA==", "334 UGFzc3dvcmQ6\r\n"},
        {"c2VjcmV0", "235 Authentication successful\r\n"},
        {"AUTH LOGIN", "503 Bad sequence of commands\r\n"},
    });
  }
  // A new session, because the first one is already authenticated and would answer 503.
  auto c = Greeted();
  // The password line pipelined behind the command still reaches the exchange.
  c->Send("AUTH LOGIN Ym9iQGV4YW1wbGUudGVzdA==\r\nc2VjcmV0\r\nNOOP\r\n");
  // Only the password prompt comes back, because the user name rode in on the AUTH line.
  EXPECT_EQ(c->Reply(), "334 UGFzc3dvcmQ6\r\n");
  EXPECT_EQ(c->Reply(), "235 Authentication successful\r\n");
  EXPECT_EQ(c->Reply(), "250 OK\r\n");
}

TEST_F(SmtpAuth, WrongPasswordLeavesAGreetedUnauthenticatedSession) {
  auto c = Greeted();
  c->Cmd("AUTH LOGIN");
  c->Cmd("Ym9iQGV4YW1wbGUudGVzdA==");
  // After the 535 the session stays greeted: MAIL is accepted, but a remote recipient is refused
  // because nobody logged in.
  ExpectDialogue(*c, {
      {"d3Jvbmc=", "535 Authentication failed\r\n"},
      {"MAIL FROM:<a@x.test>", "250 <a@x.test> Sender ok\r\n"},
      {"RCPT TO:<carol@remote.test>", "550 <carol@remote.test> Relay denied\r\n"},
      {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
      {"*", "501 Authentication aborted\r\n"},
  });
}

// A failed or aborted AUTH leaves the client greeted with the domain it
// gave: the trace line of its next message still names it.
TEST_F(SmtpAuth, FailedOrAbortedAuthKeepsTheHeloDomain) {
  auto c = Greeted();
  ExpectDialogue(*c, {
      {"AUTH LOGIN Ym9iQGV4YW1wbGUudGVzdA==", "334 UGFzc3dvcmQ6\r\n"},
      {"d3Jvbmc=", "535 Authentication failed\r\n"},
      {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
      {"*", "501 Authentication aborted\r\n"},
      {"MAIL FROM:<a@x.test>", "250 <a@x.test> Sender ok\r\n"},
      {"RCPT TO:<bob@example.test>", "250 <bob@example.test> Recipient ok\r\n"},
      {"DATA", "354 Start mail input, end with <CRLF>.<CRLF>\r\n"},
      {"hi\r\n.", "250 Ok\r\n"},
  });
  // The single message delivered in this test is expected under the name MAIL00000002.
  const std::string stored = smtptest::ReadFile(MailBox("bob@example.test") + "MAIL00000002.MSG");
  EXPECT_NE(stored.find("\r\nReceived: from c.test [127.0.0.1]\r\n"), std::string::npos) << stored;
}

// An empty user name ends the exchange at once; the line the client sends
// next is a command, never taken for a user name.
TEST_F(SmtpAuth, LoginWithAnEmptyUserNameFailsAtOnce) {
  auto c = Greeted();
  // An empty line in place of the user name gets 535 straight away, not a password prompt.
  ExpectDialogue(*c, {
      {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
      {"", "535 Authentication failed\r\n"},
      {"NOOP", "250 OK\r\n"},
      {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
      {"Ym9iQGV4YW1wbGUudGVzdA==", "334 UGFzc3dvcmQ6\r\n"},
      {"c2VjcmV0", "235 Authentication successful\r\n"},
  });
}

TEST_F(SmtpAuth, AbortsAndUnknownMechanisms) {
  auto c = Greeted();
  c->Cmd("AUTH LOGIN");
  // A lone asterisk cancels the exchange even with spaces around it.
  EXPECT_EQ(c->Cmd(" * "), "501 Authentication aborted\r\n");
  c->Cmd("AUTH LOGIN");
  ExpectDialogue(*c, {
      {"%%%", "501 Authentication aborted\r\n"},
      {"AUTH", "504 Unrecognized authentication type\r\n"},
      {"AUTH PLAIN AGJvYgBz", "504 Unrecognized authentication type\r\n"},
  });
  // Mechanism names are matched without regard to case.
  EXPECT_EQ(c->Cmd("AUTH cram-md5").substr(0, 4), "334 ");
  ExpectDialogue(*c, {
      {"*", "501 Authentication aborted\r\n"},
      {"AUTH NTLM", "334 \r\n"},
      {"*", "501 Authentication aborted\r\n"},
      {"AUTH NTLM", "334 \r\n"},
      {"bm90IG50bG0=", "501 Authentication aborted\r\n"},
      {"NOOP", "250 OK\r\n"},
  });
}

TEST_F(SmtpAuth, CramMd5ChecksTheDigestExactly) {
  auto c = Greeted();
  std::string reply = c->Cmd("AUTH CRAM-MD5");
  const std::string challenge = UnB64(reply.substr(4, reply.size() - 6));
  EXPECT_EQ(challenge.front(), '<');
  // Nine characters, the length of "@mx.test>", are compared at the end of the challenge.
  EXPECT_EQ(challenge.substr(challenge.size() - 9), "@mx.test>");
  // A reply with no digest is one word and aborts rather than failing.
  EXPECT_EQ(c->Cmd(B64("bob@example.test")), "501 Authentication aborted\r\n");

  reply = c->Cmd("AUTH CRAM-MD5");
  EXPECT_EQ(c->Cmd(CramLine(reply, "bob@example.test", "wrong")), "535 Authentication failed\r\n");
  reply = c->Cmd("AUTH CRAM-MD5");
  // Upper-cases the whole answer, then puts back the 16-character user name, so only the digest's
  // case changes; the server still refuses it.
  std::string upper = plat::AsciiUpperCase(UnB64(CramLine(reply, "bob@example.test", "secret")));
  upper.replace(0, 16, "bob@example.test");
  EXPECT_EQ(c->Cmd(B64(upper)), "535 Authentication failed\r\n");
  reply = c->Cmd("AUTH CRAM-MD5");
  EXPECT_EQ(c->Cmd(CramLine(reply, "bob@example.test", "secret")), "235 Authentication successful\r\n");
  // Once authenticated, RCPT before MAIL is still a sequence error.
  EXPECT_EQ(c->Cmd("RCPT TO:<x@remote.test>"), "503 Bad sequence of commands\r\n");
}

TEST_F(SmtpAuth, NtlmCompletesOnlyForAnAccountWithItsPassword) {
  {
    auto c = Greeted();
    // A wrong password and an unknown account both end the NTLM exchange with 501, and the session
    // stays unauthenticated, so relaying is denied below.
    EXPECT_EQ(Ntlm(*c, "bob@example.test", "wrong"), "501 Authentication aborted\r\n");
    EXPECT_EQ(Ntlm(*c, "mallory@example.test", "x"), "501 Authentication aborted\r\n");
    EXPECT_EQ(c->Cmd("MAIL FROM:<a@x.test>"), "250 <a@x.test> Sender ok\r\n");
    EXPECT_EQ(c->Cmd("RCPT TO:<carol@remote.test>"), "550 <carol@remote.test> Relay denied\r\n");
  }
  auto c = Greeted();
  EXPECT_EQ(Ntlm(*c, "bob@example.test", "secret"), "235 Authentication successful\r\n");
  c->Cmd("MAIL FROM:<bob@example.test>");
  // With NTLM complete, a remote recipient is accepted for relay.
  EXPECT_EQ(c->Cmd("RCPT TO:<carol@remote.test>"), "250 <carol@remote.test> Recipient ok\r\n");
}

TEST_F(SmtpAuth, AccountWithoutPasswordNeverLogsIn) {
  auto c = Greeted();
  c->Cmd("AUTH LOGIN " + B64("nopw@example.test"));
  // An empty password line fails even for an account whose stored password is empty.
  EXPECT_EQ(c->Cmd(""), "535 Authentication failed\r\n");
  const std::string reply = c->Cmd("AUTH CRAM-MD5");
  EXPECT_EQ(c->Cmd(B64("nopw@example.test " + HMAC_MD5(UnB64(reply.substr(4, reply.size() - 6)), ""))),
            "501 Authentication aborted\r\n");  // an empty key gives no digest: one word
  EXPECT_EQ(Ntlm(*c, "nopw@example.test", ""), "501 Authentication aborted\r\n");
  EXPECT_EQ(c->Cmd("RCPT TO:<carol@remote.test>"), "503 Bad sequence of commands\r\n");
}
