/*
 * A view over header lines it does not own: Parse binds a TStrings and records each field's
 * lowercased name and first line, up to the first empty line. Lookups and edits work through those
 * field indices. Raw helpers insert or delete lines and only adjust FHeaderEnd, leaving FFields
 * unread until the next Parse; InsertLine, EditFieldText, RemoveField and AddEndOfHeader finish
 * with a fresh Parse. Items are "name=value" tags split by the separator set and guarded by the
 * quote set, which subclasses may change. Long lines fold at FCharsPerLine onto continuation lines
 * that start with TAB or blank.
 */
#include "qvHeaderFieldList.h"

#include "AsciiText.h"
#include "StringList.h"
#include "qvTextUtils.h"
#include "qvTextSplit.h"

using qvtext::Trim;

TqvCharSet MakeCharSet(std::string_view AChars) {
  TqvCharSet set;
  // The set has one bit for each byte value.
  for (const char c : AChars) set.set(static_cast<uint8_t>(c));
  return set;
}

namespace {
bool InSet(char c, const TqvCharSet& ASet) { return CharInSet(static_cast<uint8_t>(c), ASet); }

// Splits joined field text at CRLF, CR or LF.
void SplitLines(std::string_view AText, TStrings& AList) {
  size_t pos = 0;
  while (true) {
    const size_t brk = AText.find_first_of("\r\n", pos);
    // Example: "a\r\nb\n" gives "a", "b", ""; text with no break gives one line.
    AList.Add(std::string(AText.substr(pos, brk == std::string_view::npos ? std::string_view::npos : brk - pos)));
    if (brk == std::string_view::npos) break;
    // CR LF counts as a single break; a lone CR or a lone LF counts as one break too.
    pos = brk + ((AText[brk] == '\r' && brk + 1 < AText.size() && AText[brk + 1] == '\n') ? 2 : 1);
  }
}

// True when the text has a "<" that no ">" closed yet.
bool InsideAngle(const std::string& AText) {
  // Only the last '<' and the last '>' are compared: "<a>, <b" is inside an angle, "<a>" is not.
  const size_t open = AText.rfind('<');
  if (open == std::string::npos) return false;
  const size_t close = AText.rfind('>');
  return close == std::string::npos || close < open;
}
}  // namespace

TqvCharSet TqvHeaderFieldList::GetQuoteChars() const { return MakeCharSet("\"'"); }
TqvCharSet TqvHeaderFieldList::GetItemSeparators() const { return MakeCharSet(",;"); }
TqvCharSet TqvHeaderFieldList::GetSpecialChars() const { return MakeCharSet("\"'(),;<>"); }
TqvCharSet TqvHeaderFieldList::GetBlanks() const { return MakeCharSet("\t\n\r "); }

TStrings& TqvHeaderFieldList::Lines() const {
  // Parse must have bound the source lines first.
  Assert(FSource != nullptr);
  return *FSource;
}

void TqvHeaderFieldList::AssertSingleLine(std::string_view AText) {
  // A lone CR or LF would split the line when it is written out.
  Assert(AText.find_first_of("\r\n") == std::string_view::npos);
}

bool TqvHeaderFieldList::IsContinuation(const std::string& ALine) {
  return !ALine.empty() && (ALine[0] == '\t' || ALine[0] == ' ');
}

// Starts at AStart. A line that is not a continuation and has no colon is skipped rather than
// ending the header. Names keep their untrimmed text before the colon, lowercased. FHeaderEnd ends
// up as the index of the empty line, or as the line count when there is none.
int TqvHeaderFieldList::Parse(int AStart, TStrings* ASource) {
  FParseStart = AStart;
  FFields.clear();
  FSource = ASource;
  int i = AStart;
  TStrings& lines = Lines();
  for (; i < lines.Count(); ++i) {
    const std::string line = lines.Strings(i);
    if (line.empty()) break;
    if (IsContinuation(line)) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    FFields.emplace_back(plat::AsciiLowerCase(line.substr(0, colon)), i);
  }
  FHeaderEnd = i;
  return FHeaderEnd;
}

int TqvHeaderFieldList::GetFieldIndex(std::string_view AName) const {
  const std::string name = plat::AsciiLowerCase(AName);
  for (size_t i = 0; i < FFields.size(); ++i)
    if (FFields[i].first == name) return static_cast<int>(i);
  return -1;
}

std::string TqvHeaderFieldList::GetFieldName(int AIndex) const {
  if (!ValidIndex(AIndex)) return {};
  // Returns the name in its original case, cut to the length of the recorded name.
  return Lines().Strings(FFields[AIndex].second).substr(0, FFields[AIndex].first.size());
}

int TqvHeaderFieldList::GetFieldLine(int AIndex) const { return ValidIndex(AIndex) ? FFields[AIndex].second : -1; }

int TqvHeaderFieldList::GetFieldLastLine(int AIndex) const {
  if (!ValidIndex(AIndex)) return -1;
  TStrings& lines = Lines();
  int last = FFields[AIndex].second;
  while (last + 1 < lines.Count() && IsContinuation(lines.Strings(last + 1))) ++last;
  // A field whose continuation lines run to the source's final line reports FHeaderEnd - 1 as its
  // last line.
  return last >= lines.Count() - 1 ? FHeaderEnd - 1 : last;
}

void TqvHeaderFieldList::GetFieldLines(int AIndex, TStrings& AList) const {
  AList.Clear();
  if (!ValidIndex(AIndex)) return;
  TStrings& lines = Lines();
  const int last = GetFieldLastLine(AIndex);
  for (int i = FFields[AIndex].second; i <= last && i < lines.Count(); ++i) AList.Add(lines.Strings(i));
}

std::vector<std::string> TqvHeaderFieldList::FoldPieces(std::string_view AText, int AWidth) const {
  std::vector<std::string> pieces;
  if (AText.empty() || AWidth <= 0) {
    pieces.emplace_back(AText);
    return pieces;
  }
  const size_t total = AText.size() + 1;  // one place for an item separator
  // count = ceil(total / AWidth), len = total / count. Example: a 10-character text with width 4
  // gives total 11, count 3 and len 3, producing pieces "abc", "def", "ghi", "j".
  const size_t count = total / AWidth + (total % AWidth > 0 ? 1 : 0);
  const size_t len = total / count;
  const TqvCharSet specials = GetSpecialChars();
  for (size_t start = 0; start + 1 < total; start += len) {
    std::string piece(AText.substr(start, len));
    // A one-character trailing piece joins the previous piece only when that character is a
    // special character.
    if (!pieces.empty() && piece.size() == 1 && InSet(piece[0], specials))
      pieces.back() += piece;
    else
      pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::vector<std::string> TqvHeaderFieldList::FoldAtWhitespace(std::string_view ALine, int AWidth) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::string> lines;
  // The first cut may come only after the first token of the value (of the
  // line, for a continuation line).
  size_t from = 0;
  // On a field line, no cut may come before the first token after the colon; on a continuation
  // line the search starts at 0 and skips the leading blanks.
  if (!ALine.empty() && !blank(ALine[0])) {
    from = ALine.find(':');
    from = from == std::string_view::npos ? 0 : from + 1;
  }
  while (from < ALine.size() && blank(ALine[from])) ++from;
  std::string_view rest = ALine;
  while (AWidth > 0 && rest.size() > static_cast<size_t>(AWidth)) {
    // Cut points: whitespace after a token with a token still to come.
    size_t best = std::string_view::npos;
    // A cut point is a blank after a non-blank with a non-blank still to come. The last such point
    // within AWidth is kept; if there is none, the first point beyond AWidth is used.
    for (size_t p = from + 1; p < rest.size(); ++p) {
      if (!blank(rest[p]) || blank(rest[p - 1])) continue;
      size_t q = p;
      while (q < rest.size() && blank(rest[q])) ++q;
      if (q == rest.size()) break;
      if (p > static_cast<size_t>(AWidth) && best != std::string_view::npos) break;
      best = p;
      if (p > static_cast<size_t>(AWidth)) break;
    }
    // With no cut point left, the remainder stays as one over-long line.
    if (best == std::string_view::npos) break;
    // The cut comes before the whitespace, so the next line starts with it and reads as a
    // continuation. Example: "Subject: aaa bbb ccc" at width 12 gives "Subject: aaa" and " bbb
    // ccc".
    lines.emplace_back(rest.substr(0, best));
    rest.remove_prefix(best);
    from = 1;  // past the whitespace the continuation starts with
  }
  lines.emplace_back(rest);
  return lines;
}

std::string TqvHeaderFieldList::UnfoldValue(int AIndex, bool AAddressAware, bool AListCommas) const {
  if (!ValidIndex(AIndex)) return {};
  TStringList list;
  GetFieldLines(AIndex, list);
  std::vector<std::string> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list.Strings(i));
  if (lines.empty()) return {};
  // Skips the recorded name plus its colon on the first line, then drops one leading blank or TAB.
  const size_t nameLen = FFields[AIndex].first.size() + 1;
  const auto dropLead = [](std::string s) {
    if (!s.empty() && (s[0] == '\t' || s[0] == ' ')) s.erase(0, 1);
    return s;
  };
  std::string text = dropLead(lines[0].size() > nameLen ? lines[0].substr(nameLen) : std::string());
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // With AListCommas, a comma is added after a '>' before the next line: "<a>" plus " <b>" gives
    // "<a>, <b>".
    if (AListCommas && !text.empty() && text.back() == '>') text += ',';
    // A fold stands between words: its TAB or blank stays as whitespace
    // (whatever width the lines have, a fold never joins two words), except
    // inside an address, where whitespace means nothing.
    if (line[0] == '\t' && AAddressAware && InsideAngle(text))
      text += line.substr(1);
    else
      text += line;
  }
  return text;
}

// Fold whitespace is kept and angle brackets get no special handling.
std::string TqvHeaderFieldList::GetFieldValue(int AIndex) const { return UnfoldValue(AIndex, false, false); }

std::string TqvHeaderFieldList::GetTrimmedFieldValue(int AIndex) const { return Trim(GetFieldValue(AIndex)); }

std::string TqvHeaderFieldList::GetFieldValue(std::string_view AName) const {
  const int i = GetFieldIndex(AName);
  // Returns the topmost field of that name, trimmed; a missing field gives an empty string.
  return i < 0 ? std::string() : GetTrimmedFieldValue(i);
}

std::string TqvHeaderFieldList::GetItemValue(std::string_view AValue, std::string_view AName, int& APos,
                                             int& ALen) const {
  APos = 0;
  ALen = 0;
  size_t matchPos = 0, matchLen = 0;
  // An empty name with a non-empty value skips the search, so the value is read from the start of
  // the text.
  if (!AName.empty() || AValue.empty()) {
    if (AValue.empty() || AName.empty()) return {};
    const std::string lv = plat::AsciiLowerCase(AValue);
    const std::string ln = plat::AsciiLowerCase(AName);
    const TqvCharSet blanks = GetBlanks();
    const TqvCharSet seps = GetItemSeparators();
    // A name counts only where an item starts: at the value's start, after a
    // separator, or after the colon of a field name given with the value,
    // blanks allowed before it ("name" never matches inside "x-filename").
    const size_t colon = lv.find(':');
    // A colon before any '=' marks the end of a field name given with the value; the position
    // after it counts as an item start.
    const size_t colonStart = colon != std::string::npos && colon < lv.find('=') ? colon + 1 : 0;
    const auto startsItem = [&](size_t p) {
      while (p > 0 && InSet(lv[p - 1], blanks)) --p;
      return p == 0 || p == colonStart || InSet(lv[p - 1], seps);
    };
    bool found = false;
    // Both the text and the name are lowercased, so matching ignores case; every occurrence is
    // tried until one starts an item and is followed by '='.
    for (size_t p = lv.find(ln); p != std::string::npos; p = lv.find(ln, p + 1)) {
      if (!startsItem(p)) continue;
      size_t k = p + ln.size();
      while (k < lv.size() && InSet(lv[k], blanks)) ++k;
      if (k < lv.size() && lv[k] == '=') {
        matchPos = p;
        matchLen = k + 1 - p;
        found = true;
        break;
      }
    }
    if (!found) return {};
  }
  // APos is 1-based. ALen defaults to the rest of the text and is shortened below when a separator
  // or a closing quote is found.
  APos = static_cast<int>(matchPos) + 1;
  ALen = static_cast<int>(AValue.size()) - APos + 1;
  const std::string_view cand = AValue.substr(matchPos + matchLen);
  const TqvCharSet quotes = GetQuoteChars();
  const TqvCharSet seps = GetItemSeparators();
  char quote = 0;
  // Outside quotes, a quote character opens a quoted run and a separator ends the value. Inside,
  // only the same quote character ends the value, and that closing quote is included. Example:
  // 'filename="a;b"; size=3' gives '"a;b"'.
  for (size_t j = 0; j < cand.size(); ++j) {
    const char c = cand[j];
    if (quote == 0) {
      if (InSet(c, quotes)) {
        quote = c;
      } else if (InSet(c, seps)) {
        ALen = static_cast<int>(matchLen + j);
        return std::string(cand.substr(0, j));
      }
    } else if (c == quote) {
      ALen = static_cast<int>(matchLen + j + 1);
      return std::string(cand.substr(0, j + 1));
    }
  }
  return std::string(cand);
}

std::string TqvHeaderFieldList::GetItem(std::string_view AValue, std::string_view AName) const {
  int pos, len;
  std::string v = Trim(GetItemValue(AValue, AName, pos, len));
  const TqvCharSet quotes = GetQuoteChars();
  // Removes one pair of surrounding quote characters: '"a;b"' gives 'a;b'.
  if (v.size() > 1 && InSet(v.front(), quotes) && InSet(v.back(), quotes)) v = v.substr(1, v.size() - 2);
  return v;
}

std::string TqvHeaderFieldList::RemoveItem(std::string_view AText, std::string_view AName) const {
  int pos, len;
  (void)GetItemValue(AText, AName, pos, len);
  // When the name is not found, the text is returned unchanged.
  if (pos == 0) return std::string(AText);
  size_t start = static_cast<size_t>(pos - 1);
  size_t end = start + static_cast<size_t>(len);
  // One separator directly after the item is removed with it.
  if (end < AText.size() && AText[end] == FItemSeparator) ++end;
  const TqvCharSet blanks = GetBlanks();
  bool onlyBlanks = true;
  for (size_t k = end; k < AText.size(); ++k)
    if (!InSet(AText[k], blanks)) onlyBlanks = false;
  while (start > 0) {
    const char c = AText[start - 1];
    // Blanks before the item are removed too. The preceding separator is removed only when nothing
    // but blanks follows, that is, when the item was the last one. Example with ';' as
    // FItemSeparator: from "a=1; b=2", removing b gives "a=1" and removing a gives " b=2".
    if (InSet(c, blanks) || (c == FItemSeparator && onlyBlanks))
      --start;
    else
      break;
  }
  return std::string(AText.substr(0, start)) + std::string(AText.substr(end));
}

std::string TqvHeaderFieldList::ClearItemValue(std::string_view AText, std::string_view AName) const {
  int pos, len;
  const std::string v = GetItemValue(AText, AName, pos, len);
  if (pos == 0) return std::string(AText);
  const size_t end = static_cast<size_t>(pos - 1 + len);
  // Keeps "name=" and drops only the value: clearing a in "a=1; b=2" gives "a=; b=2".
  return std::string(AText.substr(0, end - v.size())) + std::string(AText.substr(end));
}

void TqvHeaderFieldList::InsertRawLines(int ALine, const std::vector<std::string>& ALines) {
  TStrings& lines = Lines();
  for (const auto& l : ALines) {
    lines.Insert(ALine++, l);
    // FHeaderEnd follows each insert, but FFields is not re-read here.
    ++FHeaderEnd;
  }
}

int TqvHeaderFieldList::InsertLine(int AIndex, const std::string& ALine, bool AFold) {
  AssertSingleLine(ALine);
  TStrings& lines = Lines();
  // The index is clamped to the range from FParseStart to FHeaderEnd.
  if (AIndex > FHeaderEnd) AIndex = FHeaderEnd;
  if (AIndex < FParseStart) AIndex = FParseStart;  // never above this list's own header
  // An empty line is refused because it would end the header; nothing is inserted and FHeaderEnd
  // is returned.
  if (ALine.empty()) return FHeaderEnd;
  if (AFold && FCharsPerLine > 0) {
    InsertRawLines(AIndex, FoldAtWhitespace(ALine, FCharsPerLine));
  } else {
    lines.Insert(AIndex, ALine);
  }
  // Re-parses from the same start and returns the new header end.
  return Parse(FParseStart, FSource);
}

void TqvHeaderFieldList::InsertLines(int AIndex, const TStrings& AList) {
  TStrings& lines = Lines();
  for (int i = 0; i < AList.Count(); ++i) lines.Insert(AIndex + i, AList.Strings(i));
  // Raw insert: FHeaderEnd grows, and no Parse follows.
  FHeaderEnd += AList.Count();
}

void TqvHeaderFieldList::DeleteField(int AIndex) {
  if (!ValidIndex(AIndex)) return;
  TStrings& lines = Lines();
  const int first = FFields[AIndex].second;
  int last = first;
  while (last + 1 < lines.Count() && IsContinuation(lines.Strings(last + 1))) ++last;
  for (int i = last; i >= first; --i) lines.Delete(i);
  // The field's continuation lines are deleted with it; FFields stays unchanged until the next
  // Parse.
  FHeaderEnd -= last - first + 1;
}

void TqvHeaderFieldList::AddField(const std::string& AName, const std::string& AValue) {
  // Only an empty value is refused; a value of blanks is still added.
  if (AValue.empty()) return;
  InsertLine(FHeaderEnd, AName + ": " + AValue, true);
}

void TqvHeaderFieldList::AddUnfoldedField(const std::string& AName, const std::string& AValue) {
  if (AValue.empty()) return;
  InsertLine(FHeaderEnd, AName + ": " + AValue, false);
}

void TqvHeaderFieldList::AddFieldIfMissing(const std::string& AName, const std::string& AValue) {
  if (GetFieldIndex(AName) < 0) AddField(AName, AValue);
}

void TqvHeaderFieldList::AddEmptyField(const std::string& AName) { InsertLine(FHeaderEnd, AName + ":", true); }

void TqvHeaderFieldList::InsertEmptyField(int ALineIndex, const std::string& AName) {
  InsertLine(ALineIndex, AName + ":", true);
}

void TqvHeaderFieldList::AddLines(const TStrings& AList) {
  // Each line triggers its own Parse, and each is appended after whatever is last, so continuation
  // lines in AList stay attached to the field before them.
  for (int i = 0; i < AList.Count(); ++i) InsertLine(FHeaderEnd, AList.Strings(i), true);
}

void TqvHeaderFieldList::AddEndOfHeader() {
  TStrings& lines = Lines();
  if (lines.Count() == 0) return;
  // Inserts an empty line at FHeaderEnd unless one is already there; with no empty line in the
  // header, one is appended. An empty source stays unchanged.
  if (FHeaderEnd < lines.Count()) {
    if (!lines.Strings(FHeaderEnd).empty()) lines.Insert(FHeaderEnd, "");
  } else if (!lines.Strings(lines.Count() - 1).empty()) {
    lines.Add("");
  }
  Parse(FParseStart, FSource);
}

void TqvHeaderFieldList::DoAddFieldItem(int AFieldIndex, const std::string& AName, bool ANewLine,
                                        const std::string& AValue) {
  if (!ValidIndex(AFieldIndex)) return;
  AssertSingleLine(AValue);
  AssertSingleLine(AName);
  const std::string item =
      (!AName.empty() && AName.back() == '=' ? AName : AName + "=") + Trim(AValue);
  TStrings& lines = Lines();
  const int last = GetFieldLastLine(AFieldIndex);
  std::string line = lines.Strings(last);
  const std::string t = Trim(line);
  // A separator is added unless the last line is empty or already ends in ':' or a separator.
  if (!(t.empty() || t.back() == ':' || t.back() == FItemSeparator)) line += FItemSeparator;
  const bool startsTabBlank = line.size() > 1 && line[0] == '\t' && line[1] == ' ';
  // With no width limit the item always joins the last line unless ANewLine is set. Example:
  // "DKIM-Signature: v=1" at width 76 plus a=rsa-sha256 gives "DKIM-Signature: v=1; a=rsa-sha256".
  if (!ANewLine && (FCharsPerLine <= 0 ||
                    (static_cast<int>(line.size() + item.size()) + 2 <= FCharsPerLine && !startsTabBlank))) {
    lines.SetStrings(last, line + " " + item);
    return;
  }
  lines.SetStrings(last, line);
  // The item on a line of its own, cut only at whitespace inside it.
  InsertRawLines(last + 1, FoldAtWhitespace("\t" + item, FCharsPerLine));
}

void TqvHeaderFieldList::AddFieldItem(const std::string& AFieldName, const std::string& AName,
                                      const std::string& AValue) {
  AddFieldItem(GetFieldIndex(AFieldName), AName, false, AValue);
}

void TqvHeaderFieldList::AddFieldItem(const std::string& AFieldName, const std::string& AName, bool ANewLine,
                                      const std::string& AValue) {
  AddFieldItem(GetFieldIndex(AFieldName), AName, ANewLine, AValue);
}

void TqvHeaderFieldList::AddFieldItem(int AFieldIndex, const std::string& AName, const std::string& AValue) {
  AddFieldItem(AFieldIndex, AName, false, AValue);
}

void TqvHeaderFieldList::AddFieldItem(int AFieldIndex, const std::string& AName, bool ANewLine,
                                      const std::string& AValue) {
  // Empty or blank values are skipped; empty items go through AddEmptyFieldItem, which calls
  // DoAddFieldItem directly and writes "name=".
  if (Trim(AValue).empty()) return;
  DoAddFieldItem(AFieldIndex, AName, ANewLine, AValue);
}

void TqvHeaderFieldList::AddQuotedFieldItem(const std::string& AFieldName, const std::string& AName, bool ANewLine,
                                            const std::string& AValue) {
  AddQuotedFieldItem(GetFieldIndex(AFieldName), AName, ANewLine, AValue);
}

void TqvHeaderFieldList::AddQuotedFieldItem(int AFieldIndex, const std::string& AName, bool ANewLine,
                                            const std::string& AValue) {
  if (Trim(AValue).empty()) return;
  // The value is wrapped by GetQuotedString before it is added.
  DoAddFieldItem(AFieldIndex, AName, ANewLine, GetQuotedString(AValue));
}

void TqvHeaderFieldList::AddEmptyFieldItem(const std::string& AFieldName, const std::string& AName, bool ANewLine) {
  AddEmptyFieldItem(GetFieldIndex(AFieldName), AName, ANewLine);
}

void TqvHeaderFieldList::AddEmptyFieldItem(int AFieldIndex, const std::string& AName, bool ANewLine) {
  DoAddFieldItem(AFieldIndex, AName, ANewLine, std::string());
}

void TqvHeaderFieldList::EditFieldText(int AIndex, const std::string& AName, bool ARemove) {
  if (!ValidIndex(AIndex)) return;
  TStringList old;
  GetFieldLines(AIndex, old);
  std::string text;
  // Lines are joined with CR LF so an item on a continuation line is found together with its line
  // break. Example with ';' as FItemSeparator: removing b from "X: a=1;" plus "\tb=" backs over
  // the CR, LF, TAB and ';', which leaves the single line "X: a=1".
  for (int i = 0; i < old.Count(); ++i) text += (i > 0 ? "\r\n" : "") + old.Strings(i);
  const std::string edited = ARemove ? RemoveItem(text, AName) : ClearItemValue(text, AName);
  TStringList fresh;
  SplitLines(edited, fresh);
  const int line = FFields[AIndex].second;
  // The old lines are deleted and the edited ones are inserted at the field's first line, then the
  // list is re-parsed.
  DeleteField(AIndex);
  InsertLines(line, fresh);
  Parse(FParseStart, FSource);
}

void TqvHeaderFieldList::RemoveFieldItem(const std::string& AFieldName, const std::string& AName) {
  RemoveFieldItem(GetFieldIndex(AFieldName), AName);
}

void TqvHeaderFieldList::RemoveFieldItem(int AIndex, const std::string& AName) { EditFieldText(AIndex, AName, true); }

void TqvHeaderFieldList::ClearFieldItemValue(int AIndex, const std::string& AName) {
  EditFieldText(AIndex, AName, false);
}

void TqvHeaderFieldList::RemoveField(const std::string& AName) { RemoveField(GetFieldIndex(AName)); }

void TqvHeaderFieldList::RemoveField(int AIndex) {
  if (!ValidIndex(AIndex)) return;
  DeleteField(AIndex);
  // Re-parses so that later field indices match the shortened header.
  Parse(FParseStart, FSource);
}
