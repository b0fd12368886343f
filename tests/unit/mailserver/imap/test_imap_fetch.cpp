// FETCH items: the item-list parser, ENVELOPE, BODYSTRUCTURE and the
// BODY[section]<partial> writer, checked byte for byte on small messages, with
// every literal's count checked against the bytes that follow it.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "Streams.h"
#include "StringList.h"
#include "qvImapFetch.h"

namespace {

// Once every line gets its CRLF, the header is 251 bytes (seven fields plus the blank line) and
// the 13 body lines are 249, so the whole message is the 500 bytes that BODY[] expects. Part 1 is
// the 21 bytes of its two text lines.
const std::vector<std::string> kMessageM = {
    "From: \"Alice Example\" <alice@example.com>",
    "To: bob@example.org, \"Carol C\" <carol@example.net>",
    "Subject: Hello",
    "Date: Mon, 2 Mar 2026 10:00:00 +0100",
    "Message-ID: <abc123@example.com>",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=\"XYZ\"",
    "",
    "preamble",
    "--XYZ",
    "Content-Type: text/plain; charset=us-ascii",
    "",
    "Hi Bob,",
    "second line.",
    "--XYZ",
    "Content-Type: application/pdf; name=\"a.pdf\"",
    "Content-Transfer-Encoding: base64",
    "Content-Disposition: attachment; filename=\"a.pdf\"",
    "",
    "JVBERi0xLjQK",
    "--XYZ--",
};

// Outer multipart/mixed holding a multipart/alternative and a part without
// any Content-Type.
const std::vector<std::string> kNested = {
    "From: a@example.com",
    "Subject: nested",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=\"OUT\"",
    "",
    "--OUT",
    "Content-Type: multipart/alternative; boundary=\"IN\"",
    "",
    "--IN",
    "Content-Type: text/plain",
    "",
    "plain text",
    "--IN",
    "Content-Type: text/html; charset=utf-8",
    "",
    "<p>html</p>",
    "--IN--",
    "",
    "--OUT",
    "",
    "no type here",
    "--OUT--",
};

// A forward: a note, then the forwarded message (itself multipart) as a
// message/rfc822 part, which holds a forwarded message without MIME fields.
const std::vector<std::string> kForward = {
    "From: ann@example.com",
    "Subject: Fwd: Lunch",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=\"F1\"",
    "",
    "--F1",
    "Content-Type: text/plain; charset=us-ascii",
    "",
    "See below.",
    "--F1",
    "Content-Type: message/rfc822",
    "",
    "From: \"Carol\" <carol@example.com>",
    "Subject: Lunch",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=\"F2\"",
    "",
    "--F2",
    "Content-Type: text/plain",
    "",
    "At noon?",
    "--F2",
    "Content-Type: message/rfc822",
    "",
    "From: dan@example.com",
    "Subject: Menu",
    "",
    "Soup.",
    "--F2--",
    "--F1--",
};

// This single-part message has no MIME fields. No delimiter follows it to claim the final CRLF, so
// its body is 7 + 2 + 12 + 2 = 23 bytes with 2 line breaks.
const std::vector<std::string> kPlain = {"From: alice@example.com", "Subject: plain", "", "Hi Bob,", "second line."};

// Lines go in without line ends; the literal counts below show the writers put a CRLF after each
// one. The returned list is a temporary, so callers dereference it inside the full expression of
// the writer call, which keeps it alive for that call.
std::unique_ptr<TStringList> Lines(const std::vector<std::string>& AText) {
  auto list = std::make_unique<TStringList>();
  for (const auto& s : AText) list->Add(s);
  return list;
}

// The item name is built as "BODY[section]", while the section and the partial go in as separate
// arguments. An empty APartial means the whole section.
std::string Body(const std::vector<std::string>& AText, const std::string& ASection, const std::string& APartial = "") {
  TStringStream out;
  TqvImap4FetchBody::GetBody(*Lines(AText), "BODY[" + ASection + "]", out, ASection, APartial);
  return out.DataString();
}

std::string Structure(const std::vector<std::string>& AText) {
  TStringStream out;
  TqvImap4FetchBodyStructure::GetBodyStructure(*Lines(AText), out);
  return out.DataString();
}

std::string Envelope(const std::vector<std::string>& AText) {
  TStringStream out;
  TqvImap4FetchEnvelope::GetEnvelope(*Lines(AText), out);
  return out.DataString();
}

// Every "{n}" CRLF must be followed by exactly n bytes before the next token.
void ExpectLiteralsHold(const std::string& AText, size_t ALiteralEnd) {
  // Only the first '{' is looked at, which is the one literal each single-section answer here
  // carries.
  const size_t open = AText.find('{');
  ASSERT_NE(open, std::string::npos) << AText;
  const size_t close = AText.find("}\r\n", open);
  ASSERT_NE(close, std::string::npos);
  // The count sits between the braces, and its bytes must end exactly at ALiteralEnd. For example,
  // "BODY[1] {21}" puts '{' at 8 and '}' at 11, so 11 + 3 + 21 = 35, the length of that answer.
  const size_t n = std::stoul(AText.substr(open + 1, close - open - 1));
  EXPECT_EQ(close + 3 + n, ALiteralEnd) << AText;
}

// Each parsed item is rebuilt as its Name, followed by [Section] and <Partial> only when they are
// non-empty. This lets a test compare the parse against one string per item.
std::vector<std::string> Names(const std::string& AText) {
  TqvImap4FetchList list;
  list.Parse(AText);
  std::vector<std::string> out;
  for (int i = 0; i < list.GetCount(); ++i) {
    const auto& item = list.GetItem(i);
    out.push_back(item.Name + (item.Section.empty() ? "" : "[" + item.Section + "]") +
                  (item.Partial.empty() ? "" : "<" + item.Partial + ">"));
  }
  return out;
}

}  // namespace

TEST(ImapFetchList, ParsesItemsMacrosAndBodyForms) {
  using V = std::vector<std::string>;
  // BODY alone is the non-extensible structure, under a name no client sends.
  EXPECT_EQ(Names("BODY"), V{kFetchBodyShapeItem});
  // FULL expands to four items plus the non-extensible structure item. UID comes out first, even
  // though it follows FULL in the request.
  EXPECT_EQ(Names("FULL UID"), (V{"UID", "FLAGS", "INTERNALDATE", "RFC822.SIZE", "ENVELOPE", kFetchBodyShapeItem}));
  // Names are upper-cased. The parenthesised form passes through as one item rather than splitting
  // at the parenthesis.
  EXPECT_EQ(Names("body(shape)"), V{"BODY(SHAPE)"});
  EXPECT_EQ(Names("fast"), (V{"FLAGS", "INTERNALDATE", "RFC822.SIZE"}));
  // The space inside the bracketed field list does not split the item, and the partial "0.100"
  // stays attached to its item.
  EXPECT_EQ(Names("FLAGS BODY.PEEK[HEADER.FIELDS (FROM TO)]<0.100> UID"),
            (V{"FLAGS", "BODY.PEEK[HEADER.FIELDS (FROM TO)]<0.100>", "UID"}));
  // With or without the outer parentheses.
  EXPECT_EQ(Names("(FLAGS UID)"), (V{"FLAGS", "UID"}));
  EXPECT_EQ(Names("BODY.PEEK[HEADER.FIELDS (SUBJECT)]"), V{"BODY.PEEK[HEADER.FIELDS (SUBJECT)]"});
  // An unterminated bracket leaves the bare BODY.
  EXPECT_EQ(Names("BODY[HEADER"), V{kFetchBodyShapeItem});

  // "body[]" is the whole-message section, a different item from bare BODY: the name stays BODY,
  // and the empty section still counts as valid.
  TqvImap4FetchList list;
  list.Parse("body[]");
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_EQ(list.GetItem(0).Name, "BODY");
  EXPECT_EQ(list.GetItem(0).Section, "");
  EXPECT_TRUE(list.SectionsValid());
}

TEST(ImapFetchList, UnknownSectionWordsAndBadPartialsAreRefused) {
  // Lowercase section words are accepted, as is MIME after a part number.
  for (const char* good : {"BODY[]", "BODY[1.2.MIME]", "BODY[TEXT]", "BODY[HEADER.FIELDS.NOT (A B)]", "BODY[2.HEADER]",
                           "BODY.PEEK[]<0.10>", "BODY[header.fields (subject)]"}) {
    TqvImap4FetchList list;
    list.Parse(good);
    EXPECT_TRUE(list.SectionsValid()) << good;
  }
  // These are refused: part number 0, MIME with no part number, an unknown word after a number,
  // HEADER.FIELDS with a missing or empty list, a number after TEXT, a partial lacking its length
  // or with a non-numeric origin, and a zero length.
  for (const char* bad : {"BODY[FOO]", "BODY[0]", "BODY[MIME]", "BODY[1.FOO]", "BODY[HEADER.FIELDS]",
                          "BODY[HEADER.FIELDS ()]", "BODY[TEXT.1]", "BODY[]<5>", "BODY[]<x.1>", "BODY[]<0.0>"}) {
    TqvImap4FetchList list;
    list.Parse(bad);
    EXPECT_FALSE(list.SectionsValid()) << bad;
  }
  // At write time an unknown section gives NIL rather than a literal. This is why the literal
  // check further down skips answers that end in NIL.
  EXPECT_EQ(Body(kMessageM, "FOO"), "BODY[FOO] NIL");
}

TEST(ImapFetchEnvelope, FieldsDefaultsGroupsRoutesAndQuotedNames) {
  // Members follow the IMAP order: date, subject, from, sender, reply-to, to, cc, bcc,
  // in-reply-to, message-id. Each address is written as (name route mailbox host).
  EXPECT_EQ(Envelope(kMessageM),
            "ENVELOPE (\"Mon, 2 Mar 2026 10:00:00 +0100\" \"Hello\" ((\"Alice Example\" NIL \"alice\" "
            "\"example.com\")) ((\"Alice Example\" NIL \"alice\" \"example.com\")) ((\"Alice Example\" NIL \"alice\" "
            "\"example.com\")) ((NIL NIL \"bob\" \"example.org\")(\"Carol C\" NIL \"carol\" \"example.net\")) NIL NIL "
            "NIL \"<abc123@example.com>\")");
  // No Date, no Subject: NIL; Sender and Reply-To take From's value.
  EXPECT_EQ(Envelope(kPlain), "ENVELOPE (NIL \"plain\" ((NIL NIL \"alice\" \"example.com\")) ((NIL NIL \"alice\" "
                              "\"example.com\")) ((NIL NIL \"alice\" \"example.com\")) NIL NIL NIL NIL NIL)");
  // With only From present, date and subject are both NIL, so the answer opens with two NILs.
  EXPECT_EQ(Envelope({"From: a@x.example", ""}).substr(0, 15), "ENVELOPE (NIL N");
  // A Subject field with no value gives the empty string "" rather than NIL. The absent From
  // follows it as NIL.
  EXPECT_NE(Envelope({"Subject:", ""}).find(" \"\" NIL"), std::string::npos);

  const std::string env = Envelope({"From: \"Doe, John\" <j@x.example>, anna@x.example (Anna)",
                                    "Subject: He said \"hi\" \\o/", "Reply-To: r@x.example",
                                    "In-Reply-To: <parent@x.example>", "Cc: ,", ""});
  // Inside a quoted string, both the double quote and the backslash are escaped with a backslash.
  EXPECT_NE(env.find("\"He said \\\"hi\\\" \\\\o/\""), std::string::npos) << env;
  // One address for the quoted comma; a comment names an address without a phrase.
  EXPECT_NE(env.find("((\"Doe, John\" NIL \"j\" \"x.example\")(\"Anna\" NIL \"anna\" \"x.example\"))"),
            std::string::npos)
      << env;
  // "Cc: ," holds no address and comes out as NIL, like the absent To and Bcc on either side of
  // it.
  EXPECT_NE(env.find(" ((NIL NIL \"r\" \"x.example\")) NIL NIL NIL \"<parent@x.example>\" NIL)"), std::string::npos)
      << env;
  // Groups open with the group's name and close with an all-NIL address.
  EXPECT_NE(Envelope({"To: undisclosed-recipients:;", ""})
                .find(" ((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) "),
            std::string::npos);
  // An address after the group's closing semicolon stands outside the group, after the all-NIL end
  // marker.
  EXPECT_NE(Envelope({"Cc: Friends: anna@x, \"Ben B\" <ben@x>;, carl@x", ""})
                .find("((NIL NIL \"Friends\" NIL)(NIL NIL \"anna\" \"x\")(\"Ben B\" NIL \"ben\" \"x\")"
                      "(NIL NIL NIL NIL)(NIL NIL \"carl\" \"x\"))"),
            std::string::npos);
  // A source route goes to its own member; an empty address is filled as the reference fills it.
  EXPECT_NE(Envelope({"From: <@route.example,@b.example:user@example.com>", ""})
                .find("((NIL \"@route.example,@b.example\" \"user\" \"example.com\"))"),
            std::string::npos);
  // An empty angle-address still yields one address, with placeholder mailbox and host strings
  // where NIL might be expected.
  EXPECT_NE(Envelope({"Cc: \"Empty\" <>", ""}).find("((\"Empty\" NIL \"MISSING_MAILBOX\" \"MISSING_DOMAIN\"))"),
            std::string::npos);
  // An 8-bit subject travels as a literal.
  EXPECT_NE(Envelope({"Subject: caf\xc3\xa9", ""}).find("{5}\r\ncaf\xc3\xa9"), std::string::npos);
}

TEST(ImapFetchBodyStructure, SizesEndBeforeTheBoundaryAndMultipartsStayMultiparts) {
  // "Hi Bob," CRLF "second line." is 21 bytes and 1 line break: the CRLF
  // before the next delimiter is the delimiter's.
  EXPECT_EQ(Structure(kMessageM),
            "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 21 1 NIL NIL NIL NIL)"
            "(\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL \"base64\" 12 NIL (\"attachment\" (\"filename\" "
            "\"a.pdf\")) NIL NIL) \"mixed\" (\"boundary\" \"XYZ\") NIL NIL NIL)");
  // With no Content-Type, the message gets text/plain with charset us-ascii and 7bit. With no
  // delimiter after it, the body keeps its last CRLF.
  EXPECT_EQ(Structure(kPlain), "BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 23 2 NIL "
                               "NIL NIL NIL)");
  // Each one-line text part has 0 line breaks, because its only CRLF belongs to the next
  // delimiter. The part with no header fields at all gets the same text/plain defaults.
  EXPECT_EQ(Structure(kNested),
            "BODYSTRUCTURE (((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 10 0 NIL NIL NIL NIL)"
            "(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 11 0 NIL NIL NIL NIL) \"alternative\" "
            "(\"boundary\" \"IN\") NIL NIL NIL)(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 12 0 "
            "NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"OUT\") NIL NIL NIL)");
  // A multipart of one part is a multipart, at the top and below it.
  const std::vector<std::string> one = {"MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"A\"", "",
                                        "--A", "Content-Type: application/pdf", "", "JVBE", "--A--"};
  // A part type with no parameters gives NIL where the parameter list would be, and the lone part
  // is still wrapped as a list with the subtype "mixed".
  EXPECT_EQ(Structure(one), "BODYSTRUCTURE ((\"application\" \"pdf\" NIL NIL NIL \"7bit\" 4 NIL NIL NIL NIL) "
                            "\"mixed\" (\"boundary\" \"A\") NIL NIL NIL)");
  EXPECT_EQ(Body(one, "1"), "BODY[1] {4}\r\nJVBE");
  // A part number beyond the parts is an empty string, never other content.
  EXPECT_EQ(Body(one, "2"), "BODY[2] {0}\r\n");
  // Part 3 of this two-part message is out of range in the same way, so it gives an empty literal.
  EXPECT_EQ(Body(kMessageM, "3"), "BODY[3] {0}\r\n");
  // Part 1 is text, so there is no part 1.2, while 1.1 below gives part 1 itself.
  EXPECT_EQ(Body(kMessageM, "1.2"), "BODY[1.2] {0}\r\n");
  EXPECT_EQ(Body(kMessageM, "1.1"), "BODY[1.1] {21}\r\nHi Bob,\r\nsecond line.");
}

TEST(ImapFetchBodyStructure, FieldsComeFromThePartsOwnHeader) {
  const std::vector<std::string> m = {
      "MIME-Version: 1.0",
      "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256; boundary=S",
      "",
      "--S",
      "Content-Type: text/plain; charset=utf-8; format=flowed; delsp=yes; name=\"notes.txt\"",
      "Content-Transfer-Encoding: 8bit",
      "Content-Description: Notes for you",
      "Content-Disposition: attachment; filename=\"notes.txt\"",
      "Content-ID: <n1@x>",
      "Content-Language: en, de",
      "Content-Location: notes.txt",
      "Content-MD5: AAAA",
      "",
      "caf\xc3\xa9",
      "--S",
      "Content-Type: image/png",
      "Content-Disposition: inline; filename=a.png",
      "Content-Transfer-Encoding: binary",
      "",
      "PNG",
      "--S",
      "Content-Type: application/pdf; name=\"=?UTF-8?B?w6TDtsO8IFJlY2hudW5nLnBkZg==?=\"",
      "Content-Disposition: attachment; filename*=UTF-8''%E2%82%AC%20rates.bin",
      "Content-Description: ignored.txt",
      "",
      "x",
      "--S--"};
  // Parameters keep their order, and the Content-Language list splits at its comma into ("en"
  // "de"). The unquoted boundary S is written quoted. The encoded-word name and the filename*
  // parameter pass through as written. The first part is 5 bytes and 0 lines: "caf" plus the
  // two-byte é, with its CRLF taken by the delimiter.
  EXPECT_EQ(Structure(m),
            "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\" \"format\" \"flowed\" \"delsp\" \"yes\" "
            "\"name\" \"notes.txt\") \"<n1@x>\" \"Notes for you\" \"8bit\" 5 0 \"AAAA\" (\"attachment\" "
            "(\"filename\" \"notes.txt\")) (\"en\" \"de\") \"notes.txt\")"
            "(\"image\" \"png\" NIL NIL NIL \"binary\" 3 NIL (\"inline\" (\"filename\" \"a.png\")) NIL NIL)"
            "(\"application\" \"pdf\" (\"name\" \"=?UTF-8?B?w6TDtsO8IFJlY2hudW5nLnBkZg==?=\") NIL \"ignored.txt\" "
            "\"7bit\" 1 NIL (\"attachment\" (\"filename*\" \"UTF-8''%E2%82%AC%20rates.bin\")) NIL NIL) \"signed\" "
            "(\"protocol\" \"application/pgp-signature\" \"micalg\" \"pgp-sha256\" \"boundary\" \"S\") NIL NIL NIL)");
  // BODY is the same tree without the extension data.
  TStringStream out;
  // The BODY form keeps each part's fields up to the size and text line count, plus the multipart
  // subtype. It drops MD5, disposition, language, location and the multipart parameters.
  TqvImap4FetchBodyStructure::GetBody(*Lines(m), out);
  EXPECT_EQ(out.DataString(),
            "BODY ((\"text\" \"plain\" (\"charset\" \"utf-8\" \"format\" \"flowed\" \"delsp\" \"yes\" \"name\" "
            "\"notes.txt\") \"<n1@x>\" \"Notes for you\" \"8bit\" 5 0)(\"image\" \"png\" NIL NIL NIL \"binary\" 3)"
            "(\"application\" \"pdf\" (\"name\" \"=?UTF-8?B?w6TDtsO8IFJlY2hudW5nLnBkZg==?=\") NIL \"ignored.txt\" "
            "\"7bit\" 1) \"signed\")");
}

TEST(ImapFetchBodyStructure, DigestPartsAreMessagesAndNestingIsBounded) {
  // Inside multipart/digest, a part with no Content-Type is message/rfc822. "Subject: one" with
  // its CRLF (14), the blank line (2) and "first" (5) give 21 bytes and 2 line breaks.
  const std::string d = Structure({"MIME-Version: 1.0", "Content-Type: multipart/digest; boundary=D", "", "--D", "",
                                   "Subject: one", "", "first", "--D--"});
  EXPECT_EQ(d, "BODYSTRUCTURE ((\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 21 (NIL \"one\" NIL NIL NIL NIL NIL NIL "
               "NIL NIL) (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 5 0 NIL NIL NIL NIL) 2 NIL "
               "NIL NIL NIL) \"digest\" (\"boundary\" \"D\") NIL NIL NIL)");
  // Forwards inside forwards, far deeper than the limit: described to the
  // limit, the answer balanced and the stack untouched by the rest.
  std::vector<std::string> deep;
  // Each level is a Subject, a Content-Type of message/rfc822 and a blank line, so every level's
  // body is the next level, 5000 deep.
  for (int i = 0; i < 5000; ++i) {
    deep.push_back("Subject: level " + std::to_string(i));
    deep.push_back("Content-Type: message/rfc822");
    deep.push_back("");
  }
  deep.push_back("innermost");
  const std::string s = Structure(deep);
  // Level 99 is described and level 101 is not, so the description stops between them.
  EXPECT_NE(s.find("\"level 99\""), std::string::npos);
  EXPECT_EQ(s.find("\"level 101\""), std::string::npos);
  // The subjects contain no parentheses, so equal counts show that the cut-off levels still close
  // every list they open.
  EXPECT_EQ(std::count(s.begin(), s.end(), '('), std::count(s.begin(), s.end(), ')'));
  // A section inside the deep nesting is still answered with a literal.
  EXPECT_TRUE(Body(deep, "1.1.1").starts_with("BODY[1.1.1] {"));
}

TEST(ImapFetchBody, SectionsInsideForwardedMessages) {
  // The part itself is the whole forwarded message; MIME is the part's header.
  // It ends in its own closing delimiter, whose CRLF it keeps.
  EXPECT_EQ(Body(kForward, "2").substr(0, 15), "BODY[2] {255}\r\n");
  // MIME of a message/rfc822 part is that part's own header: 28 bytes plus two CRLFs make 32.
  EXPECT_EQ(Body(kForward, "2.MIME"), "BODY[2.MIME] {32}\r\nContent-Type: message/rfc822\r\n\r\n");
  // HEADER and TEXT are the forwarded message's.
  EXPECT_EQ(Body(kForward, "2.HEADER"), "BODY[2.HEADER] {118}\r\nFrom: \"Carol\" <carol@example.com>\r\n"
                                        "Subject: Lunch\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                                        "boundary=\"F2\"\r\n\r\n");
  // A HEADER.FIELDS answer ends with the blank line: 14 + 2 + 2 = 18.
  EXPECT_EQ(Body(kForward, "2.HEADER.FIELDS (SUBJECT)"),
            "BODY[2.HEADER.FIELDS (SUBJECT)] {18}\r\nSubject: Lunch\r\n\r\n");
  // The forwarded header is 118 bytes and its body 137, which together make the 255 of section 2.
  EXPECT_EQ(Body(kForward, "2.TEXT").substr(0, 24), "BODY[2.TEXT] {137}\r\n--F2");
  // Numbers pick the forwarded message's parts, down through the next forward.
  EXPECT_EQ(Body(kForward, "2.1"), "BODY[2.1] {8}\r\nAt noon?");
  EXPECT_EQ(Body(kForward, "2.1.MIME"), "BODY[2.1.MIME] {28}\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(Body(kForward, "2.2.HEADER"), "BODY[2.2.HEADER] {40}\r\nFrom: dan@example.com\r\nSubject: Menu\r\n\r\n");
  EXPECT_EQ(Body(kForward, "2.2.TEXT"), "BODY[2.2.TEXT] {5}\r\nSoup.");
  // A forwarded message that is not multipart has its body as part 1.
  EXPECT_EQ(Body(kForward, "2.2.1"), "BODY[2.2.1] {5}\r\nSoup.");
  // HEADER and TEXT of a part that holds no message are empty.
  EXPECT_EQ(Body(kForward, "1.HEADER"), "BODY[1.HEADER] {0}\r\n");
  // Part 1 is text/plain, so it holds no message to take a header or body from.
  EXPECT_EQ(Body(kForward, "1.TEXT"), "BODY[1.TEXT] {0}\r\n");
  // Sections past the end, such as 2.3 and 2.2.2, are included so that empty literals are checked
  // too.
  for (const char* section : {"2", "2.MIME", "2.HEADER", "2.TEXT", "2.1", "2.2", "2.2.1", "2.2.HEADER", "2.2.TEXT",
                              "2.2.1.MIME", "2.3", "2.2.2", "1.1"}) {
    const std::string out = Body(kForward, section);
    ExpectLiteralsHold(out, out.size());
  }
}

TEST(ImapFetchBody, SectionsOfTheSampleMessage) {
  const std::string m = Body(kMessageM, "");
  // The 251-byte header plus the 249-byte text give 500. The prefix "BODY[] {500}" with its CRLF
  // is 14 bytes.
  EXPECT_EQ(m.substr(0, 13), "BODY[] {500}\r");
  EXPECT_EQ(m.size(), 14u + 500u);
  EXPECT_EQ(Body(kMessageM, "1"), "BODY[1] {21}\r\nHi Bob,\r\nsecond line.");
  // The 42 bytes of Content-Type, its CRLF and the CRLF of the blank line give 46.
  EXPECT_EQ(Body(kMessageM, "1.MIME"), "BODY[1.MIME] {46}\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n");
  EXPECT_EQ(Body(kMessageM, "2"), "BODY[2] {12}\r\nJVBERi0xLjQK");
  // Three fields of 43, 33 and 49 bytes, three CRLFs and the blank line's CRLF give 133.
  EXPECT_EQ(Body(kMessageM, "2.MIME").substr(0, 19), "BODY[2.MIME] {133}\r");
  EXPECT_EQ(Body(kMessageM, "HEADER").substr(0, 15), "BODY[HEADER] {2");
  // Fields in header order, each once, folded as stored; nothing matching is an empty header.
  EXPECT_EQ(Body(kMessageM, "HEADER.FIELDS (SUBJECT FROM subject)"),
            "BODY[HEADER.FIELDS (SUBJECT FROM subject)] {61}\r\nFrom: \"Alice Example\" <alice@example.com>\r\n"
            "Subject: Hello\r\n\r\n");
  // 251 less MIME-Version (17 + 2) and Content-Type (45 + 2) leaves 185.
  EXPECT_EQ(Body(kMessageM, "HEADER.FIELDS.NOT (MIME-VERSION CONTENT-TYPE)").substr(0, 57),
            "BODY[HEADER.FIELDS.NOT (MIME-VERSION CONTENT-TYPE)] {185}");
  // When nothing matches, the answer is the blank line alone.
  EXPECT_EQ(Body(kMessageM, "HEADER.FIELDS (X-NONE)"), "BODY[HEADER.FIELDS (X-NONE)] {2}\r\n\r\n");
  const std::vector<std::string> received = {"Received: from a", "\tby b; Mon, 2 Mar 2026", "X: 1",
                                             "Received: from c", "", "x"};
  // The tab-led continuation line belongs to the first Received field and comes with it: 18 + 24 +
  // 18 + 2 = 62.
  EXPECT_EQ(Body(received, "HEADER.FIELDS (RECEIVED)"),
            "BODY[HEADER.FIELDS (RECEIVED)] {62}\r\nReceived: from a\r\n\tby b; Mon, 2 Mar 2026\r\nReceived: from "
            "c\r\n\r\n");
  // The NOT form drops both Received fields and the first one's continuation, leaving "X: 1" and
  // the blank line.
  EXPECT_EQ(Body(received, "HEADER.FIELDS.NOT (RECEIVED)"), "BODY[HEADER.FIELDS.NOT (RECEIVED)] {8}\r\nX: 1\r\n\r\n");
  // TEXT of a multipart message is everything after the header.
  EXPECT_EQ(Body(kMessageM, "TEXT").substr(0, 17), "BODY[TEXT] {249}\r");

  TStringStream header;
  // The answer echoes this item name, while the HEADER section argument picks the bytes: the same
  // 251 as BODY[HEADER].
  TqvImap4FetchBody::GetBody(*Lines(kMessageM), "RFC822.HEADER", header, "HEADER");
  EXPECT_EQ(header.DataString().substr(0, 20), "RFC822.HEADER {251}\r");
}

TEST(ImapFetchBody, LiteralCountsEqualTheBytesWritten) {
  // Sections past the end of each message are included, and their empty literals must still carry
  // a correct count.
  for (const auto* text : {&kMessageM, &kNested, &kPlain}) {
    for (const char* section : {"", "1", "2", "3", "1.1", "1.2", "1.MIME", "2.MIME", "1.TEXT", "TEXT", "HEADER",
                                "2.HEADER", "1.2.MIME", "1.1.5"}) {
      const std::string out = Body(*text, section);
      // Answers that end in NIL carry no literal to check.
      if (out.ends_with(" NIL")) continue;
      ExpectLiteralsHold(out, out.size());
    }
  }
  // The nested multipart as a part: its whole body, boundaries included.
  EXPECT_EQ(Body(kNested, "1"), "BODY[1] {115}\r\n--IN\r\nContent-Type: text/plain\r\n\r\nplain text\r\n--IN\r\n"
                                "Content-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>\r\n--IN--\r\n");
  // Part 1.2 ends before the CRLF that precedes "--IN--", so its 11 bytes are "<p>html</p>" alone.
  EXPECT_EQ(Body(kNested, "1.2"), "BODY[1.2] {11}\r\n<p>html</p>");
}

TEST(ImapFetchBody, PartialFetchSlicesAndEndsEmpty) {
  // Only the origin is echoed in angle brackets; the length just bounds the slice.
  EXPECT_EQ(Body(kMessageM, "1", "0.2"), "BODY[1]<0> {2}\r\nHi");
  // A length past the part's end is cut to what remains: 21 − 3 = 18 bytes.
  EXPECT_EQ(Body(kMessageM, "1", "3.100"), "BODY[1]<3> {18}\r\nBob,\r\nsecond line.");
  // An origin equal to the part's 21 bytes leaves nothing, so the answer is an empty literal.
  EXPECT_EQ(Body(kMessageM, "1", "21.10"), "BODY[1]<21> {0}\r\n");
  // An origin far beyond the part is also answered with an empty literal and echoed as given.
  EXPECT_EQ(Body(kMessageM, "1", "4294967295.10"), "BODY[1]<4294967295> {0}\r\n");
}
