// The TLS-capable server against Python's ssl module and openssl s_client:
// implicit TLS and a switch after a STARTTLS-like command, 1 MiB echoed in
// random pieces, close_notify both ways.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CryptoApi.h"
#include "TestSockets.h"
#include "TestSupport.h"
#include "TlsTestSupport.h"
#include "qvTcpServerTls.h"

namespace {

// Python client run as its own process with port, CA file and mode. In explicit mode it reads the
// clear greeting, sends STARTTLS and waits for the clear go-ahead before wrapping the same socket;
// in implicit mode TLS starts at once and the greeting is read inside TLS. It sends 1 MiB in
// random pieces, waits for each piece's echo before the next, checks the echo, closes with unwrap
// and prints OK with the greeting.
constexpr const char* kClientScript = R"PY(
import random, socket, ssl, sys
port, ca, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
raw = socket.create_connection(("127.0.0.1", port), timeout=20)

def line(sock):
    got = b""
    while not got.endswith(b"\r\n"):
        b = sock.recv(1)
        if not b:
            raise SystemExit("closed early")
        got += b
    return got

if mode == "explicit":
    line(raw)
    raw.sendall(b"STARTTLS\r\n")
    assert line(raw) == b"220 go ahead\r\n"
s = ctx.wrap_socket(raw, server_hostname="localhost")
greeting = line(s) if mode == "implicit" else b""
rng = random.Random(99)
data = bytes(rng.getrandbits(8) for _ in range(1 << 20))
echo = bytearray()
sent = 0
# One SSL object must not be driven from two threads: lock-step, piece by piece.
while sent < len(data):
    n = min(rng.randint(1, 70000), len(data) - sent)
    s.sendall(data[sent:sent + n])
    sent += n
    while len(echo) < sent:
        b = s.recv(65536)
        if not b:
            raise SystemExit("closed early at %d" % len(echo))
        echo.extend(b)
assert bytes(echo) == data, (len(echo), len(data))
s.unwrap()  # our close_notify, then the server's
print("OK", greeting.decode().strip())
)PY";

// Echo server for these tests; Stop on destruction also covers servers no fixture stops, like the
// one in TlsServerProperties.
class EchoTlsServer : public TqvTcpServerTls {
 public:
  EchoTlsServer() = default;
  ~EchoTlsServer() override { Stop(); }

 protected:
  // Every accepted client is created as a TqvUserConnectionTls.
  TqvUserConnectionPtr CreateDefaultConnection() override { return std::make_shared<TqvUserConnectionTls>(); }
};

// One PKI and one copy of the client script for the whole suite; each test gets a new server with
// handlers that greet, switch on STARTTLS, echo and collect errors.
class TlsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created once for the suite; the script is written next to the PKI files so every test runs
    // the same copy.
    Pki = std::make_unique<tlstest::TestPki>();
    tlstest::WriteFile(Pki->Path("client.py"), kClientScript);
  }
  static void TearDownTestSuite() { Pki.reset(); }

  void SetUp() override {
    // Loads the PKCS#12 server certificate on each request; handled = true tells the server to use
    // it.
    Server.OnGetCertificate = [](TObject*, std::unique_ptr<TqvCertificate>& cert, TqvCertificateList&, bool& handled) {
      cert = TqvCertificate::LoadFromFile(Pki->Path("server.p12"), "secret");
      handled = true;
    };
    // The greeting is written on accept; in implicit mode the client sees it only after the
    // handshake, as ImplicitClientThatSendsNothingGetsNoGreeting checks.
    Server.OnAcceptConnection = [](TObject*, TqvUserConnection* c, bool&) { c->WriteData("220 hello\r\n"); };
    // Reads the whole stream into a string. On a clear-text connection, data starting with
    // STARTTLS\r\n gets the clear reply and then StartTls; the reply is written before the switch,
    // which is why the Python client reads it from the raw socket. Anything else, clear or
    // decrypted, is echoed and counted.
    Server.OnReadConnection = [this](TObject*, TqvUserConnection* c, TStream& data) {
      std::string bytes(static_cast<size_t>(data.Size()), '\0');
      data.ReadBuffer(bytes.data(), data.Size());
      // rfind with position 0 is a starts-with test.
      if (!Server.IsTlsConnection(c) && bytes.rfind("STARTTLS\r\n", 0) == 0) {
        // Anything after the command is dropped with the clear-text buffer.
        c->WriteData("220 go ahead\r\n");
        Server.StartTls(c);
        return;
      }
      // Only echoed bytes count, so the STARTTLS command is never included and tests can compare
      // with exactly 1 << 20.
      Echoed += static_cast<int64_t>(bytes.size());
      c->WriteData(bytes);
    };
    // Handlers may run on server threads, so Errors is appended under the lock, one message per
    // line for tests to search.
    Server.OnServerError = [this](TObject*, TqvUserConnection*, const std::exception& e) {
      std::scoped_lock lock(ErrorLock);
      Errors += std::string(e.what()) + "\n";
    };
    Server.SetMaxThreadCount(2);
  }

  // The server's handlers use the members below, which go before it.
  void TearDown() override { Server.Stop(); }

  void Start(TqvServerTlsMode mode) {
    // Mode and flags are set before the server starts; TLS 1.3 is added to the defaults, and
    // StartOnFreePort binds a port read back later with BoundPort.
    Server.UseTLS = mode;
    Server.TLSFlags = qvDefaultTlsFlags | TlsFlag(tfUseTLS13);
    testsupport::StartOnFreePort(Server);
  }

  // Runs the client; its stdout, or "" when it failed.
  std::string RunPython(const std::string& mode) {
    // Waits up to 60000 ms for the script. A non-zero exit prints its stderr, the echo count and
    // the collected server errors; stdout is returned either way, so the caller's check shows what
    // the script printed.
    tlstest::PeerProcess p({"/usr/bin/python3", Pki->Path("client.py"), std::to_string(Server.BoundPort()),
                            Pki->Path("ca.pem"), mode},
                           "", Pki->Path("py.out"), Pki->Path("py.err"));
    // The script exits with a non-zero status both when it raises SystemExit with a message and
    // when an assert fails.
    const int rc = p.WaitExit(60000);
    EXPECT_EQ(rc, 0) << tlstest::ReadFile(Pki->Path("py.err")) << "server echoed " << Echoed.load() << " errors: " << Errors;
    return tlstest::ReadFile(Pki->Path("py.out"));
  }

  // Static so SetUpTestSuite and the OnGetCertificate lambda, which captures nothing, share one
  // PKI.
  static inline std::unique_ptr<tlstest::TestPki> Pki;
  EchoTlsServer Server;
  // Atomic because handlers update it on server threads while the test reads it.
  std::atomic<int64_t> Echoed{0};
  std::mutex ErrorLock;
  std::string Errors;
};

TEST_F(TlsServerTest, ImplicitTlsGreetsAfterHandshakeAndEchoesAMegabyte) {
  Start(stImplicit);
  const std::string out = RunPython("implicit");
  // The output must start with OK and the greeting, which the implicit client can only have read
  // inside TLS.
  EXPECT_EQ(out.rfind("OK 220 hello", 0), 0u) << out;
  EXPECT_EQ(Echoed.load(), 1 << 20);
}

TEST_F(TlsServerTest, ExplicitSwitchAfterClearReplyEchoesAMegabyte) {
  // The STARTTLS line is answered, not echoed, so the count stays exactly 1 MiB.
  Start(stExplicitAllow);
  const std::string out = RunPython("explicit");
  EXPECT_EQ(out.rfind("OK", 0), 0u) << out;
  EXPECT_EQ(Echoed.load(), 1 << 20);
}

TEST_F(TlsServerTest, ImplicitClientThatSendsNothingGetsNoGreeting) {
  Start(stImplicit);
  // A raw TCP client that never sends a ClientHello.
  plat::SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testsupport::Loopback(static_cast<uint16_t>(Server.BoundPort()));
  ASSERT_EQ(plat::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  pollfd p{s, POLLIN, 0};
  // poll returning 0 after 300 ms means not one byte arrived.
  EXPECT_EQ(::poll(&p, 1, 300), 0);  // nothing: the greeting waits for the handshake
  plat::closesocket(s);
}

// After STARTTLS the client sends clear text where the server expects a TLS record; the server
// must report a format error through OnServerError and echo nothing.
TEST_F(TlsServerTest, ClearTextAfterTheSwitchIsNeverReadAsData) {
  Start(stExplicitAllow);
  plat::SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testsupport::Loopback(static_cast<uint16_t>(Server.BoundPort()));
  ASSERT_EQ(plat::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  char buf[256];
  // Any positive count is enough: only the arrival of the greeting matters, not its content.
  ASSERT_GT(plat::recv(s, buf, sizeof buf, 0), 0);  // greeting
  const std::string cmd = "STARTTLS\r\n";
  ASSERT_EQ(plat::send(s, cmd.data(), static_cast<int>(cmd.size()), 0), static_cast<int>(cmd.size()));
  ASSERT_GT(plat::recv(s, buf, sizeof buf, 0), 0);  // the clear reply
  const std::string injected = "MAIL FROM:<evil@example.com>\r\n";
  ASSERT_EQ(plat::send(s, injected.data(), static_cast<int>(injected.size()), 0), static_cast<int>(injected.size()));
  // The server refuses the bytes as TLS; nothing is echoed or executed.
  std::string errors;
  // Polls every 20 ms for up to 100 rounds (2 s), copying Errors under the lock because a server
  // thread may be appending.
  for (int i = 0; i < 100 && errors.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::scoped_lock lock(ErrorLock);
    errors = Errors;
  }
  EXPECT_NE(errors.find("The message received was unexpected or badly formatted"), std::string::npos) << errors;
  pollfd p{s, POLLIN, 0};
  // Reads only if something arrived within 100 ms, so a silent socket passes, and so does a closed
  // one, whose recv returns 0.
  if (::poll(&p, 1, 100) > 0) {
    EXPECT_LE(plat::recv(s, buf, sizeof buf, 0), 7);  // an alert at most
  }
  // Nothing of the injected line reached the echo handler.
  EXPECT_EQ(Echoed.load(), 0);
  plat::closesocket(s);
}

// The client's Finished and the first half of its first record in one
// segment (a TLS 1.3 client may send at once): the server finishes the
// handshake, keeps the half record, and greets all the same.
constexpr const char* kSplitRecordScript = R"PY(
import socket, ssl, sys
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(inc, out, server_hostname="localhost")
sock = socket.create_connection(("127.0.0.1", port), timeout=5)

def pump():
    chunk = sock.recv(65536)
    if not chunk:
        raise SystemExit("closed early")
    inc.write(chunk)

def read_until(want):
    got = b""
    while want not in got:
        try:
            got += tls.read(65536)
        except ssl.SSLWantReadError:
            pump()
    return got

while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        sock.sendall(out.read())
        pump()
finished = out.read()
tls.write(b"ping\r\n")
record = out.read()
sock.sendall(finished + record[:len(record) // 2])
try:
    greeting = read_until(b"\r\n")
except socket.timeout:
    raise SystemExit("no greeting after the handshake")
sock.sendall(record[len(record) // 2:])
echo = read_until(b"ping\r\n")
print("OK", greeting.decode().strip(), echo.decode().strip())
)PY";

// The script drives TLS through memory BIOs so it chooses where segments end; the expected output
// holds both the greeting and the echoed ping, so the half record was kept and completed.
TEST_F(TlsServerTest, HandshakeFollowedByHalfARecordStillGreets) {
  Start(stImplicit);
  tlstest::WriteFile(Pki->Path("split.py"), kSplitRecordScript);
  tlstest::PeerProcess p({"/usr/bin/python3", Pki->Path("split.py"), std::to_string(Server.BoundPort()),
                          Pki->Path("ca.pem")},
                         "", Pki->Path("split.out"), Pki->Path("split.err"));
  // Waits up to 30000 ms; the script's stderr explains a non-zero exit.
  EXPECT_EQ(p.WaitExit(30000), 0) << tlstest::ReadFile(Pki->Path("split.err"));
  EXPECT_EQ(tlstest::ReadFile(Pki->Path("split.out")), "OK 220 hello ping\n");
}

TEST_F(TlsServerTest, OpensslClientExchangesAMegabyteAndClosesCleanly) {
  Start(stImplicit);
  // s_client takes a line starting with Q, R or k as a command: letters a-j only.
  std::string data(1 << 20, 'a');
  // A fixed generator seeded with 1 gives the same data on every run: when bits from 16 up are a
  // multiple of 50, roughly one byte in 50, the byte is a newline; otherwise it is a letter a-j
  // taken from bits 20 up.
  unsigned seed = 1;
  for (size_t i = 0; i < data.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    data[i] = (seed >> 16) % 50 == 0 ? '\n' : static_cast<char>('a' + (seed >> 20) % 10);
  }
  // The FIFO feeds s_client's stdin and holds it open until Finish, so s_client keeps the session
  // while the data flows.
  tlstest::FifoFeeder feeder(Pki->Path("sc.fifo"), data);
  // -verify_return_error makes a failed certificate check end the handshake; -verify_hostname
  // checks the name localhost.
  tlstest::PeerProcess p({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(Server.BoundPort()),
                          "-CAfile", Pki->Path("ca.pem"), "-verify_return_error", "-verify_hostname", "localhost"},
                         Pki->Path("sc.fifo"), Pki->Path("sc.out"), Pki->Path("sc.err"));
  feeder.Start();
  std::string out;
  // Both loops poll every 20 ms for up to 1500 rounds (30 s each): first until the server has
  // echoed every byte, then until s_client's stdout holds the whole data.
  for (int i = 0; i < 1500 && Echoed.load() < static_cast<int64_t>(data.size()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 1500 && out.find(data) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = tlstest::ReadFile(Pki->Path("sc.out"));
  }
  feeder.Finish();  // end of input: s_client sends close_notify and waits for ours
  EXPECT_EQ(p.WaitExit(20000), 0) << tlstest::ReadFile(Pki->Path("sc.err"));
  // s_client writes its verify result to stdout; 0 (ok) shows that the chain and the name check
  // passed.
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos);
  EXPECT_NE(out.find("220 hello"), std::string::npos);
  EXPECT_NE(out.find(data), std::string::npos);
  // Exactly the data's size: the greeting is never counted as echoed.
  EXPECT_EQ(Echoed.load(), static_cast<int64_t>(data.size()));
}

}  // namespace

namespace {

// Presents the given certificate and key unless both are "-", then prints GOT with the first bytes
// received, or ERR with the exception's class name when the handshake or read fails, so it exits 0
// either way.
const char* kClientCertScript = R"PY(
import socket, ssl, sys
port, ca, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=ca)
if cert != "-":
    ctx.load_cert_chain(cert, key)
try:
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10), server_hostname="localhost")
    s.settimeout(10)
    print("GOT", s.recv(100))
except (OSError, ssl.SSLError) as e:
    print("ERR", type(e).__name__)
)PY";

}  // namespace

TEST_F(TlsServerTest, RequiredClientCertificateMustChainToTheTrustStore) {
  // Client certificates are checked against ca.pem while this override is set; it is cleared at
  // the end, and no fatal assertion comes before that.
  plat::SetTrustStoreOverride(Pki->Path("ca.pem"));
  Server.RequireClientCertificate = true;
  Start(stImplicit);
  tlstest::WriteFile(Pki->Path("cc.py"), kClientCertScript);
  auto run = [&](const std::string& cert) {
    // "-" stands for a client with no certificate; any other name selects the matching .crt and
    // .key pair from the PKI.
    const std::string crt = cert == "-" ? "-" : Pki->Path(cert + ".crt");
    const std::string key = cert == "-" ? "-" : Pki->Path(cert + ".key");
    tlstest::PeerProcess p({"/usr/bin/python3", Pki->Path("cc.py"), std::to_string(Server.BoundPort()),
                            Pki->Path("ca.pem"), crt, key},
                           "", Pki->Path("cc.out"), Pki->Path("cc.err"));
    // The script catches its own errors, so even a refused client must exit 0.
    EXPECT_EQ(p.WaitExit(60000), 0) << tlstest::ReadFile(Pki->Path("cc.err"));
    return tlstest::ReadFile(Pki->Path("cc.out"));
  };
  // Only a certificate from the trusted CA gets the greeting.
  EXPECT_EQ(run("clientonly"), "GOT b'220 hello\\r\\n'\n");
  // A certificate outside the trusted CA and no certificate at all must both miss the greeting,
  // whether the script prints ERR or GOT with other bytes.
  EXPECT_EQ(run("rogue").find("220 hello"), std::string::npos);
  EXPECT_EQ(run("-").find("220 hello"), std::string::npos);
  plat::SetTrustStoreOverride("");
}

namespace {

// How long a client with the given certificate waits, after its side of the
// handshake, to learn the server's verdict: "END <seconds> <what it saw>".
const char* kRefusedClientScript = R"PY(
import socket, ssl, sys, time
port, ca, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=ca)
ctx.load_cert_chain(cert, key)
raw = socket.create_connection(("127.0.0.1", port), timeout=10)
start = time.monotonic()
try:
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    s.settimeout(10)
    start = time.monotonic()
    what = "data %r" % s.recv(100)
except socket.timeout:
    what = "timeout"
except (OSError, ssl.SSLError) as e:
    what = type(e).__name__
print("END %.2f %s" % (time.monotonic() - start, what))
)PY";

}  // namespace

// The client presents the rogue certificate. The script restarts its clock after wrap_socket, so
// the time printed covers only waiting for the server's verdict once the client's side of the
// handshake is done.
TEST_F(TlsServerTest, RefusedClientCertificateIsToldAndClosedAtOnce) {
  plat::SetTrustStoreOverride(Pki->Path("ca.pem"));
  Server.RequireClientCertificate = true;
  Start(stImplicit);
  tlstest::WriteFile(Pki->Path("refused.py"), kRefusedClientScript);
  tlstest::PeerProcess p({"/usr/bin/python3", Pki->Path("refused.py"), std::to_string(Server.BoundPort()),
                          Pki->Path("ca.pem"), Pki->Path("rogue.crt"), Pki->Path("rogue.key")},
                         "", Pki->Path("refused.out"), Pki->Path("refused.err"));
  EXPECT_EQ(p.WaitExit(60000), 0) << tlstest::ReadFile(Pki->Path("refused.err"));
  const std::string out = tlstest::ReadFile(Pki->Path("refused.out"));
  // Cleared before the assertion below, which would otherwise return with the override still set.
  plat::SetTrustStoreOverride("");
  ASSERT_EQ(out.rfind("END ", 0), 0u) << out;
  // Under 1 s, with neither timeout nor data, means the server refused the certificate and closed
  // at once.
  EXPECT_LT(std::stod(out.substr(4)), 1.0) << out;
  EXPECT_EQ(out.find("timeout"), std::string::npos) << out;
  EXPECT_EQ(out.find("data"), std::string::npos) << out;
  // Waits up to 5 s for the refused connection to be removed from the server.
  EXPECT_TRUE(testsupport::PollUntil([this] { return Server.GetConnectionCount() == 0; }, std::chrono::seconds(5)));
}

// Each entry names a property, a write of its current value and a write of a different one; setter
// calls and assignments are mixed across entries. Different values come from toggling tfUseTLS13
// with XOR, appending "x" or negating the bool.
TEST(TlsServerProperties, EveryTlsSettingNotifiesOnlyAChange) {
  EchoTlsServer s;
  testsupport::ExpectSettersNotify(
      s, {
             {"UseTLS", [&] { s.SetUseTLS(s.UseTLS); },
              [&] { s.SetUseTLS(s.UseTLS == stImplicit ? stExplicitAllow : stImplicit); }},
             {"TLSFlags", [&] { s.TLSFlags = s.TLSFlags.Value(); },
              [&] { s.TLSFlags = static_cast<TqvTlsFlags>(s.TLSFlags ^ TlsFlag(tfUseTLS13)); }},
             {"RequireClientCertificate", [&] { s.RequireClientCertificate = s.RequireClientCertificate.Value(); },
              [&] { s.SetRequireClientCertificate(!s.RequireClientCertificate); }},
             {"SecurityPackage", [&] { s.SetSecurityPackage(s.SecurityPackage); },
              [&] { s.SecurityPackage = s.SecurityPackage.Value() + "x"; }},
             {"UseStrongCryptoAlgorithms", [&] { s.SetUseStrongCryptoAlgorithms(s.UseStrongCryptoAlgorithms); },
              [&] { s.UseStrongCryptoAlgorithms = !s.UseStrongCryptoAlgorithms; }},
             {"SendRootCertificate", [&] { s.SetSendRootCertificate(s.SendRootCertificate); },
              [&] { s.SendRootCertificate = !s.SendRootCertificate; }},
         });
}
