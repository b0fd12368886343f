/*
 * Runs a TService as a process: command-line switches choose install, uninstall or a run, and a
 * run first takes the service's run lock in the service database. Three threads then share a
 * ServiceRun. The main thread runs the message queue. A control thread reads the blocked control
 * signals from a signalfd and queues them as control codes. A service thread pops those codes,
 * calls the start, stop, pause and continue handlers, and publishes each state through SetStatus.
 * PrepareProcess has to block the signals before any other thread exists. Shutdown ends the
 * service thread, then the control thread, and writes STOPPED last.
 */
#include "ServiceApplication.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "AsciiText.h"
#include "EventLog.h"
#include "MessageLoop.h"
#include "ProgramPath.h"
#include "SysError.h"
#include "UniqueFd.h"

namespace plat {
namespace {

// PrepareProcess blocks this set and Execute reads the same set through a signalfd. A signalfd
// only receives blocked signals, so a signal added here but not blocked would take its default
// action instead.
sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  return set;
}

// Skips argv[0] and matches "-name" or "/name" case-insensitively, so "-Install" and "/INSTALL"
// both match "install". "--install" does not match, because "-install" is compared. The name
// passed in must be lower case.
bool HasSwitch(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if ((a[0] == '/' || a[0] == '-') && AsciiLowerCase(a + 1) == name) return true;
  }
  return false;
}

// Control codes handed from the control thread to the service thread.
class ControlQueue {
 public:
  // The notify happens after the lock is released, so the woken Pop can take the mutex straight
  // away.
  void Push(uint32_t code) {
    {
      std::scoped_lock lock(FLock);
      FCodes.push_back(code);
    }
    FReady.notify_one();
  }
  // Blocks until a code is queued; the predicate also absorbs spurious wakeups. Codes come out in
  // the order they were pushed.
  uint32_t Pop() {
    std::unique_lock lock(FLock);
    FReady.wait(lock, [this] { return !FCodes.empty(); });
    uint32_t code = FCodes.front();
    FCodes.pop_front();
    return code;
  }

 private:
  std::mutex FLock;
  std::condition_variable FReady;
  std::deque<uint32_t> FCodes;
};

// Everything one run of the service shares between its three threads.
class ServiceRun {
 public:
  // FMainQueue is the queue of the constructing thread, so the object must be built on the thread
  // that later calls Execute and runs that queue.
  ServiceRun(TService& service, bool detached, ServiceInstance* instance)
      : FService(service), FDetached(detached), FInstance(instance), FMainQueue(TMessageQueue::Current()) {}

  int Execute();

 private:
  void ServiceThread();
  void ControlThread(int signalFd, int stopFd);
  void SetStatus(uint32_t state, uint32_t exitCode = 0, const std::string& errorText = std::string());
  // Reports a failed handler; returns the text reported.
  std::string Fail(const char* operation, const std::string& message);
  bool CallHandler(const std::function<void(TService*, bool&)>& handler, const char* operation);

  TService& FService;
  bool FDetached;
  // Null for an unregistered foreground run; SetStatus then only updates the TService.
  ServiceInstance* FInstance;
  TMessageQueue& FMainQueue;
  ControlQueue FControls;
  // Written by the service thread and read by Execute only after service.join(), so no lock is
  // needed.
  uint32_t FExitCode = 0;
  // Text of the latest handler or run failure, passed with later status writes and with the final
  // STOPPED.
  std::string FLastError;
  // Grows across the whole run: START_PENDING reports 1, a later STOP_PENDING 2, and so on;
  // non-pending states report 0.
  uint32_t FCheckPoint = 0;
};

// The TService state is always updated, but the status file is only written when the run lock is
// held. In RUNNING or PAUSED, with AllowStop true and AllowPause false, only SERVICE_ACCEPT_STOP
// is reported.
void ServiceRun::SetStatus(uint32_t state, uint32_t exitCode, const std::string& errorText) {
  FService.SetStatus(state);
  if (!FInstance) return;
  SERVICE_STATUS st;
  st.dwServiceType = FService.ServiceType;
  st.dwCurrentState = state;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                 state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
  if (state == SERVICE_RUNNING || state == SERVICE_PAUSED) {
    st.dwControlsAccepted = (FService.AllowStop ? SERVICE_ACCEPT_STOP : 0) |
                            (FService.AllowPause ? SERVICE_ACCEPT_PAUSE_CONTINUE : 0);
  }
  st.dwWin32ExitCode = exitCode;
  st.dwCheckPoint = pending ? ++FCheckPoint : 0;
  st.dwWaitHint = pending ? FService.WaitHint : 0;
  // A failed status write does not affect the run.
  static_cast<void>(FInstance->WriteStatus(st, errorText));
}

// Always goes to the event log. It goes to stderr only in a foreground run, because a detached run
// has its stdio on /dev/null.
std::string ServiceRun::Fail(const char* operation, const std::string& message) {
  std::string text = std::string("Service failed on ") + operation + ": " + message;
  ReportEvent(FService.Name(), EventType::Error, text);
  if (!FDetached) fprintf(stderr, "%s\n", text.c_str());
  return text;
}

// A missing handler counts as success. A handler can refuse by clearing ok, and a thrown exception
// is reported, recorded in FLastError and counted as a refusal.
bool ServiceRun::CallHandler(const std::function<void(TService*, bool&)>& handler, const char* operation) {
  bool ok = true;
  try {
    if (handler) handler(&FService, ok);
  } catch (const std::exception& e) {
    FLastError = Fail(operation, e.what());
    ok = false;
  } catch (...) {
    FLastError = Fail(operation, "unknown error");
    ok = false;
  }
  return ok;
}

void ServiceRun::ServiceThread() {
  // A failed start never reaches RUNNING. FExitCode is set before Quit, so Execute sees it after
  // the join.
  if (!CallHandler(FService.OnStart, "start")) {
    FExitCode = ERROR_EXCEPTION_IN_SERVICE;
    FMainQueue.Quit(1);
    return;
  }
  SetStatus(SERVICE_RUNNING);
  for (;;) {
    uint32_t code = FControls.Pop();
    // Read after each pop, so it reflects the state set for the previous control.
    uint32_t state = FService.Status();
    if (code == SERVICE_CONTROL_STOP) {
      // With AllowStop false, a stop signal is simply dropped.
      if (!FService.AllowStop) continue;
      SetStatus(SERVICE_STOP_PENDING);
      // A failing stop handler is reported; the service stops all the same.
      if (!CallHandler(FService.OnStop, "stop")) FExitCode = ERROR_EXCEPTION_IN_SERVICE;
      break;
    }
    if (code == SERVICE_CONTROL_PAUSE && state == SERVICE_RUNNING && FService.AllowPause) {
      SetStatus(SERVICE_PAUSE_PENDING);
      // A refused pause returns to RUNNING, and FLastError puts the reason in the status file.
      SetStatus(CallHandler(FService.OnPause, "pause") ? SERVICE_PAUSED : SERVICE_RUNNING, 0, FLastError);
    } else if (code == SERVICE_CONTROL_CONTINUE && state == SERVICE_PAUSED) {
      SetStatus(SERVICE_CONTINUE_PENDING);
      SetStatus(CallHandler(FService.OnContinue, "continue") ? SERVICE_RUNNING : SERVICE_PAUSED, 0, FLastError);
    }
  }
  // Quitting the main queue is what lets Execute's loop end.
  FMainQueue.Quit(FExitCode == 0 ? 0 : 1);
}

void ServiceRun::ControlThread(int signalFd, int stopFd) {
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    // Any poll error other than EINTR ends the thread, and after that signals are no longer turned
    // into controls.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop descriptor is checked before signals, so a signal still pending at shutdown is
    // dropped.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info;
    // A short read is skipped rather than treated as a signal.
    if (read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    switch (info.ssi_signo) {
      case SIGTERM:
      case SIGINT:
      case SIGHUP: FControls.Push(SERVICE_CONTROL_STOP); break;
      case SIGUSR1: FControls.Push(SERVICE_CONTROL_PAUSE); break;
      case SIGUSR2: FControls.Push(SERVICE_CONTROL_CONTINUE); break;
      default: break;
    }
  }
}

int ServiceRun::Execute() {
  SetStatus(SERVICE_START_PENDING);
  sigset_t set = ControlSignals();
  // Both descriptors are close-on-exec, so programs started by the service do not inherit them.
  UniqueFd signalFd(signalfd(-1, &set, SFD_CLOEXEC));
  UniqueFd stopFd(eventfd(0, EFD_CLOEXEC));
  // On failure no thread has started, so STOPPED can be written at once with exit status 1.
  if (!signalFd || !stopFd) {
    std::string text = Fail("start", SysErrorMessage(SetLastErrorFromErrno()));
    SetStatus(SERVICE_STOPPED, ERROR_EXCEPTION_IN_SERVICE, text);
    return 1;
  }
  // Captures the local descriptors by reference; they stay valid because control.join() runs
  // before Execute returns.
  std::thread control([&] { ControlThread(signalFd.Get(), stopFd.Get()); });
  std::thread service([this] { ServiceThread(); });
  // The main loop ends only when the service thread has finished its stop,
  // so whatever the loop is running (a relay pass) is over before STOPPED.
  // A task that raises is reported and the service stopped; the loop goes on
  // until the stop is through, so both threads end before this returns.
  int code = 0;
  std::string runError;
  // Run is started again after each throw. Only the first failure is reported, and a stop is
  // queued each time, so the service thread completes its stop and its Quit ends Run normally.
  for (;;) {
    try {
      code = FMainQueue.Run();
      break;
    } catch (const std::exception& e) {
      if (runError.empty()) runError = Fail("run", e.what());
      try {
        if (FService.OnMainLoopError) FService.OnMainLoopError(&FService, e);
      } catch (...) {
        // Reporting must not end the stop.
      }
    } catch (...) {
      if (runError.empty()) runError = Fail("run", "unknown error");
    }
    FControls.Push(SERVICE_CONTROL_STOP);
  }
  // The service thread is joined first, because its stop handler may still need the control path.
  service.join();
  if (!runError.empty()) {
    FExitCode = ERROR_EXCEPTION_IN_SERVICE;
    if (FLastError.empty()) FLastError = runError;
  }
  // An eventfd takes an 8-byte counter; writing 1 makes stopFd readable, which ends the control
  // thread.
  uint64_t one = 1;
  static_cast<void>(write(stopFd.Get(), &one, sizeof one));
  control.join();
  // STOPPED is written only after both threads have ended, with the final exit code and error.
  SetStatus(SERVICE_STOPPED, FExitCode, FLastError);
  // The queue's own exit code is returned only when nothing failed.
  return FExitCode == 0 ? code : 1;
}

}  // namespace

// Must run on the main thread before any other thread starts, because new threads inherit this
// signal mask. Ignoring SIGPIPE makes a write to a closed pipe or socket fail with EPIPE instead
// of ending the process.
void TServiceApplication::PrepareProcess() {
  sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Install and uninstall take priority over a run. The run is detached only when
// kServiceNameVariable is set and equals this service's name.
int TServiceApplication::Run(int argc, char** argv, TService& Service) {
  bool silent = HasSwitch(argc, argv, "silent");
  if (HasSwitch(argc, argv, "install")) return Install(Service, silent);
  if (HasSwitch(argc, argv, "uninstall")) return Uninstall(Service, silent);
  const char* marker = getenv(kServiceNameVariable);
  bool detached = marker && Service.Name() == marker;
  return RunService(Service, detached);
}

namespace {

// A handle of the service control layer, closed when it goes.
struct ScHandleCloser {
  void operator()(ScHandle* h) const { CloseServiceHandle(h); }
};
using ScOwned = std::unique_ptr<ScHandle, ScHandleCloser>;

// What a refused second instance is told: whose run lock it met, and how to
// run an instance beside it. The holder's program is named where /proc lets
// this process read it.
std::string AlreadyRunningText(const ServiceInstance& Instance) {
  // LockHolder returns 0 when the holder is unknown, which gives the "another process" wording.
  std::string text = SysErrorMessage(ERROR_SERVICE_ALREADY_RUNNING) + " Its run lock " + Instance.LockPath() +
                     " is held by ";
  if (const long pid = Instance.LockHolder(); pid > 0) {
    text += "process " + std::to_string(pid);
    char exe[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink does not add a terminator, so the string is built from the returned length, and one
    // byte is reserved.
    const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
    if (n > 0) text += " (" + std::string(exe, static_cast<size_t>(n)) + ")";
  } else {
    text += "another process";
  }
  return text +
         ". One instance runs per service database; a second one (other ports, another program folder) needs "
         "its own: VXMAIL_SCM_DIR=<folder> VxMailServers.";
}

// Reads the last error left by the failed call and returns 1 as the process exit code.
int ReportSwitchFailure(const TService& Service, const char* verb) {
  std::string text = SysErrorMessage(GetLastError());
  fprintf(stderr, "Service \"%s\" failed to %s with error: \"%s\"\n", Service.Name().c_str(), verb, text.c_str());
  return 1;
}

}  // namespace

int TServiceApplication::Install(TService& Service, bool Silent) {
  ScOwned manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return ReportSwitchFailure(Service, "install");
  // Registers the resolved executable path, which meets CreateServiceA's requirement for an
  // absolute path.
  ScOwned service(CreateServiceA(manager.get(), Service.Name().c_str(), Service.DisplayName.c_str(),
                                 SERVICE_ALL_ACCESS, Service.ServiceType, Service.StartType, Service.ErrorSeverity,
                                 ProgramPath().c_str()));
  if (!service) return ReportSwitchFailure(Service, "install");
  if (!Silent) printf("Service installed successfully\n");
  return 0;
}

int TServiceApplication::Uninstall(TService& Service, bool Silent) {
  ScOwned manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return ReportSwitchFailure(Service, "uninstall");
  ScOwned service(OpenServiceA(manager.get(), Service.Name().c_str(), SERVICE_ALL_ACCESS));
  // DeleteService runs only when the open succeeded; either failure reports the last error.
  if (!service || !DeleteService(service.get())) return ReportSwitchFailure(Service, "uninstall");
  if (!Silent) printf("Service uninstalled successfully\n");
  return 0;
}

int TServiceApplication::RunService(TService& Service, bool Detached) {
  if (Detached) {
    // Started by the control layer: own session, no terminal, program folder.
    setsid();
    UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    // dup2 copies do not inherit O_CLOEXEC, so descriptors 0 to 2 stay on /dev/null while the
    // original is closed by UniqueFd.
    if (null)
      for (int fd = 0; fd <= 2; ++fd) dup2(null.Get(), fd);
    static_cast<void>(chdir(ProgramFolder().c_str()));
  }
  ServiceInstance instance(DatabaseFolder(), Service.Name());
  ServiceInstance* held = nullptr;
  // The lock is taken before the ready signal, so a waiting starter finds either the byte or the
  // lock.
  if (instance.Acquire()) {
    held = &instance;
    ReportServiceReady();
  } else if (GetLastError() == ERROR_SERVICE_ALREADY_RUNNING || Detached) {
    std::string text = GetLastError() == ERROR_SERVICE_ALREADY_RUNNING ? AlreadyRunningText(instance)
                                                                        : SysErrorMessage(GetLastError());
    ReportEvent(Service.Name(), EventType::Error, "Service failed on start: " + text);
    if (!Detached) fprintf(stderr, "Service \"%s\": %s\n", Service.Name().c_str(), text.c_str());
    return 1;
  } else {
    // A foreground run without a usable service database still runs; the
    // console just cannot see it.
    fprintf(stderr, "Service \"%s\": no service database (%s); running unregistered\n", Service.Name().c_str(),
            SysErrorMessage(GetLastError()).c_str());
  }
  // When held is null, SetStatus never writes a status file.
  ServiceRun run(Service, Detached, held);
  return run.Execute();
}

}  // namespace plat
