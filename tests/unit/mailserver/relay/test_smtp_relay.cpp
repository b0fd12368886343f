// The relay against scripted receivers and a fake name server: grouping by
// whole domain, exchangers tried in order, the MX-then-address look-up, and
// the per-domain status each failure leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "DnsTestSupport.h"
#include "RelayTestSupport.h"
#include "TestSupport.h"
#include "qvIdnTranslator.h"
#include "qvSmtpRelay.h"

using testsupport::TPeerConn;
using testsupport::TScriptedPeer;

namespace {

// Builds a TStringList holding the items in order. The unique_ptr lets a call dereference a
// temporary list, which lives until the end of that full expression.
std::unique_ptr<TStringList> Lines(std::initializer_list<const char*> AItems) {
  auto l = std::make_unique<TStringList>();
  for (const char* s : AItems) l->Add(s);
  return l;
}

// Relay test harness with a fake MX resolver. Hosts maps a domain to its exchangers, and Asked
// records each domain the relay asks about, in order, so tests can check grouping and skipped
// look-ups.
struct RelayRun {
  TqvSmtpRelay Relay;
  std::map<std::string, std::vector<std::string>> Hosts;
  std::vector<std::string> Asked;
  explicit RelayRun(int APort) {
    Relay.SetPort(APort);
    Relay.SetTimeOut(5000);
    Relay.SetHostName("relay.test");
    // A domain missing from Hosts leaves handled false. A domain mapped to an empty vector sets
    // handled with an empty list, which means no exchanger at all.
    Relay.OnResolveMX = [this](TObject*, const std::string& d, TStrings& list, bool& handled) {
      Asked.push_back(d);
      auto it = Hosts.find(d);
      if (it == Hosts.end()) return;
      for (const std::string& h : it->second) list.Add(h);
      handled = true;
    };
  }
  // The message carries two spellings of Bcc, an empty line ending the header, and a body line
  // starting with a dot, so tests can check header stripping and dot-stuffing.
  void Send(std::initializer_list<const char*> ARcpts) {
    auto data = Lines({"Subject: hi", "Bcc: a@x.test", "bcc: b@x.test", "", ".dot", "end"});
    Relay.Send("alice@example.com", *data, *Lines(ARcpts));
  }
};

// A relay that delivers to APeerPort and asks the fake name server ADnsPort.
void AskFakeDns(TqvSmtpRelay& ARelay, int APeerPort, int ADnsPort) {
  // Delivery goes to APeerPort while name look-ups go to the fake server on the loopback address
  // at ADnsPort.
  ARelay.SetPort(APeerPort);
  ARelay.SetDnsServer("127.0.0.1");
  ARelay.Dns().SetPort(ADnsPort);
}

}  // namespace

TEST(SmtpRelay, GroupsByWholeDomainAndTriesExchangersInOrder) {
  // Two scripted sessions, one for each domain that takes the message.
  TScriptedPeer peer({testsupport::SmtpReceiver(), testsupport::SmtpReceiver()});
  RelayRun run(peer.Port);
  // The first exchanger of example.com has no listener on this port.
  run.Hosts["example.com"] = {"127.0.0.5", "127.0.0.1"};
  run.Hosts["example.community"] = {"127.0.0.1"};
  run.Send({"bob@example.com", "Eve <eve@example.community>", "Carol@EXAMPLE.com"});
  peer.Wait();

  // There is one look-up per domain, in first-seen order; the third recipient adds none.
  EXPECT_EQ(run.Asked, (std::vector<std::string>{"example.com", "example.community"}));
  const TqvSmtpRelayStatusList& list = run.Relay.StatusList();
  // The two example.com recipients share a single status, so the list has two entries, not three.
  ASSERT_EQ(list.Count(), 2);
  const TqvSmtpRelayStatus& first = list.Items(0);
  EXPECT_TRUE(first.Sent);
  EXPECT_EQ(first.ResponseCode, 250);
  EXPECT_EQ(first.MailServer, "127.0.0.1");
  EXPECT_EQ(first.Domain, "example.com");
  // Delivered through the second exchanger: no error left from the first.
  EXPECT_EQ(first.ErrorCode, 0);
  EXPECT_EQ(first.ErrorText, "");
  ASSERT_EQ(first.Recipients.size(), 2u);
  for (const TqvRelayRecipient& r : first.Recipients) EXPECT_EQ(r.Outcome, TqvRelayOutcome::roDelivered);
  EXPECT_TRUE(list.Items(1).Sent);
  EXPECT_EQ(list.Items(1).ErrorCode, 0);

  // Received(0) is the transcript of the first session, the one that served example.com.
  const std::string one = peer.Received(0);
  // Both example.com recipients go in one transaction, each RCPT keeping its own letter case.
  EXPECT_NE(one.find("MAIL FROM: <alice@example.com>\r\nRCPT TO: <bob@example.com>\r\n"
                     "RCPT TO: <Carol@EXAMPLE.com>\r\nDATA\r\n"),
            std::string::npos);
  // No example.community recipient was offered in the example.com session.
  EXPECT_EQ(one.find("community"), std::string::npos);
  // "cc:" occurs in both "Bcc:" and "bcc:", so one search shows that both spellings were removed.
  EXPECT_EQ(one.find("cc:"), std::string::npos) << "every Bcc removed";
  // The body line ".dot" goes out as "..dot" (dot-stuffing), the message ends with a lone ".", and
  // QUIT follows.
  EXPECT_NE(one.find("\r\n..dot\r\nend\r\n.\r\nQUIT\r\n"), std::string::npos);
  const std::string two = peer.Received(1);
  // Only the address inside the angle brackets reaches RCPT; the display name "Eve" is dropped.
  EXPECT_NE(two.find("RCPT TO: <eve@example.community>\r\nDATA\r\n"), std::string::npos);
  // Every domain gets the same message, Message-ID included.
  auto id = [](const std::string& s) { return s.substr(s.find("Message-ID: "), s.find('\n', s.find("Message-ID: "))); };
  // Compares the first 60 characters from the Message-ID header onward in both transcripts.
  EXPECT_EQ(id(one).substr(0, 60), id(two).substr(0, 60));
}

TEST(SmtpRelay, FailuresAreRecordedPerDomain) {
  TScriptedPeer peer({testsupport::SmtpReceiver({{"reject@one.test", "550 5.1.1 No such user"}}), testsupport::SmtpReceiver()});
  RelayRun run(peer.Port);
  run.Hosts["one.test"] = {"127.0.0.1"};
  // Handled with an empty list: none.test has no exchanger to try.
  run.Hosts["none.test"] = {};
  run.Hosts["two.test"] = {"127.0.0.1"};
  // Statuses follow the order in which each domain first appears: one.test, none.test, two.test.
  run.Send({"reject@one.test", "x@none.test", "y@two.test"});
  peer.Wait();

  const TqvSmtpRelayStatusList& list = run.Relay.StatusList();
  ASSERT_EQ(list.Count(), 3);
  const TqvSmtpRelayStatus& refused = list.Items(0);
  EXPECT_FALSE(refused.Sent);
  // When the only recipient is refused, both ResponseCode and ErrorCode carry the 550.
  EXPECT_EQ(refused.ResponseCode, 550);
  EXPECT_EQ(refused.ErrorCode, 550);
  EXPECT_EQ(refused.ErrorText, "550 5.1.1 No such user");
  // With no recipient accepted, the relay skips DATA and still closes with QUIT.
  EXPECT_NE(peer.Received(0).find("QUIT"), std::string::npos);
  EXPECT_EQ(peer.Received(0).find("DATA"), std::string::npos);
  EXPECT_EQ(refused.Recipients[0].Outcome, TqvRelayOutcome::roFailed);
  // No exchanger at all: untried, nothing recorded.
  EXPECT_FALSE(list.Items(1).Sent);
  EXPECT_EQ(list.Items(1).Recipients[0].Outcome, TqvRelayOutcome::roFailed);
  // No connection was made, so no reply code exists to record.
  EXPECT_EQ(list.Items(1).ResponseCode, 0);
  EXPECT_EQ(list.Items(1).ErrorCode, 0);
  // The next domain is still tried.
  EXPECT_TRUE(list.Items(2).Sent);
}

TEST(SmtpRelay, LooksUpExchangersThenTheAddressThroughDns) {
  // Two receivers, one for mx.test and one for amx.test.
  TScriptedPeer peer({testsupport::SmtpReceiver(), testsupport::SmtpReceiver()});
  // The answer depends on both the queried name and the record type the relay asks for.
  testsupport::TFakeDnsServer dns([&](const std::string& q) -> std::vector<testsupport::TDnsDatagram> {
    const std::string name = testsupport::QueryName(q);
    TqvDnsMessage m;
    m.Parse(q);
    const int type = m.Queries.Items(0)->RecordType;
    // mx.test has an MX record whose target is the literal 127.0.0.1.
    if (name == "mx.test" && type == qvDnsTypeMX)
      return {{testsupport::DnsReply(q, [](TqvDnsMessage& r) { testsupport::AddMX(r, "mx.test", 10, "127.0.0.1"); })}};
    // amx.test has no MX record but has an address record, so delivery falls back to the domain's
    // own address.
    if (name == "amx.test" && type == qvDnsTypeA)
      return {{testsupport::DnsReply(q, [](TqvDnsMessage& r) { testsupport::AddA(r.Answers, "amx.test", "127.0.0.1"); })}};
    // Any other record type for these two names gets a reply with no records.
    if (name == "amx.test" || name == "mx.test")
      return {{testsupport::DnsReply(q, nullptr)}};
    // The third argument is the reply code: 2 is a server failure and 3 is a name that does not
    // exist.
    if (name == "servfail.test") return {{testsupport::DnsReply(q, nullptr, 2)}};
    return {{testsupport::DnsReply(q, nullptr, 3)}};
  });
  TqvSmtpRelay relay;
  AskFakeDns(relay, peer.Port, dns.Port());
  auto data = Lines({"Subject: x", "", "body"});
  // An empty sender goes out as the null reverse path. The fourth domain is a non-ASCII name.
  relay.Send("", *data,
             *Lines({"a@mx.test", "b@amx.test", "c@nosuch.test", "d@\xd6\xd0\xce\xc4.test", "e@servfail.test"}));
  peer.Wait();

  const TqvSmtpRelayStatusList& list = relay.StatusList();
  // Five domains, so five statuses in recipient order.
  ASSERT_EQ(list.Count(), 5);
  // A name that does not exist fails for good; a server failure passes.
  EXPECT_EQ(list.Items(2).Recipients[0].Outcome, TqvRelayOutcome::roFailed);
  // The DNS server-failure code becomes the domain's ErrorCode, and the recipient is kept for
  // retry.
  EXPECT_EQ(list.Items(4).ErrorCode, 2);
  EXPECT_EQ(list.Items(4).Recipients[0].Outcome, TqvRelayOutcome::roRetry);
  EXPECT_TRUE(list.Items(0).Sent);
  EXPECT_TRUE(list.Items(1).Sent);
  EXPECT_EQ(list.Items(1).MailServer, "127.0.0.1");
  EXPECT_FALSE(list.Items(2).Sent);
  // The non-existent name leaves code 3 and no SMTP reply, since no connection was made.
  EXPECT_EQ(list.Items(2).ErrorCode, 3);
  EXPECT_EQ(list.Items(2).ResponseCode, 0);
  // The look-up uses the IDN form that RCPT sends.
  EXPECT_FALSE(list.Items(3).Sent);
  // EncodeDomain gives the ASCII-compatible form; rfind with position 0 checks that it starts with
  // "xn--".
  const std::string idn = TqvIdnTranslator::EncodeDomain("\xd6\xd0\xce\xc4.test");
  ASSERT_EQ(idn.rfind("xn--", 0), 0u);
  bool askedIdn = false;
  // The fake server must have seen a query for exactly that encoded name, not the raw bytes.
  for (const std::string& q : dns.Queries()) askedIdn = askedIdn || testsupport::QueryName(q) == idn;
  EXPECT_TRUE(askedIdn);
  // The empty sender shows as "MAIL FROM: <>" in the first session.
  EXPECT_NE(peer.Received(0).find("MAIL FROM: <>\r\n"), std::string::npos);
}

TEST(SmtpRelay, RefusedRecipientsFailAloneAndTooManyGoInAFurtherTransaction) {
  // Two recipients per transaction; one unknown, one greylisted.
  TScriptedPeer peer(testsupport::SmtpReceiver(
      {{"unknown@one.test", "550 5.1.1 No such user"}, {"grey@one.test", "451 4.7.1 Greylisted"}}, 2));
  RelayRun run(peer.Port);
  run.Hosts["one.test"] = {"127.0.0.1"};
  // a and b fill the limit of two; unknown gets 550 and grey gets 451. c, offered in the first
  // transaction, is put off by 452, so d is not offered there, and both go in the second
  // transaction.
  run.Send({"a@one.test", "unknown@one.test", "b@one.test", "grey@one.test", "c@one.test", "d@one.test"});
  peer.Wait();

  const std::string got = peer.Received(0);
  // Two MAIL commands and two message ends mean exactly two transactions on one connection.
  EXPECT_EQ(testsupport::CountOf(got, "MAIL FROM:"), 2u);
  EXPECT_EQ(testsupport::CountOf(got, "\r\n.\r\n"), 2u);
  // After the first "452" no further RCPT in that transaction.
  EXPECT_EQ(testsupport::CountOf(got, "RCPT TO: <d@one.test>"), 1u);
  // The second transaction holds the two put off.
  EXPECT_NE(got.find("MAIL FROM: <alice@example.com>\r\nRCPT TO: <c@one.test>\r\nRCPT TO: <d@one.test>\r\nDATA"),
            std::string::npos);
  const TqvSmtpRelayStatus& st = run.Relay.StatusList().Items(0);
  ASSERT_EQ(st.Recipients.size(), 6u);
  const TqvRelayOutcome want[] = {TqvRelayOutcome::roDelivered, TqvRelayOutcome::roFailed,
                                  TqvRelayOutcome::roDelivered, TqvRelayOutcome::roRetry,
                                  TqvRelayOutcome::roDelivered, TqvRelayOutcome::roDelivered};
  // Outcomes line up with the recipients' input order, not the order of replies.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(st.Recipients[i].Outcome, want[i]) << st.Recipients[i].Email;
  EXPECT_EQ(st.Recipients[1].ErrorCode, 550);
  EXPECT_EQ(st.Recipients[1].ErrorText, "550 5.1.1 No such user");
  // OwnReply shows that grey was decided by its own 451, not by a reply given to its whole group.
  EXPECT_TRUE(st.Recipients[3].OwnReply);
  // The domain is not fully sent: grey waits for retry, hence Transient. ErrorCode holds 550, not
  // grey's later 451.
  EXPECT_FALSE(st.Sent);
  EXPECT_TRUE(st.Transient);
  EXPECT_EQ(st.ErrorCode, 550);
}

TEST(SmtpRelay, EachDomainsCodeIsItsOwnAndUnreachableDomainsWait) {
  TScriptedPeer peer({testsupport::SmtpReceiver()});
  RelayRun run(peer.Port);
  // DeferUnreachable makes the relay remember a domain none of whose exchangers could be reached.
  run.Relay.DeferUnreachable = true;
  run.Hosts["one.test"] = {"127.0.0.1"};
  // Nothing listens there: the connection is refused.
  run.Hosts["dead.test"] = {"127.0.0.5", "127.0.0.6"};
  // "noatsign" has no @, so it has no domain at all.
  run.Send({"a@one.test", "b@dead.test", "noatsign"});
  peer.Wait();

  const TqvSmtpRelayStatusList& list = run.Relay.StatusList();
  ASSERT_EQ(list.Count(), 3);
  EXPECT_TRUE(list.Items(0).Sent);
  const TqvSmtpRelayStatus& dead = list.Items(1);
  // No reply came from dead.test: not the 221 of one.test's QUIT.
  EXPECT_EQ(dead.ResponseCode, 0);
  EXPECT_NE(dead.ErrorCode, 0);
  EXPECT_EQ(dead.Recipients[0].Outcome, TqvRelayOutcome::roRetry);
  // The attempt that found the domain unreachable is not itself Deferred; only later sends are.
  EXPECT_FALSE(dead.Deferred);
  // A recipient without a domain: refused at once, nothing looked up.
  const TqvSmtpRelayStatus& none = list.Items(2);
  EXPECT_EQ(none.Domain, "");
  EXPECT_EQ(none.ErrorCode, qvRelayNoDomain);
  EXPECT_EQ(none.Recipients[0].Outcome, TqvRelayOutcome::roFailed);
  // The recipient without a domain is never looked up.
  EXPECT_EQ(run.Asked, (std::vector<std::string>{"one.test", "dead.test"}));
  // The next send clears the status list, and with it `dead`.
  const int firstError = dead.ErrorCode;

  // The next message to it waits without a try, with the error first met.
  run.Send({"c@dead.test"});
  // The remembered domain is deferred without a look-up or connection: Asked stays at 2 entries.
  EXPECT_TRUE(run.Relay.StatusList().Items(0).Deferred);
  EXPECT_EQ(run.Relay.StatusList().Items(0).ErrorCode, firstError);
  EXPECT_EQ(run.Relay.StatusList().Items(0).Recipients[0].Outcome, TqvRelayOutcome::roRetry);
  EXPECT_EQ(run.Asked.size(), 2u);
  // ForgetUnreachable clears the remembered domains, so the next send looks dead.test up again
  // (Asked grows to 3) and tries it.
  run.Relay.ForgetUnreachable();
  run.Send({"c@dead.test"});
  EXPECT_FALSE(run.Relay.StatusList().Items(0).Deferred);
  EXPECT_EQ(run.Asked.size(), 3u);
}

TEST(SmtpRelay, HeaderFieldsGoIntoAHeaderWithoutEmptyLineAfterIt) {
  TScriptedPeer peer(testsupport::SmtpReceiver());
  RelayRun run(peer.Port);
  run.Hosts["one.test"] = {"127.0.0.1"};
  // No empty line separates header from body. The third line holds a colon yet is expected to end
  // up in the body, after the added fields.
  auto data = Lines({"Subject: hi", "Bcc: x@one.test", "the body: no empty line before it", "end"});
  run.Relay.Send("alice@example.com", *data, *Lines({"a@one.test"}));
  peer.Wait();

  const std::string got = peer.Received(0);
  const size_t body = got.find("the body: no empty line before it\r\nend\r\n.\r\n");
  ASSERT_NE(body, std::string::npos);
  // The relay adds X-Mailer and Message-ID; both must land in the header, before the body.
  const size_t mailer = got.find("X-Mailer: ");
  const size_t id = got.find("Message-ID: ");
  EXPECT_LT(got.find("Subject: hi\r\n"), mailer);
  EXPECT_LT(mailer, body);
  EXPECT_LT(id, body);
  EXPECT_EQ(got.find("Bcc"), std::string::npos);
  // The lines hold no stand-in empty line afterwards.
  for (int i = 0; i < data->Count(); ++i) EXPECT_NE(data->Strings(i), "");
}

TEST(SmtpRelay, RefusalsCountWhenTheSessionBreaksDuringRcpt) {
  // The hand-written script sends the greeting, answers EHLO and MAIL, refuses the first RCPT,
  // then reads the second RCPT and returns without replying.
  TScriptedPeer peer([](TPeerConn& c) {
    c.Send("220 mx.test ESMTP\r\n");
    c.Line();
    c.Send("250 mx.test\r\n");
    c.Line();
    c.Send("250 Ok\r\n");
    c.Line();
    c.Send("550 5.1.1 No such user\r\n");
    c.Line();  // the second RCPT: the connection ends without a reply
  });
  RelayRun run(peer.Port);
  run.Hosts["one.test"] = {"127.0.0.1"};
  run.Send({"gone@one.test", "b@one.test"});
  peer.Wait();

  const TqvSmtpRelayStatus& st = run.Relay.StatusList().Items(0);
  ASSERT_EQ(st.Recipients.size(), 2u);
  // A refusal received before the session broke stays a permanent failure with its 550.
  EXPECT_EQ(st.Recipients[0].Outcome, TqvRelayOutcome::roFailed);
  EXPECT_EQ(st.Recipients[0].ErrorCode, 550);
  // The recipient left without an answer waits for retry, and OwnReply is false because no reply
  // decided it.
  EXPECT_EQ(st.Recipients[1].Outcome, TqvRelayOutcome::roRetry);
  EXPECT_FALSE(st.Recipients[1].OwnReply);
}

TEST(SmtpRelay, ExchangersAreReachedThroughTheRelaysNameServerAddressByAddress) {
  // Nothing listens on 127.0.0.5 at the peer's port: each first address is
  // refused, and the next address of the same exchanger takes the message.
  TScriptedPeer peer({testsupport::SmtpReceiver(), testsupport::SmtpReceiver(), testsupport::SmtpReceiver()});
  testsupport::TFakeDnsServer dns([&](const std::string& q) -> std::vector<testsupport::TDnsDatagram> {
    using testsupport::AddA;
    using testsupport::DnsReply;
    const std::string name = testsupport::QueryName(q);
    TqvDnsMessage m;
    m.Parse(q);
    const int type = m.Queries.Items(0)->RecordType;
    // named.test's MX target is a name, so the relay must ask for its address separately.
    if (name == "named.test" && type == qvDnsTypeMX)
      return {{DnsReply(q, [](TqvDnsMessage& r) { testsupport::AddMX(r, "named.test", 10, "mx.named.test"); })}};
    if (name == "mx.named.test" && type == qvDnsTypeA)
      return {{DnsReply(q, [](TqvDnsMessage& r) {
        AddA(r.Answers, "mx.named.test", "127.0.0.5");
        AddA(r.Answers, "mx.named.test", "127.0.0.1");
      })}};
    // The MX target is "MX.glue.test" while the additional section's records name "mx.glue.test",
    // so matching them ignores case.
    if (name == "glue.test" && type == qvDnsTypeMX)
      return {{DnsReply(q, [](TqvDnsMessage& r) {
        testsupport::AddMX(r, "glue.test", 10, "MX.glue.test");
        AddA(r.AdditionalRecords, "mx.glue.test", "127.0.0.5");
        AddA(r.AdditionalRecords, "mx.glue.test", "127.0.0.1");
      })}};
    if (name == "multi.test" && type == qvDnsTypeA)
      return {{DnsReply(q, [](TqvDnsMessage& r) {
        AddA(r.Answers, "multi.test", "127.0.0.5");
        AddA(r.Answers, "multi.test", "127.0.0.1");
      })}};
    // Sets the TC flag in the DNS header's third byte, marking the reply as truncated.
    if (name == "truncated.test") {
      std::string t = DnsReply(q, nullptr);
      t[2] = static_cast<char>(t[2] | 0x02);
      return {{t}};
    }
    // noaddress.test exists but has no records of any type.
    if (name == "noaddress.test" || name == "multi.test") return {{DnsReply(q, nullptr)}};
    return {{DnsReply(q, nullptr, 3)}};
  });
  TqvSmtpRelay relay;
  AskFakeDns(relay, peer.Port, dns.Port());
  // Bounds each DNS wait at 2000 ms.
  relay.Dns().SetTimeOut(2000);
  std::vector<std::string> connected;
  relay.OnConnectMX = [&](TObject*, const std::string&, const std::string& AHost) {
    connected.push_back(AHost + "=" + relay.Server());
  };
  auto data = Lines({"Subject: x", "", "body"});
  relay.Send("a@example.com", *data,
             *Lines({"a@named.test", "b@glue.test", "c@multi.test", "d@nosuch.test", "e@truncated.test",
                     "f@noaddress.test"}));
  peer.Wait();

  const TqvSmtpRelayStatusList& list = relay.StatusList();
  ASSERT_EQ(list.Count(), 6);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(list.Items(i).Sent) << list.Items(i).Domain << " " << list.Items(i).ErrorText;
    EXPECT_EQ(list.Items(i).LookUp, dlFound);
  }
  // For multi.test the exchanger is the domain's own address, so both sides read 127.0.0.1.
  EXPECT_EQ(connected, (std::vector<std::string>{"mx.named.test=127.0.0.1", "MX.glue.test=127.0.0.1",
                                                 "127.0.0.1=127.0.0.1"}));
  // MailServer keeps the exchanger's name, not the address it resolved to.
  EXPECT_EQ(list.Items(0).MailServer, "mx.named.test");
  // The answer's own addresses were used: no address look-up for mx.glue.test.
  for (const std::string& q : dns.Queries()) EXPECT_NE(testsupport::QueryName(q), "MX.glue.test");
  // What a queue needs to decide between trying again and giving up.
  EXPECT_EQ(list.Items(3).LookUp, dlPermanent);
  EXPECT_EQ(list.Items(3).ErrorCode, 3);
  EXPECT_EQ(list.Items(4).LookUp, dlTemporary);
  EXPECT_EQ(list.Items(4).ErrorCode, qvDnsTruncatedReply);
  // A failed look-up leaves no exchanger in MailServer.
  EXPECT_EQ(list.Items(4).MailServer, "");
  EXPECT_EQ(list.Items(5).LookUp, dlPermanent);
  // noaddress.test exists but offers nothing to deliver to: permanent, with no DNS error code.
  EXPECT_EQ(list.Items(5).ErrorCode, 0);
}

TEST(SmtpRelay, AnExchangerWithoutAnAddressIsAFailureOfThatExchanger) {
  TScriptedPeer peer({testsupport::SmtpReceiver()});
  testsupport::TFakeDnsServer dns([&](const std::string& q) -> std::vector<testsupport::TDnsDatagram> {
    const std::string name = testsupport::QueryName(q);
    // Any query for lame.test returns two MX records at preferences 10 and 20.
    if (name == "lame.test")
      return {{testsupport::DnsReply(q, [](TqvDnsMessage& r) {
        testsupport::AddMX(r, "lame.test", 10, "gone.lame.test");
        testsupport::AddMX(r, "lame.test", 20, "127.0.0.1");
      })}};
    return {{testsupport::DnsReply(q, nullptr, 3)}};
  });
  TqvSmtpRelay relay;
  AskFakeDns(relay, peer.Port, dns.Port());
  auto data = Lines({"Subject: x", "", "body"});
  relay.Send("a@example.com", *data, *Lines({"a@lame.test"}));
  peer.Wait();
  const TqvSmtpRelayStatus& status = relay.StatusList().Items(0);
  EXPECT_TRUE(status.Sent);
  EXPECT_EQ(status.LookUp, dlFound);
  // Delivery went through the preference-20 exchanger, a literal address that needs no look-up.
  EXPECT_EQ(status.MailServer, "127.0.0.1");
  // The first exchanger's name does not exist at the relay's name server;
  // delivered through the second, the domain shows no error.
  EXPECT_EQ(status.ErrorCode, 0);
}

namespace {

// A receiver that thinks before its greeting and before its answer to the
// final ".", as content scanners do.
testsupport::TScriptedPeer::Script SlowReceiver(int AThinkMs) {
  // The receiver sleeps before the greeting and before the final 250. Every other command gets
  // 250, and QUIT gets 221.
  return [AThinkMs](TPeerConn& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(AThinkMs));
    c.Send("220 slow.test ESMTP\r\n");
    for (;;) {
      const std::string line = c.Line();
      // An empty line means the relay closed the connection.
      if (line.empty()) return;
      if (line == "DATA\r\n") {
        c.Send("354 go ahead\r\n");
        // Reads through the message until the lone dot; the size cap ends the loop should the end
        // never come.
        while (c.Line() != ".\r\n" && c.Received.size() < 100000) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(AThinkMs));
        c.Send("250 2.0.0 Ok: queued\r\n");
      } else if (line == "QUIT\r\n") {
        c.Send("221 Bye\r\n");
        return;
      } else {
        c.Send("250 Ok\r\n");
      }
    }
  };
}

}  // namespace

TEST(SmtpRelay, SlowReceiversGetTheWaitsOfRfc5321) {
  TqvSmtpRelay relay;
  // A new relay starts with the RFC 5321 per-step waits: 5 minutes for the greeting, 10 for the
  // reply to the final dot.
  EXPECT_EQ(relay.TimeOuts(), qvRfc5321TimeOuts);
  EXPECT_EQ(qvRfc5321TimeOuts.Greeting, 5 * 60000);
  EXPECT_EQ(qvRfc5321TimeOuts.DataEnd, 10 * 60000);

  // A client TimeOut far below the receiver's thinking: the relay still waits.
  TScriptedPeer peer(SlowReceiver(150));
  relay.SetPort(peer.Port);
  // 50 ms is far below the receiver's 150 ms pauses; delivery still works because each step uses
  // its own wait from TimeOuts.
  relay.SetTimeOut(50);
  relay.OnResolveMX = [](TObject*, const std::string&, TStrings& list, bool& handled) {
    list.Add("127.0.0.1");
    handled = true;
  };
  auto data = Lines({"Subject: x", "", "body"});
  relay.Send("a@example.com", *data, *Lines({"b@slow.test"}));
  peer.Wait();
  ASSERT_EQ(relay.StatusList().Count(), 1);
  EXPECT_TRUE(relay.StatusList().Items(0).Sent) << relay.StatusList().Items(0).ErrorText;
  // TimeOut reads 50 again afterwards: the longer step waits do not stay in effect once their step
  // ends.
  EXPECT_EQ(relay.TimeOut(), 50) << "each step's wait ends with the step";

  // A plain client keeps its one TimeOut for every reply: a receiver that
  // greets only after the client has left.
  TScriptedPeer again([](TPeerConn& c) {
    (void)c.Line();
    c.Send("220 slow.test ESMTP\r\n");
  });
  TqvSmtp smtp;
  smtp.SetServer("127.0.0.1");
  smtp.SetPort(again.Port);
  smtp.SetTimeOut(200);
  // ErrorCodeOf runs the lambda and returns the code of the EqvSocketError it throws.
  EXPECT_EQ(testsupport::ErrorCodeOf<EqvSocketError>([&] { smtp.Open(); }), qvTimeoutError);
}

TEST(SmtpRelay, WithTheSystemsNameServersANameThatDoesNotExistReadsTheSameEveryTime) {
  TScriptedPeer peer({testsupport::SmtpReceiver()});
  testsupport::TFakeDnsServer dns([&](const std::string& q) -> std::vector<testsupport::TDnsDatagram> {
    if (testsupport::QueryName(q) == "good.test")
      return {{testsupport::DnsReply(q, [](TqvDnsMessage& r) { testsupport::AddMX(r, "good.test", 10, "127.0.0.1"); })}};
    return {{testsupport::DnsReply(q, nullptr, 3)}};
  });
  TqvSmtpRelay relay;
  relay.SetPort(peer.Port);
  // With no fixed server and autodetection off, the relay's resolver has only the listed root
  // server, which is the fake one.
  relay.SetDnsServer("");
  relay.Dns().SetAutodetectServer(false);
  relay.Dns().SetPort(dns.Port());
  TStringList roots;
  roots.Add("127.0.0.1");
  relay.Dns().SetRootNameServers(roots);
  auto data = Lines({"Subject: x", "", "body"});
  std::vector<std::pair<int, std::string>> causes;
  // Three sends through one relay; a successful look-up in between must not change how the missing
  // name reads.
  for (const char* rcpt : {"a@nosuch.test", "b@good.test", "c@nosuch.test"}) {
    relay.Send("a@example.com", *data, *Lines({rcpt}));
    // Each Send replaces the list, so Items(0) is always the current recipient's domain.
    const TqvSmtpRelayStatus& status = relay.StatusList().Items(0);
    causes.emplace_back(status.ErrorCode, status.ErrorText);
  }
  peer.Wait();
  // Code 3 is reported with the text "No such name".
  EXPECT_EQ(causes[0], (std::pair<int, std::string>{3, "No such name"}));
  EXPECT_EQ(causes[1].first, 0);
  EXPECT_EQ(causes[2], causes[0]);
  EXPECT_EQ(relay.StatusList().Items(0).LookUp, dlPermanent);
}

TEST(SmtpRelay, ACallerCanDriveOneDomainStepByStep) {
  TScriptedPeer peer({testsupport::SmtpReceiver()});
  testsupport::TFakeDnsServer dns([&](const std::string& q) -> std::vector<testsupport::TDnsDatagram> {
    // Every query gets the same MX answer, whatever name it asks about.
    return {{testsupport::DnsReply(q, [](TqvDnsMessage& r) { testsupport::AddMX(r, "step.test", 10, "127.0.0.1"); })}};
  });
  TqvSmtpRelay relay;
  AskFakeDns(relay, peer.Port, dns.Port());
  std::vector<std::string> events;
  relay.OnConnectMX = [&](TObject*, const std::string& d, const std::string& h) { events.push_back("open " + d + " " + h); };
  relay.OnRelayMessage = [&](TObject*, const std::string& d, TStrings& r, TqvSmtpRelayStatus&) {
    events.push_back("sent " + d + " " + r.Strings(0));
  };
  relay.OnDisconnectMX = [&](TObject*, const std::string& d, const std::string& h) { events.push_back("closed " + d + " " + h); };

  // One status carries the domain through each manual step; ResolveMX fills hosts and sets
  // status.Domain.
  TqvSmtpRelayStatus status;
  TStringList hosts;
  relay.ResolveMX("step.test", hosts, status);
  ASSERT_EQ(hosts.Count(), 1);
  EXPECT_EQ(status.Domain, "step.test");
  // ConnectMX returns whether a session opened, so stepping stops here if it did not.
  ASSERT_TRUE(relay.ConnectMX("step.test", hosts.Strings(0), status));
  auto data = Lines({"Subject: x", "", "body"});
  // One transaction on the open session; the result goes into status.
  relay.RelayToDomain("step.test", "a@example.com", status, *Lines({"b@step.test"}), *data);
  relay.DisconnectMX("step.test", hosts.Strings(0));
  peer.Wait();
  EXPECT_TRUE(status.Sent);
  EXPECT_EQ(status.ResponseCode, 250);
  // After DisconnectMX no session remains.
  EXPECT_FALSE(relay.Active());
  // Each manual step fires its event exactly once, in call order.
  EXPECT_EQ(events, (std::vector<std::string>{"open step.test 127.0.0.1", "sent step.test b@step.test",
                                              "closed step.test 127.0.0.1"}));
  EXPECT_NE(peer.Received(0).find("RCPT TO: <b@step.test>\r\nDATA\r\n"), std::string::npos);
}

namespace {

// A receiver that offers PIPELINING and answers nothing until DATA has come:
// a client that waits for each reply before the next command stalls here.
testsupport::TScriptedPeer::Script PipeliningReceiver(std::vector<std::string> ARcptReplies) {
  // Replies to a group are held back until its DATA. RCPT replies come from ARcptReplies in order,
  // then default to 250. A group with no 250 or 251 gets 554 instead of 354, and the script waits
  // for the next group.
  return [ARcptReplies](TPeerConn& c) {
    // Bounds how long the script waits for each line.
    c.TimeOutMs = 1500;
    c.Send("220 mx.test ESMTP\r\n");
    if (c.Line().rfind("EHLO ", 0) != 0) return;
    c.Send("250-mx.test\r\n250-PIPELINING\r\n250 SIZE 1000000\r\n");
    size_t next = 0;
    for (;;) {
      std::string replies;
      std::string line;
      int rcpts = 0;
      while ((line = c.Line()) != "DATA\r\n") {
        // An empty line (connection closed) or QUIT gets 221 and ends the script.
        if (line.empty() || line == "QUIT\r\n") return c.Send("221 Bye\r\n");
        if (line.rfind("RCPT ", 0) == 0) {
          const std::string reply = next < ARcptReplies.size() ? ARcptReplies[next++] : std::string("250 2.1.5 Ok");
          replies += reply + "\r\n";
          // Only 250 and 251 replies count as accepted recipients.
          rcpts += reply.rfind("250", 0) == 0 || reply.rfind("251", 0) == 0 ? 1 : 0;
        } else {
          replies += "250 Ok\r\n";
        }
      }
      // Every reply of the group in one write.
      c.Send(replies + (rcpts > 0 ? "354 go ahead\r\n" : "554 No valid recipients\r\n"));
      // No message follows a refused DATA, so the next line read starts the next group.
      if (rcpts == 0) continue;
      while (c.Line() != ".\r\n" && c.Received.size() < 100000) {
      }
      c.Send("250 2.0.0 Ok: queued\r\n");
    }
  };
}

}  // namespace

TEST(SmtpRelay, PipelinedTransactionsGiveEachRecipientItsOwnFate) {
  // The replies go to a, unknown, b and c in turn. Only a is taken in the first transaction; b and
  // c get 452 and are retried, then get the default 250.
  TScriptedPeer peer(PipeliningReceiver({"250 2.1.5 Ok", "550 5.1.1 No such user", "452 4.5.3 Too many recipients",
                                         "452 4.5.3 Too many recipients"}));
  RelayRun run(peer.Port);
  run.Hosts["one.test"] = {"127.0.0.1"};
  run.Send({"a@one.test", "unknown@one.test", "b@one.test", "c@one.test"});
  peer.Wait();

  const std::string got = peer.Received(0);
  // All four RCPTs precede DATA in one write, as pipelining allows.
  EXPECT_NE(got.find("MAIL FROM: <alice@example.com>\r\nRCPT TO: <a@one.test>\r\nRCPT TO: <unknown@one.test>\r\n"
                     "RCPT TO: <b@one.test>\r\nRCPT TO: <c@one.test>\r\nDATA\r\n"),
            std::string::npos);
  // The two put off go together in a second transaction, then QUIT.
  EXPECT_NE(got.find("MAIL FROM: <alice@example.com>\r\nRCPT TO: <b@one.test>\r\nRCPT TO: <c@one.test>\r\nDATA\r\n"),
            std::string::npos);
  EXPECT_EQ(testsupport::CountOf(got, "\r\n.\r\n"), 2u);
  EXPECT_NE(got.find("QUIT\r\n"), std::string::npos);
  const TqvSmtpRelayStatus& st = run.Relay.StatusList().Items(0);
  ASSERT_EQ(st.Recipients.size(), 4u);
  EXPECT_EQ(st.Recipients[0].Outcome, TqvRelayOutcome::roDelivered);
  EXPECT_EQ(st.Recipients[1].Outcome, TqvRelayOutcome::roFailed);
  EXPECT_EQ(st.Recipients[1].ErrorText, "550 5.1.1 No such user");
  EXPECT_EQ(st.Recipients[2].Outcome, TqvRelayOutcome::roDelivered);
  EXPECT_EQ(st.Recipients[3].Outcome, TqvRelayOutcome::roDelivered);
  // 221 last means the relay read every held reply and the session stayed in step up to QUIT.
  EXPECT_EQ(run.Relay.ResponseCode(), 221);
  // The domain's ErrorCode keeps unknown's 550 although the other three were delivered.
  EXPECT_EQ(st.ErrorCode, 550);
}

TEST(SmtpRelay, ARecipientTheReceiverForwardsIsDelivered) {
  // "251 User not local; will forward" takes the recipient, as "250" does,
  // one RCPT at a time and in a pipelined group alike.
  const std::string forwarded = "251 2.1.5 User not local; will forward";
  // Runs once with one command at a time and once with pipelining.
  for (const bool pipelined : {false, true}) {
    TScriptedPeer peer(pipelined ? PipeliningReceiver({forwarded})
                                 : testsupport::SmtpReceiver({{"fwd@one.test", forwarded}}));
    RelayRun run(peer.Port);
    run.Hosts["one.test"] = {"127.0.0.1"};
    run.Send({"fwd@one.test"});
    peer.Wait();

    EXPECT_EQ(testsupport::CountOf(peer.Received(0), "\r\n.\r\n"), 1u) << pipelined;
    const TqvSmtpRelayStatus& st = run.Relay.StatusList().Items(0);
    EXPECT_EQ(st.Recipients[0].Outcome, TqvRelayOutcome::roDelivered) << pipelined;
    EXPECT_TRUE(st.Sent) << pipelined;
  }
}

TEST(SmtpRelay, APipelinedTransactionWithoutAcceptedRecipientsSendsNoMessage) {
  // x is refused for good and y is put off; no recipient is accepted, so DATA gets 554.
  TScriptedPeer peer(PipeliningReceiver({"550 5.1.1 No such user", "450 4.2.0 Mailbox busy"}));
  RelayRun run(peer.Port);
  run.Hosts["one.test"] = {"127.0.0.1"};
  run.Send({"x@one.test", "y@one.test"});
  peer.Wait();

  // No message body was sent.
  EXPECT_EQ(peer.Received(0).find("\r\n.\r\n"), std::string::npos);
  const TqvSmtpRelayStatus& st = run.Relay.StatusList().Items(0);
  EXPECT_EQ(st.Recipients[0].Outcome, TqvRelayOutcome::roFailed);
  EXPECT_EQ(st.Recipients[1].Outcome, TqvRelayOutcome::roRetry);
  EXPECT_EQ(st.Recipients[1].ErrorCode, 450);
  // The session stayed in step: QUIT got its own reply.
  EXPECT_EQ(run.Relay.ResponseCode(), 221);
}

TEST(SmtpRelay, AKeptSessionCarriesTheNextMessagesAfterRsetUntilThePassEnds) {
  TScriptedPeer peer({testsupport::SmtpReceiver()});
  RelayRun run(peer.Port);
  // KeepSessions leaves the session open after a send so later messages can reuse it.
  run.Relay.KeepSessions = true;
  std::vector<std::string> events;
  run.Relay.OnConnectMX = [&](TObject*, const std::string& d, const std::string&) { events.push_back("open " + d); };
  run.Relay.OnDisconnectMX = [&](TObject*, const std::string& d, const std::string&) { events.push_back("close " + d); };
  run.Hosts["one.test"] = {"127.0.0.1"};
  run.Hosts["two.test"] = {"127.0.0.1"};
  // Three sends carry four messages: the third Send holds two domains, each in its own
  // transaction.
  run.Send({"a@one.test"});
  run.Send({"b@one.test"});
  run.Send({"c@two.test", "d@one.test"});
  EXPECT_TRUE(run.Relay.SessionKept());
  // EndPass sends QUIT on the kept session and closes it.
  run.Relay.EndPass();
  EXPECT_FALSE(run.Relay.Active());
  peer.Wait();

  const std::string got = peer.Received(0);
  EXPECT_EQ(testsupport::CountOf(got, "EHLO"), 1u);
  EXPECT_EQ(testsupport::CountOf(got, "\r\n.\r\n"), 4u);
  // Every transaction after the first starts with RSET; one QUIT at the end.
  EXPECT_EQ(testsupport::CountOf(got, "RSET\r\nMAIL FROM: <alice@example.com>\r\n"), 3u);
  EXPECT_EQ(testsupport::CountOf(got, "QUIT\r\n"), 1u);
  // The last six bytes are QUIT\r\n: nothing was sent after it.
  EXPECT_EQ(got.substr(got.size() - 6), "QUIT\r\n");
  // The domain the session served goes on without a look-up; another
  // domain at the same exchanger is looked up, then shares it.
  EXPECT_EQ(run.Asked, (std::vector<std::string>{"one.test", "two.test", "one.test"}));
  // Open and close fire once each, for the domain that opened the session, though two.test also
  // used it.
  EXPECT_EQ(events, (std::vector<std::string>{"open one.test", "close one.test"}));
  for (int i = 0; i < run.Relay.StatusList().Count(); ++i) EXPECT_TRUE(run.Relay.StatusList().Items(i).Sent);
}

TEST(SmtpRelay, AKeptPipeliningSessionSendsItsRsetWithTheNextTransaction) {
  // An empty list means every RCPT gets the default 250.
  TScriptedPeer peer(PipeliningReceiver({}));
  RelayRun run(peer.Port);
  run.Relay.KeepSessions = true;
  run.Hosts["one.test"] = {"127.0.0.1"};
  run.Send({"a@one.test"});
  run.Send({"b@one.test"});
  run.Relay.EndPass();
  peer.Wait();

  const std::string got = peer.Received(0);
  EXPECT_EQ(testsupport::CountOf(got, "EHLO"), 1u);
  // With pipelining, RSET goes in the same group as MAIL, RCPT and DATA, so its reply is read with
  // theirs.
  EXPECT_NE(got.find("RSET\r\nMAIL FROM: <alice@example.com>\r\nRCPT TO: <b@one.test>\r\nDATA\r\n"), std::string::npos);
  EXPECT_EQ(testsupport::CountOf(got, "\r\n.\r\n"), 2u);
  EXPECT_TRUE(run.Relay.StatusList().Items(0).Sent);
}

namespace {

// One message, then the session ends at the next RSET: closed without a
// word, or after AOnRset.
testsupport::TScriptedPeer::Script OneMessageThenGone(std::string AOnRset, bool APipelining) {
  // After one message, the next RSET gets AOnRset (empty sends nothing) and the script ends. With
  // pipelining, DATA answers MAIL and the single RCPT with two held 250s before 354.
  return [AOnRset, APipelining](TPeerConn& c) {
    c.TimeOutMs = 1500;
    c.Send("220 mx.test ESMTP\r\n");
    if (c.Line().rfind("EHLO ", 0) != 0) return;
    c.Send(APipelining ? "250-mx.test\r\n250 PIPELINING\r\n" : "250 mx.test\r\n");
    int messages = 0;
    for (std::string line; !(line = c.Line()).empty();) {
      // messages > 0 makes only an RSET after a delivered message end the session.
      if (line == "RSET\r\n" && messages > 0) return c.Send(AOnRset);
      if (line != "DATA\r\n") {
        if (!APipelining) c.Send("250 Ok\r\n");
        continue;
      }
      c.Send(APipelining ? "250 Ok\r\n250 Ok\r\n354 go ahead\r\n" : "354 go ahead\r\n");
      while (c.Line() != ".\r\n" && c.Received.size() < 100000) {
      }
      c.Send("250 2.0.0 Ok: queued\r\n");
      ++messages;
    }
  };
}

}  // namespace

TEST(SmtpRelay, AKeptSessionFoundGoneCarriesNothingAndTheMessageGoesOnce) {
  for (const bool pipelining : {false, true}) {
    SCOPED_TRACE(pipelining ? "with PIPELINING" : "one command at a time");
    // Session one takes a and leaves silently at the RSET; session two takes b and answers its
    // RSET with 421; the third takes c.
    TScriptedPeer peer({OneMessageThenGone("", pipelining),
                        OneMessageThenGone("421 4.4.2 Idle too long\r\n", pipelining),
                        pipelining ? PipeliningReceiver({}) : testsupport::SmtpReceiver()});
    RelayRun run(peer.Port);
    run.Relay.KeepSessions = true;
    std::vector<std::string> events;
    run.Relay.OnRelayMessage = [&](TObject*, const std::string& d, TStrings& r, TqvSmtpRelayStatus&) {
      events.push_back(d + " " + r.Strings(0));
    };
    run.Hosts["one.test"] = {"127.0.0.1"};
    for (const char* rcpt : {"a@one.test", "b@one.test", "c@one.test"}) {
      run.Send({rcpt});
      const TqvSmtpRelayStatus& st = run.Relay.StatusList().Items(0);
      EXPECT_TRUE(st.Sent) << rcpt;
      // A kept session found gone is not a failure: each message still goes out on a fresh session
      // with ErrorCode 0.
      EXPECT_EQ(st.ErrorCode, 0) << rcpt;
      EXPECT_EQ(st.Recipients[0].Outcome, TqvRelayOutcome::roDelivered) << rcpt;
    }
    run.Relay.EndPass();
    peer.Wait();
    // The first session got one message and the one RSET at which it left.
    EXPECT_EQ(testsupport::CountOf(peer.Received(0), "\r\n.\r\n"), 1u);
    EXPECT_EQ(testsupport::CountOf(peer.Received(0), "RSET\r\n"), 1u);
    EXPECT_EQ(testsupport::CountOf(peer.Received(1), "RCPT TO: <b@one.test>"), 1u);
    EXPECT_EQ(testsupport::CountOf(peer.Received(1), "\r\n.\r\n"), 1u);
    EXPECT_EQ(testsupport::CountOf(peer.Received(2), "RCPT TO: <c@one.test>"), 1u);
    EXPECT_EQ(testsupport::CountOf(peer.Received(2), "\r\n.\r\n"), 1u);
    // Each domain's outcome is told once, for the attempt that counted.
    EXPECT_EQ(events, (std::vector<std::string>{"one.test a@one.test", "one.test b@one.test", "one.test c@one.test"}));
  }
}

TEST(SmtpRelay, CachedAnswersServeThePassWithinTheirTtl) {
  // Seven sessions: six sends without kept sessions, plus one after EndPass.
  std::vector<testsupport::TScriptedPeer::Script> scripts(7, testsupport::SmtpReceiver());
  TScriptedPeer peer(scripts);
  testsupport::TFakeDnsServer dns([&](const std::string& q) -> std::vector<testsupport::TDnsDatagram> {
    const std::string name = testsupport::QueryName(q);
    if (name == "c.test" || name == "z.test")
      return {{testsupport::DnsReply(q, [name](TqvDnsMessage& r) {
        testsupport::AddMX(r, name, 10, "mx." + name);
        testsupport::AddA(r.AdditionalRecords, "mx." + name, "127.0.0.1");
        // z.test's records must not be kept.
        if (name == "z.test") r.AdditionalRecords.Items(0)->TTL = 0;
      })}};
    // n.test's MX has no address attached, so the relay asks for mxn.test; both answers are
    // cached.
    if (name == "n.test")
      return {{testsupport::DnsReply(q, [](TqvDnsMessage& r) { testsupport::AddMX(r, "n.test", 10, "mxn.test"); })}};
    if (name == "mxn.test")
      return {{testsupport::DnsReply(q, [](TqvDnsMessage& r) { testsupport::AddA(r.Answers, "mxn.test", "127.0.0.1"); })}};
    return {{testsupport::DnsReply(q, nullptr, 3)}};
  });
  TqvSmtpRelay relay;
  AskFakeDns(relay, peer.Port, dns.Port());
  // CacheLookUps keeps answers for the rest of the pass, within each record's TTL.
  relay.CacheLookUps = true;
  auto send = [&](const char* ARcpt) {
    auto data = Lines({"Subject: x", "", "body"});
    relay.Send("a@example.com", *data, *Lines({ARcpt}));
    EXPECT_TRUE(relay.StatusList().Items(0).Sent) << ARcpt;
  };
  for (const char* rcpt : {"a@c.test", "b@c.test", "a@z.test", "b@z.test", "a@n.test", "b@n.test"}) send(rcpt);
  auto asked = [&](const std::string& AName) {
    int n = 0;
    for (const std::string& q : dns.Queries()) n += testsupport::QueryName(q) == AName ? 1 : 0;
    return n;
  };
  EXPECT_EQ(asked("c.test"), 1);
  // z.test's glue has TTL 0, and its MX query is repeated for the second recipient.
  EXPECT_EQ(asked("z.test"), 2) << "a TTL of 0 is never kept";
  EXPECT_EQ(asked("n.test"), 1);
  EXPECT_EQ(asked("mxn.test"), 1);
  // A new pass asks again.
  relay.EndPass();
  send("c@c.test");
  peer.Wait();
  EXPECT_EQ(asked("c.test"), 2);
}

TEST(SmtpRelay, TheNextMessagesGroupGoesOutWithTheEndOfThisOne) {
  TScriptedPeer peer(testsupport::EndAnsweredWithTheNextGroup());
  RelayRun run(peer.Port);
  run.Relay.KeepSessions = true;
  run.Hosts["one.test"] = {"127.0.0.1"};
  std::vector<std::string> events;
  run.Relay.OnSendCommand = [&](TObject*, const std::string& AText) { events.push_back("> " + AText); };
  run.Relay.OnReceiveResponse = [&](TObject*, TStrings& AList) { events.push_back("< " + AList.Strings(0)); };
  // Announces the next message's sender and recipients so the relay can send its group right after
  // the current message's end.
  run.Relay.SetNextMessage("alice@example.com", *Lines({"b@one.test"}));
  run.Send({"a@one.test"});
  EXPECT_TRUE(run.Relay.StatusList().Items(0).Sent);
  run.Send({"b@one.test"});
  EXPECT_TRUE(run.Relay.StatusList().Items(0).Sent);
  run.Relay.EndPass();
  peer.Wait();

  const std::string got = peer.Received(0);
  // The dot ending a's message is followed at once by RSET, MAIL, RCPT and DATA for b.
  EXPECT_NE(got.find("end\r\n.\r\nRSET\r\nMAIL FROM: <alice@example.com>\r\nRCPT TO: <b@one.test>\r\nDATA\r\n"),
            std::string::npos);
  EXPECT_EQ(testsupport::CountOf(got, "\r\n.\r\n"), 2u);
  // Each message's lines stay together: the second group shows after the
  // first message's last reply.
  const auto at = [&](const std::string& AEvent) { return std::find(events.begin(), events.end(), AEvent) - events.begin(); };
  // Although b's group went out before a's 250 arrived, the events show that reply first, keeping
  // each message's traffic together.
  EXPECT_LT(at("< 250 2.0.0 Ok: queued"), at("> RSET"));
  EXPECT_LT(at("> RSET"), at("> RCPT TO: <b@one.test>"));
}

TEST(SmtpRelay, AGroupSentForAMessageThatDoesNotFollowIsDroppedWithItsSession) {
  // The first session takes a, then gets b's group and DATA, and b never
  // comes: it must not see a QUIT inside that DATA.
  TScriptedPeer peer({testsupport::EndAnsweredWithTheNextGroup(), testsupport::SmtpReceiver()});
  RelayRun run(peer.Port);
  run.Relay.KeepSessions = true;
  run.Hosts["one.test"] = {"127.0.0.1"};
  // b is announced but never sent, so the group already sent for it must be abandoned.
  run.Relay.SetNextMessage("alice@example.com", *Lines({"b@one.test"}));
  run.Send({"a@one.test"});
  run.Send({"c@one.test"});
  EXPECT_TRUE(run.Relay.StatusList().Items(0).Sent);
  // Abandoning the announced group does not count as a failure for c.
  EXPECT_EQ(run.Relay.StatusList().Items(0).ErrorCode, 0);
  run.Relay.EndPass();
  peer.Wait();

  const std::string first = peer.Received(0);
  EXPECT_EQ(testsupport::CountOf(first, "\r\n.\r\n"), 1u);
  EXPECT_NE(first.find("RCPT TO: <b@one.test>\r\nDATA\r\n"), std::string::npos);
  // The first session was dropped without QUIT, which it would otherwise have read inside b's
  // DATA.
  EXPECT_EQ(first.find("QUIT"), std::string::npos);
  EXPECT_EQ(testsupport::CountOf(peer.Received(1), "RCPT TO: <c@one.test>"), 1u);
  EXPECT_EQ(testsupport::CountOf(peer.Received(1), "\r\n.\r\n"), 1u);
}

namespace {

// Offers PIPELINING and answers each group's MAIL with AMailReply, then,
// as a receiver without a transaction does, every RCPT and DATA with 503.
testsupport::TScriptedPeer::Script RefusesMail(std::string AMailReply) {
  // Replies are held until DATA: MAIL gets AMailReply, each RCPT gets 503, and DATA gets 503 after
  // them. QUIT gets 221.
  return [AMailReply](TPeerConn& c) {
    c.TimeOutMs = 1500;
    c.Send("220 mx.test ESMTP\r\n");
    if (c.Line().rfind("EHLO ", 0) != 0) return;
    c.Send("250-mx.test\r\n250 PIPELINING\r\n");
    std::string replies;
    for (std::string line; !(line = c.Line()).empty();) {
      if (line == "QUIT\r\n") return c.Send("221 Bye\r\n");
      if (line.rfind("MAIL ", 0) == 0) replies += AMailReply + "\r\n";
      if (line.rfind("RCPT ", 0) == 0) replies += "503 5.5.1 Error: need MAIL command\r\n";
      if (line != "DATA\r\n") continue;
      c.Send(replies + "503 5.5.1 Error: need RCPT command\r\n");
      replies.clear();
    }
  };
}

// Takes one message, then answers the next MAIL with 421 and leaves.
testsupport::TScriptedPeer::Script ClosesAtTheSecondMail(bool APipelining) {
  // The first message goes through normally. At the second MAIL the script sends any held replies
  // plus 421 and leaves. With pipelining, 250s for non-DATA lines are held in owed.
  return [APipelining](TPeerConn& c) {
    c.TimeOutMs = 1500;
    c.Send("220 mx.test ESMTP\r\n");
    if (c.Line().rfind("EHLO ", 0) != 0) return;
    c.Send(APipelining ? "250-mx.test\r\n250 PIPELINING\r\n" : "250 mx.test\r\n");
    int messages = 0;
    std::string owed;  // replies of a pipelined group, sent at its DATA
    for (std::string line; !(line = c.Line()).empty();) {
      if (line.rfind("MAIL ", 0) == 0 && messages > 0)
        return c.Send(owed + "421 4.7.0 Too many messages on this connection\r\n");
      if (line != "DATA\r\n") {
        if (APipelining)
          owed += "250 Ok\r\n";
        else
          c.Send("250 Ok\r\n");
        continue;
      }
      c.Send(owed + "354 go ahead\r\n");
      owed.clear();
      while (c.Line() != ".\r\n" && c.Received.size() < 100000) {
      }
      c.Send("250 2.0.0 Ok: queued\r\n");
      ++messages;
    }
  };
}

}  // namespace

TEST(SmtpRelay, ARefusedMailDecidesForEveryRecipientOfItsGroup) {
  // A 452 on MAIL puts every recipient off; a 553 fails them all for good.
  for (const auto& [refusal, outcome] :
       {std::pair<std::string, TqvRelayOutcome>{"452 4.3.1 Insufficient system storage", TqvRelayOutcome::roRetry},
        {"553 5.7.1 Sender address rejected", TqvRelayOutcome::roFailed}}) {
    SCOPED_TRACE(refusal);
    TScriptedPeer peer(RefusesMail(refusal));
    RelayRun run(peer.Port);
    run.Hosts["one.test"] = {"127.0.0.1"};
    std::vector<std::string> replies;
    run.Relay.OnReceiveResponse = [&](TObject*, TStrings& AList) { replies.push_back(AList.Strings(0)); };
    run.Send({"a@one.test", "b@one.test"});
    peer.Wait();

    const TqvSmtpRelayStatus& st = run.Relay.StatusList().Items(0);
    for (const TqvRelayRecipient& r : st.Recipients) {
      EXPECT_EQ(r.Outcome, outcome) << r.Email;
      // No recipient got its own reply: MAIL's refusal decided the whole group, and the 503s to
      // RCPT are not taken as their answers.
      EXPECT_FALSE(r.OwnReply) << r.Email;
      EXPECT_EQ(r.ErrorText, refusal) << r.Email;
    }
    // std::stoi reads the leading digits, so "452 4.3.1 ..." gives 452.
    EXPECT_EQ(st.ErrorCode, std::stoi(refusal));
    EXPECT_EQ(st.ResponseCode, std::stoi(refusal));
    EXPECT_EQ(st.ResponseText, refusal);
    EXPECT_EQ(peer.Received(0).find("\r\n.\r\n"), std::string::npos);
    // The refusal shows among the replies, and the session stayed in step.
    EXPECT_NE(std::find(replies.begin(), replies.end(), refusal), replies.end());
    // The last reply is 221: the relay read all the held 503s and stayed in step through QUIT.
    EXPECT_EQ(replies.back(), "221 Bye");
  }
}

TEST(SmtpRelay, AKeptSessionThatAnswers421IsOpenedAfreshOnce) {
  for (const bool pipelining : {false, true}) {
    SCOPED_TRACE(pipelining ? "with PIPELINING" : "one command at a time");
    // The first session takes a and answers the next MAIL with 421; the second serves b.
    TScriptedPeer peer({ClosesAtTheSecondMail(pipelining),
                        pipelining ? PipeliningReceiver({}) : testsupport::SmtpReceiver()});
    RelayRun run(peer.Port);
    run.Relay.KeepSessions = true;
    run.Hosts["one.test"] = {"127.0.0.1"};
    for (const char* rcpt : {"a@one.test", "b@one.test"}) {
      run.Send({rcpt});
      const TqvSmtpRelayStatus& st = run.Relay.StatusList().Items(0);
      EXPECT_TRUE(st.Sent) << rcpt;
      EXPECT_EQ(st.ErrorCode, 0) << rcpt;
    }
    run.Relay.EndPass();
    peer.Wait();
    // a went through the first session and b through a fresh one, exactly once each.
    EXPECT_EQ(testsupport::CountOf(peer.Received(0), "\r\n.\r\n"), 1u);
    EXPECT_EQ(testsupport::CountOf(peer.Received(1), "RCPT TO: <b@one.test>"), 1u);
    EXPECT_EQ(testsupport::CountOf(peer.Received(1), "\r\n.\r\n"), 1u);
  }
}

TEST(SmtpRelay, AFailedExchangerIsToldAndShowsNoReplyOfTheSessionClosedBeforeIt) {
  TScriptedPeer peer({testsupport::SmtpReceiver(), testsupport::SmtpReceiver()});
  RelayRun run(peer.Port);
  run.Relay.KeepSessions = true;
  // Nothing listens on 127.0.0.5: refused.
  run.Hosts["one.test"] = {"127.0.0.1"};
  // two.test's only exchanger refuses; three.test's first does and its second accepts.
  run.Hosts["two.test"] = {"127.0.0.5"};
  run.Hosts["three.test"] = {"127.0.0.5", "127.0.0.1"};
  std::vector<std::string> failed;
  run.Relay.OnExchangerFailed = [&](TObject*, const std::string& ADomain, const std::string& AHost,
                                    const TqvSmtpRelayStatus& AStatus) {
    // ResponseCode is recorded to check that a refused connection carries no reply code.
    failed.push_back(ADomain + " " + AHost + " " + std::to_string(AStatus.ResponseCode));
  };
  run.Send({"a@one.test", "b@two.test", "c@three.test"});
  run.Relay.EndPass();
  peer.Wait();

  const TqvSmtpRelayStatusList& list = run.Relay.StatusList();
  ASSERT_EQ(list.Count(), 3);
  EXPECT_TRUE(list.Items(0).Sent);
  // one.test's session was closed (QUIT, 221) before two.test's refusal.
  EXPECT_EQ(list.Items(1).ResponseCode, 0);
  EXPECT_EQ(list.Items(1).ResponseText, "");
  EXPECT_NE(list.Items(1).ErrorCode, 0);
  EXPECT_TRUE(list.Items(2).Sent);
  // The callback fires for each refused exchanger, including three.test's first before its second
  // succeeds.
  EXPECT_EQ(failed, (std::vector<std::string>{"two.test 127.0.0.5 0", "three.test 127.0.0.5 0"}));
}

TEST(SmtpRelay, AnAttemptEndsAtItsDeadlineHoweverSlowlyTheBytesCome) {
  // A greeting of one byte every 100 ms: each byte renews the step's wait.
  TScriptedPeer peer([](TPeerConn& c) {
    // The greeting is 43 bytes, so it takes about 4.3 s to arrive in full, far past the 600 ms
    // attempt limit.
    for (const char ch : std::string("220 mx.test ESMTP how slowly it all comes\r\n")) {
      // MSG_NOSIGNAL makes send fail, rather than raise SIGPIPE, once the relay has closed; the
      // script then stops.
      if (::send(c.Fd, &ch, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  RelayRun run(peer.Port);
  // AttemptLimitMs bounds the whole attempt, even though each arriving byte renews the step's
  // wait.
  run.Relay.AttemptLimitMs = 600;
  run.Hosts["slow.test"] = {"127.0.0.1"};
  const auto start = std::chrono::steady_clock::now();
  run.Send({"a@slow.test"});
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_LT(took, std::chrono::milliseconds(2000));
  const TqvSmtpRelayStatus& st = run.Relay.StatusList().Items(0);
  EXPECT_FALSE(st.Sent);
  EXPECT_EQ(st.ErrorCode, qvTimeoutError);
  EXPECT_EQ(st.Recipients[0].Outcome, TqvRelayOutcome::roRetry);
  // A new relay starts with qvRelayAttemptLimitMs as its limit.
  EXPECT_EQ(TqvSmtpRelay().AttemptLimitMs, qvRelayAttemptLimitMs);
}

TEST(SmtpRelay, LeavingAKeptSessionForAnotherExchangerWaitsForNoReplyToQuit) {
  std::atomic<bool> quitSeen{false};
  std::atomic<bool> secondSent{false};
  // This receiver delays its 221 to QUIT until the test has finished sending to two.test.
  TScriptedPeer first([&](TPeerConn& c) {
    c.Send("220 mx.test ESMTP\r\n");
    for (std::string line; !(line = c.Line()).empty();) {
      if (line == "QUIT\r\n") {
        quitSeen = true;
        // A receiver that says goodbye only once the relay has gone on.
        (void)testsupport::PollUntil([&] { return secondSent.load(); });
        return c.Send("221 Bye\r\n");
      }
      if (line != "DATA\r\n") {
        c.Send("250 Ok\r\n");
        continue;
      }
      c.Send("354 go ahead\r\n");
      while (c.Line() != ".\r\n" && c.Received.size() < 100000) {
      }
      c.Send("250 2.0.0 Ok: queued\r\n");
    }
  });
  TScriptedPeer second({testsupport::SmtpReceiver()}, "127.0.0.2", first.Port);
  RelayRun run(first.Port);
  run.Relay.KeepSessions = true;
  run.Hosts["one.test"] = {"127.0.0.1"};
  run.Hosts["two.test"] = {"127.0.0.2"};
  run.Send({"a@one.test"});
  const auto start = std::chrono::steady_clock::now();
  run.Send({"b@two.test"});
  const auto took = std::chrono::steady_clock::now() - start;
  // Set only after Send returns, so a relay that waited for the 221 would stall until a wait ran
  // out.
  secondSent = true;
  run.Relay.EndPass();
  first.Wait();
  second.Wait();

  // QUIT was still sent to the first exchanger; only the wait for its reply was skipped.
  EXPECT_TRUE(quitSeen);
  // Moving on to two.test took under a second although the 221 had not yet come.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_TRUE(run.Relay.StatusList().Items(0).Sent);
  EXPECT_EQ(testsupport::CountOf(second.Received(0), "\r\n.\r\n"), 1u);
}
