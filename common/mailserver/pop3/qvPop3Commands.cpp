// The POP3 transaction commands and the commands of any state, the
// maildrop list, and the handlers' text helpers.
#include <charconv>
#include <limits>

#include "qvPop3Replies.h"
#include "Decimal.h"
#include "Streams.h"
#include "TextTrim.h"
#include "qvPop3Server.h"

using namespace pop3reply;
using plat::Trim;
using pop3text::Words;

namespace {

// A message up to this size is read into memory in one go for RETR.
constexpr int64_t kInMemoryMessage = 1024 * 1024;

// The 24-byte buffer holds any int64_t in decimal (at most 20 characters with the sign), so the
// result of std::to_chars is used without checking its error code.
void AppendNumber(std::string& AText, int64_t ANumber) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ANumber);
  AText.append(digits, static_cast<size_t>(end - digits));
}

// The answer of LIST or UIDL without an argument: AFirst, then "n " and
// what AAppendValue adds for every message not marked deleted; the lines
// share one block.
template <class TAppendValue>
std::unique_ptr<TStrings> MaildropLines(const TqvPop3MessageList& ABox, const std::string& AFirst,
                                        TAppendValue AAppendValue) {
  auto lines = std::make_unique<TBlockStringList>();
  lines->Add(AFirst);
  std::string line;
  for (int i = 0; i < ABox.Count(); ++i) {
    const TqvPop3MessageItem& item = *ABox.Items(i);
    if (item.Deleted) continue;
    line.clear();
    // The number is the message's position in the whole list, so marked messages leave gaps: with
    // three messages and the second marked, the lines start "1 " and "3 ", matching the numbers
    // IsValid accepts.
    AppendNumber(line, i + 1);
    line += ' ';
    AAppendValue(line, item);
    lines->Add(line);
  }
  return lines;
}

}  // namespace

// --- text helpers

namespace pop3text {

// Splits only on blanks and tabs; runs of them make no empty words, so " 3\t 10 " gives {"3",
// "10"}.
std::vector<std::string> Words(std::string_view AText) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < AText.size()) {
    while (i < AText.size() && (AText[i] == ' ' || AText[i] == '\t')) ++i;
    const size_t start = i;
    while (i < AText.size() && AText[i] != ' ' && AText[i] != '\t') ++i;
    if (i > start) words.emplace_back(AText.substr(start, i - start));
  }
  return words;
}

// Takes one optional sign and then digits only; text such as "1a" or "2 3" gives 0, which no
// message number accepts.
int64_t ToNumber(std::string_view AText) {
  const std::string t = plat::Trim(AText);
  std::string_view digits = t;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (!plat::AllDecimalDigits(digits)) return 0;
  // Too many digits saturate at the largest value, of either sign.
  const int64_t value = plat::ParseDecimal<int64_t>(digits).value_or(std::numeric_limits<int64_t>::max());
  // Negating the saturated maximum stays in range, so "-99999999999999999999" gives the most
  // negative value plus one.
  return negative ? -value : value;
}

}  // namespace pop3text

// --- maildrop

TqvPop3MessageItem* TqvPop3MessageList::Add(std::unique_ptr<TqvPop3MessageItem> AItem) {
  // The returned pointer stays valid while the item is in the list, because the vector moves only
  // the owning pointers and never the items.
  FItems.push_back(std::move(AItem));
  return FItems.back().get();
}

// Takes a zero-based index, while POP3 message numbers start at 1; callers pass number - 1.
TqvPop3MessageItem* TqvPop3MessageList::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EListError::OutOfBounds(AIndex);
  return FItems[static_cast<size_t>(AIndex)].get();
}

// Marked messages count for neither the count nor the size, so STAT and the LIST header describe
// the maildrop as if the marks were already carried out.
int TqvPop3MessageList::ActiveCount() const {
  int n = 0;
  for (const auto& item : FItems) n += item->Deleted ? 0 : 1;
  return n;
}

int64_t TqvPop3MessageList::ActiveSize() const {
  int64_t size = 0;
  for (const auto& item : FItems) size += item->Deleted ? 0 : item->Size;
  return size;
}

// A one-based number that is in range and not marked; a message marked by DELE is refused by every
// later command, for example Count 3 and number 3 checks the item at index 2.
bool TqvPop3MessageList::IsValid(int64_t ANumber) const {
  return ANumber >= 1 && ANumber <= Count() && !FItems[static_cast<size_t>(ANumber - 1)]->Deleted;
}

void TqvPop3MessageList::UnmarkAll() {
  for (auto& item : FItems) item->Deleted = false;
}

// --- commands

int TqvPop3Server::MessageNumber(TqvPop3CommandConnection* AConnection, const std::string& AText,
                                 const std::string& ACommand) const {
  // Any text that is not a valid number, including 0, answers "no such message" rather than
  // "invalid command"; the cast cannot overflow, since IsValid bounds n by Count().
  const int64_t n = pop3text::ToNumber(AText);
  if (!AConnection->MailBox().IsValid(n)) throw EqvPop3ServerError(ACommand, kNoSuchMessage);
  return static_cast<int>(n);
}

void TqvPop3Server::SendStatLine(TqvPop3CommandConnection* AConnection, const std::string& ACommand) {
  const TqvPop3MessageList& box = AConnection->MailBox();
  // With two active messages of 100 and 250 bytes, this sends "+OK 2 350".
  SendResponse(AConnection, ACommand,
               "+OK " + std::to_string(box.ActiveCount()) + " " + std::to_string(box.ActiveSize()));
}

void TqvPop3Server::CmdNoop(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  SendResponse(AConnection, AParams->Command, kOk);
}

void TqvPop3Server::CmdQuit(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  // The store deletes the marked messages on the way into UPDATE.
  if (AConnection->State() == psTransaction) SetState(AConnection, psUpdate, AParams->Command);
  // The reply is chosen after the state change, so a removal failure flagged during it turns the
  // answer into -ERR.
  const std::string reply = AConnection->RemovalFailed() ? std::string("-ERR ") + kNotRemoved
                                                         : "+OK " + ServerName() + " connection closed";
  SendClosingReplies(AConnection, AParams->Command, {reply});
}

void TqvPop3Server::CmdRset(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  // Unmarking happens before DoReset, so a handler of the reset already sees every message as
  // active.
  AConnection->MailBox().UnmarkAll();
  DoReset(AConnection);
  SendResponse(AConnection, AParams->Command, kOk);
}

void TqvPop3Server::CmdStat(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  SendStatLine(AConnection, AParams->Command);
}

std::unique_ptr<TStrings> TqvPop3Server::Retrieve(TqvPop3CommandConnection* AConnection, int ANumber,
                                                  const std::string& ACommand) {
  // Lines as spans of one block: a large message costs little more than its bytes.
  std::unique_ptr<TStrings> lines = std::make_unique<TBlockStringList>();
  // Starts true: a handler that does nothing yields an empty message, while one that sets it to
  // false makes the command fail with "no such message".
  bool success = true;
  DoRetrieve(AConnection, ANumber, *lines, success);
  if (!success) throw EqvPop3ServerError(ACommand, kNoSuchMessage);
  return lines;
}

// A false result tells the caller to fall back to Retrieve: there is no OnOpenMessage handler, a
// response charset is set, or the handler gave no stream.
bool TqvPop3Server::SendStreamed(TqvPop3CommandConnection* AConnection, int ANumber, const std::string& ACommand,
                                 int64_t ABodyLines) {
  // The stream's bytes go out unconverted: a response charset needs the lines.
  if (!OnOpenMessage || !GetResponseCharSet(AConnection).empty()) return false;
  std::unique_ptr<TStream> stream;
  bool success = true;
  DoOpenMessage(AConnection, ANumber, stream, success);
  if (!success) throw EqvPop3ServerError(ACommand, kNoSuchMessage);
  if (!stream) return false;
  if (stream->Size() - stream->Position() <= kInMemoryMessage) {
    // A small message is read once: measured and sent from memory.
    auto memory = std::make_unique<TMemoryStream>();
    memory->LoadFromStream(*stream);
    stream = std::move(memory);
  }
  // TOP passes a body-line count and gets a bare +OK; RETR passes kAllLines and gets the size
  // first.
  if (ABodyLines >= 0) {
    SendStreamedLines(AConnection, kOk, std::move(stream), ".", ABodyLines);
    return true;
  }
  // A stream larger than kInMemoryMessage is measured here, and the same stream is then sent.
  const int64_t size = LineTextSize(*stream);
  SendStreamedLines(AConnection, "+OK " + std::to_string(size), std::move(stream), ".");
  return true;
}

void TqvPop3Server::CmdRetr(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  const int n = MessageNumber(AConnection, AParams->Params, AParams->Command);
  if (SendStreamed(AConnection, n, AParams->Command, TqvDotStuffingFilter::kAllLines)) return;
  std::unique_ptr<TStrings> lines = Retrieve(AConnection, n, AParams->Command);
  int64_t size = 0;
  // Each line counts its text plus 2 for CRLF: lines "ab" and "" give 4 + 2 = 6.
  for (int i = 0; i < lines->Count(); ++i) size += static_cast<int64_t>(lines->Strings(i).size()) + 2;
  lines->Insert(0, "+OK " + std::to_string(size));
  SendMultipleLinesAll(AConnection, lines, ".");
}

void TqvPop3Server::CmdTop(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  const std::vector<std::string> words = Words(Trim(AParams->Params));
  // Words after the second are ignored.
  if (words.size() < 2) throw EqvPop3ServerError(AParams->Command, kInvalidCommand);
  const int n = MessageNumber(AConnection, words[0], AParams->Command);
  // A count that is not a number gives 0, so only the header is sent.
  const int64_t extra = pop3text::ToNumber(words[1]);
  // A negative count sends no body line.
  if (SendStreamed(AConnection, n, AParams->Command, std::max<int64_t>(extra, 0))) return;
  std::unique_ptr<TStrings> lines = Retrieve(AConnection, n, AParams->Command);
  const int64_t total = lines->Count();
  int64_t header = total;  // no empty line: the whole message is header
  // The header includes the blank separator line. With lines H1, H2, "", B1, B2, B3 and TOP n 2:
  // header 3, total 6, body clamp(2, 0, 3) = 2, count 5, so B3 is dropped.
  for (int i = 0; i < lines->Count(); ++i)
    if (lines->Strings(i).empty()) {
      header = i + 1;
      break;
    }
  // A negative count sends no body line, a huge one the whole body.
  const int64_t body = std::clamp<int64_t>(extra, 0, total - header);
  const int64_t count = header + body;
  while (lines->Count() > count) lines->Delete(lines->Count() - 1);
  lines->Insert(0, kOk);
  SendMultipleLinesAll(AConnection, lines, ".");
}

void TqvPop3Server::CmdDele(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  const int n = MessageNumber(AConnection, AParams->Params, AParams->Command);
  bool canDelete = true;
  // The handler can refuse; otherwise the message is only marked here, and the store acts on the
  // marks when the session enters UPDATE.
  DoDelete(AConnection, n, canDelete);
  if (!canDelete) throw EqvPop3ServerError(AParams->Command, kNoSuchMessage);
  // Marking a message a second time is impossible, because MessageNumber already rejects a marked
  // number.
  AConnection->MailBox().MarkDeleted(n);
  SendResponse(AConnection, AParams->Command, "+OK message " + std::to_string(n) + " deleted");
}

void TqvPop3Server::CmdList(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  const TqvPop3MessageList& box = AConnection->MailBox();
  // Only a missing argument lists them all; 0, a negative or no number
  // names no message.
  if (Trim(AParams->Params).empty()) {
    std::unique_ptr<TStrings> lines = MaildropLines(
        box, "+OK " + std::to_string(box.ActiveCount()) + " " + std::to_string(box.ActiveSize()),
        [](std::string& ALine, const TqvPop3MessageItem& AItem) { AppendNumber(ALine, AItem.Size); });
    SendMultipleLinesAll(AConnection, lines, ".");
    return;
  }
  const int n = MessageNumber(AConnection, AParams->Params, AParams->Command);
  // MessageNumber has proved n valid, so Items(n - 1) cannot throw.
  SendResponse(AConnection, AParams->Command,
               "+OK " + std::to_string(n) + " " + std::to_string(box.Items(n - 1)->Size));
}

void TqvPop3Server::CmdUidl(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  const TqvPop3MessageList& box = AConnection->MailBox();
  if (Trim(AParams->Params).empty()) {
    std::unique_ptr<TStrings> lines =
        MaildropLines(box, kOk, [](std::string& ALine, const TqvPop3MessageItem& AItem) { ALine += AItem.UID; });
    SendMultipleLinesAll(AConnection, lines, ".");
    return;
  }
  const int n = MessageNumber(AConnection, AParams->Params, AParams->Command);
  SendResponse(AConnection, AParams->Command, "+OK " + std::to_string(n) + " " + box.Items(n - 1)->UID);
}

void TqvPop3Server::CmdStls(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  // STLS is refused when TLS is off, when it is implicit, or when the connection is already
  // secured.
  if (UseTLS == stNone || UseTLS == stImplicit || IsConnectionSecured(AConnection))
    throw EqvPop3ServerError(AParams->Command, kInvalidCommand);
  ResetConnection(AConnection);
  BeginTlsSwitch(AConnection);
  SendResponse(AConnection, AParams->Command, kStartTls);
}

void TqvPop3Server::CmdHelp(TqvPop3CommandConnection* AConnection, TqvTcpCommandParams* AParams) {
  std::string text;
  // Entries are joined with ", "; Trim removes the final blank and the trailing comma is then
  // dropped. For "USER" and "PASS" the reply is kOk, a blank, then "USER, PASS".
  for (int i = 0; i < FHelpText->Count(); ++i) text += FHelpText->Strings(i) + ", ";
  text = Trim(text);
  std::string reply = kOk;
  // With no help entries the text stays empty, and the reply is kOk with no blank after it.
  if (!text.empty() && text.back() == ',') {
    text.pop_back();
    reply += ' ';
  }
  reply += text;
  SendResponse(AConnection, AParams->Command, reply);
}
