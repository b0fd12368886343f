// A TCP server that can speak TLS: it decides which stream a new connection
// gets (a server TLS stream from the first byte with stImplicit) and swaps a
// connection's plain stream for a server TLS stream in mid-session, after a
// protocol's switch reply (STARTTLS, STLS). The switch happens at the start of
// the connection's next read, under its lock, once the clear reply has left
// (-1 after 30 s); whatever the client sent in
// clear before its handshake is refused as TLS, never read as data. The
// server's certificate comes from OnGetCertificate. Threads as TqvTcpServer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qvCertificate.h"
#include "qvTcpServer.h"
#include "qvTlsSocket.h"

enum TqvServerTlsMode { stNone, stImplicit, stExplicitAllow, stExplicitRequire };

// A published value of a component that reads as the value itself: an
// assignment stores it only when it differs, then calls the owner's Changed.
template <class T>
class TqvComponentField {
 public:
  TqvComponentField(TComponent& AOwner, T AValue) : FOwner(AOwner), FValue(std::move(AValue)) {}
  TqvComponentField(const TqvComponentField&) = delete;
  TqvComponentField& operator=(const TqvComponentField&) = delete;
  TqvComponentField& operator=(const T& AValue) {
    if (AssignIfDifferent(FValue, AValue)) FOwner.Changed();
    return *this;
  }
  operator const T&() const { return FValue; }  // NOLINT: reads as the value
  [[nodiscard]] const T& Value() const { return FValue; }

 private:
  TComponent& FOwner;
  T FValue;
};

class TqvUserConnectionTls : public TqvUserConnection {
 public:
  VX_CLASS_NAME("TqvUserConnectionTls")
  // Switch to TLS at the next read.
  bool TlsPending = false;
};

using TqvVerifyClientEvent =
    std::function<void(TObject* Sender, TqvUserConnectionTls* AConnection, TqvCertificate* ACertificate,
                       const std::string& AStatusText, int AStatusCode, bool& AVerified)>;

class TqvTcpServerTls : public TqvTcpServer {
 public:
  explicit TqvTcpServerTls(TComponent* AOwner = nullptr);
  VX_CLASS_NAME("TqvTcpServerTls")

  // Marks the connection for the switch (assertion when already marked or not
  // a TqvUserConnectionTls); the caller then sends its reply in clear.
  void StartTls(TqvUserConnection* AConnection);
  // Attaches a server TLS stream and starts its session when marked.
  void SwitchToTlsIfPending(TqvUserConnection* AConnection);
  // Raises -5 without a stream.
  [[nodiscard]] bool IsTlsConnection(TqvUserConnection* AConnection) const;

  // The TLS settings read as plain values; assigning one (or its setter)
  // stores it only when it differs, then calls Changed.
  TqvComponentField<TqvServerTlsMode> UseTLS{*this, stNone};
  TqvComponentField<TqvTlsFlags> TLSFlags{*this, qvDefaultTlsFlags};
  TqvComponentField<bool> RequireClientCertificate{*this, false};
  TqvComponentField<std::string> SecurityPackage{*this, std::string()};
  TqvComponentField<bool> UseStrongCryptoAlgorithms{*this, false};
  TqvComponentField<bool> SendRootCertificate{*this, false};
  void SetUseTLS(TqvServerTlsMode Value) { UseTLS = Value; }
  void SetTLSFlags(TqvTlsFlags Value) { TLSFlags = Value; }
  void SetRequireClientCertificate(bool Value) { RequireClientCertificate = Value; }
  void SetSecurityPackage(const std::string& Value) { SecurityPackage = Value; }
  void SetUseStrongCryptoAlgorithms(bool Value) { UseStrongCryptoAlgorithms = Value; }
  void SetSendRootCertificate(bool Value) { SendRootCertificate = Value; }
  TqvGetCertificateEvent OnGetCertificate;
  TqvVerifyClientEvent OnVerifyClient;

 protected:
  void ReadConnection(TqvUserConnection* AConnection) override;
  void CreateNetworkStream(TqvUserConnection* AConnection) override;
  virtual void DoGetCertificate(std::unique_ptr<TqvCertificate>& ACertificate, TqvCertificateList& AExtraCerts,
                                bool& Handled);
  virtual void DoVerifyClient(TqvUserConnectionTls* AConnection, TqvCertificate* ACertificate,
                              const std::string& AStatusText, int AStatusCode, bool& AVerified);

 private:
  void AttachTlsStream(TqvUserConnection* AConnection);
  void FlushClearOutput(TqvUserConnection& AConnection);
};
