/*
 * Runs a line-based command exchange over a TLS-capable TCP connection. Commands are written with
 * CR LF in the request charset. Replies are read in chunks, translated, split into lines and
 * matched against the codes the caller accepts. Every read and write has its connection time-out
 * capped, both by a per-exchange budget and by an optional overall deadline, and the saved
 * time-out is restored afterwards. A scoped busy flag covers each exchange and transfer. With
 * split replies on, bytes read past a final line wait in FUnread for the next WaitResponse;
 * opening and closing a session both discard them.
 */
#include "qvTcpCommandClient.h"

#include <algorithm>

#include "qvEncoder.h"
#include "qvMailMessage.h"
#include "qvSspi.h"
#include "qvTextUtils.h"
#include "qvTranslator.h"

namespace {

// Clears the busy flag on every exit.
class TBusyScope {
 public:
  // The flag is set on construction and cleared in the destructor, so it drops even when the
  // exchange throws; copying is deleted so it is cleared exactly once.
  explicit TBusyScope(std::function<void(bool)> ASet) : FSet(std::move(ASet)) { FSet(true); }
  ~TBusyScope() { FSet(false); }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

 private:
  std::function<void(bool)> FSet;
};

// Scans in order and stops at the first 0, so {250, 0, 354} rejects 354; an empty list accepts
// nothing.
bool Accepts(const TqvReplyCodes& ACodes, int ACode) {
  for (int c : ACodes) {
    if (c == 0) return false;
    if (c == ACode) return true;
  }
  return false;
}

// True for {1} or {1, 0, ...}; {1, 250} is false.
bool OnlyOne(const TqvReplyCodes& ACodes) { return !ACodes.empty() && ACodes[0] == 1 && (ACodes.size() == 1 || ACodes[1] == 0); }

// An empty list or a leading 0 means no code is accepted.
bool EmptyCodes(const TqvReplyCodes& ACodes) { return ACodes.empty() || ACodes[0] == 0; }

}  // namespace

// Copies the format one character at a time and consumes arguments in order; "SIZE=%d" with 1200
// gives "SIZE=1200", while "SIZE=%d" with "x" throws.
std::string FormatCommand(std::string_view AFormat, std::initializer_list<TqvCommandArg> AArgs) {
  std::string out;
  auto next = AArgs.begin();
  for (size_t i = 0; i < AFormat.size(); ++i) {
    if (AFormat[i] != '%') {
      out += AFormat[i];
      continue;
    }
    // A lone trailing '%' yields '\0', which falls through to the invalid-format error.
    const char conversion = i + 1 < AFormat.size() ? AFormat[++i] : '\0';
    if (conversion == '%') {
      out += '%';
      continue;
    }
    if (conversion != 's' && conversion != 'd') throw EConvertError("Format \"" + std::string(AFormat) + "\" invalid");
    if (next == AArgs.end()) throw EConvertError("Format \"" + std::string(AFormat) + "\": argument missing");
    if (conversion == 'd' && !next->IsNumber)
      throw EConvertError("Format \"" + std::string(AFormat) + "\": a number is needed for %d");
    // "%s" takes a number too, since only Text is appended.
    out += (next++)->Text;
  }
  if (next != AArgs.end()) throw EConvertError("Format \"" + std::string(AFormat) + "\": argument left over");
  return out;
}

// --- TqvDotStuffingWriter

void TqvDotStuffingWriter::Add(std::string_view ALine) {
  // The dot is added only when stuffing and the line starts with '.', so ".x" becomes "..x".
  const std::string_view prefix = FStuff && !ALine.empty() && ALine[0] == '.' ? "." : "";
  // Two bytes for CR LF plus one for a possible stuffing dot, counted even when no dot is added;
  // with a batch of 10, an 8-byte line needs 11 and goes out alone.
  const int64_t need = static_cast<int64_t>(ALine.size()) + 3;
  if (FBatchSize < need) {
    // Gathered lines are flushed first so the lone line keeps its place in the order.
    Finish();
    std::string alone;
    alone.reserve(ALine.size() + 3);
    alone.append(prefix).append(ALine).append("\r\n");
    FWrite(alone);
    return;
  }
  // Flushing before appending keeps every gathered block within FBatchSize.
  if (static_cast<int64_t>(FBuffer.size()) + need > FBatchSize) Finish();
  FBuffer += prefix;
  FBuffer += ALine;
  FBuffer += "\r\n";
}

void TqvDotStuffingWriter::Finish(const std::string& ATrailer) {
  // The trailer is appended before the emptiness check, so a trailer alone is still written; with
  // nothing gathered and no trailer there is no write.
  FBuffer += ATrailer;
  if (FBuffer.empty()) return;
  FWrite(FBuffer);
  FBuffer.clear();
  // FWrite may have taken the buffer's bytes, so it is cleared and re-reserved; the max guards the
  // size_t cast against a negative batch size.
  FBuffer.reserve(static_cast<size_t>(std::max(FBatchSize, 0)));
}

namespace {

// Commands as they go out in one write, each ending in CR LF.
std::string CommandBlock(const std::vector<std::string>& ACommands) {
  std::string block;
  // An empty list gives an empty string.
  for (const std::string& command : ACommands) block += command + "\r\n";
  return block;
}

}  // namespace

// --- TqvTcpCommandClient

TqvTcpCommandClient::TqvTcpCommandClient(TComponent* AOwner) : TqvTcpClientTls(AOwner) {}

std::string TqvTcpCommandClient::ResponseText() const {
  std::string text;
  for (int i = 0; i < FResponse.Count(); ++i) {
    // CR LF goes between lines only, never after the last.
    if (i > 0) text += "\r\n";
    text += FResponse.Strings(i);
  }
  return qvtext::Trim(text);
}

namespace {

// Stores AValue in AField and fires the owner's change notification, when it differs.
template <class T>
void StoreChanged(TComponent& AOwner, T& AField, const T& AValue) {
  // Equal values return early, so Changed fires only on a real change.
  if (AField == AValue) return;
  AField = AValue;
  AOwner.Changed();
}

}  // namespace

void TqvTcpCommandClient::SetUserName(const std::string& AValue) { StoreChanged(*this, FUserName, AValue); }
void TqvTcpCommandClient::SetPassword(const std::string& AValue) { StoreChanged(*this, FPassword, AValue); }
void TqvTcpCommandClient::SetCharSet(const std::string& AValue) { StoreChanged(*this, FCharSet, AValue); }

void TqvTcpCommandClient::SetAuthorization(const std::string& AValue) {
  if (AssignIfDifferent(FAuthorization, AValue)) Changed();
}

void TqvTcpCommandClient::OpenSession() {
  // Leftover bytes from an earlier session are dropped before the base opens; AfterOpen runs only
  // once the base open has returned.
  FUnread.clear();
  TqvTcpClientTls::OpenSession();
  AfterOpen();
}

void TqvTcpCommandClient::CloseSession(bool ANotify) {
  // BeforeClose runs only on an active, idle connection, so a closing exchange never cuts into one
  // in progress.
  if (Active() && !Busy()) BeforeClose();
  TqvTcpClientTls::CloseSession(ANotify);
  FUnread.clear();
}

void TqvTcpCommandClient::SetDeadline(uint32_t AEndTick) {
  FHasDeadline = true;
  FDeadline = AEndTick;
}

int TqvTcpCommandClient::BoundedWait(int AWait) const {
  if (!FHasDeadline) return AWait;
  // The difference is taken unsigned, then made signed, so a tick-counter wrap still works: a
  // deadline of 100 at tick 4294967290 leaves 106.
  const int32_t left = static_cast<int32_t>(FDeadline - plat::GetTickCount());
  if (left <= 0) RaiseSocketError(qvTimeoutError);
  // A wait of 0 or less is replaced by what is left; a wait of 30000 with 5000 left becomes 5000.
  return AWait > 0 ? std::min<int>(AWait, left) : left;
}

void TqvTcpCommandClient::Write(const std::string& AText, const std::string& ACharSet) {
  TqvTcpClientConnection& c = GetConnection();
  // The time-out is saved and restored on both the normal and the exception path, so the cap
  // applies only to this write.
  const int saved = c.TimeOut;
  c.TimeOut = BoundedWait(c.TimeOut);
  try {
    WriteConnectionString(c, AText, ACharSet);
  } catch (...) {
    c.TimeOut = saved;
    throw;
  }
  c.TimeOut = saved;
}

void TqvTcpCommandClient::Write(std::string&& AText, const std::string& ACharSet) {
  TqvTcpClientConnection& c = GetConnection();
  const int saved = c.TimeOut;
  c.TimeOut = BoundedWait(c.TimeOut);
  try {
    // Same as the overload above, but the text is passed on as an rvalue.
    WriteConnectionString(c, std::move(AText), ACharSet);
  } catch (...) {
    c.TimeOut = saved;
    throw;
  }
  c.TimeOut = saved;
}

void TqvTcpCommandClient::SendCommand(const std::string& ACommand) {
  CheckConnected();
  GetConnection().InitProgress(0, 0);
  Write(ACommand + "\r\n", GetRequestCharSet());
  // Reported without CR LF, and only after the write has returned.
  if (OnSendCommand) OnSendCommand(this, ACommand);
}

void TqvTcpCommandClient::SendCommands(const std::vector<std::string>& ACommands) {
  CheckConnected();
  GetConnection().InitProgress(0, 0);
  Write(CommandBlock(ACommands), GetRequestCharSet());
  // All commands are reported after the single write, so a failed write reports none.
  NotifySent(ACommands);
}

void TqvTcpCommandClient::NotifySent(const std::vector<std::string>& ACommands) {
  if (OnSendCommand)
    for (const std::string& command : ACommands) OnSendCommand(this, command);
}

void TqvTcpCommandClient::SendAndWait(const std::string& ACommand, const TqvReplyCodes& ACodes) {
  SendCommand(ACommand);
  WaitResponse(ACodes);
}

void TqvTcpCommandClient::SendCommandSync(const std::string& ACommand, const TqvReplyCodes& ACodes) {
  // The busy flag covers both the send and the wait.
  TBusyScope busy([this](bool b) { SetBusy(b); });
  SendAndWait(ACommand, ACodes);
}

void TqvTcpCommandClient::SendCommandSyncFmt(std::string_view AFormat, std::initializer_list<TqvCommandArg> AArgs,
                                             const TqvReplyCodes& ACodes) {
  SendCommandSync(FormatCommand(AFormat, AArgs), ACodes);
}

void TqvTcpCommandClient::SendCommandSilently(const std::string& ACommand, const TqvReplyCodes& ACodes) {
  // CheckConnected runs outside the try, so a missing connection still raises; only the two caught
  // error types are swallowed.
  CheckConnected();
  try {
    SendCommandSync(ACommand, ACodes);
  } catch (const EqvSocketError&) {
  } catch (const EqvSSPIError&) {
  }
}

// CR LF counts as one break, and a lone CR or LF as one each. For "250 OK\r\n354 go\r\nab" with
// split replies off, two lines are added and "ab" stays; with split replies on and "250 OK" parsed
// as final, only that line is taken.
bool TqvTcpCommandClient::TakeLines(std::string& APartial) {
  size_t from = 0;
  bool final = false;
  while (!final) {
    const size_t end = APartial.find_first_of("\r\n", from);
    if (end == std::string::npos) break;
    FResponse.Add(APartial.substr(from, end - from));
    from = end + (APartial.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    final = FSplitReplies && ParseResponseCode(FResponse.Strings(FResponse.Count() - 1)) != 0;
  }
  APartial.erase(0, from);
  return final;
}

bool TqvTcpCommandClient::ReadReply(uint32_t AStart, std::string& APartial) {
  TqvTcpClientConnection& c = GetConnection();
  // The whole exchange has a deadline; each wait gets only what is left of it.
  const int64_t deadline = static_cast<int64_t>(c.TimeOut) * qvReplyDeadlineFactor;
  const int64_t used = static_cast<int64_t>(plat::GetTickCount() - AStart);
  if (c.TimeOut > 0 && used >= deadline) RaiseSocketError(qvTimeoutError);
  const int saved = c.TimeOut;
  int wait = c.TimeOut;
  // A TimeOut of 0 or less sets no exchange budget, leaving only BoundedWait to cap the wait.
  if (c.TimeOut > 0) wait = static_cast<int>(std::min<int64_t>(c.TimeOut, deadline - used));
  c.TimeOut = BoundedWait(wait);
  TStringStream data;
  try {
    (void)c.ReadData(&data);
  } catch (...) {
    c.TimeOut = saved;
    throw;
  }
  c.TimeOut = saved;
  std::string bytes = data.DataString();
  // An empty read raises only when the connection was aborted or is inactive; otherwise the caller
  // simply reads again.
  if (bytes.empty()) {
    // Nothing came: the wait was interrupted or the peer has gone.
    if (c.Aborted() || !c.Active()) RaiseSocketError(qvConnectionNotActive);
    return false;
  }
  if (!GetResponseCharSet().empty())
    bytes = TqvTranslator::GetString(bytes.data(), static_cast<int>(bytes.size()), GetResponseCharSet());
  // NUL bytes become spaces before the lines are split.
  std::replace(bytes.begin(), bytes.end(), '\0', ' ');
  APartial += bytes;
  // Complete lines go to the reply; an open last line waits for more.
  const bool final = TakeLines(APartial);
  int64_t total = static_cast<int64_t>(APartial.size());
  // Each stored line counts its CR LF as 2 bytes.
  for (int i = 0; i < FResponse.Count(); ++i) total += static_cast<int64_t>(FResponse.Strings(i).size()) + 2;
  // The open-line limit applies only without a final line, because after one the partial already
  // holds the next reply.
  if ((!final && APartial.size() > qvMaxReplyLineBytes) || total > qvMaxReplyBytes)
    RaiseTcpClientError("Reply too long", qvReplyTooLong);
  return final;
}

void TqvTcpCommandClient::WaitResponse(const TqvReplyCodes& ACodes) {
  FResponse.Clear();
  FResponseCode = 0;
  const uint32_t start = plat::GetTickCount();
  std::string partial;
  // The swap takes the leftover bytes and empties FUnread in one step.
  partial.swap(FUnread);
  // What the read of an earlier reply brought along comes first.
  bool final = FSplitReplies && TakeLines(partial);
  for (;;) {
    if (!final) final = ReadReply(start, partial);
    if (FSplitReplies) {
      // With split replies on, reading continues until a final line arrives; the bytes after it
      // move to FUnread.
      if (!final) continue;
      final = false;
      FUnread = std::move(partial);
      partial.clear();
    } else if (!partial.empty()) {
      // A read that ended inside a line is continued first.
      continue;
    }
    // The code is reset on every round, so it reflects only the lines checked in that round.
    FResponseCode = 0;
    // When no code is accepted, a round that produced no lines ends the wait.
    if (EmptyCodes(ACodes) && FResponse.Count() == 0) break;
    bool accepted = false;
    // Lines without a code are skipped; FResponseCode keeps the last code seen, up to the first
    // accepted one.
    for (int i = 0; i < FResponse.Count() && !accepted; ++i) {
      const int code = ParseResponseCode(FResponse.Strings(i));
      if (code == 0) continue;
      FResponseCode = code;
      accepted = Accepts(ACodes, code);
    }
    if (accepted) break;
    // With exactly {1} nothing raises and reading continues. Otherwise a coded but unaccepted
    // reply raises with its text and code, while an uncoded round just reads more onto the lines
    // already kept.
    if (!OnlyOne(ACodes) && FResponseCode != 0) RaiseTcpClientError(ResponseText(), FResponseCode);
  }
  if (OnReceiveResponse) OnReceiveResponse(this, FResponse);
}

void TqvTcpCommandClient::SendMultipleLines(const TStrings& ALines, const std::string& AEndLine,
                                            const std::vector<std::string>& AThen) {
  // A batch size of 0 or less is rejected before anything is sent.
  if (BatchSize() <= 0) RaiseSocketError(qvInvalidBatchSize);
  std::string endLine = AEndLine;
  // "." becomes ".\r\n", which is what turns on stuffing below.
  if (!endLine.empty() && endLine.back() != '\n') endLine += "\r\n";
  TqvTcpClientConnection& c = GetConnection();
  // Lines held in one block are read in place, not copied out one by one.
  const auto* block = dynamic_cast<const TBlockStringList*>(&ALines);
  // The total counts the end line and each line plus CR LF, but not the stuffing dots or AThen.
  int64_t total = static_cast<int64_t>(endLine.size());
  for (int i = 0; i < ALines.Count(); ++i)
    total += static_cast<int64_t>(block ? block->View(i).size() : ALines.Strings(i).size()) + 2;
  TBusyScope busy([this](bool b) { SetBusy(b); });
  const TqvProgressEvent saved = c.OnProgress;
  c.OnProgress = [this](TObject*, int64_t ADone, int64_t ATotal) {
    // Reports past the total, which the uncounted bytes can cause, are dropped.
    if (OnProgress && ADone <= ATotal) OnProgress(this, ADone, ATotal);
  };
  try {
    c.InitProgress(0, total);
    c.DoProgress();
    const std::string charSet = GetRequestCharSet();
    TqvDotStuffingWriter writer(BatchSize(), endLine == ".\r\n",
                                [&](std::string& ABlock) { Write(std::move(ABlock), charSet); });
    for (int i = 0; i < ALines.Count(); ++i) {
      if (block)
        writer.Add(block->View(i));
      else
        writer.Add(ALines.Strings(i));
    }
    // The end line and what follows it leave with the last lines: a peer
    // that reads them at once answers them at once.
    writer.Finish(endLine + CommandBlock(AThen));
  } catch (...) {
    c.OnProgress = saved;
    throw;
  }
  c.OnProgress = saved;
}

void TqvTcpCommandClient::ReadMultiLineData(int64_t ASize) {
  TqvTcpClientConnection& c = GetConnection();
  TBusyScope busy([this](bool b) { SetBusy(b); });
  const TqvProgressEvent saved = c.OnProgress;
  c.OnProgress = [this](TObject*, int64_t ADone, int64_t ATotal) {
    if (OnProgress) OnProgress(this, ADone, ATotal);
  };
  try {
    // A size of 0 or less gives a total of 0.
    c.InitProgress(0, ASize > 0 ? ASize : 0);
    // The first line, the status line, is dropped.
    if (FResponse.Count() > 0) FResponse.Delete(0);
    // If the last line is already ".", the whole block arrived with the status reply and nothing
    // more is read.
    if (FResponse.Count() == 0 || FResponse.Strings(FResponse.Count() - 1) != ".") {
      // Waits for the "." line; the status line read before stays removed.
      TStringList kept;
      // WaitResponse clears FResponse, so the earlier lines are copied out and reinserted in
      // front, back to front, to keep their order.
      kept.Assign(FResponse);
      WaitResponse({1});
      for (int i = kept.Count() - 1; i >= 0; --i) FResponse.Insert(0, kept.Strings(i));
    }
  } catch (...) {
    c.OnProgress = saved;
    throw;
  }
  c.OnProgress = saved;
  for (int i = 0; i < FResponse.Count(); ++i)
    if (FResponse.Strings(i).compare(0, 2, "..") == 0) FResponse.SetStrings(i, FResponse.Strings(i).substr(1));
  // Removes the "." end line.
  if (FResponse.Count() > 0) FResponse.Delete(FResponse.Count() - 1);
  if (ASize > 0 && OnProgress) OnProgress(this, ASize, ASize);
}

// --- TqvCustomMail

TqvCustomMail::~TqvCustomMail() {
  // Deregisters so the message no longer notifies an object that is being destroyed.
  if (FMailMessage) FMailMessage->RemoveFreeNotification(this);
}

void TqvCustomMail::SetMailMessage(TqvMailMessage* AValue) {
  if (FMailMessage == AValue) return;
  // The registration moves from the old message to the new one.
  if (FMailMessage) FMailMessage->RemoveFreeNotification(this);
  FMailMessage = AValue;
  if (FMailMessage) FMailMessage->FreeNotification(this);
}

void TqvCustomMail::Notification(TComponent* AComponent, TOperation Operation) {
  TqvTcpCommandClient::Notification(AComponent, Operation);
  // The pointer is forgotten once the message is removed, so it never dangles.
  if (Operation == TOperation::opRemove && AComponent == FMailMessage) FMailMessage = nullptr;
}

void TqvCustomMail::SetAuthorization(const std::string& AValue) {
  // This only ever turns UseSasl on; clearing the authorization leaves UseSasl as it is, and while
  // loading the stored setting stands.
  if (AValue != Authorization() && !Loading && !AValue.empty()) SetUseSasl(true);
  TqvTcpCommandClient::SetAuthorization(AValue);
}

void TqvCustomMail::SetUseSasl(bool AValue) { StoreChanged(*this, FUseSasl, AValue); }
void TqvCustomMail::SetSaslOnly(bool AValue) { StoreChanged(*this, FSaslOnly, AValue); }

std::string TqvCustomMail::BuildXOAuth2String() const {
  return TqvEncoder::EncodeTextToLine("user=" + UserName() + "\x01" + "auth=" + Authorization() + "\x01\x01",
                                      cmBase64);
}
