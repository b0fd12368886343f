/*
 * Checks the DNS message codec byte by byte. Build turns a TqvDnsMessage's header and record lists
 * into wire bytes, Parse turns bytes back into typed records, and TqvDnsWriter encodes names on
 * its own. The helpers assemble raw datagrams from integer lists, so each test can state the exact
 * wire form, including compression pointers and malformed lengths. Parse must report each listed
 * structural fault as an EqvDnsError with code qvDnsInvalidDatagram, and Build must refuse records
 * it cannot write. Round-trip and fuzz tests tie the two directions together.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Streams.h"
#include "qvDnsMessage.h"
#include "TestSupport.h"

namespace {

// Each int is narrowed to one char, so values 0 to 255 give one byte each; this lets tests write
// zero bytes and values above 127 inline.
std::string Bytes(std::initializer_list<int> AValues) {
  std::string s;
  for (int v : AValues) s += static_cast<char>(v);
  return s;
}

// A response header: ID 0x1234, QR set, the given RCODE and counts.
std::string Header(int AQd, int AAn, int ANs = 0, int AAr = 0, int ARcode = 0) {
  // Twelve bytes in DNS header order: the ID, two flag bytes, then four 16-bit big-endian counts
  // whose high bytes are zero, so each count must stay below 256. 0x81 sets QR and RD, 0x80 sets
  // RA, and the RCODE is ORed into the low four bits of the second flag byte.
  return Bytes({0x12, 0x34, 0x81, 0x80 | ARcode, 0, AQd, 0, AAn, 0, ANs, 0, AAr});
}

// Any error that Build raises propagates to the caller, which is how the refusal tests observe it.
std::string Built(TqvDnsMessage& M) {
  TStringStream out;
  M.Build(out);
  return out.DataString();
}

// Runs f and yields the error code of the EqvDnsError it raises, through the shared test helper.
int ErrorOf(const std::function<void()>& f) { return testsupport::ErrorCodeOf<EqvDnsError>(f); }

}  // namespace

TEST(DnsMessage, BuildsQueriesAndNamesByteExactly) {
  TqvDnsMessage m;
  m.Header.ID = 0xBEEF;
  m.Header.IsQuery = true;
  m.Header.IsRecursionDesired = true;
  auto q = std::make_unique<TqvDnsMXRecord>();
  q->Name = "example.com";
  m.Queries.Add(std::move(q));
  // Expected bytes: ID 0xBEEF, flags 0x01 0x00 (only RD, because QR stays clear for a query), one
  // question and no other records; then length-prefixed labels, the zero root label, type 15 (MX)
  // and class 1 (IN).
  EXPECT_EQ(Built(m), Bytes({0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}) + "\x07" "example" "\x03" "com" +
                          Bytes({0, 0, 15, 0, 1}));

  TqvDnsWriter w;
  w.WriteName("abcd.efghijk.lmn");
  // Labels are split on dots and each is preceded by its length (4, 7, 3), ending in the
  // zero-length root label.
  EXPECT_EQ(w.Data(), "\x04" "abcd\x07" "efghijk\x03" "lmn" + std::string(1, '\0'));  // 18 bytes
  TqvDnsWriter root, dotted, plain;
  // An empty name becomes only the root label, and a trailing dot adds no empty label, so "a.b."
  // and "a.b" encode alike.
  root.WriteName("");
  dotted.WriteName("a.b.");
  plain.WriteName("a.b");
  EXPECT_EQ(root.Data(), std::string(1, '\0'));
  EXPECT_EQ(dotted.Data(), plain.Data());
}

TEST(DnsMessage, ParsesPointersUnknownTypesAndEveryTxtString) {
  // Question "mail.example.com"; answers: MX via pointer after a label, type
  // 99 with 10 data bytes, TXT of two strings, AAAA with class 254.
  std::string d = Header(1, 4) + "\x04mail\x07" "example\x03" "com" + Bytes({0, 0, 15, 0, 1});
  // 0xC0 12 points at offset 12, where the question name starts right after the header. RDLENGTH 7
  // covers the 2-byte preference 10, the 3-byte label "mx" and a 2-byte pointer to offset 17, the
  // "example" label inside the question (12 + 1 + 4), so the server name expands to
  // mx.example.com.
  d += Bytes({0xC0, 12, 0, 15, 0, 1, 0, 0, 0, 60, 0, 7, 0, 10}) + "\x02mx" + Bytes({0xC0, 17});
  // Type 99 has no record class of its own, so the parser must keep it as a plain TqvDnsRecord
  // with DataLength 10.
  d += Bytes({0xC0, 12, 0, 99, 0, 1, 0, 0, 0, 60, 0, 10}) + std::string(10, 'z');
  // RDLENGTH 8 holds two character-strings of 1 + 3 bytes each; Text keeps the first, while
  // JoinedText concatenates both.
  d += Bytes({0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 60, 0, 8}) + "\x03" "abc\x03" "def";
  // Sixteen address bytes with class 254; after parsing, the address must read back uppercase with
  // its zero run compressed, and RecordClass must be IN.
  d += Bytes({0xC0, 12, 0, 28, 0, 254, 0, 0, 0, 60, 0, 16, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  TqvDnsMessage m;
  m.Parse(d);
  ASSERT_EQ(m.Answers.Count(), 4);
  EXPECT_FALSE(m.Header.IsQuery);
  EXPECT_EQ(m.Queries.Items(0)->Name, "mail.example.com");
  auto* mx = dynamic_cast<TqvDnsMXRecord*>(m.Answers.Items(0));
  ASSERT_NE(mx, nullptr);
  EXPECT_EQ(mx->Name, "mail.example.com");
  EXPECT_EQ(mx->Preference, 10);
  EXPECT_EQ(mx->MailServer, "mx.example.com");
  // Comparing typeid shows the record is exactly the base class and not a subclass, which a
  // dynamic_cast could not show.
  EXPECT_EQ(std::string(typeid(*m.Answers.Items(1)).name()), std::string(typeid(TqvDnsRecord).name()));
  EXPECT_EQ(m.Answers.Items(1)->DataLength, 10);
  auto* txt = dynamic_cast<TqvDnsTXTRecord*>(m.Answers.Items(2));
  ASSERT_NE(txt, nullptr);
  EXPECT_EQ(txt->Text, "abc");
  EXPECT_EQ(txt->JoinedText(), "abcdef");
  auto* aaaa = dynamic_cast<TqvDnsAAAARecord*>(m.Answers.Items(3));
  ASSERT_NE(aaaa, nullptr);
  EXPECT_EQ(aaaa->IPAddress, "2001:DB8::1");
  EXPECT_EQ(aaaa->RecordClass, TqvDnsRecordClass::IN);

  // An empty stream must yield a message with no records rather than an error.
  TqvDnsMessage empty;
  TStringStream none;
  empty.Parse(none);
  EXPECT_EQ(empty.Queries.Count() + empty.Answers.Count(), 0);
}

TEST(DnsMessage, MalformedRepliesRaiseTheSizeErrorAndNeverReadPastTheEnd) {
  const std::string q = Header(1, 0);
  const std::string a = Bytes({0, 1, 0, 1, 0, 0, 0, 60});
  // In the pointer loop, the name at 12 ends in a pointer to 20 and the name at 20 ends in a
  // pointer back to 12. The forward pointer targets offset 14, just past itself, so only pointers
  // to earlier bytes are accepted. In the MX case the name's bytes exist in the datagram but run
  // past the 4-byte RDATA. In the missing answers case the header promises 3 answers and only 1
  // follows.
  const std::pair<const char*, std::string> cases[] = {
      {"self pointer", q + Bytes({0xC0, 12, 0, 1, 0, 1})},
      {"pointer loop", Header(2, 0) + Bytes({1, 'a', 0xC0, 20, 0, 1, 0, 1}) + Bytes({1, 'b', 0xC0, 12, 0, 1, 0, 1})},
      {"forward pointer", q + Bytes({0xC0, 14, 0, 0, 1, 0, 1})},
      {"pointer past the end", q + Bytes({0xC0, 200})},
      {"pointer cut in half", q + Bytes({0xC0})},
      {"label past the end", q + Bytes({9, 'a', 'b'})},
      {"name without terminator", q + Bytes({1, 'a'})},
      {"short header", Bytes({1, 2, 3, 4, 5})},
      {"A data shorter than an address", Header(0, 1) + Bytes({0}) + a + Bytes({0, 2, 1, 2})},
      {"RDLENGTH past the end", Header(0, 1) + Bytes({0}) + a + Bytes({0, 4, 1, 2})},
      {"TXT string longer than its data", Header(0, 1) + Bytes({0, 0, 16, 0, 1, 0, 0, 0, 60, 0, 3, 5, 'a', 'b'})},
      {"MX name running out of its data", Header(0, 1) + Bytes({0, 0, 15, 0, 1, 0, 0, 0, 60, 0, 4, 0, 1, 3, 'a', 'b', 'c', 0})},
      {"missing answers", Header(0, 3) + Bytes({0}) + a + Bytes({0, 4, 1, 2, 3, 4})},
  };
  for (const auto& [what, datagram] : cases) {
    TqvDnsMessage m;
    EXPECT_EQ(ErrorOf([&] { m.Parse(datagram); }), qvDnsInvalidDatagram) << what;
  }

  // A reply with RCODE 3 raises after its answer was read.
  TqvDnsMessage m;
  try {
    // RCODE 3 is ORed into the header. The A record's data bytes 10,0,0,1 are still parsed before
    // the error is raised, so the answers can be inspected afterwards.
    m.Parse(Header(0, 1, 0, 0, 3) + Bytes({0}) + a + Bytes({0, 4, 10, 0, 0, 1}));
    ADD_FAILURE() << "no error";
  } catch (const EqvDnsError& e) {
    EXPECT_EQ(e.ErrorCode, 3);
    EXPECT_EQ(e.Message(), "No such name");
  }
  ASSERT_EQ(m.Answers.Count(), 1);
  EXPECT_EQ(dynamic_cast<TqvDnsARecord&>(*m.Answers.Items(0)).IPAddress, "10.0.0.1");
}

TEST(DnsMessage, BuildRefusesWhatCannotBeWritten) {
  // Fills a fresh message and returns the error code that Build raises for it.
  auto build = [](auto fill) {
    TqvDnsMessage m;
    fill(m);
    return ErrorOf([&] { (void)Built(m); });
  };
  // A TXT record with empty Text, an A record whose address has only three parts, and an MX record
  // with no server name must each make Build raise code 2.
  EXPECT_EQ(build([](TqvDnsMessage& m) { m.Answers.Add(std::make_unique<TqvDnsTXTRecord>()); }), 2);
  EXPECT_EQ(build([](TqvDnsMessage& m) {
              auto a = std::make_unique<TqvDnsARecord>();
              a->IPAddress = "1.2.3";
              m.Answers.Add(std::move(a));
            }),
            2);
  EXPECT_EQ(build([](TqvDnsMessage& m) { m.Answers.Add(std::make_unique<TqvDnsMXRecord>()); }), 2);
  // Each name has either a label longer than 63 bytes or an empty label.
  for (const std::string& name : {std::string(64, 'a') + ".com", std::string("a..b"), std::string(".x"),
                                 std::string(130, 'a') + "." + std::string(130, 'b')}) {
    EXPECT_EQ(build([&](TqvDnsMessage& m) {
                auto q = std::make_unique<TqvDnsARecord>();
                q->Name = name;
                m.Queries.Add(std::move(q));
              }),
              2)
        << name;
  }
  // Ten 60-byte names do not fit 512 bytes.
  EXPECT_EQ(build([](TqvDnsMessage& m) {
              for (int i = 0; i < 10; ++i) {
                auto q = std::make_unique<TqvDnsARecord>();
                q->Name = std::string(60, 'a' + i);
                m.Queries.Add(std::move(q));
              }
            }),
            qvDnsInvalidDatagram);

  TqvDnsMessage m;
  auto txt = std::make_unique<TqvDnsTXTRecord>();
  // 300 characters exceed the 255-byte limit of one character-string. Build still does not raise
  // here, and the record must come out as an empty string.
  txt->Text = std::string(300, 't');
  m.Answers.Add(std::move(txt));
  const std::string wire = Built(m);
  EXPECT_EQ(wire.substr(wire.size() - 3), Bytes({0, 1, 0}));  // RDLENGTH 1, one zero byte
}

TEST(DnsMessage, EveryRecordTypeRoundTripsAndCopiesKeepTheirClass) {
  TqvDnsMessage m;
  m.Header.ID = 7;
  auto add = [&](std::unique_ptr<TqvDnsRecord> r) {
    r->Name = "host.test";
    r->TTL = 3600;
    return m.Answers.Add(std::move(r));
  };
  static_cast<TqvDnsARecord*>(add(std::make_unique<TqvDnsARecord>()))->IPAddress = "256.1.2.3";
  static_cast<TqvDnsNSRecord*>(add(std::make_unique<TqvDnsNSRecord>()))->NameServer = "ns.test";
  static_cast<TqvDnsCNAMERecord*>(add(std::make_unique<TqvDnsCNAMERecord>()))->PrimaryName = "real.test";
  auto* soa = static_cast<TqvDnsSOARecord*>(add(std::make_unique<TqvDnsSOARecord>()));
  soa->PrimaryNameServer = "ns.test";
  soa->ResponsibleMailbox = "admin.test";
  soa->SerialNumber = 2026120901;
  soa->MinimumTTL = 300;
  static_cast<TqvDnsPTRRecord*>(add(std::make_unique<TqvDnsPTRRecord>()))->DomainName = "ptr.test";
  auto* mx = static_cast<TqvDnsMXRecord*>(add(std::make_unique<TqvDnsMXRecord>()));
  mx->Preference = 20;
  mx->MailServer = "mx.test";
  static_cast<TqvDnsTXTRecord*>(add(std::make_unique<TqvDnsTXTRecord>()))->Text = "v=spf1 -all";
  static_cast<TqvDnsAAAARecord*>(add(std::make_unique<TqvDnsAAAARecord>()))->IPAddress = "fe80::1";
  // A non-IN class on the first record must survive Build and Parse.
  m.Answers.Items(0)->RecordClass = TqvDnsRecordClass::CH;

  TqvDnsMessage back;
  back.Parse(Built(m));
  EXPECT_EQ(back.Header.ID, 7);
  ASSERT_EQ(back.Answers.Count(), 8);
  EXPECT_EQ(dynamic_cast<TqvDnsARecord&>(*back.Answers.Items(0)).IPAddress, "0.1.2.3");
  EXPECT_EQ(back.Answers.Items(0)->RecordClass, TqvDnsRecordClass::CH);
  EXPECT_EQ(back.Answers.Items(0)->TTL, 3600);
  EXPECT_EQ(dynamic_cast<TqvDnsNSRecord&>(*back.Answers.Items(1)).NameServer, "ns.test");
  EXPECT_EQ(dynamic_cast<TqvDnsCNAMERecord&>(*back.Answers.Items(2)).PrimaryName, "real.test");
  auto& soa2 = dynamic_cast<TqvDnsSOARecord&>(*back.Answers.Items(3));
  EXPECT_EQ(soa2.ResponsibleMailbox, "admin.test");
  EXPECT_EQ(soa2.SerialNumber, 2026120901u);
  EXPECT_EQ(soa2.MinimumTTL, 300u);
  EXPECT_EQ(dynamic_cast<TqvDnsPTRRecord&>(*back.Answers.Items(4)).DomainName, "ptr.test");
  EXPECT_EQ(dynamic_cast<TqvDnsMXRecord&>(*back.Answers.Items(5)).MailServer, "mx.test");
  EXPECT_EQ(dynamic_cast<TqvDnsTXTRecord&>(*back.Answers.Items(6)).Text, "v=spf1 -all");
  // The parser formats the address in uppercase, and the record carries its 16 data bytes.
  EXPECT_EQ(dynamic_cast<TqvDnsAAAARecord&>(*back.Answers.Items(7)).IPAddress, "FE80::1");
  EXPECT_EQ(back.Answers.Items(7)->DataLength, 16);

  TqvDnsMessage copy;
  // Assign must copy each record as its own subclass, as the SOA cast below checks.
  copy.Assign(back);
  ASSERT_EQ(copy.Answers.Count(), 8);
  // FindItem matches the name regardless of case and filters by type.
  auto* found = dynamic_cast<TqvDnsMXRecord*>(copy.Answers.FindItem("HOST.test", qvDnsTypeMX));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Preference, 20);
  EXPECT_EQ(copy.Answers.FindItem("other.test", qvDnsTypeMX), nullptr);
  EXPECT_NE(dynamic_cast<TqvDnsSOARecord*>(copy.Answers.Items(3)), nullptr);
}

// Random and mutated datagrams: the parser raises nothing but EqvDnsError
// and never reads outside the datagram (the sanitized build checks that).
TEST(DnsMessage, FuzzedRepliesOnlyEverRaiseDnsErrors) {
  // A question, one answer and one additional record give the mutator a valid datagram that spans
  // three sections.
  TqvDnsMessage seed;
  seed.Header.ID = 1;
  auto q = std::make_unique<TqvDnsMXRecord>();
  q->Name = "example.test";
  seed.Queries.Add(std::move(q));
  auto mx = std::make_unique<TqvDnsMXRecord>();
  mx->Name = "example.test";
  mx->MailServer = "mx.example.test";
  seed.Answers.Add(std::move(mx));
  auto txt = std::make_unique<TqvDnsTXTRecord>();
  txt->Name = "example.test";
  txt->Text = "hello";
  seed.AdditionalRecords.Add(std::move(txt));
  std::string valid = Built(seed);
  // A compression pointer for the fuzzer to bend.
  valid += Bytes({0xC0, 12});

  // A fixed seed makes the 20000 rounds reproducible.
  std::mt19937 rng(20261209);
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string d;
    // One round in four is pure noise of up to 63 bytes; the others apply one to six edits to the
    // valid datagram.
    if (round % 4 == 0) {
      d.resize(rng() % 64);
      for (char& c : d) c = static_cast<char>(rng());
    } else {
      d = valid;
      const int edits = 1 + static_cast<int>(rng() % 6);
      for (int e = 0; e < edits; ++e) {
        const size_t at = rng() % d.size();
        switch (rng() % 4) {
          case 0: d[at] = static_cast<char>(rng()); break;
          // Writes a pointer lead byte 0xC0 or 0xC1, so the following byte becomes part of a
          // compression offset.
          case 1: d[at] = static_cast<char>(0xC0 | (rng() & 1)); break;
          // Truncates the datagram just after the chosen byte.
          case 2: d.resize(at + 1); break;
          // Inserts a small value below 70, which can be read as a label length or a count byte.
          default: d.insert(at, 1, static_cast<char>(rng() % 70)); break;
        }
      }
    }
    TqvDnsMessage m;
    try {
      m.Parse(d);
      ++parsed;
    } catch (const EqvDnsError&) {
    } catch (const std::exception& e) {
      FAIL() << "round " << round << ": " << e.what();
    }
  }
  // At least some mutated inputs must still parse, so the fuzzer reaches past the first checks.
  EXPECT_GT(parsed, 0);
}
