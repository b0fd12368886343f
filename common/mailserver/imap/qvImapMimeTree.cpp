/*
 * Builds the MIME tree of a stored message without copying text: each part records line ranges
 * (header, body) into the caller's lines, so those lines must stay unchanged while the tree is
 * used. TTreeParser::Entity splits a range at its first empty line, reads the Content-* fields
 * through ReadImapHeader, ImapHeaderValue and ParseImapMimeValue, then descends into multipart
 * parts (Split, on delimiter lines) or into a message/rfc822 body, stopping at qvMaxImapMimeDepth.
 * A range's DropCrLf says whether the CRLF after its last line belongs to it; Size and Text both
 * follow it, so a part's counted size equals the bytes its text gives.
 */
#include "qvImapMimeTree.h"

#include "AsciiText.h"
#include "Decimal.h"
#include "StringList.h"
#include "qvMailServerLimits.h"
#include "qvTextUtils.h"

#include <algorithm>

using qvtext::Trim;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The text with comments "( ... )" removed (quoted strings kept); nesting is
// counted, not recursed.
std::string WithoutComments(std::string_view AText) {
  std::string out;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (quoted) {
      out += c;
      // The escaped character is copied with its backslash, so an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < AText.size()) out += AText[++i];
      else if (c == '"') quoted = false;
    } else if (depth > 0) {
      // Inside a comment a backslash skips the next character, so an escaped ")" does not close
      // it; an unclosed comment drops the rest of the text.
      if (c == '\\') ++i;
      else if (c == '(') ++depth;
      else if (c == ')') --depth;
    } else if (c == '(') {
      depth = 1;
    } else {
      if (c == '"') quoted = true;
      out += c;
    }
  }
  return out;
}

// One parameter piece before joining: "name*1*" gives base "name", section 1, extended.
struct TPiece {
  std::string Base;
  int Section = -1;  // -1: not a continuation
  bool Extended = false;
  std::string Value;
};

TPiece SplitName(const std::string& AName, std::string AValue) {
  TPiece p;
  p.Value = std::move(AValue);
  std::string name = AName;
  // Example: "name*1*" loses its trailing star (Extended), star is then at 4 and "1" parses,
  // giving Base "name", Section 1; a bare "name*" is extended with no section.
  if (name.size() > 1 && name.back() == '*') {
    p.Extended = true;
    name.pop_back();
  }
  const size_t star = name.rfind('*');
  // More than three characters after the star, or a suffix that does not parse as a number, leaves
  // the whole name (star included) as Base with no section.
  const std::optional<int> section = star == std::string::npos || name.size() - star > 4
                                         ? std::nullopt
                                         : plat::ParseDecimal<int>(std::string_view(name).substr(star + 1));
  if (section) {
    p.Section = *section;
    p.Base = name.substr(0, star);
  } else {
    p.Base = name;
  }
  return p;
}

// With boundary "b": "--b" opens a part, "--b--  " closes (trailing blanks allowed), and "--bx" is
// not a delimiter, since anything after the boundary must be "--" and/or blanks.
bool IsDelimiter(const std::string& ALine, const std::string& ABoundary, bool& AClose) {
  if (ALine.size() < ABoundary.size() + 2 || ALine[0] != '-' || ALine[1] != '-' ||
      ALine.compare(2, ABoundary.size(), ABoundary) != 0)
    return false;
  std::string_view rest = std::string_view(ALine).substr(ABoundary.size() + 2);
  AClose = rest.starts_with("--");
  if (AClose) rest.remove_prefix(2);
  return std::all_of(rest.begin(), rest.end(), IsBlank);
}

class TTreeParser {
 public:
  explicit TTreeParser(const TStrings& ALines) : FLines(ALines) {}

  // The entity in ARange: header, body and what lies below it.
  std::unique_ptr<TqvImapMimePart> Entity(TqvImapLineRange ARange, bool ADigestChild, int ADepth) {
    auto part = std::make_unique<TqvImapMimePart>();
    int blank = ARange.First;
    while (blank < ARange.End && !FLines.Strings(blank).empty()) ++blank;
    // Without an empty line the whole range is header and the body is empty at its end.
    part->HeaderEnded = blank < ARange.End;
    if (blank < ARange.End) {
      part->Header = {ARange.First, blank + 1, false};
      part->Body = {blank + 1, ARange.End, ARange.DropCrLf};
      if (part->Body.Count() == 0) part->Header.DropCrLf = ARange.DropCrLf;
    } else {
      part->Header = ARange;
      part->Body = {ARange.End, ARange.End, false};
    }
    ReadFields(*part, ADigestChild);
    // At the depth limit the part's fields are read but it gets no children.
    if (ADepth >= qvMaxImapMimeDepth) return part;
    if (part->IsMultipart()) {
      Split(*part, ADepth);
    } else if (part->IsMessage()) {
      // Read as a message whatever encoding it claims, as the reference
      // server does: base64 over it reads as a header without body.
      part->Message = Entity(part->Body, false, ADepth + 1);
    }
    return part;
  }

 private:
  // A part whose last line is markup (a closing delimiter of a multipart in
  // it, or a forwarded message's header that never ends) keeps the CRLF
  // before the next delimiter, as the reference server counts it; a part
  // ending in content gives that CRLF to the delimiter.
  static bool EndsInMarkup(const TqvImapMimePart& APart) {
    // A multipart with a closing delimiter ends in markup when that delimiter is its last body
    // line; without one, its last part decides.
    if (APart.IsMultipart())
      return APart.CloseLine >= 0 ? APart.CloseLine == APart.Body.End - 1
                                  : !APart.Parts.empty() && EndsInMarkup(*APart.Parts.back());
    if (APart.Message) return !APart.Message->HeaderEnded || EndsInMarkup(*APart.Message);
    return false;
  }

  // Follows the same path as EndsInMarkup, clearing DropCrLf on every nested range that ends at
  // the same line, down to an empty body's header.
  static void KeepCrLf(TqvImapMimePart& APart) {
    APart.Body.DropCrLf = false;
    if (APart.Body.Count() == 0) APart.Header.DropCrLf = false;
    if (APart.IsMultipart() && APart.CloseLine < 0 && !APart.Parts.empty()) KeepCrLf(*APart.Parts.back());
    if (APart.Message) KeepCrLf(*APart.Message);
  }

  void ReadFields(TqvImapMimePart& APart, bool ADigestChild) {
    const std::vector<TqvImapHeaderField> fields = ReadImapHeader(FLines, APart.Header);
    bool found = false;
    const std::string type = ImapHeaderValue(fields, "Content-Type", &found);
    std::string main;
    if (found) ParseImapMimeValue(type, main, APart.Params);
    const size_t slash = main.find('/');
    // The main value must have text on both sides of one slash; otherwise the parameters are
    // discarded and TypeGiven stays unset, and inside a multipart/digest the part becomes
    // message/rfc822.
    if (slash != std::string::npos && slash > 0 && slash + 1 < main.size()) {
      APart.Type = Trim(main.substr(0, slash));
      APart.SubType = Trim(main.substr(slash + 1));
      APart.TypeGiven = true;
    } else {
      APart.Params.clear();
      if (ADigestChild) {
        APart.Type = "message";
        APart.SubType = "rfc822";
      }
    }
    if (APart.IsText()) {
      const bool hasCharSet = std::any_of(APart.Params.begin(), APart.Params.end(),
                                          [](const auto& p) { return plat::AsciiSameText(p.first, "charset"); });
      // Appended last, after any parameters the header gave.
      if (!hasCharSet) APart.Params.emplace_back("charset", "us-ascii");
    }
    const std::string encoding = ImapHeaderValue(fields, "Content-Transfer-Encoding");
    APart.Encoding = Trim(WithoutComments(encoding));
    APart.Id = ImapHeaderValue(fields, "Content-ID", &APart.HasId);
    APart.Description = ImapHeaderValue(fields, "Content-Description", &APart.HasDescription);
    APart.Md5 = ImapHeaderValue(fields, "Content-MD5", &APart.HasMd5);
    APart.Location = ImapHeaderValue(fields, "Content-Location", &APart.HasLocation);
    const std::string disposition = ImapHeaderValue(fields, "Content-Disposition", &found);
    if (found) ParseImapMimeValue(disposition, APart.Disposition, APart.DispositionParams);
    // Comments are removed before splitting on commas; empty tags such as the middle of "en,,de"
    // are skipped.
    for (const std::string& tag : SplitText(WithoutComments(ImapHeaderValue(fields, "Content-Language")), ',')) {
      const std::string t = Trim(tag);
      if (!t.empty()) APart.Languages.push_back(t);
    }
  }

  static std::vector<std::string> SplitText(const std::string& AText, char ASep) {
    // Starts with one element, so "" gives {""} and "a,,b" gives {"a","","b"}.
    std::vector<std::string> out(1);
    for (const char c : AText) {
      if (c == ASep) out.emplace_back();
      else out.back() += c;
    }
    return out;
  }

  // A multipart's parts: between its delimiter lines, each ending before the
  // CRLF that precedes the next delimiter; the last one, without a closing
  // delimiter, runs to the end of the body.
  void Split(TqvImapMimePart& APart, int ADepth) {
    std::string boundary;
    // If several boundary parameters appear, the last one is used.
    for (const auto& [name, value] : APart.Params)
      if (plat::AsciiSameText(name, "boundary")) boundary = value;
    if (boundary.empty()) return;
    const bool digest = plat::AsciiSameText(APart.SubType, "digest");
    int open = -1;
    // Lines before the first delimiter (preamble) and after the closing one (epilogue) belong to
    // no part.
    for (int i = APart.Body.First; i < APart.Body.End; ++i) {
      bool close = false;
      if (!IsDelimiter(FLines.Strings(i), boundary, close)) continue;
      if (open >= 0) {
        APart.Parts.push_back(Entity({open, i, true}, digest, ADepth + 1));
        if (EndsInMarkup(*APart.Parts.back())) KeepCrLf(*APart.Parts.back());
      }
      open = close ? -1 : i + 1;
      if (close) {
        APart.CloseLine = i;
        return;
      }
    }
    if (open >= 0) APart.Parts.push_back(Entity({open, APart.Body.End, APart.Body.DropCrLf}, digest, ADepth + 1));
  }

  const TStrings& FLines;
};

}  // namespace

int64_t TqvImapLineRange::Size(const TStrings& ALines) const {
  int64_t n = 0;
  // Example: lines "ab" and "c" with DropCrLf give 4 + 3 - 2 = 5 bytes, "ab\r\nc".
  for (int i = First; i < End; ++i) n += static_cast<int64_t>(ALines.Strings(i).size()) + 2;
  return Count() > 0 && DropCrLf ? n - 2 : n;
}

std::string TqvImapLineRange::Text(const TStrings& ALines) const {
  std::string out;
  out.reserve(static_cast<size_t>(Size(ALines)));
  for (int i = First; i < End; ++i) {
    out += ALines.Strings(i);
    if (i + 1 < End || !DropCrLf) out += "\r\n";
  }
  return out;
}

std::vector<TqvImapHeaderField> ReadImapHeader(const TStrings& ALines, TqvImapLineRange ARange) {
  std::vector<TqvImapHeaderField> fields;
  for (int i = ARange.First; i < ARange.End; ++i) {
    const std::string& line = ALines.Strings(i);
    if (line.empty()) break;
    // A folded line is appended to the previous field with its leading blank (the line break
    // itself is dropped) and widens that field's Lines; folding before any field is ignored.
    if (IsBlank(line[0])) {
      if (!fields.empty()) {
        fields.back().Lines.End = i + 1;
        fields.back().Value += line;
      }
      continue;
    }
    const size_t colon = line.find(':');
    // A line without a colon is skipped, so a folded line after it still extends the field before
    // it.
    if (colon == std::string::npos) continue;
    TqvImapHeaderField field;
    field.Name = Trim(line.substr(0, colon));
    field.Lines = {i, i + 1, false};
    field.Value = line.substr(colon + 1);
    fields.push_back(std::move(field));
  }
  return fields;
}

std::string ImapHeaderValue(const std::vector<TqvImapHeaderField>& AFields, std::string_view AName, bool* AFound) {
  // Only the first field of that name counts, compared without regard to case; the value is
  // trimmed here, not in ReadImapHeader.
  for (const TqvImapHeaderField& f : AFields) {
    if (!plat::AsciiSameText(f.Name, AName)) continue;
    if (AFound) *AFound = true;
    return Trim(f.Value);
  }
  if (AFound) *AFound = false;
  return std::string();
}

void ParseImapMimeValue(std::string_view AText, std::string& AMain, TqvMimeParams& AParams) {
  const std::string text = WithoutComments(AText);
  AParams.clear();
  size_t i = text.find(';');
  AMain = Trim(text.substr(0, i));
  std::vector<TPiece> pieces;
  while (i != std::string::npos && i < text.size()) {
    ++i;  // past ";"
    while (i < text.size() && (IsBlank(text[i]) || text[i] == ';')) ++i;
    const size_t eq = text.find_first_of("=;", i);
    // A piece without "=" before the next ";" is dropped.
    if (eq == std::string::npos || text[eq] == ';') {
      i = eq;
      continue;
    }
    const std::string name = Trim(text.substr(i, eq - i));
    i = eq + 1;
    while (i < text.size() && IsBlank(text[i])) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      // A quoted value ends at its closing quote, or runs to the end when the quote never closes;
      // anything between the closing quote and the next ";" is ignored.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
      }
      i = text.find(';', i);
    } else {
      const size_t end = text.find(';', i);
      value = Trim(text.substr(i, end == std::string::npos ? std::string::npos : end - i));
      i = end;
    }
    if (!name.empty()) pieces.push_back(SplitName(name, std::move(value)));
  }
  // Continuations joined in section order at the place of their first piece.
  std::vector<bool> used(pieces.size(), false);
  for (size_t p = 0; p < pieces.size(); ++p) {
    if (used[p]) continue;
    if (pieces[p].Section < 0) {
      AParams.emplace_back(pieces[p].Base + (pieces[p].Extended ? "*" : ""), pieces[p].Value);
      continue;
    }
    std::vector<size_t> run;
    // Every continuation with the same base, in any case, from this piece onward joins one value.
    // Example: filename*1="b"; filename*0="a" sorts to sections 0, 1 and gives filename = "ab";
    // equal section numbers keep their text order.
    for (size_t q = p; q < pieces.size(); ++q)
      if (!used[q] && pieces[q].Section >= 0 && plat::AsciiSameText(pieces[q].Base, pieces[p].Base)) run.push_back(q);
    std::stable_sort(run.begin(), run.end(), [&](size_t a, size_t b) { return pieces[a].Section < pieces[b].Section; });
    std::string value;
    bool extended = false;
    for (const size_t q : run) {
      used[q] = true;
      value += pieces[q].Value;
      extended = extended || pieces[q].Extended;
    }
    // Extended values are joined as written, not percent-decoded, and the name keeps one "*" if
    // any piece had it.
    AParams.emplace_back(pieces[p].Base + (extended ? "*" : ""), value);
  }
}

bool TqvImapMimePart::IsMultipart() const { return plat::AsciiSameText(Type, "multipart"); }
// Other message subtypes are leaves, not parsed as forwarded messages.
bool TqvImapMimePart::IsMessage() const { return plat::AsciiSameText(Type, "message") && plat::AsciiSameText(SubType, "rfc822"); }
bool TqvImapMimePart::IsText() const { return plat::AsciiSameText(Type, "text"); }

std::unique_ptr<TqvImapMimePart> ParseImapMimeTree(const TStrings& ALines) {
  // The root range keeps the CRLF after the last line, so the message's size counts CRLF after
  // every line.
  return TTreeParser(ALines).Entity({0, ALines.Count(), false}, false, 0);
}
