// NTLM engine: primitives and the published known-answer values, the
// server's acceptance policy, and hostile input.
#include "NtlmEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

using namespace plat::ntlm;

namespace {

Bytes Hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}
template <typename C>
std::string ToHex(const C& c) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : c) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void Put16(Bytes& m, size_t at, uint16_t v) { m[at] = v & 0xFF; m[at + 1] = v >> 8; }
void Put32(Bytes& m, size_t at, uint32_t v) { Put16(m, at, v & 0xFFFF); Put16(m, at + 2, v >> 16); }
uint32_t Get32(const Bytes& m, size_t at) { return m[at] | m[at + 1] << 8 | m[at + 2] << 16 | uint32_t(m[at + 3]) << 24; }
Bytes FieldOf(const Bytes& m, size_t at) {
  const size_t len = m[at] | m[at + 1] << 8;
  const size_t off = Get32(m, at + 4);
  return Bytes(m.begin() + off, m.begin() + off + len);
}

Bytes Header(uint32_t type, size_t size) {
  Bytes m(size, 0);
  std::memcpy(m.data(), "NTLMSSP", 8);
  Put32(m, 8, type);
  return m;
}
Bytes Negotiate(uint32_t flags) {
  Bytes m = Header(1, 32);
  Put32(m, 12, flags);
  return m;
}
// An AUTHENTICATE laid out by hand, as another client would send it.
Bytes Authenticate(const Bytes& lm, const Bytes& nt, const Bytes& domain, const Bytes& user, uint32_t flags) {
  Bytes m = Header(3, 64);
  auto add = [&](size_t at, const Bytes& v) {
    Put16(m, at, uint16_t(v.size()));
    Put16(m, at + 2, uint16_t(v.size()));
    Put32(m, at + 4, uint32_t(m.size()));
    m.insert(m.end(), v.begin(), v.end());
  };
  add(28, domain);
  add(36, user);
  add(44, {});
  add(12, lm);
  add(20, nt);
  add(52, {});
  Put32(m, 60, flags);
  return m;
}

const std::array<uint8_t, 8> kServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const std::array<uint8_t, 8> kClientChallenge = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

struct Accounts {
  std::map<std::u16string, std::u16string> Pw = {{u"User", u"Password"}, {u"bob@example.test", u"secret"},
                                                 {u"nopass", u""}};
  std::vector<std::pair<std::u16string, std::u16string>> Asked;
  NtlmPasswordLookup Lookup() {
    return [this](const std::u16string& u, const std::u16string& d) -> std::optional<std::u16string> {
      Asked.emplace_back(u, d);
      auto it = Pw.find(u);
      if (it == Pw.end()) return std::nullopt;
      return it->second;
    };
  }
};

NtlmServerOptions ServerOptions(Accounts& a, bool fixed = true) {
  NtlmServerOptions o;
  o.NbComputerName = u"SERVER";
  o.NbDomainName = u"DOMAIN";
  o.Lookup = a.Lookup();
  if (fixed) o.FixedChallenge = kServerChallenge;
  return o;
}

// Runs one exchange between our client and our server.
NtlmStatus Exchange(NtlmServerContext& server, NtlmClientContext& client, Bytes* authOut = nullptr) {
  Bytes neg, chal, auth, none;
  EXPECT_EQ(client.Step({}, neg), NtlmStatus::Continue);
  EXPECT_EQ(server.Accept(neg, chal), NtlmStatus::Continue);
  EXPECT_EQ(client.Step(chal, auth), NtlmStatus::Complete);
  if (authOut) *authOut = auth;
  return server.Accept(auth, none);
}

}  // namespace

TEST(NtlmCrypto, Md4MatchesRfc1320) {
  EXPECT_EQ(ToHex(Md4(Text(""))), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(ToHex(Md4(Text("abc"))), "a448017aaf21d8525fc10ae87aa6729d");
  EXPECT_EQ(ToHex(Md4(Text("message digest"))), "d9130a8164549fe818874806e1c7014b");
  EXPECT_EQ(ToHex(Md4(Text("1234567890123456789012345678901234567890123456789012345678901234567890"
                           "1234567890"))),
            "e33b4ddc9c38f2199c3e7b164fcc0536");
}

TEST(NtlmCrypto, DesKnownAnswerAndKeySpreading) {
  // Key 0123456789abcdef (parity bits dropped to 7 bytes), "Now is t".
  const Bytes key = Hex("00451338957377");
  const Bytes block = Text("Now is t");
  EXPECT_EQ(ToHex(DesEncrypt7(key.data(), block.data())), "3fa40e8a984d4815");
  // The LM hash of "Password" is DES of "KGS!@#$%" under the two key halves.
  const Bytes pw = Text(std::string("PASSWORD\0\0\0\0\0\0", 14));
  const Bytes kgs = Text("KGS!@#$%");
  EXPECT_EQ(ToHex(DesEncrypt7(pw.data(), kgs.data())) + ToHex(DesEncrypt7(pw.data() + 7, kgs.data())),
            "e52cac67419a9a224a3b108f3fa6cb6d");
}

// MS-NLMP 4.2.2 (NTLMv1 values) and 4.2.4 (NTLMv2).
TEST(NtlmVectors, OneWayFunctions) {
  EXPECT_EQ(ToHex(NtOwfV1(u"Password")), "a4f49c406510bdcab6824ee7c30fd852");
  EXPECT_EQ(ToHex(Desl(NtOwfV1(u"Password"), kServerChallenge.data())),
            "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  EXPECT_EQ(ToHex(NtOwfV2(u"Password", u"User", u"Domain")), "0c868a403bfd7a93a3001ef22ef02e3f");
}

TEST(NtlmVectors, ClientBuildsTheNtlmV2AuthenticateOf424) {
  NtlmClientOptions o{u"User", u"Domain", u"Password", u"COMPUTER", kClientChallenge, 0, {}};
  Digest16 sk;
  sk.fill(0x55);
  o.FixedSessionKey = sk;
  NtlmClientContext client(o);
  Bytes neg, auth;
  ASSERT_EQ(client.Step({}, neg), NtlmStatus::Continue);

  // The CHALLENGE of 4.2.4: flags e28a8233, target "Server", no timestamp.
  const Bytes info = Hex("02000c00" "44006f006d00610069006e00" "01000c00" "530065007200760065007200" "00000000");
  Bytes chal = Header(2, 56);
  Put32(chal, 20, 0xe28a8233);
  std::memcpy(chal.data() + 24, kServerChallenge.data(), 8);
  const Bytes name = Hex("530065007200760065007200");
  Put16(chal, 12, 12); Put16(chal, 14, 12); Put32(chal, 16, 56);
  chal.insert(chal.end(), name.begin(), name.end());
  Put16(chal, 40, uint16_t(info.size())); Put16(chal, 42, uint16_t(info.size())); Put32(chal, 44, 68);
  chal.insert(chal.end(), info.begin(), info.end());
  ASSERT_EQ(client.Step(chal, auth), NtlmStatus::Complete);

  EXPECT_EQ(ToHex(FieldOf(auth, 12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  const Bytes nt = FieldOf(auth, 20);
  EXPECT_EQ(ToHex(Bytes(nt.begin(), nt.begin() + 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(ToHex(Bytes(nt.begin() + 16, nt.end())),
            "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000" + ToHex(info) + "00000000");
  EXPECT_EQ(ToHex(FieldOf(auth, 52)), "c5dad2544fc9799094ce1ce90bc9d03e");
  EXPECT_EQ(ToHex(FieldOf(auth, 36)), "5500730065007200");  // "User" in UTF-16

  // Our server, with the same challenge, accepts it and recovers the session key.
  Accounts a;
  NtlmServerContext server(ServerOptions(a));
  Bytes ignored, none;
  ASSERT_EQ(server.Accept(neg, ignored), NtlmStatus::Continue);
  EXPECT_EQ(server.Accept(auth, none), NtlmStatus::Complete);
  EXPECT_EQ(server.UserName(), u"User");
  EXPECT_EQ(server.Domain(), u"Domain");
  EXPECT_EQ(server.Workstation(), u"COMPUTER");
  EXPECT_EQ(ToHex(server.SessionKey()), std::string(32, '5'));
}

TEST(NtlmVectors, ServerAcceptsNtlm2SessionResponseOf423) {
  Accounts a;
  NtlmServerContext server(ServerOptions(a));
  Bytes chal, none;
  ASSERT_EQ(server.Accept(Negotiate(0x820a8233), chal), NtlmStatus::Continue);
  ASSERT_NE(Get32(chal, 20) & NEGOTIATE_EXTENDED_SESSIONSECURITY, 0u);
  Bytes lm(kClientChallenge.begin(), kClientChallenge.end());
  lm.resize(24, 0);
  const Bytes nt = Hex("7537f803ae367128ca458204bde7caf81e97ed2683267232");
  EXPECT_EQ(server.Accept(Authenticate(lm, nt, Utf16Le(u"Domain"), Utf16Le(u"User"), 0x820a8233), none),
            NtlmStatus::Complete);

  Bytes bad = nt;
  bad[5] ^= 1;
  NtlmServerContext second(ServerOptions(a));
  ASSERT_EQ(second.Accept(Negotiate(0x820a8233), chal), NtlmStatus::Continue);
  EXPECT_EQ(second.Accept(Authenticate(lm, bad, Utf16Le(u"Domain"), Utf16Le(u"User"), 0x820a8233), none),
            NtlmStatus::LogonDenied);
}

TEST(NtlmServer, RefusesNtlmV1LmOnlyAnonymousAndEmptyPasswords) {
  Accounts a;
  const Bytes v1 = Hex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94");  // correct for "Password"
  const Bytes lmv1 = Hex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  const uint32_t noEss = NEGOTIATE_UNICODE | NEGOTIATE_NTLM;
  struct Case {
    const char* name;
    uint32_t flags;
    Bytes lm, nt, user;
  } cases[] = {
      {"NTLMv1", noEss, lmv1, v1, Utf16Le(u"User")},
      {"NTLMv1 with session security but no LM", noEss | NEGOTIATE_EXTENDED_SESSIONSECURITY, {}, v1, Utf16Le(u"User")},
      {"LM only", noEss, lmv1, {}, Utf16Le(u"User")},
      {"anonymous", noEss, Bytes(1, 0), {}, {}},
      {"empty user", noEss, {}, v1, {}},
      {"unknown user", noEss | NEGOTIATE_EXTENDED_SESSIONSECURITY, lmv1, v1, Utf16Le(u"Nobody")},
      {"empty password", noEss | NEGOTIATE_EXTENDED_SESSIONSECURITY, lmv1, v1, Utf16Le(u"nopass")},
  };
  for (const Case& c : cases) {
    NtlmServerContext server(ServerOptions(a));
    Bytes chal, none;
    ASSERT_EQ(server.Accept(Negotiate(c.flags), chal), NtlmStatus::Continue) << c.name;
    EXPECT_EQ(server.Accept(Authenticate(c.lm, c.nt, {}, c.user, c.flags), none), NtlmStatus::LogonDenied) << c.name;
    EXPECT_FALSE(server.Completed()) << c.name;
    EXPECT_EQ(server.Accept(Authenticate(c.lm, c.nt, {}, c.user, c.flags), none), NtlmStatus::OutOfSequence);
  }
}

TEST(NtlmServer, OurClientAuthenticatesWithFreshChallengesAndMic) {
  Accounts a;
  NtlmServerContext s1(ServerOptions(a, false)), s2(ServerOptions(a, false));
  Bytes c1, c2;
  ASSERT_EQ(s1.Accept(Negotiate(NEGOTIATE_UNICODE), c1), NtlmStatus::Continue);
  ASSERT_EQ(s2.Accept(Negotiate(NEGOTIATE_UNICODE), c2), NtlmStatus::Continue);
  EXPECT_NE(Bytes(c1.begin() + 24, c1.begin() + 32), Bytes(c2.begin() + 24, c2.begin() + 32));

  NtlmServerContext server(ServerOptions(a, false));
  NtlmClientContext client({u"bob@example.test", u"", u"secret", u"WS", {}, {}, {}});
  Bytes auth;
  ASSERT_EQ(Exchange(server, client, &auth), NtlmStatus::Complete);
  EXPECT_EQ(server.UserName(), u"bob@example.test");
  EXPECT_EQ(server.SessionKey(), client.SessionKey());
  ASSERT_EQ(a.Asked.back(), std::make_pair(std::u16string(u"bob@example.test"), std::u16string()));
  Bytes none;
  EXPECT_EQ(server.Accept(auth, none), NtlmStatus::OutOfSequence);

  // The server sent a timestamp, so the client signed the exchange: changing
  // the flags breaks the MIC even though the response itself is intact.
  NtlmServerContext s3(ServerOptions(a, false));
  NtlmClientContext c3({u"bob@example.test", u"", u"secret", u"WS", {}, {}, {}});
  Bytes neg, chal, tampered;
  ASSERT_EQ(c3.Step({}, neg), NtlmStatus::Continue);
  ASSERT_EQ(s3.Accept(neg, chal), NtlmStatus::Continue);
  ASSERT_EQ(c3.Step(chal, tampered), NtlmStatus::Complete);
  tampered[60] ^= 0x10;
  EXPECT_EQ(s3.Accept(tampered, none), NtlmStatus::LogonDenied);
}

TEST(NtlmServer, WrongPasswordAndOemStrings) {
  Accounts a;
  NtlmServerContext wrong(ServerOptions(a, false));
  NtlmClientContext bad({u"bob@example.test", u"", u"wrong", u"", {}, {}, {}});
  EXPECT_EQ(Exchange(wrong, bad), NtlmStatus::LogonDenied);

  // A client that offers only 8-bit strings gets them (curl does this).
  NtlmServerContext server(ServerOptions(a, false));
  NtlmClientOptions o{u"User", u"Domain", u"Password", u"", {}, {}, {}};
  o.Flags &= ~NEGOTIATE_UNICODE;
  NtlmClientContext client(o);
  Bytes neg, chal, auth, none;
  ASSERT_EQ(client.Step({}, neg), NtlmStatus::Continue);
  ASSERT_EQ(server.Accept(neg, chal), NtlmStatus::Continue);
  EXPECT_EQ(Get32(chal, 20) & (NEGOTIATE_UNICODE | NEGOTIATE_OEM), NEGOTIATE_OEM);
  ASSERT_EQ(client.Step(chal, auth), NtlmStatus::Complete);
  EXPECT_EQ(FieldOf(auth, 36), Text("User"));
  EXPECT_EQ(server.Accept(auth, none), NtlmStatus::Complete);
  EXPECT_EQ(server.Domain(), u"Domain");
}

TEST(NtlmServer, TruncatedOversizedAndFuzzedTokensNeverCrash) {
  Accounts a;
  NtlmClientContext client({u"bob@example.test", u"", u"secret", u"WS", {}, {}, {}});
  Bytes neg, chal, auth, none;
  {
    NtlmServerContext server(ServerOptions(a));
    ASSERT_EQ(client.Step({}, neg), NtlmStatus::Continue);
    ASSERT_EQ(server.Accept(neg, chal), NtlmStatus::Continue);
    ASSERT_EQ(client.Step(chal, auth), NtlmStatus::Complete);
  }
  auto afterNegotiate = [&](NtlmServerContext& s) {
    Bytes c;
    ASSERT_EQ(s.Accept(neg, c), NtlmStatus::Continue);
  };
  for (size_t n = 0; n < auth.size(); ++n) {
    NtlmServerContext s(ServerOptions(a));
    afterNegotiate(s);
    EXPECT_EQ(s.Accept(Bytes(auth.begin(), auth.begin() + n), none), NtlmStatus::InvalidToken) << n;
  }
  for (size_t n = 0; n < 16; ++n) {
    NtlmServerContext s(ServerOptions(a));
    Bytes out;
    EXPECT_EQ(s.Accept(Bytes(neg.begin(), neg.begin() + n), out), NtlmStatus::InvalidToken) << n;
  }
  {
    NtlmServerContext s(ServerOptions(a));
    Bytes huge = neg;
    huge.resize(kMaxTokenSize + 1);
    Bytes out;
    EXPECT_EQ(s.Accept(huge, out), NtlmStatus::InvalidToken);
    NtlmServerContext t(ServerOptions(a));
    afterNegotiate(t);
    Bytes far = auth;
    Put32(far, 24, 0xFFFFFFF0u);  // NT response offset near the 32-bit limit
    EXPECT_EQ(t.Accept(far, none), NtlmStatus::InvalidToken);
  }

  std::mt19937 rng(20261209);
  auto mutate = [&](Bytes m) {
    switch (rng() % 4) {
      case 0: m.resize(rng() % (m.size() + 1)); break;
      case 1: for (int i = rng() % 8; i >= 0; --i) m[rng() % m.size()] = uint8_t(rng()); break;
      case 2: {  // one security buffer pointed anywhere
        if (m.size() < 64) break;
        const size_t f = 12 + 8 * (rng() % 6);
        Put16(m, f, uint16_t(rng()));
        Put32(m, f + 4, rng() % 2 ? uint32_t(rng()) : uint32_t(rng() % (m.size() + 8)));
        break;
      }
      default: for (auto& b : m) b = uint8_t(rng());
    }
    return m;
  };
  int completed = 0;
  for (int i = 0; i < 3000; ++i) {
    NtlmServerContext s(ServerOptions(a));
    Bytes scratch;
    const NtlmStatus first = s.Accept(mutate(neg), scratch);
    EXPECT_TRUE(first == NtlmStatus::Continue || first == NtlmStatus::InvalidToken);
    NtlmServerContext t(ServerOptions(a));
    afterNegotiate(t);
    const NtlmStatus st = t.Accept(mutate(auth), none);
    EXPECT_TRUE(st == NtlmStatus::InvalidToken || st == NtlmStatus::LogonDenied || st == NtlmStatus::Complete);
    if (st == NtlmStatus::Complete) ++completed;  // e.g. only the workstation name changed
    NtlmClientContext c({u"u", u"", u"p", u"", {}, {}, {}});
    Bytes n2, out;
    ASSERT_EQ(c.Step({}, n2), NtlmStatus::Continue);
    const NtlmStatus cs = c.Step(mutate(chal), out);
    EXPECT_TRUE(cs == NtlmStatus::Complete || cs == NtlmStatus::InvalidToken);
  }
  EXPECT_LT(completed, 300);
}
