/*
 * Tests TqvHeaderFieldList, which indexes the fields of a TStringList from a given start line up
 * to the empty line. It reads field values and semicolon-separated items, and adds, folds, edits
 * and removes lines in the bound list. THeader sets the line width before Parse, so later
 * additions fold at that width. Edits are made to Lines directly, and the list keeps its field
 * indexes in step with them.
 */
#include "StringList.h"
#include "qvHeaderFieldList.h"

#include <gtest/gtest.h>

namespace {

// Copies the lines into a vector so a whole header can be compared at once.
std::vector<std::string> LinesOf(const TStrings& AList) {
  std::vector<std::string> v;
  for (int i = 0; i < AList.Count(); ++i) v.push_back(AList.Strings(i));
  return v;
}

struct THeader {
  TStringList Lines;
  TqvHeaderFieldList List;
  explicit THeader(const std::string& AText, int AWidth = 0) {
    Lines.SetText(AText);
    List.SetCharsPerLine(AWidth);
    List.Parse(0, &Lines);
  }
};

}  // namespace

TEST(HeaderFieldListParse, IndexAndHeaderEnd) {
  // HeaderEnd is 5, the index of the empty line. "no colon line" is not counted as a field, and
  // "Body:" after the empty line is not indexed.
  THeader h("Received: first\r\n\tcont\r\nReceived: second\r\nno colon line\r\nX-A: 1\r\n\r\nBody: no\r\n");
  EXPECT_EQ(h.List.HeaderEnd(), 5);
  EXPECT_EQ(h.List.FieldCount(), 3);
  EXPECT_EQ(h.List.GetFieldIndex("RECEIVED"), 0);
  EXPECT_EQ(h.List.GetFieldLastLine(0), 1);
  EXPECT_EQ(h.List.GetFieldIndex("body"), -1);
  EXPECT_EQ(h.List.GetFieldName(0), "Received");
  EXPECT_EQ(h.List.GetFieldValue("x-a"), "1");
  // A message that starts with the empty line has an empty header.
  THeader empty("\r\nA: b\r\n");
  EXPECT_EQ(empty.List.HeaderEnd(), 0);
  EXPECT_EQ(empty.List.FieldCount(), 0);
  THeader mid("Top: 1\r\n\r\nPart: 2\r\nMore: 3\r\n");
  EXPECT_EQ(mid.List.Parse(2, &mid.Lines), 4);
  EXPECT_EQ(mid.List.GetFieldValue("part"), "2");
  EXPECT_EQ(mid.List.GetFieldLastLine(1), 3);
}

TEST(HeaderFieldListRead, ForeignTabFoldsKeepTheirWhitespace) {
  // Other software folds between words; reading must not join them.
  THeader h("Subject: a\r\n\tb\r\nReceived: from x (y)\r\n\tby z; Mon\r\nX: c\r\n d\r\n", 76);
  // A TAB fold reads back as a TAB and a blank fold as a blank, whatever the width.
  EXPECT_EQ(h.List.GetFieldValue("subject"), "a\tb");
  EXPECT_EQ(h.List.GetFieldValue("received"), "from x (y)\tby z; Mon");
  EXPECT_EQ(h.List.GetFieldValue("x"), "c d");
  THeader unfolded("Subject: a\r\n\tb\r\n", 0);
  EXPECT_EQ(unfolded.List.GetFieldValue("subject"), "a\tb");
}

TEST(HeaderFieldListFold, FoldsOnlyBetweenTokensAndReadsBackWhole) {
  THeader h("", 76);
  h.List.Parse(0, &h.Lines);
  // A token longer than the line stays whole on its line.
  const std::string v100(100 - 3, 'x');  // "X: " + 97 = 100 characters
  // The 100-character line has no blank to cut at, so it stays one line.
  h.List.AddField("X", v100);
  ASSERT_EQ(h.Lines.Count(), 1);
  EXPECT_EQ(h.List.GetFieldValue("x"), v100);

  // Message IDs are never cut; each fold starts with the blank it was cut at.
  std::string refs;
  // Ten IDs joined by single blanks, about 400 characters in all.
  for (int i = 0; i < 10; ++i) refs += (i ? " " : "") + std::string("<ref") + std::to_string(i) + "-0123456789abcdef@example.test>";
  h.List.AddField("References", refs);
  ASSERT_GT(h.Lines.Count(), 3);
  std::string joined;
  for (int i = 1; i < h.Lines.Count(); ++i) {
    const std::string line = h.Lines.Strings(i);
    EXPECT_LE(line.size(), 76u) << line;
    if (i > 1) {
      EXPECT_EQ(line.substr(0, 2), " <") << line;
    }
    EXPECT_EQ(line.back(), '>') << line;
    joined += line;
  }
  // Joining the lines without their breaks gives the original text, so folding adds no characters.
  EXPECT_EQ(joined, "References: " + refs);
  EXPECT_EQ(h.List.GetFieldValue("references"), refs);

  // A long first token, then short ones; TABs are cut points too; the name
  // is never left alone; trailing blanks are not a cut point.
  EXPECT_EQ(TqvHeaderFieldList::FoldAtWhitespace("X: " + std::string(20, 'a') + " bbbbbbbbb\tc", 10),
            (std::vector<std::string>{"X: " + std::string(20, 'a'), " bbbbbbbbb", "\tc"}));
  EXPECT_EQ(TqvHeaderFieldList::FoldAtWhitespace("Subject: " + std::string(20, 'a') + "   ", 10),
            (std::vector<std::string>{"Subject: " + std::string(20, 'a') + "   "}));
  // "A: b c" is exactly 6 characters and fits; " d e" is what remains.
  EXPECT_EQ(TqvHeaderFieldList::FoldAtWhitespace("A: b c d e", 6), (std::vector<std::string>{"A: b c", " d e"}));

  // Fixed-width pieces remain for what may be cut anywhere (DKIM's base64).
  const auto pieces = h.List.FoldPieces(std::string(152, 'a'), 76);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 51u);
  EXPECT_EQ(pieces[1].size(), 51u);
  EXPECT_EQ(pieces[2].size(), 50u);
  // A lone special character at the end joins the line before it.
  const auto tail = h.List.FoldPieces(std::string(8, 'a') + ";", 3);
  EXPECT_EQ(tail.back(), "aa;");
}

TEST(HeaderFieldListRead, ATabFoldIntoTwoEqualHalvesNeverGluesWords) {
  // A 150-character Subject line that another mailer folded at column 75:
  // the halves are exactly what a fixed-width cut would give.
  std::string line0 = "Subject: Weekly news";
  // "Subject: Weekly news" is 20 characters, plus 37 dots and 18 more, making 75; line1 is 29
  // characters plus 46 dots.
  line0 += std::string(75 - line0.size() - 18, '.') + " including all the";
  std::string line1 = "forecasts for the coming days";
  line1 += std::string(75 - line1.size(), '.');
  THeader h(line0 + "\r\n\t" + line1 + "\r\n", 76);
  ASSERT_EQ(h.List.FoldPieces(line0 + line1, 76), (std::vector<std::string>{line0, line1}));
  // Even though a fixed-width cut would give the same halves, the TAB is kept, so "the" and
  // "forecasts" stay apart.
  const std::string value = h.List.GetFieldValue("subject");
  EXPECT_NE(value.find("all the\tforecasts"), std::string::npos) << value;
  EXPECT_EQ(value, line0.substr(9) + "\t" + line1);
  // The same with an item on a line of its own, cut the old way.
  const std::string n = "name=" + std::string(70, 'n'), m(75, 'm');
  ASSERT_EQ(h.List.FoldPieces(n + m, 76), (std::vector<std::string>{n, m}));
  THeader item("Content-Type: text/plain;\r\n\t" + n + "\r\n\t " + m + "\r\n", 76);
  EXPECT_EQ(item.List.GetFieldValue("content-type"), "text/plain;\t" + n + "\t " + m);
}

TEST(HeaderFieldListAdd, FieldsLinesAndEnd) {
  THeader h("From: a@b\r\n\r\nbody\r\n", 76);
  // An empty value adds no line, since the count stays at 3. AddFieldIfMissing skips From, which
  // already exists, and new fields go above the empty line.
  h.List.AddField("Empty", "");
  EXPECT_EQ(h.Lines.Count(), 3);
  h.List.AddEmptyField("Bcc");
  h.List.AddFieldIfMissing("From", "x@y");
  h.List.AddFieldIfMissing("To", "c@d");
  EXPECT_EQ(LinesOf(h.Lines), (std::vector<std::string>{"From: a@b", "Bcc:", "To: c@d", "", "body"}));
  EXPECT_EQ(h.List.InsertLine(99, "Late: 1", false), 4);
  EXPECT_EQ(h.Lines.Strings(3), "Late: 1");
  h.List.RemoveField("bcc");
  EXPECT_EQ(h.List.GetFieldIndex("bcc"), -1);
  // After Bcc is removed, the lines are From, To, Late, the empty line and body, so the header
  // ends at 3.
  EXPECT_EQ(h.List.HeaderEnd(), 3);
  h.List.AddEndOfHeader();
  // The empty line already exists, so no second one is added.
  EXPECT_EQ(h.Lines.Count(), 5);
  THeader noEnd("A: 1\r\n");
  noEnd.List.AddEndOfHeader();
  EXPECT_EQ(LinesOf(noEnd.Lines), (std::vector<std::string>{"A: 1", ""}));
}

TEST(HeaderFieldListAdd, NeverAboveItsOwnHeaderNorLineBreaks) {
  THeader h("Top: 1\r\n\r\nPart: 2\r\n\r\n");
  h.List.Parse(2, &h.Lines);
  h.List.InsertLine(0, "New: 3", false);
  EXPECT_EQ(h.Lines.Strings(2), "New: 3");
  EXPECT_EQ(h.Lines.Strings(0), "Top: 1");
  // A value holding CR, LF or both would start a new field line, so these calls throw
  // EAssertionFailed.
  EXPECT_THROW(h.List.AddField("Subject", "a\r\nBcc: x@y"), EAssertionFailed);
  EXPECT_THROW(h.List.AddField("Subject", "a\nBcc: x@y"), EAssertionFailed);
  EXPECT_THROW(h.List.AddFieldItem("part", "n", "a\rb"), EAssertionFailed);
  TqvHeaderFieldList unbound;
  // A list that was never parsed has no lines to add to.
  EXPECT_THROW(unbound.AddField("A", "b"), EAssertionFailed);
}

TEST(HeaderFieldListItems, AddSameLineOrNewLine) {
  THeader h("Content-Type: text/plain\r\n", 76);
  // Without the flag, the item goes on the same line after "; ".
  h.List.AddFieldItem("content-type", "charset", "\"us-ascii\"");
  EXPECT_EQ(h.Lines.Strings(0), "Content-Type: text/plain; charset=\"us-ascii\"");
  // With true, the item goes on a new TAB line, and the ";" is added at the end of the line before
  // it.
  h.List.AddFieldItem("content-type", "format", true, "flowed");
  EXPECT_EQ(LinesOf(h.Lines),
            (std::vector<std::string>{"Content-Type: text/plain; charset=\"us-ascii\";", "\tformat=flowed"}));
  h.List.Parse(0, &h.Lines);
  // The index form with false appends to the field's last line. The all-blank value adds nothing.
  h.List.AddEmptyFieldItem(0, "x", false);
  h.List.AddFieldItem(0, "blank", "  ");
  EXPECT_EQ(h.Lines.Strings(1), "\tformat=flowed; x=");
}

TEST(HeaderFieldListItems, LongItemFoldsReadBackExactly) {
  THeader h("Content-Disposition: attachment\r\n", 30);
  const std::string name = "\"" + std::string(60, 'n') + ".txt\"";
  // At width 30, the 66-character quoted name is one token, so it goes whole on its own line.
  h.List.AddFieldItem("content-disposition", "filename", true, name);
  // One token: whole on its own line.
  ASSERT_EQ(h.Lines.Count(), 2);
  EXPECT_EQ(h.Lines.Strings(1), "\tfilename=" + name);
  h.List.Parse(0, &h.Lines);
  // GetItem removes the surrounding quotes.
  EXPECT_EQ(h.List.GetItem(h.List.GetFieldValue("content-disposition"), "filename"), name.substr(1, name.size() - 2));
  // Blanks inside the value are where it folds.
  const std::string spaced = "\"" + std::string(20, 'n') + " " + std::string(20, 'm') + ".txt\"";
  h.List.AddFieldItem("content-disposition", "title", true, spaced);
  ASSERT_EQ(h.Lines.Count(), 4);
  // The blank inside the quoted value is a fold point, and the continuation starts with it.
  EXPECT_EQ(h.Lines.Strings(3), " " + std::string(20, 'm') + ".txt\"");
  h.List.Parse(0, &h.Lines);
  EXPECT_EQ(h.List.GetItem(h.List.GetFieldValue("content-disposition"), "title"), spaced.substr(1, spaced.size() - 2));
}

TEST(HeaderFieldListItems, ReadRemoveAndClear) {
  const std::string v = "text/plain; charset=\"iso-8859-1\"; format=flowed";
  THeader h("Content-Type: " + v + "\r\n");
  int pos, len;
  EXPECT_EQ(h.List.GetItemValue(v, "charset", pos, len), "\"iso-8859-1\"");
  // pos is the 1-based position of "c" in charset, since "text/plain; " is 12 characters. len
  // covers "charset=" plus the 12-character quoted value, which is 20.
  EXPECT_EQ(pos, 13);
  EXPECT_EQ(len, 20);
  EXPECT_EQ(h.List.GetItem(v, "CHARSET"), "iso-8859-1");
  // A name matches only where an item starts, never inside a longer name.
  EXPECT_EQ(h.List.GetItem("attachment; filename=a.txt", "name"), "");
  EXPECT_EQ(h.List.GetItem("application/pdf; x-filename=a.pdf; name=\"b.pdf\"", "name"), "b.pdf");
  // An item that starts after a fold is still found.
  EXPECT_EQ(h.List.GetItem("application/x; x-mac-type=ABCD;\r\n\ttype=y", "type"), "y");
  EXPECT_EQ(h.List.GetItem("name=a; x=1", "name"), "a");
  // An item may also start after a colon and blanks.
  EXPECT_EQ(h.List.GetItem("X-Params:  name=a", "name"), "a");
  EXPECT_EQ(h.List.GetItem("application/x; x-mac-type=ABCD", "type"), "");
  // Blanks around "=" are allowed, and a ";" inside single quotes stays in the value; the quotes
  // are removed.
  EXPECT_EQ(h.List.GetItem("a; b = 'x;y'", "b"), "x;y");
  EXPECT_EQ(h.List.GetItem(v, "missing"), "");
  // The item goes together with the "; " before it.
  EXPECT_EQ(h.List.RemoveItem(v, "format"), "text/plain; charset=\"iso-8859-1\"");
  EXPECT_EQ(h.List.RemoveItem(v, "charset"), "text/plain; format=flowed");
  // The name and "=" stay, and only the value is emptied.
  EXPECT_EQ(h.List.ClearItemValue(v, "charset"), "text/plain; charset=; format=flowed");

  THeader f("Content-Type: text/plain;\r\n\tcharset=x;\r\n\tname=y\r\nX: 1\r\n");
  // The line holding name is deleted, along with the ";" that ended the line before it.
  f.List.RemoveFieldItem("content-type", "name");
  EXPECT_EQ(LinesOf(f.Lines), (std::vector<std::string>{"Content-Type: text/plain;", "\tcharset=x", "X: 1"}));
  f.List.ClearFieldItemValue(0, "charset");
  EXPECT_EQ(f.Lines.Strings(1), "\tcharset=");
  // X keeps field index 1 after these line edits.
  EXPECT_EQ(f.List.GetFieldIndex("x"), 1);
}
