/*
 * Turns SEARCH arguments into a tree of TKey nodes and tests that tree against one message at a
 * time. Parse splits the text into tokens, marking the quoted ones, and TParser builds the tree
 * under an AND root. Sequence and UID sets are resolved into per-position membership vectors
 * against the message list as it stands at parse time. Matching walks the tree for each message,
 * and text keys look either at header fields read from the message lines or at the tab-separated
 * text that SearchFields made earlier. Both paths build the compared text through FieldText, so a
 * cached search and a live one decode and fold a field the same way.
 */
#include "qvImapSearch.h"

#include "AsciiText.h"
#include "StringList.h"
#include "qvEncoder.h"
#include "qvImap4Records.h"
#include "qvImapFetch.h"
#include "qvImapMimeTree.h"
#include "qvMailHeader.h"
#include "qvMailServerLimits.h"
#include "qvTextUtils.h"
#include "qvTranslator.h"

#include <algorithm>
#include <cstdint>

namespace {

using TKey = TqvImapSearchProgram::TKey;

// Atoms, quoted strings (unescaped) and single parentheses; false for an
// unclosed quote.
bool SearchTokens(std::string_view AText, std::vector<std::string>& ATokens, std::vector<bool>& AQuoted) {
  size_t i = 0;
  while (i < AText.size()) {
    const char c = AText[i];
    if (c == ' ') {
      ++i;
    } else if (c == '(' || c == ')') {
      ATokens.emplace_back(1, c);
      AQuoted.push_back(false);
      ++i;
    } else if (c == '"') {
      std::string word;
      ++i;
      while (i < AText.size() && AText[i] != '"') {
        // A backslash makes the next character literal, so "a\"b" yields the word a"b; a backslash
        // that is the last character of the text is kept, and the quote is then unclosed.
        if (AText[i] == '\\' && i + 1 < AText.size()) ++i;
        word += AText[i++];
      }
      // The text ended before the closing quote.
      if (i >= AText.size()) return false;
      ++i;
      ATokens.push_back(word);
      AQuoted.push_back(true);
    } else {
      const size_t start = i;
      while (i < AText.size() && AText[i] != ' ' && AText[i] != '(' && AText[i] != ')') ++i;
      ATokens.emplace_back(AText.substr(start, i - start));
      AQuoted.push_back(false);
    }
  }
  return true;
}

class TParser {
 public:
  TParser(std::vector<std::string> ATokens, std::vector<bool> AQuoted, TqvImap4MessageList& AMessages)
      : FTokens(std::move(ATokens)), FQuoted(std::move(AQuoted)), FMessages(AMessages) {}

  TqvImapSearchResult Parse(TKey& ARoot) {
    ARoot.Kind = TKey::kAnd;
    // CHARSET is recognised only as the first unquoted token with a name after it; a lone
    // "CHARSET" falls through to Key and fails there as an unknown key.
    if (FPos + 1 < FTokens.size() && !FQuoted[FPos] && plat::AsciiUpperCase(FTokens[FPos]) == "CHARSET") {
      const std::string charset = plat::AsciiUpperCase(FTokens[FPos + 1]);
      if (charset != "US-ASCII" && charset != "UTF-8") return TqvImapSearchResult::kBadCharSet;
      FPos += 2;
    }
    // A program with no keys, including one that is only a charset, is kBad.
    if (FPos >= FTokens.size()) return TqvImapSearchResult::kBad;
    while (FPos < FTokens.size()) {
      ARoot.Children.emplace_back();
      // Top-level keys are ANDed together, and any key that fails to parse makes the whole program
      // kBad, with FRoot left partly built.
      if (!Key(ARoot.Children.back(), 0)) return TqvImapSearchResult::kBad;
    }
    return TqvImapSearchResult::kOk;
  }

 private:
  bool Next(std::string& AWord) {
    if (FPos >= FTokens.size()) return false;
    AWord = FTokens[FPos++];
    return true;
  }

  // ADepth: lists, NOT and OR this key lies in.
  bool Key(TKey& AKey, int ADepth) {
    std::string word;
    // A quoted token cannot start a key, although FROM, TO and SUBJECT take a quoted argument
    // through Next.
    if (!Next(word) || FQuoted[FPos - 1]) return false;
    if (word == "(" || plat::AsciiSameText(word, "NOT") || plat::AsciiSameText(word, "OR")) {
      // Only keys that open a level count toward the limit: at depth qvMaxImapSearchNesting a key
      // may still be a leaf, but not another list, NOT or OR.
      if (ADepth >= qvMaxImapSearchNesting) return false;
    }
    if (word == "(") {
      AKey.Kind = TKey::kAnd;
      // A quoted ")" is an ordinary token and does not close the list.
      while (FPos < FTokens.size() && !(FTokens[FPos] == ")" && !FQuoted[FPos])) {
        AKey.Children.emplace_back();
        if (!Key(AKey.Children.back(), ADepth + 1)) return false;
      }
      // A missing ")" and an empty "()" are both refused.
      if (FPos >= FTokens.size() || AKey.Children.empty()) return false;
      ++FPos;
      return true;
    }
    const std::string name = plat::AsciiUpperCase(word);
    static const std::pair<const char*, TqvMailMessageFlag> kFlags[] = {
        {"ANSWERED", mfAnswered}, {"DELETED", mfDeleted}, {"DRAFT", mfDraft},
        {"FLAGGED", mfFlagged},   {"SEEN", mfSeen},       {"RECENT", mfRecent}};
    for (const auto& [key, flag] : kFlags) {
      if (name == key) {
        AKey.Kind = TKey::kFlag;
        AKey.Flag = flag;
        return true;
      }
      // Each flag name also matches with an "UN" prefix as kNoFlag, except RECENT; "UNRECENT"
      // therefore falls through to the set check and fails there.
      if (name == std::string("UN") + key && flag != mfRecent) {
        AKey.Kind = TKey::kNoFlag;
        AKey.Flag = flag;
        return true;
      }
    }
    if (name == "ALL") {
      AKey.Kind = TKey::kAll;
      return true;
    }
    if (name == "NEW" || name == "OLD") {
      AKey.Kind = name == "NEW" ? TKey::kNew : TKey::kOld;
      return true;
    }
    if (name == "FROM" || name == "TO" || name == "SUBJECT") {
      AKey.Kind = TKey::kHeader;
      AKey.Field = name;
      if (!Next(AKey.Text)) return false;
      // The needle is folded once here, so matching only has to fold the header side.
      AKey.Text = TqvImapSearchProgram::FoldCase(AKey.Text);
      return true;
    }
    if (name == "NOT" || name == "OR") {
      AKey.Kind = name == "NOT" ? TKey::kNot : TKey::kOr;
      for (int i = name == "NOT" ? 1 : 2; i > 0; --i) {
        AKey.Children.emplace_back();
        if (!Key(AKey.Children.back(), ADepth + 1)) return false;
      }
      return true;
    }
    // Anything left is a sequence set, written either directly ("1:3,5") or after UID; only
    // digits, "*", ":" and "," pass the character check, and SetView interprets the set.
    const bool uid = name == "UID";
    if (uid && !Next(word)) return false;
    if (word.empty() || word.find_first_not_of("0123456789*:,") != std::string::npos) return false;
    AKey.Kind = TKey::kSet;
    // Members has one entry per message in the list now, and each message the view returns is
    // marked at SequenceNumber - 1, so KeyMatches later answers set membership by position without
    // consulting the list.
    AKey.Members.assign(static_cast<size_t>(FMessages.Count()), false);
    const std::unique_ptr<TqvImap4MessageList> view = FMessages.SetView(word, uid);
    for (int i = 0; i < view->Count(); ++i) AKey.Members[static_cast<size_t>(view->Peek(i)->SequenceNumber - 1)] = true;
    return true;
  }

  std::vector<std::string> FTokens;
  std::vector<bool> FQuoted;
  TqvImap4MessageList& FMessages;
  size_t FPos = 0;
};

bool KeyNeedsHeader(const TKey& AKey) {
  // True when any node in the subtree is a FROM, TO or SUBJECT key; otherwise Matches may be
  // called with a null AHeader.
  if (AKey.Kind == TKey::kHeader) return true;
  return std::any_of(AKey.Children.begin(), AKey.Children.end(), KeyNeedsHeader);
}

// What FROM and TO compare with: each address as "name <mailbox@host>" and
// each group's name, without comments inside the addresses or folding.
std::string AddressSearchText(std::string_view AValue) {
  std::string out;
  for (const TqvImapAddress& a : ParseImapAddressList(AValue)) {
    if (a.Group) {
      out += a.Mailbox + ", ";
      continue;
    }
    out += a.Name + " <";
    if (a.Mailbox != "MISSING_MAILBOX") out += a.Mailbox;
    out += '@';
    if (a.Host != "MISSING_DOMAIN") out += a.Host;
    out += ">, ";
  }
  return out;
}

// A field's value as the text keys compare it.
std::string FieldText(const TqvImapHeaderField& AField) {
  // Field names match in any case; only FROM and TO get the address rewriting, and every other
  // field is just trimmed.
  const bool address = plat::AsciiSameText(AField.Name, "FROM") || plat::AsciiSameText(AField.Name, "TO");
  const std::string value = address ? AddressSearchText(AField.Value) : qvtext::Trim(AField.Value);
  // Encoded words are decoded before folding, so the needle meets the characters a reader sees
  // rather than the encoded form.
  return TqvImapSearchProgram::FoldCase(TqvImapSearchProgram::DecodeToUtf8(value));
}

// The header as the text keys see it: the fields they name with their
// compared text (from the lines, or from SearchFields kept before).
struct TSearchHeader {
  // Only one source is used: a non-null Fields means live header fields, and otherwise Kept holds
  // SearchFields text.
  const std::vector<TqvImapHeaderField>* Fields = nullptr;
  std::string_view Kept;
  [[nodiscard]] bool Has(const std::string& AField, const std::string& ANeedle) const {
    if (Fields)
      return std::any_of(Fields->begin(), Fields->end(), [&](const TqvImapHeaderField& f) {
        return plat::AsciiSameText(f.Name, AField) && FieldText(f).find(ANeedle) != std::string::npos;
      });
    // Kept is scanned line by line as "NAME<TAB>text". The name compare is exact, and it still
    // matches because the parser stores upper-case field names and SearchFields writes them
    // upper-case.
    for (std::string_view rest = Kept; !rest.empty();) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      // A final line without "\n" is still read.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const size_t tab = line.find('\t');
      if (tab != std::string_view::npos && line.substr(0, tab) == AField &&
          line.substr(tab + 1).find(ANeedle) != std::string_view::npos)
        return true;
    }
    return false;
  }
};

bool KeyMatches(const TKey& AKey, const TqvImap4MessageItem& AMessage, const TSearchHeader& AFields) {
  // Tests one node recursively, and the parser's nesting limit bounds this recursion too.
  switch (AKey.Kind) {
    case TKey::kAll: return true;
    case TKey::kHeader: return AFields.Has(AKey.Field, AKey.Text);
    case TKey::kFlag: return (AMessage.Flags & MessageFlag(AKey.Flag)) != 0;
    case TKey::kNoFlag: return (AMessage.Flags & MessageFlag(AKey.Flag)) == 0;
    // NEW means recent and unseen; OLD means only not recent, whatever the seen flag.
    case TKey::kNew:
      return (AMessage.Flags & MessageFlag(mfRecent)) && !(AMessage.Flags & MessageFlag(mfSeen));
    case TKey::kOld: return !(AMessage.Flags & MessageFlag(mfRecent));
    // Members is indexed by position, with SequenceNumber counted from 1.
    case TKey::kSet: return AKey.Members[static_cast<size_t>(AMessage.SequenceNumber - 1)];
    case TKey::kAnd:
      return std::all_of(AKey.Children.begin(), AKey.Children.end(),
                         [&](const TKey& k) { return KeyMatches(k, AMessage, AFields); });
    // The parser gives kNot exactly one child and kOr exactly two.
    case TKey::kNot: return !KeyMatches(AKey.Children[0], AMessage, AFields);
    case TKey::kOr:
      return KeyMatches(AKey.Children[0], AMessage, AFields) || KeyMatches(AKey.Children[1], AMessage, AFields);
  }
  return false;
}

// Code pages of the charsets a header names most, for the conversion to UTF-8.
uint32_t CodePageOf(std::string_view ACharSet) {
  static const std::pair<const char*, uint32_t> kPages[] = {
      {"gbk", 936},          {"gb2312", 936},       {"gb18030", 936},      {"cp936", 936},
      {"big5", 950},         {"shift_jis", 932},    {"euc-kr", 949},       {"ks_c_5601-1987", 949},
      {"windows-1250", 1250}, {"windows-1251", 1251}, {"windows-1252", 1252}, {"windows-1253", 1253},
      {"windows-1254", 1254}, {"windows-1255", 1255}, {"windows-1256", 1256}, {"windows-1257", 1257}};
  // Names are compared in any case; an unlisted charset gives 0.
  for (const auto& [name, page] : kPages)
    if (plat::AsciiSameText(ACharSet, name)) return page;
  return 0;
}

std::string Latin1ToUtf8(std::string_view ABytes) {
  std::string out;
  // Each byte is its own code point, so the values 0x80-0xFF become two bytes: 0xE9 gives 0xC3
  // 0xA9.
  for (const char c : ABytes) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string CharSetToUtf8(const std::string& ABytes, std::string_view ACharSet) {
  // UTF-8 and US-ASCII data pass through unchanged.
  if (plat::AsciiSameText(ACharSet, "utf-8") || plat::AsciiSameText(ACharSet, "us-ascii")) return ABytes;
  if (plat::AsciiSameText(ACharSet, "iso-8859-1") || plat::AsciiSameText(ACharSet, "latin1")) return Latin1ToUtf8(ABytes);
  // Listed charsets go through the wide-string conversion; a page of 0 skips it.
  if (const uint32_t page = CodePageOf(ACharSet)) return WideStringToUtf8(CodePageToWideString(ABytes, page));
  return ABytes;  // unknown: ASCII still compares
}

}  // namespace

TqvImapSearchResult TqvImapSearchProgram::Parse(std::string_view AText, TqvImap4MessageList& AMessages) {
  // The previous program is discarded even when this parse fails.
  FRoot = TKey{};
  std::vector<std::string> tokens;
  std::vector<bool> quoted;
  if (!SearchTokens(AText, tokens, quoted)) return TqvImapSearchResult::kBad;
  return TParser(std::move(tokens), std::move(quoted), AMessages).Parse(FRoot);
}

bool TqvImapSearchProgram::NeedsHeader() const { return KeyNeedsHeader(FRoot); }

bool TqvImapSearchProgram::Matches(const TqvImap4MessageItem& AMessage, const TStrings* AHeader) const {
  const std::vector<TqvImapHeaderField> fields =
      AHeader ? ReadImapHeader(*AHeader, {0, AHeader->Count(), false}) : std::vector<TqvImapHeaderField>();
  return KeyMatches(FRoot, AMessage, TSearchHeader{&fields, {}});
}

std::string TqvImapSearchProgram::SearchFields(const TStrings& AHeader) {
  std::string out;
  // Fields come out in header order, and a field that appears twice writes two lines.
  for (const TqvImapHeaderField& f : ReadImapHeader(AHeader, {0, AHeader.Count(), false})) {
    for (const char* name : {"FROM", "TO", "SUBJECT"}) {
      if (!plat::AsciiSameText(f.Name, name)) continue;
      std::string text = FieldText(f);
      // A line per field: the text keeps no line end of its own.
      std::replace(text.begin(), text.end(), '\n', ' ');
      out.append(name).append(1, '\t').append(text).append(1, '\n');
    }
  }
  return out;
}

bool TqvImapSearchProgram::MatchesFields(const TqvImap4MessageItem& AMessage, std::string_view AFields) const {
  // The same evaluation as Matches, with text keys read from AFields.
  return KeyMatches(FRoot, AMessage, TSearchHeader{nullptr, AFields});
}

std::string TqvImapSearchProgram::DecodeToUtf8(std::string_view AValue) {
  std::string out;
  // Plain pieces between encoded words are appended as they are, so raw 8-bit bytes are taken as
  // UTF-8.
  for (const TqvMailHeaderFieldList::TDecodedPiece& piece : TqvMailHeaderFieldList::SplitEncodedWords(AValue))
    out += piece.Word ? CharSetToUtf8(piece.Data, piece.CharSet) : piece.Data;
  return out;
}

std::string TqvImapSearchProgram::FoldCase(std::string_view AUtf8) {
  std::u16string wide = Utf8ToWideString(AUtf8);
  for (char16_t& c : wide) {
    // Folding works on UTF-16 units. ASCII, Latin-1 capitals except U+00D7, and Greek and Cyrillic
    // capitals add 32 (U+0410 becomes U+0430), while U+0400..U+040F add 80 (U+0401 becomes
    // U+0451). All other units, including surrogates of characters above U+FFFF, stay unchanged.
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9) ||
        (c >= 0x410 && c <= 0x42F))
      c = static_cast<char16_t>(c + 32);
    else if (c >= 0x400 && c <= 0x40F)
      c = static_cast<char16_t>(c + 80);
  }
  return WideStringToUtf8(wide);
}
