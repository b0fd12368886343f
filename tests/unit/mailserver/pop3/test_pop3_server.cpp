// POP3 dialogues against the server and its file store, through memory
// sessions on the test's thread (the whole session once more over loopback).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "NtlmTestClient.h"
#include "Pop3TestSupport.h"
#include "VxMailComponents.h"
#include "qvCryptHash.h"
#include "qvEncoder.h"
#include "qvSspiAuth.h"

using pop3test::TClient;
using testsupport::ExpectDialogue;
using Pop3Session = pop3test::TPop3Session;

namespace {

// B64 turns a string's bytes into one base64 line; the tests use it to build the client's SASL
// responses.
std::string B64(const std::string& s) { return TqvEncoder::EncodeBytesToLine(TBytes(s.begin(), s.end()), cmBase64); }
// UnB64 turns a base64 line back into its raw bytes; the tests apply it to the server's challenge
// once the leading "+ " has been cut off.
std::string UnB64(const std::string& s) {
  const TBytes b = TqvEncoder::DecodeTextToBytes(s, cmBase64);
  return std::string(b.begin(), b.end());
}

}  // namespace

namespace {

// A whole session from the greeting to QUIT, every reply word for word.
void ExpectFullSession(TClient& c) {
  // The greeting's stamp changes with each connection, so it is checked by its shape rather than
  // compared whole.
  const std::string greeting = c.Line();
  // "<" tick, date and time, two counters (at least 26 hex digits) "@host>".
  const std::string prefix = "+OK Quorvin Mail Kit - Ostra Edition POP3 service ready <";
  ASSERT_EQ(greeting.substr(0, prefix.size()), prefix);
  // id holds everything after the prefix, which ends in "<". The position of '@' within id is
  // therefore the length of the hex part.
  const std::string id = greeting.substr(prefix.size());
  const size_t at = id.find('@');
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(at, 26u);
  // find_first_not_of returns exactly `at` only if every character before '@' is an uppercase hex
  // digit and '@' is the first character that is not.
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), at) << greeting;
  EXPECT_EQ(id.back(), '>');
  // Before login, transaction commands get the state error. After a wrong PASS the server wants
  // USER again. The lower-case "user" line shows that command words are matched regardless of
  // case.
  ExpectDialogue(c, {
      {"STAT", "-ERR that command is valid only in the TRANSACTION state!"},
      {"NOOP", "-ERR that command is valid only in the TRANSACTION state!"},
      {"CAPA", "-ERR Invalid command"},
      {"USER alice@example.com", "+OK please send the PASS"},
      {"PASS wrong", "-ERR incorrect password or account name"},
      {"PASS secret", "-ERR incorrect password or account name"},  // the user went with the reset
      {"user alice@example.com", "+OK please send the PASS"},
      {"PASS secret", "+OK 2 messages (591 octets)"},
      {"STAT", "+OK 2 591"},
  });
  // Multi reads a multi-line reply up to its lone dot line. The sizes 91 and 500 add up to the 591
  // octets that STAT reports.
  EXPECT_EQ(c.Multi("LIST"), "+OK 2 591\r\n1 91\r\n2 500\r\n.\r\n");
  EXPECT_EQ(c.Cmd("LIST 2"), "+OK 2 500");
  EXPECT_EQ(c.Cmd("LIST 3"), "-ERR no such message");
  // Going by these replies, a UID is the file name with ':' in place of '.', then ':' and the
  // size. Message 1 is the file MAIL00000002 and message 2 is MAIL00000003.
  EXPECT_EQ(c.Multi("UIDL"), "+OK\r\n1 MAIL00000002:MSG:91\r\n2 MAIL00000003:MSG:500\r\n.\r\n");
  EXPECT_EQ(c.Cmd("UIDL 1"), "+OK 1 MAIL00000002:MSG:91");
  const std::string header = "Return-path: <carol@example.net>\r\nFrom: carol@example.net\r\nSubject: one\r\n\r\n";
  // TOP n 0 sends only the header and the blank line that ends it. TOP 1 1 adds one body line, and
  // that line's leading dot is doubled.
  EXPECT_EQ(c.Multi("TOP 1 0"), "+OK\r\n" + header + ".\r\n");
  EXPECT_EQ(c.Multi("TOP 1 1"), "+OK\r\n" + header + "..dot line\r\n.\r\n");
  // RETR's +OK line carries the message's octet count, 91, before the dot-stuffed text.
  EXPECT_EQ(c.Multi("RETR 1"), "+OK 91\r\n" + header + "..dot line\r\nbye\r\n.\r\n");
  // DELE only marks a message: STAT drops it from the count and size, RETR of it fails, and RSET
  // brings it back. USER is refused once the session is in TRANSACTION state. The final DELE 1
  // marks the file that the callers later expect to be gone.
  ExpectDialogue(c, {
      {"DELE 2", "+OK message 2 deleted"},
      {"STAT", "+OK 1 91"},
      {"RETR 2", "-ERR no such message"},
      {"RSET", "+OK"},
      {"STAT", "+OK 2 591"},
      {"USER x", "-ERR that command is valid only in the AUTHORIZATION state!"},
      {"HELP",
       "+OK Valid commands: USER, PASS, APOP, AUTH, QUIT, NOOP, HELP, STAT, RETR, TOP, DELE, RSET, LIST, UIDL, STLS"},
      {"STLS", "-ERR Invalid command"},  // TLS off
      {"DELE 1", "+OK message 1 deleted"},
      {"QUIT", "+OK Quorvin Mail Kit - Ostra Edition POP3 service connection closed"},
  });
  // Closed reports that the server ended the connection after its QUIT reply.
  EXPECT_TRUE(c.Closed());
}

}  // namespace

// A TClient built from the server object runs a memory session on the test's own thread.
TEST_F(Pop3Session, FullSessionRepliesAndDeletionAtQuit) {
  TClient c(Server);
  ExpectFullSession(c);
  // Only message 1, which was marked when QUIT came, loses its file. The unmarked message 2 keeps
  // its file.
  EXPECT_FALSE(std::filesystem::exists(AliceDir + "MAIL00000002.MSG"));
  EXPECT_TRUE(std::filesystem::exists(AliceDir + "MAIL00000003.MSG"));
}

TEST_F(Pop3Session, FullSessionRepliesAndDeletionAtQuitOverLoopback) {
  // The failed logins' replies are still held and let go by the listener's
  // timer, only briefly.
  Server.SetLoginFailureDelay(10);
  // Start runs the listener, and BoundPort gives the port that the client then connects to over
  // loopback.
  Start();
  TClient c(Server.BoundPort());
  ExpectFullSession(c);
  EXPECT_FALSE(std::filesystem::exists(AliceDir + "MAIL00000002.MSG"));
  EXPECT_TRUE(std::filesystem::exists(AliceDir + "MAIL00000003.MSG"));
}

// A SASL exchange takes over the input wherever a read ends, and multi-line
// answers are the same however the commands came.
TEST_F(Pop3Session, ASessionFedOneByteAtATimeGetsTheRepliesOfOneFedAtOnce) {
  // A fixed stamp and challenge make the output of the two runs comparable byte for byte.
  Server.Stamp = "<1.2@h>";
  Server.Challenge = "<1896.697170952@postoffice.reston.mci.net>";
  // The second script sends its CRAM-MD5 response in the same input as the AUTH line, so the SASL
  // exchange has to pick it up from whatever the read left over.
  for (const std::string script : {
           "USER alice@example.com\r\nPASS secret\r\nSTAT\r\nLIST\r\nRETR 1\r\nTOP 2 1\r\nUIDL\r\nDELE 2\r\n"
           "NOOP\r\nRSET\r\nQUIT\r\n",
           "AUTH CRAM-MD5\r\ndGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\nSTAT\r\nQUIT\r\n"}) {
    const std::string whole = testsupport::SessionOutput(Server, script, false);
    // The last argument of SessionOutput switches between the whole script at once and the
    // byte-at-a-time feeding that the test's name contrasts.
    EXPECT_EQ(testsupport::SessionOutput(Server, script, true), whole);
    // Both scripts end with QUIT, so the output must end with the closing reply. The absence of
    // "-ERR" means that every command succeeded.
    EXPECT_TRUE(whole.ends_with(" connection closed\r\n")) << whole;
    EXPECT_EQ(whole.find("-ERR"), std::string::npos) << whole;
  }
  // In the first script, DELE 2 was undone by RSET before QUIT, so message 2's file stays.
  EXPECT_TRUE(std::filesystem::exists(AliceDir + "MAIL00000003.MSG"));  // the mark went with RSET
}

TEST_F(Pop3Session, DroppedSessionKeepsMarkedMessagesAndTheMaildropLocks) {
  {
    TClient first(Server);
    EXPECT_EQ(first.Login("alice@example.com", "secret"), "+OK 2 messages (591 octets)");
    EXPECT_EQ(first.Cmd("DELE 1"), "+OK message 1 deleted");
    // The same user in another spelling of the case: still locked.
    TClient second(Server);
    // With names matched regardless of case, "ALICE" names the maildrop that is already locked.
    // The refused login also closes that connection.
    EXPECT_EQ(second.Login("ALICE@example.com", "secret"), "-ERR maildrop already locked");
    EXPECT_TRUE(second.Closed());
    // The refused login leaves the first session as it was: STAT still leaves out the marked
    // message, so 500 octets remain.
    EXPECT_EQ(first.Cmd("STAT"), "+OK 1 500");
  }  // dropped without QUIT: the server has seen the end of input
  // Leaving the scope drops `first` without QUIT. Its marked file survives, and its lock is
  // released, so the next login sees both messages again.
  EXPECT_TRUE(std::filesystem::exists(AliceDir + "MAIL00000002.MSG"));
  TClient again(Server);
  EXPECT_EQ(again.Login("alice@example.com", "secret"), "+OK 2 messages (591 octets)");
}

// With names matched exactly, Carol@ and carol@ are two accounts with two
// maildrops: neither locks the other out.
TEST_F(Pop3Session, AccountsWhoseNamesDifferInCaseOnlyDoNotLockEachOther) {
  // With exact matching, the two spellings are separate accounts. AddAccount gives each one the
  // password "pw" and no messages.
  Server.SetCaseInsensitive(false);
  for (const char* user : {"Carol@example.com", "carol@example.com"}) testsupport::AddAccount(Server, user, "pw");
  TClient upper(Server);
  EXPECT_EQ(upper.Login("Carol@example.com", "pw"), "+OK 0 messages (0 octets)");
  TClient lower(Server);
  EXPECT_EQ(lower.Login("carol@example.com", "pw"), "+OK 0 messages (0 octets)");
  TClient again(Server);
  // This third login is refused because `lower` already holds the lower-case account's maildrop.
  EXPECT_EQ(again.Login("carol@example.com", "pw"), "-ERR maildrop already locked");
  EXPECT_EQ(upper.Cmd("STAT"), "+OK 0 0");
}

TEST_F(Pop3Session, ApopUsesTheGreetingStampAlsoAfterAFailedLogin) {
  // With Stamp set, the greeting ends in exactly this stamp, and APOP digests are checked against
  // it.
  Server.Stamp = "<1896.697170952@dbc.mtview.ca.us>";
  {
    TClient c(Server);
    EXPECT_EQ(c.Line(), "+OK Quorvin Mail Kit - Ostra Edition POP3 service ready <1896.697170952@dbc.mtview.ca.us>");
    // APOP takes exactly two arguments. A failed USER/PASS pair leaves the greeting's stamp as the
    // one APOP is checked against.
    ExpectDialogue(c, {
        {"APOP mrose", "-ERR Invalid command"},
        {"APOP mrose c4c9334bac560ecc979e58001b3e22fb extra", "-ERR Invalid command"},
        {"USER mrose", "+OK please send the PASS"},
        {"PASS wrong", "-ERR incorrect password or account name"},
        // md5(password) alone must not pass once the reset has happened.
        {"APOP mrose " + CalcMd5Hex("tanstaaf"), "-ERR incorrect password or account name"},
        {"APOP mrose c4c9334bac560ecc979e58001b3e22fb", "+OK 0 messages (0 octets)"},
    });
  }
  // Once Stamp is cleared the server makes its own stamp. The test cuts it from the greeting,
  // starting at '<', and digests the stamp followed by the password.
  Server.Stamp.clear();
  TClient c(Server);
  const std::string greeting = c.Line();
  const std::string stamp = greeting.substr(greeting.find('<'));
  EXPECT_EQ(c.Cmd("APOP alice@example.com " + CalcMd5Hex(stamp + "secret")), "+OK 2 messages (591 octets)");
}

TEST_F(Pop3Session, EmptyPasswordsAndNamesNeverLogIn) {
  Server.Stamp = "<1.2@h>";
  TClient c(Server);
  // The greeting is read first so that each Cmd returns the reply to its own command.
  c.Line();
  // For the account "nopass", an empty PASS fails, and so does an APOP digest of the stamp alone,
  // which is what an empty password would give.
  ExpectDialogue(c, {
      {"USER nopass", "+OK please send the PASS"},
      {"PASS ", "-ERR incorrect password or account name"},
      {"APOP nopass " + CalcMd5Hex("<1.2@h>"), "-ERR incorrect password or account name"},
  });
  // A third failure would close the connection: the rest on another.
  TClient d(Server);
  d.Line();
  // USER with no name and PASS with no password are refused as well.
  ExpectDialogue(d, {
      {"USER", "+OK please send the PASS"},
      {"PASS", "-ERR incorrect password or account name"},
  });
  d.Send("AUTH CRAM-MD5\r\n");
  // The challenge arrives as "+ " plus base64; the first two characters are dropped before
  // decoding.
  const std::string challenge = UnB64(d.Line().substr(2));
  // The response is the name, a space, and an HMAC-MD5 built from the challenge and "x". It still
  // fails for an account with an empty password.
  EXPECT_EQ(d.Cmd(B64("nopass " + HMAC_MD5(challenge, "x"))), "-ERR incorrect password or account name");
}

TEST_F(Pop3Session, AuthListCramMd5AndAborts) {
  Server.Challenge = "<1896.697170952@postoffice.reston.mci.net>";
  TClient c(Server);
  c.Line();
  // AUTH with no argument lists the offered mechanisms as a multi-line reply: NTLM and CRAM-MD5
  // only.
  EXPECT_EQ(c.Multi("AUTH"), "+OK\r\nNTLM\r\nCRAM-MD5\r\n.\r\n");
  ExpectDialogue(c, {
      {"AUTH PLAIN", "-ERR Invalid command"},
      {"AUTH LOGIN", "-ERR Invalid command"},
      {"AUTH CRAM-MD5", "+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"},
      {"*", "-ERR authentication aborted"},
  });
  // Mechanism names are matched regardless of case, and a response that is not base64 aborts the
  // exchange.
  EXPECT_EQ(c.Cmd("AUTH cram-md5").substr(0, 2), "+ ");
  EXPECT_EQ(c.Cmd("%%%"), "-ERR authentication aborted");
  EXPECT_EQ(c.Cmd("AUTH CRAM-MD5").substr(0, 2), "+ ");
  EXPECT_EQ(c.Cmd(B64("tim")), "-ERR authentication aborted");  // one word
  // After each aborted exchange the session is still in AUTHORIZATION state.
  EXPECT_EQ(c.Cmd("STAT"), "-ERR that command is valid only in the TRANSACTION state!");
  // The client line and the challenge in one packet.
  c.Send("AUTH CRAM-MD5\r\ndGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n");
  // Both lines arrive from one packet. The challenge is answered first, and the buffered response
  // line is then taken as the SASL reply, which logs in.
  EXPECT_EQ(c.Line().substr(0, 2), "+ ");
  EXPECT_EQ(c.Line(), "+OK 0 messages (0 octets)");
}

TEST_F(Pop3Session, NtlmLogsInOnlyWithTheAccountPassword) {
  // Each attempt uses a fresh connection. After "+ OK", NtlmExchange runs the handshake with the
  // given credentials and returns the server's final line.
  auto attempt = [this](const std::string& user, const std::string& password) {
    TClient c(Server);
    c.Line();
    EXPECT_EQ(c.Cmd("AUTH NTLM"), "+ OK");
    return testsupport::NtlmExchange(c, user, password);
  };
  EXPECT_EQ(attempt("alice@example.com", "secret"), "+OK 2 messages (591 octets)");
  // A wrong password, an unknown user and an account with an empty password all end in the abort
  // reply.
  EXPECT_EQ(attempt("alice@example.com", "wrong"), "-ERR authentication aborted");
  EXPECT_EQ(attempt("stranger", "x"), "-ERR authentication aborted");
  EXPECT_EQ(attempt("nopass", ""), "-ERR authentication aborted");
}

TEST_F(Pop3Session, TopClampsOddLineCounts) {
  TClient c(Server);
  c.Login("alice@example.com", "secret");
  const std::string header = "Return-path: <carol@example.net>\r\nFrom: carol@example.net\r\nSubject: one\r\n\r\n";
  const std::string all = "+OK\r\n" + header + "..dot line\r\nbye\r\n.\r\n";
  // A negative count acts like zero and sends only the header.
  EXPECT_EQ(c.Multi("TOP 1 -5"), "+OK\r\n" + header + ".\r\n");
  // Any count beyond the message's length sends the whole message, even one too large for a 64-bit
  // integer.
  EXPECT_EQ(c.Multi("TOP 1 2147483647"), all);
  EXPECT_EQ(c.Multi("TOP 1 99999999999999999999999"), all);
  // A count that is not a number acts like zero.
  EXPECT_EQ(c.Multi("TOP 1 x"), "+OK\r\n" + header + ".\r\n");
  ExpectDialogue(c, {
      {"TOP 1", "-ERR Invalid command"},
      {"TOP 9 1", "-ERR no such message"},
      {"RETR 4294967297", "-ERR no such message"},  // not message 1 by wrap-around
  });
}

TEST_F(Pop3Session, SaslOnlyAndTlsRequiredModesAndTheServiceHelpText) {
  // HelpText is taken from the service's own server object, and the HELP reply further down is
  // expected to be exactly what it produces.
  Server.SetHelpText(vxservice::MakePop3Server()->HelpText());  // the text the service ships
  std::atomic<int> stateEvents{0};
  Server.OnStateChanged = [&](TObject*, TqvPop3CommandConnection*) { ++stateEvents; };
  // In SASL-only mode the greeting has no stamp, and USER, APOP and STLS are invalid commands.
  Server.SetUseAuth(pmUseSASL);
  {
    TClient c(Server);
    EXPECT_EQ(c.Line(), "+OK Quorvin Mail Kit - Ostra Edition POP3 service ready");
    ExpectDialogue(c, {
        {"USER alice@example.com", "-ERR Invalid command"},
        {"APOP a b", "-ERR Invalid command"},
        {"STLS", "-ERR Invalid command"},
    });
  }
  Server.SetUseAuth(pmUsePOPAuth);
  // With TLS required, login commands are refused until STLS, but HELP and QUIT are still
  // answered.
  Server.RequireTls();
  TClient c(Server);
  c.Line();
  EXPECT_EQ(c.Cmd("USER alice@example.com"), "-ERR Must issue a STLS command first");
  EXPECT_EQ(c.Cmd("AUTH"), "-ERR Must issue a STLS command first");
  EXPECT_EQ(c.Cmd("HELP"),
            "+OK Valid commands:, USER,, PASS,, APOP,, AUTH,, QUIT,, NOOP,, HELP,, STAT,, RETR,, TOP,, DELE,, "
            "RSET,, LIST,, UIDL,, STLS");
  EXPECT_EQ(c.Cmd("QUIT"), "+OK Quorvin Mail Kit - Ostra Edition POP3 service connection closed");
  // OnStateChanged never fired, because the session never left AUTHORIZATION.
  EXPECT_EQ(stateEvents, 0);  // QUIT before login changes no state
}

TEST_F(Pop3Session, MaskedParamsHideCredentials) {
  // The handler and the final comparison both take m before they touch log.
  std::mutex m;
  std::vector<std::string> log;
  Server.OnReceiveCommand = [&](TObject*, TqvCommandConnection*, TqvTcpCommandParams* p) {
    std::scoped_lock lock(m);
    // Each received command is logged as its command word, a space and MaskedParams, which shows
    // "***" wherever credentials were.
    log.push_back(p->Command + " " + MaskedParams(*p));
  };
  Server.Stamp = "<1.2@h>";
  TClient c(Server);
  c.Login("alice@example.com", "secret");
  c.Cmd("QUIT");
  TClient d(Server);
  d.Line();
  d.Cmd("APOP alice@example.com " + CalcMd5Hex("<1.2@h>secret"));
  d.Cmd("QUIT");
  TClient e(Server);
  e.Line();
  e.Cmd("AUTH CRAM-MD5");
  e.Cmd(B64("tim 0123"));
  e.Cmd("AUTH PLAIN AGJvYgBz");
  std::scoped_lock lock(m);
  // The user name stays visible; PASS, the APOP digest, the bare SASL response (logged as AUTH)
  // and AUTH PLAIN's initial response are masked; QUIT has empty parameters.
  EXPECT_EQ(log, (std::vector<std::string>{"USER alice@example.com", "PASS ***", "QUIT ", "APOP alice@example.com ***",
                                           "QUIT ", "AUTH CRAM-MD5", "AUTH ***", "AUTH PLAIN ***"}));
}

TEST_F(Pop3Session, CommandsAfterAClosingReplyNeverRun) {
  {
    // QUIT, then a whole login and deletion in the same packet.
    TClient c(Server);
    c.Line();
    c.Send("QUIT\r\nUSER alice@example.com\r\nPASS secret\r\nDELE 1\r\nQUIT\r\n");
    // The marker never appears, so ReadUntil returns everything until the server closes or 1500 ms
    // pass. Only the QUIT reply came back.
    EXPECT_EQ(c.ReadUntil("\x01never", 1500), "+OK " + Server.ServerName() + " connection closed\r\n");
    EXPECT_TRUE(c.Eof);
  }
  // The login and DELE sent after QUIT in the same packet never ran, so the file remains.
  EXPECT_TRUE(std::filesystem::exists(AliceDir + "MAIL00000002.MSG"));
  // A refused second login: what follows it never logs in as anyone else.
  TClient first(Server);
  EXPECT_EQ(first.Login("alice@example.com", "secret").substr(0, 4), "+OK ");
  TClient second(Server);
  second.Line();
  second.Send("USER alice@example.com\r\nPASS secret\r\nUSER tim\r\nPASS tanstaaftanstaaf\r\nSTAT\r\n");
  // Once the login is refused the connection closes, so "USER tim" and the lines after it are
  // never processed.
  EXPECT_EQ(second.ReadUntil("\x01never", 1500),
            "+OK please send the PASS\r\n-ERR maildrop already locked\r\n");
  EXPECT_TRUE(second.Eof);
}

TEST_F(Pop3Session, ListingsOfALargeMaildropSkipMarkedMessagesAndKeepTheirNumbers) {
  // 600 messages: the listings run past one batch of the connection.
  std::string lines;
  std::string uids;
  int64_t total = 0;
  // Messages i = 2..600 get the files MAIL00000004 to MAIL00000602, which sort after the fixture's
  // two files. Their message numbers are therefore i + 1, from 3 to 601.
  for (int i = 2; i <= 600; ++i) {
    const std::string body = "Subject: " + std::to_string(i) + "\r\n\r\nx\r\n";
    char name[32];
    // %.8d pads the number with zeros to eight digits, matching the fixture's file names.
    std::snprintf(name, sizeof name, "MAIL%.8d.MSG", i + 2);
    pop3test::WriteFile(AliceDir + name, body);
    const int64_t size = static_cast<int64_t>(body.size());
    total += size;
    // lines and uids collect only messages 3 to 601, the ones left active after DELE 1 and DELE 2.
    lines += std::to_string(i + 1) + " " + std::to_string(size) + "\r\n";
    uids += std::to_string(i + 1) + " " + TqvPop3FileHandler::GetMessageUID(name, size) + "\r\n";
  }
  TClient c(Server);
  // 599 new messages plus the fixture's 2 make 601, and their sizes add total to 591.
  EXPECT_EQ(c.Login("alice@example.com", "secret"), "+OK 601 messages (" + std::to_string(total + 591) + " octets)");
  EXPECT_EQ(c.Cmd("DELE 1"), "+OK message 1 deleted");
  EXPECT_EQ(c.Cmd("DELE 2"), "+OK message 2 deleted");
  // LIST skips the marked messages 1 and 2, while the rest keep their numbers. The header counts
  // 599 active messages.
  EXPECT_EQ(c.Multi("LIST"), "+OK 599 " + std::to_string(total) + "\r\n" + lines + ".\r\n");
  EXPECT_EQ(c.Multi("UIDL"), "+OK\r\n" + uids + ".\r\n");
  ExpectDialogue(c, {
      {"LIST 2", "-ERR no such message"},
      {"UIDL 601", "+OK 601 " + TqvPop3FileHandler::GetMessageUID("MAIL00000602.MSG", 19)},
      {"RSET", "+OK"},
  });
  // After RSET, LIST again begins with messages 1 and 2 and counts all 601.
  const std::string head = "+OK 601 " + std::to_string(total + 591) + "\r\n1 91\r\n2 500\r\n3 ";
  EXPECT_EQ(c.Multi("LIST").substr(0, head.size()), head);
}

TEST_F(Pop3Session, ListAndUidlOfNoMessageAndBlankLinesAnswerErr) {
  TClient c(Server);
  c.Line();
  // Before login too, a blank line gets a reply.
  ExpectDialogue(c, {
      {"", "-ERR Invalid command"},
      {"USER alice@example.com", "+OK please send the PASS"},
      {"PASS secret", "+OK 2 messages (591 octets)"},
  });
  // Zero, negative, non-numeric, explicitly signed and out-of-range numbers all get "no such
  // message".
  for (const char* arg : {"0", "-1", "x", "+0", "3"}) {
    EXPECT_EQ(c.Cmd(std::string("LIST ") + arg), "-ERR no such message") << arg;
    EXPECT_EQ(c.Cmd(std::string("UIDL ") + arg), "-ERR no such message") << arg;
  }
  // "LIST " with a trailing space and no argument lists every message.
  EXPECT_EQ(c.Multi("LIST "), "+OK 2 591\r\n1 91\r\n2 500\r\n.\r\n");
  EXPECT_EQ(c.Multi("UIDL"), "+OK\r\n1 MAIL00000002:MSG:91\r\n2 MAIL00000003:MSG:500\r\n.\r\n");
  // NUL bytes and control characters are an invalid command but do not end the session, as the
  // following STAT shows.
  ExpectDialogue(c, {
      {std::string(4, '\0'), "-ERR Invalid command"},
      {"\x01\x02", "-ERR Invalid command"},
      {"STAT", "+OK 2 591"},
  });
}
