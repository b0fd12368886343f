// DKIM-Signature fields and key records: parsing rules and errors, the built
// layout (checked with python3-dkim's tag parser), key records both ways.
#include <gtest/gtest.h>

#include "PythonOracle.h"
#include "qvDkimKey.h"
#include "qvDkimSignature.h"
#include "qvDkimUtils.h"

namespace {

// Returns the ErrorCode of the EqvDkimError that Parse throws, or 0 when Parse succeeds. Any other
// exception type propagates out of the helper.
int ParseCode(const std::string& AValue) {
  TqvDkimSignature sig;
  try {
    sig.Parse(AValue);
  } catch (const EqvDkimError& e) {
    return e.ErrorCode;
  }
  return 0;
}

// Holds every tag the tests need except v, so callers prepend a version, or leave it out to see
// the field refused.
const std::string kBase = "a=rsa-sha256; d=example.com; s=sel; h=From:To; bh=Ym9keQ==; b=c2ln";

// Twelve signed names make the h tag long enough that Build must fold it at a width of 76.
void Fill(TqvDkimSignature& ASig) {
  ASig.Version = 1;
  ASig.SignatureAlgorithm = "rsa-sha256";
  ASig.Domain = "example.com";
  ASig.Selector = "sel";
  ASig.BodyHash = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
  for (const char* h : {"From", "To", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Type",
                        "Content-Transfer-Encoding", "Reply-To", "Cc", "In-Reply-To", "References"})
    ASig.SignedHeaderFields.Add(h);
}

}  // namespace

TEST(DkimSignatureField, ParsesTagsAndRefusesBadOnes) {
  TqvDkimSignature sig;
  sig.Parse("v=2; " + kBase + "; c=relaxed/simple; l=10; i=joe=40example.com; t=123456789012345; "
            "z=From:a=7Cb|Subject:x=0D=0A=20y");
  // A version of 2 is accepted.
  EXPECT_EQ(sig.Version, 2);
  EXPECT_EQ(sig.SignedHeaderFields.Text(), "From\r\nTo\r\n");
  EXPECT_EQ(sig.GetHeaderCanonicalization(), "relaxed");
  EXPECT_EQ(sig.GetBodyCanonicalization(), "simple");
  EXPECT_EQ(sig.GetHashAlgorithm(), "sha256");
  EXPECT_EQ(sig.BodyLength, 10);
  // The i value is DKIM quoted-printable decoded, so =40 becomes "@".
  EXPECT_EQ(sig.UserIdentity, "joe@example.com");
  // From t=123456789012345 the test expects 123456789012, the first twelve digits. It compares
  // after LocalToUTC, so the stored value is treated as local time.
  EXPECT_EQ(DateTimeToUnix(LocalToUTC(sig.SignatureTimestamp)), 123456789012);
  // The z tag is split at "|", and each entry is decoded, so "a=7Cb" gives "a|b". The encoded CR
  // LF and blank in the Subject entry show up in Text as the separate line " y".
  EXPECT_EQ(sig.CopiedHeaderFields.Text(), "From:a|b\r\nSubject:x\r\n y\r\n");
  EXPECT_EQ(sig.BodyHash, "Ym9keQ==");
  EXPECT_EQ(sig.Signature, "c2ln");

  // One word names the header's algorithm; the body's is then simple.
  sig.Parse("v=1; " + kBase + "; c=relaxed");
  EXPECT_EQ(sig.GetHeaderCanonicalization() + "/" + sig.GetBodyCanonicalization(), "relaxed/simple");
  sig.Parse("v=1; " + kBase + "; c=simple/relaxed");
  EXPECT_EQ(sig.GetHeaderCanonicalization() + "/" + sig.GetBodyCanonicalization(), "simple/relaxed");
  // Without a c tag, both canonicalizations read as simple.
  sig.Parse("v=1; " + kBase);
  EXPECT_EQ(sig.GetHeaderCanonicalization() + sig.GetBodyCanonicalization(), "simplesimple");
  // These values are refused only when the hash algorithm is read, not when they are assigned.
  for (const char* a : {"rsa", "rsa-sha256-x"}) {
    sig.SignatureAlgorithm = a;
    EXPECT_THROW((void)sig.GetHashAlgorithm(), EqvDkimError) << a;
  }

  // The same tags without v are refused.
  EXPECT_EQ(ParseCode(kBase), kDkimInvalidFormat);
  EXPECT_EQ(ParseCode("v=x; " + kBase), kDkimInvalidFormat);
  // A negative l is refused, but an empty l passes.
  EXPECT_EQ(ParseCode("v=1; " + kBase + "; l=-5"), kDkimInvalidFormat);
  EXPECT_EQ(ParseCode("v=1; " + kBase + "; l="), 0);
  // A field lacking the s and b tags is refused.
  EXPECT_EQ(ParseCode("v=1; a=rsa-sha256; d=example.com; h=From; bh=x"), kDkimInvalidFormat);
  // bh before h, as some signers write it.
  EXPECT_EQ(ParseCode("v=1; a=rsa-sha256; bh=aGVsbG8h; d=x.org; s=s; h=From:Subject; b=AA=="), 0);
}

TEST(DkimSignatureField, BuildsAFieldOtherVerifiersRead) {
  TqvDkimSignature sig;
  Fill(sig);
  // The entry "\ttwo" is a fold line that belongs to the Subject entry before it.
  sig.CopiedHeaderFields.Add("From: a|b <a@example.com>");
  sig.CopiedHeaderFields.Add("Subject: one;");
  sig.CopiedHeaderFields.Add("\ttwo");
  TStringList lines;
  lines.SetText("From: a@example.com\r\n\r\nbody\r\n");
  // Inserts the field at the top of the lines, folded to 76 characters.
  sig.Build(lines, 76);
  // The empty b tag stands alone on the field's last line.
  int last = 0;
  while (lines.Strings(last + 1).size() > 0 && lines.Strings(last + 1)[0] == '\t') ++last;
  EXPECT_EQ(lines.Strings(last), "\tb=");
  for (int i = 0; i <= last; ++i) EXPECT_LE(lines.Strings(i).size(), 76u) << lines.Strings(i);

  // A 300-character signature forces SetSignatureValue to spread the b value over several lines,
  // all still starting at the "\tb=" line.
  sig.Signature = std::string(300, 'Q');
  sig.SetSignatureValue(lines, 76);
  EXPECT_EQ(lines.Strings(last).substr(0, 3), "\tb=");
  EXPECT_EQ(lines.Strings(last + 1)[0], '\t');

  std::string field;
  // Collects the field's lines up to the message's own From line.
  for (int i = 0; lines.Strings(i) != "From: a@example.com"; ++i) field += lines.Strings(i) + "\r\n";
  // The h entries are stripped and the blanks in b are removed, so only the tag values are
  // compared and not how the field was folded.
  const std::string tags = testsupport::RunPython(R"(
import sys
from dkim.util import parse_tag_value
v = open(sys.argv[1], "rb").read().split(b":", 1)[1]
t = parse_tag_value(v)
out = [t[b"d"], t[b"s"], t[b"a"], b":".join(x.strip() for x in t[b"h"].split(b":")),
       b"".join(t[b"b"].split()), t[b"z"]]
open(sys.argv[2], "wb").write(b"\n".join(out))
)",
                                                  field);
  ASSERT_NE(tags, "<failed>");
  std::string h = "From:To:Subject:Date:Message-ID:MIME-Version:Content-Type:Content-Transfer-Encoding:"
                  "Reply-To:Cc:In-Reply-To:References";
  // In z, the "|" inside the name becomes =7C, the blank =20 and ";" =3B. The fold line "\ttwo"
  // joins the Subject entry as =0D=0A=09two.
  EXPECT_EQ(tags, "example.com\nsel\nrsa-sha256\n" + h + "\n" + std::string(300, 'Q') +
                      "\nFrom:=20a=7Cb=20<a@example.com>|Subject:=20one=3B=0D=0A=09two");

  // Parsing our own field gives the copied fields back.
  TqvDkimHeaderFieldList list;
  list.Parse(0, &lines);
  TqvDkimSignature back;
  // Parsing its own output decodes z back into the three entries, with the Subject entry split
  // again at its CR LF.
  back.Parse(list.GetFieldValue(0));
  EXPECT_EQ(back.CopiedHeaderFields.Text(), "From: a|b <a@example.com>\r\nSubject: one;\r\n\ttwo\r\n");
  EXPECT_EQ(back.SignedHeaderFields.Count(), 12);
}

TEST(DkimSignatureField, BuildRefusesMissingParameters) {
  // Applies one change to a filled signature, then builds. It returns the error code and reports
  // through ALinesAfter how many lines existed when Build threw.
  const auto buildCode = [](auto AChange, int& ALinesAfter) {
    TqvDkimSignature sig;
    Fill(sig);
    AChange(sig);
    TStringList lines;
    lines.SetText("From: a\r\n\r\nb\r\n");
    ALinesAfter = 0;
    try {
      sig.Build(lines, 76);
    } catch (const EqvDkimError& e) {
      ALinesAfter = lines.Count();
      return e.ErrorCode;
    }
    return 0;
  };
  int after = 0;
  EXPECT_EQ(buildCode([](TqvDkimSignature& s) { s.Selector.clear(); }, after), kDkimInvalidParams);
  // That count is the three message lines plus one line of the field.
  EXPECT_EQ(after, 4);  // the field stays, as far as it was built
  // An expiration equal to the timestamp is refused.
  EXPECT_EQ(buildCode([](TqvDkimSignature& s) { s.SignatureExpiration = s.SignatureTimestamp = 46000; }, after),
            kDkimInvalidParams);
  // Index 0 is "From", so the signed names then lack From.
  EXPECT_EQ(buildCode([](TqvDkimSignature& s) { s.SignedHeaderFields.Delete(0); }, after), kDkimInvalidParams);
  EXPECT_EQ(buildCode([](TqvDkimSignature& s) { s.Version = -1; }, after), kDkimInvalidParams);
  EXPECT_EQ(buildCode([](TqvDkimSignature&) {}, after), 0);

  TqvDkimSignature sig;
  Fill(sig);
  TStringList lines;
  // Lines holding no built field make SetSignatureValue throw.
  EXPECT_THROW(sig.SetSignatureValue(lines, 76), EqvDkimError);
}

TEST(DkimKeyRecord, ParsesAndBuilds) {
  TqvDkimKey key;
  // The t flag x is dropped, both spellings in s=email:Email give one service type, blanks around
  // the h names are trimmed, n is decoded, and an empty p leaves PublicKey empty.
  key.Parse("v=DKIM1; k=rsa; t=y:s:x; s=email:Email; h=sha1 : sha256; n=a=20note; p=");
  EXPECT_EQ(key.Version, "DKIM1");
  EXPECT_EQ(key.KeyType, "rsa");
  EXPECT_TRUE(key.PublicKey.empty());
  EXPECT_EQ(key.Flags, (TqvDkimKeyFlags{ddfTestingDomain, ddfCheckUserIdentityDomain}));
  EXPECT_EQ(key.ServiceType, (TqvDkimKeyServiceTypes{ddsEmail}));
  EXPECT_EQ(key.AcceptableHashAlgorithms.Text(), "sha1\r\nsha256\r\n");
  EXPECT_EQ(key.Notes, "a note");
  std::string text;
  key.Build(text);
  // The tags come out as v, h, k, n, s, t, p. The unknown flag is not written, and the notes are
  // encoded again.
  EXPECT_EQ(text, "v=DKIM1; h=sha1:sha256; k=rsa; n=a=20note; s=email; t=y:s; p=");

  // A second Parse clears earlier values, so Version is empty and Build writes only p.
  key.Parse("p=MIGf");
  EXPECT_TRUE(key.Version.empty());
  key.Build(text);
  EXPECT_EQ(text, "p=MIGf");
}
