// The message layer's published elements that were once missing or out of
// reach, called through their public headers: streaming a message's body
// list out and back in (the "Items" property, ReadData/WriteData of the four
// body classes, the class registry, the message's Loaded), and DKIM's
// CreateSignature and SetDefaultSignedHeaderFields.
#include "ClassRegistry.h"
#include "Filer.h"
#include "Streams.h"
#include "qvDkim.h"
#include "qvHeaderFieldList.h"
#include "qvMailMessage.h"
#include "qvMessageBody.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every streamed property of a body list, nested lists included.
std::string Describe(const TqvMessageBodies& ABodies) {
  // Recurses into each multipart's own list, so two descriptions are equal only if every nesting
  // level matches.
  std::string out = "[";
  for (int i = 0; i < ABodies.Count(); ++i) {
    const TqvMessageBody* b = ABodies.Items(i);
    out += std::string(b->ClassName()) + "{" + b->ContentType() + "|" + std::to_string(b->Encoding()) + "|" +
           b->ContentDisposition() + "|" + b->ExtraFields().Text();
    if (const auto* t = dynamic_cast<const TqvTextBody*>(b)) out += "|" + t->Strings().Text() + "|" + t->CharSet();
    // Image bodies pass this cast too, which is why the image entry checked later shows a file
    // name and a content ID.
    if (const auto* a = dynamic_cast<const TqvAttachmentBody*>(b)) out += "|" + a->FileName() + "|" + a->ContentID();
    if (const auto* m = dynamic_cast<const TqvMultipartBody*>(b)) out += "|" + m->ContentSubType() + Describe(m->Bodies());
    out += "}";
  }
  return out + "]";
}

// Fills a message with all four body classes, a multipart nested two deep, an extra header field,
// a content ID, a disposition and non-default encodings. This gives most streamed properties a
// value that differs from a fresh body.
void MakeBodies(TqvMailMessage& AMessage) {
  auto* text = AMessage.Bodies().Add<TqvTextBody>();
  text->Strings().SetText("Hello,\r\n\r\nthe report is attached.\r\n");
  text->SetCharSet("utf-8");
  text->SetEncoding(cmQuotedPrintable);
  text->ExtraFields().Add("X-Note: first");
  auto* pdf = AMessage.Bodies().Add<TqvAttachmentBody>();
  pdf->SetContentType("application/pdf");
  // The path does not exist. Streaming stores only the name, and the test below supplies this
  // attachment's data through OnLoadAttachment.
  pdf->SetFileName("/nonexistent/folder/report.pdf");
  pdf->SetContentID("report@example.test");
  pdf->SetContentDisposition("attachment");
  pdf->SetEncoding(cmBase64);
  auto* alt = AMessage.Bodies().Add<TqvMultipartBody>();
  alt->SetContentType("multipart/related");
  alt->SetContentSubType("text/html");
  // Bytes above 0x7F in the inner text must stream out and back unchanged.
  alt->Bodies().Add<TqvTextBody>()->Strings().Add("<p>inner \xE4\xBD\xA0\xE5\xA5\xBD</p>");
  auto* logo = alt->Bodies().Add<TqvImageBody>();
  logo->SetFileName("logo.png");
  auto* deeper = alt->Bodies().Add<TqvMultipartBody>();
  deeper->Bodies().Add<TqvAttachmentBody>()->SetContentType("application/octet-stream");
}

std::string Streamed(const TqvMessageBodies& ABodies) {
  TStringStream s;
  ABodies.SaveToStream(s);
  return s.DataString();
}

}  // namespace

TEST(PublishedMessage, BodiesStreamOutAndBackAsAssignCopiesThem) {
  TqvMailMessage original;
  MakeBodies(original);
  const std::string data = Streamed(original.Bodies());

  TqvMailMessage loaded;
  // The loading message already has a body and a built source. The later search for "replaced by
  // the load" shows that the load drops the body and that the source is built again.
  loaded.Bodies().Add<TqvTextBody>()->Strings().Add("replaced by the load");
  (void)loaded.MessageSource();
  int changes = 0;
  // The handler is set only after setup, so the count covers the load alone.
  loaded.OnChanged = [&](TObject*) { ++changes; };
  TStringStream in(data);
  loaded.Bodies().LoadFromStream(in);
  EXPECT_EQ(changes, 1);  // Loaded: one Changed for the whole load
  EXPECT_FALSE(loaded.Loading());
  // The load must consume the whole stream and leave nothing behind.
  EXPECT_EQ(in.Position(), in.Size());

  TqvMailMessage assigned;
  assigned.SetBodies(original.Bodies());
  EXPECT_EQ(Describe(loaded.Bodies()), Describe(assigned.Bodies()));
  // The image body's content ID is formed from its file name followed by "@", as the "logo.png@"
  // prefix shows.
  EXPECT_NE(Describe(loaded.Bodies()).find("TqvImageBody{image/png|2|||logo.png|logo.png@"), std::string::npos)
      << Describe(loaded.Bodies());
  EXPECT_EQ(Streamed(loaded.Bodies()), data);  // the same bytes again
  // The nested bodies belong to the loading message, and the text built anew.
  auto* alt = dynamic_cast<TqvMultipartBody*>(loaded.Bodies().Items(2));
  ASSERT_NE(alt, nullptr);
  // After loading, the nested bodies point at the message that loaded them, not at the one that
  // wrote the stream.
  EXPECT_EQ(alt->Bodies().Items(0)->Message(), &loaded);
  // The PDF's file name does not exist, so the handler supplies its data. Building the source then
  // does not depend on the file system.
  loaded.OnLoadAttachment = [](TObject*, TqvAttachmentBody*, std::string&, std::unique_ptr<TStream>& AData,
                               bool& Handled) {
    AData = std::make_unique<TStringStream>("%PDF");
    Handled = true;
  };
  const std::string text = loaded.MessageSource().Text();
  EXPECT_EQ(text.find("replaced by the load"), std::string::npos);
  EXPECT_NE(text.find("the report is attached."), std::string::npos);

  // An empty list is an empty property block.
  TqvMailMessage empty;
  EXPECT_EQ(Streamed(empty.Bodies()), std::string(1, '\0'));

  // The four classes are found by name in the class registry.
  for (const char* name : {"TqvTextBody", "TqvAttachmentBody", "TqvImageBody", "TqvMultipartBody"})
    EXPECT_NE(dynamic_cast<const TqvMessageBodyClass*>(plat::GetClass(name)), nullptr) << name;
}

TEST(PublishedMessage, ABodyStreamThatCannotBeReadIsRefusedAndLeavesNoBodies) {
  // Each load starts with one body in the list, so a failed load can be seen to clear it. Only
  // EFilerError is caught, and its message is returned; an empty string means the load succeeded.
  const auto load = [](const std::string& AData) {
    TqvMailMessage m;
    m.Bodies().Add<TqvTextBody>();
    TStringStream in(AData);
    std::string error;
    try {
      m.Bodies().LoadFromStream(in);
    } catch (const EFilerError& e) {
      error = e.Message();
    }
    if (!error.empty()) {
      // After a refused load the list must be empty, not half read.
      EXPECT_EQ(m.Bodies().Count(), 0) << error;
    }
    // Checked on both paths: the loading flag must be reset even when the load throws.
    EXPECT_FALSE(m.Loading());
    return error;
  };
  // Writes an Items stream holding one body entry, with the given class name and encoding value,
  // and every string property empty.
  const auto entry = [](const std::string& AClass, int64_t AEncoding) {
    TStringStream s;
    plat::TWriter w(s);
    w.WritePropName("Items");
    w.WriteListBegin();
    w.WriteString(AClass);
    for (int i = 0; i < 4; ++i) w.WriteString("");  // text, charset, extra fields, content type
    w.WriteInteger(AEncoding);
    w.WriteString("");
    w.WriteListEnd();
    w.WriteListEnd();
    return s.DataString();
  };
  EXPECT_EQ(load(entry("TqvTextBody", cm8Bit)), "");
  EXPECT_EQ(load(entry("TqvVideoBody", 0)), "Class TqvVideoBody not found");
  EXPECT_EQ(load(entry("TqvTextBody", 9)), "Invalid property value 9");
  // The class is registered so that the name lookup succeeds. What fails is the check that the
  // class is a message body.
  const plat::TPersistentClass widget("TqvProbeWidget");
  const plat::TClassRegistration registered(widget);
  EXPECT_EQ(load(entry("TqvProbeWidget", 0)), "Class TqvProbeWidget is not a message body");
  EXPECT_EQ(load(entry(std::string(300, 'T'), 0)), "Stream holds a name longer than 255 bytes");
  {
    TStringStream s;
    plat::TWriter w(s);
    // Items is the only property name the body list accepts. Any other name, here Colour, is
    // refused.
    w.WritePropName("Colour");
    EXPECT_EQ(load(s.DataString()), "Unknown or repeated property Colour of TqvMessageBodies");
  }

  // Cut anywhere, a good stream is refused, never half read.
  TqvMailMessage m;
  MakeBodies(m);
  const std::string data = Streamed(m.Bodies());
  // Every proper prefix is refused, from the empty stream up to one byte short of the whole.
  for (size_t n = 0; n < data.size(); ++n) EXPECT_FALSE(load(data.substr(0, n)).empty()) << n;

  // Nesting deeper than the parser allows is refused.
  TqvMailMessage deep;
  TqvMessageBodies* list = &deep.Bodies();
  // Forty levels of multipart nesting is above the limit of 32 named in the expected error.
  for (int i = 0; i < 40; ++i) list = &list->Add<TqvMultipartBody>()->Bodies();
  EXPECT_EQ(load(Streamed(deep.Bodies())), "Stream nests message bodies deeper than 32");
}

TEST(PublishedMessage, DkimSignatureFromThePropertiesAndDefaultFields) {
  TqvDkim dkim;
  TStringList fields;
  fields.Add("From");
  dkim.SetSignedHeaderFields(fields);
  dkim.SetDomain("example.test");
  dkim.SetSelector("s1");
  dkim.SetBodyLength(10);
  dkim.SetUserIdentity("@example.test");
  // The signature takes its values from the properties set above. The returned reference is the
  // element stored in Signatures.
  TqvDkimSignature& sig = dkim.CreateSignature();
  EXPECT_EQ(dkim.Signatures().Count(), 1);
  EXPECT_EQ(&dkim.Signatures()[0], &sig);
  // Version, algorithm and query method are never set by this test, so these are the defaults
  // CreateSignature fills in.
  EXPECT_EQ(sig.Version, 1);
  EXPECT_EQ(sig.SignatureAlgorithm, "rsa-sha256");
  EXPECT_EQ(sig.Domain, "example.test");
  EXPECT_EQ(sig.Selector, "s1");
  EXPECT_EQ(sig.BodyLength, 10);
  EXPECT_EQ(sig.UserIdentity, "@example.test");
  EXPECT_EQ(sig.QueryMethod, "dns/txt");
  EXPECT_EQ(sig.SignedHeaderFields.Text(), "From\r\n");

  int changes = 0;
  dkim.OnChanged = [&](TObject*) { ++changes; };
  // The second call sets the same list again and raises no change, so the count stays at 1.
  dkim.SetDefaultSignedHeaderFields();
  EXPECT_EQ(dkim.SignedHeaderFields().Text(), "Date\r\nFrom\r\nTo\r\nSubject\r\nMIME-Version\r\nContent-Type\r\n");
  dkim.SetDefaultSignedHeaderFields();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(sig.SignedHeaderFields.Text(), "From\r\n");  // the signature keeps its copy
}

TEST(PublishedMessage, HeaderReadersAndEightBitParts) {
  // GetItemValue matches whole item names; a fold's whitespace stays; the
  // References split at any whitespace; 8bit data parses as cm8Bit.
  TStringList lines;
  // "x-filename" comes before "name", so a lookup that matched inside a longer item name would
  // return a.pdf instead of b.pdf.
  lines.SetText("Content-Type: application/pdf; x-filename=a.pdf; name=b.pdf\r\nSubject: a\r\n\tb\r\n"
                "References: <1@x>\r\n\t<2@x>\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xC3\xBC\r\n");
  TqvHeaderFieldList header;
  header.Parse(0, &lines);
  // GetItemValue also reports the item's position and length through these. The test checks only
  // the value.
  int pos = 0, len = 0;
  EXPECT_EQ(header.GetItemValue(header.GetFieldValue("content-type"), "name", pos, len), "b.pdf");
  // Unfolding removes the CRLF and keeps the tab, so "a\r\n\tb" reads as "a\tb".
  EXPECT_EQ(header.GetFieldValue("subject"), "a\tb");
  TqvMailMessage m;
  m.SetMessageSource(lines);
  EXPECT_EQ(m.References().Count(), 2);
  ASSERT_EQ(m.Bodies().Count(), 1);
  // The part is 8bit while the message itself reports cmNone, so the encoding is kept per body.
  EXPECT_EQ(m.Bodies().Items(0)->Encoding(), cm8Bit);
  EXPECT_EQ(m.Encoding(), cmNone);
}
