// Sessions, states, replies and login of the IMAP4 server; the mailbox
// commands and the records are in qvImap4MailBoxCommands.cpp.
#include "AsciiText.h"
#include "qvImap4Server.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>
#include <optional>

#include "Decimal.h"
#include "qvHostResolver.h"
#include "qvImap4FetchCache.h"
#include "qvMailServerLimits.h"
#include "qvMailUtils.h"
#include "qvServerSasl.h"
#include "qvTextUtils.h"
#include "SysError.h"
#include "qvTranslator.h"

namespace {

// Unlike ImapParams below, this downcast does no runtime check, so the caller must pass a
// TqvImap4CommandConnection; CreateDefaultConnection makes connections of that type.
TqvImap4CommandConnection* Imap(TqvCommandConnection* AConnection) {
  return static_cast<TqvImap4CommandConnection*>(AConnection);
}

// Checked downcast: params of any other class throw EInvalidCast instead of being used, and the
// result is a reference, so callers never see null.
TqvImap4CommandParams& ImapParams(TqvTcpCommandParams* AParams) {
  auto* p = dynamic_cast<TqvImap4CommandParams*>(AParams);
  if (!p) throw EInvalidCast();
  return *p;
}

// Shared reply text: LOGIN sends it when only SASL is allowed, and AUTHENTICATE sends it when SASL
// is off or the named mechanism is not offered.
constexpr char kUnrecognizedAuth[] = "Unrecognized authentication type";

}  // namespace

// --- parameters and command infos

void TqvImap4CommandParams::Parse(const std::string& ALine) {
  // Every field is reset first, so a reused params object keeps nothing from an earlier line,
  // including the literal Lines.
  RawLine = ALine;
  Lines = nullptr;
  Tag.clear();
  Command.clear();
  Params.clear();
  std::vector<std::string> tokens;
  std::string token;
  bool uid = false;
  // Splits at spaces, and runs of spaces make no empty tokens. Once the command is complete, the
  // rest of the line becomes one token with its inner and trailing spaces kept. Example: "a2 uid
  // fetch 1:3 (FLAGS)" gives "a2", "uid", "fetch" and then "1:3 (FLAGS)".
  for (const char c : ALine) {
    // After the command (the sub-command of UID) the rest is one token.
    const bool rest = (tokens.size() >= 2 && !uid) || tokens.size() >= 3;
    // A space is kept inside the token only in the rest part and only after the token has begun,
    // so blanks between the command and its first argument are still skipped.
    if (c == ' ' && !(rest && !token.empty())) {
      if (!token.empty()) tokens.push_back(token);
      // This runs just after the second word is pushed, and only a three-letter second word can
      // turn on the UID form that allows a third word before the rest.
      if (tokens.size() == 2 && token.size() == 3) uid = plat::AsciiUpperCase(token) == "UID";
      token.clear();
      continue;
    }
    token += c;
  }
  if (!token.empty()) tokens.push_back(token);
  // At most four tokens can exist: three without UID, and four only when the second word was UID.
  // Note that "a3 UID FETCH" with nothing after it is three tokens, so the command is "UID" with
  // "FETCH" as its parameters.
  switch (tokens.size()) {
    case 0: break;
    case 1:
      // A tag followed by nothing but blanks or control bytes: the word is
      // the tag, and there is no command.
      if (TrimmedTail)
        Tag = tokens[0];
      else
        Command = plat::AsciiUpperCase(tokens[0]);
      break;
    case 2:
    case 3:
      Tag = tokens[0];
      Command = plat::AsciiUpperCase(tokens[1]);
      if (tokens.size() == 3) Params = tokens[2];
      break;
    // Only reached with UID: the command is both words upper-cased and joined by one blank, for
    // example "UID FETCH", which is how the table names these entries.
    default:
      Tag = tokens[0];
      Command = plat::AsciiUpperCase(tokens[1]) + " " + plat::AsciiUpperCase(tokens[2]);
      Params = tokens[3];
      break;
  }
}

// The base fills the line fields, but the tag comes from the command info rather than from the
// line. A continuation read by StartReadLine therefore carries the tag of the command that asked
// for it. The tag is empty when the info is not an IMAP one.
void TqvImap4CommandParams::InitFromLine(const TqvProcessLineContext& AContext) {
  TqvTcpCommandParams::InitFromLine(AContext);
  const auto* info = dynamic_cast<const TqvImap4CommandInfo*>(AContext.CommandInfo);
  Tag = info ? info->Tag : std::string();
}

// Same as InitFromLine, for the fixed-byte reads that deliver a literal as Lines.
void TqvImap4CommandParams::InitFromLines(const TqvProcessMultiLineContext& AContext) {
  TqvTcpCommandParams::InitFromLines(AContext);
  const auto* info = dynamic_cast<const TqvImap4CommandInfo*>(AContext.CommandInfo);
  Tag = info ? info->Tag : std::string();
}

// The params must be IMAP params or EInvalidCast is thrown; an info with no Handler does nothing.
void TqvImap4CommandInfo::Execute(TqvCommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  auto* params = dynamic_cast<TqvImap4CommandParams*>(AParams);
  if (!params) throw EInvalidCast();
  if (Handler) Handler(Imap(AConnection), params);
}

// --- connection

TqvImap4CommandConnection::TqvImap4CommandConnection() = default;
TqvImap4CommandConnection::~TqvImap4CommandConnection() = default;

// --- server

TqvImap4Server::TqvImap4Server(TComponent* AOwner)
    : TqvMailCommandServer(AOwner, SaslFlag(ssUseCramMD5) | SaslFlag(ssUseNTLM)),
      FCapabilities(std::make_unique<TStringList>()),
      FFetchCache(std::make_unique<TqvImap4FetchCache>(kFetchCacheBytes)),
      FSearchCache(std::make_unique<TqvImap4FetchCache>(kSearchCacheBytes)) {
  // 143 is the standard IMAP port. The base was given CRAM-MD5 and NTLM as the SASL mechanisms
  // this server can offer.
  SetPort(143);
  SetServerName("Quorvin Mail Kit - Ostra Edition IMAP4 service");
  SetSessionTimeOut(kSessionTimeOutMs);
}

// Stop runs in the body, before the members such as the caches and the capability list are
// destroyed.
TqvImap4Server::~TqvImap4Server() { Stop(); }

// Used as the SASL challenge source in CmdAuthenticate; it is built from the host name by the
// message-id generator.
std::string TqvImap4Server::GenerateChallenge() { return GenerateTalmerixoMessageId(GetHostName()); }

// Every connection this server creates is an IMAP connection, which the unchecked Imap() cast
// relies on.
TqvUserConnectionPtr TqvImap4Server::CreateDefaultConnection() {
  return std::make_shared<TqvImap4CommandConnection>();
}

// Any params object the base has made is kept; an IMAP one is created only when the base made
// none.
void TqvImap4Server::DoCreateCommandParams(TqvCommandConnection* AConnection,
                                           std::unique_ptr<TqvTcpCommandParams>& AParams) {
  TqvTcpCommandServer::DoCreateCommandParams(AConnection, AParams);
  if (!AParams) AParams = std::make_unique<TqvImap4CommandParams>();
}

namespace {

// State masks: not authenticated, authenticated and selected match FState values 0, 1 and 2.
// kAuthenticated includes the selected bit, so commands of the authenticated state also run while
// a mailbox is selected.
constexpr TqvCommandStates kNotAuth = CommandState(0);
constexpr TqvCommandStates kSelected = CommandState(2);
constexpr TqvCommandStates kAuthenticated = CommandState(1) | kSelected;
// A command of every state needs no TLS either.
constexpr TqvCommandStates kAny = kqvAnyCommandState;

}  // namespace

// Dispatch table of name, handler, allowed states and flags. Several names share one handler (LSUB
// and LIST, EXAMINE and SELECT, CLOSE and EXPUNGE, the UID forms), and the handler receives the
// name in the params' Command. The two-word names match what Parse builds for UID commands.
constexpr TqvImap4Server::TCommandEntry TqvImap4Server::kCommands[] = {
    {"LOGIN", &TqvImap4Server::CmdLogin, kNotAuth, cfNeedsTls | cfSecretAfterFirstWord | cfSecretParams},
    {"AUTHENTICATE", &TqvImap4Server::CmdAuthenticate, kNotAuth,
     cfNeedsTls | cfSecretAfterFirstWord | cfSecretAnswers},
    {"LOGOUT", &TqvImap4Server::CmdLogout, kAny, 0},
    {"CAPABILITY", &TqvImap4Server::CmdCapability, kAny, 0},
    {"LIST", &TqvImap4Server::CmdList, kAuthenticated, cfNeedsTls},
    {"CREATE", &TqvImap4Server::CmdCreate, kAuthenticated, cfNeedsTls},
    {"DELETE", &TqvImap4Server::CmdDelete, kAuthenticated, cfNeedsTls},
    {"RENAME", &TqvImap4Server::CmdRename, kAuthenticated, cfNeedsTls},
    {"LSUB", &TqvImap4Server::CmdList, kAuthenticated, cfNeedsTls},
    {"SUBSCRIBE", &TqvImap4Server::CmdSubscribe, kAuthenticated, cfNeedsTls},
    {"UNSUBSCRIBE", &TqvImap4Server::CmdSubscribe, kAuthenticated, cfNeedsTls},
    {"SELECT", &TqvImap4Server::CmdSelect, kAuthenticated, cfNeedsTls},
    {"EXAMINE", &TqvImap4Server::CmdSelect, kAuthenticated, cfNeedsTls},
    {"STATUS", &TqvImap4Server::CmdStatus, kAuthenticated, cfNeedsTls},
    {"NOOP", &TqvImap4Server::CmdNoop, kAny, 0},
    {"CHECK", &TqvImap4Server::CmdCheck, kSelected, cfNeedsTls},
    {"STARTTLS", &TqvImap4Server::CmdStartTls, kAny, 0},
    {"APPEND", &TqvImap4Server::CmdAppend, kAuthenticated, cfNeedsTls},
    {"NAMESPACE", &TqvImap4Server::CmdNamespace, kAuthenticated, cfNeedsTls},
    {"SEARCH", &TqvImap4Server::CmdSearch, kSelected, cfNeedsTls},
    {"COPY", &TqvImap4Server::CmdCopy, kSelected, cfNeedsTls},
    {"STORE", &TqvImap4Server::CmdStore, kSelected, cfNeedsTls},
    {"CLOSE", &TqvImap4Server::CmdExpunge, kSelected, cfNeedsTls},
    {"EXPUNGE", &TqvImap4Server::CmdExpunge, kSelected, cfNeedsTls},
    {"FETCH", &TqvImap4Server::CmdFetch, kSelected, cfNeedsTls},
    {"UID SEARCH", &TqvImap4Server::CmdSearch, kSelected, cfNeedsTls},
    {"UID COPY", &TqvImap4Server::CmdCopy, kSelected, cfNeedsTls},
    {"UID STORE", &TqvImap4Server::CmdStore, kSelected, cfNeedsTls},
    {"UID FETCH", &TqvImap4Server::CmdFetch, kSelected, cfNeedsTls},
};
const TqvCommandMasks TqvImap4Server::kCommandMasks(kCommands);

void TqvImap4Server::AddCommands() { AddCommandTable(this, kCommands); }

// Both refusals are BAD, tagged with the command's own tag; a command sent in the wrong state is
// named back in the text.
void TqvImap4Server::RefuseCommand(TqvCommandConnection*, TqvTcpCommandParams* AParams, TqvCommandRefusal AWhy,
                                   TqvCommandStates) {
  const std::string& tag = ImapParams(AParams).Tag;
  if (AWhy == TqvCommandRefusal::NeedsTls)
    throw EqvImap4ServerError(AParams->Command, tag, "BAD", "Must issue a STARTTLS command first");
  throw EqvImap4ServerError(AParams->Command, tag, "BAD", "Bad state for " + AParams->Command);
}

// Hook called for each command line; it returns true when the line ends in a literal and reading
// of that literal has begun.
bool TqvImap4Server::StartCommandData(TqvCommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  return StartLiteral(Imap(AConnection), &ImapParams(AParams));
}

// --- literals of ordinary arguments

bool TqvImap4Server::StartLiteral(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams) {
  // Looks for a trailing "{n}" marker on the raw line. The smallest possible form, such as "x{5}",
  // has three characters after the first.
  const std::string& line = AParams->RawLine;
  if (line.size() < 3 || line.back() != '}') return false;
  const size_t open = line.rfind('{');
  // Needs at least one character between the braces. Example: "x{}" has open 1 and size 3, and 3 >
  // 2, so it is refused; "x{5}" gives 3 > 3 false and digits "5".
  if (open == std::string::npos || open + 2 > line.size() - 1) return false;
  const std::string digits = line.substr(open + 1, line.size() - open - 2);
  // More than nine characters is refused before parsing, so a size is always under one billion.
  // Text that does not parse leaves the line to be handled as an ordinary command.
  const std::optional<int64_t> parsed = digits.size() > 9 ? std::nullopt : plat::ParseDecimal<int64_t>(digits);
  if (!parsed) return false;
  // APPEND's literal after the mailbox is the message.
  if (AParams->Command == "APPEND" && qvtext::Trim(AParams->Params).size() > digits.size() + 2) return false;
  const int64_t size = *parsed;
  // The bound counts each literal byte twice plus the prefix. It is checked before the "+"
  // continuation is sent, so an oversized literal gets BAD and is never asked for. Example: open
  // 20 and size 1000 count as 2022 bytes.
  if (static_cast<int64_t>(open) + size * 2 + 2 > qvMaxCommandLineBytes)
    throw EqvImap4ServerError(AParams->Command, AParams->Tag, "BAD", "Literal too large");
  // The line without its "{n}" marker is kept; the literal and then the rest of the line are
  // appended to it later.
  AConnection->FLiteralLine = line.substr(0, open);
  const std::string tag = AParams->Tag;
  // Reads exactly size bytes and hands them to LiteralArrived under the same command name and tag.
  StartReadFixedBytes(AConnection,
                      std::make_unique<TqvImap4CommandInfo>(
                          AParams->Command,
                          [this](TqvImap4CommandConnection* c, TqvImap4CommandParams* p) { LiteralArrived(c, p); }, tag),
                      size);
  SendResponse(AConnection, AParams->Command, "+ Ready for literal data");
  AcknowledgeNextPromptly(AConnection);
  return true;
}

// The fixed bytes arrive split into Lines, and they are joined back with CRLF between them. No
// Lines means an empty literal.
void TqvImap4Server::LiteralArrived(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams) {
  std::string literal;
  if (AParams->Lines)
    for (int i = 0; i < AParams->Lines->Count(); ++i)
      literal += (i > 0 ? "\r\n" : "") + AParams->Lines->Strings(i);
  // Appended as a quoted string, so when the whole line is parsed again the literal is a single
  // argument.
  AConnection->FLiteralLine += QuoteImapString(literal);
  // The rest of the command line, which may end in another literal.
  StartReadLine(AConnection, std::make_unique<TqvImap4CommandInfo>(
                                 AParams->Command,
                                 [this](TqvImap4CommandConnection* c, TqvImap4CommandParams* p) { LiteralLineEnded(c, p); },
                                 AParams->Tag));
}

void TqvImap4Server::LiteralLineEnded(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams) {
  // Normal command reading is restored first, so a throw below still leaves the session reading
  // commands.
  SetCommandHandler(AConnection);
  // Rebuilds the full command from the saved prefix, the quoted literal and the rest that was just
  // read, then clears the saved prefix. Example: "a1 LOGIN {3}", then "bob", then " pw" become "a1
  // LOGIN " + quoted bob + " pw".
  std::string line = std::exchange(AConnection->FLiteralLine, {}) + AParams->Params;
  // Checked again because the rest of the line adds to the bound checked in StartLiteral.
  if (static_cast<int64_t>(line.size()) > qvMaxCommandLineBytes)
    throw EqvImap4ServerError(AParams->Command, AParams->Tag, "BAD", "Literal too large");
  std::unique_ptr<TqvTcpCommandParams> params;
  // Fresh params are parsed from the rebuilt line and then dispatched like any command line. An
  // unknown name gets the same BAD reply as a directly typed one.
  DoCreateCommandParams(AConnection, params);
  params->Parse(line);
  if (TqvTcpCommandInfo* info = Commands().FindCommand(params->Command)) {
    ExecuteCommand(AConnection, info, params.get());
    return;
  }
  params->Unknown = true;
  const std::unique_ptr<TqvTcpCommandInfo> unknown = CreateUnknownCommandInfo(params.get());
  ExecuteCommand(AConnection, unknown.get(), params.get());
}

// Handled is set only for an oversized line. A literal overrun returns with Handled unchanged, so
// the base's own handling applies.
void TqvImap4Server::DoMaxDataSizeExceeded(TqvCommandConnection* AConnection, bool& Handled) {
  // Only a line can be over its bound here (literals are bounded before the
  // client is asked for them): the connection closes after this.
  if (dynamic_cast<TqvProcessFixedBytesHandler*>(AConnection->DataHandler())) return;
  Handled = true;
  SendResponse(AConnection, "", "* BYE Command line too long");
}

void TqvImap4Server::DoSessionTimeOut(TqvUserConnection* AConnection) {
  // Only IMAP connections get the BYE line; a connection of any other class times out without a
  // reply.
  if (auto* c = dynamic_cast<TqvImap4CommandConnection*>(AConnection))
    SendResponse(c, "", "* BYE Autologout; idle for too long");
}

std::unique_ptr<TqvTcpCommandInfo> TqvImap4Server::CreateUnknownCommandInfo(TqvTcpCommandParams*) {
  // The command text is already upper-cased by Parse, so only upper-case letters are listed. The
  // blank allows the two-word UID forms. Example: "FOO" is echoed as "Invalid command: FOO", but a
  // word with "<" gets the plain text.
  return std::make_unique<TqvImap4CommandInfo>("", [](TqvImap4CommandConnection*, TqvImap4CommandParams* p) {
    // A word that cannot be a command is not echoed back.
    const bool word = !p->Command.empty() && p->Command.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-. ") ==
                                                 std::string::npos;
    throw EqvImap4ServerError(p->Command, p->Tag, "BAD", word ? "Invalid command: " + p->Command : "Invalid command");
  });
}

namespace {

// RFC 5530's response code for a command that could not be carried out:
// OVERQUOTA for a full disk, LIMIT for a file over the size a process may
// write, UNAVAILABLE for a lack that passes (descriptors, memory) or a file
// system mounted read-only, SERVERBUG for any other failure. An error that
// lost its system code is told by the system's words in its message.
const char* FailureCode(const std::exception& E) {
  // Codes matched in order: disk-full codes first, then EFBIG, then the passing shortages;
  // anything else is SERVERBUG.
  static constexpr uint32_t kFull[] = {plat::ERROR_DISK_FULL, plat::ErrnoCode(ENOSPC), plat::ErrnoCode(EDQUOT)};
  static constexpr uint32_t kPassing[] = {plat::ErrnoCode(EMFILE), plat::ErrnoCode(ENFILE),
                                          plat::ERROR_NOT_ENOUGH_MEMORY, plat::ErrnoCode(ENOMEM),
                                          plat::ErrnoCode(EROFS)};
  // An OS error is matched by its code. Any other exception is matched by finding the system's
  // message for each code in its text, with the message's final period removed first.
  const auto* os = dynamic_cast<const EOSError*>(&E);
  const std::string_view text = E.what();
  const auto is = [&](uint32_t ACode) {
    if (os) return os->ErrorCode == ACode;
    std::string words = plat::SysErrorMessage(ACode);
    if (!words.empty() && words.back() == '.') words.pop_back();
    return text.find(words) != std::string_view::npos;
  };
  if (std::any_of(std::begin(kFull), std::end(kFull), is)) return "OVERQUOTA";
  if (is(plat::ErrnoCode(EFBIG))) return "LIMIT";
  // An allocation failure counts as a passing shortage, like the memory and descriptor codes.
  if (dynamic_cast<const std::bad_alloc*>(&E) || std::any_of(std::begin(kPassing), std::end(kPassing), is))
    return "UNAVAILABLE";
  return "SERVERBUG";
}

}  // namespace

void TqvImap4Server::DoCommandError(TqvCommandConnection* AConnection, TqvTcpCommandParams* AParams,
                                    const std::exception& E) {
  // BAD is the client's fault only (RFC 3501 7.1.3); the client's commands
  // are refused as such before anything fails here.
  auto* params = dynamic_cast<TqvImap4CommandParams*>(AParams);
  // An error with no tag, or with no IMAP params at all, is answered untagged with "*".
  const std::string tag = params && !params->Tag.empty() ? params->Tag : std::string("*");
  // Always NO with a response code in brackets; the exception text passes through
  // ReplyTextWithoutPaths and is then trimmed.
  SendResponse(AConnection, AParams ? AParams->Command : std::string(),
               tag + " NO [" + FailureCode(E) + "] " + qvtext::Trim(ReplyTextWithoutPaths(E.what())));
}

void TqvImap4Server::DoAcceptConnection(TqvUserConnection* AConnection, bool& Handled) {
  // The greeting is sent only when the base left the connection unhandled and it is an IMAP
  // connection.
  TqvTcpCommandServer::DoAcceptConnection(AConnection, Handled);
  auto* c = dynamic_cast<TqvImap4CommandConnection*>(AConnection);
  if (!c || Handled) return;
  SendResponse(c, "", "* OK IMAP4rev1 " + ServerName() + " Ready");
}

// --- events

void TqvImap4Server::DoCreateUserAccount(TqvImap4CommandConnection* AConnection, const std::string& AUserName,
                                         std::unique_ptr<TqvMailUserAccountItem>& Account) {
  // Each event wrapper calls its handler only when one is set. Without a handler the outputs keep
  // what the caller put in them, such as a Success the caller set to true or a null Account.
  if (OnCreateUserAccount) OnCreateUserAccount(this, AConnection, AUserName, Account);
}
void TqvImap4Server::DoAuthenticate(TqvImap4CommandConnection* AConnection, TqvMailUserAccountItem*& Account,
                                    const std::string& AUserName, bool& IsAuthorized, bool& Handled) {
  if (OnAuthenticate) OnAuthenticate(this, AConnection, Account, AUserName, IsAuthorized, Handled);
}
void TqvImap4Server::DoStateChanged(TqvImap4CommandConnection* AConnection) {
  if (OnStateChanged) OnStateChanged(this, AConnection);
}
void TqvImap4Server::DoGetMailBoxes(TqvImap4CommandConnection* AConnection, const std::string& ASelectedMailBox,
                                    TqvImap4MailBoxList& AMailBoxes) {
  if (OnGetMailBoxes) OnGetMailBoxes(this, AConnection, ASelectedMailBox, AMailBoxes);
}
void TqvImap4Server::DoUpdateMailBox(TqvImap4CommandConnection* AConnection, TqvImap4MailBoxItem& AMailBox,
                                     bool& Success) {
  if (OnUpdateMailBox) OnUpdateMailBox(this, AConnection, AMailBox, Success);
}
void TqvImap4Server::DoCreateMailBox(TqvImap4CommandConnection* AConnection, const std::string& AMailBox,
                                     bool& Success) {
  if (OnCreateMailBox) OnCreateMailBox(this, AConnection, AMailBox, Success);
}
void TqvImap4Server::DoDeleteMailBox(TqvImap4CommandConnection* AConnection, const std::string& AMailBox,
                                     bool& Success) {
  if (OnDeleteMailBox) OnDeleteMailBox(this, AConnection, AMailBox, Success);
}
void TqvImap4Server::DoRenameMailBox(TqvImap4CommandConnection* AConnection, const std::string& ACurrentName,
                                     const std::string& ANewName, bool& Success) {
  if (OnRenameMailBox) OnRenameMailBox(this, AConnection, ACurrentName, ANewName, Success);
}
void TqvImap4Server::DoGetMessages(TqvImap4CommandConnection* AConnection, TqvImap4MessageList& AMessages,
                                   const std::string& AMailBox, bool& Success) {
  if (OnGetMessages) OnGetMessages(this, AConnection, AMessages, AMailBox, Success);
}
void TqvImap4Server::DoUpdateMessages(TqvImap4CommandConnection* AConnection, TqvImap4MessageList& AMessages,
                                      const std::string& AMailBox, bool& Success) {
  if (OnUpdateMessages) OnUpdateMessages(this, AConnection, AMessages, AMailBox, Success);
}
void TqvImap4Server::DoDeleteMessage(TqvImap4CommandConnection* AConnection, TqvImap4MessageItem& AMessage,
                                     const std::string& AMailBox, bool& Success) {
  if (OnDeleteMessage) OnDeleteMessage(this, AConnection, AMessage, AMailBox, Success);
}
void TqvImap4Server::DoFlushMailBox(TqvImap4CommandConnection* AConnection) {
  // Flushing is reported only while a mailbox is selected (state 2), and it names that mailbox.
  if (OnFlushMailBox && AConnection->FState == 2) OnFlushMailBox(this, AConnection, AConnection->FSelectedMailBox);
}
void TqvImap4Server::DoGetMessageSource(TqvImap4CommandConnection* AConnection, TStrings& AMessageSource,
                                        const std::string& AMessageName, const std::string& AMailBox,
                                        bool& Success) {
  if (OnGetMessageSource) OnGetMessageSource(this, AConnection, AMessageSource, AMessageName, AMailBox, Success);
}
void TqvImap4Server::DoSearchMessage(TqvImap4CommandConnection* AConnection, TqvImap4MessageItem& AMessage,
                                     TStrings& AMessageSource, bool& Matches, bool& Handled) {
  if (OnSearchMessage) OnSearchMessage(this, AConnection, AMessage, AMessageSource, Matches, Handled);
}
void TqvImap4Server::DoAppendMessage(TqvImap4CommandConnection* AConnection, TqvMailMessageFlags AFlags,
                                     TDateTime ADate, const TStrings& AMessageSource, const std::string& AMailBox,
                                     bool& Success) {
  if (OnAppendMessage) OnAppendMessage(this, AConnection, AFlags, ADate, AMessageSource, AMailBox, Success);
}

// --- replies and state

std::string TqvImap4Server::TaggedLine(const TqvImap4CommandParams* AParams, const std::string& AText) {
  // An empty tag becomes "*". Example: Tag "a7" with "OK NOOP completed" gives "a7 OK NOOP
  // completed".
  return (AParams->Tag.empty() ? std::string("*") : AParams->Tag) + " " + AText;
}

void TqvImap4Server::SendTagged(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams,
                                const std::string& AText) {
  SendResponse(AConnection, AParams->Command, TaggedLine(AParams, AText));
}

void TqvImap4Server::SendUntagged(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams,
                                  const std::string& AText) {
  SendResponse(AConnection, AParams->Command, UntaggedLine(AText));
}

void TqvImap4Server::SendRepliesAfter(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams,
                                      std::string& APending, std::initializer_list<std::string> ALines) {
  // Converts the brace list into a vector and uses the vector overload.
  SendRepliesAfter(AConnection, AParams, APending, std::vector<std::string>(ALines));
}

void TqvImap4Server::AddReplyLines(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams,
                                   std::string& APending, const std::vector<std::string>& ALines) {
  // Lines are encoded in the connection's response charset when it has one; with none, the text is
  // taken as it is.
  const std::string charset = GetResponseCharSet(AConnection);
  for (const std::string& line : ALines) {
    // DoSendResponse is called for each line, while the bytes themselves only build up in
    // APending; nothing is written here.
    DoSendResponse(AConnection, AParams->Command, line);
    if (charset.empty()) {
      APending += line;
    } else {
      const TBytes bytes = TqvTranslator::GetBytes(line, charset);
      APending.append(bytes.begin(), bytes.end());
    }
    APending += "\r\n";
  }
}

void TqvImap4Server::SendRepliesAfter(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams,
                                      std::string& APending, const std::vector<std::string>& ALines) {
  // A reply split over two writes leaves its last small segment waiting for
  // the client's delayed ACK (Nagle): one write per command instead.
  AddReplyLines(AConnection, AParams, APending, ALines);
  // APending is emptied as it is taken, so the caller's buffer is ready for the next command and
  // no bytes are sent twice.
  std::string bytes = std::exchange(APending, {});
  SendRawBytes(AConnection, bytes);
}

void TqvImap4Server::SendTaggedWithUpdates(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams,
                                           const std::string& AText, std::string& APending) {
  // Untagged updates go before the tagged completion, since the tagged line ends the command.
  std::vector<std::string> lines = ViewUpdates(AConnection, AParams);
  lines.push_back(TaggedLine(AParams, AText));
  SendRepliesAfter(AConnection, AParams, APending, lines);
}

void TqvImap4Server::SendUntaggedAndTagged(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams,
                                           const std::string& AUntagged, const std::string& AText) {
  // Order is the command's untagged line, then mailbox updates, then the tagged line, all in one
  // write.
  std::vector<std::string> lines{AUntagged};
  std::vector<std::string> updates = ViewUpdates(AConnection, AParams);
  lines.insert(lines.end(), updates.begin(), updates.end());
  lines.push_back(TaggedLine(AParams, AText));
  std::string none;
  SendRepliesAfter(AConnection, AParams, none, lines);
}

// --- the session's view of its selected mailbox

std::vector<std::string> TqvImap4Server::ViewUpdates(TqvImap4CommandConnection* AConnection,
                                                     TqvImap4CommandParams* AParams) {
  std::vector<std::string> lines;
  // Outside the selected state there is no view to update.
  if (AConnection->FState != 2) return lines;
  const std::string& command = AParams->Command;
  const bool uid = command.rfind("UID ", 0) == 0;
  // RFC 3501 7.4.1: no EXPUNGE while answering FETCH, STORE or SEARCH.
  const bool expunge = uid || !(command == "FETCH" || command == "STORE" || command == "SEARCH");
  // Updates carry no UID, as other servers send them: only the FETCH lines
  // a UID command asked for must (RFC 3501 6.4.8).
  SyncView(AConnection, expunge, false, lines);
  return lines;
}

std::vector<std::string> TqvImap4Server::TakeNewArrivals(TqvImap4CommandConnection* AConnection) {
  // No EXPUNGE here: the command's own answers come after these lines, and
  // the expunges it may tell follow at its end.
  std::vector<std::string> lines;
  // Arrivals only, so the existing view is not marked synced by this call.
  if (AConnection->FState == 2) SyncView(AConnection, false, false, lines, true);
  return lines;
}

void TqvImap4Server::SyncView(TqvImap4CommandConnection* AConnection, bool AExpunge, bool AWithUid,
                              std::vector<std::string>& ALines, bool AArrivalsOnly) {
  TqvImap4MessageList stored;
  bool success = true;
  // The stored list is fetched from the host on every sync.
  DoGetMessages(AConnection, stored, AConnection->FSelectedMailBox, success);
  // A mailbox that has gone tells nothing; its commands answer NO.
  if (!success) return;
  TqvImap4MessageSnapshotPtr snapshot = stored.Snapshot();
  TqvImap4SessionView& view = AConnection->FView;
  // An unchanged snapshot produces no lines.
  if (view.SyncedWith(snapshot)) return;
  // Only flags changed since the view was synced: those records alone (not
  // when only arrivals are to be told: the flags wait for the command's end).
  if (snapshot && AConnection->FClaimed.empty() && !AArrivalsOnly &&
      view.UpdateChanged(*snapshot, AWithUid, ALines)) {
    view.MarkSynced(snapshot);
    return;
  }
  // New messages are at the end: without a UID, then above the view's last.
  const int64_t last = view.LastUid();
  bool claim = false;
  // Records as the store keeps them with neither a message without a UID
  // nor one to take \Recent from claim nothing.
  const bool none = snapshot && snapshot->Summary().Unnumbered == 0 &&
                    (AConnection->FReadOnly || snapshot->Summary().Recent == 0);
  // Scans from the end down to the first message at or below the view's last UID, and stops at the
  // first one needing a claim. Example: last 10 with stored UIDs 9, 10, 11 (recent) claims at 11;
  // with stored UIDs ending 9, 10 it stops at 10 without a claim.
  for (int i = stored.Count(); !none && i-- > 0 && !claim;) {
    const TqvImap4MessageItem* m = stored.Peek(i);
    if (m->UID >= 0 && m->UID <= last) break;
    claim = m->UID < 0 || (!AConnection->FReadOnly && (m->Flags & MessageFlag(mfRecent)));
  }
  // UIDs claimed earlier are taken over. The moved-from vector is cleared because its state after
  // a move is not specified.
  std::vector<int64_t> claimed = std::move(AConnection->FClaimed);
  AConnection->FClaimed.clear();
  if (claim) {
    ClaimNewMessages(AConnection, stored, claimed);
    // Claiming reloads and changes the stored list, so the snapshot is taken again.
    snapshot = stored.Snapshot();
  }
  // Sorted so that the recent test can use binary_search.
  std::sort(claimed.begin(), claimed.end());
  const bool readOnly = AConnection->FReadOnly;
  const auto recent = [&](const TqvImap4MessageItem& m) {
    // EXAMINE shows what no session has taken, and takes nothing.
    return readOnly ? (m.Flags & MessageFlag(mfRecent)) != 0
                    : std::binary_search(claimed.begin(), claimed.end(), m.UID);
  };
  // Arrivals are added without MarkSynced, so the next full sync still compares against the older
  // view and reports flag changes and expunges.
  if (AArrivalsOnly) {
    view.AddArrivals(stored, recent, ALines);
    return;
  }
  view.Update(stored, AExpunge, AWithUid, recent, ALines);
  view.MarkSynced(snapshot);
}

void TqvImap4Server::ClaimNewMessages(TqvImap4CommandConnection* AConnection, TqvImap4MessageList& AStored,
                                      std::vector<int64_t>& AClaimed) {
  // One lock for the whole server, so UID assignment and \Recent claims of all sessions run one at
  // a time.
  std::scoped_lock lock(FClaimLock);
  const std::string& name = AConnection->FSelectedMailBox;
  const auto reload = [&] {
    AStored.Clear();
    bool success = true;
    DoGetMessages(AConnection, AStored, name, success);
    return success;
  };
  // Reloading under the lock gives the latest stored state, not the one read before the lock was
  // taken.
  if (!reload()) return;
  bool unnumbered = false;
  for (int i = 0; i < AStored.Count() && !unnumbered; ++i) unnumbered = AStored.Peek(i)->UID < 0;
  if (unnumbered) {
    const std::unique_ptr<TqvImap4MailBoxList> boxes = FindMailBoxes(AConnection, name);
    // UIDs are assigned only when exactly one mailbox matches the name. The UIDs AssignUids
    // records in FClaimed move into AClaimed, and the changed mailbox item goes back to the host.
    // The Success result is not looked at.
    if (boxes->Count() == 1) {
      AssignUids(AConnection, *boxes->Items(0), AStored, nullptr, !AConnection->FReadOnly);
      AClaimed.insert(AClaimed.end(), AConnection->FClaimed.begin(), AConnection->FClaimed.end());
      AConnection->FClaimed.clear();
      bool success = true;
      DoUpdateMailBox(AConnection, *boxes->Items(0), success);
    }
    // Reloaded again so the loop below sees the UIDs just assigned.
    if (!reload()) return;
  }
  // A read-only session takes no \Recent flags.
  if (AConnection->FReadOnly) return;
  const int64_t last = AConnection->FView.LastUid();
  TqvImap4MessageList taken(false);
  for (int i = 0; i < AStored.Count(); ++i) {
    const TqvImap4MessageItem* m = AStored.Peek(i);
    // Only messages above the view's last UID that still carry \Recent are taken. \Recent is
    // cleared on the stored item, and its UID is recorded as claimed by this session.
    if (m->UID <= last || !(m->Flags & MessageFlag(mfRecent))) continue;
    TqvImap4MessageItem* own = AStored.Items(i);
    own->Flags &= static_cast<TqvMailMessageFlags>(~MessageFlag(mfRecent));
    taken.AddRef(own);
    AClaimed.push_back(own->UID);
  }
  if (taken.Count() == 0) return;
  bool success = true;
  // The taken messages are written back through the host; the Success result is not looked at.
  DoUpdateMessages(AConnection, taken, name, success);
}

TqvImap4MessageList& TqvImap4Server::SessionMessages(TqvImap4CommandConnection* AConnection,
                                                     TqvImap4MessageList& AStored, TqvImap4MessageList& AOwn) {
  const TqvImap4SessionView& view = AConnection->FView;
  // When the view matches the stored list, the stored list itself is used.
  if (view.SameAs(AStored)) {
    AStored.Renumber();
    return AStored;
  }
  AOwn.Clear();
  int j = 0;
  for (int k = 0; k < view.Count(); ++k) {
    const int64_t uid = view.Uid(k);
    while (j < AStored.Count() && AStored.Peek(j)->UID >= 0 && AStored.Peek(j)->UID < uid) ++j;
    std::unique_ptr<TqvImap4MessageItem> item;
    if (j < AStored.Count() && AStored.Peek(j)->UID == uid) {
      item = std::make_unique<TqvImap4MessageItem>(*AStored.Peek(j));
    } else {
      // Expunged by another session and not yet reported.
      item = std::make_unique<TqvImap4MessageItem>(0.0);
      item->UID = uid;
      item->Flags = view.Flags(k);
    }
    AOwn.Add(std::move(item));
  }
  AOwn.Renumber();
  return AOwn;
}

void TqvImap4Server::ChangeState(TqvImap4CommandConnection* AConnection, uint8_t AState) {
  // Setting the same state again returns early: it clears nothing and raises no event.
  if (AConnection->FState == AState) return;
  // A real change drops the selected mailbox and the view before the event, so its handler sees
  // them empty.
  AConnection->FState = AState;
  AConnection->FSelectedMailBox.clear();
  AConnection->FView.Clear();
  DoStateChanged(AConnection);
}

void TqvImap4Server::ResetConnection(TqvImap4CommandConnection* AConnection) {
  // Back to not authenticated, with the user, the selection, the view and any SASL exchange
  // dropped. Unlike ChangeState, it raises no state event.
  AConnection->FState = 0;
  AConnection->FReadOnly = false;
  AConnection->FUserName.clear();
  AConnection->FSelectedMailBox.clear();
  AConnection->FView.Clear();
  AConnection->FSasl.reset();
}

// --- login

TqvMailUserAccountWrapper TqvImap4Server::LookupAccount(TqvImap4CommandConnection* AConnection,
                                                        const std::string& AUserName) {
  // An empty name would give the mailbox folder itself.
  if (AUserName.empty()) return TqvMailUserAccountWrapper();
  // An account made by the OnCreateUserAccount handler takes precedence over the stored accounts
  // and is held by the wrapper.
  std::unique_ptr<TqvMailUserAccountItem> created;
  DoCreateUserAccount(AConnection, AUserName, created);
  if (created) return TqvMailUserAccountWrapper(std::move(created));
  return TqvMailUserAccountWrapper(UserAccounts().FindAccount(AUserName));
}

void TqvImap4Server::FinishLogin(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams,
                                 const std::string& AUserName, bool AAuthorized,
                                 const TqvMailUserAccountItem* AAccount) {
  // CompleteLogin's result replaces the authorization decision.
  AAuthorized = CompleteLogin(AConnection, AParams->Command, AUserName, AAuthorized);
  // The store's folder is the account's own name, never the typed spelling
  // (a name the host's OnAuthenticate let in without an account stays).
  const std::string name = AAccount ? AAccount->UserName() : AUserName;
  // A login is also refused when there is no name at all. The session is reset before the NO is
  // sent.
  if (!AAuthorized || name.empty()) {
    ResetConnection(AConnection);
    // RFC 3501 6.2.3: a refused login is NO; BAD is for syntax.
    throw EqvImap4ServerError(AParams->Command, AParams->Tag, "NO", AParams->Command + " failed");
  }
  AConnection->FUserName = name;
  ChangeState(AConnection, 1);
  SendTagged(AConnection, AParams, "OK " + AParams->Command + " completed");
}

void TqvImap4Server::CmdLogin(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams) {
  // With SASL only, LOGIN is refused with the same text as an unknown mechanism.
  if (FUseAuth == imUseSASL) throw EqvImap4ServerError(AParams->Command, AParams->Tag, "BAD", kUnrecognizedAuth);
  // Exactly two arguments are required, with quotes honored, for example a user name and a quoted
  // password.
  const std::vector<std::string> words = SplitImapArguments(AParams->Params, ismQuotes);
  if (words.size() != 2)
    throw EqvImap4ServerError(AParams->Command, AParams->Tag, "BAD", AParams->Command + " parse error");
  // Set before the events run; if the login fails, ResetConnection clears it again.
  AConnection->FUserName = words[0];
  const TqvMailUserAccountWrapper account = LookupAccount(AConnection, words[0]);
  TqvMailUserAccountItem* item = account.Item();
  bool authorized = false, handled = false;
  DoAuthenticate(AConnection, item, words[0], authorized, handled);
  // A handler that sets handled decides on its own. Otherwise the account's password check
  // decides, and an unknown user stays unauthorized.
  if (!handled && item) authorized = item->CheckPassword(words[1]);
  FinishLogin(AConnection, AParams, words[0], authorized, item);
}

void TqvImap4Server::CmdAuthenticate(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams) {
  // AUTHENTICATE is accepted only when SASL or both methods are configured.
  if (FUseAuth != imUseSASL && FUseAuth != imUseBoth)
    throw EqvImap4ServerError(AParams->Command, AParams->Tag, "BAD", kUnrecognizedAuth);
  const std::optional<TqvServerSaslFlag> mechanism = OfferedSaslMechanism(qvtext::Trim(AParams->Params), SaslFlags());
  // The LOGIN mechanism is refused even when it is offered.
  if (!mechanism || *mechanism == ssUseLogin)
    throw EqvImap4ServerError(AParams->Command, AParams->Tag, "BAD", kUnrecognizedAuth);
  TqvSaslServerExchange::TStartInfo start;
  start.Challenge = [this] { return GenerateChallenge(); };
  start.HostName = GetHostName();
  // Supplies a user's stored password to the exchange; an unknown user makes it return false.
  start.Passwords = [this, AConnection](const std::string& AUser, std::string& APassword) {
    const TqvMailUserAccountWrapper account = LookupAccount(AConnection, AUser);
    if (!account.Item()) return false;
    APassword = account.Item()->Password();
    return true;
  };
  AConnection->FSasl = TqvSaslServerExchange::Start(*mechanism, start);
  // The next line is routed to AuthStep before the challenge is sent, so the client's answer
  // cannot arrive while the session is still in command mode.
  ExpectAuthLine(AConnection, AParams->Tag);
  // RFC 3501's continuation is "+" and a blank, also with no data after it.
  SendResponse(AConnection, AParams->Command, "+ " + AConnection->FSasl->FirstChallenge());
}

void TqvImap4Server::ExpectAuthLine(TqvImap4CommandConnection* AConnection, const std::string& ATag) {
  StartReadLine(AConnection, std::make_unique<TqvImap4CommandInfo>(
                                 "AUTHENTICATE",
                                 [this](TqvImap4CommandConnection* c, TqvImap4CommandParams* p) { AuthStep(c, p); },
                                 ATag));
}

void TqvImap4Server::AuthStep(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams) {
  // Back to commands whatever this line does, unless the exchange goes on.
  SetCommandHandler(AConnection);
  TqvSaslServerExchange* sasl = AConnection->FSasl.get();
  // A step with no exchange counts as aborted.
  const TqvSaslServerExchange::TStatus status =
      sasl ? sasl->Step(AParams->Params) : TqvSaslServerExchange::TStatus::Aborted;
  if (status == TqvSaslServerExchange::TStatus::Aborted) {
    // Only an exchange the server refused is reported to CompleteLogin as a failed login; any
    // other abort is not.
    if (sasl && sasl->Refused()) (void)CompleteLogin(AConnection, AParams->Command, "", false);
    ResetConnection(AConnection);
    throw EqvImap4ServerError(AParams->Command, AParams->Tag, "BAD", "Authentication aborted");
  }
  if (status == TqvSaslServerExchange::TStatus::Continue) {
    // Reading is set up again before the next challenge is sent, as in CmdAuthenticate.
    ExpectAuthLine(AConnection, AParams->Tag);
    SendResponse(AConnection, AParams->Command, "+ " + sasl->NextChallenge());
    return;
  }
  const std::string user = sasl->UserName();
  AConnection->FUserName = user;
  const TqvMailUserAccountWrapper account = LookupAccount(AConnection, user);
  TqvMailUserAccountItem* item = account.Item();
  // The exchange makes the decision, and DoAuthenticate lets the host's handler take part in it or
  // override it.
  const bool authorized = sasl->Authorize(item, [&](TqvMailUserAccountItem*& a, bool& ok, bool& handled) {
    DoAuthenticate(AConnection, a, user, ok, handled);
  });
  // The exchange is released before FinishLogin, which throws on failure.
  AConnection->FSasl.reset();
  FinishLogin(AConnection, AParams, user, authorized, item);
}

// --- the other commands of every state

void TqvImap4Server::CmdCapability(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams) {
  std::string line = "CAPABILITY IMAP4REV1";
  if (FUseAuth == imUseSASL || FUseAuth == imUseBoth) {
    // Only mechanisms that are both known here and set in SaslFlags are advertised.
    for (const TqvServerSaslFlag m : {ssUseCramMD5, ssUseNTLM})
      if (SaslFlags() & SaslFlag(m)) line += std::string(" AUTH=") + SaslMechanismName(m);
  }
  // STARTTLS is offered only when TLS is configured and the connection is not already encrypted.
  if (UseTLS != stNone && !IsTlsConnection(AConnection)) line += " STARTTLS";
  // Extra capabilities from FCapabilities are appended as they are.
  for (int i = 0; i < FCapabilities->Count(); ++i) line += " " + FCapabilities->Strings(i);
  SendUntaggedAndTagged(AConnection, AParams, UntaggedLine(line), "OK CAPABILITY completed");
}

void TqvImap4Server::CmdNoop(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams) {
  SendTaggedWithUpdates(AConnection, AParams, "OK NOOP completed");
}

void TqvImap4Server::CmdNamespace(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams) {
  // One personal namespace, the account's own folders; no others (RFC 2342).
  const std::string line = "* NAMESPACE ((\"\" " + QuoteImapString(std::string(1, FMailBoxSeparator)) + ")) NIL NIL";
  SendUntaggedAndTagged(AConnection, AParams, line, "OK NAMESPACE completed");
}

void TqvImap4Server::CmdCheck(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams) {
  // The mailbox is flushed before the updates are collected, so the reply reflects the flushed
  // store.
  DoFlushMailBox(AConnection);
  SendTaggedWithUpdates(AConnection, AParams, "OK CHECK completed");
}

void TqvImap4Server::CmdStartTls(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams) {
  // Refused when TLS is off or implicit, or when the connection already uses TLS.
  if (UseTLS == stNone || UseTLS == stImplicit || IsTlsConnection(AConnection))
    throw EqvImap4ServerError(AParams->Command, AParams->Tag, "NO", "you have already logged in");
  // The session is reset to not authenticated, so no login or selection made before TLS carries
  // over.
  ResetConnection(AConnection);
  StartTls(AConnection);
  SendTagged(AConnection, AParams, "OK begin TLS negotiation");
}

void TqvImap4Server::CmdLogout(TqvImap4CommandConnection* AConnection, TqvImap4CommandParams* AParams) {
  // A selected mailbox is flushed first. The BYE and the tagged OK then go out through
  // SendClosingReplies, with "*" standing in for a missing tag.
  DoFlushMailBox(AConnection);
  SendClosingReplies(AConnection, AParams->Command,
                     {UntaggedLine("BYE IMAP engine signing off"),
                      (AParams->Tag.empty() ? std::string("*") : AParams->Tag) + " OK LOGOUT completed"});
}
