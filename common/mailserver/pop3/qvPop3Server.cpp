// Sessions, state and login of the POP3 server; the transaction commands are
// in qvPop3Commands.cpp.
#include "qvPop3Server.h"

#include <bit>
#include <optional>

#include "AsciiText.h"
#include "Streams.h"
#include "NtlmPackage.h"
#include "qvCryptHash.h"
#include "qvEncoder.h"
#include "qvHostResolver.h"
#include "qvMailUtils.h"
#include "qvPop3Replies.h"
#include "TextTrim.h"
#include "qvSspi.h"
#include "qvSspiAuth.h"

using namespace pop3reply;
using plat::Trim;
using pop3text::Words;

namespace {

// Gives the state's name for the wrong-state reply; the empty string is returned only for a value
// outside the three enumerators.
const char* StateName(TqvPop3State AState) {
  switch (AState) {
    case psAuthorization: return "AUTHORIZATION";
    case psTransaction: return "TRANSACTION";
    case psUpdate: return "UPDATE";
  }
  return "";
}

// An unchecked downcast, used where the connection is already known to be a POP3 one;
// DoAcceptConnection and DoCloseConnection test with dynamic_cast instead.
TqvPop3CommandConnection* Pop3(TqvCommandConnection* AConnection) {
  return static_cast<TqvPop3CommandConnection*>(AConnection);
}

}  // namespace

// --- connection

TqvPop3CommandConnection::TqvPop3CommandConnection() : FMailBox(std::make_unique<TqvPop3MessageList>()) {}
TqvPop3CommandConnection::~TqvPop3CommandConnection() = default;

// --- server

TqvPop3Server::TqvPop3Server(TComponent* AOwner)
    : TqvMailCommandServer(AOwner, SaslFlag(ssUseCramMD5) | SaslFlag(ssUseNTLM)),
      FHelpText(std::make_unique<TStringList>()) {
  SetPort(110);
  SetServerName("Quorvin Mail Kit - Ostra Edition POP3 service");
  SetAnswersBlankLines(true);
  // The first help line carries the "Valid commands:" prefix, and each later line holds one
  // command name.
  for (const char* line : {"Valid commands: USER", "PASS", "APOP", "AUTH", "QUIT", "NOOP", "HELP", "STAT", "RETR",
                           "TOP", "DELE", "RSET", "LIST", "UIDL", "STLS"})
    FHelpText->Add(line);
}

// Stop runs in the body, before any member such as the help text is destroyed.
TqvPop3Server::~TqvPop3Server() { Stop(); }


// A new stamp for each accepted connection; it is both shown in the greeting and hashed by APOP.
std::string TqvPop3Server::GenerateTimeStamp() { return GenerateMessageId(GetHostName()); }
// Feeds start.Challenge in CmdAuth, so each AUTH exchange asks for its own challenge.
std::string TqvPop3Server::GenerateChallenge() { return GenerateTalmerixoMessageId(GetHostName()); }

TqvUserConnectionPtr TqvPop3Server::CreateDefaultConnection() { return std::make_shared<TqvPop3CommandConnection>(); }

namespace {

// Each mask names exactly one state, which RefuseCommand relies on when it turns a mask back into
// a state name.
constexpr TqvCommandStates kAuthorization = CommandState(psAuthorization);
constexpr TqvCommandStates kTransaction = CommandState(psTransaction);

}  // namespace

// In registration order.
constexpr TqvPop3Server::TCommandEntry TqvPop3Server::kCommands[] = {
    {"USER", &TqvPop3Server::CmdUser, kAuthorization, cfNeedsTls | cfSecretAfterFirstWord},
    {"PASS", &TqvPop3Server::CmdPass, kAuthorization, cfNeedsTls | cfSecretParams},
    {"APOP", &TqvPop3Server::CmdApop, kAuthorization, cfNeedsTls | cfSecretAfterFirstWord},
    {"AUTH", &TqvPop3Server::CmdAuth, kAuthorization, cfNeedsTls | cfSecretAfterFirstWord | cfSecretAnswers},
    {"NOOP", &TqvPop3Server::CmdNoop, kTransaction, cfNeedsTls},
    {"QUIT", &TqvPop3Server::CmdQuit, kqvAnyCommandState, 0},
    {"RSET", &TqvPop3Server::CmdRset, kTransaction, cfNeedsTls},
    {"STAT", &TqvPop3Server::CmdStat, kTransaction, cfNeedsTls},
    {"RETR", &TqvPop3Server::CmdRetr, kTransaction, cfNeedsTls},
    {"TOP", &TqvPop3Server::CmdTop, kTransaction, cfNeedsTls},
    {"DELE", &TqvPop3Server::CmdDele, kTransaction, cfNeedsTls},
    {"LIST", &TqvPop3Server::CmdList, kTransaction, cfNeedsTls},
    {"UIDL", &TqvPop3Server::CmdUidl, kTransaction, cfNeedsTls},
    {"STLS", &TqvPop3Server::CmdStls, kqvAnyCommandState, 0},
    {"HELP", &TqvPop3Server::CmdHelp, kqvAnyCommandState, 0},
};
const TqvCommandMasks TqvPop3Server::kCommandMasks(kCommands);

void TqvPop3Server::AddCommands() { AddCommandTable(this, kCommands); }

// Only stExplicitRequire holds commands back until STLS; under any other UseTLS value every
// command may run in the clear.
bool TqvPop3Server::MustSwitchToTlsFirst(TqvCommandConnection* AConnection) {
  return UseTLS == stExplicitRequire && !IsConnectionSecured(Pop3(AConnection));
}

void TqvPop3Server::RefuseCommand(TqvCommandConnection*, TqvTcpCommandParams* AParams, TqvCommandRefusal AWhy,
                                  TqvCommandStates AStates) {
  if (AWhy == TqvCommandRefusal::NeedsTls) throw EqvPop3ServerError(AParams->Command, kMustStls);
  // Each command of the table has the one state it needs.
  const auto state = static_cast<TqvPop3State>(std::countr_zero(AStates));
  throw EqvPop3ServerError(AParams->Command, std::string(kWrongStatePrefix) + StateName(state) + kWrongStateSuffix);
}

// An unknown verb gets a nameless handler that throws, so it goes through the same error path as a
// failing command and is answered "-ERR Invalid command".
std::unique_ptr<TqvTcpCommandInfo> TqvPop3Server::CreateUnknownCommandInfo(TqvTcpCommandParams*) {
  return std::make_unique<TqvTcpCommandFunc>("", [](TqvCommandConnection*, TqvTcpCommandParams* p) {
    throw EqvPop3ServerError(p->Command, kInvalidCommand);
  });
}

void TqvPop3Server::DoCommandError(TqvCommandConnection* AConnection, TqvTcpCommandParams* AParams,
                                   const std::exception& E) {
  // A store's failure (a maildrop or message it cannot read) is named, its
  // paths left out; anything else has the fixed text.
  const bool store = dynamic_cast<const EOSError*>(&E) || dynamic_cast<const EStreamError*>(&E);
  // AParams can be null when the error arose outside a command, and the reply then names no
  // command. Any error other than an OS or stream error gets the fixed "-ERR access denied " text,
  // so its message never reaches the client.
  SendResponse(AConnection, AParams ? AParams->Command : std::string(),
               store ? "-ERR " + Trim(ReplyTextWithoutPaths(E.what())) : std::string(kAccessDenied));
}

void TqvPop3Server::DoAcceptConnection(TqvUserConnection* AConnection, bool& Handled) {
  // The base runs first and may set Handled, but the stamp below is still made, so APOP has one
  // even then.
  TqvTcpCommandServer::DoAcceptConnection(AConnection, Handled);
  auto* c = dynamic_cast<TqvPop3CommandConnection*>(AConnection);
  if (!c) return;
  c->FTimeStamp = GenerateTimeStamp();
  if (Handled) return;
  std::string greeting = "+OK " + ServerName() + " ready";
  // In SASL-only mode the greeting carries no stamp, since APOP is refused there anyway.
  if (FUseAuth != pmUseSASL) greeting += " " + c->FTimeStamp;
  SendResponse(c, "", greeting);
}

void TqvPop3Server::DoCloseConnection(TqvUserConnection* AConnection) {
  if (auto* c = dynamic_cast<TqvPop3CommandConnection*>(AConnection)) {
    // SetState rather than ResetConnection, so that the maildrop lock is released and
    // OnStateChanged fires for a session that was in TRANSACTION.
    try {
      // A dropped session never reaches UPDATE: its marks are forgotten.
      SetState(c, psAuthorization, "");
    } catch (const std::exception& e) {
      // The error is reported and not rethrown, so the base close below always runs.
      DoServerError(AConnection, e);
    }
  }
  TqvTcpCommandServer::DoCloseConnection(AConnection);
}

// --- events

void TqvPop3Server::DoCreateUserAccount(TqvPop3CommandConnection* AConnection, const std::string& AUserName,
                                        std::unique_ptr<TqvMailUserAccountItem>& Account) {
  // Each Do* wrapper fires its event only when one is assigned; with none, its out-parameters keep
  // the caller's values.
  if (OnCreateUserAccount) OnCreateUserAccount(this, AConnection, AUserName, Account);
}
void TqvPop3Server::DoAuthenticate(TqvPop3CommandConnection* AConnection, TqvMailUserAccountItem*& Account,
                                   const std::string& AUserName, bool& IsAuthorized, bool& Handled) {
  if (OnAuthenticate) OnAuthenticate(this, AConnection, Account, AUserName, IsAuthorized, Handled);
}
void TqvPop3Server::DoMailBoxInfo(TqvPop3CommandConnection* AConnection, TqvPop3MessageList& AMailBox) {
  if (OnMailBoxInfo) OnMailBoxInfo(this, AConnection, AMailBox);
}
void TqvPop3Server::DoRetrieve(TqvPop3CommandConnection* AConnection, int AMessageNo, TStrings& AMessage,
                               bool& Success) {
  if (OnRetrieve) OnRetrieve(this, AConnection, AMessageNo, AMessage, Success);
}
void TqvPop3Server::DoOpenMessage(TqvPop3CommandConnection* AConnection, int AMessageNo,
                                  std::unique_ptr<TStream>& AStream, bool& Success) {
  if (OnOpenMessage) OnOpenMessage(this, AConnection, AMessageNo, AStream, Success);
}
void TqvPop3Server::DoDelete(TqvPop3CommandConnection* AConnection, int AMessageNo, bool& ACanDelete) {
  if (OnDelete) OnDelete(this, AConnection, AMessageNo, ACanDelete);
}
void TqvPop3Server::DoStateChanged(TqvPop3CommandConnection* AConnection) {
  if (OnStateChanged) OnStateChanged(this, AConnection);
}
void TqvPop3Server::DoReset(TqvPop3CommandConnection* AConnection) {
  if (OnReset) OnReset(this, AConnection);
}

// --- TLS

bool TqvPop3Server::IsConnectionSecured(TqvPop3CommandConnection* AConnection) { return IsTlsConnection(AConnection); }
void TqvPop3Server::BeginTlsSwitch(TqvPop3CommandConnection* AConnection) { StartTls(AConnection); }

// --- checks, state, reset

void TqvPop3Server::SetState(TqvPop3CommandConnection* AConnection, TqvPop3State AState,
                             const std::string& ACommand) {
  // Work that OnStateChanged leaves is moved out under the lock and run only after the lock is
  // released. The exchange empties the connection's list, so each item runs once; if an item
  // throws, the items after it are skipped.
  std::vector<std::function<void()>> after;
  try {
    const auto lock = ServerLock();
    ChangeState(AConnection, AState, ACommand);
    after = std::exchange(AConnection->FAfterStateChange, {});
  } catch (...) {
    // On failure the queued work is dropped, so a later successful state change cannot run it.
    AConnection->FAfterStateChange.clear();
    throw;
  }
  for (const auto& work : after) work();
}

void TqvPop3Server::ChangeState(TqvPop3CommandConnection* AConnection, TqvPop3State AState,
                                const std::string& ACommand) {
  // A change to the current state does nothing, so it fires no event and runs no lock test;
  // closing a connection that is already in AUTHORIZATION is one such case.
  if (AConnection->FState.load() == AState) return;
  if (AState == psTransaction) {
    // Only listed connections count: a closed one has left the list.
    const int count = GetConnectionCount();
    for (int i = 0; i < count; ++i) {
      const TqvUserConnectionPtr other = GetConnection(i);
      auto* p = dynamic_cast<TqvPop3CommandConnection*>(other.get());
      // The user name is the account's own spelling, the name of its
      // maildrop folder: two accounts whose names differ in case only are
      // two maildrops.
      if (p && p != AConnection && p->FState.load() == psTransaction && p->FLockedUser == AConnection->FUserName)
        throw EqvPop3ServerError(ACommand, kMaildropLocked, true);
    }
    AConnection->FLockedUser = AConnection->FUserName;
  } else {
    // Leaving TRANSACTION, for UPDATE as well as AUTHORIZATION, frees the maildrop for other
    // sessions.
    AConnection->FLockedUser.clear();
  }
  // The state is stored before the event fires, so a handler reads the new state through State().
  AConnection->FState = AState;
  DoStateChanged(AConnection);
}

// Sets AUTHORIZATION directly rather than through ChangeState, so no OnStateChanged fires and no
// queued work runs. The per-connection fields below are cleared outside the lock.
void TqvPop3Server::ResetConnection(TqvPop3CommandConnection* AConnection) {
  {
    const auto lock = ServerLock();
    AConnection->FState = psAuthorization;
    AConnection->FLockedUser.clear();
  }
  AConnection->FUserName.clear();
  AConnection->FSasl.reset();
  AConnection->FMailBox->Clear();
}

// --- login

void TqvPop3Server::Login(TqvPop3CommandConnection* AConnection, const std::string& ACommand,
                          const std::string& AUserName,
                          const std::function<bool(const TqvUserAccountItem&)>& ACheck, bool ANtlm) {
  bool authorized = false;
  // Starts as the client's spelling and is replaced below by the account's own spelling when an
  // account is found.
  std::string name = AUserName;
  // An empty name would give the mailbox folder itself.
  if (!AUserName.empty()) {
    std::unique_ptr<TqvMailUserAccountItem> created;
    DoCreateUserAccount(AConnection, AUserName, created);
    // An account made by OnCreateUserAccount comes before the stored list; it is owned here and
    // lives only until Login returns.
    TqvMailUserAccountItem* account = created ? created.get() : UserAccounts().FindAccount(AUserName);
    // NTLM has checked the password already, but only an account may log in.
    authorized = ANtlm && account != nullptr;
    bool handled = false;
    DoAuthenticate(AConnection, account, AUserName, authorized, handled);
    // NTLM has proved the password; the hook alone may still refuse.
    if (!handled && account && !ANtlm) authorized = ACheck(*account);
    // The account's spelling names the maildrop, not the client's.
    if (account && !account->UserName().empty()) name = account->UserName();
  }
  // The base class gets the final word on every attempt, including an empty user name, which
  // arrives here as a refusal.
  authorized = CompleteLogin(AConnection, ACommand, AUserName, authorized);
  if (!authorized) {
    // The reset also clears the name given by USER, so PASS has to be preceded by a new USER.
    ResetConnection(AConnection);
    throw EqvPop3ServerError(ACommand, kIncorrectLogin);
  }
  // The name is set before SetState because the lock test in ChangeState compares FUserName.
  AConnection->FUserName = name;
  // This may throw "maildrop already locked", which also closes the connection.
  SetState(AConnection, psTransaction, ACommand);
  // The list is emptied so OnMailBoxInfo fills a fresh one for this session.
  AConnection->FMailBox->Clear();
  try {
    DoMailBoxInfo(AConnection, *AConnection->FMailBox);
  } catch (...) {
    // A maildrop that cannot be read is refused, never shown empty; the
    // maildrop's lock goes with the state.
    ResetConnection(AConnection);
    throw;
  }
  const TqvPop3MessageList& box = *AConnection->FMailBox;
  // Only messages not marked deleted are counted: three messages of 100, 200 and 300 octets answer
  // "+OK 3 messages (600 octets)".
  SendResponse(AConnection, ACommand,
               "+OK " + std::to_string(box.ActiveCount()) + " messages (" + std::to_string(box.ActiveSize()) +
                   " octets)");
}

void TqvPop3Server::CmdUser(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  // USER, PASS and APOP are all refused in SASL-only mode.
  if (FUseAuth == pmUseSASL) throw EqvPop3ServerError(AParams->Command, kInvalidCommand);
  // The raw parameter text is kept untrimmed and unchecked; the account lookup happens only at
  // PASS.
  AConnection->FUserName = AParams->Params;
  SendResponse(AConnection, AParams->Command, kSendPass);
}

void TqvPop3Server::CmdPass(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  if (FUseAuth == pmUseSASL) throw EqvPop3ServerError(AParams->Command, kInvalidCommand);
  const std::string password = AParams->Params;
  // Without a prior USER the name is empty, and Login refuses it.
  Login(AConnection, AParams->Command, AConnection->FUserName,
        [&password](const TqvUserAccountItem& a) { return a.CheckPassword(password); }, false);
}

void TqvPop3Server::CmdApop(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  if (FUseAuth == pmUseSASL) throw EqvPop3ServerError(AParams->Command, kInvalidCommand);
  const std::vector<std::string> words = Words(Trim(AParams->Params));
  // Exactly the name and the digest are accepted; "APOP name" alone, or any extra word, is
  // invalid.
  if (words.size() != 2) throw EqvPop3ServerError(AParams->Command, kInvalidCommand);
  const std::string stamp = AConnection->FTimeStamp;
  const std::string digest = words[1];
  // The digest is compared as text, so it must match CalcMd5Hex's output exactly, letter case
  // included.
  Login(AConnection, AParams->Command, words[0],
        [&](const TqvUserAccountItem& a) {
          // Without a stamp the digest would be md5(password): a reusable credential.
          return !stamp.empty() && !a.Password().empty() && CalcMd5Hex(stamp + a.Password()) == digest;
        },
        false);
}

// --- AUTH

void TqvPop3Server::CmdAuth(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  // AUTH is refused only in POP-auth-only mode.
  if (FUseAuth == pmUsePOPAuth) throw EqvPop3ServerError(AParams->Command, kInvalidCommand);
  const std::vector<std::string> words = Words(Trim(AParams->Params));
  // A bare AUTH lists the enabled mechanisms, NTLM then CRAM-MD5, between "+OK" and ".".
  if (words.empty()) {
    std::unique_ptr<TStrings> lines = std::make_unique<TStringList>();
    lines->Add(kOk);
    for (const TqvServerSaslFlag m : {ssUseNTLM, ssUseCramMD5})
      if (SaslFlags() & SaslFlag(m)) lines->Add(SaslMechanismName(m));
    SendMultipleLinesAll(AConnection, lines, ".");
    return;
  }
  const std::optional<TqvServerSaslFlag> mechanism = OfferedSaslMechanism(words[0], SaslFlags());
  // LOGIN is refused even when OfferedSaslMechanism accepts it.
  if (!mechanism || *mechanism == ssUseLogin) throw EqvPop3ServerError(AParams->Command, kInvalidCommand);
  TqvSaslServerExchange::TStartInfo start;
  start.Challenge = [this] { return GenerateChallenge(); };
  start.HostName = GetHostName();
  // Passwords are looked up the same way as in Login, an event-made account first; false means no
  // such account.
  start.Passwords = [this, AConnection](const std::string& AUser, std::string& APassword) {
    std::unique_ptr<TqvMailUserAccountItem> created;
    DoCreateUserAccount(AConnection, AUser, created);
    const TqvUserAccountItem* a = created ? created.get() : UserAccounts().FindAccount(AUser);
    if (!a) return false;
    APassword = a->Password();
    return true;
  };
  AConnection->FSasl = TqvSaslServerExchange::Start(*mechanism, start);
  SendResponse(AConnection, AParams->Command,
               *mechanism == ssUseNTLM ? std::string(kNtlmGoAhead) : "+ " + AConnection->FSasl->FirstChallenge());
  // The client's next line goes to SaslStep instead of the command parser.
  ExpectAuthLine(AConnection, &TqvPop3Server::SaslStep);
}

void TqvPop3Server::ExpectAuthLine(TqvPop3CommandConnection* AConnection, THandler AStep) {
  AConnection->FInAuthExchange = true;
  // A one-shot line reader named "AUTH"; it casts the connection back and calls the given member
  // handler.
  StartReadLine(AConnection, std::make_unique<TqvTcpCommandFunc>(
                                 "AUTH", [this, AStep](TqvCommandConnection* c, TqvTcpCommandParams* p) {
                                   (this->*AStep)(Pop3(c), p);
                                 }));
}

// Clears the exchange, the user name and the state before raising, so the client starts over from
// AUTHORIZATION.
void TqvPop3Server::AbortAuth(TqvPop3CommandConnection* AConnection) {
  ResetConnection(AConnection);
  throw EqvPop3ServerError("AUTH", kAuthAborted);
}

void TqvPop3Server::SaslStep(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  // Back to commands whatever this line does.
  AConnection->FInAuthExchange = false;
  // The normal command handler is restored first, so a throw anywhere below still leaves the
  // connection reading commands.
  SetCommandHandler(AConnection);
  TqvSaslServerExchange* sasl = AConnection->FSasl.get();
  const TqvSaslServerExchange::TStatus status =
      sasl ? sasl->Step(AParams->Params) : TqvSaslServerExchange::TStatus::Aborted;
  if (status == TqvSaslServerExchange::TStatus::Aborted) {
    // A refused exchange is reported to CompleteLogin as a failed login with no name, and its
    // result is ignored.
    if (sasl && sasl->Refused()) (void)CompleteLogin(AConnection, "AUTH", "", false);
    AbortAuth(AConnection);
  }
  if (status == TqvSaslServerExchange::TStatus::Continue) {
    SendResponse(AConnection, AParams->Command, "+ " + sasl->NextChallenge());
    // Each Continue re-arms the line reader for one more line.
    ExpectAuthLine(AConnection, &TqvPop3Server::SaslStep);
    return;
  }
  // Moving the exchange out leaves FSasl null, so a later line cannot resume a finished exchange.
  const std::unique_ptr<TqvSaslServerExchange> done = std::move(AConnection->FSasl);
  Login(AConnection, AParams->Command, done->UserName(),
        [&done](const TqvUserAccountItem& a) { return done->CheckDigest(a.Password()); },
        done->Mechanism() == ssUseNTLM);
}
