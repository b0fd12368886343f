/*
 * Provides the connection classes and the socket handle they own. A TqvConnection owns one
 * TqvSocket and one network stream; the stream reaches the socket through the connection, so
 * destruction closes the stream, then frees it, then frees the socket. TqvSyncConnection waits for
 * socket events on an event object plus an abort event, with timeouts measured from the last
 * activity tick. The TCP read and write loops call the stream and then keep serving whatever
 * NextAction the stream asks for, so a protocol layer can add reads or writes of its own. The UDP
 * classes send to and read from the recorded peer, and the WriteConnectionString helpers encode
 * text and write it whole.
 */
#include "qvSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "AsciiText.h"
#include "TextTrim.h"
#include "qvIpAddress.h"
#include "qvTranslator.h"
#include "qvWinSock2.h"

namespace {

// The code raised when a read or write step finds the connection inactive.
constexpr int kNotSocket = 10038;

[[noreturn]] void RaiseLast() { RaiseSocketLastError(static_cast<int>(plat::WSAGetLastError())); }

// Zero means success; the codes come from the per-event slots of an event enumeration.
void RaiseIfError(uint32_t ACode) {
  if (ACode != 0) RaiseSocketLastError(static_cast<int>(ACode));
}

}  // namespace

// --- TqvSocket

TqvSocket::~TqvSocket() { TqvSocket::Close(); }

// Can be called repeatedly; the shutdown and close results are ignored, and the family is cleared
// even with no handle.
void TqvSocket::Close() {
  if (FSocket != plat::INVALID_SOCKET) {
    (void)plat::shutdown(FSocket, SHUT_RDWR);
    (void)plat::closesocket(FSocket);
    FSocket = plat::INVALID_SOCKET;
  }
  FAddressFamily = 0;
}

// Takes the handle as it is and does not close a previous one; OpenSocket asserts that none is
// open.
void TqvSocket::SetSocket(plat::SOCKET AHandle, int AFamily) {
  FSocket = AHandle;
  FAddressFamily = AFamily;
}

// --- TqvConnection

TqvConnection::TqvConnection() : FSocket(std::make_unique<TqvSocket>()) {}

// Order matters: the stream's close needs the socket, so the stream goes before the socket holder.
TqvConnection::~TqvConnection() {
  CloseQuietly();
  FNetworkStream.reset();
  FSocket.reset();
}

// Two separate try blocks, so the handle is still released when the stream's close throws.
void TqvConnection::CloseQuietly() noexcept {
  // Runs from destructors: nothing may escape.
  try {
    if (FSocket) TqvConnection::Close(false);
  } catch (...) {
  }
  try {
    if (FSocket) CloseSocket();
  } catch (...) {
  }
}

// A fresh, empty holder instead of null, so Socket() stays usable; destroying the old holder
// closes its handle.
void TqvConnection::ReleaseResources() {
  FSocket = std::make_unique<TqvSocket>();
  FNetworkStream.reset();
}

void TqvConnection::DoProgress() {
  if (OnProgress) OnProgress(this, FBytesProceed, FTotalBytes);
}

void TqvConnection::DoReady() {
  // A copy: the handler may clear OnReady while it runs.
  const TNotifyEvent handler = OnReady;
  if (handler) handler(this);
}

// With ANotify the stream may queue a closing exchange; if an action is still pending after the
// dispatch, the socket stays open for it. Without ANotify, or when the stream's close throws, the
// socket is always closed, and the exception is rethrown.
void TqvConnection::Close(bool ANotify) {
  bool pending = false;
  try {
    CloseNetworkStream(ANotify);
    if (FActive && FNetworkStream) pending = FNetworkStream->NextAction() != qvNextActionNone;
  } catch (...) {
    if (!ANotify || !pending) CloseSocket();
    throw;
  }
  if (!ANotify || !pending) CloseSocket();
}

void TqvConnection::Interrupt() {
  // The count lets Open notice an Interrupt that came before OpenSocket cleared FAborted.
  ++FInterrupts;
  FAborted = true;
}

TqvNetworkStream& TqvConnection::GetNetworkStream() const {
  if (!FNetworkStream) RaiseSocketError(qvNetworkStreamRequired);
  return *FNetworkStream;
}

void TqvConnection::SetNetworkStream(std::unique_ptr<TqvNetworkStream> AStream) {
  // The same object: releasing the argument keeps two owners from deleting it twice.
  if (AStream.get() == FNetworkStream.get()) {
    (void)AStream.release();  // the same object: we already own it
    return;
  }
  // The new stream takes the old one's addresses and read flag before the move destroys the old
  // stream.
  if (AStream && FNetworkStream) AStream->Assign(*FNetworkStream);
  FNetworkStream = std::move(AStream);
  if (FNetworkStream) FNetworkStream->SetConnection(this);
}

std::string TqvConnection::LocalIP() const { return FNetworkStream ? FNetworkStream->LocalIP() : std::string(); }

int TqvConnection::LocalPort() const { return FNetworkStream ? FNetworkStream->LocalPort() : 0; }

std::string TqvConnection::PeerIP() const { return FNetworkStream ? FNetworkStream->PeerIP() : std::string(); }

int TqvConnection::PeerPort() const { return FNetworkStream ? FNetworkStream->PeerPort() : 0; }

// Clears any earlier abort, so a past Interrupt does not cancel this open.
void TqvConnection::OpenSocket(int AFamily, int AType, int AProtocol) {
  FAborted = false;
  Assert(FSocket->Socket() == plat::INVALID_SOCKET);
  const plat::SOCKET s = plat::socket(plat::FamilyToNative(AFamily), AType, AProtocol);
  if (s == plat::INVALID_SOCKET) RaiseLast();
  FSocket->SetSocket(s, AFamily);
}

void TqvConnection::CloseSocket() {
  // Marked inactive first, so loops that check Active stop even if closing throws.
  FActive = false;
  FSocket->Close();
}

void TqvConnection::CloseNetworkStream(bool ANotify) {
  if (!FActive) return;
  GetNetworkStream().Close(ANotify);
  // Serves whatever the stream's Close asked for, such as sending a closing record.
  if (ANotify) DispatchNextAction();
}

void TqvConnection::InitProgress(int64_t ABytesProceed, int64_t ATotalBytes) {
  FBytesProceed = ABytesProceed;
  FTotalBytes = ATotalBytes;
  // Also resets the stream's count of application bytes.
  if (FNetworkStream) FNetworkStream->InitProgress();
}

void TqvConnection::AddProgress(int64_t ACount) {
  FBytesProceed += ACount;
  DoProgress();
}

// --- TqvSyncConnection

TqvSyncConnection::TqvSyncConnection()
    : FNetworkEvent(qvWinSock2::WSACreateEvent()), FAbortEvent(std::make_unique<plat::TWaitEvent>(false)) {
  // The event object is required for every wait, so a failure to create it stops construction.
  if (!FNetworkEvent) RaiseLast();
}

TqvSyncConnection::~TqvSyncConnection() {
  // Close while the events still exist: the socket is selected on one.
  CloseQuietly();
}

void TqvSyncConnection::ReleaseResources() {
  if (FNetworkEvent) {
    CloseSocket();  // the socket must not outlive the event it is selected on
    qvWinSock2::WSACloseEvent(FNetworkEvent);
  }
  FAbortEvent.reset();
  TqvConnection::ReleaseResources();
}

void TqvSyncConnection::Interrupt() {
  TqvConnection::Interrupt();
  // Waking the abort event ends a pending wait early, and that wait then reports no event.
  if (FAbortEvent) FAbortEvent->Set();
}

// The start tick for timeouts: every wait measures TimeOut from here, not from its own start.
void TqvSyncConnection::UpdateActivity() { FLastActivity = qvTick(FTickSource); }

// Each call replaces the socket's previous event mask.
void TqvSyncConnection::SelectNetworkEvents(long AMask) {
  if (qvWinSock2::WSAEventSelect(Socket().Socket(), FNetworkEvent.get(), AMask) != 0) RaiseLast();
}

bool TqvSyncConnection::WaitForEvent(int ATimeOut) {
  return WaitForSocketEvent(FNetworkEvent.get(), FAbortEvent.get(), FLastActivity, ATimeOut, FTickSource);
}

// Enumeration also resets the event object, so events not acted on here are lost unless recorded.
plat::WSANETWORKEVENTS TqvSyncConnection::EnumNetworkEvents() {
  plat::WSANETWORKEVENTS ev;
  if (qvWinSock2::WSAEnumNetworkEvents(Socket().Socket(), FNetworkEvent.get(), &ev) != 0)
    RaiseLast();
  return ev;
}

// Returns true only on write readiness. A read seen on the way is kept as HasReadData, because
// enumerating cleared it, and a peer close is reported through AClosed with its error. Activity
// restarts on each writable signal, so a long send times out only when it stalls.
bool TqvSyncConnection::WaitWritable(TqvNetworkStream& AStream, bool& AClosed, uint32_t& ACloseError) {
  if (!WaitForEvent(TimeOut)) return false;
  const plat::WSANETWORKEVENTS ev = EnumNetworkEvents();
  if (ev.lNetworkEvents & plat::FD_READ) {
    RaiseIfError(ev.iErrorCode[plat::FD_READ_BIT]);
    AStream.SetHasReadData(true);
  }
  if (ev.lNetworkEvents & plat::FD_CLOSE) {
    AClosed = true;
    ACloseError = ev.iErrorCode[plat::FD_CLOSE_BIT];
  }
  if (!(ev.lNetworkEvents & plat::FD_WRITE)) return false;
  RaiseIfError(ev.iErrorCode[plat::FD_WRITE_BIT]);
  UpdateActivity();
  return true;
}

// --- TqvTcpConnection

void TqvTcpConnection::ReadStep(TStream* AData) {
  // The timeout counts from the start of this step.
  UpdateActivity();
  FPeerClosed = false;
  try {
    DoReadStep(AData);
  } catch (...) {
    // On an error, close only when the peer or the stream already ended the session; a close error
    // is swallowed so the original one reaches the caller.
    if (FPeerClosed || (NetworkStream() && NetworkStream()->NeedClose())) {
      try {
        Close(false);
      } catch (...) {
      }
    }
    throw;
  }
  TqvNetworkStream& s = GetNetworkStream();
  if (FPeerClosed || s.NeedClose()) {
    // Bytes may still be queued behind the close (the last pass may have
    // stopped at the byte limit): read them before the socket goes.
    if (FPeerClosed && !s.NeedClose() && Active()) (void)s.Read(AData);
    Close(false);
  }
}

// When HasReadData is set, an earlier enumeration already used up the read signal, so the data is
// read without waiting for an event that will not come again.
void TqvTcpConnection::DoReadStep(TStream* AData) {
  TqvNetworkStream& s = GetNetworkStream();
  if (s.HasReadData()) {
    s.SetHasReadData(false);
    (void)s.Read(AData);
    // If the read left the connection inactive without asking for a close, the pending action is
    // dropped so ReadData stops looping.
    if (!s.NeedClose() && !Active()) s.ClearNextAction();
    return;
  }
  for (;;) {
    if (!Active()) RaiseSocketLastError(kNotSocket);
    if (s.NeedClose()) return;
    if (WaitForEvent(TimeOut)) {
      const plat::WSANETWORKEVENTS ev = EnumNetworkEvents();
      // The close is checked before the read, so data that comes with a close is read in this
      // pass, and ReadStep closes afterwards.
      if (ev.lNetworkEvents & plat::FD_CLOSE) {
        RaiseIfError(ev.iErrorCode[plat::FD_CLOSE_BIT]);
        FPeerClosed = true;
      }
      if (ev.lNetworkEvents & plat::FD_READ) {
        RaiseIfError(ev.iErrorCode[plat::FD_READ_BIT]);
        (void)s.Read(AData);
        return;
      }
      if (FPeerClosed) return;
    }
    // A wait without a read signal (abort or messages) returns only on abort or the byte limit;
    // otherwise it waits again.
    if (Aborted() || s.IsLimitReached()) return;
  }
}

// Keeps reading while the stream asks for more, and serves its write requests with null data (the
// stream sends its own bytes); ends when no action is pending.
bool TqvTcpConnection::ReadData(TStream* AData) {
  for (;;) {
    ReadStep(AData);
    const TqvNetworkStream* s = NetworkStream();
    const uint8_t next = s ? s->NextAction() : qvNextActionNone;
    if (next == qvNextActionWrite)
      WriteData(nullptr);
    else if (next != qvNextActionRead)
      return true;
  }
}

// Writes at once; on would-block it waits for write readiness and resumes from AData's position. A
// peer close raises its error if there is one, and otherwise closes quietly. Abort or the byte
// limit returns with AData partly sent.
void TqvTcpConnection::WriteStep(TStream* AData) {
  UpdateActivity();
  if (!Active()) RaiseSocketLastError(kNotSocket);
  TqvNetworkStream& s = GetNetworkStream();
  if (s.NeedClose()) {
    Close(false);
    return;
  }
  if (s.Write(AData)) return;
  uint32_t closeError = 0;
  bool closed = false;
  for (;;) {
    if (WaitWritable(s, closed, closeError) && s.Write(AData)) return;
    if (closed) break;
    if (Aborted() || s.IsLimitReached()) return;
  }
  RaiseIfError(closeError);
  Close(false);
}

// After the caller's data, serves the stream's own requests until none is pending.
bool TqvTcpConnection::WriteData(TStream* AData) {
  WriteStep(AData);
  for (;;) {
    const TqvNetworkStream* s = NetworkStream();
    const uint8_t next = s ? s->NextAction() : qvNextActionNone;
    if (next == qvNextActionRead)
      ReadData(nullptr);
    else if (next == qvNextActionWrite)
      WriteStep(nullptr);
    else
      return true;
  }
}

// One dispatch; the read and write loops it enters keep going until the stream asks for nothing
// more.
void TqvTcpConnection::DispatchNextAction() {
  const TqvNetworkStream* s = NetworkStream();
  const uint8_t next = s ? s->NextAction() : qvNextActionNone;
  if (next == qvNextActionRead)
    ReadData(nullptr);
  else if (next == qvNextActionWrite)
    WriteData(nullptr);
}

// --- TqvTcpClientConnection

bool TqvTcpClientConnection::ReadData(TStream* AData) {
  // Quick ACK is set again after every read; Linux does not keep the option on permanently.
  const bool result = TqvTcpConnection::ReadData(AData);
  if (Active()) {
    const int one = 1;
    (void)plat::setsockopt(Socket().Socket(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  return result;
}

// Marks the interrupt count before the name look-up, so Open can tell whether an Interrupt came in
// between.
void TqvTcpClientConnection::BeginOpen() { FOpenMark = InterruptCount(); }

void TqvTcpClientConnection::Open(const std::string& AHost, int APort) {
  // Read before OpenSocket, which clears FAborted.
  const bool interrupted = FOpenMark && InterruptCount() != *FOpenMark;
  FOpenMark.reset();
  std::unique_ptr<TqvIPAddress> addr = ParseAddress(AHost);
  TqvNetworkStream& s = GetNetworkStream();
  OpenSocket(addr->GetFamily(), SOCK_STREAM, IPPROTO_TCP);
  // Every write leaves at once: a command's or a message's last small segment
  // never waits for the ACK of the one before (Nagle) while the peer delays
  // that ACK.
  const int one = 1;
  (void)plat::setsockopt(Socket().Socket(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Interrupted during the look-up: no connect is tried.
  if (interrupted) SetAborted();
  try {
    // Only the connect event while connecting; data events are selected afterwards.
    SelectNetworkEvents(plat::FD_CONNECT);
    const std::string binding = plat::Trim(LocalBinding);
    if (!binding.empty()) {
      std::unique_ptr<TqvIPAddress> local = ParseAddress(binding);
      // Port 0 lets the system pick the local port.
      s.Bind(*local, 0);
    }
    if (!Aborted() && !s.Connect(*addr, APort)) {
      UpdateActivity();
      // A ConnectTimeOut of 0 means TimeOut applies, counted from the activity mark just set.
      const int limit = ConnectTimeOut != 0 ? ConnectTimeOut : TimeOut;
      while (!Aborted()) {
        // No event (abort or messages): loop to check Aborted again; a timeout raises from the
        // wait itself.
        if (!WaitForEvent(limit)) continue;
        const plat::WSANETWORKEVENTS ev = EnumNetworkEvents();
        if (ev.lNetworkEvents & plat::FD_CONNECT) {
          RaiseIfError(ev.iErrorCode[plat::FD_CONNECT_BIT]);
          break;
        }
      }
    }
    SelectNetworkEvents(plat::FD_READ | plat::FD_WRITE | plat::FD_CLOSE);
  } catch (...) {
    // A failed open leaves nothing behind, so the connection can be opened again.
    CloseSocket();
    throw;
  }
  // An aborted open returns without an exception but leaves the connection inactive.
  if (Aborted()) {
    Close(false);
    return;
  }
  // Active first, so reads and writes the stream asked for during Connect can run; if they end the
  // session the open fails.
  SetActive(true);
  DispatchNextAction();
  if (!Active()) RaiseSocketError(qvConnectionNotActive);
  s.ConnectDone();
  s.StreamReady();
}

// Starts the client side of the stream's session on a connection that is already open, serves what
// that start asked for, and then reports ready.
void TqvTcpClientConnection::StartClientSession() {
  if (!Active()) RaiseSocketError(qvConnectionNotActive);
  TqvNetworkStream& s = GetNetworkStream();
  s.InitClientSession();
  if (Aborted()) {
    Close(false);
    return;
  }
  DispatchNextAction();
  s.StreamReady();
}

// --- TqvUdpConnection

bool TqvUdpConnection::ReadData(TStream* AData) {
  TqvNetworkStream& s = GetNetworkStream();
  std::string ip;
  int port = 0;
  // A datagram may already be waiting, seen during a send; a false ReadFrom means it was not there
  // after all.
  if (s.HasReadData()) {
    s.SetHasReadData(false);
    if (s.ReadFrom(AData, ip, port)) return true;
  }
  // The wait counts from the last send (or the open), not from this call:
  // a caller that skips unwanted datagrams still gives up on time.
  for (;;) {
    if (!Active()) RaiseSocketLastError(kNotSocket);
    if (WaitForEvent(TimeOut)) {
      const plat::WSANETWORKEVENTS ev = EnumNetworkEvents();
      if (ev.lNetworkEvents & plat::FD_READ) {
        RaiseIfError(ev.iErrorCode[plat::FD_READ_BIT]);
        if (s.ReadFrom(AData, ip, port)) return true;
      }
    }
    // An abort returns true with no data.
    if (Aborted()) return true;
  }
}

bool TqvUdpConnection::WriteData(TStream* AData) {
  // Restarts the activity mark, so the next ReadData's wait counts from this send.
  UpdateActivity();
  if (!Active()) RaiseSocketLastError(kNotSocket);
  TqvNetworkStream& s = GetNetworkStream();
  std::unique_ptr<TqvIPAddress> addr = ParseAddress(PeerIP());
  uint32_t closeError = 0;
  bool closed = false;
  // Retried after each write readiness; a close report is ignored here, and an abort returns true
  // without sending.
  while (!s.WriteTo(AData, *addr, PeerPort())) {
    while (!WaitWritable(s, closed, closeError))
      if (Aborted()) return true;
  }
  return true;
}

void TqvUdpClientConnection::Open(const std::string& AHost, int APort) {
  std::unique_ptr<TqvIPAddress> addr = ParseAddress(AHost);
  // The port is set on the address before the socket is opened.
  addr->SetPort(APort);  // refuses a bad port before a socket exists
  TqvNetworkStream& s = GetNetworkStream();
  OpenSocket(addr->GetFamily(), SOCK_DGRAM, IPPROTO_UDP);
  try {
    const std::string binding = plat::Trim(LocalBinding);
    if (!binding.empty()) {
      std::unique_ptr<TqvIPAddress> local = ParseAddress(binding);
      s.Bind(*local, 0);
    }
    // A connected datagram socket takes datagrams from its peer only, so a
    // reply from any other address or port never reaches the caller.
    (void)s.Connect(*addr, APort);
    // Read and write events only; a close event is not selected for datagrams.
    SelectNetworkEvents(plat::FD_READ | plat::FD_WRITE);
  } catch (...) {
    CloseSocket();
    throw;
  }
  SetActive(true);
  // Set after the open, so the first read's timeout counts from here.
  UpdateActivity();
  s.StreamReady();
}

// --- Unit routines

void WriteConnectionString(TqvConnection& AConnection, const std::string& AText,
                           const std::string& ACharSet) {
  // Encodes the whole text in the charset and writes it from position 0.
  const TBytes bytes = TqvTranslator::GetBytes(AText, ACharSet);
  TMemoryStream data;
  data.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  data.SetPosition(0);
  AConnection.WriteData(&data);
  // The write stops early on a peer close, Interrupt or the byte limit.
  if (data.Position() < data.Size()) RaiseSocketError(qvConnectionNotActive);
}

void WriteConnectionString(TqvConnection& AConnection, std::string&& AText, const std::string& ACharSet) {
  // UTF-8 goes through the encoding path; other charsets are mapped byte by byte in the moved
  // string, with no copy.
  if (plat::AsciiSameText(ACharSet, "utf-8")) {
    WriteConnectionString(AConnection, static_cast<const std::string&>(AText), ACharSet);
    return;
  }
  const TqvCharsetTable& table = TqvTranslator::GetCharsetTable(ACharSet);
  // Indexed as unsigned char, so bytes 0x80..0xFF use entries 128..255. A table with no name
  // leaves the bytes as they are.
  if (!table.Name.empty())
    for (char& c : AText) c = static_cast<char>(table.ToCharset[static_cast<unsigned char>(c)]);
  TStringStream data(std::move(AText));
  AConnection.WriteData(&data);
  if (data.Position() < data.Size()) RaiseSocketError(qvConnectionNotActive);
}

// Example: TimeOut 30000 and start tick 1000: at tick 26000 the wait is 5000; at 32000 it is 0, a
// poll. A negative TimeOut passes -1 and skips both checks. The unsigned subtraction holds across
// a tick wrap.
bool WaitForSocketEvent(plat::TSocketEvent* AEvent, plat::TWaitEvent* AAbortEvent,
                        uint32_t AStartTick, int ATimeOut, const TqvTickSource& ATickSource) {
  // Only what is left of the limit: callers loop with the same start tick.
  int wait = -1;
  if (ATimeOut >= 0) {
    const uint32_t used = qvTick(ATickSource) - AStartTick;
    wait = used >= static_cast<uint32_t>(ATimeOut) ? 0 : static_cast<int>(ATimeOut - used);
  }
  // The abort event gives false, a timeout or a failure raises, and waking for messages falls
  // through to the check below.
  switch (plat::WaitForSocketEvent(AEvent, AAbortEvent, wait)) {
    case plat::TWaitResult::Event:
      return true;
    case plat::TWaitResult::Interrupt:
      return false;
    case plat::TWaitResult::Timeout:
      RaiseSocketError(qvTimeoutError);
    case plat::TWaitResult::Failed:
      RaiseLast();
    case plat::TWaitResult::Messages:
      break;
  }
  // After messages, only a limit already passed raises; otherwise false tells the caller to loop
  // with the same start tick.
  if (ATimeOut >= 0 && qvTick(ATickSource) - AStartTick > static_cast<uint32_t>(ATimeOut))
    RaiseSocketError(qvTimeoutError);
  return false;
}
