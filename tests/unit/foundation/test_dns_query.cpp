/*
 * Drives TqvDnsQuery end to end against fake UDP and TCP DNS servers on loopback addresses,
 * checking how it picks servers, validates replies and reports failures. Each fake server runs a
 * callback on every query it receives, sends back the datagrams the callback returns, and logs the
 * queries so tests can count them. An atomic mode, switched between look-ups, changes what a
 * callback returns. Configure sets a fixed server with a 300 ms time-out, and tests that need a
 * list of servers pass an empty server plus SetRootNameServers. The closing tests check that a
 * descendant's BeforeDestroy hook runs exactly once, while the client can still send.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "DnsTestSupport.h"
#include "MessageLoop.h"
#include "ResolverConfig.h"
#include "TestSupport.h"
#include "qvDnsQuery.h"

using testsupport::AddA;
using testsupport::AddMX;
using testsupport::AddRecord;
using testsupport::DnsReply;
using testsupport::QueryName;
using testsupport::TDnsDatagram;
using testsupport::TFakeDnsServer;
using testsupport::TFakeDnsTcpServer;

namespace {

using TDatagrams = std::vector<TDnsDatagram>;

// Turning autodetection off keeps the look-up on the servers given here and away from the system
// configuration; the short time-out keeps the silent-server cases quick.
void Configure(TqvDnsQuery& AQuery, const std::string& AServer, int APort) {
  AQuery.SetServer(AServer);
  AQuery.SetPort(APort);
  AQuery.SetTimeOut(300);
  AQuery.SetAutodetectServer(false);
}

// Error code of the EqvSocketError that f raises.
int ErrorOf(const std::function<void()>& f) { return testsupport::ErrorCodeOf<EqvSocketError>(f); }

// A single reply with no answers and RCODE 3.
TDatagrams NoSuchName(const std::string& q) { return {{DnsReply(q, nullptr, 3)}}; }

// f fails as the look-up of a name that does not exist fails.
void ExpectNoSuchName(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const EqvDnsError& e) {
    EXPECT_EQ(e.ErrorCode, 3);
    EXPECT_EQ(e.Message(), "No such name");
  }
}

TDatagrams OneA(const std::string& q) {
  return {{DnsReply(q, [&](TqvDnsMessage& m) { AddA(m.Answers, QueryName(q), "10.9.8.7"); })}};
}

// Aborts ADns from another thread once AServer has a query beyond the
// AAsked it had, that is, while the look-up waits for the answer.
std::thread AbortWhenAsked(TqvDnsQuery& ADns, const TFakeDnsServer& AServer, size_t AAsked) {
  // Polls every 10 ms, for about 5 seconds at most, until the server has logged more than AAsked
  // queries, then aborts. The captured references must outlive the thread, so callers join it
  // before the query or the server goes away.
  return std::thread([&ADns, &AServer, AAsked] {
    for (int i = 0; i < 500 && AServer.Queries().size() <= AAsked; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ADns.Abort();
  });
}

}  // namespace

TEST(DnsQuery, MailServersSortByPreferenceWithGlueNameServersAndAliases) {
  TFakeDnsServer server([](const std::string& q) {
    return TDatagrams{{DnsReply(q, [&](TqvDnsMessage& m) {
      const std::string d = QueryName(q);
      AddMX(m, d, 20, "mx20.test");
      AddMX(m, d, 10, "mx10a.test");
      AddMX(m, d, 10, "mx10b.test");
      AddMX(m, d, 30, "mx30.test");
      AddRecord<TqvDnsCNAMERecord>(m.Answers, "alias.test").PrimaryName = d;
      AddRecord<TqvDnsNSRecord>(m.Authorities, d).NameServer = "ns1.test";
      AddA(m.AdditionalRecords, "MX10B.test", "10.0.0.2");
      AddRecord<TqvDnsAAAARecord>(m.AdditionalRecords, "mx20.test").IPAddress = "2001:db8::20";
    })}};
  });
  TqvDnsQuery dns;
  Configure(dns, "127.0.0.1", server.Port());
  TqvMailServerInfo* first = dns.ResolveMX("user@example.test");
  ASSERT_NE(first, nullptr);
  TqvMailServerList& list = dns.MailServers();
  // Servers sort by preference, and the tie at 10 keeps the order the reply listed them in.
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list.Items(0)->Name, "mx10a.test");
  EXPECT_EQ(list.Items(1)->Name, "mx10b.test");
  EXPECT_EQ(list.Items(2)->Name, "mx20.test");
  EXPECT_EQ(list.Items(3)->Name, "mx30.test");
  EXPECT_EQ(list.Items(0)->IPAddress, "");
  // The glue A record for MX10B.test fills mx10b.test regardless of case. The AAAA record for
  // mx20.test goes to the IPv6 host list instead of IPAddress.
  EXPECT_EQ(list.Items(1)->IPAddress, "10.0.0.2");
  EXPECT_EQ(dns.IPv6HostList().Count(), 1);
  EXPECT_EQ(dns.NameServers().Text(), "ns1.test\r\n");
  EXPECT_EQ(dns.Aliases().Text(), "alias.test\r\n");

  dns.ResolveMX("a@b@c.test");
  const auto queries = server.Queries();
  // One query per look-up. The first query's two ID bytes are skipped below because the ID is
  // random.
  ASSERT_EQ(queries.size(), 2u);
  // Header (RD set, one question), then the name and type MX, class IN.
  EXPECT_EQ(queries[0].substr(2), std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) +
                                      "\x07" "example\x04test" + std::string("\x00\x00\x0f\x00\x01", 5));
  EXPECT_EQ(QueryName(queries[1]), "b@c.test");
}

TEST(DnsQuery, ListServersAreTriedInTurnAndTheAnsweringOneIsKept) {
  // The first list server is silent, then refuses the name; the second answers.
  std::atomic<int> mode{0};
  TFakeDnsServer second(OneA, "127.0.0.2");
  // Both fakes share one port on different loopback addresses, because the query uses a single
  // port for every list server.
  TFakeDnsServer first(
      [&](const std::string& q) { return mode == 0 ? TDatagrams{} : NoSuchName(q); }, "127.0.0.1", second.Port());
  TStringList roots;
  roots.Add("127.0.0.1");
  roots.Add("127.0.0.2");
  // In mode 0 the first server is silent, so the look-up waits out its time-out before it tries
  // the second. In mode 1 the first refuses the name. Either way the second answers and becomes
  // Server().
  for (int m : {0, 1}) {
    mode = m;
    TqvDnsQuery dns;
    Configure(dns, "", second.Port());
    dns.SetRootNameServers(roots);
    const uint32_t start = plat::GetTickCount();
    TqvHostInfo* host = dns.ResolveIP("www.test");
    ASSERT_NE(host, nullptr) << m;
    EXPECT_EQ(host->IPAddress, "10.9.8.7");
    EXPECT_EQ(dns.Server(), "127.0.0.2");
    // Only the silent case costs close to the 300 ms time-out; a refusal moves on without waiting.
    EXPECT_EQ(plat::GetTickCount() - start >= 250, m == 0);
  }

}

TEST(DnsQuery, ListServersGiveWayWhenOneFallsSilentAndEveryFailureHasItsCause) {
  // The first list server answers once, then falls silent: the next look-up
  // goes on to the second instead of timing out on the first for ever.
  std::atomic<int> mode{0};
  TFakeDnsServer second([&](const std::string& q) { return mode == 2 ? TDatagrams{} : OneA(q); }, "127.0.0.2");
  TFakeDnsServer first(
      [&](const std::string& q) {
        if (mode == 0) return OneA(q);
        return mode == 1 ? TDatagrams{} : NoSuchName(q);
      },
      "127.0.0.1", second.Port());
  TStringList roots;
  roots.Add("127.0.0.1");
  roots.Add("127.0.0.2");
  TqvDnsQuery dns;
  Configure(dns, "", second.Port());
  dns.SetRootNameServers(roots);
  // In mode 0 the first list server answers and is kept as Server().
  ASSERT_NE(dns.ResolveIP("www.test"), nullptr);
  EXPECT_EQ(dns.Server(), "127.0.0.1");
  mode = 1;
  // In mode 1 the first falls silent, so after its time-out the second answers and takes its
  // place.
  ASSERT_NE(dns.ResolveIP("www.test"), nullptr);
  EXPECT_EQ(dns.Server(), "127.0.0.2");
  // The one that answered last is asked first.
  const size_t askedFirst = first.Queries().size();
  ASSERT_NE(dns.ResolveIP("www.test"), nullptr);
  // The kept server is asked first and answers, so the first server logs no new query.
  EXPECT_EQ(first.Queries().size(), askedFirst);

  // Every server failing: the cause is raised as a fixed server raises it,
  // the name's non-existence ahead of another server's silence.
  mode = 2;
  // In mode 2 the first refuses the name and the second is silent. The refusal is what gets
  // raised, Server() is cleared and the response holds no answers.
  ExpectNoSuchName([&] { dns.ResolveMX("nosuch.test"); });
  // RCODE 3 counts as permanent; a time-out does not.
  EXPECT_TRUE(IsPermanentDnsError(3));
  EXPECT_EQ(dns.Server(), "");
  EXPECT_EQ(dns.Response().Answers.Count(), 0);
  TqvDnsQuery silent;
  Configure(silent, "", second.Port());
  TStringList one;
  one.Add("127.0.0.2");
  silent.SetRootNameServers(one);
  // With only the silent server listed, the failure raised is the time-out itself.
  EXPECT_EQ(ErrorOf([&] { silent.ResolveMX("example.test"); }), qvTimeoutError);
  EXPECT_FALSE(IsPermanentDnsError(qvTimeoutError));
}

TEST(DnsQuery, RepliesToAnotherQuestionAreDroppedAndIdsCannotBeGuessed) {
  std::atomic<int> mode{0};
  TFakeDnsServer server([&](const std::string& q) -> TDatagrams {
    // The right ID, but the answer to another question.
    TqvDnsMessage asked;
    asked.Parse(q);
    asked.Queries.Items(0)->Name = "evil.test";
    TStringStream other;
    asked.Build(other);
    const std::string forged =
        DnsReply(other.DataString(), [](TqvDnsMessage& m) { AddA(m.Answers, "www.test", "6.6.6.6"); });
    std::string noQuestion = DnsReply(q, nullptr);
    // Keeps the ID and flags but zeroes all four counts, so the reply has no question section.
    noQuestion = noQuestion.substr(0, 4) + std::string(8, '\0');
    // Mode 0 sends both bad replies before the good one, and only the good one may be accepted.
    // Mode 1 sends only the forged one, so the look-up must time out.
    if (mode == 0) return {{forged}, {noQuestion}, {OneA(q)[0]}};
    return {{forged}};
  });
  TqvDnsQuery dns;
  Configure(dns, "127.0.0.1", server.Port());
  TqvHostInfo* host = dns.ResolveIP("www.test");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->IPAddress, "10.9.8.7");
  mode = 1;
  EXPECT_EQ(ErrorOf([&] { dns.ResolveIP("www.test"); }), qvTimeoutError);

  std::set<uint16_t> ids;
  // Each default header draws its own ID, and nearly all of 64 must differ.
  for (int i = 0; i < 64; ++i) ids.insert(TqvDnsMessageHeader().ID);
  EXPECT_GT(ids.size(), 60u);
}

TEST(DnsQuery, TruncatedRepliesAreAskedAgainOverTcpAndNeverReadAsNoAnswer) {
  TFakeDnsServer udp([](const std::string& q) -> TDatagrams {
    std::string truncated = DnsReply(q, nullptr);
    // Bit 0x02 of byte 2 is the TC flag, which marks the UDP reply as truncated.
    truncated[2] = static_cast<char>(truncated[2] | 0x02);
    return {{truncated}};
  });
  TqvDnsQuery dns;
  Configure(dns, "127.0.0.1", udp.Port());
  {
    // The TCP fake listens on the UDP server's address and port, so the retry goes to the same
    // server over TCP. The eight MX records appear only in the TCP reply.
    TFakeDnsTcpServer tcp(
        [](const std::string& q) {
          return DnsReply(q, [&](TqvDnsMessage& m) {
            for (int i = 0; i < 8; ++i) AddMX(m, QueryName(q), 10 + i, "mx" + std::to_string(i) + ".example.test");
          });
        },
        "127.0.0.1", udp.Port());
    ASSERT_NE(dns.ResolveMX("example.test"), nullptr);
    EXPECT_EQ(dns.MailServers().Count(), 8);
    // Exactly one TCP query follows the truncated UDP reply.
    EXPECT_EQ(tcp.Queries(), 1);
  }
  // No TCP side: a temporary failure, not an empty answer.
  try {
    // The TCP fake ended with the block, so the retry fails and the truncation is raised as a
    // non-permanent error.
    dns.ResolveMX("example.test");
    ADD_FAILURE() << "no error";
  } catch (const EqvDnsError& e) {
    EXPECT_EQ(e.ErrorCode, qvDnsTruncatedReply);
    EXPECT_EQ(e.Message(), GetDnsQueryErrorText(qvDnsTruncatedReply));
    EXPECT_FALSE(IsPermanentDnsError(e.ErrorCode));
  }
  // A TCP answer to another question is no answer either.
  TFakeDnsTcpServer wrong([](const std::string& q) { return DnsReply(q.substr(0, 2) + std::string(10, '\0'), nullptr); },
                          "127.0.0.1", udp.Port());
  // This TCP reply keeps the ID but zeroes the rest of the query's header, so it answers no
  // question and fails the same way as a missing TCP side.
  EXPECT_EQ(ErrorOf([&] { dns.ResolveMX("example.test"); }), qvDnsTruncatedReply);
}

TEST(DnsQuery, FixedServerPassesRefusalsTimeOutsAndOversizedRepliesOn) {
  std::atomic<int> mode{0};
  TFakeDnsServer server([&](const std::string& q) -> TDatagrams {
    if (mode == 0) return NoSuchName(q);
    if (mode == 1) return {};
    // Padding the reply with 600 zero bytes must make the look-up raise socket error 10040.
    return {{OneA(q)[0].Bytes + std::string(600, '\0')}};
  });
  TqvDnsQuery dns;
  Configure(dns, "127.0.0.1", server.Port());
  ExpectNoSuchName([&] { dns.ResolveMX("nosuch.test"); });
  // A fixed server stays Server() even after it refuses the name, whereas a failing list of
  // servers clears it.
  EXPECT_EQ(dns.Server(), "127.0.0.1");
  mode = 1;
  EXPECT_EQ(ErrorOf([&] { dns.ResolveIP("www.test"); }), qvTimeoutError);
  mode = 2;
  EXPECT_EQ(ErrorOf([&] { dns.ResolveIP("www.test"); }), 10040);
}

TEST(DnsQuery, OnlyTheAskedServersReplyWithTheQueryIdCounts) {
  std::atomic<int> mode{0};
  TFakeDnsServer server([&](const std::string& q) -> TDatagrams {
    const std::string good = OneA(q)[0].Bytes;
    std::string wrongId = DnsReply(q, [](TqvDnsMessage& m) { AddA(m.Answers, "www.test", "6.6.6.6"); });
    wrongId[1] = static_cast<char>(wrongId[1] ^ 0x55);
    const std::string spoof = DnsReply(q, [](TqvDnsMessage& m) { AddA(m.Answers, "www.test", "6.6.6.7"); });
    // In mode 0, the datagram flagged by the second field and a reply whose ID has bits flipped
    // both come before the good reply, and only the good reply may count.
    if (mode == 0) return {{spoof, true}, {wrongId}, {good}};
    if (mode == 1) return {{wrongId}, {spoof, true}};  // nothing valid: time-out
    // The question, then an answer whose name is a pointer to itself.
    std::string loop = DnsReply(q, nullptr);
    // Byte 7 is the low byte of ANCOUNT, so the reply announces one answer.
    loop[7] = 1;
    const size_t at = loop.size();
    // at is the offset of the appended pointer itself, so the answer's name points to itself; the
    // high offset bits go into the 0xC0 lead byte.
    return {{loop + static_cast<char>(0xC0 | (at >> 8)) + static_cast<char>(at & 0xFF)}};
  });
  TqvDnsQuery dns;
  Configure(dns, "127.0.0.1", server.Port());
  TqvHostInfo* host = dns.ResolveIP("www.test");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->IPAddress, "10.9.8.7");
  mode = 1;
  const uint32_t start = plat::GetTickCount();
  EXPECT_EQ(ErrorOf([&] { dns.ResolveIP("www.test"); }), qvTimeoutError);
  // Rejected datagrams do not extend the wait: the failure still comes within one second.
  EXPECT_LT(plat::GetTickCount() - start, 1000u);
  mode = 2;
  EXPECT_EQ(ErrorOf([&] { dns.ResolveIP("www.test"); }), qvDnsInvalidDatagram);
}

TEST(DnsQuery, ReferralsFollowGlueAndCyclicDelegationsEnd) {
  // 127.0.0.1 refers to ns.zone.test with glue 127.0.0.3, which answers.
  TFakeDnsServer glued(OneA, "127.0.0.3");
  TFakeDnsServer referring(
      [](const std::string& q) {
        return TDatagrams{{DnsReply(q, [](TqvDnsMessage& m) {
          AddRecord<TqvDnsNSRecord>(m.Authorities, "zone.test").NameServer = "ns.zone.test";
          // The glue name NS.zone.test matches ns.zone.test regardless of case, so the referral
          // goes to 127.0.0.3.
          AddA(m.AdditionalRecords, "NS.zone.test", "127.0.0.3");
        })}};
      },
      "127.0.0.1", glued.Port());
  TqvDnsQuery dns;
  Configure(dns, "127.0.0.1", glued.Port());
  dns.SetUseRecursiveQueries(true);
  TqvHostInfo* host = dns.ResolveIP("www.zone.test");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->IPAddress, "10.9.8.7");
  // The glued server is asked once, and Server() stays the configured server rather than the
  // referral target.
  EXPECT_EQ(glued.Queries().size(), 1u);
  EXPECT_EQ(dns.Server(), "127.0.0.1");

  // Every answer delegates to a name server without glue, whose own address
  // is delegated the same way: the shared depth budget ends it.
  TFakeDnsServer looping([](const std::string& q) {
    return TDatagrams{{DnsReply(q, [](TqvDnsMessage& m) {
      AddRecord<TqvDnsNSRecord>(m.Authorities, "loop.test").NameServer = "ns.loop.test";
    })}};
  });
  TqvDnsQuery loop;
  Configure(loop, "", looping.Port());
  TStringList roots;
  roots.Add("127.0.0.1");
  loop.SetRootNameServers(roots);
  loop.SetUseRecursiveQueries(true);
  // The look-up ends with no host instead of raising, after at most five queries to the looping
  // server.
  EXPECT_EQ(loop.ResolveIP("www.loop.test"), nullptr);
  EXPECT_LE(looping.Queries().size(), 5u);
}

TEST(DnsQuery, TxtAnswersAreQuotedAndJoined) {
  std::atomic<int> mode{0};
  TFakeDnsServer server([&](const std::string& q) {
    return TDatagrams{{DnsReply(q, [&](TqvDnsMessage& m) {
      if (mode == 0) {
        AddRecord<TqvDnsTXTRecord>(m.Answers, "t.test").Text = "a";
        AddRecord<TqvDnsTXTRecord>(m.Answers, "t.test").Text = "b";
      } else {
        AddRecord<TqvDnsTXTRecord>(m.Answers, "t.test").Text = "v=DKIM1; p=AB";
      }
    })}};
  });
  TqvDnsQuery dns;
  Configure(dns, "127.0.0.1", server.Port());
  // Several TXT answers are each quoted and joined by commas; a single answer is returned bare.
  EXPECT_EQ(dns.ResolveTXT("t.test"), "\"a\",\"b\"");
  mode = 1;
  EXPECT_EQ(dns.ResolveTXT("t.test"), "v=DKIM1; p=AB");
}

TEST(DnsQuery, SystemNameServersComeFromTheResolverConfiguration) {
  // Only lines whose first word is exactly nameserver count. Addresses may be separated by commas,
  // tabs or spaces, and ';' or '#' start comments. Duplicates are dropped in first-seen order, and
  // an IPv6 scope suffix is kept.
  EXPECT_EQ(plat::ParseResolverConfig("# local\nsearch example.test\nnameserver 10.0.0.1\n"
                                      "  nameserver\t10.0.0.2,10.0.0.1 fe80::1%eth0 ; comment\n"
                                      ";nameserver 10.0.0.9\nnameservers 10.0.0.8\nnameserver 127.0.0.53\n"),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "fe80::1%eth0", "127.0.0.53"}));
  // A missing file gives an empty list rather than an error.
  EXPECT_TRUE(plat::GetSystemNameServers("/nonexistent/resolv.conf").empty());

  TFakeDnsServer server(OneA);
  testsupport::TempDir dir;
  std::ofstream(dir.Dir() + "resolv.conf") << "nameserver 127.0.0.1\n";
  TqvDnsQuery dns;
  Configure(dns, "", server.Port());
  dns.SetAutodetectServer(true);
  dns.SetResolverConfig(dir.Dir() + "resolv.conf");
  ASSERT_NE(dns.ResolveIP("www.test"), nullptr);
  // With autodetection on, the root server list is filled from the given resolver file and its
  // only entry answers.
  EXPECT_EQ(dns.RootNameServers().Text(), "127.0.0.1\r\n");
  EXPECT_EQ(dns.Server(), "127.0.0.1");
}

TEST(DnsQuery, AbortEndsTheWaitAndAsksNoFurtherServerUntilReset) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> answer{false};
  TFakeDnsServer second(OneA, "127.0.0.2");
  TFakeDnsServer first([&](const std::string& q) { return answer ? OneA(q) : TDatagrams{}; }, "127.0.0.1",
                       second.Port());
  // A fixed server that stays silent: the wait ends long before its time-out.
  TqvDnsQuery dns;
  Configure(dns, "127.0.0.1", first.Port());
  dns.SetTimeOut(30000);
  // Aborts once the silent server has the first query, so the abort lands during the 30 s wait.
  std::thread aborter = AbortWhenAsked(dns, first, 0);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(ErrorOf([&] { dns.ResolveMX("one.test"); }), qvTimeoutError);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  aborter.join();
  // The abort flag stays set after the failed look-up.
  EXPECT_TRUE(dns.Aborted());
  // Until reset nothing more is asked, even of a server that would answer.
  answer = true;
  // While the flag is set, the look-up fails with a time-out without sending anything, as the
  // query count shows.
  EXPECT_EQ(ErrorOf([&] { dns.ResolveIP("www.test"); }), qvTimeoutError);
  EXPECT_EQ(first.Queries().size(), 1u);
  dns.ResetAbort();
  TqvHostInfo* host = dns.ResolveIP("www.test");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->IPAddress, "10.9.8.7");

  // Name servers tried in turn: an abort on the first leaves the next unasked.
  answer = false;
  TStringList roots;
  roots.Add("127.0.0.1");
  roots.Add("127.0.0.2");
  TqvDnsQuery list;
  Configure(list, "", second.Port());
  list.SetTimeOut(30000);
  list.SetRootNameServers(roots);
  // The threshold is the first server's current count, so the abort fires on this look-up's query
  // and not on an earlier one.
  aborter = AbortWhenAsked(list, first, first.Queries().size());
  start = Clock::now();
  EXPECT_EQ(ErrorOf([&] { list.ResolveIP("www.test"); }), qvTimeoutError);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  aborter.join();
  // The abort during the first list server's wait ends the look-up before it moves on to the
  // second.
  EXPECT_TRUE(second.Queries().empty());
}

namespace {

// A datagram client that says goodbye to its server when it is destroyed.
class TGoodbyeClient : public TqvUdpClient {
 public:
  // InitDefaultPort is called from this constructor, where virtual dispatch already reaches the
  // GetDefaultPort override below.
  explicit TGoodbyeClient(int& ACalls) : FCalls(ACalls) { InitDefaultPort(); }
  // Runs the hook from the most-derived destructor, while FCalls and the client's own state are
  // still alive; it must run only once.
  ~TGoodbyeClient() override { RunBeforeDestroy(); }

 protected:
  int GetDefaultPort() const override { return 9; }
  // Counts the call, then opens, sends "bye" to the configured server and closes.
  void BeforeDestroy() override {
    ++FCalls;
    Open();
    TStringStream bye("bye");
    SendPacket(bye);
    Close();
  }

 private:
  // Held by reference, so the counter must outlive the client.
  int& FCalls;
};

}  // namespace

TEST(UdpClient, ADescendantsPreDestroyHookRunsOnceWhileItCanStillSend) {
  TFakeDnsServer server([](const std::string&) { return TDatagrams{}; });
  int calls = 0;
  {
    TGoodbyeClient client(calls);
    client.SetServer("127.0.0.1");
    client.SetPort(server.Port());
  }
  EXPECT_EQ(calls, 1);
  // Waits up to about a second for the datagram to arrive.
  for (int i = 0; i < 100 && server.Queries().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.Queries(), std::vector<std::string>{"bye"});
}

namespace {

// A resolver that says goodbye to its server, written with no help for the
// hook: it neither has a destructor nor calls RunBeforeDestroy(). (GCC 12
// takes the destroying delete in its inline deleting destructor for a
// mismatched deallocation: a false positive.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
class TGoodbyeResolver : public TqvDnsQuery {
 public:
  TGoodbyeResolver(int& ACalls, std::string AText) : FCalls(ACalls), FText(std::move(AText)) {}

 protected:
  // Sends FText, a member of this descendant, so the hook must run before this class's members are
  // destroyed; this class itself does nothing to arrange that.
  void BeforeDestroy() override {
    ++FCalls;
    Open();
    TStringStream bye(FText);  // a member of the descendant: still alive
    SendPacket(bye);
    Close();
  }

 private:
  int& FCalls;
  std::string FText;
};
#pragma GCC diagnostic pop

}  // namespace

TEST(UdpClient, DeleteRunsADescendantsHookOnceWithoutItsHelp) {
  TFakeDnsServer server([](const std::string&) { return TDatagrams{}; });
  int calls = 0;
  const auto make = [&](const std::string& AText) {
    auto client = std::make_unique<TGoodbyeResolver>(calls, AText);
    Configure(*client, "127.0.0.1", server.Port());
    return client;
  };
  // Deleting through the most-derived type, through TqvUdpClient and through TComponent must each
  // run the hook exactly once.
  make("bye-1").reset();
  EXPECT_EQ(calls, 1);
  std::unique_ptr<TqvUdpClient> asBase = make("bye-2");
  asBase.reset();
  std::unique_ptr<TComponent> asComponent = make("bye-3");
  asComponent.reset();
  EXPECT_EQ(calls, 3);
  // Waits for all three datagrams, which must arrive with their distinct texts in the order of
  // deletion.
  EXPECT_TRUE(testsupport::PollUntil([&] { return server.Queries().size() >= 3; }));
  EXPECT_EQ(server.Queries(), (std::vector<std::string>{"bye-1", "bye-2", "bye-3"}));
}
