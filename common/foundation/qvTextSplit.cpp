/*
 * Cuts byte text into pieces and searches it, reporting positions 1-based with 0 for not found.
 * The list forms clear the given TStrings and then add each piece in text order. Their shorter
 * overloads only fill in defaults, such as a space separator and double quotes for SplitText.
 * WordPosition and ExtractWord share one scan, so they agree on where the N-th word lies.
 */
#include "qvTextSplit.h"

#include "AsciiText.h"
#include "ClassCore.h"
#include "StringList.h"

#include <algorithm>

int TextPos(std::string_view ASubStr, std::string_view AText, int AStart) {
  if (AStart <= 0 || ASubStr.empty() || static_cast<size_t>(AStart) > AText.size()) return 0;
  // AStart is 1-based, so it moves back by one for find: TextPos("b", "abc") finds index 1 and
  // returns 2.
  const size_t p = AText.find(ASubStr, static_cast<size_t>(AStart - 1));
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

int RTextPos(std::string_view ASubStr, std::string_view AText, int AStart) {
  if (ASubStr.empty() || ASubStr.size() > AText.size()) return 0;
  // The scan starts at the last position where ASubStr still fits: "ab" in "abab" starts at 3,
  // matches there and returns 3. A non-negative AStart lowers that start, and an AStart of 0
  // returns 0.
  int p = static_cast<int>(AText.size() - ASubStr.size()) + 1;
  if (AStart >= 0) p = std::min(p, AStart);
  for (; p >= 1; --p)
    if (plat::AsciiSameText(AText.substr(static_cast<size_t>(p - 1), ASubStr.size()), ASubStr)) return p;
  return 0;
}

std::string RemoveTrailingChars(std::string_view AText, std::string_view ACharSet) {
  const size_t e = AText.find_last_not_of(ACharSet);
  return e == std::string_view::npos ? std::string() : std::string(AText.substr(0, e + 1));
}

void SplitText(std::string_view AText, TStrings& AList, char ASeparator, bool AKeepQuotes,
               std::string_view AOpenQuotes, std::string_view ACloseQuotes) {
  // Quotes pair by index, so ACloseQuotes[k] must exist for every k that AOpenQuotes.find can
  // return.
  Assert(AOpenQuotes.size() == ACloseQuotes.size());
  TqvStringsUpdate guard(AList);
  AList.Clear();
  std::string piece;
  bool quoted = false;  // the piece holds a quoted run, perhaps an empty one
  int depth = 0;
  char open = 0, close = 0;
  for (const char ch : AText) {
    if (depth > 0) {
      if (ch == close) {
        // Only the close that brings depth to 0 ends the run. That outer close is dropped unless
        // AKeepQuotes, while inner ones stay: "(a(b))" with ( and ) gives a(b).
        if (--depth > 0 || AKeepQuotes) piece += ch;
      } else {
        if (ch == open && open != close) ++depth;
        piece += ch;
      }
      continue;
    }
    const size_t k = AOpenQuotes.find(ch);
    if (k != std::string_view::npos) {
      // A run right after another run starts a new piece ("a""b" gives a and b). Unquoted text
      // before a run joins it instead (x"a" gives xa).
      if (!piece.empty() && quoted) {
        AList.Add(piece);
        piece.clear();
      }
      open = ch;
      close = ACloseQuotes[k];
      depth = 1;
      quoted = true;
      if (AKeepQuotes) piece += ch;
    } else if (ch == ASeparator) {
      // Empty pieces are dropped unless a quoted run, even an empty one, made them: a,"",b keeps
      // the middle empty string.
      if (!piece.empty() || quoted) AList.Add(piece);
      piece.clear();
      quoted = false;
    } else {
      piece += ch;
    }
  }
  // An unclosed run keeps everything after its opener in the last piece.
  if (!piece.empty() || quoted) AList.Add(piece);
}

void SplitText(std::string_view AText, TStrings& AList, char ASeparator) {
  SplitText(AText, AList, ASeparator, false, "\"", "\"");
}

void SplitText(std::string_view AText, TStrings& AList) { SplitText(AText, AList, ' '); }

void ExtractWords(std::string_view AText, TStrings& AList, std::string_view ADelimiters) {
  const auto skippable = [](char c) { return c >= 1 && c <= 31 && c != '\t'; };
  const auto isDelim = [&](char c) { return ADelimiters.find(c) != std::string_view::npos; };
  TqvStringsUpdate guard(AList);
  AList.Clear();
  const size_t n = AText.size();
  size_t i = 0;
  const auto skip = [&] {
    while (i < n && skippable(AText[i])) ++i;
  };
  skip();
  // An empty text, or one made only of control bytes other than TAB, leaves the list empty.
  if (i >= n) return;
  do {
    const size_t start = i;
    while (i < n && AText[i] != '\0' && !skippable(AText[i]) && !isDelim(AText[i])) ++i;
    AList.Add(std::string(AText.substr(start, i - start)));
    skip();
    if (i >= n || !isDelim(AText[i])) break;
    // A delimiter as the last byte still closes a word, so "a," yields a and an empty string.
    if (i == n - 1) AList.Add(std::string());
    ++i;
    skip();
  } while (i < n);
}

void ExtractWords(std::string_view AText, TStrings& AList, char ADelimiter) {
  ExtractWords(AText, AList, std::string_view(&ADelimiter, 1));
}

namespace {
// Start (0-based) and length of the N-th word, or false.
bool FindWord(int AN, std::string_view AText, std::string_view ADelimiters, size_t& start, size_t& len) {
  int count = 0;
  size_t i = 0;
  while (i < AText.size()) {
    while (i < AText.size() && ADelimiters.find(AText[i]) != std::string_view::npos) ++i;
    if (i >= AText.size()) break;
    const size_t s = i;
    while (i < AText.size() && ADelimiters.find(AText[i]) == std::string_view::npos) ++i;
    // An AN of 0 or less never matches, so callers give 0 or an empty string.
    if (++count == AN) {
      start = s;
      len = i - s;
      return true;
    }
  }
  return false;
}
}  // namespace

int WordCount(std::string_view AText, std::string_view ADelimiters) {
  int count = 0;
  bool inWord = false;
  for (const char c : AText) {
    const bool delim = ADelimiters.find(c) != std::string_view::npos;
    // Counts the starts of non-delimiter runs: "  a  b" with a space delimiter gives 2.
    if (!delim && !inWord) ++count;
    inWord = !delim;
  }
  return count;
}

int WordPosition(int AN, std::string_view AText, std::string_view ADelimiters) {
  size_t s = 0, l = 0;
  return FindWord(AN, AText, ADelimiters, s, l) ? static_cast<int>(s) + 1 : 0;
}

std::string ExtractWord(int AN, std::string_view AText, std::string_view ADelimiters) {
  size_t s = 0, l = 0;
  return FindWord(AN, AText, ADelimiters, s, l) ? std::string(AText.substr(s, l)) : std::string();
}

std::string ExtractQuotedString(std::string_view AText) { return ExtractQuotedString(AText, '"', '"'); }

std::string ExtractQuotedString(std::string_view AText, char AQuote) {
  return ExtractQuotedString(AText, AQuote, AQuote);
}

std::string ExtractQuotedString(std::string_view AText, char AOpen, char AClose) {
  // A lone quote character is left as it is, while "\"\"" becomes empty.
  if (AText.size() > 1 && AText.front() == AOpen && AText.back() == AClose)
    return std::string(AText.substr(1, AText.size() - 2));
  return std::string(AText);
}

std::string GetQuotedString(std::string_view AText) { return GetQuotedString(AText, '"', '"'); }

std::string GetQuotedString(std::string_view AText, char AOpen, char AClose) {
  // One matching end is enough to leave the text unchanged, so "\"abc" stays as it is. An empty
  // text becomes just the pair.
  if (!AText.empty() && (AText.front() == AOpen || AText.back() == AClose)) return std::string(AText);
  return AOpen + std::string(AText) + AClose;
}

std::string AddTrailingChar(std::string_view AText, char AChar) {
  if (AText.empty() || AText.back() == AChar) return std::string(AText);
  return std::string(AText) + AChar;
}
