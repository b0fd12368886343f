/*
 * Tests the header field list H: decoding of encoded words, encoding of words and folded fields
 * within a width, address-list fields, RFC 2231 parameters, round trips with Python's email
 * package in both directions, and random input. Most tests bind an H to an empty TStringList with
 * Parse(0, &lines), so added fields append lines to it. They then parse again to read those lines
 * back as fields. The helpers Split and WordBytes recover an encoded word's raw payload bytes.
 * WholeUtf8 and WholeGbk then check that no cut fell inside a multibyte character.
 */
#include "CodePage.h"
#include "PythonOracle.h"
#include "StringList.h"
#include "qvEmailAddress.h"
#include "qvMailHeader.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using H = TqvMailHeaderFieldList;

using testsupport::CodePageGuard;

std::vector<std::string> Split(const std::string& AText, const std::string& ASep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t k; (k = AText.find(ASep, pos)) != std::string::npos; pos = k + ASep.size())
    out.push_back(AText.substr(pos, k - pos));
  out.push_back(AText.substr(pos));
  return out;
}

// The payload bytes of one encoded word.
std::string WordBytes(const std::string& AWord) {
  // A well-formed word "=?cs?M?text?=" splits into five parts: "=", the charset, the method
  // letter, the payload and "=". Any other count returns the "<bad>" marker.
  const auto parts = Split(AWord, "?");
  if (parts.size() != 5) return "<bad>";
  std::string payload = parts[3];
  // In Q words "_" stands for a space, and it is replaced here because the generic decoder below
  // knows no header rules.
  if (parts[2] == "Q")
    for (auto& c : payload)
      if (c == '_') c = ' ';
  const TBytes b = TqvEncoder::DecodeTextToBytes(payload, H::MethodOfLetter(parts[2][0]));
  return std::string(b.begin(), b.end());
}

bool WholeUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, C0–DF two, E0–EF three, F0 and
    // above four. A stray continuation byte (80–BF) gives 0 and fails the check.
    const size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    // A sequence that runs past the end fails, which is exactly what a cut inside a character
    // produces. Overlong forms are not checked here.
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

bool WholeGbk(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (static_cast<uint8_t>(s[i]) >= 0x81 && ++i >= s.size()) return false;
  return true;
}

}  // namespace

TEST(MailHeaderDecode, Rfc2047Section8Examples) {
  const std::pair<const char*, const char*> cases[] = {
      {"(=?ISO-8859-1?Q?a?=)", "(a)"},
      {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
      {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
      {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>", "Keld J\xF8rn Simonsen <keld@dkuug.dk>"},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>", "Andr\xE9 Pirard <PIRARD@vm1.ulg.ac.be>"},
      {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\r\n =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
       "If you can read this you understand the example."},
  };
  // Each case is decoded with iso-8859-1 as the default charset. Whitespace between two adjacent
  // encoded words is dropped, even across a CRLF fold, while whitespace next to plain text is
  // kept.
  for (const auto& [in, want] : cases) EXPECT_EQ(H::DecodeEncodedWords(in, "iso-8859-1"), want) << in;
}

TEST(MailHeaderDecode, MalformedAndOddWords) {
  // An encoding other than B and Q makes no encoded word: kept whole.
  EXPECT_EQ(H::DecodeEncodedWords("=?x?X?payload?=", ""), "=?x?X?payload?=");
  // The bad word stays as text, the good word after it still decodes, and the space between them
  // is kept because only one side is an encoded word.
  EXPECT_EQ(H::DecodeEncodedWords("=?UTF-8?X?abc?= =?UTF-8?Q?d?=", ""), "=?UTF-8?X?abc?= d");
  // Without the closing "?=" there is no word, and the text is returned unchanged.
  EXPECT_EQ(H::DecodeEncodedWords("a =?iso-8859-1?Q?b", ""), "a =?iso-8859-1?Q?b");
  // "**" is not base64, so the word is kept whole and no exception escapes.
  EXPECT_EQ(H::DecodeEncodedWords("=?iso-8859-1?B?**?= x", ""), "=?iso-8859-1?B?**?= x");
  // "=5F" decodes to a real underscore, unlike a bare "_", which means a space.
  EXPECT_EQ(H::DecodeEncodedWords("=?iso-8859-1?Q?a=5Fb?=", ""), "a_b");
  // A word followed by folded plain text keeps the fold's whitespace.
  EXPECT_EQ(H::DecodeEncodedWords("=?iso-8859-1?Q?a?=\tb", ""), "a\tb");
  CodePageGuard cp(1251);
  // The charset argument applies to raw 8-bit text outside any encoded word. Here it is converted
  // from x-mac-cyrillic to the active code page 1251, while the ASCII "a" passes unchanged.
  EXPECT_EQ(H::DecodeEncodedWords("a\x80\x9F", "x-mac-cyrillic"), "a\xC0\xDF");
}

TEST(MailHeaderDecode, Utf8CharactersSplitAcrossWordsAreRebuilt) {
  CodePageGuard cp(65001);
  // "€" is E2 82 AC, cut between two words.
  EXPECT_EQ(H::DecodeEncodedWords("=?utf-8?Q?=E2=82?= =?UTF-8?Q?=AC!?=", ""), "\xE2\x82\xAC!");
}

TEST(MailHeaderDecode, LanguageAfterTheCharsetIsIgnored) {
  CodePageGuard cp(1252);
  // The "*en" suffix is dropped, and the UTF-8 bytes are converted to code page 1252, so each of
  // the two letters becomes one byte.
  EXPECT_EQ(H::DecodeEncodedWords("=?utf-8*en?Q?Gr=C3=BC=C3=9Fe?=", ""), "Gr\xFC\xDF" "e");
  EXPECT_EQ(H::DecodeEncodedWords("=?UTF-8*de-DE?B?w7w=?= x", ""), "\xFC x");
}

TEST(MailHeaderEncode, WordsAndMethods) {
  CodePageGuard cp(1252);
  // EncodeWord takes the method by reference. cmNone lets it choose, and the choice is written
  // back, as the next line checks.
  TqvEncodeMethod m = cmNone;
  EXPECT_EQ(H::EncodeWord("Gr\xFC\xDF" "e", "iso-8859-1", m), "=?iso-8859-1?Q?Gr=FC=DFe?=");
  EXPECT_EQ(m, cmQuotedPrintable);
  m = cmNone;
  // With three of four bytes outside ASCII, base64 is chosen, and only the fixed prefix and the
  // first payload character are compared.
  EXPECT_EQ(H::EncodeWord("\xFC\xFC\xFCx", "iso-8859-1", m).substr(0, 16), "=?iso-8859-1?B?/");
  m = cmQuotedPrintable;
  // With Q forced, "_", "?", '"', ",", "(" and ")" are hex-escaped, and a space becomes "_".
  EXPECT_EQ(H::EncodeWord("a_b c?d \"e\", (f)", "iso-8859-1", m),
            "=?iso-8859-1?Q?a=5Fb_c=3Fd_=22e=22=2C_=28f=29?=");
  m = cmNone;
  // Pure ASCII text without specials is returned as is, not as an encoded word.
  EXPECT_EQ(H::EncodeWord("plain", "iso-8859-1", m), "plain");
  m = cmNone;
  // A line break never goes out plain.
  EXPECT_EQ(H::EncodeWord("a\nBcc: x", "iso-8859-1", m), "=?iso-8859-1?B?YQpCY2M6IHg=?=");
  // A width of 0 is rejected with EAssertionFailed.
  EXPECT_THROW((void)H::EncodeHeaderText("x", "", 0, cmNone), EAssertionFailed);
  // cmUUEncode is not a header method, so the text comes back unchanged even with its 8-bit byte.
  EXPECT_EQ(H::EncodeHeaderText("a\xFC", "", 10, cmUUEncode), "a\xFC");
}

TEST(MailHeaderEncode, LongTextBecomesOneWordPerLine) {
  TStringList lines;
  // The list uses charset iso-8859-1, lines of at most 76 characters, and lets the encoder choose
  // the method.
  H h("iso-8859-1", 76, cmNone);
  h.Parse(0, &lines);
  h.AddEncodedField("Subject", "Short plain subject");
  EXPECT_EQ(lines.Strings(0), "Subject: Short plain subject");
  const std::string longText(150, 'w');
  // A 150-character run has no break point within the width, so it must be cut into several
  // encoded words, each on its own folded line.
  h.AddEncodedField("Subject", longText + " end");
  ASSERT_GE(lines.Count(), 4);
  // Index 0 is the first Subject line. The loop checks the lines of the second field, whose
  // continuation lines from index 2 on must start with a tab.
  for (int i = 1; i < lines.Count(); ++i) {
    EXPECT_LE(lines.Strings(i).size(), 76u) << i;
    if (i > 1) {
      EXPECT_EQ(lines.Strings(i)[0], '\t');
    }
  }
  // Parsing again turns the new lines into fields, and field 1 is the long Subject.
  h.Parse(0, &lines);
  // GetFieldValue returns the unfolded but still encoded value, and decoding it must rejoin the
  // words without the fold whitespace.
  EXPECT_EQ(H::DecodeEncodedWords(h.GetFieldValue(1), "iso-8859-1"), longText + " end");
  EXPECT_EQ(h.GetDecodedFieldValue(1), longText + " end");
}

TEST(MailHeaderEncode, CutsNeverSplitAMultibyteCharacter) {
  {
    CodePageGuard cp(65001);
    std::string text;
    // Forty repeats of two 3-byte characters and a space give 280 bytes, which must be spread over
    // words of at most 40 characters.
    for (int i = 0; i < 40; ++i) text += "\xE4\xB8\xAD\xE6\x96\x87 ";  // "中文 "
    for (auto m : {cmNone, cmQuotedPrintable, cmBase64}) {
      // Each method is tried, cmNone included, and words are separated by CRLF in the returned
      // text.
      for (const auto& word : Split(H::EncodeHeaderText(text, "utf-8", 40, m), "\r\n")) {
        EXPECT_LE(word.size(), 40u);
        EXPECT_TRUE(WholeUtf8(WordBytes(word))) << word;
      }
    }
  }
  CodePageGuard cp(936);
  std::string gbk;
  // Each repeat is "a" followed by one two-byte GBK character, so an odd byte offset falls inside
  // a character.
  for (int i = 0; i < 50; ++i) gbk += "a\xD6\xD0";
  for (const auto& word : Split(H::EncodeHeaderText(gbk, "gb2312", 30, cmBase64), "\r\n"))
    EXPECT_TRUE(WholeGbk(WordBytes(word))) << word;
}

TEST(MailHeaderAddresses, WriteAndReadLists) {
  CodePageGuard cp(1252);
  TStringList lines;
  H h("iso-8859-1", 76, cmNone);
  h.Parse(0, &lines);
  TqvEmailAddressList list;
  // The display name holds a comma, so it must stay quoted when written.
  list.AddFullAddress("\"Smith, John\" <john@x.org>");
  list.AddFullAddress("J\xFCrgen M\xFCller <jm@x.de>");
  list.AddFullAddress("plain@z.org");
  h.AddAddressListField("To", list);
  EXPECT_EQ(lines.Strings(0), "To: \"Smith, John\" <john@x.org>,");
  // The Latin-1 name needs a Q word. Each address sits on its own tab-folded line, and every
  // address but the last ends with ",".
  EXPECT_EQ(lines.Strings(1), "\t=?iso-8859-1?Q?J=FCrgen_M=FCller?= <jm@x.de>,");
  TqvEmailAddressList back;
  // The field is looked up by name without regard to case.
  h.GetAddressList("to", back);
  ASSERT_EQ(back.Count(), 3);
  EXPECT_EQ(back.Items(0)->Name(), "Smith, John");
  EXPECT_EQ(back.Items(1)->Name(), "J\xFCrgen M\xFCller");
  EXPECT_EQ(back.Items(2)->Email(), "plain@z.org");

  TStringList folded;
  // The continuation lines of this Cc field carry no commas of their own.
  folded.SetText("Cc: A <a@x>\r\n\t<b@x>\r\n\t\"q\\\"u, ote\" <c@x>\r\n");
  H f("iso-8859-1", 76, cmNone);
  f.Parse(0, &folded);
  // For an address field, each fold is read as "," plus the fold's tab. The escaped quote stays
  // escaped in the raw value.
  EXPECT_EQ(f.GetTrimmedFieldValue(0), "A <a@x>,\t<b@x>,\t\"q\\\"u, ote\" <c@x>");
  f.GetAddressList(0, back);
  ASSERT_EQ(back.Count(), 3);
  // The backslash escape is removed, and the comma inside the quotes does not split the address.
  EXPECT_EQ(back.Items(2)->Name(), "q\"u, ote");

  // AddEncodedAddressField encodes the display name, and GetDecodedAddress decodes it back to the
  // code page 1252 bytes.
  h.AddEncodedAddressField("From", "Andr\xE9 <andre@x.org>");
  EXPECT_EQ(h.GetDecodedAddress("from"), "Andr\xE9 <andre@x.org>");
}

TEST(MailHeaderAddresses, LongAddressIsCutAndRejoined) {
  TStringList lines;
  H h("iso-8859-1", 40, cmNone);
  h.Parse(0, &lines);
  // The address alone is 50 + 12 = 62 characters, more than the width of 40, so it must be cut.
  const std::string addr = std::string(50, 'l') + "@example.org";
  h.AddEncodedAddressField("From", "Some Name <" + addr + ">");
  EXPECT_GT(lines.Count(), 2);
  // Rejoining gives back the whole address, with the display name now quoted.
  EXPECT_EQ(h.GetDecodedAddress("from"), "\"Some Name\" <" + addr + ">");
}

TEST(MailHeaderAddresses, OnlyAddressFieldsGetCommasAtFolds) {
  TStringList lines;
  lines.SetText("References: <a@x>\r\n <b@x>\r\nReceived: from h by m id <q@m>\r\n\tfor <u@v>; now\r\n"
                "Resent-Cc: <a@x>\r\n <b@x>\r\n");
  H h("iso-8859-1", 76, cmNone);
  h.Parse(0, &lines);
  // References is no address field, so its fold becomes plain whitespace with no comma.
  EXPECT_EQ(h.GetTrimmedFieldValue(0), "<a@x> <b@x>");
  // The tab of the Received fold is kept as it was.
  EXPECT_EQ(h.GetTrimmedFieldValue(1), "from h by m id <q@m>\tfor <u@v>; now");
  // Resent-Cc counts as an address field, so its fold gains a comma.
  EXPECT_EQ(h.GetTrimmedFieldValue(2), "<a@x>, <b@x>");
}

TEST(MailHeaderSubject, KeepsLeadingBlanks) {
  TStringList lines;
  lines.SetText("Subject:   spaced\r\nTo:   a@b\r\n");
  H h("iso-8859-1", 76, cmNone);
  h.Parse(0, &lines);
  // For Subject only the single blank after the colon is dropped, and the other two are kept. For
  // To all leading blanks are trimmed.
  EXPECT_EQ(h.GetTrimmedFieldValue(0), "  spaced");
  EXPECT_EQ(h.GetTrimmedFieldValue(1), "a@b");
}

TEST(MailHeaderParameters, Rfc2231Examples) {
  H h("iso-8859-1", 76, cmNone);
  // A name ending in "*" gathers the continuations URL*0, URL*1 and so on, and joins their quoted
  // values in order.
  EXPECT_EQ(h.GetParameter("message/external-body; access-type=URL; URL*0=\"ftp://\"; "
                           "URL*1=\"cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar\"",
                           "URL*"),
            "ftp://cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar");
  // The value has the form charset'language'text with percent escapes, and only the text part is
  // returned.
  EXPECT_EQ(h.GetParameter("application/x-stuff; title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A", "title*"),
            "This is ***fun***");
  // Encoded segments (*0*, *1*) and a plain quoted segment (*2) mix, and only segment 0 carries
  // the charset prefix.
  EXPECT_EQ(h.GetParameter("application/x-stuff; title*0*=us-ascii'en'This%20is%20even%20more%20; "
                           "title*1*=%2A%2A%2Afun%2A%2A%2A%20; title*2=\"isn't it!\"",
                           "title*"),
            "This is even more ***fun*** isn't it!");
  // The flag is back to false once a call returns.
  EXPECT_FALSE(h.ReadingExtendedParameter);
  // A plain parameter holding an RFC 2047 word in quotes is decoded as well.
  EXPECT_EQ(h.GetParameter("a; name=\"=?iso-8859-1?Q?x=FC?=\"", "name"), "x\xFC");
  // The first segment may be plain while a later one is percent-encoded.
  EXPECT_EQ(h.GetParameter("a; t*0=plain; t*1*=%20more", "t*"), "plain more");
  CodePageGuard cp(65001);
  // With code page 65001 active, the decoded UTF-8 bytes are returned unchanged.
  EXPECT_EQ(h.GetParameter("attachment; filename*=utf-8''%E2%82%AC", "filename*"), "\xE2\x82\xAC");
}

TEST(MailHeaderParameters, CharacterSplitBetweenSegmentsSurvives) {
  CodePageGuard cp(1252);
  H h("iso-8859-1", 76, cmNone);
  // "ü" is C3 BC in UTF-8, cut between segments 0 and 1.
  EXPECT_EQ(h.GetParameter("attachment; filename*0*=utf-8''Gr%C3; filename*1*=%BC%C3%9Fe; filename*2=\".txt\"",
                           "filename*"),
            "Gr\xFC\xDF" "e.txt");
}

TEST(MailHeaderParameters, WriterEscapesSoFileNamesSurvive) {
  TqvRfc2231HeaderEncoder enc;
  // "%", space, quotes, parentheses, ";" and "=" are escaped, and the empty language gives the
  // "utf-8''" prefix.
  EXPECT_EQ(enc.Encode("100% \"a\" (b);=.txt", "utf-8", ""), "utf-8''100%25%20%22a%22%20%28b%29%3B%3D.txt");
  // A "%" without two hex digits after it is kept as a literal.
  EXPECT_EQ(enc.Decode("100%"), "100%");
  // Without a charset no extended form is produced, and the language is cleared, as the next line
  // checks.
  EXPECT_EQ(enc.Encode("x", "", "en"), "x");
  EXPECT_EQ(enc.Language, "");
  TqvPercentEncoder plain;
  // By default the plain encoder leaves spaces alone and escapes control and high bytes.
  EXPECT_EQ(plain.EncodeString("a b\x01\xFF", ""), "a b%01%FF");
  // The invalid "%4Z" stays literal, while "%41" decodes.
  const TBytes kept = plain.DecodeToBytes("%4Z%41");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "%4ZA");
  plain.KeepEscapes = true;
  plain.SetExtraChars(" ");
  // With KeepEscapes set, an existing "%" is never re-escaped, whether a valid escape follows or
  // not. The space is escaped only because of the extra characters.
  EXPECT_EQ(plain.EncodeString("%41 %zz", ""), "%41%20%zz");

  CodePageGuard cp(65001);
  TStringList lines;
  lines.Add("Content-Disposition: attachment");
  H h("utf-8", 76, cmNone);
  h.Parse(0, &lines);
  std::string name;
  for (int i = 0; i < 12; ++i) name += "\xE2\x82\xAC 100% \"x\";";
  // Twelve repeats of the name are too long for one line, so AddParameter writes numbered
  // filename*N* continuations on tab-folded lines.
  h.AddParameter("content-disposition", "filename*", name);
  ASSERT_GT(lines.Count(), 2);
  // Segment 0 starts with the charset prefix and the first escaped byte.
  EXPECT_EQ(lines.Strings(1).substr(0, 23), "\tfilename*0*=utf-8''%E2");
  // Each AddParameter changes the field's lines, so the list is parsed again before reading the
  // value back.
  h.Parse(0, &lines);
  EXPECT_EQ(h.GetParameter(h.GetFieldValue("content-disposition"), "filename*"), name);
  // A plain ASCII name added by field index is written and read as an ordinary parameter.
  h.AddParameter(0, "name", "plain.txt");
  h.Parse(0, &lines);
  EXPECT_EQ(h.GetParameter(h.GetFieldValue(0), "name"), "plain.txt");
  // Quotes inside a value must survive writing and reading.
  h.AddParameter(0, "title", "say \"hi\" now");
  h.Parse(0, &lines);
  EXPECT_EQ(h.GetParameter(h.GetFieldValue(0), "title"), "say \"hi\" now");
}

namespace {

const std::string kSubject =
    "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x80\x94 ein ziemlich langer Betreff, der sicher gefaltet wird "
    "\xE6\x96\x87\xE4\xBB\xB6 \xE2\x9C\x93";
const std::string kFromName = "J\xC3\xBCrgen M\xC3\xBCller";
const std::string kFileName = "\xC3\x9C" "berweisung M\xC3\xA4rz 2026 \xE2\x80\x94 Rechnung Nr. 1234567890 100% lang.pdf";
// The three recipients cover a quoted name with a comma, a non-ASCII name and an empty name.
const std::vector<std::pair<std::string, std::string>> kTo = {
    {"Smith, John", "john@x.org"}, {"Zo\xC3\xAB \xC3\x9Cnal", "zoe@y.org"}, {"", "plain@z.org"}};

std::string OracleInput() {
  std::string s = kSubject + "\n" + kFromName + "\n" + kFileName + "\n";
  // The order fixes the script's indexes: v[0] subject, v[1] From name, v[2] file name, then name
  // and address pairs in v[3]..v[8]. v[7] is the empty name, which the script leaves unused.
  for (const auto& [n, a] : kTo) s += n + "\n" + a + "\n";
  return s;
}

}  // namespace

TEST(MailHeaderPython, WeReadWhatPythonWrites) {
  CodePageGuard cp(65001);
  const std::string text = testsupport::RunPython(
      "import sys, email.policy\n"
      "from email.message import EmailMessage\n"
      "from email.headerregistry import Address\n"
      "v=open(sys.argv[1],encoding='utf-8').read().split('\\n')\n"
      "m=EmailMessage(policy=email.policy.SMTP)\n"
      "m['Subject']=v[0]\n"
      "m['From']=Address(display_name=v[1],addr_spec='jm@example.de')\n"
      "m['To']=[Address(display_name=v[3],addr_spec=v[4]),Address(display_name=v[5],addr_spec=v[6]),"
      "Address(addr_spec=v[8])]\n"
      "m['Content-Disposition']='attachment'\n"
      "m.set_param('filename',v[2],header='Content-Disposition')\n"
      "open(sys.argv[2],'wb').write(m.as_bytes())\n",
      OracleInput());
  // The test stops if the oracle returns the "<failed>" marker.
  ASSERT_NE(text, "<failed>");
  // Setting VX_SHOW prints Python's text for inspection.
  if (std::getenv("VX_SHOW")) std::puts(text.c_str());
  TStringList lines;
  lines.SetText(text);
  H h("utf-8", 76, cmNone);
  h.Parse(0, &lines);
  // The header is read with charset utf-8 and a width of 76, the same as the SMTP policy's lines.
  EXPECT_EQ(h.GetDecodedFieldValue("subject"), kSubject) << text;
  std::string name, addr;
  // The decoded From address is split into a display name and an address.
  EXPECT_TRUE(GetEmailAddressParts(h.GetDecodedAddress("from"), name, addr));
  EXPECT_EQ(name, kFromName);
  TqvEmailAddressList to;
  h.GetAddressList("to", to);
  ASSERT_EQ(to.Count(), 3) << text;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(to.Items(i)->Name(), kTo[i].first);
    EXPECT_EQ(to.Items(i)->Email(), kTo[i].second);
  }
  // Python writes the long non-ASCII file name as an RFC 2231 parameter, and asking for
  // "filename*" gathers its segments.
  EXPECT_EQ(h.GetParameter(h.GetFieldValue("content-disposition"), "filename*"), kFileName) << text;
}

TEST(MailHeaderPython, PythonReadsWhatWeWrite) {
  CodePageGuard cp(65001);
  TStringList lines;
  H h("utf-8", 76, cmNone);
  h.Parse(0, &lines);
  h.AddEncodedField("Subject", kSubject);
  h.AddEncodedAddressField("From", BuildFullAddress(kFromName, "jm@example.de"));
  TqvEmailAddressList to;
  for (const auto& [n, a] : kTo) to.AddFullAddress(BuildFullAddress(n, a));
  h.AddAddressListField("To", to);
  h.AddField("Content-Disposition", "attachment");
  // The file name goes out as an extended parameter split over continuation lines.
  h.AddParameter("content-disposition", "filename*", kFileName);
  // AddEndOfHeader appends the blank line that ends the header for the parser.
  h.AddEndOfHeader();
  // The script prints the subject, the From name and the file name, then each recipient's name and
  // address, one per line. This is the same order as "want" below.
  std::string got = testsupport::RunPython(
      "import sys, email, email.policy\n"
      "m=email.message_from_bytes(open(sys.argv[1],'rb').read(),policy=email.policy.default)\n"
      "out=[str(m['subject']),m['from'].addresses[0].display_name,m.get_filename()]\n"
      "for a in m['to'].addresses: out+=[a.display_name,a.addr_spec]\n"
      "open(sys.argv[2],'w',encoding='utf-8').write('\\n'.join(out)+'\\n')\n",
      lines.Text());
  std::string want = kSubject + "\n" + kFromName + "\n" + kFileName + "\n";
  for (const auto& [n, a] : kTo) want += n + "\n" + a + "\n";
  if (std::getenv("VX_SHOW")) std::puts(lines.Text().c_str());
  EXPECT_EQ(got, want) << lines.Text();
}

TEST(MailHeaderRobustness, MalformedTextNeverRaises) {
  // The fixed seed makes the 3000 random strings the same on every run.
  std::mt19937 gen(42);
  // The pool holds the characters header parsing treats specially, plus the two bytes of one UTF-8
  // character. Picking single bytes can leave half of that character alone.
  const std::string pool = "=?QqBb_\"'()<>@,;:\\ \t\r\nab*%0\xC3\xA9";
  H h("utf-8", 20, cmNone);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const size_t len = gen() % 40;
    for (size_t i = 0; i < len; ++i) s += pool[gen() % pool.size()];
    // Each string goes through every parser and decoder, and none of them may throw.
    EXPECT_NO_THROW({
      (void)H::DecodeEncodedWords(s, "utf-8");
      (void)h.DecodeAddress(s);
      (void)h.GetParameter(s, "a*");
      (void)h.GetParameter(s, "a");
      (void)h.RemoveItem(s, "a");
      TqvEmailAddressItem item;
      item.SetFullAddress(s);
      (void)TqvEncoder::DecodeText(s, cmQuotedPrintable);
      (void)TqvEncoder::DecodeText(s, cmUUEncode);
    }) << s;
  }
}

TEST(MailHeaderRobustness, NarrowLimitsStayFast) {
  CodePageGuard cp(65001);
  std::string text;
  for (int i = 0; i < 600; ++i) text += "\xC3\xA9";
  // No word can be this short; the cut still ends, one character per word.
  const auto words = Split(H::EncodeHeaderText(text, "utf-8", 5, cmBase64), "\r\n");
  EXPECT_EQ(words.size(), 600u);
  H h("utf-8", 20, cmNone);
  // Encoding with a limit of 3 and reading the parameter back must return the full text.
  EXPECT_EQ(h.GetParameter(h.EncodeExtendedParameter("n*", text, 3), "n*"), text);
}
