// A scripted loopback peer for client tests: listens on 127.0.0.1 at a free
// port and runs a script on a thread for each accepted connection, in order.
// The script reads exact byte counts or lines and writes replies; what it read
// is kept for the test. The destructor wakes every wait of the peer, closes
// everything and joins.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// One accepted connection, as the script sees it. Reads give up after
// TimeOutMs of silence, at the peer's close or once AWake (an eventfd, -1:
// none) is signalled, returning what came.
class TPeerConn {
 public:
  explicit TPeerConn(int AFd, int AWake = -1) : Fd(AFd), FWake(AWake) {}
  std::string Read(size_t ACount) {
    std::string out;
    while (out.size() < ACount && Fill()) {
      const size_t take = std::min(ACount - out.size(), FIn.size());
      out += FIn.substr(0, take);
      FIn.erase(0, take);
    }
    if (out.size() < ACount) {
      const size_t take = std::min(ACount - out.size(), FIn.size());
      out += FIn.substr(0, take);
      FIn.erase(0, take);
    }
    Received += out;
    return out;
  }
  // Up to and including LF; without it on close or silence.
  std::string Line() {
    size_t at;
    while ((at = FIn.find('\n')) == std::string::npos && Fill()) {
    }
    at = FIn.find('\n');
    const size_t cut = at == std::string::npos ? FIn.size() : at + 1;
    std::string out = FIn.substr(0, cut);
    FIn.erase(0, cut);
    Received += out;
    return out;
  }
  void Send(const std::string& AData) {
    for (size_t done = 0; done < AData.size();) {
      const ssize_t n = ::send(Fd, AData.data() + done, AData.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Waits up to AMs for the client: true when it stayed quiet, false once it
  // sent something or closed (nothing is read) or the peer is stopping.
  bool Quiet(int AMs) { return Poll(AMs) == 0; }
  // > 0 when the connection has input or its close, 0 on silence, < 0 when
  // woken or failed.
  int Poll(int AMs) {
    pollfd p[2] = {{Fd, POLLIN, 0}, {FWake, POLLIN, 0}};
    const int n = ::poll(p, FWake >= 0 ? 2 : 1, AMs);
    if (n > 0 && (p[1].revents & POLLIN)) return -1;
    return n;
  }
  // Bytes read by Read/Line so far.
  std::string Received;
  int Fd;
  int TimeOutMs = 5000;

 private:
  bool Fill() {
    if (Poll(TimeOutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    FIn.append(buf, static_cast<size_t>(n));
    return true;
  }
  int FWake;
  std::string FIn;
};

class TScriptedPeer {
 public:
  using Script = std::function<void(TPeerConn&)>;
  // One script per expected connection; AAddress may be any 127/8 address;
  // APort 0 takes a free one (Port says which).
  explicit TScriptedPeer(std::vector<Script> AScripts, const std::string& AAddress = "127.0.0.1", int APort = 0)
      : FScripts(std::move(AScripts)) {
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(APort));
    ::inet_pton(AF_INET, AAddress.c_str(), &a.sin_addr);
    ::bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FListener, 8);
    socklen_t len = sizeof a;
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    FWake = ::eventfd(0, EFD_CLOEXEC);
    FThread = std::thread([this] { Run(); });
  }
  explicit TScriptedPeer(Script AScript) : TScriptedPeer(std::vector<Script>{std::move(AScript)}) {}
  ~TScriptedPeer() {
    FStop = true;
    const uint64_t one = 1;
    (void)!::write(FWake, &one, sizeof one);
    if (FThread.joinable()) FThread.join();
    ::close(FListener);
    ::close(FWake);
  }
  TScriptedPeer(const TScriptedPeer&) = delete;
  TScriptedPeer& operator=(const TScriptedPeer&) = delete;

  // What connection AIndex read; complete once the peer is destroyed or Wait returned.
  std::string Received(size_t AIndex = 0) {
    std::scoped_lock lock(FLock);
    return AIndex < FReceived.size() ? FReceived[AIndex] : std::string();
  }
  // Connections accepted so far: a client's session has been accepted by
  // the time it has a reply from it.
  int Accepted() const { return FAccepted; }
  // Waits until the first ACount scripts ran and their connections closed
  // (or AMs passed).
  void WaitFor(size_t ACount, int AMs = 10000) {
    std::unique_lock lock(FLock);
    (void)FChanged.wait_for(lock, std::chrono::milliseconds(AMs), [&] { return FReceived.size() >= ACount; });
  }
  // Waits until every connection accepted so far was served and closed.
  void WaitForAccepted(int AMs = 10000) { WaitFor(static_cast<size_t>(Accepted()), AMs); }
  // Waits until every script ran (or AMs passed).
  void Wait(int AMs = 10000) {
    for (int i = 0; i < AMs / 10 && !FDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  int Port = 0;

 private:
  void Run() {
    for (Script& script : FScripts) {
      int fd = -1;
      while (!FStop && fd < 0) {
        pollfd p[2] = {{FListener, POLLIN, 0}, {FWake, POLLIN, 0}};
        if (::poll(p, 2, -1) > 0 && (p[0].revents & POLLIN)) fd = ::accept(FListener, nullptr, nullptr);
      }
      if (fd < 0) break;
      ++FAccepted;
      TPeerConn conn(fd, FWake);
      script(conn);
      // Let the client read to the end before the close.
      ::shutdown(fd, SHUT_WR);
      char buf[4096];
      while (!FStop && conn.Poll(2000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
      std::scoped_lock lock(FLock);
      FReceived.push_back(conn.Received);
      FChanged.notify_all();
    }
    FDone = true;
  }

  std::vector<Script> FScripts;
  int FListener = -1;
  int FWake = -1;  // signalled once by the destructor
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FDone{false};
  std::atomic<int> FAccepted{0};
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FReceived;
};

}  // namespace testsupport
