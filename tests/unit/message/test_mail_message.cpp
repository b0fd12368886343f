// TqvMailMessage: building lines, parsing them back, the bodies' rules, the
// DKIM link, and the faults the parser and builder once had.
#include "MimeTestSupport.h"
#include "qvMessageDkimLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

using namespace testsupport;

namespace {

// Returns the index of the first line starting with the prefix, or -1 if there is none.
int IndexOfPrefix(const TStrings& ALines, const std::string& APrefix) {
  for (int i = 0; i < ALines.Count(); ++i)
    if (ALines.Strings(i).starts_with(APrefix)) return i;
  return -1;
}

// TextToLines splits the text into lines, and SetMessageSource parses them into the message.
void Parse(TqvMailMessage& AMessage, const std::string& AText) {
  TStringList lines;
  TextToLines(AText, lines);
  AMessage.SetMessageSource(lines);
}

// The three header lines end with CRLF but no blank line follows, so callers add more fields or
// "\r\n" to end the header.
const char* kHeader = "From: a@example.com\r\nSubject: s\r\nDate: Thu, 5 Mar 2026 09:04:07 +0100\r\n";

// The fake signer records its calls and, when signing, puts a fake signature line first, as a real
// signer would. The Fail flags make either call throw, to exercise the failure paths.
class TFakeDkim : public TqvMessageDkimLink {
 public:
  void Sign(TStrings& ALines) override {
    ++Signed;
    // The count is taken before the insert, so the built source must hold exactly one line more.
    SignedLines = ALines.Count();
    if (FailSign) throw Exception("no key");
    ALines.Insert(0, "DKIM-Signature: v=1; b=fake");
  }
  void Verify(const TStrings& ALines) override {
    ++Verified;
    VerifiedFirst = ALines.Count() > 0 ? ALines.Strings(0) : "";
    if (FailVerify) throw Exception("bad signature");
  }
  int Signed = 0, Verified = 0, SignedLines = 0;
  std::string VerifiedFirst;
  bool FailSign = false, FailVerify = false;
};

}  // namespace

// ---- building ----

TEST(MailMessageBuild, SingleTextLayoutAndPriority) {
  // MessageSource builds the lines on demand. The header order after Date is MIME-Version,
  // Content-Type, Content-Transfer-Encoding, a blank line, then the body.
  TqvMailMessage m;
  m.Bodies().Add<TqvTextBody>()->Strings().Add("Hello");
  const TStrings& l = m.MessageSource();
  const int date = IndexOfPrefix(l, "Date: ");
  ASSERT_GE(date, 0);
  EXPECT_EQ(l.Strings(date + 1), "MIME-Version: 1.0");
  // By default the charset is iso-8859-1, and pure ASCII text is labelled 7bit.
  EXPECT_EQ(l.Strings(date + 2), "Content-Type: text/plain; charset=iso-8859-1");
  EXPECT_EQ(l.Strings(date + 3), "Content-Transfer-Encoding: 7bit");
  EXPECT_EQ(l.Strings(date + 4), "");
  EXPECT_EQ(l.Strings(date + 5), "Hello");
  // Normal priority writes neither priority field.
  EXPECT_EQ(IndexOfPrefix(l, "Importance"), -1);
  EXPECT_EQ(IndexOfPrefix(l, "X-Priority"), -1);

  // Setting the priority changes the message, so the next MessageSource is built again and carries
  // both fields.
  m.SetPriority(mpHigh);
  EXPECT_GE(m.MessageSource().IndexOf("Importance: High"), 0);
  EXPECT_GE(m.MessageSource().IndexOf("X-Priority: 1"), 0);
  // The only body's chosen encoding labels the message.
  dynamic_cast<TqvTextBody*>(m.Bodies().Items(0))->Strings().Add("caf\xe9");
  EXPECT_GE(m.MessageSource().IndexOf("Content-Transfer-Encoding: quoted-printable"), 0);
}

TEST(MailMessageBuild, UuencodeFormatHasNoMimeFields) {
  TqvMailMessage m;
  m.SetMessageFormat(mfUUencode);
  // The handler supplies the attachment data from memory, so the build uses these bytes and not a
  // file at that path.
  m.OnLoadAttachment = [](TObject*, TqvAttachmentBody*, std::string&, std::unique_ptr<TStream>& AData, bool& H) {
    AData = std::make_unique<TStringStream>("data");
    H = true;
  };
  m.Bodies().Add<TqvTextBody>()->Strings().Add("text");
  m.Bodies().AddAttachment("/tmp/x/file.bin");
  const TStrings& l = m.MessageSource();
  // The uuencode format writes no MIME fields, no multipart preamble and no boundary lines.
  EXPECT_EQ(IndexOfPrefix(l, "MIME-Version"), -1);
  EXPECT_EQ(IndexOfPrefix(l, "Content-Type"), -1);
  EXPECT_EQ(IndexOfPrefix(l, "This is a multi-part"), -1);
  EXPECT_EQ(IndexOfPrefix(l, "--Mark"), -1);
  // The attachment becomes a "begin 644" block named by the path's last component only.
  const int begin = l.IndexOf("begin 644 file.bin");
  ASSERT_GT(begin, 0);
  // The block's closing "end" is one line before the last.
  EXPECT_EQ(l.Strings(l.Count() - 2), "end");
}

TEST(MailMessageBuild, TwoBodiesWithDefaultTypeAreMultipartMixed) {
  // With two bodies, the default text/plain type is written as multipart/mixed.
  TqvMailMessage m;  // ContentType stays "text/plain"
  m.Bodies().Add<TqvTextBody>()->Strings().Add("one");
  m.Bodies().Add<TqvTextBody>()->Strings().Add("two");
  const TStrings& l = m.MessageSource();
  const int ct = IndexOfPrefix(l, "Content-Type: ");
  // A long boundary folds the field; unfolded, it reads the same.
  std::string field = l.Strings(ct);
  for (int i = ct + 1; i < l.Count() && !l.Strings(i).empty() && (l.Strings(i)[0] == ' ' || l.Strings(i)[0] == '\t');
       ++i)
    field += " " + l.Strings(i).substr(l.Strings(i).find_first_not_of(" \t"));
  EXPECT_EQ(field, "Content-Type: multipart/mixed; boundary=\"" + m.Boundary() + "\"");
  // The first blank line ends the header, and the preamble follows it.
  const int blank = l.IndexOf("");
  EXPECT_EQ(l.Strings(blank + 1), "This is a multi-part message in MIME format.");
  // The closing delimiter, with its trailing "--", is the last line.
  EXPECT_EQ(l.Strings(l.Count() - 1), "--" + m.Boundary() + "--");
  // The top header has no Content-Transfer-Encoding, so the first one found belongs to the first
  // part, two lines after its delimiter.
  EXPECT_EQ(IndexOfPrefix(l, "Content-Transfer-Encoding"), l.IndexOf("--" + m.Boundary()) + 2);
}

TEST(MailMessageBuild, BoundariesAreNewDistinctAndNeverPrefixes) {
  std::vector<std::string> seen;
  // 2000 boundaries are drawn, enough to show any repeats or prefixes.
  for (int i = 0; i < 2000; ++i) seen.push_back(TqvMailMessage::GenerateBoundary());
  for (const auto& b : seen) EXPECT_TRUE(b.starts_with("Mark=_")) << b;
  std::sort(seen.begin(), seen.end());
  // If A is a prefix of B, then every string sorted between them also starts with A. So a prefix
  // pair anywhere always shows up between neighbours, and checking adjacent pairs is enough. A
  // boundary that prefixes another could match the other's delimiter lines.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_FALSE(seen[i].starts_with(seen[i - 1])) << seen[i];
}

TEST(MailMessageBuild, NewsgroupsLinesAndCharsetSwitch) {
  TqvMailMessage m;
  m.NewsGroups().Add("comp.mail");
  m.NewsGroups().Add("alt.test");
  auto* t = m.Bodies().Add<TqvTextBody>();
  t->Strings().Add("a");
  t->Strings().Add("b");
  const TStrings& l = m.MessageSource();
  const int date = IndexOfPrefix(l, "Date: ");
  // Lines counts the body's two lines and sits right after Date. Newsgroups joins the groups with
  // commas and no spaces.
  EXPECT_EQ(l.Strings(date + 1), "Lines: 2");
  EXPECT_GE(l.IndexOf("Newsgroups: comp.mail,alt.test"), 0);

  m.SetCharSet("ISO-2022-JP");
  // The charset name is stored in lower case, and ISO-2022-JP switches the encoding to 8bit and
  // allows ESC bytes.
  EXPECT_EQ(m.CharSet(), "iso-2022-jp");
  EXPECT_EQ(m.Encoding(), cm8Bit);
  EXPECT_TRUE(m.AllowESC());
}

TEST(MailMessageBuild, CacheLivesUntilAnyChange) {
  TqvMailMessage m;
  int changes = 0;
  m.OnChanged = [&](TObject*) { ++changes; };
  m.Bodies().Add<TqvTextBody>()->Strings().Add("x");
  m.Bodies().Add<TqvTextBody>()->Strings().Add("y");
  const std::string first = LinesToText(m.MessageSource());
  // A second call with no change in between returns the cached lines unchanged.
  EXPECT_EQ(LinesToText(m.MessageSource()), first);
  changes = 0;
  m.ExtraFields().Add("X-Test: 1");
  // One edit of ExtraFields fires exactly one change event and drops the cache.
  EXPECT_EQ(changes, 1);
  const std::string second = LinesToText(m.MessageSource());
  EXPECT_NE(second, first);
  EXPECT_NE(second.find("X-Test: 1"), std::string::npos);
  // An address item edited in place is seen too.
  m.ToList().AddFullAddress("a@example.com");
  (void)m.MessageSource();
  m.ToList().Items(0)->SetEmail("b@example.com");
  EXPECT_GE(m.MessageSource().IndexOf("To: b@example.com"), 0);
  // Inside an update nothing fires until the end.
  changes = 0;
  // Between BeginUpdate and EndUpdate the two subject changes fire nothing, and EndUpdate fires
  // one event.
  m.BeginUpdate();
  m.SetSubject("one");
  m.SetSubject("two");
  EXPECT_EQ(changes, 0);
  m.EndUpdate();
  EXPECT_EQ(changes, 1);
}

TEST(MailMessageBuild, StreamedBuildMatchesLines) {
  TqvMailMessage m;
  m.OnLoadAttachment = [](TObject*, TqvAttachmentBody*, std::string&, std::unique_ptr<TStream>& AData, bool& H) {
    // 300000 'z' bytes plus a 0x01 byte make a large binary attachment that must be encoded.
    AData = std::make_unique<TStringStream>(std::string(300000, 'z') + "\x01");
    H = true;
  };
  m.Bodies().Add<TqvTextBody>()->Strings().Add("text");
  m.Bodies().AddAttachment("z.bin");
  m.SetBoundary("fixed");
  TStringStream streamed;
  // SaveToStream writes the message to a stream, while MessageSource builds it as lines. Both must
  // give the same content.
  m.SaveToStream(streamed);
  const std::string lines = LinesToText(m.MessageSource());
  // Every build draws its own boundary, of a length of its own, so one build
  // may fold a field the other does not: compare unfolded, boundaries blanked.
  const std::regex boundary("Mark=_[-0-9]*_[0-9A-F]{8}");
  const std::regex fold("\r\n[ \t]+");
  auto normal = [&](const std::string& text) {
    // The text is unfolded first, then every boundary is replaced, so differences in boundary
    // length and fold place disappear.
    return std::regex_replace(std::regex_replace(text, fold, " "), boundary, "B");
  };
  EXPECT_EQ(normal(streamed.DataString()), normal(lines));
}

// Folds come only between tokens: Python's email package reads the ten
// References and a long extra field back unchanged, and no line but one
// holding a single overlong token passes the width.
TEST(MailMessageBuild, FoldsOnlyBetweenTokens) {
  TqvMailMessage m;
  m.From().SetFullAddress("a@example.com");
  m.SetSubject("threads");
  std::string refs;
  for (int i = 0; i < 10; ++i) {
    // Each id is 36 characters, so the ten ids are far wider than 76 and References must fold.
    const std::string id = "<ref" + std::to_string(i) + "-0123456789abcdef@example.test>";
    m.References().Add(id);
    refs += (i ? " " : "") + id;
  }
  // The token is 96 characters, so no line of 76 can hold it.
  const std::string token = "token-" + std::string(90, 't');
  m.ExtraFields().Add("X-Long: first " + token + " last");
  m.Bodies().Add<TqvTextBody>()->Strings().Add("body");
  const std::string text = LinesToText(m.MessageSource());
  // compat32 only strips CR and LF when unfolding, so the ids come back separated only if each
  // fold left whitespace at the start of the next line.
  const std::string py = RunPython(R"PY(
import sys, email, email.policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.compat32)
unfold = lambda v: v.replace('\r\n', '').replace('\n', '')
open(sys.argv[2], 'w').write(unfold(m['References']) + '\n' + ' '.join(unfold(m['X-Long']).split()) + '\n')
)PY", text);
  EXPECT_EQ(py, refs + "\nfirst " + token + " last\n") << text;
  const TStrings& lines = m.MessageSource();
  // Only header lines are checked, and the loop stops at the blank line.
  for (int i = 0; i < lines.Count() && !lines.Strings(i).empty(); ++i) {
    const std::string line = lines.Strings(i);
    if (line.find(token) == std::string::npos) EXPECT_LE(line.size(), 76u) << line;
    else EXPECT_EQ(line, " " + token) << "the long token alone on its line";
  }
}

// A parsed message names files only as text: rebuilding it never opens
// them. Without the data the rebuild fails plainly; data given by the
// application, or a file the application names, is what goes out.
TEST(MailMessageBuild, RebuildNeverReadsAFileTheMailNames) {
  TempDir dir;
  // The file exists on disk with known contents, so any read of it would show up in the output.
  const std::string secret = dir.Dir() + "secret.txt";
  WriteFileBytes(secret, "private contents of the local file\r\n");
  // The attachment's filename parameter is the absolute path of that file.
  const std::string mime = std::string(kHeader) +
                           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                           "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
                           "--b\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Disposition: attachment; filename=\"" + secret + "\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n--b--\r\n";
  // The uuencode variant names the same path in its begin line and holds an empty block.
  const std::string uu = std::string(kHeader) + "\r\nsee below\r\nbegin 644 " + secret + "\r\n`\r\nend\r\n";
  for (const std::string& text : {mime, uu}) {
    TqvMailMessage m;
    Parse(m, text);
    m.SetSubject("rebuilt");  // drop the parsed text: a real rebuild
    // A rebuild must fail with the "has no data" message. Building successfully, or opening the
    // file, both fail the test.
    try {
      const std::string built = LinesToText(m.MessageSource());
      EXPECT_EQ(built.find("cHJpdmF0ZS"), std::string::npos) << built;  // base64 of "private"
      ADD_FAILURE() << "rebuilt without the attachment's data:\n" << built;
    } catch (const EFOpenError&) {
      ADD_FAILURE() << "tried to open the file the mail names";
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find("has no data"), std::string::npos) << e.Message();
    }

    // The application gives the data.
    m.OnLoadAttachment = [](TObject*, TqvAttachmentBody*, std::string&, std::unique_ptr<TStream>& AData, bool& H) {
      AData = std::make_unique<TStringStream>("given");
      H = true;
    };
    // Changing the subject again forces another rebuild, now with the handler's data.
    m.SetSubject("rebuilt again");
    const std::string given = LinesToText(m.MessageSource());
    // The MIME message carries the data in base64 and the uuencode message uuencoded, so either
    // form is accepted.
    EXPECT_TRUE(given.find("Z2l2ZW4") != std::string::npos || given.find("%9VEV96X") != std::string::npos)
        << given;  // "given" in base64 or uuencoded

    // The application names the file itself: that one is read.
    m.OnLoadAttachment = nullptr;
    TqvAttachmentBody* attachment = nullptr;
    for (int i = 0; i < m.Bodies().Count(); ++i)
      if (auto* a = dynamic_cast<TqvAttachmentBody*>(m.Bodies().Items(i))) attachment = a;
    ASSERT_NE(attachment, nullptr);
    attachment->SetFileName(secret);
    m.SetSubject("named");
    const std::string built = LinesToText(m.MessageSource());
    EXPECT_TRUE(built.find("cHJpdmF0ZS") != std::string::npos || built.find("<')I=F%T92!C") != std::string::npos)
        << built;  // "private contents" in base64 or uuencoded
  }
}

// ---- parsing ----

TEST(MailMessageParse, NoMimeFieldsReadsAsUuencodeFormat) {
  TqvMailMessage m;
  // Without MIME-Version the message is read in the uuencode format.
  Parse(m, std::string(kHeader) + "\r\nplain text\r\nend\r\nmore\r\n");
  EXPECT_EQ(m.MessageFormat(), mfUUencode);
  ASSERT_EQ(m.Bodies().Count(), 1);
  // "end" with no block open is ordinary text and is kept.
  const auto* text = dynamic_cast<const TqvTextBody*>(m.Bodies().Items(0));
  ASSERT_NE(text, nullptr);
  // The stray "end" stays in the text body, since no begin line opened a block.
  EXPECT_EQ(text->Strings().Text(), "plain text\r\nend\r\nmore\r\n");
  const TStrings& rebuilt = m.MessageSource();
  // Rebuilding a uuencode-format message again writes no MIME fields.
  EXPECT_EQ(IndexOfPrefix(rebuilt, "MIME-Version"), -1);
  EXPECT_EQ(IndexOfPrefix(rebuilt, "Content-Type"), -1);
}

TEST(MailMessageParse, UuencodeBeginLinesMustBeExact) {
  // The script uuencodes bytes 0..99 in lines of 45 bytes under a file name with a space, with
  // CRLF line ends and a closing "`" and "end". It needs no input, so an empty string is passed.
  const std::string block = RunPython(R"PY(
import sys, binascii
data = bytes(range(100))
lines = [binascii.b2a_uu(data[i:i+45]) for i in range(0, len(data), 45)]
open(sys.argv[2], 'wb').write(b'begin 644 my file.bin\r\n' + b''.join(l.replace(b'\n', b'\r\n') for l in lines) + b'`\r\nend\r\n')
)PY", "");
  TqvMailMessage m;
  // The capture records each attachment's decoded payload, keyed by its body.
  TPayloadCapture capture(m);
  // Prose that starts with "Begin" and a number stays text; the real block is an attachment.
  Parse(m, std::string(kHeader) + "Content-Type: text/plain\r\n\r\nBegin 3 apples early\r\nbegin 12 x\r\n" + block +
               "after\r\n");
  // Even with a Content-Type field, no MIME-Version still means the uuencode format.
  EXPECT_EQ(m.MessageFormat(), mfUUencode);
  ASSERT_EQ(m.Bodies().Count(), 2);
  const auto* text = dynamic_cast<const TqvTextBody*>(m.Bodies().Items(0));
  ASSERT_NE(text, nullptr);
  // Both prose lines before the block and the "after" line following it are kept together in one
  // text body.
  EXPECT_EQ(text->Strings().Text(), "Begin 3 apples early\r\nbegin 12 x\r\nafter\r\n");
  const auto* att = dynamic_cast<const TqvAttachmentBody*>(m.Bodies().Items(1));
  ASSERT_NE(att, nullptr);
  // The file name keeps its space.
  EXPECT_EQ(att->FileName(), "my file.bin");
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += static_cast<char>(i);
  EXPECT_EQ(capture.Payloads[att], expected);

  // A block that never ends still gives its data to the attachment.
  TqvMailMessage open;
  TPayloadCapture openCapture(open);
  // Cutting the text before the "`" line removes the block's end.
  Parse(open, std::string(kHeader) + "\r\nintro\r\n" + block.substr(0, block.find("`\r\n")));
  ASSERT_EQ(open.Bodies().Count(), 2);
  EXPECT_EQ(openCapture.Payloads[open.Bodies().Items(1)], expected);
}

TEST(MailMessageParse, PriorityDateAndExtraFields) {
  // Fixing the time zone to UTC makes the decoded hour independent of the machine.
  TzGuard tz("UTC");
  TqvMailMessage m;
  // With no Date field, the date comes from the Received line's time stamp.
  Parse(m, "Received: from x by y; Tue, 3 Mar 2026 10:00:00 +0000\r\nX-Priority: 1 (Highest)\r\n"
           "List-Unsubscribe: <mailto:off@example.com>\r\nMIME-Version: 1.0\r\n\r\nbody\r\n");
  // The "1 (Highest)" form leaves the priority at normal.
  EXPECT_EQ(m.Priority(), mpNormal);
  uint16_t y, mo, d, h, mi, sec, ms;
  DecodeDateTime(m.Date(), y, mo, d, h, mi, sec, ms);
  EXPECT_EQ(y * 10000 + mo * 100 + d, 20260303);
  EXPECT_EQ(h, 10);
  EXPECT_EQ(m.ListUnsubscribe(), "<mailto:off@example.com>");
  // List-Unsubscribe has its own property, so only Received lands in ExtraFields.
  EXPECT_EQ(m.ExtraFields().Count(), 1);
  EXPECT_TRUE(m.ExtraFields().Strings(0).starts_with("Received: from x by y;"));

  Parse(m, "Importance: LOW\r\nX-Priority: 1\r\nDate: someday\r\n\r\nbody\r\n");
  // Importance LOW decides the priority, over the X-Priority 1 that follows it.
  EXPECT_EQ(m.Priority(), mpLow);
  EXPECT_NEAR(m.Date(), Now(), 1.0);  // an unreadable date leaves the time of parsing
}

TEST(MailMessageParse, PartClassesFollowTypeAndDisposition) {
  TqvMailMessage m;
  // The four parts are a GIF with no disposition, a GIF marked as an attachment, a part with no
  // header at all, and an empty text part.
  Parse(m, std::string(kHeader) +
               "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: image/gif\r\n\r\nR0lG\r\n"
               "--b\r\nContent-Type: image/gif\r\nContent-Disposition: attachment; filename=a.gif\r\n\r\nR0lG\r\n"
               "--b\r\n\r\nno type\r\n--b\r\nContent-Type: text/plain\r\n\r\n\r\n--b--\r\n");
  ASSERT_EQ(m.Bodies().Count(), 4);
  EXPECT_STREQ(m.Bodies().Items(0)->ClassName(), "TqvImageBody");
  EXPECT_STREQ(m.Bodies().Items(1)->ClassName(), "TqvAttachmentBody");
  // The part with no Content-Type becomes an attachment body.
  EXPECT_STREQ(m.Bodies().Items(2)->ClassName(), "TqvAttachmentBody");
  EXPECT_STREQ(m.Bodies().Items(3)->ClassName(), "TqvTextBody");  // empty parts stay in a multipart

  Parse(m, std::string(kHeader) + "Content-Type: image/gif\r\n\r\nR0lG\r\n");
  ASSERT_EQ(m.Bodies().Count(), 1);
  // A lone image/gif body under this header is read as a text body.
  EXPECT_STREQ(m.Bodies().Items(0)->ClassName(), "TqvTextBody");
  Parse(m, std::string(kHeader) + "Content-Type: text/plain\r\n\r\n  \r\n\t\r\n");
  // A single body of only blank lines gives no body at all, unlike the empty part inside a
  // multipart.
  EXPECT_EQ(m.Bodies().Count(), 0);
}

TEST(MailMessageParse, BoundaryProblemsFallBackToOneBody) {
  TqvMailMessage m;
  // The boundary never occurs as a whole line.
  Parse(m, std::string(kHeader) + "Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz text\r\nbody\r\n");
  ASSERT_EQ(m.Bodies().Count(), 1);
  EXPECT_STREQ(m.Bodies().Items(0)->ClassName(), "TqvTextBody");
  // Without a boundary, "--" lines are no delimiters.
  Parse(m, std::string(kHeader) + "Content-Type: multipart/mixed\r\n\r\n--\r\nsig\r\n--\r\nend\r\n");
  ASSERT_EQ(m.Bodies().Count(), 1);
  // All four lines, the "--" lines included, stay in the single text body.
  EXPECT_EQ(dynamic_cast<TqvTextBody*>(m.Bodies().Items(0))->Strings().Count(), 4);
}

TEST(MailMessageParse, NestedPositionsCountInTheWholeText) {
  const std::string text = std::string(kHeader) +        // 0..2
                           "Content-Type: multipart/mixed; boundary=out\r\n"  // 3
                           "\r\n"                                             // 4
                           "--out\r\n"                                        // 5
                           "Content-Type: multipart/alternative; boundary=in\r\n"  // 6
                           "\r\n"                                             // 7
                           "--in\r\n"                                         // 8
                           "Content-Type: text/plain\r\n"                     // 9
                           "\r\n"                                             // 10
                           "inner one\r\n"                                    // 11
                           "inner two\r\n"                                    // 12
                           "--in--\r\n"                                       // 13
                           "--out--\r\n";                                     // 14
  TqvMailMessage m;
  Parse(m, text);
  // Positions count lines of the whole text. BodyStart is 5, the first "--out" line.
  EXPECT_EQ(m.BodyStart(), 5);
  ASSERT_EQ(m.Bodies().Count(), 1);
  auto* multi = dynamic_cast<TqvMultipartBody*>(m.Bodies().Items(0));
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->HeaderStart(), 6);
  EXPECT_EQ(multi->DataStart(), 8);
  ASSERT_EQ(multi->Bodies().Count(), 1);
  const TqvMessageBody* inner = multi->Bodies().Items(0);
  EXPECT_EQ(inner->HeaderStart(), 9);
  EXPECT_EQ(inner->DataStart(), 11);
  EXPECT_EQ(inner->EncodedLines(), 2);
  EXPECT_EQ(dynamic_cast<const TqvTextBody*>(inner)->Strings().Text(), "inner one\r\ninner two\r\n");
}

// ---- bodies ----

TEST(MessageBodies, TextSourceCrlfRules) {
  TqvMailMessage m;
  auto* t = m.Bodies().Add<TqvTextBody>();
  t->Strings().Add("");
  const auto read = [](TqvTextBody* ABody) {
    auto s = ABody->GetSourceStream();
    std::string out(static_cast<size_t>(s->Size()), '\0');
    s->ReadBuffer(out.data(), s->Size());
    return out;
  };
  // A lone empty line still gives CRLF, so it is not lost.
  EXPECT_EQ(read(t), "\r\n");
  t->Strings().Add("abc");
  // With two lines, CRLF separates them and no CRLF follows the last non-empty line.
  EXPECT_EQ(read(t), "\r\nabc");
}

TEST(MessageBodies, TextWithNulIsNotCut) {
  TqvMailMessage m;
  Parse(m, std::string(kHeader) + "Content-Type: text/plain\r\n\r\nbefore" + std::string(1, '\0') + "after\r\nnext\r\n");
  ASSERT_EQ(m.Bodies().Count(), 1);
  // The NUL byte becomes a space, and the line is not cut at it.
  EXPECT_EQ(dynamic_cast<TqvTextBody*>(m.Bodies().Items(0))->Strings().Text(), "before after\r\nnext\r\n");
}

TEST(MessageBodies, BadBase64FollowsErrorProcessing) {
  const std::string text = std::string(kHeader) +
                           "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                           "QUJD\r\n!!!!\r\nREVG\r\n";
  // Each run parses the same text in the given error mode and keeps the first captured payload, or
  // empty if none.
  const auto run = [&](TqvMessageErrorProcessing AMode, std::string& AData) {
    TqvMailMessage m;
    m.SetErrorProcessing(AMode);
    TPayloadCapture capture(m);
    Parse(m, text);
    AData = capture.Payloads.empty() ? "" : capture.Payloads.begin()->second;
  };
  std::string data;
  run(meExtractMaximumData, data);
  // Extracting the most keeps only what decoded before the bad line and drops the valid line after
  // it.
  EXPECT_EQ(data, "ABC");
  run(meIgnore, data);
  // Ignoring errors yields the encoded text itself, without the final CRLF.
  EXPECT_EQ(data, "QUJD\r\n!!!!\r\nREVG");
  // Stopping on errors throws EqvEncoderError out of the parse.
  EXPECT_THROW(run(meStop, data), EqvEncoderError);
}

TEST(MessageBodies, AttachmentNamesFromTheHeader) {
  // The lambda wraps the given part header in a one-part multipart and returns the attachment's
  // file name, or a marker if the part is not an attachment.
  const auto name = [](const std::string& AHeader) {
    TqvMailMessage m;
    Parse(m, std::string(kHeader) + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + AHeader +
                 "\r\n\r\nx\r\n--b--\r\n");
    const auto* a = dynamic_cast<const TqvAttachmentBody*>(m.Bodies().Items(0));
    return a ? a->FileName() : std::string("<no attachment>");
  };
  // A description without an extension gets ".dat", and one with an extension is used as it is.
  EXPECT_EQ(name("Content-Type: application/x\r\nContent-Description: report"), "report.dat");
  EXPECT_EQ(name("Content-Type: application/x\r\nContent-Description: scan.pdf"), "scan.pdf");
  // "/", ":" and "?" become "_", and the trailing dot is dropped.
  EXPECT_EQ(name("Content-Type: application/x; name=\"a/b:c?d.\""), "a_b_c_d");
  // A name of only "." becomes "_".
  EXPECT_EQ(name("Content-Type: application/x; name=\".\""), "_");
  // Kept as written for IMAP, and the safe form for applications.
  EXPECT_EQ(name("Content-Type: application/x\r\nContent-Disposition: attachment; filename=\"../../etc/x\""),
            "../../etc/x");
  // The safe form keeps only the last path component.
  EXPECT_EQ(SafeAttachmentFileName("../../etc/x"), "x");
  // When no usable component is left, the result is "_".
  EXPECT_EQ(SafeAttachmentFileName("C:\\tmp\\..\\"), "_");
  // An inline image part yields an empty file name, not the marker.
  EXPECT_EQ(name("Content-Type: image/png\r\nContent-Disposition: inline; filename=a.png"), "");
}

TEST(MessageBodies, ImageIdAndType) {
  TqvMailMessage m;
  auto* image = m.Bodies().Add<TqvImageBody>();
  image->SetFileName("pics/logo.JPG");
  // The type is taken from the extension, with its case kept.
  EXPECT_EQ(image->ContentType(), "image/JPG");
  EXPECT_TRUE(image->ContentID().starts_with("logo.JPG@"));
  // The Content-ID starts with the file's base name and "@", and holds no comma.
  EXPECT_EQ(image->ContentID().find(','), std::string::npos);
  auto* bare = m.Bodies().Add<TqvImageBody>();
  bare->SetFileName("dir.d/picture");
  // The dot in the directory name is not taken as an extension, so the subtype stays empty.
  EXPECT_EQ(bare->ContentType(), "image/");
}

// ---- the DKIM link ----

TEST(MailMessageDkim, SignsBuiltAndVerifiesParsedLines) {
  TqvMailMessage m;
  m.Bodies().Add<TqvTextBody>()->Strings().Add("x");
  {
    // The signer lives only inside these braces, and the message still points to it when it goes.
    TFakeDkim dkim;
    m.SetDkim(&dkim);
    const TStrings& l = m.MessageSource();
    // Building signs exactly once, and the signature becomes the first line.
    EXPECT_EQ(dkim.Signed, 1);
    EXPECT_EQ(l.Strings(0), "DKIM-Signature: v=1; b=fake");
    // The signer saw every built line but its own.
    EXPECT_EQ(dkim.SignedLines + 1, l.Count());
    TStringStream streamed;
    // The streamed output carries the same signature.
    m.SaveToStream(streamed);
    EXPECT_TRUE(streamed.DataString().starts_with("DKIM-Signature"));

    TqvMailMessage parsed;
    parsed.SetDkim(&dkim);
    // Parsing calls Verify with the lines as given, and the signature line is first.
    parsed.SetMessageSource(l);
    EXPECT_EQ(dkim.Verified, 1);
    EXPECT_EQ(dkim.VerifiedFirst, "DKIM-Signature: v=1; b=fake");
  }
  // The link went with the component.
  EXPECT_EQ(m.Dkim(), nullptr);
  // Without the link, the rebuilt lines carry no signature.
  EXPECT_EQ(IndexOfPrefix(m.MessageSource(), "DKIM-Signature"), -1);
}

TEST(MailMessageDkim, FailuresLeaveNoStaleState) {
  TqvMailMessage m;
  TFakeDkim dkim;
  m.SetDkim(&dkim);
  m.Bodies().Add<TqvTextBody>()->Strings().Add("x");
  dkim.FailSign = true;
  // A failing Sign throws out of MessageSource.
  EXPECT_THROW((void)m.MessageSource(), Exception);
  dkim.FailSign = false;
  // Once the flag is cleared, the next call builds and signs again, so the failed attempt left
  // nothing cached.
  EXPECT_EQ(m.MessageSource().Strings(0), "DKIM-Signature: v=1; b=fake");

  // A missing attachment file reaches the caller and leaves nothing cached either.
  auto* missing = m.Bodies().AddAttachment("/nonexistent/vx-file.bin");
  EXPECT_THROW((void)m.MessageSource(), EFOpenError);
  // After the body is removed, the next build succeeds and is signed.
  m.Bodies().Delete(m.Bodies().IndexOf(missing));
  EXPECT_EQ(m.MessageSource().Strings(0), "DKIM-Signature: v=1; b=fake");

  int changes = 0;
  m.OnChanged = [&](TObject*) { ++changes; };
  dkim.FailVerify = true;
  // A failing Verify throws out of the parse.
  EXPECT_THROW(Parse(m, std::string(kHeader) + "\r\nbody\r\n"), Exception);
  // The update ended: later changes still notify and rebuild.
  changes = 0;
  m.SetSubject("after");
  EXPECT_EQ(changes, 1);
  EXPECT_GE(m.MessageSource().IndexOf("Subject: after"), 0);
}

// ---- robustness and copies ----

TEST(MailMessageParse, CutOrDeepInputNeverRaises) {
  for (const char* name : {"related_nested.eml", "nonascii_filenames.eml", "rfc822_forward.eml"}) {
    TStringList all;
    TextToLines(ReadMimeData(name), all);
    // Every prefix of each sample file, from no lines to all of them, is parsed, and none may
    // throw.
    for (int keep = 0; keep <= all.Count(); ++keep) {
      TStringList cut;
      for (int i = 0; i < keep; ++i) cut.Add(all.Strings(i));
      TqvMailMessage m;
      TPayloadCapture capture(m);
      EXPECT_NO_THROW(m.SetMessageSource(cut)) << name << " cut at " << keep;
    }
  }
  // Nesting deeper than the limit is kept as an opaque part, not followed.
  std::string text = std::string(kHeader) + "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  // Sixty nested multiparts are opened, each declaring the boundary of the next.
  for (int i = 0; i < 60; ++i)
    text += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) +
            "\r\n\r\n";
  TqvMailMessage m;
  Parse(m, text + "--b60\r\nContent-Type: text/plain\r\n\r\ndeep\r\n");
  int depth = 0;
  const TqvMessageBodies* bodies = &m.Bodies();
  // The loop goes down while a level holds exactly one multipart body.
  while (bodies->Count() == 1 && dynamic_cast<const TqvMultipartBody*>(bodies->Items(0))) {
    bodies = &dynamic_cast<const TqvMultipartBody*>(bodies->Items(0))->Bodies();
    ++depth;
  }
  // Nesting stops well before the 60 levels given, and the kept part is an attachment body.
  EXPECT_LT(depth, 40);
  ASSERT_EQ(bodies->Count(), 1);
  EXPECT_STREQ(bodies->Items(0)->ClassName(), "TqvAttachmentBody");
}

TEST(MessageBodies, AssignCopiesClassesAndContents) {
  TqvMailMessage m;
  m.Bodies().Add<TqvTextBody>()->Strings().Add("hello");
  auto* multi = m.Bodies().Add<TqvMultipartBody>();
  multi->SetContentType("multipart/alternative");
  multi->Bodies().Add<TqvTextBody>()->Strings().Add("inner");
  auto* image = multi->Bodies().Add<TqvImageBody>();
  image->SetContentID("id@x");
  TqvMailMessage copy;
  // SetBodies copies the whole tree, nested multiparts included.
  copy.SetBodies(m.Bodies());
  ASSERT_EQ(copy.Bodies().Count(), 2);
  // Text() ends every line with CRLF, so the copied single line reads "hello\r\n".
  EXPECT_EQ(dynamic_cast<TqvTextBody*>(copy.Bodies().Items(0))->Strings().Text(), "hello\r\n");
  auto* copied = dynamic_cast<TqvMultipartBody*>(copy.Bodies().Items(1));
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->ContentType(), "multipart/alternative");
  ASSERT_EQ(copied->Bodies().Count(), 2);
  EXPECT_EQ(dynamic_cast<TqvImageBody*>(copied->Bodies().Items(1))->ContentID(), "id@x");
  // The copy's nested bodies belong to the copy.
  EXPECT_EQ(copied->Bodies().Items(0)->Message(), &copy);
}

TEST(MailMessageParse, TabFoldedReferencesAreFourIds) {
  TqvMailMessage m;
  // The continuation lines, one folded with a space and one with a tab, split into separate ids.
  Parse(m, std::string(kHeader) + "References: <r1@x>\r\n <r2@x>\r\n\t<r3@x> <r4@x>\r\n\r\nbody\r\n");
  ASSERT_EQ(m.References().Count(), 4);
  EXPECT_EQ(m.References().Strings(1), "<r2@x>");
  EXPECT_EQ(m.References().Strings(2), "<r3@x>");
}

TEST(MailMessageParse, ParameterNamesMatchOnlyWholeNames) {
  TqvMailMessage m;
  // "x-mac-type" and "x-filename" end in "type" and "filename" but must not be taken for those
  // parameters.
  Parse(m, std::string(kHeader) +
               "Content-Type: multipart/related; x-mac-type=\"ABCD\"; type=\"text/html\"; boundary=b\r\n\r\n"
               "--b\r\nContent-Type: application/pdf; x-filename=a.pdf; name=\"b.pdf\"\r\n\r\nx\r\n--b--\r\n");
  EXPECT_EQ(m.ContentSubType(), "text/html");
  ASSERT_EQ(m.Bodies().Count(), 1);
  const auto* a = dynamic_cast<const TqvAttachmentBody*>(m.Bodies().Items(0));
  ASSERT_NE(a, nullptr);
  // The name comes from name=, not from x-filename.
  EXPECT_EQ(a->FileName(), "b.pdf");
}

TEST(MailMessageBuild, ARebuiltBodyKeepsALabelTrueToItsBytes) {
  // UTF-8 bytes that the text model holds without loss.
  const std::string umlauts = "L\xC3\xBC ni hao \xE4\xBD\xA0\xE5\xA5\xBD";
  const auto header = [](const TStrings& ALines, int AFrom, const std::string& AName) {
    for (int i = AFrom; i < ALines.Count() && !ALines.Strings(i).empty(); ++i)
      if (ALines.Strings(i).starts_with(AName + ": ")) return ALines.Strings(i).substr(AName.size() + 2);
    return std::string("<none>");
  };
  // A single 8bit part.
  TqvMailMessage single;
  Parse(single, std::string(kHeader) +
                    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Content-Transfer-Encoding: 8bit\r\n\r\n" + umlauts + "\r\n");
  // The single 8bit part is rebuilt with its label and bytes unchanged.
  const TStrings& lines = single.MessageSource();
  EXPECT_EQ(header(lines, 0, "Content-Transfer-Encoding"), "8bit");
  EXPECT_EQ(lines.Strings(lines.Count() - 1), umlauts);

  // 8bit and 7bit parts of one multipart message keep their own labels.
  TqvMailMessage multi;
  Parse(multi, std::string(kHeader) +
                   "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                   "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                   umlauts + "\r\n--b\r\nContent-Type: text/plain; charset=us-ascii\r\n"
                   "Content-Transfer-Encoding: 7bit\r\n\r\nplain\r\n--b--\r\n");
  const TStrings& parts = multi.MessageSource();
  // The rebuild draws a new "Mark=_" boundary in place of "b", so its first delimiter is searched
  // for.
  const int first = IndexOfPrefix(parts, "--Mark=_");
  ASSERT_GE(first, 0);
  EXPECT_EQ(header(parts, first + 1, "Content-Transfer-Encoding"), "8bit");
  const int second = IndexOfPrefix(parts, umlauts);
  ASSERT_GT(second, first);
  // The line after the UTF-8 text is the next delimiter, so the second part's header starts two
  // lines on.
  EXPECT_EQ(header(parts, second + 2, "Content-Transfer-Encoding"), "7bit");
  // The message's own encoding stays: a new part chooses its own.
  EXPECT_EQ(multi.Encoding(), cmNone);

  // Unlabelled (or labelled 7bit) 8-bit bytes are labelled by what they are.
  TqvMailMessage unlabelled;
  Parse(unlabelled, std::string(kHeader) + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                        umlauts + "\r\n");
  // The 8-bit bytes have no encoding label, so the rebuild labels them 8bit.
  EXPECT_EQ(header(unlabelled.MessageSource(), 0, "Content-Transfer-Encoding"), "8bit");
  TqvMailMessage ascii;
  Parse(ascii, std::string(kHeader) + "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nplain\r\n");
  // Pure ASCII without a label is written as 7bit.
  EXPECT_EQ(header(ascii.MessageSource(), 0, "Content-Transfer-Encoding"), "7bit");
}
