// The line-command and SMTP clients: the dialogue as a scripted receiver sees
// it byte for byte, reply parsing and refusals, bounded replies, the AUTH
// choices, and AUTH, STARTTLS and delivery against our own SMTP server.
#include <gtest/gtest.h>
#include <algorithm>
#include <signal.h>

#include "ClientTestSupport.h"
#include "CryptoApi.h"
#include "MimeTestSupport.h"
#include "SmtpTestClient.h"
#include "TlsTestSupport.h"
#include "qvEncoder.h"
#include "qvHostResolver.h"
#include "qvSmtp.h"
#include "qvTextUtils.h"

using testsupport::TPeerConn;
using testsupport::TScriptedPeer;

namespace {

// Encodes the text as one base64 line, so a script can send a challenge in the form the client
// must decode.
std::string B64(const std::string& AText) { return TqvEncoder::EncodeTextToLine(AText, cmBase64); }

// A three-line EHLO reply. Its "250-" lines continue and the "250 " line ends it. The client lists
// PIPELINING and "SIZE 1000000" as its two extensions, and it takes the size limit from the SIZE
// line, which is the last one.
const std::string kEhloReply = "250-mx.one.test\r\n250-PIPELINING\r\n250 SIZE 1000000\r\n";

// Greets, answers EHLO with AEhlo, then answers each further line from
// AReplies in order (QUIT gets 221 and ends the session).
TScriptedPeer::Script Receiver(std::string AEhlo, std::vector<std::string> AReplies = {}) {
  // Captures by value, because the returned script runs later on the peer's side, after Receiver
  // has returned.
  return [=](TPeerConn& c) {
    c.Send("220 mx.one.test ESMTP\r\n");
    // The first line is answered with AEhlo whatever it is. In the HELO fallback test, EHLO gets
    // the refusal here, and the later HELO is answered from AReplies in the loop.
    c.Line();
    c.Send(AEhlo);
    // A single index walks AReplies for plain commands and data ends alike. Once the list runs
    // out, the default replies are used.
    size_t next = 0;
    for (;;) {
      const std::string line = c.Line();
      // An empty result from Line ends the script without sending a reply.
      if (line.empty()) return;
      if (line == "QUIT\r\n") {
        c.Send("221 2.0.0 Bye\r\n");
        return;
      }
      // After 354, every received line counts as message text until the last five bytes received
      // are the end marker.
      if (line == "DATA\r\n") {
        c.Send("354 End data with <CR><LF>.<CR><LF>\r\n");
        while (!c.Line().empty() && c.Received.substr(c.Received.size() - 5) != "\r\n.\r\n") {
        }
        // The end of the data also takes the next scripted reply. In the byte-for-byte test, the
        // three replies go to MAIL and the two RCPTs, so the data end gets the default "queued"
        // reply.
        c.Send(next < AReplies.size() ? AReplies[next++] : "250 2.0.0 Ok: queued\r\n");
        continue;
      }
      // Any other command, such as NOOP, RSET or an AUTH line, gets the next reply or "250 Ok".
      c.Send(next < AReplies.size() ? AReplies[next++] : "250 Ok\r\n");
    }
  };
}

// Points the client at the scripted peer on loopback. The fixed host name makes every EHLO read
// "EHLO client.test" in the expected bytes.
void Aim(TqvSmtp& AClient, int APort) {
  AClient.SetServer("127.0.0.1");
  AClient.SetPort(APort);
  AClient.SetTimeOut(5000);
  AClient.SetHostName("client.test");
}

// The code and text of what F raises as EqvTcpClientError.
template <class F>
std::pair<int, std::string> ReplyError(F&& AStep) {
  // Only EqvTcpClientError is caught; any other exception passes through to the test.
  try {
    AStep();
  } catch (const EqvTcpClientError& e) {
    // The text is the reply without its final CRLF. A multi-line reply keeps its inner CRLFs, as
    // in "550-x\r\n550 y".
    return {e.ErrorCode, e.what()};
  }
  // A step that raises nothing gives {0, ""}, so a comparison with an expected refusal fails and
  // shows it.
  return {0, ""};
}

// A two-part message with blind copies and lines a receiver must unstuff.
void Compose(TqvMailMessage& AMessage) {
  AMessage.From().SetFullAddress("Alice <alice@example.com>");
  AMessage.ToList().AddFullAddress("Bob <bob@one.test>");
  AMessage.CCList().AddFullAddress("carol@one.test");
  // Enough blind copies for the field to fold over several lines.
  for (const char* hidden : {"hidden.one@two.test", "hidden.two@two.test", "hidden.three@two.test",
                             "hidden.four@two.test", "hidden.five@two.test"})
    AMessage.BCCList().AddFullAddress(hidden);
  AMessage.SetSubject("road test");
  auto* text = AMessage.Bodies().Add<TqvTextBody>();
  // Left unstuffed, the lone "." line would end DATA early, and ".leading dot" would lose its dot
  // at the receiver.
  for (const char* line : {"first", ".leading dot", ".", "last"}) text->Strings().Add(line);
  AMessage.Bodies().Add<TqvTextBody>()->Strings().Add("second part");
}

// The message text of the first DATA in a receiver's bytes, unstuffed.
std::string DataOf(const std::string& AReceived) {
  // The 6 skips "DATA\r\n" itself. Only the first DATA in the bytes is read.
  const size_t start = AReceived.find("DATA\r\n") + 6;
  // The loop runs to end + 2, so the last line keeps its CRLF and the "." line is left out. For
  // "DATA\r\nx\r\n.\r\n": start is 6, end is 7, and the only line taken is "x\r\n".
  const size_t end = AReceived.find("\r\n.\r\n", start);
  std::string out;
  for (size_t at = start; at < end + 2;) {
    const size_t eol = AReceived.find("\r\n", at) + 2;
    const std::string line = AReceived.substr(at, eol - at);
    // Only one leading dot is removed, so a stuffed "..\r\n" comes back as ".\r\n".
    out += line.compare(0, 2, "..") == 0 ? line.substr(1) : line;
    at = eol;
  }
  return out;
}

}  // namespace

TEST(SmtpClient, RelayDialogueByteForByte) {
  // The three replies go to MAIL and the two RCPTs, and the end of the data falls back to the
  // default.
  TScriptedPeer peer(Receiver(kEhloReply, {"250 2.1.0 Ok\r\n", "250 2.1.5 Ok\r\n", "250 2.1.5 Ok\r\n"}));
  TqvSmtp client;
  Aim(client, peer.Port);
  client.SetMailAgent("Quorvin Mail Kit");
  std::vector<std::string> commands;
  // The hook sees each command without its CRLF.
  client.OnSendCommand = [&](TObject*, const std::string& ACommand) { commands.push_back(ACommand); };
  client.Open();
  EXPECT_EQ(client.Extensions.Count(), 2);
  EXPECT_EQ(client.Extensions.Strings(1), "SIZE 1000000");
  EXPECT_EQ(client.MessageSizeLimit, 1000000);
  client.SetMailFrom("Alice <alice@example.com>");
  client.MailToList.Add("bob@one.test");
  client.MailToList.Add("Carol@ONE.test");
  // Both Bcc spellings are expected to leave the data. "Received" stays first, and the blank line
  // ends the header.
  for (const char* line : {"Received: from x", "Bcc: hidden@one.test", "Subject: hi", "BCC: other@one.test",
                           "", ".leading dot", "body"})
    client.MailData.Add(line);
  client.Send();
  client.Close();
  peer.Wait();
  const std::string got = peer.Received();
  const size_t id = got.find("Message-ID: <");
  ASSERT_NE(id, std::string::npos);
  // The 12 is the length of "Message-ID: ", so messageId is the bracketed value up to the line
  // end.
  const std::string messageId = got.substr(id + 12, got.find("\r\n", id) - id - 12);
  EXPECT_NE(messageId.find("@client.test>"), std::string::npos);
  // Only the client's bytes are compared, and none of the replies. X-Mailer and Message-ID go
  // after the last kept header field, before the blank line. The dotted line goes out stuffed.
  EXPECT_EQ(got,
            "EHLO client.test\r\n"
            "MAIL FROM: <alice@example.com>\r\n"
            "RCPT TO: <bob@one.test>\r\n"
            "RCPT TO: <Carol@ONE.test>\r\n"
            "DATA\r\n"
            "Received: from x\r\n"
            "Subject: hi\r\n"
            "X-Mailer: Quorvin Mail Kit\r\n"
            "Message-ID: " + messageId + "\r\n"
            "\r\n"
            "..leading dot\r\n"
            "body\r\n"
            ".\r\n"
            "QUIT\r\n");
  EXPECT_EQ(commands.front(), "EHLO client.test");
  EXPECT_EQ(commands.back(), "QUIT");
  // The header changes stay in the caller's lines; present fields are kept.
  EXPECT_EQ(client.MailData.IndexOf("X-Mailer: Quorvin Mail Kit"), 2);
}

TEST(SmtpClient, PresentHeaderFieldsAreKeptAndANullSenderIsSent) {
  TScriptedPeer peer(Receiver("250 mx.one.test\r\n"));
  TqvSmtp client;
  Aim(client, peer.Port);
  client.Open();
  TStringList lines, rcpts;
  // Both fields are already present, so the data goes out exactly as given and no second
  // Message-ID or X-Mailer is added.
  for (const char* line : {"Message-ID: <given@x>", "X-Mailer: Other", "", "b"}) lines.Add(line);
  rcpts.Add("bob@one.test");
  // An empty sender gives the null reverse path "<>".
  client.Send("", lines, rcpts);
  client.Close();
  peer.Wait();
  EXPECT_NE(peer.Received().find("MAIL FROM: <>\r\n"), std::string::npos);
  EXPECT_NE(peer.Received().find("DATA\r\nMessage-ID: <given@x>\r\nX-Mailer: Other\r\n\r\nb\r\n.\r\n"),
            std::string::npos);
}

TEST(SmtpClient, AComposedMessageGoesOutWithoutItsBlindCopies) {
  TScriptedPeer peer(Receiver(kEhloReply));
  TqvSmtp client;
  Aim(client, peer.Port);
  TqvMailMessage message;
  Compose(message);
  client.SetMailMessage(&message);
  std::vector<std::string> commands;
  client.OnSendCommand = [&](TObject*, const std::string& ACommand) { commands.push_back(ACommand); };
  client.Open();
  client.Send();
  // Read after the first Send, to show below that the second Send made a new Message-ID.
  const std::string firstId = message.MessageID();
  // Given sender and recipients win over the message's; each send has its own Message-ID.
  client.SetMailFrom("postmaster@example.com");
  client.MailToList.Add("dave@one.test");
  client.Send();
  client.Close();
  peer.Wait();
  // Index 0 is EHLO. Indices 1 to 9 hold MAIL, seven RCPTs (To, then CC, then the five blind
  // copies) and DATA. The blind copies are in the envelope even though the data drops them.
  const std::vector<std::string> envelope(commands.begin() + 1, commands.begin() + 10);
  EXPECT_EQ(envelope, (std::vector<std::string>{
                          "MAIL FROM: <alice@example.com>", "RCPT TO: <bob@one.test>", "RCPT TO: <carol@one.test>",
                          "RCPT TO: <hidden.one@two.test>", "RCPT TO: <hidden.two@two.test>",
                          "RCPT TO: <hidden.three@two.test>", "RCPT TO: <hidden.four@two.test>",
                          "RCPT TO: <hidden.five@two.test>", "DATA"}));
  EXPECT_NE(std::find(commands.begin(), commands.end(), "MAIL FROM: <postmaster@example.com>"), commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "RCPT TO: <dave@one.test>"), commands.end());

  const std::string received = peer.Received();
  const std::string data = DataOf(received);
  // DataOf reads the first transaction only, with the message's own envelope.
  EXPECT_EQ(data.find("hidden."), std::string::npos);
  EXPECT_EQ(qvtext::FindText(data, "bcc:"), std::string::npos);
  // The wire bytes are checked before unstuffing: both dotted lines of the first body are doubled.
  EXPECT_NE(received.find("\r\n..leading dot\r\n..\r\n"), std::string::npos);
  EXPECT_NE(data.find("Message-ID: " + firstId + "\r\n"), std::string::npos);
  EXPECT_NE(firstId, message.MessageID());
  // With no mail agent set, X-Mailer gets a built-in agent text.
  EXPECT_NE(data.find("X-Mailer: Quorvin Mail Kit - Ostra Edition\r\n"), std::string::npos);

  // What arrived parses back to the same message, by our parser and by the oracle.
  TqvMailMessage parsed;
  // The capture is attached before parsing, so DescribeParsed can report the parts it gathered.
  testsupport::TPayloadCapture capture(parsed);
  TStringList lines;
  testsupport::TextToLines(data, lines);
  parsed.SetMessageSource(lines);
  EXPECT_EQ(parsed.Subject(), "road test");
  EXPECT_EQ(parsed.From().GetFullAddress(), message.From().GetFullAddress());
  EXPECT_EQ(parsed.ToList().Count(), 1);
  EXPECT_EQ(parsed.CCList().Count(), 1);
  EXPECT_EQ(parsed.BCCList().Count(), 0);
  const std::string described = testsupport::DescribeParsed(parsed, capture);
  // The first body comes back with its dots restored and its lines joined by "\n".
  EXPECT_NE(described.find(testsupport::detail::Hex("first\n.leading dot\n.\nlast")), std::string::npos);
  // A second, independent describer must describe the delivered text the same way.
  EXPECT_EQ(testsupport::PythonDescribe(data), described);
}

TEST(SmtpClient, TheMessageIsBorrowedAndMailDataComesFirst) {
  TScriptedPeer peer(Receiver(kEhloReply));
  TqvSmtp client;
  Aim(client, peer.Port);
  {
    // The message dies inside this block. MailMessage() is nullptr afterwards, so the client does
    // not keep a pointer to it.
    TqvMailMessage gone;
    client.SetMailMessage(&gone);
  }
  EXPECT_EQ(client.MailMessage(), nullptr);
  TqvMailMessage message;
  Compose(message);
  client.SetMailMessage(&message);
  client.Open();
  client.SetMailFrom("relay@example.com");
  client.MailToList.Add("bob@one.test");
  client.MailData.Add("Subject: queued");
  client.MailData.Add("");
  client.MailData.Add("as stored");
  // MailData is not empty, so it is sent instead of the composed message, and nothing of "road
  // test" appears.
  client.Send();
  client.Close();
  peer.Wait();
  const std::string data = DataOf(peer.Received());
  EXPECT_NE(data.find("Subject: queued\r\n"), std::string::npos);
  EXPECT_EQ(data.find("road test"), std::string::npos);
}

TEST(SmtpClient, WithoutAHostNameEhloGivesAQualifiedNameOrTheLocalAddressLiteral) {
  EXPECT_TRUE(IsFullyQualifiedName("mx.example.test"));
  // Rejected: a single label, empty text, a leading dot, a trailing dot, an empty label, and an
  // address.
  for (const char* bare : {"vm", "", ".test", "mx.", "a..b", "127.0.0.1"}) EXPECT_FALSE(IsFullyQualifiedName(bare)) << bare;

  TScriptedPeer peer(Receiver(kEhloReply));
  TqvSmtp smtp;
  Aim(smtp, peer.Port);
  // A host name of spaces counts as none.
  smtp.SetHostName("  ");
  smtp.Open();
  smtp.Close();
  peer.Wait();
  // Received(0) is the first connection's bytes, and its first line is the greeting command.
  const std::string ehlo = peer.Received(0).substr(0, peer.Received(0).find("\r\n"));
  ASSERT_EQ(ehlo.rfind("EHLO ", 0), 0u) << ehlo;
  const std::string name = ehlo.substr(5);
  // Either this machine has a qualified name, or the literal of our end.
  const std::string fqdn = GetLocalFullyQualifiedName();
  // With no qualified local name, EHLO falls back to the bracketed loopback address of the
  // client's end.
  EXPECT_EQ(name, fqdn.empty() ? "[127.0.0.1]" : fqdn);
  EXPECT_TRUE(IsFullyQualifiedName(name) || name == "[127.0.0.1]") << name;
}

TEST(SmtpClient, RepliesInPiecesAndRefusals) {
  TScriptedPeer peer([](TPeerConn& c) {
    c.Send("220 hi\r\n");
    c.Line();
    // The pause makes the client read a reply that is cut inside "SIZE 500". The next Send
    // completes it and adds the last line.
    c.Send("250-mx.one.test\r\n250-SIZE 5");  // a reply in two reads, cut inside a line
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.Send("00\r\n250 HELP\r\n");
    c.Line();
    c.Send("550 no\r\n");
    c.Line();
    c.Send("550-x\r\n550 y\r\n");
    c.Line();
    c.Send("250 still here\r\n");
    c.Line();
  });
  TqvSmtp client;
  Aim(client, peer.Port);
  client.Open();
  // The three reply lines are joined across both reads.
  EXPECT_EQ(client.Response().Count(), 3);
  EXPECT_EQ(client.ResponseCode(), 250);
  EXPECT_EQ(client.MessageSizeLimit, 0);  // SIZE on a line that is not the last
  // A single-line refusal raises with its code and its text.
  EXPECT_EQ(ReplyError([&] { client.SendMailFrom("a@b.test"); }), std::make_pair(550, std::string("550 no")));
  EXPECT_EQ(ReplyError([&] { client.SendMailFrom("a@b.test"); }), std::make_pair(550, std::string("550-x\r\n550 y")));
  // Refused commands leave the connection open, and the next command still works.
  EXPECT_TRUE(client.Active());
  client.Noop();
  EXPECT_EQ(client.ResponseText(), "250 still here");
  EXPECT_FALSE(client.Busy());
}

TEST(SmtpClient, RefusedEhloClosesWithoutQuitButA530GoesOn) {
  TScriptedPeer refused(Receiver("554 5.7.1 Not welcome\r\n"));
  TqvSmtp a;
  Aim(a, refused.Port);
  // A 554 to EHLO raises out of Open and closes the connection.
  EXPECT_EQ(ReplyError([&] { a.Open(); }).first, 554);
  EXPECT_FALSE(a.Active());
  refused.Wait();
  // Nothing follows EHLO: the client leaves without QUIT and without trying HELO.
  EXPECT_EQ(refused.Received(), "EHLO client.test\r\n");

  TScriptedPeer needsTls(Receiver("530 Must issue a STARTTLS command first\r\n", {"530 still no\r\n"}));
  TqvSmtp b;
  Aim(b, needsTls.Port);
  b.Open();
  TStringList lines, rcpts;
  lines.Add("x");
  rcpts.Add("bob@one.test");
  // Here Open succeeded after the 530, and the refusal shows up at Send with code 530.
  EXPECT_EQ(ReplyError([&] { b.Send("a@b.test", lines, rcpts); }).first, 530);
}

TEST(SmtpClient, AServerThatDoesNotKnowEhloGetsHeloOnTheSameConnection) {
  for (const char* refusal : {"500 5.5.1 Command unrecognized\r\n", "502 5.5.2 Command not implemented\r\n"}) {
    SCOPED_TRACE(refusal);
    // HELO's reply names a SIZE: without EHLO no extension counts.
    TScriptedPeer peer(Receiver(refusal, {"250 mx.one.test SIZE 10\r\n"}));
    TqvSmtp client;
    Aim(client, peer.Port);
    // Credentials are set, but the expected bytes below hold no AUTH line.
    client.SetUserName("user");
    client.SetPassword("secret");
    client.Open();
    EXPECT_TRUE(client.Active());
    EXPECT_EQ(client.Extensions.Count(), 0);
    EXPECT_FALSE(client.PipeliningOffered());
    TStringList lines, rcpts;
    lines.Add("x");
    rcpts.Add("bob@one.test");
    client.Send("a@b.test", lines, rcpts);
    client.Close();
    peer.Wait();
    // No AUTH after HELO; the transaction one command at a time.
    EXPECT_EQ(peer.Received().rfind(
                  "EHLO client.test\r\nHELO client.test\r\nMAIL FROM: <a@b.test>\r\nRCPT TO: <bob@one.test>\r\nDATA\r\n", 0),
              0u);
  }
}

TEST(SmtpClient, SkippedRecipientsAreListedAndStillRaise) {
  // MAIL is accepted, RCPT r1 gets 550 and RCPT r2 gets 250. One recipient is accepted, so DATA
  // still goes out.
  TScriptedPeer peer(Receiver(kEhloReply, {"250 Ok\r\n", "550 5.1.1 No such user\r\n", "250 Ok\r\n"}));
  TqvSmtp client;
  Aim(client, peer.Port);
  client.SetSkipFailedRecipients(true);
  client.Open();
  TStringList lines, rcpts;
  lines.Add("x");
  rcpts.Add("r1@one.test");
  rcpts.Add("r2@one.test");
  // The -202 error comes after the data, once a recipient has been skipped. The refusal's code and
  // text are kept in FailedRecipients.
  EXPECT_EQ(ReplyError([&] { client.Send("a@b.test", lines, rcpts); }),
            std::make_pair(-202, std::string("There are recipients that failed to receive the message")));
  ASSERT_EQ(client.FailedRecipients.Count(), 1);
  EXPECT_EQ(client.FailedRecipients.Items(0).Email, "r1@one.test");
  EXPECT_EQ(client.FailedRecipients.Items(0).ErrorCode, 550);
  EXPECT_EQ(client.FailedRecipients.Items(0).ErrorText, "550 5.1.1 No such user");
  client.Close();
  peer.Wait();
  EXPECT_NE(peer.Received().find("DATA\r\n"), std::string::npos);
  // Without skipping, the refusal ends the transaction before DATA.
  TScriptedPeer strict(Receiver(kEhloReply, {"250 Ok\r\n", "550 5.1.1 No such user\r\n"}));
  TqvSmtp s;
  Aim(s, strict.Port);
  s.Open();
  EXPECT_EQ(ReplyError([&] { s.Send("a@b.test", lines, rcpts); }).first, 550);
  s.Close();
  strict.Wait();
  // The 550 on the first RCPT raises before DATA.
  EXPECT_EQ(strict.Received().find("DATA"), std::string::npos);
  // QUIT still goes out, because the refusal left the connection open and Close ends it.
  EXPECT_NE(strict.Received().find("QUIT\r\n"), std::string::npos);
}

TEST(SmtpClient, AuthChoices) {
  // The RFC 2195 example exchange.
  const std::string challenge = "<1896.697170952@postoffice.reston.mci.net>";
  // LOGIN and CRAM-MD5 are offered. The client's settings decide which one it takes.
  const std::string offer = "250-mx\r\n250 AUTH LOGIN CRAM-MD5\r\n";
  // The LOGIN exchange: two 334 prompts, then 235 accepts.
  TScriptedPeer login(Receiver(offer, {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"}));
  // The CRAM-MD5 challenge is sent base64 encoded, the way the client must decode it.
  TScriptedPeer cram(Receiver(offer, {"334 " + B64(challenge) + "\r\n", "235 ok\r\n"}));
  TScriptedPeer none(Receiver(offer));
  TScriptedPeer plainOnly(Receiver("250-mx\r\n250 AUTH PLAIN\r\n"));
  {
    TqvSmtp c;
    Aim(c, login.Port);
    c.SetUserName("tim");
    c.SetPassword("tanstaaftanstaaf");
    // Without SASL, the client picks AUTH LOGIN, as the expected bytes below show. Both offered
    // names are stored in AuthMethods.
    c.Open();
    EXPECT_EQ(c.AuthMethods.Count(), 2);
  }
  {
    TqvSmtp c;
    Aim(c, cram.Port);
    c.SetUserName("tim");
    c.SetPassword("tanstaaftanstaaf");
    // With SASL on, CRAM-MD5 is picked over LOGIN.
    c.SetUseSasl(true);
    c.Open();
  }
  {
    TqvSmtp c;
    Aim(c, none.Port);
    // Without a user name, no AUTH is sent even though it is offered.
    c.Open();
  }
  {
    TqvSmtp c;
    Aim(c, plainOnly.Port);
    c.SetUserName("tim");
    c.SetUseSasl(true);
    // SaslOnly with only PLAIN on offer fails Open with -400 and leaves the client inactive. This
    // peer is never waited for.
    c.SetSaslOnly(true);
    EXPECT_EQ(ReplyError([&] { c.Open(); }).first, -400);
    EXPECT_FALSE(c.Active());
  }
  login.Wait();
  cram.Wait();
  none.Wait();
  // The user name and the password each go on their own base64 line after AUTH LOGIN.
  EXPECT_EQ(login.Received(), "EHLO client.test\r\nAUTH LOGIN\r\ndGlt\r\ndGFuc3RhYWZ0YW5zdGFhZg==\r\nQUIT\r\n");
  // A single base64 line answers the challenge, holding the user name and the keyed digest.
  EXPECT_EQ(cram.Received(),
            "EHLO client.test\r\nAUTH CRAM-MD5\r\ndGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\nQUIT\r\n");
  EXPECT_EQ(none.Received(), "EHLO client.test\r\nQUIT\r\n");
}

TEST(SmtpClient, AuthorizationTurnsSaslOnAndBuildsTheXOAuth2String) {
  TqvSmtp c;
  c.SetUserName("u");
  // While Loading is set, Authorization is stored without switching SASL on.
  c.Loading = true;
  c.SetAuthorization("stored");
  EXPECT_FALSE(c.UseSasl());
  c.Loading = false;
  c.SetAuthorization("t");
  EXPECT_TRUE(c.UseSasl());
  // The string is "user=" with the name, \x01, "auth=" with the token, then two \x01, all base64
  // encoded.
  EXPECT_EQ(c.BuildXOAuth2String(), B64(std::string("user=u\x01" "auth=t\x01\x01")));
}

TEST(SmtpClient, EverySettingAndEveryListChangeFiresOnChangedOnce) {
  TqvSmtp c;
  int changes = 0;
  c.OnChanged = [&](TObject* ASender) {
    EXPECT_EQ(ASender, &c);
    ++changes;
  };
  // Each setter must notify exactly once for a new value, and not at all for the same value again.
  const std::vector<std::pair<const char*, std::function<void()>>> setters = {
      {"UseEHLO", [&] { c.SetUseEHLO(false); }},
      {"SkipFailedRecipients", [&] { c.SetSkipFailedRecipients(true); }},
      {"MailAgent", [&] { c.SetMailAgent("agent"); }},
      {"HostName", [&] { c.SetHostName("relay.test"); }},
      {"MailFrom", [&] { c.SetMailFrom("a@example.com"); }},
      {"UserName", [&] { c.SetUserName("u"); }},
      {"Password", [&] { c.SetPassword("p"); }},
      {"CharSet", [&] { c.SetCharSet("utf-8"); }},
      {"UseSasl", [&] { c.SetUseSasl(true); }},
      {"SaslOnly", [&] { c.SetSaslOnly(true); }},
  };
  for (const auto& [name, set] : setters) {
    const int before = changes;
    set();
    EXPECT_EQ(changes, before + 1) << name;
    set();  // the same value again: no change
    EXPECT_EQ(changes, before + 1) << name;
  }
  EXPECT_FALSE(c.UseEHLO());
  EXPECT_EQ(c.MailAgent(), "agent");
  EXPECT_EQ(c.MailFrom(), "a@example.com");
  EXPECT_EQ(c.CharSet(), "utf-8");

  // The owned lists: adding, copying in and clearing each count.
  int before = changes;
  // The lists the client owns notify too. Adding, assigning and clearing each count as one change.
  c.MailToList.Add("b@example.com");
  EXPECT_EQ(changes, before + 1);
  TStringList lines;
  lines.Add("Subject: x");
  lines.Add("");
  before = changes;
  c.MailData.Assign(lines);
  EXPECT_EQ(changes, before + 1);
  before = changes;
  c.MailData.Clear();
  EXPECT_EQ(changes, before + 1);
  // Deferred inside an update block: one notification at its end.
  before = changes;
  // Between BeginUpdate and EndUpdate, the two changes are held back and reported as one.
  c.BeginUpdate();
  c.SetHostName("other.test");
  c.MailToList.Add("c@example.com");
  c.EndUpdate();
  EXPECT_EQ(changes, before + 1);
}

TEST(CommandClient, FormattedCommandsFillTheirArgumentsInOrder) {
  // %s takes text, %d takes a number, and %% gives a single "%".
  EXPECT_EQ(FormatCommand("MAIL FROM: <%s>", {"a@b.test"}), "MAIL FROM: <a@b.test>");
  EXPECT_EQ(FormatCommand("AUTH %s %s", {"XOAUTH2", std::string("dG9r")}), "AUTH XOAUTH2 dG9r");
  EXPECT_EQ(FormatCommand("SIZE=%d 100%% %s", {4096, 7}), "SIZE=4096 100% 7");
  // An argument holding "%" is taken as it is.
  EXPECT_EQ(FormatCommand("EHLO %s", {"a%sb"}), "EHLO a%sb");
  // Each case raises EConvertError: a missing argument, an argument left over, text for %d, the
  // unknown %x, and a lone trailing %.
  for (const auto& bad : std::vector<std::pair<const char*, std::vector<std::string>>>{
           {"RCPT %s", {}}, {"NOOP", {"x"}}, {"X %d", {"text"}}, {"X %x", {"1"}}, {"X %", {}}}) {
    // Each case carries at most one argument, so the list is built from its first element or left
    // empty.
    EXPECT_THROW((void)FormatCommand(bad.first, bad.second.empty() ? std::initializer_list<TqvCommandArg>{}
                                                                   : std::initializer_list<TqvCommandArg>{bad.second[0]}),
                 EConvertError)
        << bad.first;
  }

  // Against a receiver: the formatted line goes out and the reply is checked.
  TScriptedPeer peer(Receiver(kEhloReply, {"250 2.1.0 Ok\r\n", "550 5.1.1 No\r\n"}));
  TqvSmtp client;
  Aim(client, peer.Port);
  client.Open();
  // The last list holds the reply codes that count as success; any other code raises.
  client.SendCommandSyncFmt("MAIL FROM: <%s> SIZE=%d", {"a@b.test", 4096}, {250});
  EXPECT_EQ(ReplyError([&] { client.SendCommandSyncFmt("RCPT TO: <%s>", {"x@b.test"}, {250}); }),
            std::make_pair(550, std::string("550 5.1.1 No")));
  // A bad format sends nothing.
  EXPECT_THROW(client.SendCommandSyncFmt("RSET %s", {}, {250}), EConvertError);
  client.Close();
  peer.Wait();
  // Only MAIL, RCPT and QUIT reached the peer after EHLO, so the bad RSET format went nowhere.
  EXPECT_NE(peer.Received(0).find("MAIL FROM: <a@b.test> SIZE=4096\r\nRCPT TO: <x@b.test>\r\nQUIT\r\n"),
            std::string::npos);
}

TEST(CommandClient, LinesAreStuffedAndBatched) {
  std::vector<std::string> writes;
  // Writes are batched up to 16 bytes and lines are stuffed. "..a\r\n" (5), "b\r\n" (3) and "\r\n"
  // (2) make 10 bytes. The 21-byte line does not fit, so the batch is written first, and the long
  // line leaves alone before "..c\r\n".
  TqvDotStuffingWriter stuffed(16, true, [&](const std::string& s) { writes.push_back(s); });
  for (const char* line : {".a", "b", "", "twenty-byte-line-xx", ".c"}) stuffed.Add(line);
  stuffed.Finish();
  EXPECT_EQ(writes, (std::vector<std::string>{"..a\r\nb\r\n\r\n", "twenty-byte-line-xx\r\n", "..c\r\n"}));
  writes.clear();
  // With stuffing off, a line starting with a dot goes out unchanged.
  TqvDotStuffingWriter plain(100, false, [&](const std::string& s) { writes.push_back(s); });
  plain.Add(".a");
  plain.Finish();
  EXPECT_EQ(writes, std::vector<std::string>{".a\r\n"});
  // The end line and the commands behind it leave in the last write, even
  // with no lines before them.
  writes.clear();
  plain.Add("b");
  // The text given to Finish is joined to the pending lines in one write.
  plain.Finish(".\r\nRSET\r\n");
  // When no lines are pending, Finish writes its text alone.
  plain.Finish("QUIT\r\n");
  EXPECT_EQ(writes, (std::vector<std::string>{"b\r\n.\r\nRSET\r\n", "QUIT\r\n"}));
}

TEST(CommandClient, RepliesAreBoundedInSizeAndTime) {
  TScriptedPeer flood([](TPeerConn& c) {
    // The greeting has no line end, so the client stops reading at its reply limit and raises
    // qvReplyTooLong.
    c.Send("220 " + std::string(100 * 1024, 'x'));
    c.Line();
  });
  TqvSmtp a;
  Aim(a, flood.Port);
  EXPECT_EQ(ReplyError([&] { a.Open(); }), std::make_pair(qvReplyTooLong, std::string("Reply too long")));
  // A byte every 50 ms until the client gives up and leaves.
  TScriptedPeer trickle([](TPeerConn& c) {
    // The peer sends one byte per round until the client sends anything or Quiet returns false,
    // for at most 20 rounds.
    for (int i = 0; i < 20 && c.Received.empty(); ++i) {
      c.Send("2");
      if (!c.Quiet(50)) return;
    }
  });
  TqvSmtp b;
  Aim(b, trickle.Port);
  b.SetTimeOut(100);  // each byte comes in time; the exchange as a whole does not
  const uint32_t start = plat::GetTickCount();
  try {
    b.Open();
    ADD_FAILURE();
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(e.ErrorCode, qvTimeoutError);
  }
  // Twenty rounds of 50 ms would take about 1000 ms. The bound of 1500 ms shows the client gave up
  // on the whole exchange, not byte by byte.
  EXPECT_LT(plat::GetTickCount() - start, 1500u);
}

TEST(CommandClient, QuitAfterThePeerLeftRaisesNothing) {
  TScriptedPeer peer([](TPeerConn& c) {
    c.Send("220 hi\r\n");
    c.Line();
    // The script ends after answering EHLO, so the peer is gone before QUIT.
    c.Send("250 ok\r\n");
  });
  TqvSmtp client;
  Aim(client, peer.Port);
  client.Open();
  peer.Wait();
  // Close must not raise even though the QUIT finds no peer, and the client still ends inactive.
  EXPECT_NO_THROW(client.Close());
  EXPECT_FALSE(client.Active());
}

// Against our own SMTP server: every AUTH mechanism, then delivery to a
// local account; and STARTTLS with TLS offered.
class SmtpClientAgainstServer : public smtptest::SmtpServerTest {
 protected:
  // Logged in as bob.
  void Connect(TqvSmtp& AClient) {
    // Logs in as bob through Open, because Open authenticates once a user name is set.
    AClient.SetServer("127.0.0.1");
    AClient.SetPort(Server.Port());
    AClient.SetTimeOut(5000);
    AClient.SetHostName("client.test");
    AClient.SetUserName("bob@example.test");
    AClient.SetPassword("secret");
    AClient.Open();
  }
  void Deliver(TqvSmtp& AClient) {
    Connect(AClient);
    AClient.SetMailFrom("bob@example.test");
    AClient.MailToList.Add("alice@example.test");
    AClient.MailData.Add("Subject: road test");
    AClient.MailData.Add("");
    AClient.MailData.Add(".dot");
    AClient.Send();
    AClient.Close();
  }
  std::string Delivered() {
    const std::vector<std::string> files = smtptest::Files(MailBox("alice@example.test"));
    // The first file in alice's mailbox, or "" when nothing was delivered.
    return files.empty() ? "" : smtptest::ReadFile(MailBox("alice@example.test") + files.front());
  }
};

TEST_F(SmtpClientAgainstServer, EveryAuthMechanismLogsInAndDelivers) {
  Start();
  // Each pair holds the SASL setting and the mechanism expected. LOGIN is used without SASL; with
  // SASL, NTLM is used when offered, else CRAM-MD5.
  const std::pair<bool, std::string> cases[] = {{false, "LOGIN"}, {true, "CRAM-MD5"}, {true, "NTLM"}};
  for (const auto& [sasl, mechanism] : cases) {
    TqvSmtp client;
    client.SetUseSasl(sasl);
    // Without NTLM on offer, SASL takes CRAM-MD5.
    Server.SetSaslFlags(mechanism == "CRAM-MD5" ? SaslFlag(ssUseLogin) | SaslFlag(ssUseCramMD5)
                                                : SaslFlag(ssUseLogin) | SaslFlag(ssUseCramMD5) | SaslFlag(ssUseNTLM));
    std::vector<std::string> sent;
    client.OnSendCommand = [&](TObject*, const std::string& c) { sent.push_back(c); };
    Deliver(client);
    EXPECT_NE(std::find(sent.begin(), sent.end(), "AUTH " + mechanism), sent.end()) << mechanism;
    // 221 is the reply to the QUIT sent by Close, so each session ended normally.
    EXPECT_EQ(client.ResponseCode(), 221);
  }
  // One stored file for each of the three sessions.
  EXPECT_EQ(smtptest::Files(MailBox("alice@example.test")).size(), 3u);
  // The stored copy has ".dot" unstuffed, right after the blank line that ends the header.
  EXPECT_NE(Delivered().find("\r\n\r\n.dot\r\n"), std::string::npos);
}

TEST_F(SmtpClientAgainstServer, AComposedMessageIsStoredAsBuilt) {
  Start();
  TqvMailMessage message;
  Compose(message);
  message.ToList().Clear();
  message.CCList().Clear();
  message.BCCList().Clear();
  message.ToList().AddFullAddress("Alice <alice@example.test>");
  // Bob is only a blind copy, yet he is an envelope recipient, so he gets his own stored copy.
  message.BCCList().AddFullAddress("Bob <bob@example.test>");
  TqvSmtp client;
  client.SetMailFrom("bob@example.test");
  client.SetMailMessage(&message);
  Connect(client);
  client.Send();
  client.Close();
  const std::string stored = Delivered();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(smtptest::Files(MailBox("bob@example.test")).size(), 1u);
  // Neither stored copy's text may hold a Bcc field.
  EXPECT_EQ(qvtext::FindText(stored, "\nbcc:"), std::string::npos);
  EXPECT_NE(stored.find("Message-ID: " + message.MessageID() + "\r\n"), std::string::npos);
  TStringList built;
  built.Assign(message.MessageSource());
  // The stored text must describe the same as the message's own source.
  EXPECT_EQ(testsupport::PythonDescribe(stored), testsupport::PythonDescribe(testsupport::LinesToText(built)));
}

TEST_F(SmtpClientAgainstServer, StartTlsThenAuthAndDelivery) {
  // A write to a peer that has closed must fail with an error instead of ending the process on
  // SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  tlstest::TestPki pki;
  // The client trusts the test CA until the override is cleared after delivery.
  plat::SetTrustStoreOverride(pki.Path("ca.pem"));
  Server.UseTLS = stExplicitAllow;
  Server.OnGetCertificate = [&pki](TObject*, std::unique_ptr<TqvCertificate>& cert, TqvCertificateList&,
                                   bool& handled) {
    // The server's certificate comes from the test PKCS#12 file on request.
    cert = TqvCertificate::LoadFromFile(pki.Path("server.p12"), "secret");
    handled = true;
  };
  Start();
  TqvSmtp client;
  // Explicit TLS: EHLO, then STARTTLS, then EHLO again over TLS before AUTH, as the checks below
  // expect.
  client.SetUseTLS(ctExplicit);
  std::vector<std::string> sent;
  client.OnSendCommand = [&](TObject*, const std::string& c) { sent.push_back(c); };
  Deliver(client);
  plat::SetTrustStoreOverride("");
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[0], "EHLO client.test");
  EXPECT_EQ(sent[1], "STARTTLS");
  EXPECT_EQ(sent[2], "EHLO client.test");
  EXPECT_EQ(sent[3], "AUTH LOGIN");
  EXPECT_NE(Delivered().find("Subject: road test"), std::string::npos);
}
