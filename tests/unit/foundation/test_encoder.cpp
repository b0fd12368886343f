/*
 * Exercises the encoder's Base64, quoted-printable and UUEncode methods: known outputs, line
 * wrapping and width rounding, what the decoders skip or refuse, and round trips against Python's
 * base64 and quopri modules and the uuencode and uudecode tools, run through RunPython and
 * RunShell. Enc and Dec wrap one call each, and RandomBytes and RandomText give seeded inputs that
 * repeat from run to run. The last tests cover GetPreferredEncoding and the progress and error
 * reporting of the stream Encode.
 */
#include "PythonOracle.h"
#include "Streams.h"
#include "qvEncoder.h"

#include <gtest/gtest.h>

#include <random>

using testsupport::RunPython;
using testsupport::RunShell;

namespace {

// A fresh encoder per call keeps the method, width and CRLF setting of one case from carrying into
// the next.
std::string Enc(const std::string& AIn, TqvEncodeMethod AMethod, int AChars = 76, bool ASuppress = false) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  e.SetCharsPerLine(AChars);
  e.SetSuppressCrlf(ASuppress);
  return e.EncodeBytes(TBytes(AIn.begin(), AIn.end()));
}

// Goes through the static DecodeTextToBytes, which the tests below expect to raise EqvEncoderError
// on a bad symbol rather than stop quietly.
std::string Dec(const std::string& AIn, TqvEncodeMethod AMethod) {
  const TBytes b = TqvEncoder::DecodeTextToBytes(AIn, AMethod);
  return std::string(b.begin(), b.end());
}

// Only the low byte of each draw is kept, so all 256 byte values occur, and a fixed seed makes a
// failing size reproducible.
std::string RandomBytes(size_t ASize, unsigned ASeed) {
  std::mt19937 gen(ASeed);
  std::string s(ASize, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Text-like random data: lines of printable characters, blanks at line ends,
// TABs, "=" and some 8-bit bytes.
std::string RandomText(size_t ASize, unsigned ASeed) {
  std::mt19937 gen(ASeed);
  // Doubled blanks, three '=' and a TAB in the pool make escapes and trailing blanks frequent.
  const std::string pool = "abcdefghij  ===\t\xE9\xFC.,;?_";
  std::string s;
  while (s.size() < ASize) {
    // About one draw in 40 starts a new line, so most lines stay short but some pass 76 characters
    // and need soft breaks. The result can run up to two bytes past ASize.
    if (gen() % 40 == 0) s += "\r\n";
    s += pool[gen() % pool.size()];
  }
  return s;
}

}  // namespace

// The three vectors end in zero, one and two pad characters, and empty input gives empty text with
// no line break.
TEST(EncoderBase64, KnownVectorsAndLines) {
  EXPECT_EQ(Enc("abc", cmBase64), "YWJj");
  EXPECT_EQ(Enc("ab", cmBase64), "YWI=");
  EXPECT_EQ(Enc("a", cmBase64), "YQ==");
  EXPECT_EQ(Enc("", cmBase64), "");
  // 57 of the 58 bytes make 19 groups, exactly 76 characters, so the line break comes next and the
  // last byte is encoded alone with two pad characters: 76 + 2 + 4.
  const std::string out = Enc(std::string(58, 'x'), cmBase64);
  ASSERT_EQ(out.size(), 76u + 2 + 4);
  EXPECT_EQ(out.substr(76, 2), "\r\n");
  EXPECT_EQ(out.substr(78), "eA==");
  EXPECT_EQ(Enc(std::string(58, 'x'), cmBase64, 76, true).find('\r'), std::string::npos);
}

// Widths are adjusted, not kept: 78 becomes 80, 65 becomes 64, 69 becomes 72 and 10 is raised to
// 64. These run under the encoder's default method; quoted-printable then caps 200 at 132.
TEST(EncoderBase64, LineLengthRounding) {
  TqvEncoder e;
  const std::pair<int, int> cases[] = {{76, 76}, {78, 80}, {65, 64}, {69, 72}, {10, 64}};
  for (auto [in, want] : cases) {
    e.SetCharsPerLine(in);
    EXPECT_EQ(e.GetLineLength(), want) << in;
  }
  e.SetEncodeMethod(cmQuotedPrintable);
  e.SetCharsPerLine(200);
  EXPECT_EQ(e.GetLineLength(), 132);
}

TEST(EncoderBase64, DecodeSkipsBreaksAndStopsOnBadSymbols) {
  // Line breaks, blanks and the '=' inside the second group are all passed over, so this decodes
  // like "YWJjYWI=".
  EXPECT_EQ(Dec("YW\r\nJj Y W=I=", cmBase64), "abcab");
  // A TAB is not skipped like a blank; it counts as a bad symbol.
  EXPECT_THROW((void)Dec("YWJj\tYWI=", cmBase64), EqvEncoderError);
  try {
    (void)Dec("YW*", cmBase64);
  } catch (const EqvEncoderError& e) {
    EXPECT_EQ(e.ErrorCode, -2);
    EXPECT_EQ(e.Message(), "Wrong symbols in source stream.");
  }
  TqvEncoder e;
  // With epContinue the '*' ends decoding without raising; the bytes before it are kept and the
  // group after it is lost.
  e.SetErrorProcessing(epContinue);
  const TBytes b = e.DecodeToBytes("YWJj*YWJj");
  EXPECT_EQ(std::string(b.begin(), b.end()), "abc");
}

TEST(EncoderBase64, EveryBatchSizeGivesTheSameBytes) {
  const std::string data = RandomBytes(300, 7);
  const std::string text = Enc(data, cmBase64);
  // Batches from one byte to one more than the whole text put a read boundary inside every group
  // and line break, and also cover a single read.
  for (int batch = 1; batch <= static_cast<int>(text.size()) + 1; ++batch) {
    TqvEncoder e;
    e.SetBatchSize(batch);
    TStringStream src(text), dst;
    e.Decode(src, dst);
    ASSERT_EQ(dst.DataString(), data) << "batch " << batch;
  }
}

TEST(EncoderBase64, MatchesPythonBothWays) {
  const std::string data = RandomBytes(5000, 11);
  const std::string ours = Enc(data, cmBase64);
  EXPECT_EQ(RunPython("import base64,sys\n"
                      "open(sys.argv[2],'wb').write(base64.b64decode(open(sys.argv[1],'rb').read()))\n",
                      ours),
            data);
  // encodebytes breaks lines with bare LF, so the decoder must accept LF as well as CRLF.
  const std::string theirs = RunPython("import base64,sys\n"
                                       "open(sys.argv[2],'wb').write(base64.encodebytes(open(sys.argv[1],'rb').read()))\n",
                                       data);
  EXPECT_EQ(Dec(theirs, cmBase64), data);
}

TEST(EncoderQuotedPrintable, LinesAndEscapes) {
  const std::string out = Enc(std::string(100, 'a'), cmQuotedPrintable);
  // A soft break "=" plus CRLF follows 71 characters under the default width of 76.
  EXPECT_EQ(out, std::string(71, 'a') + "=\r\n" + std::string(29, 'a'));
  // TAB, '=', a lone LF and a lone CR are all escaped; only a CR LF pair stays a hard line break.
  EXPECT_EQ(Enc("a\tb=c\nd\re", cmQuotedPrintable), "a=09b=3Dc=0Ad=0De");
  EXPECT_EQ(Enc("a\r\nb", cmQuotedPrintable), "a\r\nb");
  EXPECT_EQ(Enc("\xFC", cmQuotedPrintable), "=FC");
  // Tiny widths still make progress.
  EXPECT_EQ(Dec(Enc("abcdef", cmQuotedPrintable, 4), cmQuotedPrintable), "abcdef");
}

TEST(EncoderQuotedPrintable, TrailingBlankSurvivesLineTrimming) {
  // A blank ending a line or the text is escaped, so a transport that trims
  // lines cannot lose it; blanks inside a line stay literal.
  EXPECT_EQ(Enc("a b \r\nc ", cmQuotedPrintable), "a b=20\r\nc=20");
  EXPECT_EQ(Dec("a b=20\r\nc=20", cmQuotedPrintable), "a b \r\nc ");
}

TEST(EncoderQuotedPrintable, Decoding) {
  EXPECT_EQ(Dec("ab=\r\ncd", cmQuotedPrintable), "abcd");
  // A blank between the '=' and the line end still makes a soft break.
  EXPECT_EQ(Dec("ab= \r\ncd", cmQuotedPrintable), "abcd");
  // An escape with a non-hex digit stays literal, and lowercase hex digits are accepted.
  EXPECT_EQ(Dec("=4Z=4a=3d", cmQuotedPrintable), "=4ZJ=");
  // Each bare LF comes out as CR LF.
  EXPECT_EQ(Dec("a\nb\n", cmQuotedPrintable), "a\r\nb\r\n");
  EXPECT_EQ(Dec("a=\r\n\r\nb", cmQuotedPrintable), "a\r\nb");
}

TEST(EncoderQuotedPrintable, MatchesPythonQuopriBothWays) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    const std::string data = RandomText(3000, seed);
    const std::string ours = Enc(data, cmQuotedPrintable);
    // q finds each line end and p steps past it; q == p is an empty line, which has no last
    // character to check.
    for (size_t p = 0, q; p < ours.size(); p = q + 2) {
      q = ours.find("\r\n", p);
      if (q == std::string::npos) q = ours.size();
      ASSERT_LE(q - p, 76u);
      ASSERT_TRUE(q == p || (ours[q - 1] != ' ' && ours[q - 1] != '\t'));
    }
    EXPECT_EQ(RunPython("import quopri,sys\n"
                        "open(sys.argv[2],'wb').write(quopri.decodestring(open(sys.argv[1],'rb').read()))\n",
                        ours),
              data)
        << seed;
    // quopri works on LF line ends, so the CR LF pairs are reduced to LF before encoding.
    const std::string theirs = RunPython("import quopri,sys\n"
                                         "d=open(sys.argv[1],'rb').read().replace(b'\\r\\n',b'\\n')\n"
                                         "open(sys.argv[2],'wb').write(quopri.encodestring(d))\n",
                                         data);
    std::string lf = data;
    // The expected result turns every line end into CR LF, the form Dec gives for any line end;
    // lone CRs in the data stay as they are.
    for (size_t k; (k = lf.find("\r\n")) != std::string::npos;) lf.replace(k, 2, "\n");
    std::string want;
    for (char c : lf) want += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(Dec(theirs, cmQuotedPrintable), want) << seed;
  }
}

TEST(EncoderUUEncode, ShortFinalLinesAndFullLines) {
  // "Cat" is the classic one-group sample.
  EXPECT_EQ(Enc("Cat", cmUUEncode), "#0V%T\r\n`\r\n");
  // Sizes 0 through 200 cover empty input, partial groups and several full lines.
  for (size_t n = 0; n <= 200; ++n) {
    const std::string data = RandomBytes(n, static_cast<unsigned>(n));
    ASSERT_EQ(Dec(Enc(data, cmUUEncode), cmUUEncode), data) << n;
  }
  // The widest setting: lines of the most bytes a length character can say.
  const std::string data = RandomBytes(1000, 3);
  const std::string wide = Enc(data, cmUUEncode, 132);
  EXPECT_EQ(wide[0], '_');  // 63 bytes
  EXPECT_EQ(Dec(wide, cmUUEncode), data);
  // With line breaks suppressed, the output must still decode to the same bytes.
  EXPECT_EQ(Dec(Enc(data, cmUUEncode, 76, true), cmUUEncode), data);
}

TEST(EncoderUUEncode, DecodingSkipsBeginAndStopsAtEndLine) {
  EXPECT_EQ(Dec("begin 644 x\n#0V%T\n`\nend\n", cmUUEncode), "Cat");
  // A line holding only a blank also says zero bytes, so decoding stops there and the second "Cat"
  // line is never read.
  EXPECT_EQ(Dec("#0V%T\n \n#0V%T\n", cmUUEncode), "Cat");
  // A line whose trailing blanks were trimmed still gives its bytes.
  EXPECT_EQ(Dec("\"    \n", cmUUEncode).size(), 2u);
  // The two bytes still come out when no data characters follow, decoded as zero bytes.
  EXPECT_EQ(Dec("\"\n", cmUUEncode), std::string(2, '\0'));
}

TEST(EncoderUUEncode, MatchesSharutils) {
  // Sizes just under, at and over one 45-byte line, plus a long input.
  for (size_t n : {1u, 2u, 44u, 45u, 46u, 57u, 2000u}) {
    const std::string data = RandomBytes(n, static_cast<unsigned>(n) + 100);
    const std::string ours = "begin 644 data\n" + Enc(data, cmUUEncode) + "end\n";
    // The command reads the file named by $IN and must write the file named by $OUT.
    EXPECT_EQ(RunShell("uudecode -o \"$OUT\" \"$IN\"", ours), data) << n;
    const std::string theirs = RunShell("uuencode \"$IN\" data > \"$OUT\"", data);
    EXPECT_EQ(Dec(theirs, cmUUEncode), data) << n;
  }
}

TEST(EncoderChoice, PreferredEncoding) {
  TqvEncoder e;
  const auto pick = [&](const std::string& s) { return e.GetPreferredEncoding(TBytes(s.begin(), s.end())); };
  // Plain text with no line over 76 characters needs no encoding.
  EXPECT_EQ(pick("plain text\r\n" + std::string(76, 'x')), cmNone);
  // A single 77-character line is enough to choose quoted-printable.
  EXPECT_EQ(pick(std::string(77, 'x') + "\r\nshort"), cmQuotedPrintable);
  EXPECT_EQ(pick(std::string(77, 'x')), cmQuotedPrintable);
  // A TAB selects Base64.
  EXPECT_EQ(pick("a\tb"), cmBase64);
  // One 8-bit byte in text selects quoted-printable, but mostly 8-bit data selects Base64.
  EXPECT_EQ(pick("caf\xE9"), cmQuotedPrintable);
  EXPECT_EQ(pick("\xE9\xE9\xE9x"), cmBase64);
  // ESC selects Base64 unless SetAllowESC allows it.
  EXPECT_EQ(pick("a\x1b$B"), cmBase64);
  e.SetAllowESC(true);
  EXPECT_EQ(pick("a\x1b$B"), cmNone);
  TStringStream s("xx\tyy");
  // The stream form judges only the bytes from the current position, here "\tyy", and puts the
  // position back afterwards.
  s.SetPosition(2);
  EXPECT_EQ(e.GetPreferredEncoding(s), cmBase64);
  EXPECT_EQ(s.Position(), 2);
}

TEST(EncoderStreams, ProgressStartsAtZeroAndMethodErrors) {
  TqvEncoder e;
  std::vector<std::pair<int64_t, int64_t>> calls;
  e.OnProgress = [&](TObject*, int64_t done, int64_t total) { calls.emplace_back(done, total); };
  TStringStream src(std::string(1000, 'q')), dst;
  e.Encode(src, dst);
  ASSERT_FALSE(calls.empty());
  // The first report is (0, total) before any bytes are written, and the last has done equal to
  // total.
  EXPECT_EQ(calls.front().first, 0);
  EXPECT_EQ(calls.front().second, 1000);
  EXPECT_EQ(calls.back().first, 1000);
  // Method 5 is not one of the named methods.
  e.SetEncodeMethod(static_cast<TqvEncodeMethod>(5));
  TStringStream empty, out;
  // Empty input raises nothing; one byte is enough to raise -1.
  EXPECT_NO_THROW(e.Encode(empty, out));
  TStringStream some("x");
  try {
    e.Encode(some, out);
    FAIL();
  } catch (const EqvEncoderError& err) {
    EXPECT_EQ(err.ErrorCode, -1);
    EXPECT_EQ(err.Message(), "Unsupported format.");
  }
}
