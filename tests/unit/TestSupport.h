// Small fixtures shared by the unit tests.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClassCore.h"
#include "CodePage.h"

namespace testsupport {

// An account of a protocol server: its user name, which is also its mail
// address, and its password.
template <class TServer>
void AddAccount(TServer& AServer, const std::string& AName, const std::string& APassword) {
  auto* a = AServer.UserAccounts().Add();
  a->SetUserName(AName);
  a->SetEmail(AName);
  a->SetPassword(APassword);
}

// One published setter of a component: Same sets the value the property
// has now, Other one that differs from it now.
struct TSetterCase {
  const char* Name;
  std::function<void()> Same;
  std::function<void()> Other;
};

// Each setter of ACases stores only a different value and then fires
// OnChanged once; inside BeginUpdate/EndUpdate all of them fire it once.
inline void ExpectSettersNotify(TComponent& AComponent, const std::vector<TSetterCase>& ACases) {
  int changes = 0;
  AComponent.OnChanged = [&changes](TObject*) { ++changes; };
  for (const TSetterCase& c : ACases) {
    changes = 0;
    c.Same();
    EXPECT_EQ(changes, 0) << c.Name << ": the same value";
    c.Other();
    EXPECT_EQ(changes, 1) << c.Name << ": a new value";
    c.Same();
    EXPECT_EQ(changes, 1) << c.Name << ": that value again";
  }
  changes = 0;
  AComponent.BeginUpdate();
  for (const TSetterCase& c : ACases) c.Other();
  EXPECT_EQ(changes, 0);
  AComponent.EndUpdate();
  EXPECT_EQ(changes, ACases.size() > 0 ? 1 : 0);
  AComponent.OnChanged = nullptr;
}

// Sets TZ for one test and puts the previous value back.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) FOld = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    if (FOld)
      setenv("TZ", FOld->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TzGuard(const TzGuard&) = delete;
  TzGuard& operator=(const TzGuard&) = delete;

 private:
  std::optional<std::string> FOld;
};

// Sets the process code page for one test and puts the default back.
class CodePageGuard {
 public:
  explicit CodePageGuard(uint32_t ACodePage) { plat::SetACP(ACodePage); }
  ~CodePageGuard() { plat::SetACP(plat::kDefaultAnsiCodePage); }
  CodePageGuard(const CodePageGuard&) = delete;
  CodePageGuard& operator=(const CodePageGuard&) = delete;
};

// A fresh folder in memory (/dev/shm, else /tmp), removed with everything in
// it. Dir() ends in "/". In memory the stores' fsyncs cost nothing: what the
// tests check is which calls come in which order, not the disk.
class TempDir {
 public:
  TempDir() {
    char shm[] = "/dev/shm/vxtestXXXXXX";
    char tmp[] = "/tmp/vxtestXXXXXX";
    const char* made = mkdtemp(shm);
    if (!made) made = mkdtemp(tmp);
    FPath = std::string(made ? made : "") + "/";
  }
  ~TempDir() { std::filesystem::remove_all(FPath); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Dir() const { return FPath; }

 private:
  std::string FPath;
};

// Lowers the file size limit for one scope: writes past ABytes then fail
// with EFBIG, as on a full disk (the signal they would raise is ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t ABytes) {
    getrlimit(RLIMIT_FSIZE, &FOld);
    FOldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = FOld;
    small.rlim_cur = ABytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &FOld);
    signal(SIGXFSZ, FOldHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit FOld{};
  sighandler_t FOldHandler = SIG_DFL;
};

// Lowers the descriptor limit for one scope to the lowest free descriptor:
// every open, socket or pipe made meanwhile fails with EMFILE, as in a
// process that has used them all.
class DescriptorLimit {
 public:
  DescriptorLimit() {
    getrlimit(RLIMIT_NOFILE, &FOld);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    rlimit small = FOld;
    small.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &small);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &FOld); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit FOld{};
};

// A file's whole contents; empty for a missing file.
inline std::string ReadFileBytes(const std::string& APath) {
  std::ifstream f(APath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Writes AData as the whole file, made or truncated.
inline void WriteFileBytes(const std::string& APath, const std::string& AData) {
  std::ofstream f(APath, std::ios::binary);
  f << AData;
}

// The ErrorCode of the E that F throws, or 0 when it throws nothing.
template <class E>
int ErrorCodeOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const E& e) {
    return e.ErrorCode;
  }
  return 0;
}

// Asks ADone every millisecond or two until it holds, for at most ALimit
// (the limit only ends a hung test: the point is the event, not the time it
// takes); its last answer.
template <class F>
bool PollUntil(F ADone, std::chrono::milliseconds ALimit = std::chrono::seconds(10)) {
  for (const auto end = std::chrono::steady_clock::now() + ALimit; std::chrono::steady_clock::now() < end;) {
    if (ADone()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(1500));
  }
  return ADone();
}

}  // namespace testsupport
