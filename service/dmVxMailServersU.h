// The service's data module: owns the servers, their file stores, the relay
// and the relay timer, applies the settings to them, and starts and stops
// them. StartServers/StopServers run on the service thread; Timer1 fires on
// the thread that created the module (the main thread, whose message loop
// runs for the service's life). The logging handlers may run on any thread.
// StartServers raises when a step fails, having stopped what it started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HostedComponents.h"
#include "HostedServers.h"
#include "MessageLoop.h"
#include "StringList.h"
#include "dmVxMailServersSettingsU.h"
#include "qvRelayPass.h"
#include "qvSmtpRelay.h"

class TdmVxMailServers : public TdmVxMailServersSettings, public IServerLog {
 public:
  TdmVxMailServers();
  TdmVxMailServers(std::string ProgramFolder, std::string ProgramPath);
  ~TdmVxMailServers() override;

  // Components, in creation order.
  std::unique_ptr<TqvSmtpRelay> qvSmtpRelay1;
  std::unique_ptr<IHostedServer> qvSmtpServer1;
  std::unique_ptr<IHostedSmtpStore> qvSmtpFileHandler1;
  std::unique_ptr<IHostedMailStore> qvPop3FileHandler1;
  std::unique_ptr<IHostedServer> qvPop3Server1;
  std::unique_ptr<IHostedServer> qvImap4Server1;
  std::unique_ptr<IHostedMailStore> qvImap4FileHandler1;
  plat::TTimer Timer1;

  // Ties the components' events to the handlers below (again after a slot
  // was replaced).
  void BindComponents();

  void ApplySettings();
  std::string GetCounterFile() const;
  void LoadCounter();
  // Writes the current counter. When the file cannot be written but holds
  // the end of the block in use (every reservation since the load was
  // written), it logs that it keeps that number and returns; else raises.
  void SaveCounter();
  // Writes ALimit as the counter, durably, ahead of the numbers up to it
  // (the store's OnReserveCounter); nothing when the counter file's folder
  // does not exist, raises when the file cannot be written.
  void ReserveCounter(int ALimit);
  void StartServers();
  void StopServers();
  // True from a successful StartServers until StopServers begins.
  bool Serving() const { return FServing; }

  // One relay queue pass (TqvRelayPass::Run) over the module's queue, unless
  // one runs already; the timer is off meanwhile and on again after it
  // while the service runs.
  void Timer1Timer(TObject* Sender);
  // Any thread: a pass runs soon on the module's thread, if the timer is on
  // (its interval stays the longest wait). Wake-ups while one waits to be
  // handled are one; those during a pass make one more pass after it.
  void WakeRelay();

  // The relay pass: its waits, give-up age, slots and linger are set here
  // (ApplySettings sets the first two from the settings).
  [[nodiscard]] TqvRelayPass& RelayPass() { return *FPass; }

  // Logging handlers; the three servers share one per event.
  void ServerAcceptConnection(TObject* Sender, const std::string& PeerIP) override;
  void ServerCloseConnection(TObject* Sender, const std::string& PeerIP) override;
  // Secrets (PASS, every AUTH step after the mechanism, what follows an
  // unknown command word) are written as "***"; control bytes from the
  // client as "\xHH".
  void ServerReceiveCommand(TObject* Sender, const TqvTcpCommandParams& Params) override;
  void ServerReceiveCommand(TObject* Sender, const std::string& Command, const std::string& Params);
  // A reply that echoes an unknown command shows it masked as in its command line.
  void ServerSendResponse(TObject* Sender, const std::string& Command, const std::string& Response) override;
  // One line per failed login: the client's address, the command, the name
  // it gave (what fail2ban and an administrator look for).
  void ServerLoginFailure(TObject* Sender, const std::string& PeerIP, const std::string& Command,
                          const std::string& UserName) override;
  void ServerError(TObject* Sender, const std::exception& E) override;
  void ServerStart(TObject* Sender);
  void ServerStop(TObject* Sender);

 private:
  void StopStarted(bool CounterLoaded);
  void WriteCounter(int AValue);
  // What the counter file holds as far as this run wrote or read it, and
  // whether every number drawn is at or below it (no reservation failed
  // since). Reservations come from the SMTP store's workers.
  std::atomic<int> FCounterKept{0};
  std::atomic<bool> FBlockKept{false};
  // Before the servers listen: removes what a crash left of the stores'
  // temporary files (account folders, relay queue) and logs how many.
  void RemoveStagedLeftovers();
  // Slow clients hold descriptors: the soft limit goes up to the hard one.
  void RaiseDescriptorLimit();
  std::unique_ptr<TqvRelayPass> FPass;
  // The wake-up: a message to a window of the module's thread.
  void RelayWoken();
  std::unique_ptr<plat::TMessageWindow> FWakeWindow;
  std::atomic<bool> FWakePending{false};
  std::atomic<bool> FInPass{false};
  // The end of a pass, for a stop that waits for it.
  std::mutex FPassLock;
  std::condition_variable FPassEnded;
  bool FWakeAgain = false;
  std::atomic<bool> FServing{false};
};

// The relay pass's log texts.
[[nodiscard]] const TqvRelayPassTexts& RelayPassTexts();
// The service's relay: its name and switches (kept sessions, cached
// look-ups, unreachable domains deferred for the pass), and its commands,
// replies and failed exchangers worded into ALog's lines.
void SetUpServiceRelay(TqvSmtpRelay& ARelay,
                       std::function<void(const TObject* ASender, const std::string& AText)> ALog);

// Strict decimal text to int; raises EConvertError for anything else.
int StrToInt(const std::string& Text);
