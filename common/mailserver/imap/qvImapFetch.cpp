/*
 * Turns FETCH requests into reply text: parses a FETCH item list (expanding the ALL, FAST and FULL
 * macros and splitting off [section] and <partial>), checks sections and partial ranges, and
 * writes ENVELOPE, BODY, BODYSTRUCTURE and BODY[section] data to a stream from a message held as
 * lines. Structure and section lookup walk the part tree from ParseImapMimeTree, whose line ranges
 * are cut back out of the same lines; envelopes come from ReadImapHeader plus
 * ParseImapAddressList. ImapString decides between quoted strings and literals for every string
 * written. TqvImap4FetchList::Parse fills the items that SectionsValid then checks, while
 * TqvImap4FetchBody::GetBody checks its section and partial again itself.
 */
#include "qvImapFetch.h"

#include "AsciiText.h"
#include "qvImapMimeTree.h"

#include "ClassCore.h"
#include "Decimal.h"
#include "Streams.h"
#include "StringList.h"
#include "TextTrim.h"
#include "qvMailServerLimits.h"
#include "qvTextUtils.h"
#include "qvTextSplit.h"

#include <algorithm>
#include <cstdint>
#include <limits>

using qvtext::Trim;

namespace {

constexpr const char* kCrLf = "\r\n";

// Empty text is skipped, so no zero-length write reaches the stream.
void Put(TStream& AStream, std::string_view AText) {
  if (!AText.empty()) AStream.WriteBuffer(AText.data(), static_cast<int64_t>(AText.size()));
}


using plat::AllDecimalDigits;

// A decimal number of at most 32 bits, else -1.
int64_t ParseNumber(std::string_view AText) {
  // More than ten characters cannot be a 32-bit number, so such text is refused before parsing;
  // anything ParseDecimal refuses also gives -1, which callers test with < 0 or < 1.
  const std::optional<uint32_t> v = AText.size() > 10 ? std::nullopt : plat::ParseDecimal<uint32_t>(AText);
  return v ? static_cast<int64_t>(*v) : -1;
}

// Splits a section at "." outside parentheses.
std::vector<std::string> SplitSection(std::string_view ASection) {
  // Starts with one empty part, so a section without a dot gives one part; "1.HEADER.FIELDS (A.B)"
  // gives "1", "HEADER", "FIELDS (A.B)". A stray ')' never takes the depth below zero.
  std::vector<std::string> parts(1);
  int depth = 0;
  for (const char c : ASection) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == '.' && depth == 0) {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  return parts;
}

// "FIELDS (A B)" / "NOT (A B)": the names between the parentheses (quotes honoured).
std::vector<std::string> FieldNames(const std::string& APart) {
  std::vector<std::string> names;
  const size_t open = APart.find('(');
  if (open == std::string::npos) return names;
  // Without a ')' after the '(', everything after the '(' is taken: "FIELDS (From To)" gives the
  // inner text "From To".
  const size_t close = APart.rfind(')');
  const std::string inner =
      APart.substr(open + 1, close == std::string::npos || close < open ? std::string::npos : close - open - 1);
  TStringList words;
  // Doubled blanks give empty words, which the loop below drops.
  SplitText(inner, words, ' ', false, "\"", "\"");
  for (int i = 0; i < words.Count(); ++i)
    if (!words.Strings(i).empty()) names.push_back(words.Strings(i));
  return names;
}

// A field-name list as the grammar has it: "(" name *(SP name) ")".
bool IsFieldList(std::string_view AText) {
  // At least "(x)" is needed; "( )" passes the first test but has no names, so it fails.
  if (AText.size() < 3 || AText.front() != '(' || AText.back() != ')') return false;
  return !FieldNames(std::string(AText)).empty();
}

// ---- BODYSTRUCTURE ----

std::string EnvelopeList(const TStrings& ALines, TqvImapLineRange AHeader);

std::string ParamList(const TqvMimeParams& AParams) {
  if (AParams.empty()) return "NIL";
  std::string out = "(";
  for (const auto& [name, value] : AParams) {
    // A size above one means a pair already follows the "(", so every pair but the first gets a
    // leading space.
    if (out.size() > 1) out += ' ';
    out += ImapString(name) + " " + ImapString(value);
  }
  return out + ")";
}

std::string DispositionField(const TqvImapMimePart& APart) {
  if (APart.Disposition.empty()) return "NIL";
  return "(" + ImapString(APart.Disposition) + " " + ParamList(APart.DispositionParams) + ")";
}

std::string LanguageField(const TqvImapMimePart& APart) {
  if (APart.Languages.empty()) return "NIL";
  std::string out = "(";
  for (const std::string& tag : APart.Languages) out += (out.size() > 1 ? " " : "") + ImapString(tag);
  return out + ")";
}

std::string NString(bool AHas, const std::string& AText) { return AHas ? ImapString(AText) : std::string("NIL"); }

// A body (BODYSTRUCTURE when AExtensible, else the BODY form) of APart.
std::string PartStructure(const TStrings& ALines, const TqvImapMimePart& APart, bool AExtensible) {
  std::string out = "(";
  if (APart.IsMultipart()) {
    // A multipart with no parts found still writes one placeholder text part, with size and line
    // count zero and, in the extensible form, four NILs for md5, disposition, language and
    // location.
    if (APart.Parts.empty()) {
      // No part could be found: one empty text part, as the grammar needs one.
      out += "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 0 0";
      out += AExtensible ? " NIL NIL NIL NIL)" : ")";
    }
    // Child structures follow one another with no separator, as the multipart body grammar has
    // them.
    for (const auto& part : APart.Parts) out += PartStructure(ALines, *part, AExtensible);
    out += " " + ImapString(APart.SubType);
    if (AExtensible)
      out += " " + ParamList(APart.Params) + " " + DispositionField(APart) + " " + LanguageField(APart) + " " +
             NString(APart.HasLocation, APart.Location);
    return out + ")";
  }
  out += ImapString(APart.Type) + " " + ImapString(APart.SubType) + " " + ParamList(APart.Params) + " ";
  out += NString(APart.HasId, APart.Id) + " " + NString(APart.HasDescription, APart.Description) + " ";
  // An empty Content-Transfer-Encoding is written as "7bit".
  out += ImapString(APart.Encoding.empty() ? std::string("7bit") : APart.Encoding) + " ";
  out += std::to_string(APart.Body.Size(ALines));
  // A message/rfc822 part adds the envelope and structure of the message it holds, then its line
  // count; text parts add only the line count.
  if (APart.IsMessage()) {
    if (APart.Message) {
      out += " " + EnvelopeList(ALines, APart.Message->Header) + " " +
             PartStructure(ALines, *APart.Message, AExtensible);
    } else {
      // Encoded over (not allowed, but sent) or too deep: an empty message.
      out += " (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL "
             "\"7bit\" 0 0)";
    }
    out += " " + std::to_string(APart.Body.LineBreaks());
  } else if (APart.IsText()) {
    out += " " + std::to_string(APart.Body.LineBreaks());
  }
  // Extension data of a single part: md5, disposition, language, location, each NIL when absent.
  if (AExtensible)
    out += " " + NString(APart.HasMd5, APart.Md5) + " " + DispositionField(APart) + " " + LanguageField(APart) +
           " " + NString(APart.HasLocation, APart.Location);
  return out + ")";
}

// ---- ENVELOPE ----

using TAddress = TqvImapAddress;

// The text of a quoted string starting at AText[i] (on the '"'); i ends past it.
std::string QuotedText(std::string_view AText, size_t& i) {
  std::string out;
  // A backslash takes the next character as it is: the text a\"b between quotes gives a"b. An
  // unclosed string runs to the end of AText.
  for (++i; i < AText.size() && AText[i] != '"'; ++i) {
    if (AText[i] == '\\' && i + 1 < AText.size()) ++i;
    out += AText[i];
  }
  if (i < AText.size()) ++i;
  return out;
}

// The comment starting at AText[i] (on the '('), nesting counted; i ends past it.
std::string CommentText(std::string_view AText, size_t& i) {
  std::string out;
  int depth = 0;
  // The outermost parentheses are dropped and inner ones kept: "(a (b) c)" gives "a (b) c". An
  // unclosed comment runs to the end.
  for (; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c == '\\' && i + 1 < AText.size()) {
      out += AText[++i];
      continue;
    }
    if (c == '(' && depth++ == 0) continue;
    if (c == ')' && --depth == 0) {
      ++i;
      break;
    }
    out += c;
  }
  return Trim(out);
}

// A mailbox or host without its comments and folding blanks (mail may put
// them around each dot and the "@"); quoted strings stay as they are.
std::string WithoutCfws(std::string_view AText) {
  std::string out;
  for (size_t i = 0; i < AText.size();) {
    const char c = AText[i];
    if (c == '"') {
      const size_t start = i;
      (void)QuotedText(AText, i);
      out.append(AText.substr(start, i - start));
    } else if (c == '(') {
      (void)CommentText(AText, i);
    } else {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
      ++i;
    }
  }
  return out;
}

// "@a,@b:local@domain" (or without route) into the address's fields.
void AddrSpec(std::string_view ASpec, TAddress& AAddress) {
  std::string AText = WithoutCfws(ASpec);
  // A source route: what comes before the ':' is the Route; with no ':' nothing is left for
  // mailbox and host, so both take the fillers below.
  if (AText.starts_with("@")) {
    const size_t colon = AText.find(':');
    AAddress.Route = Trim(AText.substr(0, colon));
    AText = colon == std::string::npos ? std::string() : Trim(AText.substr(colon + 1));
  }
  // The last '@' splits local part from host.
  const size_t at = AText.rfind('@');
  std::string local = at == std::string::npos ? AText : AText.substr(0, at);
  AAddress.Host = at == std::string::npos ? std::string() : Trim(AText.substr(at + 1));
  // A fully quoted local part loses its quotes and escapes: "\"john doe\"" gives john doe.
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    size_t i = 0;
    local = QuotedText(local, i);
  }
  AAddress.Mailbox = Trim(local);
  // As the reference server fills what an address lacks.
  if (AAddress.Mailbox.empty()) AAddress.Mailbox = "MISSING_MAILBOX";
  if (AAddress.Host.empty()) AAddress.Host = "MISSING_DOMAIN";
}

}  // namespace

// Each pass of the outer loop gathers one address up to ',', ';' or a group's ':'. "Friends: a@b,
// c@d;" gives an entry marked Group carrying "Friends", the two addresses, then an empty Group
// entry marking the group's end.
std::vector<TqvImapAddress> ParseImapAddressList(std::string_view AText) {
  std::vector<TAddress> out;
  bool inGroup = false;
  size_t i = 0;
  while (i < AText.size()) {
    std::string phrase, comment, angle, plain;
    bool hasAngle = false;
    char stop = 0;
    while (i < AText.size()) {
      const char c = AText[i];
      if (c == '"') {
        std::string q = QuotedText(AText, i);
        // Quoted words join the phrase with a single space; plain keeps the quotes so AddrSpec can
        // strip them from a quoted local part.
        phrase += (phrase.empty() || phrase.back() == ' ' ? "" : " ") + q;
        plain += "\"" + q + "\"";
        continue;
      }
      if (c == '(') {
        // Only the last comment is kept; it becomes the name of a bare address: "a@b (John)" gives
        // Name "John".
        comment = CommentText(AText, i);
        continue;
      }
      if (c == '<') {
        // An unclosed '<' takes the rest of the text as the address.
        const size_t close = AText.find('>', i);
        angle = std::string(AText.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
        hasAngle = true;
        i = close == std::string_view::npos ? AText.size() : close + 1;
        continue;
      }
      // A ':' after an angle address does not start a group; a route's ':' inside <> never reaches
      // here, as the whole angle part was consumed above.
      if (c == ',' || c == ';' || (c == ':' && !hasAngle)) {
        stop = c;
        ++i;
        break;
      }
      // Blanks and line breaks collapse to one space in the phrase and are dropped from the bare
      // address.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        if (!phrase.empty() && phrase.back() != ' ') phrase += ' ';
      } else {
        phrase += c;
        plain += c;
      }
      ++i;
    }
    phrase = Trim(phrase);
    // A group start adds only its marker; its members follow in later passes.
    if (stop == ':') {
      out.push_back({"", "", phrase, "", true});
      inGroup = true;
      continue;
    }
    // An empty item such as ",," adds no address.
    if (hasAngle || !plain.empty()) {
      TAddress a;
      // Name-addr form takes the phrase as name; a bare addr-spec takes the comment.
      a.Name = hasAngle ? phrase : comment;
      AddrSpec(hasAngle ? angle : plain, a);
      out.push_back(std::move(a));
    }
    // A ';' outside a group is only a separator.
    if (stop == ';' && inGroup) {
      out.push_back({"", "", "", "", true});
      inGroup = false;
    }
  }
  // A group left open at the end still gets its end marker.
  if (inGroup) out.push_back({"", "", "", "", true});
  return out;
}

namespace {

// NIL when the field is absent or yields no address; each address becomes "(name route mailbox
// host)", and group markers become "(NIL NIL name NIL)" and "(NIL NIL NIL NIL)" as ImapNString
// turns empty text into NIL.
std::string AddressField(const std::vector<TqvImapHeaderField>& AFields, const char* AName) {
  bool found = false;
  const std::string value = ImapHeaderValue(AFields, AName, &found);
  if (!found) return "NIL";
  std::string out;
  for (const TAddress& a : ParseImapAddressList(value)) {
    if (a.Group) {
      out += "(NIL NIL " + ImapNString(a.Mailbox) + " NIL)";
      continue;
    }
    out += "(" + ImapNString(a.Name) + " " + ImapNString(a.Route) + " " + ImapString(a.Mailbox) + " " +
           ImapString(a.Host) + ")";
  }
  return out.empty() ? "NIL" : "(" + out + ")";
}

// "(date subject from sender reply-to to cc bcc in-reply-to message-id)" of
// the header in AHeader; Sender and Reply-To default to From.
std::string EnvelopeList(const TStrings& ALines, TqvImapLineRange AHeader) {
  const std::vector<TqvImapHeaderField> fields = ReadImapHeader(ALines, AHeader);
  const auto text = [&](const char* AName) {
    bool found = false;
    const std::string value = ImapHeaderValue(fields, AName, &found);
    return found ? ImapString(value) : std::string("NIL");
  };
  const std::string from = AddressField(fields, "From");
  std::string sender = AddressField(fields, "Sender");
  // An absent Sender or Reply-To repeats the From list, as the IMAP envelope asks.
  if (sender == "NIL") sender = from;
  std::string replyTo = AddressField(fields, "Reply-To");
  if (replyTo == "NIL") replyTo = from;
  return "(" + text("Date") + " " + text("Subject") + " " + from + " " + sender + " " + replyTo + " " +
         AddressField(fields, "To") + " " + AddressField(fields, "Cc") + " " + AddressField(fields, "Bcc") + " " +
         text("In-Reply-To") + " " + text("Message-ID") + ")";
}

// ---- sections ----

class TSectionWriter {
 public:
  // ALabel is the item text written before the data; APartial is "origin.count" or empty.
  TSectionWriter(TStream& AStream, std::string ALabel, std::string APartial)
      : FStream(AStream), FLabel(std::move(ALabel)), FPartial(std::move(APartial)) {}

  void WriteRange(const TStrings& ALines, TqvImapLineRange ARange) { WriteBytes(ARange.Text(ALines)); }

  // label[<origin>] {n} CRLF bytes, n counted over exactly what follows.
  void WriteBytes(const std::string& AData) {
    if (FPartial.empty()) {
      Put(FStream, FLabel + " {" + std::to_string(AData.size()) + "}" + kCrLf);
      Put(FStream, AData);
      return;
    }
    // Callers pass only a valid partial or none, so neither number is -1 here. Data of 100 bytes
    // with "0.2048" writes "<0> {100}"; an origin past the end writes an empty literal that still
    // names the origin.
    const size_t dot = FPartial.find('.');
    const uint64_t origin = static_cast<uint64_t>(ParseNumber(FPartial.substr(0, dot)));
    const uint64_t count = static_cast<uint64_t>(ParseNumber(FPartial.substr(dot + 1)));
    const std::string slice = origin < AData.size() ? AData.substr(origin, count) : std::string();
    Put(FStream, FLabel + "<" + std::to_string(origin) + "> {" + std::to_string(slice.size()) + "}" + kCrLf);
    Put(FStream, slice);
  }

  void WriteNil() { Put(FStream, FLabel + " NIL"); }

  // Every field of the header whose name is (or with ANot, is not) among
  // ANames, as its lines stand, in header order; then the empty line.
  void WriteFields(const TStrings& ALines, TqvImapLineRange AHeader, const std::vector<std::string>& ANames,
                   bool ANot) {
    std::string out;
    for (const TqvImapHeaderField& f : ReadImapHeader(ALines, AHeader)) {
      const bool named =
          std::any_of(ANames.begin(), ANames.end(), [&](const std::string& n) { return plat::AsciiSameText(n, f.Name); });
      // named != ANot keeps matching fields for FIELDS and the others for NOT; each field's lines
      // are copied as they stand, folded lines included.
      if (named != ANot) out += TqvImapLineRange{f.Lines.First, f.Lines.End, false}.Text(ALines);
    }
    // The closing CRLF is the empty line that ends a header.
    WriteBytes(out + kCrLf);
  }

 private:
  TStream& FStream;
  const std::string FLabel;
  const std::string FPartial;
};

}  // namespace

// ---- strings ----

std::string ImapString(std::string_view AText) {
  // NUL, CR, LF or a byte above 127 forces a literal "{n}" CRLF text; otherwise the text is quoted
  // with '"' and '\' escaped: a"b gives "a\"b".
  const bool literal = std::any_of(AText.begin(), AText.end(), [](char c) {
    const auto b = static_cast<uint8_t>(c);
    return b == 0 || b == '\r' || b == '\n' || b > 127;
  });
  if (literal) return "{" + std::to_string(AText.size()) + "}" + kCrLf + std::string(AText);
  std::string out = "\"";
  for (const char c : AText) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ImapNString(std::string_view AText) { return AText.empty() ? std::string("NIL") : ImapString(AText); }

// ---- the item list ----

TqvImap4FetchItem& TqvImap4FetchList::GetItem(int AIndex) const {
  // An index out of range throws rather than reading past the vector.
  if (AIndex < 0 || AIndex >= GetCount()) throw EListError::OutOfBounds(AIndex);
  return *FItems[static_cast<size_t>(AIndex)];
}

TqvImap4FetchItem& TqvImap4FetchList::Add(std::unique_ptr<TqvImap4FetchItem> AItem) {
  FItems.push_back(std::move(AItem));
  return *FItems.back();
}

TqvImap4FetchItem& TqvImap4FetchList::Add(const std::string& AName) {
  return Add(std::make_unique<TqvImap4FetchItem>(AName));
}

void TqvImap4FetchList::Delete(int AIndex) {
  (void)GetItem(AIndex);
  FItems.erase(FItems.begin() + AIndex);
}

void TqvImap4FetchList::Parse(std::string_view AText) {
  Clear();
  std::string_view text = plat::TrimView(AText, plat::TTrim::Blanks);
  // One pair of surrounding parentheses is removed.
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);

  std::string token;
  bool inBrackets = false;
  bool inPartial = false;
  TqvImap4FetchItem* current = nullptr;
  const auto newItem = [&]() -> TqvImap4FetchItem* {
    if (token.empty()) return nullptr;
    return &Add(plat::AsciiUpperCase(token));
  };
  // "BODY[HEADER.FIELDS (A B)]<0.10>" gives the item BODY with Section "[HEADER.FIELDS (A B)]" and
  // Partial "0.10": '[' creates the item from the name before it, ']' stores the bracketed text,
  // and '<' to '>' is gathered as the partial; blanks split items only outside both.
  for (const char c : text) {
    switch (c) {
      case ' ':
        if (inBrackets || inPartial) {
          token += c;
        } else {
          // A blank ends the item, so a later section or partial cannot attach to it.
          current = nullptr;
          newItem();
          token.clear();
        }
        break;
      case '[':
        inBrackets = true;
        current = newItem();
        token = "[";
        break;
      case ']':
        token += c;
        if (inBrackets && current) current->Section = token;
        token.clear();
        inBrackets = false;
        break;
      case '<':
        if (inBrackets) {
          token += c;
        } else {
          inBrackets = true;
          inPartial = true;
        }
        break;
      case '>':
        if (inPartial) {
          if (current) current->Partial = token;
          token.clear();
          inBrackets = false;
        } else if (inBrackets) {
          token += c;
        }
        inPartial = false;
        break;
      default:
        token += c;
    }
  }
  // A trailing token becomes an item unless it sits inside an unclosed bracket.
  if (!token.empty() && !inBrackets) newItem();

  // Macros, last to first, append their items at the end.
  static const std::vector<std::string> kFast = {"FLAGS", "INTERNALDATE", "RFC822.SIZE"};
  // Running from the last item keeps earlier indexes valid after Delete, and appended items lie
  // past i so they are never expanded again. FAST gives FLAGS, INTERNALDATE, RFC822.SIZE; ALL adds
  // ENVELOPE; FULL adds ENVELOPE and BODY.
  for (int i = GetCount() - 1; i >= 0; --i) {
    const std::string name = GetItem(i).Name;
    if (name != "ALL" && name != "FAST" && name != "FULL") continue;
    Delete(i);
    for (const auto& n : kFast) Add(n);
    if (name != "FAST") Add("ENVELOPE");
    if (name == "FULL") Add("BODY");
  }

  for (const auto& item : FItems) {
    const bool bracketed = item->Section.size() >= 2 && item->Section.front() == '[' && item->Section.back() == ']';
    // BODY with no section is the structure request, so the BODY that FULL adds is renamed here
    // too; BODY.PEEK without a section is not.
    if (item->Name == "BODY" && item->Section.empty()) {
      item->Name = kFetchBodyShapeItem;
    } else if ((item->Name == "BODY" || item->Name == "BODY.PEEK") && bracketed) {
      // "[1.TEXT]" becomes "1.TEXT", and "[]" becomes the empty section that means the whole
      // message.
      item->Section = item->Section.substr(1, item->Section.size() - 2);
    }
  }
}

bool TqvImap4FetchList::SectionsValid() const {
  for (const auto& item : FItems) {
    // Only BODY and BODY.PEEK items carry sections to check.
    if (item->Name != "BODY" && item->Name != "BODY.PEEK") continue;
    if (!TqvImap4FetchBody::IsValidSection(item->Section)) return false;
    if (!TqvImap4FetchBody::IsValidPartial(item->Partial)) return false;
  }
  return true;
}

// ---- ENVELOPE ----

void TqvImap4FetchEnvelope::GetEnvelope(const TStrings& ALines, TStream& AStream) {
  TqvImapLineRange header{0, ALines.Count(), false};
  int i = 0;
  while (i < ALines.Count() && !ALines.Strings(i).empty()) ++i;
  // The header runs through the first empty line: lines "A: b", "", "x" give End 2; with no empty
  // line it is all lines.
  header.End = std::min(i + 1, ALines.Count());
  Put(AStream, "ENVELOPE " + EnvelopeList(ALines, header));
}

// ---- BODYSTRUCTURE ----

void TqvImap4FetchBodyStructure::GetBodyStructure(const TStrings& ALines, TStream& AStream) {
  // ParseImapMimeTree is run on each call; the extensible form adds the extension data.
  Put(AStream, "BODYSTRUCTURE " + PartStructure(ALines, *ParseImapMimeTree(ALines), true));
}

void TqvImap4FetchBodyStructure::GetBody(const TStrings& ALines, TStream& AStream) {
  Put(AStream, "BODY " + PartStructure(ALines, *ParseImapMimeTree(ALines), false));
}

// ---- BODY[section] ----

// ---- BODY[section] ----

bool TqvImap4FetchBody::IsValidSection(std::string_view ASection) {
  // The empty section means the whole message.
  if (ASection.empty()) return true;
  const std::vector<std::string> parts = SplitSection(plat::AsciiUpperCase(ASection));
  size_t i = 0;
  while (i < parts.size() && AllDecimalDigits(parts[i])) {
    // Each leading part number must be at least 1, so "0" fails, as does a number too large for
    // ParseNumber.
    if (ParseNumber(parts[i]) < 1) return false;
    ++i;
  }
  if (i == parts.size()) return true;
  const bool afterNumber = i > 0;
  const size_t rest = parts.size() - i;
  const std::string& word = parts[i];
  // TEXT must come last, MIME only after a number; HEADER stands alone or is followed by "FIELDS
  // (list)" or by "FIELDS" then "NOT (list)".
  if (word == "TEXT") return rest == 1;
  if (word == "MIME") return rest == 1 && afterNumber;
  if (word != "HEADER") return false;
  if (rest == 1) return true;
  if (rest == 2 && parts[i + 1].starts_with("FIELDS ")) return IsFieldList(Trim(parts[i + 1].substr(7)));
  if (rest == 3 && parts[i + 1] == "FIELDS" && parts[i + 2].starts_with("NOT "))
    return IsFieldList(Trim(parts[i + 2].substr(4)));
  return false;
}

bool TqvImap4FetchBody::IsValidPartial(std::string_view APartial) {
  // Origin may be 0, count must be at least 1: "0.0" is refused.
  if (APartial.empty()) return true;
  const size_t dot = APartial.find('.');
  if (dot == std::string_view::npos) return false;
  return ParseNumber(APartial.substr(0, dot)) >= 0 && ParseNumber(APartial.substr(dot + 1)) > 0;
}


void TqvImap4FetchBody::GetBody(const TStrings& ALines, const std::string& ALabel, TStream& AStream,
                                const std::string& ASection, const std::string& APartial) {
  // An invalid partial is dropped and the whole data is sent without an origin.
  TSectionWriter writer(AStream, ALabel, IsValidPartial(APartial) ? APartial : std::string());
  if (ASection.empty()) return writer.WriteBytes(TqvImapLineRange{0, ALines.Count(), false}.Text(ALines));
  // An invalid section answers NIL, while a valid one naming a missing part answers an empty
  // literal below.
  if (!IsValidSection(ASection)) return writer.WriteNil();

  const std::unique_ptr<TqvImapMimePart> root = ParseImapMimeTree(ALines);
  const std::vector<std::string> parts = SplitSection(plat::AsciiUpperCase(ASection));
  // Part numbers as the structure shows them: a forwarded message's parts
  // are numbered inside it, a part that is no multipart has only itself as 1.
  const TqvImapMimePart* part = root.get();
  size_t p = 0;
  // IsValidSection keeps each n at least 1, so n - 1 cannot wrap. "2.1" on a multipart whose
  // second part is message/rfc822 with a multipart body: 2 picks the root's second part, then 1
  // steps into the held message and picks its first part.
  for (; p < parts.size() && AllDecimalDigits(parts[p]); ++p) {
    const int64_t n = ParseNumber(parts[p]);
    // The message itself is part 1 of a message that is no multipart, even a
    // message/rfc822 one; below the top, numbers go inside a forwarded message.
    if (p > 0 && part->Message) part = part->Message.get();
    if (part->IsMultipart()) {
      if (n > static_cast<int64_t>(part->Parts.size())) return writer.WriteBytes("");
      part = part->Parts[static_cast<size_t>(n - 1)].get();
    } else if (n != 1) {
      return writer.WriteBytes("");
    }
  }
  // Numbers alone: the body of the part reached.
  if (p == parts.size()) return writer.WriteRange(ALines, part->Body);
  const std::string& word = parts[p];
  // MIME: the part's own header lines.
  if (word == "MIME") return writer.WriteRange(ALines, part->Header);
  // HEADER and TEXT: of the message, or of the message a message/rfc822 part holds.
  const TqvImapMimePart* message = p == 0 ? root.get() : part->Message.get();
  if (!message) return writer.WriteBytes("");
  if (word == "TEXT") return writer.WriteRange(ALines, message->Body);
  if (p + 1 == parts.size()) return writer.WriteRange(ALines, message->Header);
  // Three words left means HEADER, FIELDS and NOT (list); the names come from the last word.
  const bool isNot = p + 2 < parts.size();
  writer.WriteFields(ALines, message->Header, FieldNames(parts[isNot ? p + 2 : p + 1]), isNot);
}
