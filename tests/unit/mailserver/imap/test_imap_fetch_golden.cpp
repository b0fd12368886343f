// Our ENVELOPE, BODYSTRUCTURE and BODY answers against a reference IMAP server's,
// recorded by bench/imap_fetch_golden.py for the sample messages under
// tests/data. The answers are parsed as IMAP data and compared field by
// field; no field differs on purpose.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Streams.h"
#include "StringList.h"
#include "qvImapFetch.h"

namespace {

namespace fs = std::filesystem;
const fs::path kData = fs::path(VX_TEST_DATA_DIR);

struct TNode {
  enum TKind { Nil, Atom, String, List } Kind = Nil;
  std::string Text;
  std::vector<TNode> Items;
  [[nodiscard]] bool IsList() const { return Kind == List; }
  [[nodiscard]] const TNode& operator[](size_t i) const {
    static const TNode kNil;
    return i < Items.size() ? Items[i] : kNil;
  }
};

// A strict reader of IMAP data: NIL, atoms, quoted strings with "\" escapes,
// literals whose count must hold, and parenthesised lists.
class TReader {
 public:
  explicit TReader(std::string AText) : FText(std::move(AText)) {}
  TNode Value() {
    TNode n;
    if (At('(')) {
      ++FPos;
      n.Kind = TNode::List;
      while (!At(')')) {
        if (FPos >= FText.size()) throw std::runtime_error("unterminated list");
        n.Items.push_back(Value());
        if (At(' ')) ++FPos;
      }
      ++FPos;
    } else if (At('"')) {
      n.Kind = TNode::String;
      for (++FPos; !At('"'); ++FPos) {
        if (FPos >= FText.size() || FText[FPos] == '\r' || FText[FPos] == '\n') throw std::runtime_error("bad quoted");
        if (FText[FPos] == '\\') ++FPos;
        n.Text += FText[FPos];
      }
      ++FPos;
    } else if (At('{')) {
      const size_t close = FText.find("}\r\n", FPos);
      if (close == std::string::npos) throw std::runtime_error("bad literal");
      const size_t len = std::stoul(FText.substr(FPos + 1, close - FPos - 1));
      if (close + 3 + len > FText.size()) throw std::runtime_error("literal runs past the end");
      n.Kind = TNode::String;
      n.Text = FText.substr(close + 3, len);
      FPos = close + 3 + len;
    } else {
      const size_t end = FText.find_first_of(" ()", FPos);
      n.Text = FText.substr(FPos, end - FPos);
      FPos = end == std::string::npos ? FText.size() : end;
      if (n.Text.empty()) throw std::runtime_error("empty atom at " + std::to_string(FPos));
      n.Kind = n.Text == "NIL" ? TNode::Nil : TNode::Atom;
    }
    return n;
  }
  [[nodiscard]] bool AtEnd() const { return FPos == FText.size(); }

 private:
  [[nodiscard]] bool At(char c) const { return FPos < FText.size() && FText[FPos] == c; }
  std::string FText;
  size_t FPos = 0;
};

std::string ReadFile(const fs::path& APath) {
  std::ifstream f(APath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The sample as our store reads it: lines cut at CR LF or LF.
std::unique_ptr<TStringList> SampleLines(const fs::path& APath) {
  auto lines = std::make_unique<TStringList>();
  std::string text = ReadFile(APath);
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines->Add(line);
      line.clear();
    } else {
      line += text[i];
    }
  }
  if (!line.empty()) lines->Add(line);
  return lines;
}

TNode Parse(const std::string& AText, const std::string& APrefix) {
  EXPECT_TRUE(AText.starts_with(APrefix)) << AText;
  TReader r(AText.substr(APrefix.size()));
  TNode n = r.Value();
  EXPECT_TRUE(r.AtEnd()) << "trailing bytes in " << AText;
  return n;
}

bool Same(const TNode& A, const TNode& B) {
  if (A.Kind != B.Kind || A.Text != B.Text || A.Items.size() != B.Items.size()) return false;
  for (size_t i = 0; i < A.Items.size(); ++i)
    if (!Same(A.Items[i], B.Items[i])) return false;
  return true;
}

std::string Show(const TNode& A) {
  if (A.Kind == TNode::Nil) return "NIL";
  if (A.Kind != TNode::List) return "\"" + A.Text + "\"";
  std::string s = "(";
  for (const auto& i : A.Items) s += Show(i) + " ";
  return s + ")";
}

std::vector<fs::path> Samples() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kData / "imap_fetch" / "golden"))
    if (e.path().extension() == ".envelope") out.push_back(e.path().stem());
  std::sort(out.begin(), out.end());
  return out;
}

fs::path SampleFile(const fs::path& AName) {
  const fs::path own = kData / "imap_fetch" / (AName.string() + ".eml");
  return fs::exists(own) ? own : kData / "mime" / (AName.string() + ".eml");
}

}  // namespace

// Every field of every answer, compared whole: types and subtypes, every
// parameter pair in order, Content-ID, description, encoding, octet and line
// counts, MD5, disposition with its parameters, language, location, and the
// ten members of each envelope (forwarded messages' included). No field
// differs on purpose.
void ExpectSameAnswers(const char* AItem, const std::string& AExtension,
                       void (*AWrite)(const TStrings&, TStream&)) {
  const auto samples = Samples();
  ASSERT_GE(samples.size(), 50u);
  for (const auto& name : samples) {
    SCOPED_TRACE(name.string() + " " + AItem);
    TStringStream out;
    AWrite(*SampleLines(SampleFile(name)), out);
    const TNode ours = Parse(out.DataString(), std::string(AItem) + " ");
    const TNode ref = Parse(ReadFile(kData / "imap_fetch" / "golden" / (name.string() + AExtension)), "");
    EXPECT_TRUE(Same(ours, ref)) << "ours " << Show(ours) << "\nref  " << Show(ref);
  }
}

TEST(ImapFetchGolden, EnvelopesMatchTheReference) {
  ExpectSameAnswers("ENVELOPE", ".envelope", &TqvImap4FetchEnvelope::GetEnvelope);
}

TEST(ImapFetchGolden, BodyStructuresMatchTheReference) {
  ExpectSameAnswers("BODYSTRUCTURE", ".bodystructure", &TqvImap4FetchBodyStructure::GetBodyStructure);
}

TEST(ImapFetchGolden, NonExtensibleBodiesMatchTheReference) {
  ExpectSameAnswers("BODY", ".body", &TqvImap4FetchBodyStructure::GetBody);
}

namespace {

// Section numbers and described sizes of the leaves of a structure.
void LeafSizes(const TNode& ABody, const std::string& APrefix, std::vector<std::pair<std::string, long>>& AOut) {
  if (ABody[0].IsList()) {
    for (size_t i = 0; ABody[i].IsList(); ++i) LeafSizes(ABody[i], APrefix + std::to_string(i + 1) + ".", AOut);
    return;
  }
  const std::string number = APrefix.empty() ? "1" : APrefix.substr(0, APrefix.size() - 1);
  AOut.emplace_back(number, std::stol(ABody[6].Text));
}

std::string Section(const TStrings& ALines, const std::string& ASection) {
  TStringStream out;
  TqvImap4FetchBody::GetBody(ALines, "B", out, ASection);
  const std::string s = out.DataString();
  const size_t head = s.find("}\r\n");
  return head == std::string::npos ? std::string() : s.substr(head + 3);
}

}  // namespace

// The size BODYSTRUCTURE gives each part is the byte count BODY[part]
// returns, for every part of every sample; and cut short anywhere, every
// sample still gives balanced answers whose literals hold.
TEST(ImapFetchGolden, DescribedSizesAreTheBytesOfEachPart) {
  size_t checked = 0;
  for (const auto& name : Samples()) {
    SCOPED_TRACE(name.string());
    const auto lines = SampleLines(SampleFile(name));
    TStringStream out;
    TqvImap4FetchBodyStructure::GetBodyStructure(*lines, out);
    std::vector<std::pair<std::string, long>> leaves;
    const TNode structure = Parse(out.DataString(), "BODYSTRUCTURE ");
    LeafSizes(structure, "", leaves);
    for (const auto& [number, size] : leaves)
      EXPECT_EQ(static_cast<long>(Section(*lines, number).size()), size) << number;
    checked += leaves.size();
  }
  EXPECT_GT(checked, 120u);
}

TEST(ImapFetchGolden, MessagesCutShortGiveWellFormedAnswers) {
  for (const auto& name : Samples()) {
    const auto lines = SampleLines(SampleFile(name));
    for (int cut = 0; cut < lines->Count(); cut += 7) {
      SCOPED_TRACE(name.string() + " cut at " + std::to_string(cut));
      TStringList part;
      for (int i = 0; i < cut; ++i) part.Add(lines->Strings(i));
      TStringStream a, b, e;
      TqvImap4FetchBodyStructure::GetBodyStructure(part, a);
      TqvImap4FetchBodyStructure::GetBody(part, b);
      TqvImap4FetchEnvelope::GetEnvelope(part, e);
      (void)Parse(a.DataString(), "BODYSTRUCTURE ");
      (void)Parse(b.DataString(), "BODY ");
      (void)Parse(e.DataString(), "ENVELOPE ");
      for (const char* section : {"1", "2", "1.1", "2.1", "1.MIME", "2.HEADER", "TEXT", "HEADER"})
        (void)Section(part, section);
    }
  }
}
