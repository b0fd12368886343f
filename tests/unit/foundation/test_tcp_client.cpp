// The TCP client base against scripted loopback peers: open and close events,
// failed opens, the proxy route, keep-alive ticks (never inside a busy
// exchange) and TLS from the start or after a switch.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>

#include <cerrno>
#include <sys/socket.h>

#include "ClientTestSupport.h"
#include "SysError.h"
#include "CryptoApi.h"
#include "TestSockets.h"
#include "TlsTestSupport.h"

using clienttest::ReadUntil;
using clienttest::TTestClient;
using testsupport::TPeerConn;
using testsupport::TScriptedPeer;

namespace {

// Sends a greeting, then waits for the client to go.
TScriptedPeer::Script Greeter(const std::string& AGreeting = "220 hello\r\n") {
  // The greeting is copied into the script, which runs later on the peer's thread.
  return [AGreeting](TPeerConn& c) {
    c.Send(AGreeting);
    // Holds the connection open until the client sends a line or closes.
    c.Line();
  };
}

// Dispatches this thread's messages for AMs.
void Pump(int AMs) {
  // Unsigned subtraction keeps the elapsed time right even if the tick count wraps.
  const uint32_t start = plat::GetTickCount();
  while (plat::GetTickCount() - start < static_cast<uint32_t>(AMs)) (void)plat::TMessageQueue::Current().ProcessMessages(10);
}

// Dispatches the thread's messages until ADone holds (true) or for at most
// AMs (false).
template <class F>
bool PumpUntil(F ADone, int AMs = 5000) {
  const uint32_t start = plat::GetTickCount();
  while (!ADone()) {
    // Checked before each dispatch, so false comes once AMs have passed even if ADone never holds;
    // each dispatch waits at most 10 ms.
    if (plat::GetTickCount() - start >= static_cast<uint32_t>(AMs)) return false;
    (void)plat::TMessageQueue::Current().ProcessMessages(10);
  }
  return true;
}

// A proxy that "tunnels" by connecting its own connection straight to the target.
class TDirectProxy : public TqvTcpProxy {
 public:
  // Closes its connection before the proxy goes.
  ~TDirectProxy() override { Close(); }
  // Counts calls and opens a plain stream straight to the target, with no handshake of its own.
  void Connect(const std::string& AHost, int APort) override {
    ++Connects;
    GetConnection().SetNetworkStream(std::make_unique<TqvNetworkStream>());
    GetConnection().Open(AHost, APort);
  }
  int Connects = 0;

 protected:
  int GetDefaultPort() const override { return 1080; }
};

}  // namespace

TEST(TcpClient, OpenAndCloseFireOnlyOnRealChanges) {
  TScriptedPeer peer(Greeter());
  TTestClient client;
  int opens = 0, closes = 0;
  client.OnOpen = [&](TObject*) { ++opens; };
  client.OnClose = [&](TObject*) { ++closes; };
  // Closing a client that never opened fires no OnClose.
  client.Close();
  EXPECT_EQ(closes, 0);
  client.SetServer("127.0.0.1");
  client.SetPort(peer.Port);
  client.Open();
  // A second Open on an active client is a no-op: opens stays 1.
  client.Open();
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(ReadUntil(client, "\n"), "220 hello\r\n");
  // Small writes leave at once (no Nagle wait for the peer's delayed ACK).
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  // Reads TCP_NODELAY from the connected socket's descriptor; nonzero means Nagle's algorithm is
  // off.
  ASSERT_EQ(::getsockopt(client.GetConnection().Socket().Socket(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  client.Close();
  // The second Close finds nothing to close: closes stays 1.
  client.Close();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(client.Active());
}

TEST(TcpClient, AKeepAliveTimerThatCannotBeSetRaisesThePlatformsOwnError) {
  // What the keep-alive start meets when its timer cannot be set: the
  // platform's last error, its code and its text, never a made-up EINVAL.
  plat::SetLastError(0);
  // The call must fail with this handle, leaving a platform error like the one the keep-alive
  // start would meet.
  ASSERT_FALSE(plat::SetTimer(static_cast<plat::HWND>(987654321), 1, 100));
  const uint32_t last = plat::GetLastError();
  ASSERT_NE(last, 0u);
  try {
    // Must raise with that same code and the system's text for it.
    RaiseSocketLastError();
    ADD_FAILURE() << "nothing raised";
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(e.ErrorCode, static_cast<int>(last));
    EXPECT_EQ(e.Message(), GetSystemErrorText(static_cast<int>(last)));
    EXPECT_NE(e.ErrorCode, EINVAL);
  }
}

TEST(TcpClient, DefaultsAndChangeNotification) {
  TTestClient client;
  int changes = 0;
  client.OnChanged = [&](TObject*) { ++changes; };
  EXPECT_EQ(client.Port(), 25);
  EXPECT_EQ(client.BatchSize(), 8192);
  EXPECT_EQ(client.TimeOut(), 60000);
  EXPECT_EQ(client.KeepAlive(), 0);
  EXPECT_EQ(client.TLSFlags(), 28);
  EXPECT_EQ(client.FirewallSettings().Port, 1080);
  EXPECT_TRUE(client.FirewallSettings().NeedResolveIP);
  // Setting the values already held fires no OnChanged.
  client.SetPort(25);
  client.SetTimeOut(60000);
  EXPECT_EQ(changes, 0);
  client.SetPort(587);
  client.SetTimeOut(1000);
  client.SetServer("mx.test");
  // Three real changes, three notifications.
  EXPECT_EQ(changes, 3);
  TqvFirewallSettings fw;
  fw.Server = "socks.test";
  // Replacing the firewall settings fires nothing: changes stays 3.
  client.SetFirewallSettings(fw);
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(client.FirewallSettings().Server, "socks.test");
}

TEST(TcpClient, FailedOpensLeaveTheClientClosedWithTheFirstError) {
  TTestClient client;
  int opens = 0;
  client.OnOpen = [&](TObject*) { ++opens; };
  client.SetServer("127.0.0.1");
  // A free port has no listener, so the connect is refused.
  client.SetPort(testsupport::FreePort());
  EXPECT_THROW(client.Open(), EqvSocketError);  // nobody listens
  EXPECT_FALSE(client.Active());
  try {
    // A closed client fails this check with code -6.
    client.CheckConnected();
    ADD_FAILURE();
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(e.ErrorCode, -6);
    EXPECT_STREQ(e.what(), "The connection to the server is not active");
  }
  // A batch size of 0 is refused by Open with -4, before any connection.
  client.SetBatchSize(0);
  try {
    client.Open();
    ADD_FAILURE();
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(e.ErrorCode, -4);
    EXPECT_STREQ(e.what(), "Invalid Batch Size");
  }
  client.SetBatchSize(8192);
  client.FirewallSettings().Server = "127.0.0.1";
  // 7 is outside the firewall types, so Open raises -101.
  client.FirewallSettings().FirewallType = static_cast<TqvFirewallType>(7);
  try {
    client.Open();
    ADD_FAILURE();
  } catch (const EqvTcpClientError& e) {
    EXPECT_EQ(e.ErrorCode, -101);
    EXPECT_STREQ(e.what(), "Unsupported firewall type");
  }
  EXPECT_FALSE(client.Active());
  // None of the three failed opens fired OnOpen.
  EXPECT_EQ(opens, 0);
}

TEST(TcpClient, FirewallSettingsSendTheConnectionToTheSocksServer) {
  TScriptedPeer target(Greeter());
  // Reads the 3-byte greeting and never answers it.
  TScriptedPeer socks([](TPeerConn& c) { c.Read(3); });
  TTestClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(target.Port);
  // 300 ms, so the wait for the SOCKS answer ends soon.
  client.SetTimeOut(300);
  client.FirewallSettings().Server = "127.0.0.1";
  client.FirewallSettings().Port = socks.Port;
  client.FirewallSettings().FirewallType = ftSocks5;
  EXPECT_THROW(client.Open(), EqvSocketError);  // the SOCKS server never answers
  socks.Wait();
  // Version 5, one method, method 0: the connection went to the SOCKS server, not to the target.
  EXPECT_EQ(socks.Received(), std::string("\x05\x01\x00", 3));
}

TEST(TcpClient, ProxyRouteSharesTheProxysConnection) {
  TScriptedPeer peer(Greeter("220 via proxy\r\n"));
  TTestClient client;
  {
    // Scoped, so the proxy is destroyed before the checks at the end.
    TDirectProxy proxy;
    client.SetProxy(&proxy);
    client.SetTimeOut(4321);
    client.SetBatchSize(100);
    // Time-out and batch size set on the client are passed on to the attached proxy.
    EXPECT_EQ(proxy.TimeOut(), 4321);
    EXPECT_EQ(proxy.BatchSize(), 100);
    client.SetServer("127.0.0.1");
    client.SetPort(peer.Port);
    client.Open();
    // Open went through the proxy's Connect exactly once.
    EXPECT_EQ(proxy.Connects, 1);
    EXPECT_TRUE(proxy.Active());
    EXPECT_EQ(ReadUntil(client, "\n"), "220 via proxy\r\n");
    client.Close();
    // Closing the client closes the proxy's connection too.
    EXPECT_FALSE(proxy.Active());
  }
  // The proxy is gone: the client forgot it and has its own connection again.
  EXPECT_EQ(client.Proxy(), nullptr);
  // Back to the 60000 ms default: the 4321 set while the proxy was attached no longer shows.
  EXPECT_EQ(client.TimeOut(), 60000);
}

TEST(TcpClient, KeepAliveTicksWhileTheThreadDispatchesButNeverWhileBusy) {
  TScriptedPeer peer([](TPeerConn& c) {
    c.Send("220 hello\r\n");
    c.Line();  // until the client closes
  });
  TTestClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(peer.Port);
  client.Open();
  Pump(200);
  // With KeepAlive 0 no timer is set, so 200 ms of dispatching gives no tick.
  EXPECT_EQ(client.KeepAlives, 0);  // KeepAlive 0: no timer
  client.Close();
  peer.Wait();

  TScriptedPeer peer2([](TPeerConn& c) {
    c.Send("220 hello\r\n");
    c.Line();
    // The reply to CMD comes 300 ms late: at 40 ms ticks about 7 would fall due while the client
    // waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.Send("250 late\r\n");
    c.Line();
  });
  client.SetPort(peer2.Port);
  client.SetKeepAlive(40);
  // Each keep-alive fails, yet the ticks must go on.
  client.FailKeepAlive = true;  // a failing keep-alive does not stop the next tick
  client.Open();
  EXPECT_EQ(ReadUntil(client, "\n"), "220 hello\r\n");
  // Two ticks show the timer repeats despite the failures.
  EXPECT_TRUE(PumpUntil([&] { return client.KeepAlives >= 2; }));
  // A command exchange: the wait for the reply dispatches messages, and the
  // ticks due meanwhile are skipped.
  client.SetBusy(true);
  const int before = client.KeepAlives;
  clienttest::Write(client, "CMD\r\n");
  // ReadUntil dispatches messages while it waits; the busy flag must keep every due tick from
  // running.
  EXPECT_EQ(ReadUntil(client, "\n"), "250 late\r\n");
  EXPECT_EQ(client.KeepAlives, before);
  client.SetBusy(false);
  // With the busy flag cleared the ticks resume.
  EXPECT_TRUE(PumpUntil([&] { return client.KeepAlives > before; }));
  client.Close();
  const int closed = client.KeepAlives;
  Pump(150);
  // After Close the timer is gone: 150 ms of dispatching adds no tick.
  EXPECT_EQ(client.KeepAlives, closed);
}

class TcpClientTls : public tlstest::PkiSuite<> {
 protected:
  // APlainFirst is a plain line the script sends before its handshake; empty means TLS from the
  // first byte.
  TScriptedPeer::Script Tls(const std::string& APlainFirst = "") {
    return clienttest::TlsServerScript(APlainFirst, Pki->Path("server.crt"), Pki->Path("server.key"));
  }
  void Aim(TTestClient& AClient, int APort) {
    AClient.SetServer("127.0.0.1");
    AClient.SetPort(APort);
    AClient.SetTimeOut(5000);
  }
};

TEST_F(TcpClientTls, AutomaticOnAnotherPortIsImplicitTls) {
  TScriptedPeer peer(Tls());
  TTestClient client;
  Aim(client, peer.Port);
  // Automatic on a port other than DefaultPort behaves as implicit TLS: the handshake comes first.
  client.SetUseTLS(ctAutomatic);
  client.Open();
  EXPECT_EQ(ReadUntil(client, "\n"), "secure\r\n");
  EXPECT_NE(dynamic_cast<TqvTlsNetworkStream*>(client.GetConnection().NetworkStream()), nullptr);
  // Already on TLS, so there is nothing to switch: false.
  EXPECT_FALSE(client.StartTlsIfExplicit());
}

TEST_F(TcpClientTls, AutomaticOnTheDefaultPortSwitchesAfterThePlainStart) {
  TScriptedPeer peer(Tls("220 plain\r\n"));
  TTestClient client;
  Aim(client, peer.Port);
  // On the default port, automatic starts plain and waits for the switch.
  client.DefaultPort = peer.Port;
  client.SetUseTLS(ctAutomatic);
  client.Open();
  EXPECT_EQ(ReadUntil(client, "\n"), "220 plain\r\n");
  // true: the switch happened here.
  EXPECT_TRUE(client.StartTlsIfExplicit());
  EXPECT_EQ(ReadUntil(client, "\n"), "secure\r\n");
  // The switch leaves the setting as automatic.
  EXPECT_EQ(client.UseTLS(), ctAutomatic);
}

TEST_F(TcpClientTls, StartTlsFromNoneBecomesExplicitAndStays) {
  // One script per session: this client opens twice.
  TScriptedPeer peer(std::vector<TScriptedPeer::Script>{Tls("220 plain\r\n"), Tls("220 plain\r\n")});
  TTestClient client;
  Aim(client, peer.Port);
  int changes = 0;
  client.OnChanged = [&](TObject*) { ++changes; };
  client.Open();
  EXPECT_EQ(ReadUntil(client, "\n"), "220 plain\r\n");
  // From no TLS, StartTls turns UseTLS into explicit, one OnChanged.
  client.StartTls();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(ReadUntil(client, "\n"), "secure\r\n");
  client.Close();
  EXPECT_EQ(client.UseTLS(), ctExplicit);
  // The next session is plain at first, then switches when asked.
  client.Open();
  EXPECT_EQ(ReadUntil(client, "\n"), "220 plain\r\n");
  // An explicit session starts plain; StartTlsIfExplicit performs the switch.
  EXPECT_TRUE(client.StartTlsIfExplicit());
  EXPECT_EQ(ReadUntil(client, "\n"), "secure\r\n");
}

TEST_F(TcpClientTls, FailedHandshakeClosesWithOnCloseAndRaises) {
  TScriptedPeer peer([](TPeerConn& c) {
    c.Send("220 plain\r\n");
    // 5 bytes, the length of a TLS record header, which the client's hello begins with.
    c.Read(5);  // the client's hello
    // Not a TLS record, so the client's handshake must fail.
    c.Send("this is not a TLS record at all\r\n");
    c.Line();
  });
  TTestClient client;
  Aim(client, peer.Port);
  int closes = 0;
  client.OnClose = [&](TObject*) { ++closes; };
  client.Open();
  EXPECT_EQ(ReadUntil(client, "\n"), "220 plain\r\n");
  // The failure raises, closes the client and fires OnClose once.
  EXPECT_ANY_THROW(client.StartTls());
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(closes, 1);
}

TEST_F(TcpClientTls, UntrustedServerIsRefusedUnlessTheHandlerAccepts) {
  // Both sessions present the certificate the client does not trust.
  TScriptedPeer peer(std::vector<TScriptedPeer::Script>{
      clienttest::TlsServerScript("", Pki->Path("rogue.crt"), Pki->Path("rogue.key")),
      clienttest::TlsServerScript("", Pki->Path("rogue.crt"), Pki->Path("rogue.key"))});
  TTestClient client;
  Aim(client, peer.Port);
  client.SetUseTLS(ctImplicit);
  // Without a handler the untrusted certificate is refused and the client stays closed.
  EXPECT_THROW(client.Open(), EqvSocketError);
  EXPECT_FALSE(client.Active());
  int asked = 0;
  // The handler accepts by setting AVerified.
  client.OnVerifyServer = [&](TObject*, TqvCertificate*, const std::string&, int, bool& AVerified) {
    ++asked;
    AVerified = true;
  };
  client.Open();
  // Asked once, for the one handshake of this open.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ReadUntil(client, "\n"), "secure\r\n");
}
