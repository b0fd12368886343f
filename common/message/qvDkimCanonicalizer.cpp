/*
 * Turns a message's lines into the byte strings that DKIM hashes: the body, one field, or the
 * fields that a list of names selects. The base class binds a header field list to the lines to
 * find where the header ends and which line holds each field. It then passes per-line and
 * per-field work to the simple and relaxed subclasses, which differ only in how names, values and
 * body lines are rewritten. Every canonical field ends in CR LF, and body lines are joined with CR
 * LF.
 */
#include "qvDkimCanonicalizer.h"

#include "AsciiText.h"
#include "StringList.h"
#include "qvTextUtils.h"

namespace {

// CR and LF count as whitespace too, so a stray one inside a line is collapsed or stripped like a
// blank.
bool IsWsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Runs of blanks, TABs, CR and LF become one blank.
std::string CollapseWsp(std::string_view AText) {
  std::string out;
  out.reserve(AText.size());
  for (size_t i = 0; i < AText.size();) {
    if (IsWsp(AText[i])) {
      while (i < AText.size() && IsWsp(AText[i])) ++i;
      out += ' ';
    } else {
      out += AText[i++];
    }
  }
  return out;
}

// Returns the text after the first colon, unchanged; a line without a colon gives an empty string.
std::string AfterColon(const std::string& ALine) {
  const size_t colon = ALine.find(':');
  return colon == std::string::npos ? std::string() : ALine.substr(colon + 1);
}

// The list only reads the lines it is bound to.
void BindList(TqvDkimHeaderFieldList& AList, const TStrings& ALines) {
  AList.Parse(0, const_cast<TStrings*>(&ALines));
}

}  // namespace

std::string TqvDkimCanonicalizer::CanonicalizeBody(const TStrings& ALines) const {
  TqvDkimHeaderFieldList header;
  BindList(header, ALines);
  // The body starts after the empty line that ends the header.
  const int first = header.HeaderEnd() + 1;
  std::vector<std::string> lines;
  size_t total = 0;
  // When HeaderEnd is the last index or beyond, no line is read and the result falls to
  // EmptyBody() below.
  for (int i = first; i < ALines.Count(); ++i) {
    lines.push_back(CanonicalizeBodyLine(ALines.Strings(i)));
    // total counts each line plus its CR LF, only so the output can be reserved once.
    total += lines.back().size() + 2;
  }
  // Trailing empty lines vanish, so the body ends with exactly one CR LF.
  while (!lines.empty() && lines.back().empty()) {
    // Runs after canonicalizing, so under relaxed a line of blanks is also empty and is dropped.
    // Example: lines "a", "  ", "" give "a\r\n".
    lines.pop_back();
    total -= 2;
  }
  if (lines.empty()) return EmptyBody();
  std::string body;
  body.reserve(total);
  for (const auto& l : lines) {
    body += l;
    body += "\r\n";
  }
  return body;
}

std::string TqvDkimCanonicalizer::CanonicalizeField(const TqvDkimHeaderFieldList& AList, int AIndex) const {
  return CanonicalizeHeaderName(AList.GetFieldName(AIndex)) + ":" + CanonicalizeHeaderValue(AList, AIndex);
}

std::string TqvDkimCanonicalizer::CanonicalizeHeaders(const TStrings& ALines, const TStrings& ANames) const {
  TqvDkimHeaderFieldList header;
  BindList(header, ALines);
  // Restarts the bottom-up instance count, so each call treats the names afresh.
  header.ResetInstances();
  std::string out;
  for (int n = 0; n < ANames.Count(); ++n) {
    // Each name takes the next instance of that field, counting from the bottom. Listing
    // "Received" twice picks the last Received, then the one above it; a name with no further
    // instance adds nothing.
    const int i = header.NextFieldIndex(ANames.Strings(n));
    if (i >= 0) out += CanonicalizeField(header, i);
  }
  return out;
}

std::string TqvDkimCanonicalizer::CanonicalizeHeader(const TStrings& ALines, std::string_view AName) const {
  TStringList names;
  names.Add(std::string(AName));
  return CanonicalizeHeaders(ALines, names);
}

// ---- simple ----

std::string TqvDkimSimpleCanonicalizer::CanonicalizeBodyLine(std::string_view ALine) const { return std::string(ALine); }

std::string TqvDkimSimpleCanonicalizer::CanonicalizeHeaderName(std::string_view AName) const {
  return std::string(AName);
}

std::string TqvDkimSimpleCanonicalizer::CanonicalizeHeaderValue(const TqvDkimHeaderFieldList& AList,
                                                                int AIndex) const {
  TStringList lines;
  AList.GetFieldLines(AIndex, lines);
  if (lines.Count() == 0) return {};
  // Simple keeps the value byte for byte, including the blank after the colon, and keeps each
  // continuation line whole; every line ends in CR LF.
  std::string out = AfterColon(lines.Strings(0)) + "\r\n";
  for (int i = 1; i < lines.Count(); ++i) out += lines.Strings(i) + "\r\n";
  return out;
}

// ---- relaxed ----

std::string TqvDkimRelaxedCanonicalizer::CanonicalizeBodyLine(std::string_view ALine) const {
  size_t end = ALine.size();
  while (end > 0 && IsWsp(ALine[end - 1])) --end;
  // Example: "a  \tb  " gives "a b". Leading whitespace is not removed; it becomes one blank.
  return CollapseWsp(ALine.substr(0, end));
}

std::string TqvDkimRelaxedCanonicalizer::CanonicalizeHeaderName(std::string_view AName) const {
  return plat::AsciiLowerCase(qvtext::Trim(AName));
}

std::string TqvDkimRelaxedCanonicalizer::CanonicalizeHeaderValue(const TqvDkimHeaderFieldList& AList,
                                                                 int AIndex) const {
  TStringList lines;
  AList.GetFieldLines(AIndex, lines);
  if (lines.Count() == 0) return {};
  std::string value = AfterColon(lines.Strings(0));
  for (int i = 1; i < lines.Count(); ++i) value += lines.Strings(i);
  // Continuation lines are joined with their leading whitespace, then trimmed and collapsed.
  // Example: "Subject:  Hi" plus "\t there" gives the value "Hi there" CR LF.
  return CollapseWsp(qvtext::Trim(value)) + "\r\n";
}
