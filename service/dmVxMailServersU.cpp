#include "dmVxMailServersU.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "IniFile.h"
#include "ProgramPath.h"
#include "Streams.h"
#include "SysError.h"
#include "TextTrim.h"
#include "VxMailComponents.h"
#include "VxMailTexts.h"
#include "qvImap4FileHandler.h"
#include "qvImap4Server.h"
#include "qvLogger.h"
#include "qvMailBoxFiles.h"
#include "qvMailServerLimits.h"
#include "qvMailStoreUtils.h"
#include "qvPop3FileHandler.h"
#include "qvPop3Server.h"
#include "qvRelayQueue.h"
#include "qvSmtpFileHandler.h"
#include "qvSmtpServer.h"

int StrToInt(const std::string& Text) {
  int v;
  if (!TryStrToInt(Text, v)) throw EConvertError("'" + Text + "' is not a valid integer value");
  return v;
}

TdmVxMailServers::TdmVxMailServers() : TdmVxMailServers(plat::ProgramFolder(), plat::ProgramPath()) {}

namespace {

// A start failure names the server and the port it could not listen on.
void StartListening(IHostedServer& AServer, const char* AName) {
  try {
    AServer.Start();
  } catch (const std::exception& e) {
    throw Exception(std::string(AName) + " port " + std::to_string(AServer.Port()) + ": " + e.what());
  }
}

// The relay's wake-up, posted to the module's window.
constexpr uint32_t kWakeRelayMessage = plat::WM_USER + 1;

}  // namespace

TdmVxMailServers::TdmVxMailServers(std::string ProgramFolder, std::string ProgramPath)
    : TdmVxMailServersSettings(std::move(ProgramFolder), std::move(ProgramPath)),
      qvSmtpRelay1(std::make_unique<TqvSmtpRelay>()),
      qvSmtpServer1(std::make_unique<THostedCommandServer<TqvSmtpServer>>(vxservice::MakeSmtpServer())),
      qvSmtpFileHandler1(
          std::make_unique<THostedSmtpStore<TqvSmtpFileHandler>>(std::make_unique<TqvSmtpFileHandler>())),
      qvPop3FileHandler1(
          std::make_unique<THostedMailStore<TqvPop3FileHandler>>(std::make_unique<TqvPop3FileHandler>())),
      qvPop3Server1(std::make_unique<THostedCommandServer<TqvPop3Server>>(vxservice::MakePop3Server())),
      qvImap4Server1(std::make_unique<THostedCommandServer<TqvImap4Server>>(vxservice::MakeImap4Server())),
      qvImap4FileHandler1(std::make_unique<THostedMailStore<TqvImap4FileHandler>>(vxservice::MakeImap4FileHandler())),
      Timer1(this) {
  // The stores write their methods into their servers' delivery events.
  auto& smtp = static_cast<THostedCommandServer<TqvSmtpServer>&>(*qvSmtpServer1);
  static_cast<THostedSmtpStore<TqvSmtpFileHandler>&>(*qvSmtpFileHandler1).Store->SetServer(smtp.Server.get());
  auto& pop3 = static_cast<THostedCommandServer<TqvPop3Server>&>(*qvPop3Server1);
  static_cast<THostedMailStore<TqvPop3FileHandler>&>(*qvPop3FileHandler1).Store->SetServer(pop3.Server.get());
  auto& imap = static_cast<THostedCommandServer<TqvImap4Server>&>(*qvImap4Server1);
  TqvImap4FileHandler& imapStore = *static_cast<THostedMailStore<TqvImap4FileHandler>&>(*qvImap4FileHandler1).Store;
  imapStore.SetServer(imap.Server.get());
  // IMAP APPEND and COPY name their files from the counter SMTP uses.
  TqvSmtpFileHandler& smtpStore = *static_cast<THostedSmtpStore<TqvSmtpFileHandler>&>(*qvSmtpFileHandler1).Store;
  imapStore.OnNewMessageNumber = [&smtpStore](TObject*, int& ANumber) { ANumber = smtpStore.NewMessageNumber(); };
  SetUpServiceRelay(*qvSmtpRelay1,
                    [](const TObject* ASender, const std::string& AText) { LogMessage(ASender, 2, AText); });
  // The pass's own lines name the timer; its slots' relays take
  // qvSmtpRelay1's settings and events at each pass.
  FPass = std::make_unique<TqvRelayPass>(
      *qvSmtpRelay1, &Timer1, RelayPassTexts(),
      [](const TObject* ASender, int ALevel, const std::string& AText, const std::exception* AError) {
        if (AError)
          LogException(ASender, ALevel, AText, AError);
        else
          LogMessage(ASender, ALevel, AText);
      });
  Timer1.SetName("Timer1");
  Timer1.SetEnabled(false);
  Timer1.SetInterval(5000);
  Timer1.OnTimer = [this](TObject* Sender) { Timer1Timer(Sender); };
  FWakeWindow = std::make_unique<plat::TMessageWindow>([this](plat::TMessage& AMessage) {
    if (AMessage.Msg == kWakeRelayMessage) RelayWoken();
  });
  BindComponents();
}

TdmVxMailServers::~TdmVxMailServers() {
  Timer1.SetEnabled(false);
  // The slots' threads end before the relays they drive.
  FPass.reset();
  // No worker may reach a store that is already gone.
  for (IHostedServer* server : {qvImap4Server1.get(), qvPop3Server1.get(), qvSmtpServer1.get()}) {
    try {
      if (server) server->Stop();
    } catch (...) {
    }
  }
}

void TdmVxMailServers::BindComponents() {
  for (IHostedServer* server : {qvSmtpServer1.get(), qvPop3Server1.get(), qvImap4Server1.get()}) {
    server->OnStart = [this](TObject* Sender) { ServerStart(Sender); };
    server->OnStop = [this](TObject* Sender) { ServerStop(Sender); };
    if (auto* logging = dynamic_cast<ILoggingSlot*>(server)) logging->Bind(*this);
  }
  for (IHostedMailStore* store : {static_cast<IHostedMailStore*>(qvSmtpFileHandler1.get()), qvPop3FileHandler1.get(),
                                  qvImap4FileHandler1.get()})
    store->OnStoreError = [this](TObject* Sender, const std::exception& E) { ServerError(Sender, E); };
  qvSmtpFileHandler1->OnReserveCounter = [this](TObject*, int ALimit) { ReserveCounter(ALimit); };
  // A queued pair goes out at once, not at the next tick.
  qvSmtpFileHandler1->OnRelayQueued = [this](TObject*) { WakeRelay(); };
}

void TdmVxMailServers::WakeRelay() {
  if (FWakePending.exchange(true)) return;
  if (!plat::PostMessage(FWakeWindow->Handle(), kWakeRelayMessage, 0, 0)) FWakePending = false;
}

void TdmVxMailServers::RelayWoken() {
  FWakePending = false;
  // A wait inside a pass dispatches messages: the pass in hand runs again
  // when it is done, never inside itself.
  if (FInPass) {
    FWakeAgain = true;
    return;
  }
  // An interval of 0 or less: no pass at all, the queue waits.
  if (Timer1.Enabled() && Timer1.Interval() > 0) Timer1Timer(&Timer1);
}

void TdmVxMailServers::ApplySettings() {
  Timer1.SetInterval(StrToInt(RelayInterval));
  qvSmtpRelay1->SetDnsServer(DnsServer);
  std::vector<int>& waits = FPass->RetryWaitSeconds;
  if (!ParseRetryWaits(RetryWaits, waits)) (void)ParseRetryWaits(kDefaultRetryWaits, waits);
  int giveUp = 0;
  FPass->GiveUpSeconds = TryStrToInt(GiveUpAge, giveUp) && giveUp >= 0 ? giveUp : kDefaultGiveUpAge;
  qvSmtpServer1->SetPort(StrToInt(SmtpPort));
  qvSmtpServer1->SetUserAccounts(*UserAccounts);
  qvSmtpFileHandler1->SetMailBoxDir(MailboxFolder());
  qvSmtpFileHandler1->SetRelayDir(RelayFolder());
  qvPop3Server1->SetPort(StrToInt(Pop3Port));
  qvPop3Server1->SetUserAccounts(*UserAccounts);
  qvPop3FileHandler1->SetMailBoxDir(MailboxFolder());
  qvImap4Server1->SetPort(StrToInt(ImapPort));
  qvImap4Server1->SetUserAccounts(*UserAccounts);
  qvImap4FileHandler1->SetMailBoxDir(MailboxFolder());
}

// The mailbox folder text with "smtp.dat" put straight after it: by default
// "MailBoxsmtp.dat" beside the mailbox folder, inside it when it ends in "/".
std::string TdmVxMailServers::GetCounterFile() const { return MailboxFolder() + "smtp.dat"; }

void TdmVxMailServers::LoadCounter() {
  plat::TIniFile ini(GetCounterFile());
  const int counter = ini.ReadInteger("SMTP", "Counter", 1);
  qvSmtpFileHandler1->SetCounter(counter);
  FCounterKept = counter;
  FBlockKept = true;
}

void TdmVxMailServers::SaveCounter() {
  try {
    WriteCounter(qvSmtpFileHandler1->Counter());
  } catch (const std::exception& e) {
    // A full disk, say: the file still holds the end of the last block
    // reserved, above every number used, and a start goes on after it.
    if (!FBlockKept) throw;
    LogException(nullptr, 2, vxtext::kCounterKeptBlock + std::to_string(FCounterKept), &e);
  }
}

void TdmVxMailServers::ReserveCounter(int ALimit) {
  try {
    WriteCounter(ALimit);
  } catch (...) {
    FBlockKept = false;
    throw;
  }
  FCounterKept = ALimit;
  FBlockKept = true;
}

void TdmVxMailServers::WriteCounter(int AValue) {
  std::string file = GetCounterFile();
  if (!plat::DirectoryExists(plat::ExtractFilePath(file))) return;
  plat::TIniFile ini(file);
  ini.WriteInteger("SMTP", "Counter", AValue);
  // A temporary file, flushed and renamed over the old one.
  ini.UpdateFile();
}

void TdmVxMailServers::StartServers() {
  LoadSettings();
  // Defaults in place of settings that exist but cannot be read would run
  // without the accounts: no start.
  if (!SettingsError().empty()) throw Exception(SettingsError());
  // Nor without accounts the file names, or with a server's section gone.
  if (!SettingsProblem().empty()) throw Exception(SettingsProblem());
  ApplySettings();
  LoadCounter();
  // Every file and folder the service makes is its own alone.
  ::umask(077);
  for (const std::string& dir :
       {qvSmtpFileHandler1->MailBoxDir(), qvSmtpFileHandler1->RelayDir(), BadFolder()}) {
    // A folder that cannot be made shows up when a store writes into it.
    if (dir.empty()) continue;
    try {
      (void)OpenStoreFolder(dir, true);
    } catch (const std::exception&) {
    }
  }
  RemoveStagedLeftovers();
  RaiseDescriptorLimit();
  try {
    StartListening(*qvSmtpServer1, "SMTP");
    StartListening(*qvPop3Server1, "POP3");
    StartListening(*qvImap4Server1, "IMAP4");
  } catch (...) {
    // Leave nothing listening behind a failed start.
    StopStarted(true);
    throw;
  }
  FPass->Resume();
  FServing = true;
  Timer1.SetEnabled(true);
}

void TdmVxMailServers::RemoveStagedLeftovers() {
  int removed = 0;
  auto clean = [&removed](const TqvStoreFolder& AFolder) {
    try {
      removed += ::RemoveStagedLeftovers(AFolder);
    } catch (const std::exception&) {
      // An unreadable folder keeps its leftovers; the stores report it when used.
    }
  };
  // The folders below AFolder at level ALevel (accounts are level 0) and,
  // as deep as IMAP4 mailboxes go, theirs; a folder that is a link is passed
  // over, never followed. One that cannot be opened or listed is skipped.
  std::function<void(const TqvStoreFolder&, int)> cleanBelow = [&](const TqvStoreFolder& AFolder, int ALevel) {
    for (const std::string& name : ListAccountFolders(AFolder)) {
      try {
        const TqvStoreFolder child = OpenAccountFolder(AFolder, name, false);
        clean(child);
        if (ALevel < qvMaxMailBoxLevels) cleanBelow(child, ALevel + 1);
      } catch (const std::exception&) {
      }
    }
  };
  // Each configured folder on its own: one that cannot be opened or listed
  // keeps its leftovers, and the others still lose theirs.
  auto sweep = [](const std::string& APath, const std::function<void(const TqvStoreFolder&)>& AClean) {
    if (APath.empty()) return;
    try {
      if (const TqvStoreFolder folder = OpenStoreFolder(APath, false)) AClean(folder);
    } catch (const std::exception&) {
    }
  };
  sweep(qvSmtpFileHandler1->MailBoxDir(), [&](const TqvStoreFolder& AMailBox) { cleanBelow(AMailBox, 0); });
  // The relay queue, and the bad-mail folder that failed pairs are copied
  // into through temporary names as well.
  removed += TqvRelayQueue(qvSmtpFileHandler1->RelayDir(), BadFolder()).SweepLeftovers();
  LogMessage(nullptr, 2, vxtext::kTempFilesRemoved + std::to_string(removed));
}

void TdmVxMailServers::RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t old = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  LogMessage(nullptr, 2, vxtext::kDescriptorLimit + text(old) + " -> " + text(limit.rlim_cur));
}

void TdmVxMailServers::StopStarted(bool CounterLoaded) {
  FServing = false;
  Timer1.SetEnabled(false);
  for (IHostedServer* server : {qvImap4Server1.get(), qvPop3Server1.get(), qvSmtpServer1.get()}) {
    try {
      server->Stop();
    } catch (...) {
      // Stopping the others matters more than this one's error.
    }
  }
  if (CounterLoaded) {
    try {
      SaveCounter();
    } catch (...) {
    }
  }
}

void TdmVxMailServers::StopServers() {
  FServing = false;
  Timer1.SetEnabled(false);
  // A pass waiting on a peer ends now; its pair stays queued. A message on
  // its way is let finish, its end's reply awaited up to the relay's stop
  // limit: the receiver keeps what it got, and a copy sent again after the
  // restart would be a second one.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(qvRelayStopLimitMs);
  FPass->RequestStop();
  qvImap4Server1->Stop();
  // The IMAP store's change logs go into "messages.dat" while nothing runs.
  static_cast<THostedMailStore<TqvImap4FileHandler>&>(*qvImap4FileHandler1).Store->FlushMailBoxes();
  qvPop3Server1->Stop();
  qvSmtpServer1->Stop();
  {
    std::unique_lock lock(FPassLock);
    if (!FPassEnded.wait_until(lock, limit, [this] { return !FInPass; })) FPass->Interrupt();
  }
  SaveCounter();
}

void TdmVxMailServers::ServerAcceptConnection(TObject* Sender, const std::string& PeerIP) {
  LogMessage(Sender, 2, vxtext::kAcceptConnection + PeerIP);
}

void TdmVxMailServers::ServerCloseConnection(TObject* Sender, const std::string& PeerIP) {
  LogMessage(Sender, 2, vxtext::kCloseConnection + PeerIP);
}

void TdmVxMailServers::ServerReceiveCommand(TObject* Sender, const TqvTcpCommandParams& Params) {
  ServerReceiveCommand(Sender, MaskedCommand(Params), MaskedParams(Params));
}

void TdmVxMailServers::ServerReceiveCommand(TObject* Sender, const std::string& Command, const std::string& Params) {
  LogMessage(Sender, 2, vxtext::kReceiveCommand + EscapeLogText(Command) + " " + EscapeLogText(Params));
}

void TdmVxMailServers::ServerSendResponse(TObject* Sender, const std::string& Command, const std::string& Response) {
  LogMessage(Sender, 2, vxtext::kSendResponse + EscapeLogText(MaskedResponse(Command, Response)));
}

void TdmVxMailServers::ServerLoginFailure(TObject* Sender, const std::string& PeerIP, const std::string& Command,
                                          const std::string& UserName) {
  LogMessage(Sender, 2,
             vxtext::kLoginFailure + PeerIP + " " + EscapeLogText(Command) + " " + EscapeLogText(UserName));
}

void TdmVxMailServers::ServerError(TObject* Sender, const std::exception& E) {
  LogException(Sender, 2, vxtext::kServerError, &E);
}

void TdmVxMailServers::ServerStart(TObject* Sender) { LogMessage(Sender, 2, vxtext::kServerStart); }

void TdmVxMailServers::ServerStop(TObject* Sender) { LogMessage(Sender, 2, vxtext::kServerStop); }
