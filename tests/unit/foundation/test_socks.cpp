// SOCKS 4, 4a and 5 through the TCP client: byte-exact requests and every
// refusal against a scripted SOCKS server, replies in pieces and with the
// target's greeting behind them, long bound addresses, over-long fields, TLS
// through the tunnel, and SOCKS 5 against a real microsocks.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "ClientTestSupport.h"
#include "CryptoApi.h"
#include "TestSockets.h"
#include "TlsTestSupport.h"
#include "qvIpAddress.h"
#include "qvSocks.h"

using clienttest::ReadUntil;
using clienttest::TTestClient;
using testsupport::TPeerConn;
using testsupport::TScriptedPeer;

namespace {

// The target's greeting; each test expects it to arrive whole after the SOCKS reply, so the client
// must read exactly the reply's bytes and leave the rest to the protocol.
const std::string kGreeting = "220 target ready\r\n";

// Each int becomes one char, so 0 gives an embedded NUL that std::string keeps and 255 gives the
// byte 0xFF, as SOCKS messages need.
std::string Bytes(std::initializer_list<int> ABytes) {
  std::string s;
  for (int b : ABytes) s += static_cast<char>(b);
  return s;
}

// A client aimed at AHost:25 through the SOCKS server on APort.
void Aim(TTestClient& AClient, int APort, TqvFirewallType AType, const std::string& AHost = "mx.example.com",
         const std::string& AUser = "", const std::string& APassword = "") {
  AClient.SetServer(AHost);
  AClient.SetPort(25);
  AClient.SetTimeOut(3000);
  AClient.FirewallSettings().Server = "127.0.0.1";
  AClient.FirewallSettings().Port = APort;
  AClient.FirewallSettings().FirewallType = AType;
  AClient.FirewallSettings().UserName = AUser;
  AClient.FirewallSettings().Password = APassword;
}

// The SOCKS error Open raises, as (code, text); (0, "") when it opened.
std::pair<int, std::string> OpenError(TTestClient& AClient) {
  // Only the SOCKS error is caught: any other exception escapes and fails the test, so (0, "")
  // means Open returned normally.
  try {
    AClient.Open();
  } catch (const EqvSocksFirewallError& e) {
    return {e.ErrorCode, e.what()};
  }
  return {0, ""};
}

// A SOCKS 5 server without authentication that answers the connect request
// with AReply, sent in one write together with the target's greeting.
TScriptedPeer::Script Socks5Answering(const std::string& AReply, size_t ARequestSize) {
  // Captured by value because the script runs on the peer's thread after this function has
  // returned.
  return [=](TPeerConn& c) {
    // The greeting is 3 bytes: version 5, one method, method 0 (none); the answer picks method 0.
    c.Read(3);
    c.Send(Bytes({5, 0}));
    // For the default host ARequestSize is 21: 4 header bytes, 1 length byte, 14 for
    // "mx.example.com" and 2 for the port.
    c.Read(ARequestSize);
    c.Send(AReply + kGreeting);
    // Keeps the connection open until the client sends a line or goes.
    c.Line();
  };
}

}  // namespace

TEST(Socks4, AddressTargetSendsTheAddressAndTheUserName) {
  TScriptedPeer socks([](TPeerConn& c) {
    // 12 bytes: 8 fixed (version, command, port, address) plus "bob" and its NUL.
    c.Read(12);
    c.Send(Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + kGreeting);  // the greeting right behind the reply
    c.Line();
  });
  TTestClient client;
  Aim(client, socks.Port, ftSocks4, "10.0.0.5", "bob");
  client.Open();
  EXPECT_EQ(ReadUntil(client, "\n"), kGreeting);
  client.Close();
  socks.Wait();
  EXPECT_EQ(socks.Received(), Bytes({4, 1, 0, 25, 10, 0, 0, 5, 'b', 'o', 'b', 0}));
}

TEST(Socks4, NameTargetUsesTheFourAForm) {
  TScriptedPeer socks([](TPeerConn& c) {
    // 9 bytes: the 8 fixed ones and the empty user id's NUL; 15: the 14-byte host and its NUL.
    c.Read(9 + 15);
    // Only the version and the grant code 90 at first: the client must wait for the remaining 6
    // bytes before it hands anything on.
    c.Send(Bytes({0, 90}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the rest of the reply later
    c.Send(Bytes({0, 0, 0, 0, 0, 0}) + kGreeting);
    c.Line();
  });
  TTestClient client;
  Aim(client, socks.Port, ftSocks4);
  client.Open();
  EXPECT_EQ(ReadUntil(client, "\n"), kGreeting);
  client.Close();
  socks.Wait();
  EXPECT_EQ(socks.Received(), Bytes({4, 1, 0, 25, 0, 0, 0, 1, 0}) + "mx.example.com" + std::string(1, '\0'));
}

TEST(Socks4, RefusalsCarryTheirCodeAndText) {
  // Each SOCKS 4 reply code with the exact text Open must raise; 99 stands for any code outside 91
  // to 93.
  const std::pair<int, const char*> cases[] = {
      {91, "SOCKS error: request rejected or failed"},
      {92, "SOCKS error: request rejected becasue SOCKS server cannot connect to identd on the client"},
      {93, "SOCKS error: request rejected because the client program and identd report different user-ids"},
      {99, "Unknown SOCKS error occured"},
  };
  for (const auto& [code, text] : cases) {
    // code is copied into the script, so each run keeps its own value after the loop moves on.
    TScriptedPeer socks([code = code](TPeerConn& c) {
      // 24 = 9 + 15, the same 4a request as above, since the default host is a name.
      c.Read(24);
      c.Send(Bytes({0, code, 0, 0, 0, 0, 0, 0}));
    });
    TTestClient client;
    int opens = 0;
    client.OnOpen = [&](TObject*) { ++opens; };
    Aim(client, socks.Port, ftSocks4);
    EXPECT_EQ(OpenError(client), std::make_pair(code, std::string(text)));
    // A refused open leaves the client closed and never fires OnOpen.
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(opens, 0);
  }
}

TEST(Socks5, NoAuthenticationThenConnectByName) {
  // A 10-byte success reply: version 5, code 0, reserved, type 1 and an IPv4 bound address with
  // its port.
  TScriptedPeer socks(Socks5Answering(Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 25}), 21));
  TTestClient client;
  Aim(client, socks.Port, ftSocks5);
  client.Open();
  EXPECT_EQ(ReadUntil(client, "\n"), kGreeting);
  client.Close();
  socks.Wait();
  // One method offered (0), then connect: command 1, reserved, type 3 (domain), length 14, the
  // name and port 25.
  EXPECT_EQ(socks.Received(), Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, 14}) + "mx.example.com" + Bytes({0, 25}));
}

TEST(Socks5, UserAndPasswordThenConnectByAddress) {
  TScriptedPeer socks([](TPeerConn& c) {
    // The greeting offers only method 2, since a user name is set; the answer accepts it.
    c.Read(3);
    c.Send(Bytes({5, 2}));
    // 10 bytes: sub-version 1, length 3, "bob", length 4, "pass".
    c.Read(10);
    // Status 0 accepts the credentials.
    c.Send(Bytes({1, 0}));
    c.Read(10);
    // The connect reply in two pieces.
    c.Send(Bytes({5, 0, 0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.Send(Bytes({1, 9, 9, 9, 9, 4, 0}) + kGreeting);
    c.Line();
  });
  TTestClient client;
  Aim(client, socks.Port, ftSocks5, "10.0.0.5", "bob", "pass");
  client.Open();
  EXPECT_EQ(ReadUntil(client, "\n"), kGreeting);
  client.Close();
  socks.Wait();
  EXPECT_EQ(socks.Received(), Bytes({5, 1, 2}) + Bytes({1, 3, 'b', 'o', 'b', 4, 'p', 'a', 's', 's'}) +
                                  Bytes({5, 1, 0, 1, 10, 0, 0, 5, 0, 25}));
}

// Method 255 means no offered method is acceptable; that byte becomes the error code.
TEST(Socks5, MethodAndAuthenticationRefusals) {
  TScriptedPeer noMethod([](TPeerConn& c) {
    c.Read(3);
    c.Send(Bytes({5, 255}));
  });
  TTestClient a;
  Aim(a, noMethod.Port, ftSocks5);
  EXPECT_EQ(OpenError(a), std::make_pair(255, std::string("SOCKS error: No acceptable authentication methods")));

  TScriptedPeer badPassword([](TPeerConn& c) {
    c.Read(3);
    c.Send(Bytes({5, 2}));
    // 11 bytes: 1 + 1 + 3 for the user, 1 + 5 for "wrong".
    c.Read(11);
    // Any nonzero status refuses; its value is the error code.
    c.Send(Bytes({1, 1}));
  });
  TTestClient b;
  Aim(b, badPassword.Port, ftSocks5, "mx.example.com", "bob", "wrong");
  EXPECT_EQ(OpenError(b), std::make_pair(1, std::string("SOCKS error: authentication failed")));
  EXPECT_FALSE(b.Active());
}

TEST(Socks5, ConnectRefusalsCarryTheirCodeAndText) {
  // texts[code - 1]: codes 1 to 8 have their own text, 9 the unknown fallback.
  const char* texts[] = {"General SOCKS server failure",
                         "SOCKS error: connection not allowed by ruleset",
                         "SOCKS error: Network unreachable",
                         "SOCKS error: Host unreachable",
                         "SOCKS error: Connection refused",
                         "SOCKS error: TTL expired",
                         "SOCKS error: Command not supported",
                         "SOCKS error: Address type not supported",
                         "Unknown SOCKS error occured"};
  for (int code = 1; code <= 9; ++code) {
    TScriptedPeer socks(Socks5Answering(Bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}), 21));
    TTestClient client;
    Aim(client, socks.Port, ftSocks5);
    EXPECT_EQ(OpenError(client), std::make_pair(code, std::string(texts[code - 1])));
  }
}

TEST(Socks5, LongBoundAddressesAreReadWholeAndUnknownTypesRefused) {
  // IPv6 bound address: 22 bytes; a domain: 7 + its length. The greeting
  // behind either must reach the protocol intact.
  const std::string ipv6 = Bytes({5, 0, 0, 4}) + std::string(16, '\x01') + Bytes({4, 0});
  // A domain bound address: 4 header bytes, length 1, the one byte 'x', port bytes 4,0, 8 bytes in
  // all.
  const std::string domain = Bytes({5, 0, 0, 3, 1, 'x', 4, 0});
  // Each reply is sent in one write with the greeting, so reading too few or too many bytes would
  // spoil the greeting.
  for (const std::string& reply : {ipv6, domain}) {
    TScriptedPeer socks(Socks5Answering(reply, 21));
    TTestClient client;
    Aim(client, socks.Port, ftSocks5);
    client.Open();
    EXPECT_EQ(ReadUntil(client, "\n"), kGreeting);
  }
  // Type 7 is none of 1, 3 or 4: the connect is refused with code 8 and the address-type text.
  TScriptedPeer socks(Socks5Answering(Bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0}), 21));
  TTestClient client;
  Aim(client, socks.Port, ftSocks5);
  EXPECT_EQ(OpenError(client), std::make_pair(8, std::string("SOCKS error: Address type not supported")));
}

TEST(SocksFields, OverLongFieldsAreRefusedBeforeTheyAreSent) {
  // 256 bytes, one more than a one-byte length field can carry.
  const std::string tooLong(256, 'u');
  // SOCKS 5: the user name in the user/password step, the host in connect.
  TScriptedPeer userPeer([](TPeerConn& c) {
    c.Read(3);
    c.Send(Bytes({5, 2}));
    // Reads until the client goes; 600 is more than anything either request could hold.
    c.Read(600);
  });
  TTestClient a;
  Aim(a, userPeer.Port, ftSocks5, "mx.example.com", tooLong, "pw");
  EXPECT_EQ(OpenError(a).first, qvSocksFieldTooLong);
  a.Close();
  userPeer.Wait();
  // Only the greeting arrived: the over-long user name was refused before the user/password
  // message was written.
  EXPECT_EQ(userPeer.Received(), Bytes({5, 1, 2}));  // nothing malformed went out

  TScriptedPeer hostPeer([](TPeerConn& c) {
    c.Read(3);
    c.Send(Bytes({5, 0}));
    c.Read(600);
  });
  TTestClient b;
  // A 305-byte host cannot fit the connect request's one-byte length.
  Aim(b, hostPeer.Port, ftSocks5, std::string(300, 'h') + ".test");
  EXPECT_EQ(OpenError(b).first, qvSocksFieldTooLong);
  b.Close();
  hostPeer.Wait();
  EXPECT_EQ(hostPeer.Received(), Bytes({5, 1, 0}));

  // For SOCKS 4 the check comes before the request is written, so the peer receives nothing at
  // all.
  TScriptedPeer socks4([](TPeerConn& c) { c.Read(600); });
  TTestClient d;
  Aim(d, socks4.Port, ftSocks4, "mx.example.com", tooLong);
  EXPECT_EQ(OpenError(d).first, qvSocksFieldTooLong);
  d.Close();
  socks4.Wait();
  EXPECT_EQ(socks4.Received(), "");
}

class SocksTls : public tlstest::PkiSuite<> {};

TEST_F(SocksTls, HandshakeStartsOnlyAfterTheConnectReply) {
  // An empty first argument: the TLS script sends no plain line before its handshake.
  auto tls = clienttest::TlsServerScript("", Pki->Path("server.crt"), Pki->Path("server.key"));
  TScriptedPeer socks([tls](TPeerConn& c) {
    c.Read(3);
    c.Send(Bytes({5, 0}));
    c.Read(10);
    c.Send(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 25}));
    // The TLS script takes over this same connection right after the 10-byte reply, so the
    // client's handshake may start only once it has read that reply.
    tls(c);
  });
  TTestClient client;
  Aim(client, socks.Port, ftSocks5, "127.0.0.1");
  // Implicit TLS: the handshake runs right after the tunnel is up, before any protocol line.
  client.SetUseTLS(ctImplicit);
  client.Open();
  EXPECT_EQ(ReadUntil(client, "\n"), "secure\r\n");
  client.Close();
  socks.Wait();
  EXPECT_EQ(socks.Received().find("[tls refused]"), std::string::npos);
}

// SOCKS 5 against microsocks on a free loopback port, started and stopped by
// its process id; the target is a scripted greeter. microsocks runs in a
// private mount namespace whose /etc/hosts names kTargetName: the name it
// resolves is the address the greeter listens on, whatever the machine's
// hosts file says of "localhost" (a stock Debian one lists ::1 first).
class Microsocks : public ::testing::Test {
 protected:
  // A name known only to the private hosts file.
  static constexpr const char* kTargetName = "socks-target.test";
  void Start(std::vector<std::string> AExtra) {
    // A fresh directory per start holds the hosts file and the process's output files.
    Dir = std::make_unique<testsupport::TempDir>();
    Port = testsupport::FreePort();
    testsupport::WriteFileBytes(Dir->Dir() + "hosts", std::string("127.0.0.1 ") + kTargetName + "\n");
    // unshare and sh exec in turn, so the process id is microsocks' own.
    std::vector<std::string> argv = {"unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                     Dir->Dir() + "hosts", "microsocks", "-i", "127.0.0.1", "-p",
                                     std::to_string(Port)};
    // Extra options, such as the credentials, go after the port.
    argv.insert(argv.end(), AExtra.begin(), AExtra.end());
    // Standard output and errors go to files in the temporary directory.
    Server = std::make_unique<tlstest::PeerProcess>(argv, "", Dir->Dir() + "out.txt", Dir->Dir() + "err.txt");
    // A server not listening within 5000 ms fails the test.
    ASSERT_TRUE(tlstest::WaitListening(Port, 5000));
  }
  // Declared before Server, so the process is destroyed before its directory.
  std::unique_ptr<testsupport::TempDir> Dir;
  std::unique_ptr<tlstest::PeerProcess> Server;
  int Port = 0;
};

TEST_F(Microsocks, TunnelWithoutAuthentication) {
  Start({});
  const TScriptedPeer::Script greeter = [](TPeerConn& c) {
    c.Send(kGreeting);
    c.Line();
  };
  // One script per accepted connection, one for each pass of the loop below.
  TScriptedPeer target(std::vector<TScriptedPeer::Script>{greeter, greeter});
  // The name resolved by microsocks, then an address resolved here.
  for (bool byName : {true, false}) {
    TTestClient client;
    Aim(client, Port, ftSocks5, byName ? kTargetName : "127.0.0.1");
    // Overrides the 25 that Aim set: the target is the scripted greeter.
    client.SetPort(target.Port);
    // Follows byName, as the comment above says: the name is resolved by the SOCKS server, the
    // address here.
    client.FirewallSettings().NeedResolveIP = byName;
    client.Open();
    EXPECT_EQ(ReadUntil(client, "\n"), kGreeting);
    // The QUIT line ends the greeter's Line and is what Received returns for that connection.
    clienttest::Write(client, "QUIT\r\n");
    client.Close();
  }
  target.Wait();
  EXPECT_EQ(target.Received(0), "QUIT\r\n");
  EXPECT_EQ(target.Received(1), "QUIT\r\n");
}

TEST_F(Microsocks, TunnelWithUserAndPassword) {
  // The SOCKS server now requires this user name and password.
  Start({"-u", "bob", "-P", "s3cret"});
  TScriptedPeer target([](TPeerConn& c) {
    c.Send(kGreeting);
    c.Line();
  });
  TTestClient wrong;
  // The right user with a wrong password fails in the user/password step.
  Aim(wrong, Port, ftSocks5, "127.0.0.1", "bob", "nope");
  wrong.SetPort(target.Port);
  EXPECT_EQ(OpenError(wrong).second, "SOCKS error: authentication failed");
  TTestClient none;
  // Without credentials the client offers only method 0, which this server refuses.
  Aim(none, Port, ftSocks5, "127.0.0.1");
  none.SetPort(target.Port);
  EXPECT_EQ(OpenError(none).second, "SOCKS error: No acceptable authentication methods");
  // Only this client reaches the target, so its single script is enough.
  TTestClient client;
  Aim(client, Port, ftSocks5, "127.0.0.1", "bob", "s3cret");
  client.SetPort(target.Port);
  client.Open();
  EXPECT_EQ(ReadUntil(client, "\n"), kGreeting);
}

TEST(SocksStreams, ServerAndDatagramOperationsSayTheyAreNotImplemented) {
  for (int version : {4, 5}) {
    // Built over a plain network stream that is never opened; only the refusals are checked.
    std::unique_ptr<TqvSocksNetworkStream> s;
    if (version == 4)
      s = std::make_unique<TqvSocks4NetworkStream>(std::make_unique<TqvNetworkStream>());
    else
      s = std::make_unique<TqvSocks5NetworkStream>(std::make_unique<TqvNetworkStream>());
    TMemoryStream data;
    std::string ip;
    int port = 0;
    TqvIPAddress4 address;
    // Listening, accepting and datagram operations a SOCKS stream does not support; each must
    // raise the assertion error "Not implemented".
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"Accept", [&] { s->Accept(); }},
        {"Listen", [&] { s->Listen(); }},
        {"EnableBroadcast", [&] { s->EnableBroadcast(); }},
        {"InitServerSession", [&] { s->InitServerSession(); }},
        {"ReadFrom", [&] { (void)s->ReadFrom(&data, ip, port); }},
        {"WriteTo", [&] { (void)s->WriteTo(&data, address, 25); }},
    };
    for (const auto& [name, call] : calls) {
      try {
        call();
        // Reached only when the call returned normally.
        ADD_FAILURE() << name << " raised nothing";
      } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), "Not implemented") << name;
      }
    }
  }
}
