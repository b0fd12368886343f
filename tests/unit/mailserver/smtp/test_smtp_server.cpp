// SMTP sessions against the server and its file store, through memory
// sessions on the test's thread (a few over loopback, for the socket path and
// real concurrency): the replies word for word, the envelope rules, DATA
// framing and what lands on disk.
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "SmtpTestClient.h"

using smtptest::Files;
using smtptest::ReadFile;
using smtptest::TClient;
using testsupport::ExpectDialogue;

namespace {

class SmtpSession : public smtptest::SmtpServerTest {
 protected:
  // alice's folder cannot be made: a file has its name.
  void BlockAliceFolder() {
    // The MailBox parent folder is made first so that only alice's own folder is blocked, not the
    // whole mailbox tree as in the store-failure test.
    std::filesystem::create_directories(Dir.Dir() + "MailBox");
    const std::string folder = MailBox("alice@example.test");
    // MailBox returns the folder path with a trailing separator, so dropping its last character
    // gives the folder's own name; a plain file there makes creating alice's folder fail while
    // other accounts still work.
    std::ofstream(folder.substr(0, folder.size() - 1)) << "x";
  }
};

}  // namespace

namespace {

// The greeting, then every reply of a short session, in order.
void ExpectGreetingEhloHelpAndSmallCommands(TClient& c) {
  // The greeting is read on its own before any command, because the server sends it unasked as
  // soon as the session opens.
  EXPECT_EQ(c.Reply(), "220 mx.test Quorvin Mail Kit SMTP service\r\n");
  // Each pair is one command and its exact reply, in order. A second EHLO is a sequence error,
  // lower-case commands are accepted, and an unknown verb is echoed back in upper case without its
  // argument.
  ExpectDialogue(c, {
      {"EHLO client.test",
       "250-mx.test Hello client.test, pleased to meet you\r\n"
       "250-AUTH LOGIN CRAM-MD5 NTLM\r\n"
       "250-AUTH=LOGIN CRAM-MD5 NTLM\r\n"
       "250 HELP\r\n"},
      {"EHLO again.test", "503 Bad sequence of commands\r\n"},
      {"HELP",
       "214-Commands Supported:\r\n"
       "214-HELO EHLO AUTH HELP QUIT MAIL NOOP RSET RCPT DATA STARTTLS\r\n"
       "214 End Of Help\r\n"},
      {"noop", "250 OK\r\n"},
      {"vrfy bob", "500 Syntax error, command unrecognized: VRFY\r\n"},
      {"STARTTLS", "454 TLS not available\r\n"},
      {"RSET", "250 Reset state\r\n"},
      {"QUIT", "221 mx.test closing connection\r\n"},
  });
  // QUIT is answered and then the server, not the client, ends the connection.
  EXPECT_TRUE(c.ClosedByServer());
}

}  // namespace

// The same dialogue through an in-memory session on the test's thread.
TEST_F(SmtpSession, GreetingEhloHelpAndSmallCommands) {
  TClient c(Server);
  ExpectGreetingEhloHelpAndSmallCommands(c);
}

// Start must come before the client is made, since the loopback client connects to the server's
// listening port.
TEST_F(SmtpSession, GreetingEhloHelpAndSmallCommandsOverLoopback) {
  Start();
  TClient c(Server.Port());
  ExpectGreetingEhloHelpAndSmallCommands(c);
}

TEST_F(SmtpSession, HeloEhloArgumentsAndAuthAfterHelo) {
  // The added extension is listed after the AUTH lines and before HELP, as the second EHLO reply
  // below shows.
  Server.Extensions().Add("8BITMIME");
  // Limiting the SASL flags to CRAM-MD5 drops LOGIN and NTLM from both AUTH lines.
  Server.SetSaslFlags(SaslFlag(ssUseCramMD5));
  {
    // The first session lives in its own block, so it is gone before the second one starts.
    TClient c(Server);
    c.Reply();
    // EHLO with no argument and HELO with only blanks are both refused. After HELO, AUTH is a
    // sequence error, because AUTH is accepted only in a session greeted by EHLO.
    ExpectDialogue(c, {
        {"EHLO", "501 EHLO requires domain address\r\n"},
        {"HELO  ", "501 HELO requires domain address\r\n"},
        {"HELO x.test", "250 mx.test Hello x.test, pleased to meet you\r\n"},
        {"AUTH LOGIN", "503 Bad sequence of commands\r\n"},
    });
  }
  TClient c(Server);
  c.Reply();
  // A fresh session shows the advertised list built from the settings changed above.
  EXPECT_EQ(c.Cmd("EHLO y.test"),
            "250-mx.test Hello y.test, pleased to meet you\r\n"
            "250-AUTH CRAM-MD5\r\n250-AUTH=CRAM-MD5\r\n250-8BITMIME\r\n250 HELP\r\n");
}

TEST_F(SmtpSession, SequenceAndSyntaxRefusals) {
  TClient c(Server);
  c.Reply();
  // MAIL before any greeting is out of sequence.
  EXPECT_EQ(c.Cmd("MAIL FROM:<alice@example.test>"), "503 Bad sequence of commands\r\n");
  c.Cmd("EHLO c.test");
  // RCPT and DATA need an open transaction, and DATA also needs a recipient. A path with two @
  // signs is refused as routed, the null sender is accepted, and a second MAIL in the same
  // transaction is out of sequence.
  ExpectDialogue(c, {
      {"RCPT TO:<bob@example.test>", "503 Bad sequence of commands\r\n"},
      {"DATA", "503 Bad sequence of commands\r\n"},
      {"MAIL <alice@example.test>", "501 Syntax error in parameters or arguments\r\n"},
      {"MAIL FROM:<a@b@c.test>", "553 This server does not accept routed mail\r\n"},
      {"MAIL FROM:<>", "250 <> Sender ok\r\n"},
      {"MAIL FROM:<alice@example.test>", "503 Bad sequence of commands\r\n"},
      {"RCPT bob@example.test", "501 Syntax error in parameters or arguments\r\n"},
      {"RCPT TO:<>", "500 <> Invalid address\r\n"},
      {"DATA", "503 Bad sequence of commands\r\n"},
      // ESMTP parameters after the path are not part of the address.
      {"RSET", "250 Reset state\r\n"},
      {"mail from:<a@x.test> SIZE=100 BODY=8BITMIME", "250 <a@x.test> Sender ok\r\n"},
      {"RCPT TO:<bob@example.test> NOTIFY=NEVER", "250 <bob@example.test> Recipient ok\r\n"},
  });
}

TEST_F(SmtpSession, RelayRuleBeforeAndAfterAuthentication) {
  // Greeted gives a session after EHLO that has not logged in, so only local accounts may be
  // named.
  auto c = Greeted();
  // Before AUTH, a remote domain is refused, and so is a capitalised local part, because accounts
  // match case-sensitively by default. After AUTH, remote addresses are relayed, but a double-@
  // address is still denied.
  ExpectDialogue(*c, {
      {"MAIL FROM:<alice@example.test>", "250 <alice@example.test> Sender ok\r\n"},
      {"RCPT TO:<bob@example.test>", "250 <bob@example.test> Recipient ok\r\n"},
      {"RCPT TO:<carol@remote.test>", "550 <carol@remote.test> Relay denied\r\n"},
      {"RCPT TO:<Bob@example.test>", "550 <Bob@example.test> Relay denied\r\n"},
      {"RCPT TO:<x@y@z.test>", "550 <x@y@z.test> Relay denied\r\n"},
      {"AUTH LOGIN Ym9iQGV4YW1wbGUudGVzdA==", "334 UGFzc3dvcmQ6\r\n"},
      {"c2VjcmV0", "235 Authentication successful\r\n"},
      {"RCPT TO:<carol@remote.test>", "250 <carol@remote.test> Recipient ok\r\n"},
      {"RCPT TO:<x@y@z.test>", "550 <x@y@z.test> Relay denied\r\n"},
  });
}

TEST_F(SmtpSession, HundredRecipientsThenTooManyUntilReset) {
  // LoggedIn is needed because the hundred recipients are all remote.
  auto c = LoggedIn();
  c->Cmd("MAIL FROM:<alice@example.test>");
  std::string batch;
  // 101 recipients are sent in one write, so the server must split and answer them one line at a
  // time.
  for (int i = 0; i < 101; ++i) batch += "RCPT TO:<r" + std::to_string(i) + "@remote.test>\r\n";
  c->Send(batch);  // pipelined: replies come in order
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(c->Reply(), "250 <r" + std::to_string(i) + "@remote.test> Recipient ok\r\n") << i;
  EXPECT_EQ(c->Reply(), "452 Too many recipients\r\n");
  // One the envelope holds already takes no place of its own.
  EXPECT_EQ(c->Cmd("RCPT TO:<r7@REMOTE.test>"), "250 <r7@REMOTE.test> Recipient ok\r\n");
  // A local part that differs in case counts as a new recipient, so the limit refuses it.
  EXPECT_EQ(c->Cmd("RCPT TO:<R7@remote.test>"), "452 Too many recipients\r\n");
  EXPECT_EQ(c->Cmd("RSET"), "250 Reset state\r\n");
  // RSET drops the sender too, so RCPT again needs a new MAIL.
  EXPECT_EQ(c->Cmd("RCPT TO:<bob@example.test>"), "503 Bad sequence of commands\r\n");
}

// Each account, and each relayed address, gets one copy per transaction,
// however often (and in whatever case of its domain) the envelope names it.
TEST_F(SmtpSession, RecipientNamedTwiceIsDeliveredOnce) {
  // This switch affects account names only: relayed local parts stay case-sensitive, as the
  // envelope file below shows.
  Server.SetCaseInsensitive(true);  // so Bob@ and bob@ are one account
  auto c = LoggedIn();
  ExpectDialogue(*c, {
      {"MAIL FROM:<bob@example.test>", "250 <bob@example.test> Sender ok\r\n"},
      {"RCPT TO:<alice@example.test>", "250 <alice@example.test> Recipient ok\r\n"},
      {"RCPT TO:<carol@remote.test>", "250 <carol@remote.test> Recipient ok\r\n"},
      {"RCPT TO:<alice@example.test>", "250 <alice@example.test> Recipient ok\r\n"},
      {"RCPT TO:<bob@example.test>", "250 <bob@example.test> Recipient ok\r\n"},
      {"RCPT TO:<Bob@EXAMPLE.test>", "250 <Bob@EXAMPLE.test> Recipient ok\r\n"},
      {"RCPT TO:<carol@Remote.Test>", "250 <carol@Remote.Test> Recipient ok\r\n"},
      {"RCPT TO:<Carol@remote.test>", "250 <Carol@remote.test> Recipient ok\r\n"},
      {"DATA", "354 Start mail input, end with <CRLF>.<CRLF>\r\n"},
      {"hi\r\n.", "250 Ok\r\n"},
  });
  // alice was named twice, and bob/Bob refer to one account here, so each mailbox holds exactly
  // one file.
  EXPECT_EQ(Files(MailBox("alice@example.test")).size(), 1u);
  EXPECT_EQ(Files(MailBox("bob@example.test")).size(), 1u);
  // Another remote local part is another mailbox.
  EXPECT_EQ(ReadFile(Relay() + "MAIL00000002.ENV"), "bob@example.test\r\ncarol@remote.test\r\nCarol@remote.test\r\n");
  // The next transaction starts with an empty envelope.
  c->Cmd("MAIL FROM:<bob@example.test>");
  c->Cmd("RCPT TO:<alice@example.test>");
  c->Cmd("DATA");
  EXPECT_EQ(c->Cmd("again\r\n."), "250 Ok\r\n");
  // One more copy for alice, with none lost to the earlier duplicate handling.
  EXPECT_EQ(Files(MailBox("alice@example.test")).size(), 2u);
}

TEST_F(SmtpSession, MailPathWithoutAngleBracketsIsRefused) {
  auto c = Greeted();
  // Forms with no brackets, an unclosed bracket, or nothing after the colon all get 501. The null
  // path <> is accepted.
  ExpectDialogue(*c, {
      {"MAIL FROM:foo", "501 Syntax error in parameters or arguments\r\n"},
      {"MAIL FROM:bob@example.test", "501 Syntax error in parameters or arguments\r\n"},
      {"MAIL FROM:<bob@example.test", "501 Syntax error in parameters or arguments\r\n"},
      {"MAIL FROM:", "501 Syntax error in parameters or arguments\r\n"},
      {"MAIL FROM:<>", "250 <> Sender ok\r\n"},
      {"RSET", "250 Reset state\r\n"},
      // A blank before the path, as some clients (and our relay) send it.
      {"MAIL FROM: <bob@example.test>", "250 <bob@example.test> Sender ok\r\n"},
  });
}

TEST_F(SmtpSession, DataIsUnstuffedAndGetsTraceLines) {
  auto c = Greeted();
  c->Cmd("MAIL FROM:<alice@example.test>");
  c->Cmd("RCPT TO:<bob@example.test>");
  ExpectDialogue(*c, {
      {"DATA", "354 Start mail input, end with <CRLF>.<CRLF>\r\n"},
      {"Subject: t\r\n\r\n..hidden\r\n.x\r\n8bit \xE4\xB8\xAD\r\nend\r\n.", "250 Ok\r\n"},
      // Back in state 1: RCPT needs a new MAIL.
      {"RCPT TO:<bob@example.test>", "503 Bad sequence of commands\r\n"},
  });
  const auto files = Files(MailBox("bob@example.test"));
  // The store counter numbers this first stored message 2, and the number appears in the file
  // name.
  ASSERT_EQ(files, std::vector<std::string>{"MAIL00000002.MSG"});
  const std::string text = ReadFile(MailBox("bob@example.test") + files[0]);
  // The trace block is Return-path, a three-line Received header naming the client's EHLO name and
  // address, then a Message-ID at the server's host name. The unstuffed body follows.
  const std::regex expected(
      "Return-path: <alice@example\\.test>\r\n"
      "Received: from c\\.test \\[127\\.0\\.0\\.1\\]\r\n"
      "\tby mx\\.test \\[127\\.0\\.0\\.1\\];\r\n"
      "\t(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}\r\n"
      "Message-ID: <[^>]+@mx\\.test>\r\n"
      "Subject: t\r\n\r\n\\.hidden\r\nx\r\n8bit \xE4\xB8\xAD\r\nend\r\n");
  // The text is streamed on failure so that a mismatch shows what was stored.
  EXPECT_TRUE(std::regex_match(text, expected)) << text;

  // A message with its own Message-Id keeps it; an empty message gets the lines.
  c->Cmd("MAIL FROM:<alice@example.test>");
  c->Cmd("RCPT TO:<bob@example.test>");
  c->Cmd("DATA");
  EXPECT_EQ(c->Cmd("Message-Id: <own@x>\r\n\r\nbody\r\n."), "250 Ok\r\n");
  c->Cmd("MAIL FROM:<alice@example.test>");
  c->Cmd("RCPT TO:<bob@example.test>");
  c->Cmd("DATA");
  EXPECT_EQ(c->Cmd("."), "250 Ok\r\n");
  const std::string own = ReadFile(MailBox("bob@example.test") + "MAIL00000003.MSG");
  // The server's own header is spelled Message-ID. Its absence shows that no header was added when
  // the message carried a Message-Id.
  EXPECT_EQ(own.find("Message-ID:"), std::string::npos);
  EXPECT_NE(own.find("\r\nMessage-Id: <own@x>\r\n\r\nbody\r\n"), std::string::npos);
  const std::string empty = ReadFile(MailBox("bob@example.test") + "MAIL00000004.MSG");
  // An empty message holds only the added lines: Return-path, the three Received lines and
  // Message-ID, which gives 5 line feeds.
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 5);
  // The added Message-ID is the last line of that empty message.
  EXPECT_EQ(empty.substr(empty.rfind("\r\nMessage-ID: <"), 15), "\r\nMessage-ID: <");
}

TEST_F(SmtpSession, WholeTransactionInOneWriteOverLoopback) {
  Start();
  TClient c(Server.Port());
  c.Reply();
  // The whole transaction, including the data block and QUIT, is written in one piece. The server
  // must hand the bytes after DATA to the message and the bytes after the terminator back to
  // command parsing.
  c.Send("EHLO c.test\r\nMAIL FROM:<alice@example.test>\r\nRCPT TO:<bob@example.test>\r\nDATA\r\n"
         "body\r\n.\r\nQUIT\r\n");
  // Only the first line of the multi-line EHLO reply is checked here.
  EXPECT_EQ(c.Reply().substr(0, 4), "250-");
  EXPECT_EQ(c.Reply(), "250 <alice@example.test> Sender ok\r\n");
  EXPECT_EQ(c.Reply(), "250 <bob@example.test> Recipient ok\r\n");
  EXPECT_EQ(c.Reply(), "354 Start mail input, end with <CRLF>.<CRLF>\r\n");
  EXPECT_EQ(c.Reply(), "250 Ok\r\n");
  EXPECT_EQ(c.Reply(), "221 mx.test closing connection\r\n");
  EXPECT_EQ(Files(MailBox("bob@example.test")).size(), 1u);
}

// AUTH's lines and DATA's block take over the input wherever a read ends.
TEST_F(SmtpSession, ASessionFedOneByteAtATimeGetsTheRepliesOfOneFedAtOnce) {
  const std::string script =
      "EHLO c.test\r\nAUTH LOGIN\r\nYm9iQGV4YW1wbGUudGVzdA==\r\nc2VjcmV0\r\nMAIL FROM:<bob@example.test>\r\n"
      "RCPT TO:<alice@example.test>\r\nRCPT TO:<carol@remote.test>\r\nDATA\r\nSubject: s\r\n\r\n..dot\r\n.\r\n"
      "NOOP\r\nQUIT\r\n";
  // SessionOutput runs the script once with all bytes at once (false) and once byte by byte
  // (true). Each run delivers a message, so alice ends with two files and the relay with two
  // pairs.
  const std::string whole = testsupport::SessionOutput(Server, script, false);
  EXPECT_EQ(testsupport::SessionOutput(Server, script, true), whole);
  EXPECT_NE(whole.find("235 Authentication successful\r\n"), std::string::npos) << whole;
  // The tail covers DATA's 250, NOOP's reply and QUIT's reply, with no replies missing or extra.
  EXPECT_TRUE(whole.ends_with("250 Ok\r\n250 OK\r\n221 mx.test closing connection\r\n")) << whole;
  const auto files = Files(MailBox("alice@example.test"));
  ASSERT_EQ(files.size(), 2u);
  const std::string first = ReadFile(MailBox("alice@example.test") + files[0]);
  // The stuffed "..dot" line is stored as ".dot", even when the bytes arrived one at a time.
  EXPECT_TRUE(first.ends_with("\r\nSubject: s\r\n\r\n.dot\r\n")) << first;
  // Each run leaves one envelope and one message file in the relay folder: 2 runs × 2 files.
  EXPECT_EQ(Files(Relay()).size(), 4u);
}

TEST_F(SmtpSession, RelayPairAndLocalCopiesShareOneCounter) {
  auto c = LoggedIn();
  c->Cmd("MAIL FROM:<bob@example.test>");
  c->Cmd("RCPT TO:<alice@example.test>");
  c->Cmd("RCPT TO:<carol@remote.test>");
  c->Cmd("RCPT TO:<bob@example.test>");
  c->Cmd("RCPT TO:<dave@far.test>");
  c->Cmd("DATA");
  EXPECT_EQ(c->Cmd("Subject: s\r\n\r\nhi\r\n."), "250 Ok\r\n");
  // The relay pair takes the first number, 2, and the local copies follow with 3 and 4 from the
  // same counter.
  EXPECT_EQ(Files(Relay()), (std::vector<std::string>{"MAIL00000002.ENV", "MAIL00000002.MSG"}));
  // bob is listed first as the sender. carol and dave follow in RCPT order, while alice and bob as
  // recipients stay local.
  EXPECT_EQ(ReadFile(Relay() + "MAIL00000002.ENV"), "bob@example.test\r\ncarol@remote.test\r\ndave@far.test\r\n");
  EXPECT_EQ(Files(MailBox("alice@example.test")), std::vector<std::string>{"MAIL00000003.MSG"});
  EXPECT_EQ(Files(MailBox("bob@example.test")), std::vector<std::string>{"MAIL00000004.MSG"});
  const std::string relayed = ReadFile(Relay() + "MAIL00000002.MSG");
  const std::string local = ReadFile(MailBox("alice@example.test") + "MAIL00000003.MSG");
  EXPECT_EQ(relayed.substr(0, 15), "Received: from ");
  // A local copy is the relay message with one Return-path line in front, so the relayed file has
  // no Return-path.
  EXPECT_EQ(local, "Return-path: <bob@example.test>\r\n" + relayed);
  // The counter ends at the last number used, after the three numbers taken by this transaction.
  EXPECT_EQ(Store.Counter(), 4);
}

TEST_F(SmtpSession, FailedAuthAndSizeErrorEndTheEnvelope) {
  // A maximum of 50 bytes also limits command lines, so the commands below are kept short.
  Server.SetMaxDataSize(50);  // bounds command lines too
  auto c = std::make_unique<TClient>(Server);
  c->Reply();
  const std::string ehlo = c->Cmd("EHLO c.test");
  // With a size limit, the EHLO reply ends with a SIZE line carrying that limit.
  EXPECT_EQ(ehlo.substr(ehlo.rfind("250 ")), "250 SIZE 50\r\n");
  // Earlier recipients must not ride along after a failed AUTH.
  c->Cmd("MAIL FROM:<a@x.test>");
  c->Cmd("RCPT TO:<bob@example.test>");
  c->Cmd("AUTH LOGIN Ym9iQGV4YW1wbGUudGVzdA==");
  // The failed AUTH throws away the sender and bob, which is why the next MAIL is accepted without
  // RSET and bob gets nothing.
  EXPECT_EQ(c->Cmd("d3Jvbmc="), "535 Authentication failed\r\n");
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@x.test>"), "250 <a@x.test> Sender ok\r\n");
  c->Cmd("RCPT TO:<alice@example.test>");
  c->Cmd("DATA");
  EXPECT_EQ(c->Cmd("ok\r\n."), "250 Ok\r\n");
  EXPECT_TRUE(Files(MailBox("bob@example.test")).empty());
  EXPECT_EQ(Files(MailBox("alice@example.test")).size(), 1u);
  // Too big: refused after the terminator, and the next MAIL needs no RSET.
  c->Cmd("MAIL FROM:<a@x.test>");
  c->Cmd("RCPT TO:<alice@example.test>");
  c->Cmd("DATA");
  ExpectDialogue(*c, {
      {std::string(100, 'x') + "\r\n.", "552 Requested action aborted: exceeded storage allocation\r\n"},
      {"MAIL FROM:<a@x.test>", "250 <a@x.test> Sender ok\r\n"},
      {"RCPT TO:<alice@example.test>", "250 <alice@example.test> Recipient ok\r\n"},
  });
  // The oversized message stored nothing, so alice still has only the earlier copy.
  EXPECT_EQ(Files(MailBox("alice@example.test")).size(), 1u);
}

TEST_F(SmtpSession, ClientVanishingInDataLeavesNothing) {
  auto c = LoggedIn();
  c->Cmd("MAIL FROM:<bob@example.test>");
  c->Cmd("RCPT TO:<alice@example.test>");
  c->Cmd("RCPT TO:<carol@remote.test>");
  c->Cmd("DATA");
  // The data is cut off without its terminator, and Close makes the server see end of input in the
  // middle of DATA.
  c->Send("Subject: half\r\n\r\n" + std::string(200000, 'y') + "\r\n");
  c->Close();
  // The server has seen the end of input and closed the session.
  ASSERT_TRUE(c->Memory()->Closed());
  // Neither the local copy nor the relay pair of the unfinished message is left behind.
  EXPECT_TRUE(Files(MailBox("alice@example.test")).empty());
  EXPECT_TRUE(Files(Relay()).empty());
}

TEST_F(SmtpSession, StoreAndHandlerFailuresGetTheirReplies) {
  // A plain file named MailBox blocks the whole mailbox tree, so storing fails for every account.
  std::ofstream(Dir.Dir() + "MailBox") << "a file where the folder should be";
  auto c = Greeted();
  c->Cmd("MAIL FROM:<a@x.test>");
  c->Cmd("RCPT TO:<bob@example.test>");
  c->Cmd("DATA");
  // A store failure gets the "error in processing" text.
  EXPECT_EQ(c->Cmd("x\r\n."), "451 Requested action aborted: error in processing\r\n");
  // An exception from the handler gets a different 451 text from the store failure above.
  Server.OnMessageReceived = [](TObject*, TqvSmtpCommandConnection*, const std::string&, const TStrings&, TStrings&,
                                TqvSmtpMailDataAction&) { throw std::runtime_error("boom"); };
  c->Cmd("MAIL FROM:<a@x.test>");
  c->Cmd("RCPT TO:<bob@example.test>");
  c->Cmd("DATA");
  EXPECT_EQ(c->Cmd("x\r\n."), "451 Requested action aborted: unknown server error\r\n");
  // After either failure the transaction is closed, so RCPT needs a new MAIL.
  EXPECT_EQ(c->Cmd("RCPT TO:<bob@example.test>"), "503 Bad sequence of commands\r\n");
}

TEST_F(SmtpSession, ParallelSessionsToOneAccountKeepEveryMessageOverLoopback) {
  Start();
  constexpr int kClients = 8, kMessages = 10;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // The relay pass must never see an envelope before its complete message.
  std::thread watcher([&] {
    while (!done) {
      for (const std::string& f : Files(Relay())) {
        if (f.size() < 4 || f.substr(f.size() - 4) != ".ENV") continue;
        const std::string msg = ReadFile(Relay() + f.substr(0, f.size() - 4) + ".MSG");
        if (msg.find("end-of-message\r\n") == std::string::npos) ++torn;
      }
    }
  });
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    // Each thread has its own session. The tag k-i makes every message's subject unique across all
    // threads.
    clients.emplace_back([&, k] {
      auto c = LoggedIn();
      for (int i = 0; i < kMessages; ++i) {
        c->Cmd("MAIL FROM:<bob@example.test>");
        c->Cmd("RCPT TO:<alice@example.test>");
        c->Cmd("RCPT TO:<r@remote.test>");
        c->Cmd("DATA");
        const std::string tag = std::to_string(k) + "-" + std::to_string(i);
        EXPECT_EQ(c->Cmd("Subject: " + tag + "\r\n\r\n" + std::string(5000, 'z') + "\r\nend-of-message\r\n."),
                  "250 Ok\r\n");
      }
    });
  }
  for (auto& t : clients) t.join();
  // done is set only after every client has finished, so the watcher also checks the final state
  // of the folder.
  done = true;
  watcher.join();
  EXPECT_EQ(torn.load(), 0);
  const auto files = Files(MailBox("alice@example.test"));
  ASSERT_EQ(files.size(), static_cast<size_t>(kClients * kMessages));
  std::set<std::string> subjects;
  for (const std::string& f : files) {
    const std::string text = ReadFile(MailBox("alice@example.test") + f);
    ASSERT_NE(text.find("end-of-message\r\n"), std::string::npos) << f;
    // Fourteen characters from "Subject: " cover the single-digit tag and its line ending, for
    // example "Subject: 7-9\r\n".
    subjects.insert(text.substr(text.find("Subject: "), 14));
  }
  // A distinct subject per file shows that no message was overwritten by another that took the
  // same number.
  EXPECT_EQ(subjects.size(), files.size());
  // Each transaction adds one envelope and one message file to the relay folder.
  EXPECT_EQ(Files(Relay()).size(), 2u * kClients * kMessages);
}

namespace {

// The TLS answers as a TLS-capable base gives them; no real handshake.
class TTlsModeServer : public TqvSmtpServer {
 public:
  using TTlsState = TqvSmtpServer::TTlsState;
  // Stop runs in the derived destructor, so the overrides below still exist while the server winds
  // down.
  ~TTlsModeServer() override { Stop(); }
  // Mode is atomic because the test changes it between commands while GetTlsState reads it.
  std::atomic<TTlsState> Mode{TTlsState::PlainRequired};
  std::atomic<int> Switches{0};

 protected:
  TTlsState GetTlsState(TqvSmtpCommandConnection*) override { return Mode; }
  // BeginTls counts the switch and does no handshake, so the session goes on in plain text after
  // STARTTLS.
  void BeginTls(TqvSmtpCommandConnection*) override { ++Switches; }
};

}  // namespace

TEST(SmtpTlsRules, RequiredTlsRefusesMailCommandsAndStartTlsResetsTheSession) {
  TTlsModeServer server;
  server.SetHostName("mx.test");
  server.SetLocalBinding("127.0.0.1");
  // With AUTH turned off, EHLO lists only STARTTLS and HELP.
  server.SetUseAuth(false);
  TClient c(server);
  c.Reply();
  EXPECT_EQ(c.Cmd("EHLO c.test"), "250-mx.test Hello c.test, pleased to meet you\r\n250-STARTTLS\r\n250 HELP\r\n");
  // While TLS is required, the envelope commands, RSET and AUTH are all refused with 530.
  for (const char* command : {"MAIL FROM:<a@x.test>", "RCPT TO:<b@x.test>", "DATA", "RSET", "AUTH LOGIN"})
    EXPECT_EQ(c.Cmd(command), "530 Must issue a STARTTLS command first\r\n") << command;
  // NOOP is still answered while TLS is required.
  EXPECT_EQ(c.Cmd("NOOP"), "250 OK\r\n");
  server.Mode = TTlsModeServer::TTlsState::Plain;
  EXPECT_EQ(c.Cmd("MAIL FROM:<a@x.test>"), "250 <a@x.test> Sender ok\r\n");
  // STARTTLS is accepted only in Plain mode, and it calls BeginTls exactly once.
  EXPECT_EQ(c.Cmd("STARTTLS"), "220 please start a TLS connection\r\n");
  EXPECT_EQ(server.Switches.load(), 1);
  // Back to the start: a new EHLO is needed and the sender is gone.
  EXPECT_EQ(c.Cmd("RCPT TO:<b@x.test>"), "503 Bad sequence of commands\r\n");
  server.Mode = TTlsModeServer::TTlsState::Secured;
  // Once the connection is secured, EHLO no longer offers STARTTLS.
  EXPECT_EQ(c.Cmd("EHLO c.test"), "250-mx.test Hello c.test, pleased to meet you\r\n250 HELP\r\n");
  EXPECT_EQ(c.Cmd("STARTTLS"), "454 connection is already secured\r\n");
}

TEST_F(SmtpSession, AccountWhoseNameHasA5CTrailByteGetsItsMailbox) {
  // The second character's trail byte is 0x5C, the ASCII backslash.
  const std::string name = "\xD6\xBE\xD5\x5C@example.test";  // code page 936
  AddAccount(name, "pw");
  auto c = Greeted();
  c->Cmd("MAIL FROM:<a@x.test>");
  EXPECT_EQ(c->Cmd("RCPT TO:<" + name + ">"), "250 <" + name + "> Recipient ok\r\n");
  c->Cmd("DATA");
  EXPECT_EQ(c->Cmd("Subject: s\r\n\r\nhi\r\n."), "250 Ok\r\n");
  // The mailbox folder is expected under a different byte spelling of the name than the one sent
  // in RCPT.
  EXPECT_EQ(Files(MailBox("\xE5\xBF\x97\xE8\xAA\xA0@example.test")), std::vector<std::string>{"MAIL00000002.MSG"});
}

TEST_F(SmtpSession, NothingAfterQuitAndNoCredentialsAfterAnOversizedAuthLine) {
  {
    auto c = Greeted();
    // Everything after QUIT in the same write must get no reply.
    c->Send("QUIT\r\nMAIL FROM:<a@x.test>\r\nNOOP\r\n");
    // The marker never appears in a reply, so all output until the stream ends is gathered: only
    // the QUIT reply.
    EXPECT_EQ(c->ReadUntil("\x01never", 1500), "221 mx.test closing connection\r\n");
    EXPECT_TRUE(c->Eof);
  }
  // NOOP and RSET written together with an over-long line are answered first.
  {
    auto c = Greeted();
    // The over-long line comes after two complete commands in the same write. Those two are
    // answered first, then the long line gets 552.
    c->Send("NOOP\r\nRSET\r\n" + std::string(70000, 'z') + "\r\n");
    EXPECT_EQ(c->ReadUntil("\x01never", 1500),
              "250 OK\r\n250 Reset state\r\n552 Requested action aborted: exceeded storage allocation\r\n");
  }
  // With a limit of 100 bytes, the 150-byte credential line below is too long.
  Server.SetMaxDataSize(100);
  auto c = Greeted();
  ExpectDialogue(*c, {
      {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
      {std::string(150, 'Q'), "552 Requested action aborted: exceeded storage allocation\r\n"},
      // Back in command mode, logged out: the next lines are commands.
      {"NOOP", "250 OK\r\n"},
      {"MAIL FROM:<a@x.test>", "250 <a@x.test> Sender ok\r\n"},
      {"RCPT TO:<carol@remote.test>", "550 <carol@remote.test> Relay denied\r\n"},
  });
}

TEST_F(SmtpSession, EsmtpParametersAfterThePathNeverReplaceIt) {
  auto c = LoggedIn();
  ExpectDialogue(*c, {
      {"MAIL FROM:<bob@example.test> AUTH=<>", "250 <bob@example.test> Sender ok\r\n"},
      {"RCPT TO:<carol@remote.test> ORCPT=rfc822;<x@y.test>", "250 <carol@remote.test> Recipient ok\r\n"},
      {"RCPT TO:<alice@example.test> NOTIFY=NEVER", "250 <alice@example.test> Recipient ok\r\n"},
  });
  c->Cmd("DATA");
  EXPECT_EQ(c->Cmd("hi\r\n."), "250 Ok\r\n");
  // The ORCPT address stays out of the envelope, and alice is kept local.
  EXPECT_EQ(ReadFile(Relay() + "MAIL00000002.ENV"), "bob@example.test\r\ncarol@remote.test\r\n");
  ExpectDialogue(*c, {
      {"MAIL FROM:<> ENVID=<q@x> SIZE=10", "250 <> Sender ok\r\n"},
  });
}

namespace {

// A message to carol (relayed), bob and alice, whose folder is blocked
// (BlockAliceFolder): it fails at its last local copy.
void SendFailingAtAlice(smtptest::TClient& c) {
  c.Cmd("MAIL FROM:<bob@example.test>");
  c.Cmd("RCPT TO:<carol@remote.test>");
  c.Cmd("RCPT TO:<bob@example.test>");
  c.Cmd("RCPT TO:<alice@example.test>");
  c.Cmd("DATA");
  // carol is relayed, bob is stored, and alice's blocked folder makes the last local copy fail, so
  // the whole message gets 451.
  EXPECT_EQ(c.Cmd("Subject: s\r\n\r\nhi\r\n."), "451 Requested action aborted: error in processing\r\n");
}

}  // namespace

TEST_F(SmtpSession, FailedLocalCopyTakesBackTheCopiesAlreadyStored) {
  BlockAliceFolder();
  auto c = LoggedIn();
  // The failing send runs twice, so a repeat of the failure in the same session also leaves
  // nothing.
  for (int attempt = 0; attempt < 2; ++attempt) SendFailingAtAlice(*c);
  // bob's stored copy and the relay pair are removed when alice's copy fails.
  EXPECT_TRUE(Files(MailBox("bob@example.test")).empty());
  EXPECT_TRUE(Files(Relay()).empty());
  // A transaction that stores every copy keeps them all.
  c->Cmd("MAIL FROM:<bob@example.test>");
  c->Cmd("RCPT TO:<carol@remote.test>");
  c->Cmd("RCPT TO:<bob@example.test>");
  c->Cmd("DATA");
  EXPECT_EQ(c->Cmd("hi\r\n."), "250 Ok\r\n");
  EXPECT_EQ(Files(MailBox("bob@example.test")).size(), 1u);
  // Without alice, bob's copy and both relay files stay.
  EXPECT_EQ(Files(Relay()).size(), 2u);
}

TEST_F(SmtpSession, TheRelayHearsOfAPairOnlyOnceTheWholeMessageIsStored) {
  BlockAliceFolder();
  std::vector<size_t> localCopiesSeen;
  // When the relay pair is announced, the handler records how many copies bob's folder already
  // holds.
  Store.OnRelayQueued = [&](TObject*) { localCopiesSeen.push_back(Files(MailBox("bob@example.test")).size()); };
  auto c = LoggedIn();
  SendFailingAtAlice(*c);
  EXPECT_TRUE(localCopiesSeen.empty()) << "a pair taken back is never announced";
  c->Cmd("MAIL FROM:<bob@example.test>");
  c->Cmd("RCPT TO:<carol@remote.test>");
  c->Cmd("RCPT TO:<bob@example.test>");
  c->Cmd("DATA");
  EXPECT_EQ(c->Cmd("hi\r\n."), "250 Ok\r\n");
  // Announced once, after bob's copy too was stored.
  EXPECT_EQ(localCopiesSeen, (std::vector<size_t>{1}));
}

TEST_F(SmtpSession, BarePostmasterReachesTheFirstLocalDomainWithOne) {
  // Local domains in account order: example.test, then other.test; only
  // other.test has a postmaster account.
  AddAccount("PostMaster@other.test", "pm");
  auto c = Greeted();
  c->Cmd("MAIL FROM:<someone@remote.test>");
  ExpectDialogue(*c, {
      {"RCPT TO:<Postmaster>", "250 <Postmaster> Recipient ok\r\n"},
      {"DATA", "354 Start mail input, end with <CRLF>.<CRLF>\r\n"},
      {"Subject: hi\r\n\r\nbody\r\n.", "250 Ok\r\n"},
  });
  // The bare Postmaster is stored in the one postmaster account, which belongs to the second local
  // domain, and nothing is relayed.
  EXPECT_EQ(Files(MailBox("PostMaster@other.test")), std::vector<std::string>{"MAIL00000002.MSG"});
  EXPECT_TRUE(Files(Relay()).empty());
  // An address with a domain is an ordinary one.
  c->Cmd("MAIL FROM:<someone@remote.test>");
  // With a domain, postmaster is matched as an ordinary address. example.test has no such account
  // and this client has not logged in, so it is denied.
  EXPECT_EQ(c->Cmd("RCPT TO:<postmaster@example.test>"), "550 <postmaster@example.test> Relay denied\r\n");
}

TEST_F(SmtpSession, BarePostmasterWithoutAnAccountIsRefusedPlainly) {
  for (bool loggedIn : {false, true}) {
    // Both a guest and a logged-in client get the same refusal when no postmaster account exists.
    auto c = loggedIn ? LoggedIn() : Greeted();
    c->Cmd("MAIL FROM:<alice@example.test>");
    EXPECT_EQ(c->Cmd("RCPT TO:<postmaster>"), "550 <postmaster> No postmaster mailbox on this server\r\n");
  }
}

TEST_F(SmtpSession, BlankAndNulLinesGetTheUnknownCommandReply) {
  auto c = Greeted();
  const std::string unknown = "500 Syntax error, command unrecognized: \r\n";
  // An empty line, NUL bytes or blanks alone each get 500, with an empty command name after the
  // colon.
  ExpectDialogue(*c, {
      {"", unknown},
      {std::string(3, '\0'), unknown},
      {" \t ", unknown},
  });
  // Pipelined with real commands, each keeps its place.
  c->Send("NOOP\r\n\r\nNOOP\r\n");
  EXPECT_EQ(c->Reply(), "250 OK\r\n");
  EXPECT_EQ(c->Reply(), unknown);
  EXPECT_EQ(c->Reply(), "250 OK\r\n");
  // Inside DATA an empty line is message text.
  c->Cmd("MAIL FROM:<alice@example.test>");
  c->Cmd("RCPT TO:<bob@example.test>");
  c->Cmd("DATA");
  // Inside DATA, the extra empty line is part of the body and is not treated as an unknown
  // command.
  EXPECT_EQ(c->Cmd("Subject: x\r\n\r\n\r\nbody\r\n."), "250 Ok\r\n");
}
