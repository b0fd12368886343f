/*
 * Moves bytes between a connection's socket and TStream objects, and also covers connecting,
 * binding, listening and accepting. Reads and writes go in batches, with optional bandwidth
 * throttling and a byte limit. Every socket call uses the handle of the TqvConnection given to
 * SetConnection, which must be set before any call that reaches the connection; progress is
 * counted both in FBytesProceed and on the connection. Read and Write return false when the socket
 * would block, so the caller must wait for readiness and call again; other socket errors raise.
 * TqvMemoryNetworkStream serves the same callers from an in-memory input string and output string,
 * with an optional write capacity.
 */
#include "qvNetworkStream.h"

#include <netinet/in.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "qvIpAddress.h"
#include "qvSocket.h"
#include "qvSocketUtils.h"

namespace {

// Platform error codes compared with WSAGetLastError: would-block, address in use and access
// denied.
constexpr uint32_t kWouldBlock = 10035;
constexpr uint32_t kAddrInUse = 10048;
constexpr uint32_t kAccess = 10013;

[[noreturn]] void RaiseLast() { RaiseSocketLastError(static_cast<int>(plat::WSAGetLastError())); }

// Bytes from AData's position to its end.
int64_t Remaining(TStream& AData) { return AData.Size() - AData.Position(); }

}  // namespace

TqvNetworkStream::TqvNetworkStream() : FSleepEvent(false) {}

int TqvNetworkStream::GetBatchSize() {
  TqvConnection& c = GetConnection();
  const int batch = c.BatchSize;
  if (batch < 1) RaiseSocketError(qvInvalidBatchSize);
  // A negative BytesToProceed means no limit. Otherwise the batch shrinks to what is left: a limit
  // of 1000 with 900 done and batch 4096 gives 100, and a met limit gives 0.
  if (c.BytesToProceed >= 0) {
    const int64_t left = c.BytesToProceed - FBytesProceed;
    if (left >= 0 && left < batch) return static_cast<int>(left);
  }
  return batch;
}

void TqvNetworkStream::SetConnection(TqvConnection* AConnection) { FConnection = AConnection; }

void TqvNetworkStream::Assign(const TqvNetworkStream& ASource) {
  SetPeer(ASource.FPeerIP, ASource.FPeerPort);
  SetLocal(ASource.FLocalIP, ASource.FLocalPort);
  // Copies only the addresses and the read-data flag.
  FHasReadData = ASource.FHasReadData;
}

// The connect is non-blocking: true means it completed at once, and false with a would-block error
// means it is still in progress; the peer is recorded either way, and ConnectDone records the
// local address afterwards.
bool TqvNetworkStream::Connect(TqvIPAddress& AAddress, int APort) {
  FNeedClose = false;
  ClearNextAction();
  InitClientSession();
  AAddress.SetPort(APort);
  const int r = plat::connect(Handle(), AAddress.GetSockAddr(),
                              static_cast<socklen_t>(AAddress.GetSockAddrSize()));
  const bool done = r == 0;
  if (!done && plat::WSAGetLastError() != kWouldBlock) RaiseLast();
  SetPeer(AAddress.ToString(), APort);
  return done;
}

void TqvNetworkStream::ConnectDone() { UpdateLocalAddress(); }

void TqvNetworkStream::Bind(TqvIPAddress& AAddress, int APort) {
  AAddress.SetPort(APort);
  if (plat::bind(Handle(), AAddress.GetSockAddr(),
                 static_cast<socklen_t>(AAddress.GetSockAddrSize())) != 0)
    RaiseLast();
}

void TqvNetworkStream::BindPortRange(TqvIPAddress& AAddress, int AFirst, int ALast) {
  if (AFirst < 1 || ALast < AFirst || ALast > 65535) RaiseSocketError(qvInvalidPortNumber);
  // Only address-in-use and access-denied move on to the next port; any other error, or a failure
  // on the last port, raises. For 5000..5002 with 5000 taken, 5001 is bound and the loop returns.
  for (int port = AFirst; port <= ALast; ++port) {
    AAddress.SetPort(port);
    if (plat::bind(Handle(), AAddress.GetSockAddr(),
                   static_cast<socklen_t>(AAddress.GetSockAddrSize())) == 0)
      return;
    const uint32_t e = plat::WSAGetLastError();
    if ((e != kAddrInUse && e != kAccess) || port == ALast) RaiseLast();
  }
}

void TqvNetworkStream::EnableBroadcast() {
  // Broadcast exists only for IPv4 sockets.
  if (GetConnection().Socket().AddressFamily() == qvFamilyIPv6)
    RaiseSocketError(qvInvalidAddressFamily);
  int one = 1;
  if (plat::setsockopt(Handle(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) RaiseLast();
}

void TqvNetworkStream::Listen() {
  FNeedClose = false;
  ClearNextAction();
  // The listener is made non-blocking so Accept returns at once, and the backlog is 1.
  plat::u_long on = 1;
  if (plat::ioctlsocket(Handle(), FIONBIO, &on) != 0) RaiseLast();
  if (plat::listen(Handle(), 1) != 0) RaiseLast();
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // The port is read back from the socket, so a bind to port 0 reports the port the system chose;
  // the local IP is kept as it was.
  if (plat::getsockname(Handle(), reinterpret_cast<sockaddr*>(&a), &len) != 0) RaiseLast();
  const int port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
  SetLocal(FLocalIP, port);
}

void TqvNetworkStream::Accept() {
  TqvSocket& holder = GetConnection().Socket();
  const plat::SOCKET listener = holder.Socket();
  const int family = holder.AddressFamily();
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const plat::SOCKET s = plat::accept(listener, reinterpret_cast<sockaddr*>(&a), &len);
  if (s == plat::INVALID_SOCKET) {
    // The holder lent us the listener: give it back empty, so closing this
    // half-made connection can never close the listening socket.
    const uint32_t e = plat::WSAGetLastError();
    holder.SetSocket(plat::INVALID_SOCKET, 0);
    RaiseSocketLastError(static_cast<int>(e));
  }
  Accepted(s, family, reinterpret_cast<sockaddr*>(&a));
}

// Replaces the connection's socket, which was the listener, with the accepted one before the
// server session starts.
void TqvNetworkStream::Accepted(plat::SOCKET ASocket, int AFamily, const sockaddr* APeer) {
  FNeedClose = false;
  ClearNextAction();
  GetConnection().Socket().SetSocket(ASocket, AFamily);
  InitServerSession();
  const auto& a = *reinterpret_cast<const sockaddr_storage*>(APeer);
  const int port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port)
                                           : ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  SetPeer(SockAddrToString(APeer), port);
}

void TqvNetworkStream::AcceptDone() { UpdateLocalAddress(); }

// Only a pending next action is dropped; the socket itself is not touched here.
void TqvNetworkStream::Close(bool) { ClearNextAction(); }

void TqvNetworkStream::StreamReady() { GetConnection().DoReady(); }

bool TqvNetworkStream::Read(TStream* AData) {
  ClearNextAction();
  if (!AData) return true;
  std::vector<char> buf;
  int n = 0;
  // Batches are read until the socket would block (false: wait and call again), the peer closes
  // (recv gives 0 and sets FNeedClose, true), or the connection aborts or reaches its limit
  // (true). The buffer grows to the largest batch seen and is reused.
  do {
    const int batch = GetReadBatchSize();
    if (batch < 1) break;
    if (static_cast<size_t>(batch) > buf.size()) buf.resize(static_cast<size_t>(batch));
    n = ReadBuffer(buf.data(), batch);
    if (n < 0) {
      // Throttle inside ReadBuffer restores the error code, so this check still sees the code from
      // recv.
      if (plat::WSAGetLastError() != kWouldBlock) RaiseLast();
      return false;
    }
    if (n > 0) {
      AData->WriteBuffer(buf.data(), n);
      UpdateProgress(n);
    } else {
      FNeedClose = true;
    }
  } while (n > 0 && !IsAbortedOrLimitReached());
  return true;
}

bool TqvNetworkStream::Write(TStream* AData) {
  ClearNextAction();
  if (!AData || Remaining(*AData) <= 0) return true;
  if (GetWriteBatchSize() < 1) return true;
  // A memory stream's bytes go out from where they are, not through a copy.
  auto* memory = dynamic_cast<TMemoryStream*>(AData);
  std::vector<char> buf;
  do {
    const int batch = GetWriteBatchSize();
    if (batch < 1) break;
    const int chunk = static_cast<int>(std::min<int64_t>(batch, Remaining(*AData)));
    const char* from = nullptr;
    if (memory) {
      from = memory->Memory() + memory->Position();
      // The position advances before the send, so the rewinds below work the same way for both
      // paths.
      memory->Seek(chunk, soFromCurrent);
    } else {
      if (static_cast<size_t>(chunk) > buf.size()) buf.resize(static_cast<size_t>(chunk));
      AData->ReadBuffer(buf.data(), chunk);
      from = buf.data();
    }
    const int n = WriteBuffer(from, chunk);
    if (n < 0) {
      if (plat::WSAGetLastError() != kWouldBlock) RaiseLast();
      // On would-block the whole chunk is rewound, so the next call sends it again.
      AData->Seek(-chunk, soFromCurrent);
      return false;
    }
    // A partial send rewinds the unsent tail: a chunk of 4096 with 1000 sent seeks back 3096.
    if (n < chunk) AData->Seek(n - chunk, soFromCurrent);
    UpdateProgress(n);
  } while (Remaining(*AData) > 0 && !IsAbortedOrLimitReached());
  return true;
}

bool TqvNetworkStream::ReadFrom(TStream* AData, std::string& ASenderIP, int& APort) {
  ClearNextAction();
  if (!AData) return true;
  // One datagram per call, into a buffer of one read batch; the sender becomes the peer.
  const int batch = GetReadBatchSize();
  if (batch < 1) return true;
  std::vector<char> buf(static_cast<size_t>(batch));
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const int n = plat::recvfrom(Handle(), buf.data(), batch, 0, reinterpret_cast<sockaddr*>(&a), &len);
  Throttle(batch);
  if (n < 0) {
    if (plat::WSAGetLastError() != kWouldBlock) RaiseLast();
    return false;
  }
  if (n > 0) {
    AData->WriteBuffer(buf.data(), n);
    UpdateProgress(n);
  }
  UpdateLocalAddress();
  ASenderIP = SockAddrToString(reinterpret_cast<sockaddr*>(&a));
  APort = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
  SetPeer(ASenderIP, APort);
  return true;
}

bool TqvNetworkStream::WriteTo(TStream* AData, TqvIPAddress& AAddress, int APort) {
  ClearNextAction();
  if (!AData || Remaining(*AData) <= 0) return true;
  AAddress.SetPort(APort);
  // At most one write batch goes out as a single datagram; a short send rewinds the rest, as in
  // Write.
  const int chunk = static_cast<int>(std::min<int64_t>(GetWriteBatchSize(), Remaining(*AData)));
  if (chunk < 1) return true;
  std::vector<char> buf(static_cast<size_t>(chunk));
  AData->ReadBuffer(buf.data(), chunk);
  const int n = plat::sendto(Handle(), buf.data(), chunk, 0, AAddress.GetSockAddr(),
                             static_cast<socklen_t>(AAddress.GetSockAddrSize()));
  Throttle(chunk);
  if (n < 0) {
    if (plat::WSAGetLastError() != kWouldBlock) RaiseLast();
    AData->Seek(-chunk, soFromCurrent);
    return false;
  }
  if (n < chunk) AData->Seek(n - chunk, soFromCurrent);
  UpdateProgress(n);
  UpdateLocalAddress();
  SetPeer(AAddress.ToString(), APort);
  return true;
}

// Throttles by the size asked for, not the count moved, and also when the call failed.
int TqvNetworkStream::ReadBuffer(void* ABuffer, int ASize) {
  const int n = plat::recv(Handle(), ABuffer, ASize, 0);
  Throttle(ASize);
  return n;
}

int TqvNetworkStream::WriteBuffer(const void* ABuffer, int ASize) {
  const int n = plat::send(Handle(), ABuffer, ASize, 0);
  Throttle(ASize);
  return n;
}

bool TqvNetworkStream::IsLimitReached() {
  const int64_t limit = GetConnection().BytesToProceed;
  // A negative limit means there is none.
  return limit >= 0 && FBytesProceed >= limit;
}

void TqvNetworkStream::UpdateProgress(int64_t ACount) {
  FBytesProceed += ACount;
  GetConnection().AddProgress(ACount);
}

TqvConnection& TqvNetworkStream::GetConnection() const {
  Assert(FConnection != nullptr);
  return *FConnection;
}

// Only the first action set since the last ClearNextAction is kept.
void TqvNetworkStream::SetNextAction(uint8_t AAction) {
  if (FNextAction == qvNextActionNone) FNextAction = AAction;
}

void TqvNetworkStream::SetPeer(const std::string& AIP, int APort) {
  FPeerIP = AIP;
  FPeerPort = APort;
}

void TqvNetworkStream::SetLocal(const std::string& AIP, int APort) {
  FLocalIP = AIP;
  FLocalPort = APort;
}

void TqvNetworkStream::UpdateLocalAddress() {
  // An inactive connection leaves the local address as it was.
  if (!GetConnection().Active()) return;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (plat::getsockname(Handle(), reinterpret_cast<sockaddr*>(&a), &len) != 0) RaiseLast();
  const int port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
  SetLocal(SockAddrToString(reinterpret_cast<sockaddr*>(&a)), port);
}

bool TqvNetworkStream::IsAbortedOrLimitReached() {
  return GetConnection().Aborted() || IsLimitReached();
}

void TqvNetworkStream::Throttle(int64_t ABytes) {
  const int bps = FConnection ? FConnection->BitsPerSec : 0;
  // The pause in milliseconds is bytes times 8 bits times 1000 over bits per second: 4096 bytes at
  // 64000 bps wait 512 ms.
  if (bps <= 0 || ABytes <= 0) return;
  // 64-bit: a large batch times 8000 overflows 32 bits.
  const int64_t pause = std::min<int64_t>(ABytes * 8000 / bps, INT_MAX);
  if (pause <= 0) return;
  // The last error is saved and restored, so callers that check WSAGetLastError after ReadBuffer
  // or WriteBuffer still see the socket call's code.
  const uint32_t saved = plat::WSAGetLastError();
  const uint32_t start = plat::GetTickCount();
  for (;;) {
    // An unsigned tick difference stays correct when the counter wraps.
    const uint32_t used = plat::GetTickCount() - start;
    if (used > pause) break;
    // Nothing sets the sleep event; the wait only dispatches messages.
    (void)plat::WaitForSocketEvent(nullptr, &FSleepEvent, static_cast<int>(pause - used + 1));
  }
  plat::WSASetLastError(saved);
}

plat::SOCKET TqvNetworkStream::Handle() const { return GetConnection().Socket().Socket(); }

// --- Memory-backed stream

void TqvMemoryNetworkStream::FeedInput(const std::string& ABytes) {
  // Input is appended, so it can arrive in pieces; bytes already read stay in FInput and are
  // skipped through FInputPos.
  FInput.append(ABytes);
  SetHasReadData(FInputPos < FInput.size());
}

bool TqvMemoryNetworkStream::Read(TStream* AData) {
  ClearNextAction();
  if (!AData) return true;
  while (FInputPos < FInput.size() && !IsAbortedOrLimitReached()) {
    const int batch = GetReadBatchSize();
    if (batch < 1) break;
    const size_t n = std::min(FInput.size() - FInputPos, static_cast<size_t>(batch));
    AData->WriteBuffer(FInput.data() + FInputPos, static_cast<int64_t>(n));
    FInputPos += n;
    UpdateProgress(static_cast<int64_t>(n));
  }
  // Returns true with input left (abort, limit or a batch below 1 stopped the loop), true with
  // need-close once ended input is drained, and false when drained but more may come, like a
  // socket that would block.
  const bool left = FInputPos < FInput.size();
  SetHasReadData(left);
  if (left) return true;
  if (FInputEnded) {
    SetNeedClose(true);
    return true;
  }
  return false;
}

bool TqvMemoryNetworkStream::Write(TStream* AData) {
  ClearNextAction();
  if (!AData) return true;
  std::vector<char> buf;
  while (Remaining(*AData) > 0 && !IsAbortedOrLimitReached()) {
    const int batch = GetWriteBatchSize();
    if (batch < 1) break;
    int64_t chunk = std::min<int64_t>(batch, Remaining(*AData));
    // A negative FWriteCapacity means no limit, and 0 acts like a full socket: with capacity 100
    // and 300 bytes to write, 100 are taken and the next turn returns false.
    if (FWriteCapacity >= 0) {
      if (FWriteCapacity == 0) return false;
      chunk = std::min(chunk, FWriteCapacity);
      FWriteCapacity -= chunk;
    }
    buf.resize(static_cast<size_t>(chunk));
    AData->ReadBuffer(buf.data(), chunk);
    FOutput.append(buf.data(), buf.size());
    UpdateProgress(chunk);
  }
  return true;
}
