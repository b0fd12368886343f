/*
 * Serves SMTP commands from a table that ties each verb to its handler, to the connection states
 * it is allowed in, and to whether it needs TLS. A session runs connected, then greeted, then
 * sender given, then recipient given, then receiving data. MAIL and RCPT build the envelope on the
 * connection, with a set of keys that removes duplicate recipients. DATA switches to multi-line
 * reading, spooling to a file when OnCreateSpool is assigned. At the end of DATA, recipients
 * without a local account are relayed once and each local account gets one copy; if any copy
 * fails, the copies already placed are taken back. Refusals are thrown as EqvSmtpServerError
 * carrying the reply code and text.
 */
#include "qvSmtpServer.h"

#include <algorithm>
#include <exception>

#include "AsciiText.h"
#include "CodeTable.h"
#include "DateTime.h"
#include "qvEmailAddress.h"
#include "qvHostResolver.h"
#include "qvMailHeader.h"
#include "qvMailUtils.h"
#include "qvSspiAuth.h"
#include "qvTextUtils.h"
#include "qvMailDate.h"

namespace {

using TReply = plat::TCodeText<>;

// RefuseCommand's reply for any refusal other than a missing TLS, such as MAIL before HELO.
constexpr TReply kBadSequence{503, "Bad sequence of commands"};
constexpr TReply kBadParams{501, "Syntax error in parameters or arguments"};
constexpr TReply kEhloNeedsDomain{501, "EHLO requires domain address"};
constexpr TReply kHeloNeedsDomain{501, "HELO requires domain address"};
// Sent when a command flagged cfNeedsTls arrives on a plain connection while UseTLS requires
// STARTTLS.
constexpr TReply kMustStartTls{530, "Must issue a STARTTLS command first"};
constexpr TReply kTlsNotAvailable{454, "TLS not available"};
constexpr TReply kAlreadySecured{454, "connection is already secured"};
// The reply for a MAIL sender with more than one at sign, which is refused unless OnMailFrom
// accepts it.
constexpr TReply kRoutedMail{553, "This server does not accept routed mail"};
// Sent when the envelope already holds FMaxRecipients entries and the new recipient is not one of
// them.
constexpr TReply kTooManyRecipients{452, "Too many recipients"};
// DoCommandError sends this for any exception that was not already turned into an SMTP reply, so
// no exception text reaches the client.
constexpr TReply kUnknownServerError{451, "Requested action aborted: unknown server error"};
constexpr TReply kSizeExceeded{552, "Requested action aborted: exceeded storage allocation"};
// Compared without case both to a bare RCPT argument and to the local part of each account's
// email.
constexpr char kPostmaster[] = "postmaster";
constexpr char kNoPostmaster[] = "No postmaster mailbox on this server";

// The reply to the end of DATA, by TqvSmtpMailDataAction.
constexpr TReply kDataReplies[] = {
    {250, "Ok"},
    {552, "Requested mail action aborted: exceeded storage allocation"},
    {452, "Requested action not taken: insufficient system storage"},
    {451, "Requested action aborted: error in processing"},
    {554, "Transaction failed"},
};

// Never returns, so in the switch of CmdRcpt a refusing case cannot fall through into the next
// one.
[[noreturn]] void Refuse(const std::string& ACommand, const TReply& AReply) {
  throw EqvSmtpServerError(ACommand, AReply.Code, AReply.Text);
}

[[noreturn]] void Refuse(const std::string& ACommand, int ACode, const std::string& AText) {
  throw EqvSmtpServerError(ACommand, ACode, AText);
}

// Throws EInvalidCast for a null connection as well as for a connection of any other type.
TqvSmtpCommandConnection* AsSmtp(TqvUserConnection* AConnection) {
  auto* c = dynamic_cast<TqvSmtpCommandConnection*>(AConnection);
  if (!c) throw EInvalidCast();
  return c;
}

// More than one at sign: a source route or a relay trick, never accepted.
bool IsRouted(const std::string& AAddress) { return std::count(AAddress.begin(), AAddress.end(), '@') > 1; }

// What a recipient reaches: its account, by the user name that names the
// account's folder; else the address, whose domain has no case.
std::string EnvelopeKey(const std::string& AAddress, const TqvMailUserAccountItem* AAccount) {
  if (AAccount) return "account:" + AAccount->UserName();
  // The last at sign is searched for, so the domain is always whatever follows it.
  const size_t at = AAddress.rfind('@');
  if (at == std::string::npos) return "address:" + AAddress;
  return "address:" + AAddress.substr(0, at + 1) + plat::AsciiLowerCase(std::string_view(AAddress).substr(at + 1));
}


}  // namespace

// --- connection

TqvSmtpCommandConnection::TqvSmtpCommandConnection() = default;
TqvSmtpCommandConnection::~TqvSmtpCommandConnection() = default;

// Sets the state to connected; callers that must stay greeted set FState again afterwards.
void TqvSmtpCommandConnection::LoginReset() {
  Authenticated = false;
  UserName.clear();
  Sasl.reset();
  FState = qvSmtpConnected;
}

// The keys are cleared together with the recipients, so deduplication in the next transaction
// starts from an empty set.
void TqvSmtpCommandConnection::EnvelopeReset() {
  MailFrom.clear();
  Recipients.Clear();
  FEnvelopeKeys.clear();
}

// --- command table

namespace {

constexpr TqvCommandStates kConnected = CommandState(qvSmtpConnected);
constexpr TqvCommandStates kRecipientGiven = CommandState(qvSmtpRecipientGiven);

}  // namespace

// Registration order matters to nobody but is kept as documented.
constexpr TqvSmtpServer::TCommandEntry TqvSmtpServer::kCommands[] = {
    {"EHLO", &TqvSmtpServer::CmdEhlo, kConnected, 0},
    {"HELO", &TqvSmtpServer::CmdHelo, kConnected, 0},
    {"AUTH", &TqvSmtpServer::CmdAuth, kqvAnyCommandState, cfNeedsTls | cfSecretAfterFirstWord | cfSecretAnswers},
    {"NOOP", &TqvSmtpServer::CmdNoop, kqvAnyCommandState, 0},
    {"QUIT", &TqvSmtpServer::CmdQuit, kqvAnyCommandState, 0},
    {"RSET", &TqvSmtpServer::CmdRset, kqvAnyCommandState, cfNeedsTls},
    {"MAIL", &TqvSmtpServer::CmdMail, CommandState(qvSmtpGreeted), cfNeedsTls},
    {"RCPT", &TqvSmtpServer::CmdRcpt, CommandState(qvSmtpSenderGiven) | kRecipientGiven, cfNeedsTls},
    {"DATA", &TqvSmtpServer::CmdData, kRecipientGiven, cfNeedsTls},
    {"HELP", &TqvSmtpServer::CmdHelp, kqvAnyCommandState, 0},
    {"STARTTLS", &TqvSmtpServer::CmdStartTls, kqvAnyCommandState, 0},
};
// The per-state masks are derived once from kCommands, so the table and the masks always list the
// same commands.
const TqvCommandMasks TqvSmtpServer::kCommandMasks(kCommands);

// --- server

TqvSmtpServer::TqvSmtpServer(TComponent* AOwner)
    : TqvMailCommandServer(AOwner, SaslFlag(ssUseLogin) | SaslFlag(ssUseCramMD5) | SaslFlag(ssUseNTLM)) {
  SetPort(25);
  SetServerName("Quorvin Mail Kit - Ostra Edition SMTP service");
  // The help text answers HELP; the command list here is plain text and is not checked against
  // kCommands.
  SetAnswersBlankLines(true);
  FHelpText.Add("Commands Supported:");
  FHelpText.Add("HELO EHLO AUTH HELP QUIT MAIL NOOP RSET RCPT DATA STARTTLS");
}

TqvSmtpServer::~TqvSmtpServer() { Stop(); }

// The state-change event fires only on a real change; a repeated EHLO while already greeted stays
// silent.
void TqvSmtpServer::SetState(TqvSmtpCommandConnection* AConnection, uint8_t AState) {
  if (AConnection->FState == AState) return;
  AConnection->FState = AState;
  DoStateChanged(AConnection);
}

TqvUserConnectionPtr TqvSmtpServer::CreateDefaultConnection() { return std::make_shared<TqvSmtpCommandConnection>(); }

void TqvSmtpServer::AddCommands() { AddCommandTable(this, kCommands); }

// Only PlainRequired forces STARTTLS first; with Plain, commands are also allowed in clear text.
bool TqvSmtpServer::MustSwitchToTlsFirst(TqvCommandConnection* AConnection) {
  return GetTlsState(AsSmtp(AConnection)) == TTlsState::PlainRequired;
}

// The states passed in are not used: a missing TLS gives 530 and every other refusal gives 503.
void TqvSmtpServer::RefuseCommand(TqvCommandConnection*, TqvTcpCommandParams* AParams, TqvCommandRefusal AWhy,
                                  TqvCommandStates) {
  Refuse(AParams->Command, AWhy == TqvCommandRefusal::NeedsTls ? kMustStartTls : kBadSequence);
}

// Any unknown verb gets a handler that throws 500 and echoes the verb in upper case.
std::unique_ptr<TqvTcpCommandInfo> TqvSmtpServer::CreateUnknownCommandInfo(TqvTcpCommandParams*) {
  return std::make_unique<TqvTcpCommandFunc>("", [](TqvCommandConnection*, TqvTcpCommandParams* AParams) {
    Refuse(AParams->Command, 500, "Syntax error, command unrecognized: " + plat::AsciiUpperCase(AParams->Command));
  });
}

void TqvSmtpServer::DoCommandError(TqvCommandConnection* AConnection, TqvTcpCommandParams* AParams,
                                   const std::exception&) {
  SendReply(AsSmtp(AConnection), AParams->Command, kUnknownServerError.Code, kUnknownServerError.Text);
}

// Runs under the connection's CommandLock. During DATA it ends the transaction but keeps the
// login. During an AUTH exchange, recognised by the line handler, it also drops the login and any
// SASL exchange. In both cases, and in every other state, the 552 reply goes out under the command
// name "DATA".
void TqvSmtpServer::DoMaxDataSizeExceeded(TqvCommandConnection* AConnection, bool& Handled) {
  TqvSmtpCommandConnection* c = AsSmtp(AConnection);
  std::scoped_lock lock(c->CommandLock);
  if (c->FState == qvSmtpReceivingData) {
    // The transaction is over: back to command mode after HELO, with no
    // envelope, so the client can go on without an RSET.
    SetCommandHandler(c);
    c->EnvelopeReset();
    SetState(c, qvSmtpGreeted);
  } else if (dynamic_cast<TqvProcessLineHandler*>(c->DataHandler())) {
    // An AUTH line over the limit ends the exchange as an abort does: what
    // the client sends next is a command, never a credential.
    SetCommandHandler(c);
    c->LoginReset();
    c->EnvelopeReset();
    c->FState = qvSmtpGreeted;
  }
  Handled = true;
  SendReply(c, "DATA", kSizeExceeded.Code, kSizeExceeded.Text);
}

// The base class may handle the new connection itself; only when it did not is the 220 greeting
// with host and server name sent.
void TqvSmtpServer::DoAcceptConnection(TqvUserConnection* AConnection, bool& Handled) {
  TqvTcpCommandServer::DoAcceptConnection(AConnection, Handled);
  if (Handled) return;
  SendResponse(AsSmtp(AConnection), "", "220 " + GetHostName() + " " + ServerName());
}

// Formats the code and text into one line, for example 250 and "OK" become "250 OK".
void TqvSmtpServer::SendReply(TqvSmtpCommandConnection* AConnection, const std::string& ACommand, int ACode,
                              const std::string& AText) {
  SendResponse(AConnection, ACommand, std::to_string(ACode) + " " + AText);
}

// OnCreateUserAccount is asked first, and an account it creates is owned by the wrapper that is
// returned. Otherwise a non-empty user name is searched by name and an empty one by email address.
TqvMailUserAccountWrapper TqvSmtpServer::LookupAccount(TqvSmtpCommandConnection* AConnection,
                                                       const std::string& AUserName, const std::string& AEmail) {
  std::unique_ptr<TqvMailUserAccountItem> created;
  DoCreateUserAccount(AConnection, AUserName, AEmail, created);
  if (created) return TqvMailUserAccountWrapper(std::move(created));
  return TqvMailUserAccountWrapper(AUserName.empty() ? UserAccounts().FindAccountByEmail(AEmail)
                                                     : UserAccounts().FindAccount(AUserName));
}

std::string TqvSmtpServer::PostmasterAddress() const {
  // The local domains are those of the accounts, in account order; the
  // first one with a postmaster account receives the mail.
  std::vector<std::string_view> domains;
  auto domainOf = [](const std::string& AEmail) {
    const size_t at = AEmail.rfind('@');
    return at == std::string::npos ? std::string_view() : std::string_view(AEmail).substr(at + 1);
  };
  for (int i = 0; i < UserAccounts().Count(); ++i) {
    const std::string_view domain = domainOf(UserAccounts().Items(i)->Email());
    // Accounts without a domain, and domains already listed in any case, add nothing, so each
    // domain is searched only once.
    if (domain.empty() || std::any_of(domains.begin(), domains.end(),
                                      [domain](std::string_view d) { return plat::AsciiSameText(d, domain); }))
      continue;
    domains.push_back(domain);
  }
  for (const std::string_view domain : domains) {
    for (int i = 0; i < UserAccounts().Count(); ++i) {
      const std::string& email = UserAccounts().Items(i)->Email();
      const size_t at = email.rfind('@');
      if (at != std::string::npos && plat::AsciiSameText(std::string_view(email).substr(0, at), kPostmaster) &&
          plat::AsciiSameText(domainOf(email), domain))
        return email;
    }
  }
  return {};
}

bool TqvSmtpServer::ParsePath(const std::string& AParams, const char* APrefix, bool ABracketsOnly,
                              std::string& AAddress) {
  // The prefix is looked for anywhere in the upper-cased parameters, so "from:<a@b>" matches
  // "FROM:", and at most 1000 characters after it are parsed.
  const size_t at = plat::AsciiUpperCase(AParams).find(APrefix);
  if (at == std::string::npos) return false;
  std::string_view arg = std::string_view(AParams).substr(at + std::char_traits<char>::length(APrefix), 1000);
  const size_t open = arg.find_first_not_of(' ');
  // A bracketed path needs a ">" after the "<". For example, "FROM:<a@b> SIZE=10" is cut down to
  // "<a@b>", while "<a@b" counts as unbracketed.
  const bool bracketed = open != std::string_view::npos && arg[open] == '<' && arg.find('>', open) != arg.npos;
  if (bracketed) {
    // The path ends at its ">"; ESMTP parameters after it ("AUTH=<>",
    // "ORCPT=rfc822;<...>") are ignored and never replace the address.
    arg = arg.substr(open, arg.find('>', open) + 1 - open);
  } else if (ABracketsOnly) {
    // Parsed as an address, "foo" would come out as the null sender.
    return false;
  }
  std::string name;
  (void)GetEmailAddressParts(arg, name, AAddress);
  // The parser gives "<>" itself for the null path.
  if (AAddress == "<>") AAddress.clear();
  // Success is reported even when the address parser's own result is ignored, so AAddress may be
  // empty; CmdRcpt handles an empty address as a bad one.
  return true;
}

// --- commands

void TqvSmtpServer::CmdEhlo(TqvSmtpCommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  const std::string domain = qvtext::Trim(AParams->Params);
  if (domain.empty()) Refuse(AParams->Command, kEhloNeedsDomain);
  AConnection->HeloDomain = domain;
  SetState(AConnection, qvSmtpGreeted);
  // Only EHLO sets this flag, and CmdAuth requires it, so a client that greets with HELO can never
  // authenticate.
  AConnection->EhloUsed = true;
  // With AUTH off, every greeted client counts as authenticated, so the relay check in CmdRcpt
  // never refuses an address for lack of a local account.
  if (!FUseAuth) AConnection->Authenticated = true;

  auto lines = std::make_unique<TStringList>();
  lines->Add("250-" + GetHostName() + " Hello " + domain + ", pleased to meet you");
  if (FUseAuth) {
    std::string mechanisms;
    // Mechanisms are listed in this fixed order, and only those enabled in SaslFlags appear.
    for (const TqvServerSaslFlag m : {ssUseLogin, ssUseCramMD5, ssUseNTLM}) {
      if (!(SaslFlags() & SaslFlag(m))) continue;
      if (!mechanisms.empty()) mechanisms += ' ';
      mechanisms += SaslMechanismName(m);
    }
    if (!mechanisms.empty()) {
      lines->Add("250-AUTH " + mechanisms);
      // The same list is also sent in the "AUTH=" form, which some older clients look for.
      lines->Add("250-AUTH=" + mechanisms);
    }
  }
  const TTlsState tls = GetTlsState(AConnection);
  // STARTTLS is advertised only while the connection is still plain and TLS is configured.
  if (tls == TTlsState::Plain || tls == TTlsState::PlainRequired) lines->Add("250-STARTTLS");
  for (int i = 0; i < FExtensions.Count(); ++i) lines->Add("250-" + FExtensions.Strings(i));
  // The final line carries the size limit when one is set, for example "250 SIZE 10485760";
  // otherwise it is "250 HELP".
  const std::string end = MaxDataSize() > 0 ? "250 SIZE " + std::to_string(MaxDataSize()) : "250 HELP";
  std::unique_ptr<TStrings> response = std::move(lines);
  SendMultipleLinesAll(AConnection, response, end);
}

void TqvSmtpServer::CmdHelo(TqvSmtpCommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  const std::string domain = qvtext::Trim(AParams->Params);
  if (domain.empty()) Refuse(AParams->Command, kHeloNeedsDomain);
  AConnection->HeloDomain = domain;
  SetState(AConnection, qvSmtpGreeted);
  if (!FUseAuth) AConnection->Authenticated = true;
  SendReply(AConnection, AParams->Command, 250, GetHostName() + " Hello " + domain + ", pleased to meet you");
}

void TqvSmtpServer::CmdNoop(TqvSmtpCommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  SendReply(AConnection, AParams->Command, 250, "OK");
}

void TqvSmtpServer::CmdQuit(TqvSmtpCommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  SendClosingReplies(AConnection, AParams->Command, {"221 " + GetHostName() + " closing connection"});
}

// The envelope is cleared but the login is kept. A client that has not yet greeted stays in the
// connected state.
void TqvSmtpServer::CmdRset(TqvSmtpCommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  AConnection->EnvelopeReset();
  if (AConnection->FState != qvSmtpConnected) SetState(AConnection, qvSmtpGreeted);
  DoReset(AConnection);
  SendReply(AConnection, AParams->Command, 250, "Reset state");
}

void TqvSmtpServer::CmdMail(TqvSmtpCommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  std::string sender;
  // MAIL needs a bracketed path, and "<>" gives the empty null sender, which is accepted.
  if (!ParsePath(AParams->Params, "FROM:", true, sender)) Refuse(AParams->Command, kBadParams);
  const bool routed = IsRouted(sender);
  // A routed sender starts out rejected and any other starts out accepted. OnMailFrom may change
  // either decision, and the routed-mail text is used only when a routed sender stays rejected.
  TqvSmtpMailFromAction action = routed ? mfReject : mfAccept;
  DoMailFrom(AConnection, sender, action);
  if (action == mfReject) {
    if (routed) Refuse(AParams->Command, kRoutedMail);
    Refuse(AParams->Command, 553, "<" + sender + "> Sender not permitted");
  }
  // A new transaction never inherits recipients of an earlier one.
  AConnection->EnvelopeReset();
  AConnection->MailFrom = sender;
  SetState(AConnection, qvSmtpSenderGiven);
  SendReply(AConnection, AParams->Command, 250, "<" + sender + "> Sender ok");
}

void TqvSmtpServer::CmdRcpt(TqvSmtpCommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  std::string recipient;
  if (!ParsePath(AParams->Params, "TO:", false, recipient)) Refuse(AParams->Command, kBadParams);
  // "postmaster" needs no domain and must always be taken: it stands for
  // the postmaster account of a local domain, and is refused only when
  // there is none.
  const std::string given = recipient;
  // Only the bare word matches here; "postmaster@domain" goes through the normal account lookup.
  if (plat::AsciiSameText(recipient, kPostmaster)) {
    recipient = PostmasterAddress();
    if (recipient.empty()) Refuse(AParams->Command, 550, "<" + given + "> " + kNoPostmaster);
  }
  TqvSmtpRcptToAction action = rtAddressOk;
  TqvMailUserAccountWrapper account;
  // An empty address becomes a bad address, which ends in the default 500 reply unless
  // OnRecipientTo changes the action.
  if (recipient.empty()) {
    action = rtBadAddress;
  } else {
    const bool routed = IsRouted(recipient);
    if (!routed) account = LookupAccount(AConnection, "", recipient);
    // A recipient the envelope holds already takes no further place in it.
    if (AConnection->Recipients.Count() >= FMaxRecipients &&
        (routed || !AConnection->FEnvelopeKeys.count(EnvelopeKey(recipient, account.Item()))))
      action = rtTooManyAddresses;
    else if (routed || (!AConnection->Authenticated && !account.Item()))
      action = rtRelayDenied;
  }
  std::string forwardTo;
  // OnRecipientTo may override the action and, for rtForward or rtNotForward, supply the other
  // address.
  DoRecipientTo(AConnection, recipient, forwardTo, action);

  const std::string quoted = "<" + given + ">";
  switch (action) {
    case rtAddressOk:
    case rtForward: {
      // Each account, and each address that is relayed, gets one copy however
      // often the envelope names it.
      const std::string& added = action == rtForward ? forwardTo : recipient;
      // A forward target is looked up again, so its key reflects the account that the target
      // itself reaches.
      if (added != recipient) account = LookupAccount(AConnection, "", added);
      // A duplicate is not added, but it still gets the 250 reply.
      if (AConnection->FEnvelopeKeys.insert(EnvelopeKey(added, account.Item())).second)
        AConnection->Recipients.Add(added);
      SetState(AConnection, qvSmtpRecipientGiven);
      SendReply(AConnection, AParams->Command, 250, quoted + " Recipient ok");
      return;
    }
    case rtRelayDenied:
      Refuse(AParams->Command, 550, quoted + " Relay denied");
    case rtNotForward:
      Refuse(AParams->Command, 551, quoted + " User not local; please try <" + forwardTo + ">");
    case rtTooManyAddresses:
      Refuse(AParams->Command, kTooManyRecipients);
    case rtDisabled:
      Refuse(AParams->Command, 550, quoted + " Account disabled");
    default:
      Refuse(AParams->Command, 500, quoted + " Invalid address");
  }
}

// Any spool charge left over from an earlier transaction is dropped first. A spool opener is
// passed only when OnCreateSpool is assigned, so otherwise the message is collected as lines.
void TqvSmtpServer::CmdData(TqvSmtpCommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  SetState(AConnection, qvSmtpReceivingData);
  AConnection->FSpoolCharge.reset();
  TqvProcessMultiLineHandler::TOpenSpool openSpool;
  if (OnCreateSpool)
    openSpool = [this, AConnection](std::string_view AHeader) { return OpenSpool(AConnection, AHeader); };
  StartReadMultiLine(AConnection,
                     std::make_unique<TqvTcpCommandFunc>(
                         "DATA", [this](TqvCommandConnection* c, TqvTcpCommandParams* p) { EndOfData(AsSmtp(c), p); }),
                     std::move(openSpool));
  SendReply(AConnection, AParams->Command, 354, "Start mail input, end with <CRLF>.<CRLF>");
}

void TqvSmtpServer::CmdHelp(TqvSmtpCommandConnection* AConnection, TqvTcpCommandParams*) {
  auto lines = std::make_unique<TStringList>();
  for (int i = 0; i < FHelpText.Count(); ++i) lines->Add("214-" + FHelpText.Strings(i));
  std::unique_ptr<TStrings> response = std::move(lines);
  SendMultipleLinesAll(AConnection, response, "214 End Of Help");
}

void TqvSmtpServer::CmdStartTls(TqvSmtpCommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  const TTlsState tls = GetTlsState(AConnection);
  if (tls == TTlsState::Unavailable) Refuse(AParams->Command, kTlsNotAvailable);
  if (tls == TTlsState::Secured) Refuse(AParams->Command, kAlreadySecured);
  // The old state is kept because LoginReset moves FState to connected, and the state-change event
  // should fire only when the state actually moves.
  const uint8_t old = AConnection->FState;
  AConnection->LoginReset();
  // Nothing said in clear text may carry over into the secured session.
  AConnection->HeloDomain.clear();
  AConnection->EnvelopeReset();
  if (old != qvSmtpConnected) DoStateChanged(AConnection);
  BeginTls(AConnection);
  SendReply(AConnection, AParams->Command, 220, "please start a TLS connection");
}

// --- end of DATA

void TqvSmtpServer::EndOfData(TqvSmtpCommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  // Command mode and the greeted state come back before anything can throw, so every failure below
  // still leaves the client able to send a new MAIL.
  SetCommandHandler(AConnection);
  SetState(AConnection, qvSmtpGreeted);
  // Whatever happens below, the transaction ends here.
  struct TEnvelopeEnd {
    TqvSmtpCommandConnection* C;
    // The destructor also runs while a refusal is unwinding, so every end of DATA clears the
    // envelope.
    ~TEnvelopeEnd() { C->EnvelopeReset(); }
  } envelopeEnd{AConnection};

  // The spool failed while the message was being read, so nothing is delivered. A refused guest
  // charge selects a different reply from a general processing error.
  if (AParams->SpoolFailed) {
    // Past the guests' budget the disk is not full, but theirs is.
    const bool overBudget = AConnection->FSpoolCharge && AConnection->FSpoolCharge->Refused;
    Refuse("DATA", kDataReplies[overBudget ? mdSystemFull : mdProcessingError]);
  }
  // A spool no copy took goes before the reply.
  struct TSpoolEnd {
    TqvMessageSpool* S;
    ~TSpoolEnd() {
      // Runs on every exit, including a throw from delivery, so an unused spool never outlives the
      // reply.
      if (S) S->Discard();
    }
  } spoolEnd{AParams->Spool};
  TqvSmtpMailDataAction action = mdOk;
  // The spool is delivered directly only when no lines-based event needs the message in memory.
  if (AParams->Spool && SpoolDeliverable()) {
    DeliverMessage(AConnection, nullptr, AParams->Spool, action);
  } else {
    TBlockStringList readBack;
    TStringList empty;
    TStrings* message = AParams->Lines ? AParams->Lines : &empty;
    if (AParams->Spool) {
      // Its trace lines are in the spool already.
      AParams->Spool->ReadLines(readBack);
      message = &readBack;
    } else {
      InsertTraceLines(AConnection, *message);
    }
    // OnMessageReceived may set a non-OK action, and then nothing is delivered.
    DoMessageReceived(AConnection, AConnection->MailFrom, AConnection->Recipients, *message, action);
    if (action == mdOk) DeliverMessage(AConnection, message, nullptr, action);
  }
  if (AParams->Spool) AParams->Spool->Discard();
  // The action is clamped into the table, so a value past its end picks the last entry and a
  // negative value picks the first.
  const int index = std::clamp(static_cast<int>(action), 0, static_cast<int>(std::size(kDataReplies)) - 1);
  const TReply& reply = kDataReplies[index];
  if (action != mdOk) Refuse("DATA", reply);
  SendReply(AConnection, "DATA", reply.Code, reply.Text);
}

// Builds three trace lines: "Received: from" with the HELO domain and peer IP, "by" with the host
// and local address (LocalBinding when it is set), and the date. A Message-ID line is added only
// when the parsed header has none.
std::vector<std::string> TqvSmtpServer::TraceLines(TqvSmtpCommandConnection* AConnection, TStrings& AHeader) {
  const std::string local = LocalBinding().empty() ? AConnection->LocalIP() : LocalBinding();
  std::vector<std::string> lines;
  lines.push_back("Received: from " + AConnection->HeloDomain + " [" + AConnection->PeerIP() + "]");
  lines.push_back("\tby " + GetHostName() + " [" + local + "];");
  std::string date = "\t";
  date += DateTimeToMailTime(Now());
  lines.push_back(date);
  // The trace lines hold no Message-ID, so the header is looked at before they come.
  TqvMailHeaderFieldList header("iso-8859-1", 76, cmNone);
  (void)header.Parse(0, &AHeader);
  if (header.GetFieldIndex("Message-ID") < 0) lines.push_back("Message-ID: " + GenerateMessageID());
  return lines;
}

void TqvSmtpServer::InsertTraceLines(TqvSmtpCommandConnection* AConnection, TStrings& AMessage) {
  // Every line goes on top, last one first: inserting at the top of a large
  // message moves none of its lines.
  const std::vector<std::string> lines = TraceLines(AConnection, AMessage);
  // Inserting in reverse at index 0 leaves the lines in their original order at the top of the
  // message.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) AMessage.Insert(0, *it);
}

// The spool is created in the folder of the first recipient that has a local account, and only
// then does it carry a Return-path prefix. An unauthenticated client is charged against the guest
// budget when that budget has a limit. The trace lines are written before any message data.
std::unique_ptr<TqvMessageSpool> TqvSmtpServer::OpenSpool(TqvSmtpCommandConnection* AConnection,
                                                          std::string_view AHeader) {
  // The first copy is the first local account's, as delivery comes to them.
  TqvMailUserAccountWrapper account;
  const TStrings& recipients = AConnection->Recipients;
  for (int i = 0; i < recipients.Count() && !account.Item(); ++i)
    account = LookupAccount(AConnection, "", recipients.Strings(i));
  const std::string prefix = account.Item() ? "Return-path: <" + AConnection->MailFrom + ">\r\n" : std::string();
  std::unique_ptr<TqvMessageSpool> spool;
  if (OnCreateSpool) OnCreateSpool(this, AConnection, account.Item(), prefix, spool);
  if (!spool) return nullptr;
  if (!AConnection->Authenticated && FGuestSpoolBudget->Limit() > 0) {
    AConnection->FSpoolCharge = std::make_shared<TqvSpoolCharge>(FGuestSpoolBudget);
    spool->ChargeTo(AConnection->FSpoolCharge);
  }
  TBlockStringList header;
  header.AssignText(AHeader);
  std::string trace;
  for (const std::string& line : TraceLines(AConnection, header)) trace += line + "\r\n";
  spool->Write(trace);
  return spool;
}

// True only when OnMessageReceived is unassigned and every lines-based delivery event that is
// assigned has a spooled counterpart.
bool TqvSmtpServer::SpoolDeliverable() const {
  return !OnMessageReceived && (!OnMessageRelayed || OnSpooledMessageRelayed) &&
         (!OnMessageDelivered || OnSpooledMessageDelivered);
}

void TqvSmtpServer::DeliverMessage(TqvSmtpCommandConnection* AConnection, TStrings* AMessage,
                                   TqvMessageSpool* ASpool, TqvSmtpMailDataAction& Action) {
  // All or nothing: unless every copy is stored, the client retries the
  // whole message, so copies stored before a failure must not stay behind.
  struct TRollBack {
    TqvSmtpCommandConnection* C;
    const TqvSmtpMailDataAction& Result;
    // Entries left by an earlier transaction are cleared, so they can be neither run nor taken
    // back here.
    explicit TRollBack(TqvSmtpCommandConnection* AC, const TqvSmtpMailDataAction& AResult) : C(AC), Result(AResult) {
      C->PlacedCopies.clear();
      C->AfterStored.clear();
    }
    // Only when the action is mdOk and no exception is in flight do the AfterStored steps run.
    // Otherwise the placed copies are removed newest first, and the lists are cleared in both
    // cases.
    ~TRollBack() {
      auto copies = std::move(C->PlacedCopies);
      auto after = std::move(C->AfterStored);
      C->PlacedCopies.clear();
      C->AfterStored.clear();
      if (Result == mdOk && std::uncaught_exceptions() == 0) {
        for (const auto& step : after) {
          try {
            step();
          } catch (...) {
            // The message is stored; what follows cannot undo that.
          }
        }
        return;
      }
      for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
        try {
          (*it)();
        } catch (...) {
          // A copy that cannot be taken back is no reason to hide the failure.
        }
      }
    }
  } rollBack(AConnection, Action);
  const std::string& from = AConnection->MailFrom;
  const TStrings& recipients = AConnection->Recipients;
  // Recipients without a local account are relayed together, as one message for all of them.
  TStringList relayed;
  for (int i = 0; i < recipients.Count(); ++i)
    if (!LookupAccount(AConnection, "", recipients.Strings(i)).Item()) relayed.Add(recipients.Strings(i));
  if (relayed.Count() > 0) {
    if (ASpool) {
      // The relayed copy carries no Return-path line; only the local copies get one below.
      ASpool->CopyPrefix.clear();
      if (OnSpooledMessageRelayed) OnSpooledMessageRelayed(this, AConnection, from, relayed, *ASpool, Action);
    } else {
      DoMessageRelayed(AConnection, from, relayed, *AMessage, Action);
    }
  }
  // A failed relay stops local delivery as well, and the rollback then removes whatever the relay
  // placed.
  if (Action != mdOk) return;
  // The Return-path line is added after the relay, so only local copies carry it.
  const std::string returnPath = "Return-path: <" + from + ">";
  if (ASpool)
    ASpool->CopyPrefix = returnPath + "\r\n";
  else
    AMessage->Insert(0, returnPath);
  // The loop stops at the first failure, and the rollback takes back the copies already made.
  for (int i = 0; i < recipients.Count() && Action == mdOk; ++i) {
    const std::string recipient = recipients.Strings(i);
    const TqvMailUserAccountWrapper account = LookupAccount(AConnection, "", recipient);
    if (!account.Item()) continue;
    if (!ASpool)
      DoMessageDelivered(AConnection, from, recipient, account.Item(), *AMessage, Action);
    else if (OnSpooledMessageDelivered)
      OnSpooledMessageDelivered(this, AConnection, from, recipient, account.Item(), *ASpool, Action);
  }
}

// --- TLS hooks

TqvSmtpServer::TTlsState TqvSmtpServer::GetTlsState(TqvSmtpCommandConnection* AConnection) {
  // Maps UseTLS and the connection to a state. stNone gives Unavailable. Implicit TLS or an
  // already secured connection gives Secured. Otherwise stExplicitRequire gives PlainRequired, and
  // anything else gives Plain.
  if (UseTLS == stNone) return TTlsState::Unavailable;
  if (UseTLS == stImplicit || IsTlsConnection(AConnection)) return TTlsState::Secured;
  return UseTLS == stExplicitRequire ? TTlsState::PlainRequired : TTlsState::Plain;
}

void TqvSmtpServer::BeginTls(TqvSmtpCommandConnection* AConnection) { StartTls(AConnection); }

// --- events

std::string TqvSmtpServer::GenerateChallenge() { return GenerateTalmerixoMessageId(GetHostName()); }
std::string TqvSmtpServer::GenerateMessageID() { return GenerateMessageId(GetHostName()); }

void TqvSmtpServer::DoCreateUserAccount(TqvSmtpCommandConnection* AConnection, const std::string& AUserName,
                                        const std::string& AEmail,
                                        std::unique_ptr<TqvMailUserAccountItem>& Account) {
  // Each Do wrapper calls its event only when it is assigned; without one, the out parameters keep
  // the values the caller set.
  if (OnCreateUserAccount) OnCreateUserAccount(this, AConnection, AUserName, AEmail, Account);
}

void TqvSmtpServer::DoAuthenticate(TqvSmtpCommandConnection* AConnection, TqvMailUserAccountItem*& Account,
                                   const std::string& AUserName, bool& IsAuthorized, bool& Handled) {
  if (OnAuthenticate) OnAuthenticate(this, AConnection, Account, AUserName, IsAuthorized, Handled);
}

void TqvSmtpServer::DoMailFrom(TqvSmtpCommandConnection* AConnection, const std::string& AMailFrom,
                               TqvSmtpMailFromAction& Action) {
  if (OnMailFrom) OnMailFrom(this, AConnection, AMailFrom, Action);
}

void TqvSmtpServer::DoRecipientTo(TqvSmtpCommandConnection* AConnection, const std::string& ARcptTo,
                                  std::string& AForwardTo, TqvSmtpRcptToAction& Action) {
  if (OnRecipientTo) OnRecipientTo(this, AConnection, ARcptTo, AForwardTo, Action);
}

void TqvSmtpServer::DoMessageReceived(TqvSmtpCommandConnection* AConnection, const std::string& AMailFrom,
                                      const TStrings& ARecipients, TStrings& AMessage,
                                      TqvSmtpMailDataAction& Action) {
  if (OnMessageReceived) OnMessageReceived(this, AConnection, AMailFrom, ARecipients, AMessage, Action);
}

void TqvSmtpServer::DoMessageDelivered(TqvSmtpCommandConnection* AConnection, const std::string& AMailFrom,
                                       const std::string& ARecipient, TqvMailUserAccountItem* Account,
                                       TStrings& AMessage, TqvSmtpMailDataAction& Action) {
  if (OnMessageDelivered) OnMessageDelivered(this, AConnection, AMailFrom, ARecipient, Account, AMessage, Action);
}

void TqvSmtpServer::DoMessageRelayed(TqvSmtpCommandConnection* AConnection, const std::string& AMailFrom,
                                     const TStrings& ARecipients, TStrings& AMessage,
                                     TqvSmtpMailDataAction& Action) {
  if (OnMessageRelayed) OnMessageRelayed(this, AConnection, AMailFrom, ARecipients, AMessage, Action);
}

void TqvSmtpServer::DoStateChanged(TqvSmtpCommandConnection* AConnection) {
  if (OnStateChanged) OnStateChanged(this, AConnection);
}

void TqvSmtpServer::DoReset(TqvSmtpCommandConnection* AConnection) {
  if (OnReset) OnReset(this, AConnection);
}
