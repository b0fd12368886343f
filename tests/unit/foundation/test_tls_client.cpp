// A client connection that starts TLS over an open connection against a real
// openssl s_server: certificate checks with each ignore flag, and 1 MiB each
// way in random pieces, closed with close_notify.
#include <gtest/gtest.h>
#include <poll.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "CryptoApi.h"
#include "TestSockets.h"
#include "TlsTestSupport.h"
#include "qvSocket.h"
#include "qvTlsSocket.h"

namespace {

// Fixture that runs one openssl s_server at a time, feeds its stdin from a FIFO and drives one
// client connection, Conn, against it; Pki is inherited from the base suite and gives the paths of
// every certificate, key and capture file used here.
class TlsClientTest : public tlstest::PkiSuite<> {
 protected:
  // The server is reset before the feeder. Resetting an empty unique_ptr does nothing, so this may
  // run before any StartServer or twice in a row, as TearDown does after tests that already
  // stopped the server.
  void StopServer() {
    Server.reset();
    Feeder.reset();
  }

  // Stops the server first, then, on a failed test only, prints what s_server wrote to err.txt;
  // the Pki check skips this when the suite has no PKI.
  void TearDown() override {
    StopServer();
    if (HasFailure() && Pki) std::cerr << "s_server said: " << tlstest::ReadFile(Pki->Path("err.txt")) << "\n";
  }

  // s_server with the named certificate; its stdin is sent to the client
  // and what the client sends lands in its stdout.
  void StartServer(const std::string& certName, const std::string& toClient = "",
                   std::vector<std::string> extra = {}) {
    // Any earlier server goes first, so a test can call Refusal twice; a new free port is taken
    // for each start.
    StopServer();
    Port = testsupport::FreePort();
    // A pipe that stays open: s_server ends the session at the end of its input.
    Feeder = std::make_unique<tlstest::FifoFeeder>(Pki->Path("in.fifo"), toClient);
    std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-ign_eof", "-accept", "127.0.0.1:" + std::to_string(Port),
                                     "-cert", Pki->Path(certName + ".crt"), "-key", Pki->Path(certName + ".key")};
    // Extra options come after the certificate and key, e.g. {"-tls1_3"} to allow only TLS 1.3 on
    // the server.
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The FIFO is the server's stdin, out.bin its stdout and err.txt its stderr.
    Server = std::make_unique<tlstest::PeerProcess>(argv, Pki->Path("in.fifo"), Pki->Path("out.bin"),
                                                    Pki->Path("err.txt"));
    // Waits up to 5000 ms for the port to accept. A fatal assertion here only returns from this
    // helper, not from the calling test.
    ASSERT_TRUE(tlstest::WaitListening(Port, 5000));
  }

  // An open plain connection and the TLS stream that will replace its stream.
  std::unique_ptr<TqvTlsNetworkStream> OpenPlain(const std::string& host) {
    // The TCP connection is opened in clear on a new plain stream; the returned TLS stream is not
    // attached yet, so callers can set flags or handlers on it first.
    Conn.SetNetworkStream(std::make_unique<TqvNetworkStream>());
    Conn.TimeOut = 10000;
    Conn.Open("127.0.0.1", Port);
    auto tls = std::make_unique<TqvTlsNetworkStream>();
    tls->SetTargetHost(host);
    return tls;
  }

  // The connection switched to TLS with StartClientSession.
  TqvTlsNetworkStream& Connect(const std::string& host, TqvCertificateVerifyFlags flags = 0) {
    // The reference is taken before ownership moves into Conn, so it stays valid for as long as
    // Conn keeps this stream.
    auto tls = OpenPlain(host);
    TqvTlsNetworkStream& t = *tls;
    t.SetCertificateFlags(flags);
    // TLS 1.3 is added to the defaults; without it the client offers at most TLS 1.2, as the
    // version-mismatch test relies on.
    t.SetTLSFlags(qvDefaultTlsFlags | TlsFlag(tfUseTLS13));
    Conn.SetNetworkStream(std::move(tls));
    // Handshake and certificate check run here with the flags set above; a refused certificate
    // surfaces as an exception from this call.
    Conn.StartClientSession();
    return t;
  }

  // The status code and text a refused server certificate raises.
  std::pair<int, std::string> Refusal(const std::string& cert, const std::string& host,
                                      TqvCertificateVerifyFlags flags = 0) {
    // A successful handshake yields {0, ""}, so tests check .first against 0 for acceptance; any
    // exception other than EqvSocketError escapes and fails the test.
    StartServer(cert);
    try {
      (void)Connect(host, flags);
    } catch (const EqvSocketError& e) {
      return {e.ErrorCode, e.what()};
    }
    return {0, ""};
  }

  // 0 until the first StartServer; each start replaces it.
  int Port = 0;
  // Null whenever no server runs.
  std::unique_ptr<tlstest::PeerProcess> Server;
  std::unique_ptr<tlstest::FifoFeeder> Feeder;
  // One connection reused by both Refusal calls in a test, which is why those tests Close(false)
  // it between them.
  TqvTcpClientConnection Conn;
};

TEST_F(TlsClientTest, MegabyteEachWayInRandomPiecesThenCleanClose) {
  // A fixed seed gives the same payloads and piece sizes on every run.
  std::mt19937 rng(4711);
  // 1 << 20 = 1,048,576 bytes each way: up goes to the server, down is what the server's stdin
  // sends to the client.
  std::string up(1 << 20, '\0'), down(1 << 20, '\0');
  const size_t want = down.size();
  for (auto& c : up) c = static_cast<char>(rng());
  for (auto& c : down) c = static_cast<char>(rng());
  // down is handed to the feeder here but only flows once Feeder->Start runs.
  StartServer("server", down);
  TqvTlsNetworkStream& tls = Connect("localhost");
  // The connection is verified and the issuer name comes from the test CA in Pki.
  EXPECT_TRUE(tls.PeerAccepted());
  ASSERT_NE(tls.PeerCertificate(), nullptr);
  EXPECT_EQ(tls.PeerCertificate()->IssuerName, "VX Test CA");
  Feeder->Start();  // only now: the readiness probe must not take any of it

  TMemoryStream received;
  // Reads only when something is waiting, either plaintext already buffered inside the TLS stream,
  // which a socket poll cannot see, or bytes on the socket. The poll timeout of 0 never blocks, so
  // the send loop keeps draining the server's 1 MiB while it writes and neither side stalls on
  // full buffers.
  auto readAvailable = [&] {
    pollfd p{Conn.Socket().Socket(), POLLIN, 0};
    if (tls.HasReadData() || ::poll(&p, 1, 0) > 0) Conn.ReadData(&received);
  };
  size_t sent = 0;
  while (sent < up.size()) {
    // Pieces of 1 to 70000 bytes, capped by what is left: with 10 bytes left and a draw of 500,
    // the piece is 10.
    const size_t piece = std::min<size_t>(1 + rng() % 70000, up.size() - sent);
    TMemoryStream out;
    out.WriteBuffer(up.data() + sent, static_cast<int64_t>(piece));
    out.SetPosition(0);
    Conn.WriteData(&out);
    // Position equal to Size shows WriteData took the whole piece.
    ASSERT_EQ(out.Position(), out.Size());
    sent += piece;
    readAvailable();
  }
  // Reads until all of down arrived or the connection goes inactive; a socket error is recorded
  // with how far each side got instead of ending the test at once.
  try {
    while (received.Size() < static_cast<int64_t>(want) && Conn.Active()) Conn.ReadData(&received);
  } catch (const EqvSocketError& e) {
    ADD_FAILURE() << e.what() << " after " << received.Size() << " bytes, server got "
                  << tlstest::ReadFile(Pki->Path("out.bin")).size();
  }
  ASSERT_GE(received.Size(), static_cast<int64_t>(want));
  const std::string got = std::string(received.Memory(), static_cast<size_t>(received.Size()));
  // mismatch gives the first differing position; when every byte matches, its offset equals the
  // received size.
  const auto diff = std::mismatch(got.begin(), got.end(), down.begin());
  EXPECT_EQ(diff.first - got.begin(), received.Size()) << "first difference";

  // out.bin is filled by the server process on its own, so it is polled every 10 ms for up to 500
  // rounds (5 s) until it holds as many bytes as were sent.
  Conn.Close(true);
  std::string atServer;
  for (int i = 0; i < 500 && atServer.size() < up.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    atServer = tlstest::ReadFile(Pki->Path("out.bin"));
  }
  // Sizes first for a readable message; the full compare uses EXPECT_TRUE so a failure does not
  // print 1 MiB.
  EXPECT_EQ(atServer.size(), up.size());
  EXPECT_TRUE(atServer == up);
}

TEST_F(TlsClientTest, ExpiredCertificateRefusedUnlessDatesIgnored) {
  // Both the status code and its fixed message text are checked.
  const auto [code, text] = Refusal("expired", "localhost");
  EXPECT_EQ(code, plat::CERT_E_EXPIRED);
  EXPECT_EQ(text,
            "A required certificate is not within its validity period when verifying against the current system "
            "clock or the timestamp in the signed file");
  // The first server and connection are closed before the second Refusal reuses Conn.
  StopServer();
  Conn.Close(false);
  // The same expired certificate is accepted once date checks are ignored.
  EXPECT_EQ(Refusal("expired", "localhost", CertVerifyFlag(cfIgnoreDateInvalid)).first, 0);
}

TEST_F(TlsClientTest, WrongHostRefusedUnlessNameIgnored) {
  EXPECT_EQ(Refusal("wronghost", "localhost").first, plat::CERT_E_CN_NO_MATCH);
  StopServer();
  Conn.Close(false);
  EXPECT_EQ(Refusal("wronghost", "localhost", CertVerifyFlag(cfIgnoreCommonNameInvalid)).first, 0);
}

// No ignore flag: the ordinary server certificate must pass when the target is the IP address
// itself.
TEST_F(TlsClientTest, IpAddressMatchesItsAlternativeName) {
  EXPECT_EQ(Refusal("server", "127.0.0.1").first, 0);
}

TEST_F(TlsClientTest, UnknownAuthorityRefusedUnlessIgnored) {
  const int code = Refusal("rogue", "localhost").first;
  // Either status is accepted for a certificate from an unknown issuer; hex output makes a failure
  // readable.
  EXPECT_TRUE(code == plat::CERT_E_UNTRUSTEDROOT || code == plat::CERT_E_CHAINING) << std::hex << code;
  StopServer();
  Conn.Close(false);
  EXPECT_EQ(Refusal("rogue", "localhost", CertVerifyFlag(cfIgnoreUnknownAuthority)).first, 0);
}

TEST_F(TlsClientTest, WrongUsageRefusedUnlessIgnored) {
  // clientonly is refused with the wrong-usage status unless that check is ignored.
  EXPECT_EQ(Refusal("clientonly", "localhost").first, plat::CERT_E_WRONG_USAGE);
  StopServer();
  Conn.Close(false);
  EXPECT_EQ(Refusal("clientonly", "localhost", CertVerifyFlag(cfIgnoreWrongUsage)).first, 0);
}

// No ignore flag is set: the handler receives the refusal's code and text and overrules it by
// setting verified, so StartClientSession completes.
TEST_F(TlsClientTest, VerifyHandlerMayAcceptARefusedPeer) {
  StartServer("expired");
  auto tls = OpenPlain("localhost");
  int seen = 0;
  std::string seenText;
  // The lambda captures locals by reference; it runs during StartClientSession within this test.
  tls->OnVerifyPeer = [&](TObject*, TqvCertificate* cert, const std::string& text, int code, bool& verified) {
    seen = code;
    seenText = text;
    EXPECT_NE(cert, nullptr);
    verified = true;
  };
  Conn.SetNetworkStream(std::move(tls));
  EXPECT_NO_THROW(Conn.StartClientSession());
  EXPECT_EQ(seen, plat::CERT_E_EXPIRED);
  EXPECT_FALSE(seenText.empty());
}

TEST_F(TlsClientTest, ServerRefusingOurVersionsFailsWithAClearError) {
  // The server allows only TLS 1.3 while the client keeps default flags.
  StartServer("server", "", {"-tls1_3"});
  auto tls = OpenPlain("localhost");  // default flags: TLS 1.2 at most
  Conn.SetNetworkStream(std::move(tls));
  // Only EqvSSPIError is caught; FAIL is reached only if the handshake succeeds.
  try {
    Conn.StartClientSession();
    FAIL() << "a TLS 1.3-only server must be refused";
  } catch (const EqvSSPIError& e) {
    EXPECT_EQ(e.ErrorCode, plat::SEC_E_ALGORITHM_MISMATCH);
  }
}

}  // namespace
