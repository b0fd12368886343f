// AUTH of the SMTP server: LOGIN, CRAM-MD5 and NTLM over continuation lines.
#include <optional>

#include "qvEncoder.h"
#include "qvSmtpServer.h"
#include "qvTextUtils.h"
#include "qvTextSplit.h"

namespace {

// Reply code raised through AbortAuth when the client cancels with "*", sends a line that is not
// valid base64, or the SASL exchange reports that it was aborted.
constexpr int kAuthAborted = 501;
// Reply code raised by FinishAuth whenever CompleteLogin leaves the credentials unauthorized.
constexpr int kAuthFailed = 535;
// Raised by CmdAuth when the first parameter word names no mechanism that is both known and
// enabled in SaslFlags.
constexpr int kAuthUnknownMechanism = 504;
constexpr const char* kUsernamePrompt = "VXNlcm5hbWU6";  // "Username:"
constexpr const char* kPasswordPrompt = "UGFzc3dvcmQ6";  // "Password:"

}  // namespace

// Refuses with 503 on a connection that is already authenticated, that never sent EHLO (HELO does
// not set EhloUsed), or when AUTH is off. The first parameter word chooses the mechanism and a
// second word is an initial response. The connection is switched to line reading before any 334
// prompt goes out, so the client's answer reaches RunAuthStep and not the command table. The
// lambda keeps its own copy of the mechanism, so every later line is handled by that same
// mechanism.
void TqvSmtpServer::CmdAuth(TqvSmtpCommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  if (AConnection->Authenticated || !AConnection->EhloUsed || !FUseAuth)
    throw EqvSmtpServerError(AParams->Command, 503, "Bad sequence of commands");
  TStringList words;
  SplitText(AParams->Params, words);
  const std::optional<TqvServerSaslFlag> chosen =
      OfferedSaslMechanism(words.Count() > 0 ? words.Strings(0) : std::string(), SaslFlags());
  if (!chosen) throw EqvSmtpServerError(AParams->Command, kAuthUnknownMechanism, "Unrecognized authentication type");

  const TqvServerSaslFlag m = *chosen;
  StartReadLine(AConnection, std::make_unique<TqvTcpCommandFunc>(
                                 "AUTH", [this, m](TqvCommandConnection* c, TqvTcpCommandParams* p) {
                                   RunAuthStep(dynamic_cast<TqvSmtpCommandConnection*>(c), m, p->Params);
                                 }));
  // For example, "AUTH LOGIN dXNlcg==" splits into two words, so the second word is taken as the
  // client's first answer and no prompt is sent for it.
  const bool initial = words.Count() > 1;
  TqvSaslServerExchange::TStartInfo start;
  start.Challenge = [this] { return GenerateChallenge(); };
  start.HostName = GetHostName();
  // The exchange proves the password of an account of ours, never anyone else.
  start.Passwords = [this, AConnection](const std::string& AUser, std::string& APassword) {
    // An empty email makes LookupAccount search by user name, unless OnCreateUserAccount supplies
    // an account. Without an account the callback returns false and the exchange has no password
    // to check against.
    const TqvMailUserAccountWrapper account = LookupAccount(AConnection, AUser, "");
    if (!account.Item()) return false;
    APassword = account.Item()->Password();
    return true;
  };
  // The exchange is created for LOGIN as well, although LoginStep never uses it; LoginReset and
  // SaslStep are what release it.
  AConnection->Sasl = TqvSaslServerExchange::Start(m, start);
  switch (m) {
    case ssUseLogin:
      // The initial response is handled exactly as an answer to the user-name prompt would be, so
      // the client is asked for the password next.
      if (initial) return RunAuthStep(AConnection, m, words.Strings(1));
      SendReply(AConnection, AParams->Command, 334, kUsernamePrompt);
      return;
    case ssUseCramMD5:
      // CRAM-MD5 ignores any initial response and always opens with the server's challenge.
      SendReply(AConnection, AParams->Command, 334, AConnection->Sasl->FirstChallenge());
      return;
    case ssUseNTLM:
      if (initial) return RunAuthStep(AConnection, m, words.Strings(1));
      // An empty continuation is "334" and its blank: clients wait for both.
      SendResponse(AConnection, AParams->Command, "334 ");
      return;
  }
}

// Handles one continuation line for the mechanism that CmdAuth captured. The guard's destructor
// runs on a normal return and also when AbortAuth or FinishAuth throws. It puts the connection
// back in command mode unless the step is waiting for another line. It skips this when the
// connection has already left line mode, for example after FinishAuth has set the command handler
// on success.
void TqvSmtpServer::RunAuthStep(TqvSmtpCommandConnection* AConnection, TqvServerSaslFlag AMechanism,
                                const std::string& ALine) {
  // A null here means the dynamic_cast in CmdAuth's lambda found a connection that is not an SMTP
  // connection.
  if (!AConnection) throw EInvalidCast();
  // Errors and refusals too leave the exchange: back to command mode first.
  struct TCommandModeOnExit {
    TqvSmtpServer* Server;
    TqvSmtpCommandConnection* Connection;
    bool Waiting = false;
    ~TCommandModeOnExit() {
      if (!Waiting && dynamic_cast<TqvProcessLineHandler*>(Connection->DataHandler()))
        Server->SetCommandHandler(Connection);
    }
  } exit{this, AConnection};
  switch (AMechanism) {
    case ssUseLogin:
      // LoginStep returns true only after it has stored the user name and sent the password
      // prompt.
      exit.Waiting = LoginStep(AConnection, ALine);
      break;
    case ssUseCramMD5:
    case ssUseNTLM:
      exit.Waiting = SaslStep(AConnection, ALine);
      break;
  }
}

// Returns only decoded text. Both a "*" (the client's cancel) and base64 that does not decode end
// inside AbortAuth, which always throws, so control never falls off the end of the function.
std::string TqvSmtpServer::DecodeAuthLine(TqvSmtpCommandConnection* AConnection, const std::string& ALine) {
  const std::string line = qvtext::Trim(ALine);
  if (line == "*") AbortAuth(AConnection);
  try {
    return TqvEncoder::DecodeText(line, cmBase64);
  } catch (const EqvEncoderError&) {
    AbortAuth(AConnection);
  }
}

// Ends the exchange without a verdict: login and envelope are cleared and the state becomes
// greeted. FState is assigned directly, so no state-change event fires, and the 501 error is
// thrown to the client.
void TqvSmtpServer::AbortAuth(TqvSmtpCommandConnection* AConnection) {
  AConnection->LoginReset();
  AConnection->EnvelopeReset();
  AConnection->FState = qvSmtpGreeted;
  throw EqvSmtpServerError("AUTH", kAuthAborted, "Authentication aborted");
}

// CompleteLogin gets the final word on the verdict. On failure the previous state is kept for
// comparison, because LoginReset moves FState to connected. The state-change event then fires only
// when the state before AUTH was something other than greeted. On success the command handler is
// restored before the 235 reply, so the client's next line is read as a command.
void TqvSmtpServer::FinishAuth(TqvSmtpCommandConnection* AConnection, bool AAuthorized) {
  AAuthorized = CompleteLogin(AConnection, "AUTH", AConnection->UserName, AAuthorized);
  if (!AAuthorized) {
    const uint8_t old = AConnection->FState;
    AConnection->LoginReset();
    // An envelope given before a failed login must not be delivered after it.
    AConnection->EnvelopeReset();
    AConnection->FState = qvSmtpGreeted;
    if (old != qvSmtpGreeted) DoStateChanged(AConnection);
    throw EqvSmtpServerError("AUTH", kAuthFailed, "Authentication failed");
  }
  AConnection->Authenticated = true;
  SetCommandHandler(AConnection);
  SendReply(AConnection, "AUTH", 235, "Authentication successful");
}

// The first line is taken as the user name while UserName is still empty; the next line is the
// password, checked against that name.
bool TqvSmtpServer::LoginStep(TqvSmtpCommandConnection* AConnection, const std::string& ALine) {
  const std::string text = DecodeAuthLine(AConnection, ALine);
  if (AConnection->UserName.empty()) {
    // An empty name is no account's: the exchange ends here, and the next
    // line is never taken for a user name.
    if (text.empty()) FinishAuth(AConnection, false);
    AConnection->UserName = text;
    SendReply(AConnection, "AUTH", 334, kPasswordPrompt);
    return true;
  }
  const TqvMailUserAccountWrapper account = LookupAccount(AConnection, AConnection->UserName, "");
  TqvMailUserAccountItem* item = account.Item();
  bool authorized = false, handled = false;
  // OnAuthenticate may decide alone by setting handled. Otherwise the account checks the password,
  // and an unknown user stays unauthorized without the password ever being looked at.
  DoAuthenticate(AConnection, item, AConnection->UserName, authorized, handled);
  if (!handled && item) authorized = item->CheckPassword(text);
  FinishAuth(AConnection, authorized);
  return false;
}

// Each line is passed to the exchange. An Aborted result (or no exchange at all) ends in
// AbortAuth, and a refusal by the exchange is first reported as a failed login. Continue sends the
// next 334 challenge and keeps reading. Any other status means the exchange is done: the account
// of the user name it established is authorized, and OnAuthenticate is allowed to decide through
// the callback.
bool TqvSmtpServer::SaslStep(TqvSmtpCommandConnection* AConnection, const std::string& ALine) {
  TqvSaslServerExchange* sasl = AConnection->Sasl.get();
  const TqvSaslServerExchange::TStatus status = sasl ? sasl->Step(ALine) : TqvSaslServerExchange::TStatus::Aborted;
  if (status == TqvSaslServerExchange::TStatus::Aborted) {
    if (sasl && sasl->Refused()) (void)CompleteLogin(AConnection, "AUTH", "", false);
    AbortAuth(AConnection);
  }
  if (status == TqvSaslServerExchange::TStatus::Continue) {
    SendReply(AConnection, "AUTH", 334, sasl->NextChallenge());
    return true;
  }
  AConnection->UserName = sasl->UserName();
  const TqvMailUserAccountWrapper account = LookupAccount(AConnection, AConnection->UserName, "");
  TqvMailUserAccountItem* item = account.Item();
  const bool authorized = sasl->Authorize(item, [&](TqvMailUserAccountItem*& a, bool& ok, bool& handled) {
    DoAuthenticate(AConnection, a, AConnection->UserName, ok, handled);
  });
  // The exchange is released before FinishAuth, because on success FinishAuth never calls
  // LoginReset, which would otherwise drop it.
  AConnection->Sasl.reset();
  FinishAuth(AConnection, authorized);
  return false;
}
