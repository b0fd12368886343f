/*
 * Runs an SMTP client session over the inherited command connection. OpenSmtpSession reads the
 * greeting, sends EHLO (or HELO on a 500 or 502 reply) and optionally STARTTLS, then
 * authenticates. Hello fills Extensions, AuthMethods and MessageSizeLimit, and Login and
 * PipeliningOffered read them later. Each message then goes through either the
 * one-command-at-a-time path (SendMailFrom, SendRecipients, SendData) or SendEnvelope followed by
 * SendDataBody, which must come next whenever SendEnvelope returns true. TTimeOutScope gives each
 * step its own wait for as long as that step runs.
 */
#include "qvSmtp.h"

#include "AsciiText.h"
#include "CodeTable.h"
#include "Decimal.h"
#include "qvCryptHash.h"
#include "qvEmailAddress.h"
#include "qvEncoder.h"
#include "qvHostResolver.h"
#include "qvMailHeader.h"
#include "qvMailMessage.h"
#include "qvMailUtils.h"
#include "qvSspiAuth.h"
#include "qvTextUtils.h"

namespace {

// Fixed texts for the client-side error codes, looked up by CodeText when an EqvSmtpError is
// built.
constexpr plat::TCodeText<> kSmtpErrors[] = {
    {qvSmtpDataEmpty, "The data list is empty"},
    {qvSmtpRecipientsEmpty, "The recipient list is empty"},
    {qvSmtpRecipientsFailed, "There are recipients that failed to receive the message"},
    {qvSmtpSaslUnavailable, "Unable to logon to the server using Secure Password Authentication"},
};

std::string SmtpErrorText(int ACode) {
  return plat::CodeText(kSmtpErrors, ACode);
}

// AUTH exchanges need each value as one unbroken base64 line.
std::string B64(const std::string& AText) { return TqvEncoder::EncodeTextToLine(AText, cmBase64); }

// The e-mail part of a full address, in IDN form.
std::string WireAddress(const std::string& AAddress) {
  std::string name, email;
  if (!GetEmailAddressParts(AAddress, name, email)) email = qvtext::Trim(AAddress);
  return EmailAddressToIdn(email);
}

// Words split at blanks, empty ones dropped.
std::vector<std::string> Words(const std::string& AText) {
  std::vector<std::string> words;
  size_t i = 0;
  // Only spaces separate words, not tabs: "  AUTH  LOGIN PLAIN" gives {"AUTH", "LOGIN", "PLAIN"}.
  while (i < AText.size()) {
    while (i < AText.size() && AText[i] == ' ') ++i;
    const size_t start = i;
    while (i < AText.size() && AText[i] != ' ') ++i;
    if (i > start) words.push_back(AText.substr(start, i - start));
  }
  return words;
}

// A header field ("Name: value", the name printable ASCII without blanks),
// or the fold of one when AFoldAllowed.
bool IsHeaderLine(const std::string& ALine, bool AFoldAllowed) {
  if (ALine.empty()) return false;
  // The caller passes false for the first line, because a fold there has no field to continue.
  if (ALine[0] == ' ' || ALine[0] == '\t') return AFoldAllowed;
  const size_t colon = ALine.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i)
    if (ALine[i] <= ' ' || ALine[i] > '~') return false;
  return true;
}

// Gives the connection a step's wait for as long as the step runs.
class TTimeOutScope {
 public:
  // Only a positive wait overrides, so 0 keeps the connection's current TimeOut. The destructor
  // restores the saved value even when the step throws.
  TTimeOutScope(TqvTcpClientConnection& AConnection, int ATimeOut)
      : FConnection(AConnection), FSaved(AConnection.TimeOut) {
    if (ATimeOut > 0) FConnection.TimeOut = ATimeOut;
  }
  ~TTimeOutScope() { FConnection.TimeOut = FSaved; }
  // Copying is disabled so that one saved value is restored exactly once.
  TTimeOutScope(const TTimeOutScope&) = delete;
  TTimeOutScope& operator=(const TTimeOutScope&) = delete;

 private:
  TqvTcpClientConnection& FConnection;
  int FSaved;
};

}  // namespace

EqvSmtpError::EqvSmtpError(int ACode) : EqvTcpClientError(SmtpErrorText(ACode), ACode) {}

// --- TqvCustomSmtp

TqvCustomSmtp::TqvCustomSmtp(TComponent* AOwner) : TqvCustomMail(AOwner) {}

// A '-' at position 3 marks a continuation line such as "250-SIZE", which gives 0, so only the
// closing "250 OK" line carries a code. A line whose first three characters are not a number also
// gives 0.
int TqvCustomSmtp::ParseResponseCode(const std::string& ALine) {
  if (ALine.find('-') == 3) return 0;
  return plat::ParseDecimal<int>(std::string_view(ALine).substr(0, 3)).value_or(0);
}

std::string TqvCustomSmtp::EhloName() {
  // A HostName made only of blanks is skipped, but a non-blank one is returned untrimmed.
  if (!qvtext::Trim(HostName()).empty()) return HostName();
  const std::string fqdn = GetLocalFullyQualifiedName();
  if (!fqdn.empty()) return fqdn;
  // No such name: the address literal of our end, which receivers that
  // insist on a qualified name accept.
  const std::string local = Active() ? GetConnection().LocalIP() : std::string();
  if (!local.empty()) return local.find(':') != std::string::npos ? "[IPv6:" + local + "]" : "[" + local + "]";
  return GetLocalHostName();
}

void TqvCustomSmtp::SetUseEHLO(bool AValue) {
  if (AssignIfDifferent(FUseEHLO, AValue)) Changed();
}

void TqvCustomSmtp::SetSkipFailedRecipients(bool AValue) {
  if (AssignIfDifferent(FSkipFailedRecipients, AValue)) Changed();
}

void TqvCustomSmtp::SetMailAgent(const std::string& AValue) {
  if (AssignIfDifferent(FMailAgent, AValue)) Changed();
}

void TqvCustomSmtp::SetHostName(const std::string& AValue) {
  if (AssignIfDifferent(FHostName, AValue)) Changed();
}

void TqvCustomSmtp::SetTimeOuts(const TqvSmtpTimeOuts& AValue) {
  if (AssignIfDifferent(FTimeOuts, AValue)) Changed();
}

// Uses the same name order as EhloName, without the address literal.
std::string TqvCustomSmtp::GenerateMessageId() {
  if (!qvtext::Trim(HostName()).empty()) return ::GenerateMessageId(HostName());
  const std::string fqdn = GetLocalFullyQualifiedName();
  return ::GenerateMessageId(fqdn.empty() ? GetLocalHostName() : fqdn);
}

void TqvCustomSmtp::Hello(const std::string& AVerb, const TqvReplyCodes& ACodes) {
  // These are cleared before the command, so a failed hello or a HELO leaves nothing from an
  // earlier session.
  Extensions.Clear();
  AuthMethods.Clear();
  FailedRecipients.Clear();
  MessageSizeLimit = 0;
  SendCommandSyncFmt(AVerb + " %s", {EhloName()}, ACodes);
  TStrings& reply = Response();
  if (AVerb == "EHLO") {
    // Extensions follow the first line of the reply proper.
    int first = -1;
    for (int i = 0; i < reply.Count() && first < 0; ++i) {
      const std::string line = reply.Strings(i);
      if (line.size() > 3 && (line[3] == '-' || line[3] == ' ')) first = i;
    }
    for (int i = first + 1; first >= 0 && i < reply.Count(); ++i) {
      const std::string line = reply.Strings(i);
      const std::string ext = line.size() > 4 ? line.substr(4) : std::string();
      Extensions.Add(ext);
      const std::vector<std::string> words = Words(ext);
      // Only lines whose first word is AUTH add mechanisms, and a mechanism already in the list is
      // not added twice.
      if (words.empty() || !plat::AsciiSameText(words[0], "AUTH")) continue;
      for (size_t w = 1; w < words.size(); ++w)
        if (AuthMethods.IndexOf(words[w]) < 0) AuthMethods.Add(words[w]);
    }
  }
  // SIZE is read only from the last reply line, after HELO as well as EHLO. For example, "250 SIZE
  // 35882577" splits into {"250", "SIZE", "35882577"} and gives 35882577.
  if (reply.Count() > 0) {
    const std::vector<std::string> words =
        Words(plat::AsciiUpperCase(qvtext::Trim(reply.Strings(reply.Count() - 1))));
    if (words.size() > 2 && words[1] == "SIZE") {
      // The number the word starts with, a sign allowed; 0 for none or one past 64 bits.
      const std::string_view w = words[2];
      // For "+10240K" the sign takes 1 character and the digits "10240", so "+10240" is parsed.
      const size_t sign = w.starts_with('+') || w.starts_with('-') ? 1 : 0;
      const size_t digits = plat::DecimalPrefix(w.substr(sign)).size();
      MessageSizeLimit =
          plat::ParseDecimal<int64_t>(w.substr(0, sign + digits), plat::TDecimalSign::PlusOrMinus).value_or(0);
    }
  }
}

void TqvCustomSmtp::OpenSmtpSession() {
  {
    // This wait is scoped so that it ends before the hello wait starts.
    TTimeOutScope wait(GetConnection(), FTimeOuts.Greeting);
    WaitResponse({220});
  }
  TTimeOutScope wait(GetConnection(), FTimeOuts.Hello);
  std::string verb = UseEHLO() ? "EHLO" : "HELO";
  try {
    // 530 is accepted alongside 250 so that this step does not raise on it.
    Hello(verb, {250, 530});
  } catch (const EqvTcpClientError& e) {
    // A server that does not know EHLO gets HELO on the same connection
    // (RFC 5321 section 3.2), and the session goes on without extensions.
    if (verb != "EHLO" || !EhloUnknown(e.ErrorCode) || ResponseCode() != e.ErrorCode) throw;
    verb = "HELO";
    Hello(verb, {250, 530});
  }
  // After TLS starts, the same verb is sent again because Hello clears the extensions and reads
  // them afresh. This time only 250 is accepted.
  if (StartTlsIfExplicit()) Hello(verb, {250});
  // Login runs only after EHLO, because AUTH is known only from its extensions.
  if (verb == "EHLO") Login();
}

void TqvCustomSmtp::StartTls() {
  SendCommandSync("STARTTLS", {220});
  TqvCustomMail::StartTls();
}

bool TqvCustomSmtp::Offered(const std::string& AMechanism) const {
  for (int i = 0; i < AuthMethods.Count(); ++i)
    if (plat::AsciiSameText(AuthMethods.Strings(i), AMechanism)) return true;
  return false;
}

void TqvCustomSmtp::Login() {
  // With no user name, password or authorization token, no AUTH is attempted.
  if (UserName().empty() && Password().empty() && Authorization().empty()) return;
  bool hasAuth = false;
  for (int i = 0; i < Extensions.Count() && !hasAuth; ++i)
    hasAuth = qvtext::FindText(Extensions.Strings(i), "AUTH") != std::string::npos;
  if (!hasAuth) {
    // When SASL is required exclusively, a server without AUTH raises -400. Otherwise the session
    // continues without logging on.
    if (UseSasl() && SaslOnly()) throw EqvSmtpError(qvSmtpSaslUnavailable);
    return;
  }
  // The order of preference is XOAUTH2 or OAUTHBEARER (only when a token is set), then NTLM, then
  // CRAM-MD5, then LOGIN unless SaslOnly is set.
  if (!UseSasl()) return AuthLogin();
  if (!Authorization().empty() && (Offered("XOAUTH2") || Offered("OAUTHBEARER"))) return AuthXOAuth2();
  if (Offered("NTLM")) return AuthNtlm();
  if (Offered("CRAM-MD5")) return AuthCramMd5();
  if (SaslOnly()) throw EqvSmtpError(qvSmtpSaslUnavailable);
  AuthLogin();
}

void TqvCustomSmtp::AuthLogin() {
  // Each step must be answered 334 before the next one goes out, and the password must be answered
  // 235.
  SendCommandSyncFmt("AUTH %s", {"LOGIN"}, {334});
  SendCommandSync(B64(UserName()), {334});
  SendCommandSync(B64(Password()), {235});
}

void TqvCustomSmtp::AuthCramMd5() {
  SendCommandSyncFmt("AUTH %s", {"CRAM-MD5"}, {334});
  const std::string text = ResponseText();
  // The challenge starts at column 4, after "334 ". The answer is the user name, a blank, and the
  // HMAC_MD5 of the challenge keyed with the password, all base64-encoded.
  const std::string challenge = TqvEncoder::DecodeText(text.size() > 4 ? text.substr(4) : "", cmBase64);
  SendCommandSync(B64(UserName() + " " + HMAC_MD5(challenge, Password())), {235});
}

void TqvCustomSmtp::AuthNtlm() {
  TqvNtAuthClientSspi context;
  // No current logon to fall back on here: the credentials given, if any.
  std::unique_ptr<TqvAuthIdentity> identity;
  // Without a user name, a null identity is passed to GenerateToken.
  if (!UserName().empty()) identity = std::make_unique<TqvAuthIdentity>(UserName(), Password());
  SendCommandSync("AUTH NTLM", {334});
  TMemoryStream token;
  // Each token goes out and each 334 challenge, decoded from column 4 onward, feeds the next
  // token. Once the context reports done, a last non-empty token must be answered 235.
  bool done = context.GenerateToken("NTLM", token, identity.get(), Server());
  for (;;) {
    const std::string out(token.Memory(), static_cast<size_t>(token.Size()));
    if (done) {
      if (!out.empty()) SendCommandSync(B64(out), {235});
      return;
    }
    SendCommandSync(B64(out), {334});
    const std::string text = ResponseText();
    const TBytes in = TqvEncoder::DecodeTextToBytes(text.size() > 4 ? text.substr(4) : "", cmBase64);
    token.Clear();
    token.WriteBuffer(in.data(), static_cast<int64_t>(in.size()));
    token.SetPosition(0);
    done = context.GenerateToken("NTLM", token, identity.get(), Server());
  }
}

void TqvCustomSmtp::AuthXOAuth2() {
  // 235 means accepted at once, and 334 carries an error challenge.
  SendCommandSyncFmt("AUTH %s %s", {"XOAUTH2", BuildXOAuth2String()}, {235, 334});
  if (ResponseCode() == 235) return;
  // An error challenge: an empty line, and the final reply is the error.
  SendCommandSync("", {235});
  RaiseTcpClientError(ResponseText(), ResponseCode());
}

void TqvCustomSmtp::SendMailFrom(const std::string& AMailFrom) {
  TTimeOutScope wait(GetConnection(), FTimeOuts.MailFrom);
  // The address is sent in IDN form inside angle brackets.
  SendCommandSyncFmt("MAIL FROM: <%s>", {WireAddress(AMailFrom)}, {250});
}

void TqvCustomSmtp::SendRecipients(const TStrings& ARecipients) {
  FailedRecipients.Clear();
  // This is raised before any wait is set or any command is sent.
  if (ARecipients.Count() == 0) throw EqvSmtpError(qvSmtpRecipientsEmpty);
  int accepted = 0;
  TTimeOutScope wait(GetConnection(), FTimeOuts.Rcpt);
  for (int i = 0; i < ARecipients.Count(); ++i) {
    const std::string rcpt = ARecipients.Strings(i);
    try {
      SendCommandSync("RCPT TO: <" + WireAddress(rcpt) + ">", {250, 251});
      ++accepted;
    } catch (const EqvTcpClientError& e) {
      // Client-side EqvSmtpError errors always propagate, and with skipping off so does every
      // error. Only other client errors are recorded as failed recipients.
      if (!SkipFailedRecipients() || dynamic_cast<const EqvSmtpError*>(&e)) throw;
      FailedRecipients.Add(std::make_unique<TqvFailedRecipient>(rcpt, e.Message(), e.ErrorCode));
    }
  }
  // With skipping on and three recipients all refused, FailedRecipients holds three entries and
  // -202 is raised.
  if (accepted == 0) throw EqvSmtpError(qvSmtpRecipientsFailed);
}

void TqvCustomSmtp::SendData(const TStrings& ALines) {
  // An empty body is refused before DATA goes out, so the session is still in command state.
  if (ALines.Count() == 0) throw EqvSmtpError(qvSmtpDataEmpty);
  {
    TTimeOutScope wait(GetConnection(), FTimeOuts.DataStart);
    SendCommandSync("DATA", {354});
  }
  SendDataBody(ALines);
}

bool TqvCustomSmtp::PipeliningOffered() const {
  for (int i = 0; i < Extensions.Count(); ++i) {
    const std::vector<std::string> words = Words(Extensions.Strings(i));
    // Only an extension line that is exactly the single word PIPELINING counts.
    if (words.size() == 1 && plat::AsciiSameText(words[0], "PIPELINING")) return true;
  }
  return false;
}

std::vector<std::string> TqvCustomSmtp::EnvelopeCommands(const std::string& AMailFrom, const TStrings& ARecipients,
                                                         bool AResetFirst) const {
  std::vector<std::string> commands;
  // RSET comes first so that its reply is the first one read.
  if (AResetFirst) commands.push_back("RSET");
  commands.push_back(FormatCommand("MAIL FROM: <%s>", {WireAddress(AMailFrom)}));
  for (int i = 0; i < ARecipients.Count(); ++i) commands.push_back("RCPT TO: <" + WireAddress(ARecipients.Strings(i)) + ">");
  commands.push_back("DATA");
  return commands;
}

bool TqvCustomSmtp::SendEnvelope(const std::string& AMailFrom, const TStrings& ARecipients,
                                 std::vector<TqvFailedRecipient>& AReplies, bool AResetFirst, bool AAlreadySent) {
  if (ARecipients.Count() == 0) throw EqvSmtpError(qvSmtpRecipientsEmpty);
  const std::vector<std::string> commands = EnvelopeCommands(AMailFrom, ARecipients, AResetFirst);
  // Busy and split replies stay on while the replies are read, and both are turned off on the
  // normal path and in the catch.
  SetBusy(true);
  SetSplitReplies(true);
  // Each reply is read whatever the one before said: the session stays in step.
  auto reply = [this](int ATimeOut, const TqvReplyCodes& ACodes) -> std::pair<int, std::string> {
    TTimeOutScope wait(GetConnection(), ATimeOut);
    try {
      WaitResponse(ACodes);
      return {ResponseCode(), ResponseText()};
    } catch (const EqvTcpClientError& e) {
      // A reply error carries the server's code; a socket error has none.
      if (ResponseCode() == 0) throw;
      return {e.ErrorCode, e.Message()};
    }
  };
  try {
    if (AAlreadySent)
      NotifySent(commands);
    else
      SendCommands(commands);
    if (AResetFirst) {
      const auto reset = reply(FTimeOuts.Hello, {250});
      if (reset.first != 250) RaiseTcpClientError(reset.second, reset.first);
    }
    const auto mail = reply(FTimeOuts.MailFrom, {250});
    // For example, with MAIL answered 550, two RCPTs answered 503 and DATA answered 503, AReplies
    // stays empty and the MAIL reply 550 is raised once all replies are read.
    const bool mailTaken = mail.first == 250;
    bool accepted = false;
    std::pair<int, std::string> data;
    try {
      for (int i = 0; i < ARecipients.Count(); ++i) {
        const auto [code, text] = reply(FTimeOuts.Rcpt, {250, 251});
        // Behind a refused MAIL a reply to RCPT ("503 need MAIL command")
        // says nothing of the recipient: the MAIL reply decides for all.
        if (!mailTaken) continue;
        AReplies.emplace_back(ARecipients.Strings(i), text, code);
        accepted = accepted || RecipientAccepted(code);
      }
      data = reply(FTimeOuts.DataStart, {354});
      // A DATA answered 354 with no accepted recipient is ended at once with "." and its reply is
      // read, whatever it says.
      if (data.first == 354 && !accepted) {
        // Nothing may be delivered: an empty message, whatever its answer.
        SendCommand(".");
        (void)reply(FTimeOuts.DataEnd, {250});
      }
    } catch (const EqvSocketError&) {
      // A receiver that refused MAIL may leave at once (421): its reply
      // still decides, not the break.
      if (mailTaken) throw;
    }
    SetSplitReplies(false);
    SetBusy(false);
    if (!mailTaken) RaiseTcpClientError(mail.second, mail.first);
    // If a recipient got 250 but DATA got 554, the 554 is raised.
    if (accepted && data.first != 354) RaiseTcpClientError(data.second, data.first);
    return accepted;
  } catch (...) {
    SetSplitReplies(false);
    SetBusy(false);
    throw;
  }
}

void TqvCustomSmtp::SendDataBody(const TStrings& ALines, const std::vector<std::string>* AThen) {
  if (ALines.Count() == 0) throw EqvSmtpError(qvSmtpDataEmpty);
  // The flag is set while the body is written and its reply awaited, and the destructor clears it
  // even on a throw.
  struct TSending {
    std::atomic<bool>& Flag;
    explicit TSending(std::atomic<bool>& AFlag) : Flag(AFlag) { Flag = true; }
    ~TSending() { Flag = false; }
  } sending(FSendingMessage);
  {
    TTimeOutScope wait(GetConnection(), FTimeOuts.DataBlock);
    // The AThen commands are written right after the ".".
    SendMultipleLines(ALines, ".", AThen ? *AThen : std::vector<std::string>{});
  }
  TqvReplyCodes codes{250, 354};
  TTimeOutScope wait(GetConnection(), FTimeOuts.DataEnd);
  SetBusy(true);
  // Split replies are on only when a group follows, so the reply to the "." is read alone.
  SetSplitReplies(AThen != nullptr);
  try {
    WaitResponse(codes);
  } catch (...) {
    SetSplitReplies(false);
    SetBusy(false);
    throw;
  }
  SetSplitReplies(false);
  SetBusy(false);
}

void TqvCustomSmtp::Quit() { SendCommandSilently("QUIT", {221}); }
void TqvCustomSmtp::Reset() { SendCommandSync("RSET", {250}); }
void TqvCustomSmtp::Noop() { SendCommandSync("NOOP", {250}); }

void TqvCustomSmtp::PrepareMessage(TStrings& ALines) {
  TqvMailHeaderFieldList header("iso-8859-1", 76, cmNone);
  // With no empty line after it, the header ends at the first line that is
  // neither a field nor a fold; an empty line marks that place while the
  // fields go in, so that they never land after the body.
  bool marked = false;
  // If the header seems to run to the end of the lines, the first line that is neither a field nor
  // a fold gets an empty line inserted before it. For example, "Subject: a" followed by "Hello"
  // gets "" inserted at index 1, because "Hello" has no colon.
  if (header.Parse(0, &ALines) == ALines.Count()) {
    for (int i = 0; i < ALines.Count() && !marked; ++i) {
      if (!IsHeaderLine(ALines.Strings(i), i > 0)) {
        ALines.Insert(i, "");
        marked = true;
      }
    }
    // The lines are parsed again so the header ends at the inserted marker.
    if (marked) (void)header.Parse(0, &ALines);
  }
  if (!MailAgent().empty() && header.GetFieldIndex("X-Mailer") < 0) header.AddField("X-Mailer", MailAgent());
  if (header.GetFieldIndex("Message-ID") < 0) {
    const std::string id = GenerateMessageId();
    if (!id.empty()) header.AddField("Message-ID", id);
  }
  // Every Bcc field, not only the first: blind copies stay blind.
  for (int i = header.GetFieldIndex("bcc"); i >= 0; i = header.GetFieldIndex("bcc")) header.RemoveField(i);
  // The marker now sits after the added fields, and Parse finds it again so it can be deleted.
  if (marked) ALines.Delete(header.Parse(0, &ALines));
}

void TqvCustomSmtp::Send(const std::string& AMailFrom, TStrings& ALines, const TStrings& ARecipients) {
  // The header changes happen before MAIL, so ALines stays changed even if a later step fails.
  PrepareMessage(ALines);
  SendMailFrom(AMailFrom);
  SendRecipients(ARecipients);
  SendData(ALines);
  // This is raised only after the message went out to the recipients that accepted it.
  if (FailedRecipients.Count() > 0) throw EqvSmtpError(qvSmtpRecipientsFailed);
}

// --- TqvSmtp

TqvSmtp::TqvSmtp(TComponent* AOwner) : TqvCustomSmtp(AOwner) {
  // Any change to the contents of either list marks the component changed.
  MailToList.OnChange = [this](TObject*) { Changed(); };
  MailData.OnChange = [this](TObject*) { Changed(); };
}

void TqvSmtp::SetMailFrom(const std::string& AValue) {
  if (AssignIfDifferent(FMailFrom, AValue)) Changed();
}

// Errors from Close are swallowed here so that none leave the destructor.
TqvSmtp::~TqvSmtp() {
  try {
    Close();
  } catch (...) {
  }
}

void TqvSmtp::Send() { Send(MailMessage()); }

void TqvSmtp::Send(TqvMailMessage* AMessage) {
  TStringList recipients;
  recipients.Assign(MailToList);
  // MailData takes precedence over the message. With a null message and empty MailData, the empty
  // lines still go through Send, which raises on empty recipients or empty data.
  if (MailData.Count() > 0 || !AMessage) return Send(MailFrom(), MailData, recipients);
  std::string from = MailFrom();
  if (from.empty()) from = AMessage->From().GetFullAddress();
  // The message's addresses are used only when MailToList is empty. BCC addresses join the
  // envelope even though the Bcc header field is removed.
  if (recipients.Count() == 0) {
    AMessage->ToList().GetAsStrings(recipients, false);
    AMessage->CCList().GetAsStrings(recipients, false);
    AMessage->BCCList().GetAsStrings(recipients, false);
  }
  // The message's own Message-ID is replaced on every send.
  AMessage->SetMessageID(GenerateMessageId());
  // The built lines are a copy: the header changes of the send stay out of
  // the message.
  TStringList lines;
  lines.Assign(AMessage->MessageSource());
  Send(from, lines, recipients);
}
