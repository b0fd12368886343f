/*
 * Builds and reads mail header fields on top of TqvHeaderFieldList, turning text into RFC 2047
 * encoded words or RFC 2231 parameter segments cut to fit the line width, and decoding them back.
 * Writing runs EncodeHeaderText, EncodeAddress or EncodeExtendedParameter to get CRLF-separated
 * text. AddFieldLines or AddParameter then split that text on CRLF, prefix each continuation with
 * a TAB and insert the lines through InsertRawLines. Reading runs GetTrimmedFieldValue to unfold a
 * value, then DecodeEncodedWords, DecodeAddress or SplitAddresses. CharSet, HeaderEncoding and
 * CharsPerLine drive every step; ReadingExtendedParameter is set by GetParameter and reset when it
 * returns.
 */
#include "qvMailHeader.h"

#include "AsciiText.h"
#include "HexDigits.h"
#include "StringList.h"
#include "qvEmailAddress.h"
#include "qvTextUtils.h"
#include "qvTranslator.h"
#include "qvTextSplit.h"

#include <algorithm>
#include <climits>
#include <vector>

using qvtext::Trim;

namespace {

// A width of 0 means "never fold": nothing is ever cut then.
constexpr int kUnlimited = INT_MAX / 4;

// Splits at every CRLF and always returns at least one element: "" gives {""} and "a\r\nb\r\n"
// gives {"a", "b", ""}. A lone CR or LF stays inside its piece, where the callers'
// AssertSingleLine raises on it.
std::vector<std::string> SplitCrlf(std::string_view AText) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t brk = AText.find("\r\n", pos);
    out.emplace_back(AText.substr(pos, brk == std::string_view::npos ? std::string_view::npos : brk - pos));
    if (brk == std::string_view::npos) break;
    pos = brk + 2;
  }
  return out;
}

// AText cut into pieces of count / AParts characters each (the last may be
// shorter), never inside a character of the local code page.
std::vector<std::string> CutText(std::string_view AText, size_t AParts) {
  const size_t count = qvtext::CharCount(AText);
  // The characters per piece, rounded down: 10 characters in 3 parts gives 3 each, so four pieces
  // of 3, 3, 3 and 1. The max with 1 keeps the length above zero when AParts exceeds the count,
  // and AParts 0 means one piece.
  const size_t len = std::max<size_t>(1, AParts == 0 ? count : count / AParts);
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < AText.size()) {
    const size_t size = qvtext::CharOffset(AText.substr(pos), len);
    out.emplace_back(AText.substr(pos, size));
    pos += size;
  }
  return out;
}

// Division rounded up, for example CeilDiv(130, 60) = 3 lines; b must not be 0.
size_t CeilDiv(size_t a, size_t b) { return (a + b - 1) / b; }

// Outside the letters, digits and "!*+-/" a Q word in a phrase must escape
// everything, or quotes, commas and brackets would end the word's context.
std::string MakePhraseSafe(std::string_view AEncoded) {
  static constexpr std::string_view kUnsafe = "\"(),.:;<>@[\\]'";
  std::string out;
  for (size_t i = 0; i < AEncoded.size(); ++i) {
    const char c = AEncoded[i];
    // An "=" followed by two more characters is taken as an escape the encoder already wrote and
    // is copied whole, so "=3F" is not escaped a second time.
    if (c == '=' && i + 2 < AEncoded.size()) {
      out.append(AEncoded.substr(i, 3));
      i += 2;
    } else if (kUnsafe.find(c) != std::string_view::npos) {
      // Each unsafe character becomes "=" plus its byte in two hex digits, the same form Q already
      // uses.
      out += '=';
      plat::AppendHexByte(out, static_cast<uint8_t>(c));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Splits an address list at commas outside quoted strings and parenthesised comments. Nesting
// depth counts the parentheses, and a quote opens a string only at depth 0. The separating commas
// are dropped and everything else is kept untrimmed: "a,,b" gives "a", "", "b", and "" gives one
// empty piece.
std::vector<std::string> SplitAddresses(std::string_view AText) {
  std::vector<std::string> out;
  std::string cur;
  bool inQuote = false;
  int depth = 0;
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    // Inside quotes or a comment, a backslash and the character after it are copied together, so
    // an escaped quote, parenthesis or comma changes no state. Outside them a backslash is an
    // ordinary character.
    if (c == '\\' && (inQuote || depth > 0) && i + 1 < AText.size()) {
      cur += c;
      cur += AText[++i];
      continue;
    }
    if (inQuote) {
      if (c == '"') inQuote = false;
    } else if (c == '"' && depth == 0) {
      inQuote = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(cur);
  return out;
}

namespace {

// Fields holding address lists, where a line ending in ">" ends one entry.
// Elsewhere (References, Received, ...) a fold is only whitespace.
bool IsAddressField(std::string_view AName) {
  std::string_view name = AName;
  // Resent-To and the like count like their plain names. The size test keeps a bare "resent-" from
  // being cut to an empty name.
  if (name.size() > 7 && plat::AsciiStartsWith(name, "resent-")) name.remove_prefix(7);
  for (const std::string_view f : {"from", "sender", "reply-to", "to", "cc", "bcc", "disposition-notification-to",
                                   "return-receipt-to", "list-unsubscribe"})
    if (plat::AsciiSameText(name, f)) return true;
  return false;
}

}  // namespace

// ---- RFC 2231 values ----

bool TqvRfc2231HeaderEncoder::MustEncode(uint8_t AByte) const {
  // Letters, digits and the listed marks pass plain. Every other byte, including the blank, "%",
  // "*", the apostrophe and the double quote, must be percent-encoded.
  if ((AByte >= 'a' && AByte <= 'z') || (AByte >= 'A' && AByte <= 'Z') || (AByte >= '0' && AByte <= '9'))
    return false;
  return std::string_view("!#$&+-.^_`{|}~").find(static_cast<char>(AByte)) == std::string_view::npos;
}

bool TqvRfc2231HeaderEncoder::ParseValue(std::string_view AText, std::string& ACharSet, std::string& AValue,
                                         std::string& ALanguage) const {
  // Splits "charset'language'value" at the first two apostrophes: "utf-8'en'a%20b" gives "utf-8",
  // "en" and "a%20b". With fewer than two apostrophes the whole text becomes the value, the
  // charset and language are left empty, and false is returned.
  const size_t a1 = AText.find('\'');
  const size_t a2 = a1 == std::string_view::npos ? a1 : AText.find('\'', a1 + 1);
  if (a2 == std::string_view::npos) {
    ACharSet.clear();
    ALanguage.clear();
    AValue = std::string(AText);
    return false;
  }
  ACharSet = std::string(AText.substr(0, a1));
  ALanguage = std::string(AText.substr(a1 + 1, a2 - a1 - 1));
  AValue = std::string(AText.substr(a2 + 1));
  return true;
}

std::string TqvRfc2231HeaderEncoder::BuildValue(std::string_view AEncoded, std::string_view ACharSet,
                                                std::string_view ALanguage) const {
  // The inverse of ParseValue. An empty language still keeps both apostrophes, as in "utf-8''x".
  return std::string(ACharSet) + "'" + std::string(ALanguage) + "'" + std::string(AEncoded);
}

std::string TqvRfc2231HeaderEncoder::Encode(std::string_view AText, std::string_view ACharSet,
                                            std::string_view ALanguage) {
  // The members record the latest arguments. An empty charset means no encoding at all: the text
  // comes back unchanged and the language is cleared.
  CharSet = std::string(ACharSet);
  Language = std::string(ALanguage);
  if (ACharSet.empty()) {
    Language.clear();
    return std::string(AText);
  }
  return BuildValue(EncodeString(AText, ACharSet), ACharSet, ALanguage);
}

std::string TqvRfc2231HeaderEncoder::Decode(std::string_view AText) {
  std::string value;
  // ParseValue writes the charset and language into the members before the value is decoded. Text
  // without the two apostrophes comes back unchanged.
  if (!ParseValue(AText, CharSet, value, Language)) return std::string(AText);
  return DecodeString(value, CharSet);
}

// ---- the list ----

TqvMailHeaderFieldList::TqvMailHeaderFieldList(std::string ACharSet, int ACharsPerLine, TqvEncodeMethod AEncoding)
    : CharSet(std::move(ACharSet)), HeaderEncoding(AEncoding) {
  // The width goes to the base list; 0 there means never fold (see MaxLengthFor).
  SetCharsPerLine(ACharsPerLine);
}

TqvCharSet TqvMailHeaderFieldList::GetQuoteChars() const {
  // While GetParameter reads an item, only the double quote counts as a quote character, whatever
  // the base set holds.
  return ReadingExtendedParameter ? MakeCharSet("\"") : TqvHeaderFieldList::GetQuoteChars();
}

std::string TqvMailHeaderFieldList::GetTrimmedFieldValue(int AIndex) const {
  if (!ValidIndex(AIndex)) return {};
  const std::string name = GetFieldName(AIndex);
  // Subject is returned as its raw value, not trimmed or unfolded. Other fields are unfolded in
  // the address-aware way, and list commas are added only for the address fields IsAddressField
  // names.
  if (plat::AsciiSameText(name, "subject")) return GetFieldValue(AIndex);
  return Trim(UnfoldValue(AIndex, true, IsAddressField(name)));
}

TqvEncodeMethod TqvMailHeaderFieldList::MethodOfLetter(char ALetter) {
  if (ALetter == 'B' || ALetter == 'b') return cmBase64;
  if (ALetter == 'Q' || ALetter == 'q') return cmQuotedPrintable;
  // Any other letter gives cmNone, which SplitEncodedWords treats as no encoded word at all.
  return cmNone;
}

std::string TqvMailHeaderFieldList::EncodeWord(std::string_view AText, std::string_view ACharSet,
                                               TqvEncodeMethod& AMethod) {
  const TBytes bytes = TqvTranslator::GetBytes(AText, ACharSet);
  TqvEncoder encoder;
  encoder.SetSuppressCrlf(true);
  // AMethod is in and out: cmNone lets the encoder choose, and the choice is written back so that
  // EncodeHeaderText can give every piece the same method.
  if (AMethod == cmNone) AMethod = encoder.GetPreferredEncoding(bytes);
  // A line break written plain or as Q would end the header line.
  const bool hasBreak = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b == '\r' || b == '\n'; }) !=
                        bytes.end();
  if (hasBreak && (AMethod == cmNone || AMethod == cmQuotedPrintable)) AMethod = cmBase64;
  encoder.SetEncodeMethod(AMethod);
  std::string encoded = encoder.EncodeBytes(bytes);
  char letter = 0;
  if (AMethod == cmQuotedPrintable) {
    // The order matters. Literal underscores are escaped before blanks become "_", or they would
    // decode as blanks; "?" is escaped because "?=" would end the word early.
    encoded = qvtext::ReplaceAll(encoded, "_", "=5F");
    encoded = qvtext::ReplaceAll(encoded, " ", "_");
    encoded = qvtext::ReplaceAll(encoded, "=\r\n", "\r\n");
    encoded = qvtext::ReplaceAll(encoded, "?", "=3F");
    encoded = MakePhraseSafe(encoded);
    letter = 'Q';
  } else if (AMethod == cmBase64) {
    letter = 'B';
  }
  // Without B or Q no "=?charset?X?...?=" wrapper is added, and the encoder's output is returned
  // as it stands.
  if (letter == 0) return encoded;
  return "=?" + std::string(ACharSet) + "?" + letter + "?" + encoded + "?=";
}

std::string TqvMailHeaderFieldList::EncodeHeaderText(std::string_view AText, std::string_view ACharSet,
                                                     int AMaxLength, TqvEncodeMethod AMethod) {
  Assert(AMaxLength >= 1);
  // Empty text and UUEncode are returned unchanged, with no encoded word.
  if (AText.empty() || AMethod == cmUUEncode) return std::string(AText);
  const auto max = static_cast<size_t>(AMaxLength);
  TqvEncodeMethod m = AMethod;
  std::string whole = EncodeWord(AText, ACharSet, m);
  // The number of lines of AMaxLength the single word would fill: a 130-character word at width 60
  // gives 3.
  size_t parts = CeilDiv(whole.size(), max);
  // Plain text that would need more than one line is switched to Q, so that it can be cut into
  // separate encoded words.
  if (m == cmNone && parts > 1) {
    m = cmQuotedPrintable;
    whole = EncodeWord(AText, ACharSet, m);
    parts = CeilDiv(whole.size(), max);
  }
  const size_t chars = qvtext::CharCount(AText);
  std::vector<std::string> words;
  while (true) {
    words.clear();
    size_t longest = 0;
    // Each piece becomes a complete encoded word of its own with its own wrapper, encoded with the
    // method fixed above.
    for (const auto& piece : CutText(AText, parts)) {
      TqvEncodeMethod pm = m;
      words.push_back(EncodeWord(piece, ACharSet, pm));
      longest = std::max(longest, words.back().size());
    }
    // Equal character counts need not give equal word lengths: cut finer.
    if (longest <= max || parts >= chars) break;
    // Grows by at least one part, or by the ratio of the overshoot: 3 parts with the longest word
    // 80 at width 60 gives max(4, 3*80/60) = 4. The loop also stops at one character per piece,
    // even if a word is still too long.
    parts = std::max(parts + 1, parts * longest / max);
  }
  std::string result;
  for (const auto& w : words) result += w + "\r\n";
  // The words are joined by CRLF and the trailing one is trimmed. If the result is empty, as for
  // plain text of blanks only, the original text is returned.
  result = Trim(result);
  return result.empty() ? std::string(AText) : result;
}

// Cuts text into literal runs and decoded encoded words of the form "=?charset?letter?payload?=".
// Each word keeps its charset for later conversion.
std::vector<TqvMailHeaderFieldList::TDecodedPiece> TqvMailHeaderFieldList::SplitEncodedWords(std::string_view AText) {
  std::vector<TDecodedPiece> pieces;
  bool allUtf8 = true;
  const auto literal = [&](std::string_view s) {
    if (!s.empty()) pieces.push_back({false, std::string(s), {}});
  };
  std::string_view rest = AText;
  while (true) {
    const size_t start = rest.find("=?");
    if (start == std::string_view::npos) {
      literal(rest);
      break;
    }
    literal(rest.substr(0, start));
    const size_t q1 = rest.find('?', start + 2);
    // Exactly one character must sit between the second and third "?". If the word is malformed or
    // never closed, the rest of the text is kept as a literal.
    const size_t end = (q1 == std::string_view::npos || q1 + 2 >= rest.size() || rest[q1 + 2] != '?')
                           ? std::string_view::npos
                           : rest.find("?=", q1 + 3);
    if (end == std::string_view::npos) {
      literal(rest.substr(start));
      break;
    }
    std::string charset(rest.substr(start + 2, q1 - start - 2));
    // RFC 2231 lets a word name its language after the charset ("utf-8*en").
    if (const size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);
    const TqvEncodeMethod method = MethodOfLetter(rest[q1 + 1]);
    std::string payload(rest.substr(q1 + 3, end - q1 - 3));
    TBytes bytes;
    // An encoding other than B and Q makes no encoded word: plain text.
    bool decoded = method != cmNone;
    if (method == cmQuotedPrintable) {
      // "_" stands for a blank; an encoded "=5F" stays an underscore.
      for (auto& c : payload)
        if (c == '_') c = ' ';
    }
    try {
      if (decoded) bytes = TqvEncoder::DecodeTextToBytes(payload, method);
    } catch (const EqvEncoderError&) {
      decoded = false;
    }
    // Only the "=?" is kept as a literal and scanning restarts right after it, so a valid word
    // later in the text is still found.
    if (!decoded) {
      literal("=?");
      rest = rest.substr(start + 2);
      continue;
    }
    allUtf8 = allUtf8 && plat::AsciiSameText(charset, "utf-8");
    pieces.push_back({true, std::string(bytes.begin(), bytes.end()), charset});
    rest = rest.substr(end + 2);
    size_t skip = 0;
    while (skip < rest.size() && static_cast<uint8_t>(rest[skip]) <= ' ') ++skip;
    // Whitespace between two encoded words is no part of the text; any
    // other whitespace, a fold's TAB included, is.
    if (rest.substr(skip).starts_with("=?")) rest = rest.substr(skip);
  }
  if (!allUtf8) return pieces;
  // All words UTF-8: a run of adjacent words is one byte sequence, so a
  // character split between two words comes back whole.
  std::vector<TDecodedPiece> joined;
  // Only words with no literal between them are merged; whitespace between two words was already
  // skipped above.
  for (TDecodedPiece& piece : pieces) {
    if (piece.Word && !joined.empty() && joined.back().Word)
      joined.back().Data += piece.Data;
    else
      joined.push_back(std::move(piece));
  }
  return joined;
}

std::string TqvMailHeaderFieldList::DecodeEncodedWords(std::string_view AText, std::string_view ADefaultCharSet) {
  const std::vector<TDecodedPiece> pieces = SplitEncodedWords(AText);
  // Text with no encoded word is converted whole from ADefaultCharSet. Otherwise literals are kept
  // as they are, and each word is converted from its own charset.
  if (std::none_of(pieces.begin(), pieces.end(), [](const TDecodedPiece& p) { return p.Word; }))
    return TqvTranslator::GetString(TBytes(AText.begin(), AText.end()), ADefaultCharSet);
  std::string result;
  for (const TDecodedPiece& piece : pieces)
    result += piece.Word ? TqvTranslator::GetString(TBytes(piece.Data.begin(), piece.Data.end()), piece.CharSet)
                         : piece.Data;
  return result;
}

std::string TqvMailHeaderFieldList::EncodeAddress(std::string_view AFullAddress, int AMaxLength) const {
  // b is the width each line of the encoded name may take.
  const int b = AMaxLength - 2;
  TqvEmailAddressItem item;
  item.SetFullAddress(AFullAddress);
  // Without a display name there is nothing to encode, and the address is returned as given.
  if (item.Name().empty()) return std::string(AFullAddress);
  item.SetName(EncodeHeaderText(item.Name(), CharSet, b, HeaderEncoding));
  const std::string full = item.GetFullAddress();
  std::string addr = item.Email();
  const int r = static_cast<int>(full.size()) - static_cast<int>(addr.size()) - 3;
  const size_t lastBreak = full.rfind("\r\n");
  // room is the space left on the name's last line for the e-mail address, measured from the last
  // CRLF when the name was folded.
  int room = lastBreak == std::string::npos ? b - r : AMaxLength + static_cast<int>(lastBreak + 1) - r - 2;
  if (room < static_cast<int>(addr.size())) {
    // When the address does not fit, CRLF becomes the delimiter and the room becomes AMaxLength -
    // 3.
    item.SetDelimiter("\r\n");
    room = AMaxLength - 3;
  }
  // An address still too long is cut: the first room characters, then lines of b characters. With
  // room 10, b 8 and a 25-character address, the lines are 10, 8 and 7.
  if (room + 1 < static_cast<int>(addr.size())) {
    const size_t keep = static_cast<size_t>(std::max(room, 0));
    std::string cut = addr.substr(0, keep);
    for (size_t pos = keep; pos < addr.size(); pos += static_cast<size_t>(std::max(b, 1)))
      cut += "\r\n" + addr.substr(pos, static_cast<size_t>(std::max(b, 1)));
    item.SetEmail(cut);
  }
  return item.GetFullAddress();
}

std::string TqvMailHeaderFieldList::DecodeAddress(std::string_view AText) const {
  std::string name, addr;
  if (GetEmailAddressParts(AText, name, addr) && !addr.empty())
    return BuildFullAddress(DecodeEncodedWords(name, CharSet), addr);
  return std::string(AText);
}

std::string TqvMailHeaderFieldList::EncodeExtendedParameter(const std::string& AName, std::string_view AValue,
                                                            int AMaxLength) const {
  Assert(AMaxLength >= 1);
  TqvRfc2231HeaderEncoder encoder;
  const std::string whole = encoder.Encode(AValue, CharSet, "");
  size_t parts = CeilDiv(whole.size(), static_cast<size_t>(AMaxLength));
  // A value that fits in one line becomes a single "name=charset''value" item; AddParameter passes
  // names ending in "*", which gives "title*=...".
  if (parts < 2) return AName + "=" + whole;
  const size_t chars = qvtext::CharCount(AValue);
  std::vector<std::string> items;
  while (true) {
    items.clear();
    size_t longest = 0;
    const auto pieces = CutText(AValue, parts);
    for (size_t i = 0; i < pieces.size(); ++i) {
      // Only segment 0 carries the charset'' prefix; later segments are percent-encoded without
      // it. An AName of "title*" gives items "title*0*=", "title*1*=" and so on.
      const std::string enc = i == 0 ? encoder.Encode(pieces[i], CharSet, "") : encoder.EncodeString(pieces[i], CharSet);
      items.push_back(AName + std::to_string(i) + "*=" + enc);
      longest = std::max(longest, enc.size());
    }
    if (longest <= static_cast<size_t>(AMaxLength) || parts >= chars) break;
    parts = std::max(parts + 1, parts * longest / static_cast<size_t>(AMaxLength));
  }
  std::string result;
  // The segments are joined by ";" and CRLF, so AddParameter puts each one on its own continuation
  // line.
  for (size_t i = 0; i < items.size(); ++i) result += (i > 0 ? ";\r\n" : "") + items[i];
  return Trim(result);
}

std::string TqvMailHeaderFieldList::GetParameter(std::string_view AValue, std::string_view AName) {
  const bool extended = !AName.empty() && AName.back() == '*';
  struct TResetFlag {
    bool& Flag;
    ~TResetFlag() { Flag = false; }
  } reset{ReadingExtendedParameter};
  ReadingExtendedParameter = extended;
  const std::string v = GetItem(AValue, AName);
  // Plain parameters may hold encoded words, the form AddParameter writes through
  // EncodeHeaderText.
  if (!extended) return DecodeEncodedWords(v, CharSet);
  TqvRfc2231HeaderEncoder encoder;
  // A single "name*" item is decoded whole; the loop below handles split segments.
  if (!v.empty()) return encoder.Decode(v);
  // Encoded segments are one byte sequence in the first segment's charset:
  // a character may be split between two of them, so convert each run once.
  std::string result, knownCharSet;
  TBytes pending;
  const auto flush = [&] {
    if (!pending.empty()) result += TqvTranslator::GetString(pending, knownCharSet);
    pending.clear();
  };
  // Reads segments 0, 1, 2 and so on until neither "nameN" nor "nameN*" exists, so a gap in the
  // numbering ends the value. GetItemValue gives a position of 0 when the item is absent.
  for (int i = 0;; ++i) {
    const std::string plain = std::string(AName) + std::to_string(i);
    int pos, len;
    (void)GetItemValue(AValue, plain, pos, len);
    // A plain segment first flushes the pending bytes, then is decoded on its own.
    if (pos > 0) {
      flush();
      result += DecodeEncodedWords(GetItem(AValue, plain), CharSet);
      continue;
    }
    const std::string encoded = plain + "*";
    (void)GetItemValue(AValue, encoded, pos, len);
    if (pos == 0) break;
    const std::string seg = GetItem(AValue, encoded);
    std::string cs, value = seg, lang;
    // The charset comes from segment 0, or from the first segment with a prefix while none is
    // known yet. A new prefix flushes the bytes gathered under the old one.
    if ((i == 0 || knownCharSet.empty()) && encoder.ParseValue(seg, cs, value, lang)) {
      flush();
      knownCharSet = cs;
    }
    // A later segment without a prefix is still percent-encoded.
    const TBytes bytes = encoder.DecodeToBytes(value);
    pending.insert(pending.end(), bytes.begin(), bytes.end());
  }
  flush();
  return result;
}

// ---- writing ----

int TqvMailHeaderFieldList::MaxLengthFor(const std::string& AName, int AReserve) const {
  // The width left after the name and AReserve: CharsPerLine 76, "Subject" and reserve 2 for ": "
  // give 67.
  return CharsPerLine() > 0 ? CharsPerLine() - static_cast<int>(AName.size()) - AReserve : kUnlimited;
}

void TqvMailHeaderFieldList::AddFieldLines(const std::string& AName, const std::string& AText) {
  const auto lines = SplitCrlf(AText);
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    AssertSingleLine(lines[i]);
    // The first line is "Name: text"; each later line starts with a TAB, so unfolding joins it
    // with whitespace.
    out.push_back(i == 0 ? AName + ": " + lines[i] : "\t" + lines[i]);
  }
  Lines();
  InsertRawLines(HeaderEnd(), out);
  // A fresh Parse rebuilds the index, so the new field can be found by name.
  Parse(ParseStart(), Source());
}

void TqvMailHeaderFieldList::AddEncodedField(const std::string& AName, const std::string& AValue) {
  // Lines() comes before the empty test, so an unbound Source fails even when nothing would be
  // added.
  Lines();
  if (Trim(AValue).empty()) return;
  AddFieldLines(AName, EncodeHeaderText(AValue, CharSet, MaxLengthFor(AName, 2), HeaderEncoding));
}

void TqvMailHeaderFieldList::AddEncodedAddressField(const std::string& AName, const std::string& AValue) {
  Lines();
  if (Trim(AValue).empty()) return;
  AddFieldLines(AName, EncodeAddress(AValue, MaxLengthFor(AName, 2)));
}

void TqvMailHeaderFieldList::AddAddressListField(const std::string& AName, const TqvEmailAddressList& AList) {
  Lines();
  if (AList.Count() == 0) return;
  std::string text;
  for (int i = 0; i < AList.Count(); ++i) {
    // The first address gets the width left after "Name: ", and later ones the width minus one for
    // the TAB.
    const int max = i == 0 ? MaxLengthFor(AName, 2) : (CharsPerLine() > 0 ? CharsPerLine() - 1 : kUnlimited);
    if (i > 0) text += "\r\n";
    text += EncodeAddress(AList.Items(i)->GetFullAddress(), max);
    // The comma follows each address except the last, and the next address starts after a CRLF on
    // a new continuation line.
    if (i + 1 < AList.Count()) text += ",";
  }
  AddFieldLines(AName, text);
}

void TqvMailHeaderFieldList::AddParameter(const std::string& AFieldName, const std::string& AName,
                                          const std::string& AValue) {
  AddParameter(GetFieldIndex(AFieldName), AName, AValue);
}

void TqvMailHeaderFieldList::AddParameter(int AFieldIndex, const std::string& AName, const std::string& AValue) {
  if (!ValidIndex(AFieldIndex) || Trim(AValue).empty()) return;
  std::string item;
  // Names ending in "*" are written the RFC 2231 way. The others are quoted, which is why their
  // reserve is 4 instead of 8.
  if (!AName.empty() && AName.back() == '*')
    item = EncodeExtendedParameter(AName, AValue, MaxLengthFor(AName, 8));
  else {
    // A quote inside the value would end the quoted string early: encode it.
    const size_t quote = AValue.find('"', 1);
    const bool innerQuote = quote != std::string::npos && quote + 1 < AValue.size();
    const TqvEncodeMethod method = innerQuote && HeaderEncoding == cmNone ? cmQuotedPrintable : HeaderEncoding;
    item = AName + "=" + GetQuotedString(EncodeHeaderText(AValue, CharSet, MaxLengthFor(AName, 4), method));
  }
  TStrings& lines = Lines();
  const int last = GetFieldLastLine(AFieldIndex);
  const std::string t = Trim(lines.Strings(last));
  // The field's last line gets ";" unless it is blank or already ends with ":" or ";".
  if (!(t.empty() || t.back() == ':' || t.back() == ';')) lines.SetStrings(last, lines.Strings(last) + ";");
  std::vector<std::string> out;
  for (const auto& l : SplitCrlf(item)) {
    AssertSingleLine(l);
    out.push_back("\t" + l);
  }
  // The item's lines go right after the field's last line, each one prefixed with a TAB.
  InsertRawLines(last + 1, out);
}

// ---- reading ----

std::string TqvMailHeaderFieldList::GetDecodedFieldValue(const std::string& AName) const {
  return GetDecodedFieldValue(GetFieldIndex(AName));
}

std::string TqvMailHeaderFieldList::GetDecodedFieldValue(int AIndex) const {
  // CharSet converts any text that holds no encoded word.
  return DecodeEncodedWords(GetTrimmedFieldValue(AIndex), CharSet);
}

std::string TqvMailHeaderFieldList::GetDecodedAddress(const std::string& AName) const {
  return GetDecodedAddress(GetFieldIndex(AName));
}

std::string TqvMailHeaderFieldList::GetDecodedAddress(int AIndex) const {
  return DecodeAddress(GetTrimmedFieldValue(AIndex));
}

void TqvMailHeaderFieldList::GetAddressList(const std::string& AName, TqvEmailAddressList& AList) const {
  GetAddressList(GetFieldIndex(AName), AList);
}

void TqvMailHeaderFieldList::GetAddressList(int AIndex, TqvEmailAddressList& AList) const {
  // The list is cleared first, so a missing field leaves it empty.
  AList.Clear();
  if (!ValidIndex(AIndex)) return;
  for (const auto& piece : SplitAddresses(GetTrimmedFieldValue(AIndex))) {
    const std::string t = Trim(piece);
    // Empty pieces, such as the one after a trailing comma, are skipped.
    if (!t.empty()) AList.AddFullAddress(DecodeAddress(t));
  }
}
