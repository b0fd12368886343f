/*
 * Tests the INI reader and writer against files in a private temporary folder. Reading uses names
 * that ignore case, the first duplicate section and key win, values are trimmed and lose one
 * matching quote pair, and integers are strictly decimal. Writing must leave every untouched line
 * byte for byte, and the update replaces the file through a temporary. Each test writes its input
 * with Put or Load, acts through TIniFile, and then checks the file's bytes, its mode or the
 * folder listing. SetUp makes the folder, and TearDown unlinks every entry before removing the
 * folder, so a test that leaves a temporary behind still cleans up.
 */
#include "IniFile.h"

#include "ClassCore.h"
#include "FileOps.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

using plat::TIniFile;

namespace {

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the path of the folder it made.
    char tmpl[] = "/tmp/vx_ini_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    FDir = tmpl;
    FPath = FDir + "/VxMail.ini";
  }
  void TearDown() override {
    for (const auto& n : Entries()) ::unlink((FDir + "/" + n).c_str());
    ::rmdir(FDir.c_str());
  }

  void Put(const std::string& data) const { testsupport::WriteFileBytes(FPath, data); }
  std::string Get() const { return testsupport::ReadFileBytes(FPath); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    plat::TDirStream d(FDir);
    while (const dirent* e = d.Next()) names.push_back(e->d_name);
    return names;
  }
  mode_t Mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(FPath.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  // Writes the bytes first, so the object is built over a file that already holds them.
  TIniFile Load(const std::string& data) const {
    Put(data);
    return TIniFile(FPath);
  }

  std::string FDir, FPath;
};

using IniRead = IniFileTest;
using IniWrite = IniFileTest;
using IniUpdate = IniFileTest;

// Also shows that spaces around keys, values and section names are trimmed, and that text after
// the closing bracket is ignored.
TEST_F(IniRead, NamesMatchWithoutCaseAndFirstSectionAndKeyWin) {
  auto ini = Load(
      "[SMTP]\r\nPort=25\r\nport=26\r\nHost = mx.example.test \r\n"
      "[smtp]\r\nPort=2525\r\nExtra=1\r\n"
      "[ Pop3 ] trailing text\r\nPort=110\r\n");
  EXPECT_TRUE(ini.Exists());
  EXPECT_EQ(ini.ReadString("smtp", "PORT", "x"), "25");
  EXPECT_EQ(ini.ReadString("SMTP", "host", "x"), "mx.example.test");
  // Keys of the later duplicate section are not read.
  EXPECT_FALSE(ini.ValueExists("SMTP", "Extra"));
  EXPECT_EQ(ini.ReadString("POP3", "port", "x"), "110");
  EXPECT_FALSE(ini.SectionExists("IMAP"));
  // Sections come out in file order, spelled as they first appear, with each case-insensitive
  // duplicate listed only once.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"SMTP", "Pop3"}));
}

// Trimming happens before quotes are removed, and only one pair whose two ends are the same quote
// character is taken off: "\"\"q\"\"" loses its outer pair and gives "\"q\"", while a lone or
// mixed quote is kept.
TEST_F(IniRead, ValuesAreTrimmedAndLoseOneMatchingQuotePair) {
  auto ini = Load(
      "[A]\n"
      "d=\"two words\"\n"
      "s= 'x' \n"
      "mixed=\"x'\n"
      "inner=\"\"q\"\"\n"
      "tab=\tv\t\n"
      "empty=\n"
      "lone=\"\n");
  EXPECT_EQ(ini.ReadString("A", "d", "-"), "two words");
  EXPECT_EQ(ini.ReadString("A", "s", "-"), "x");
  EXPECT_EQ(ini.ReadString("A", "mixed", "-"), "\"x'");
  EXPECT_EQ(ini.ReadString("A", "inner", "-"), "\"q\"");
  EXPECT_EQ(ini.ReadString("A", "tab", "-"), "v");
  EXPECT_EQ(ini.ReadString("A", "lone", "-"), "\"");
  // Present but empty is not missing.
  EXPECT_EQ(ini.ReadString("A", "empty", "-"), "");
  EXPECT_TRUE(ini.ValueExists("A", "empty"));
  EXPECT_EQ(ini.ReadString("A", "absent", "-"), "-");
}

// A leading BOM is skipped, lines starting with ';' are comments even when indented, a line with
// no '=' is ignored, and a last line with no line end is still read.
TEST_F(IniRead, LineEndsBomCommentsAndKeysOutsideSections) {
  auto ini = Load("\xEF\xBB\xBF[A]\r\nx=1\r\n;y=2\r\n  ; z=3\r\nnoequals\r\nw=4\r\r\nlast=5");
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(ini.ReadString("A", "x", "-"), "1");
  EXPECT_FALSE(ini.ValueExists("A", ";y"));
  EXPECT_FALSE(ini.ValueExists("A", "z"));
  // In "w=4\r\r\n" only the final CR LF ends the line; the extra CR stays in the value because
  // trimming does not remove it.
  EXPECT_EQ(ini.ReadString("A", "w", "-"), "4\r");  // only one CR is a line end
  EXPECT_EQ(ini.ReadString("A", "last", "-"), "5");

  // A key before the first section cannot be reached, not even under an empty section name.
  auto orphan = Load("top=1\n[A]\nk=2\n");
  EXPECT_FALSE(orphan.ValueExists("", "top"));
  EXPECT_EQ(orphan.ReadString("A", "k", "-"), "2");
}

// One leading sign, surrounding blanks and a quote pair are accepted, as are leading zeros, and
// the range is exactly that of a 32-bit int; anything else, including overflow, hex and decimals,
// gives the default.
TEST_F(IniRead, IntegersAreStrictDecimal) {
  constexpr int kDef = 555;
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"0", 0}, {"42", 42}, {"+42", 42}, {"-42", -42}, {" 17 ", 17}, {"\"9\"", 9}, {"007", 7},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
      {"2147483648", kDef}, {"99999999999", kDef}, {"", kDef}, {"abc", kDef}, {"12x", kDef},
      {"0x10", kDef}, {"+", kDef}, {"-", kDef}, {"+-1", kDef}, {"--1", kDef}, {"1 2", kDef},
      {"1.5", kDef},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh file, so no value carries over from the case before.
    auto ini = Load(std::string("[N]\nv=") + c.text + "\n");
    EXPECT_EQ(ini.ReadInteger("N", "v", kDef), c.expected) << "text: '" << c.text << "'";
  }
}

// Only the matched key's line is rewritten, keeping the key as the file spells it and dropping its
// trailing text; the BOM, the CR LF ends, the '#' line, the blank line and the later duplicate
// section are all unchanged.
TEST_F(IniWrite, ReplacingAKeyKeepsEveryOtherLineByteForByte) {
  const std::string before =
      "\xEF\xBB\xBF; settings\r\n"
      "[SMTP]\r\n"
      "  PORT = 25 ; old\r\n"
      "# not a comment here\r\n"
      "\r\n"
      "[smtp]\r\n"
      "port=99\r\n";
  auto ini = Load(before);
  ini.WriteString("Smtp", "port", "587");
  ini.UpdateFile();
  std::string expected = before;
  // 17 is the length of "  PORT = 25 ; old".
  expected.replace(expected.find("  PORT = 25 ; old"), 17, "PORT=587");
  EXPECT_EQ(Get(), expected);
}

// A new key goes right after the last key line of its section, ahead of any comments and blank
// lines; an empty section gets it after its header, an unknown section is appended at the end, and
// the rewritten lines use CR LF.
TEST_F(IniWrite, NewKeyGoesAfterLastKeyOfItsSection) {
  auto ini = Load("[A]\na=1\n; trailing note\n\n[B]\nb=1\n[Empty]\n[C]\n");
  ini.WriteString("a", "new", "x");
  ini.WriteString("EMPTY", "k", "v");
  ini.WriteString("D", "d", "1");
  ini.UpdateFile();
  EXPECT_EQ(Get(),
            "[A]\r\na=1\r\nnew=x\r\n; trailing note\r\n\r\n[B]\r\nb=1\r\n"
            "[Empty]\r\nk=v\r\n[C]\r\n[D]\r\nd=1\r\n");
}

// CR and LF inside a value each become one blank, so "a\r\n[Other]\nx=1" turns into "a  [Other]
// x=1", and no new section can be injected; a section and key containing line breaks are written
// as [S] and k.
TEST_F(IniWrite, ValuesWrittenAsGivenButLineBreaksBecomeBlanks) {
  auto ini = Load("");
  ini.WriteString("S", "quoted", "\"kept\"");
  ini.WriteString("S", "evil", "a\r\n[Other]\nx=1");
  ini.WriteString("S\n", "k\r", "v");
  ini.WriteInteger("S", "n", -12);
  ini.UpdateFile();
  EXPECT_EQ(Get(), "[S]\r\nquoted=\"kept\"\r\nevil=a  [Other] x=1\r\nk=v\r\nn=-12\r\n");
  TIniFile back(FPath);
  EXPECT_FALSE(back.SectionExists("Other"));
  EXPECT_EQ(back.ReadInteger("s", "N", 0), -12);
}

// A missing file reads back defaults, and after the update the sections appear in the order they
// were first written.
TEST_F(IniUpdate, RoundTripThroughAFile) {
  TIniFile ini(FPath);
  ASSERT_FALSE(ini.Exists());
  EXPECT_EQ(ini.ReadInteger("SMTP", "Port", 7), 7);
  ini.WriteString("Users", "Admin", "Jo Bloggs");
  ini.WriteInteger("SMTP", "Port", 25);
  ini.UpdateFile();
  EXPECT_TRUE(ini.Exists());

  TIniFile back(FPath);
  EXPECT_EQ(back.ReadString("users", "admin", ""), "Jo Bloggs");
  EXPECT_EQ(back.ReadInteger("smtp", "port", 0), 25);
  EXPECT_EQ(back.ReadSections(), (std::vector<std::string>{"Users", "SMTP"}));
}

TEST_F(IniUpdate, KeepsExistingModeAndCreatesNewFilesPrivate) {
  TIniFile fresh(FPath);
  fresh.WriteString("A", "b", "c");
  // With umask 0, nothing would narrow a requested mode, so the 0600 comes from the code itself.
  mode_t old = ::umask(0);
  fresh.UpdateFile();
  ::umask(old);
  EXPECT_EQ(Mode(), 0600u);

  ASSERT_EQ(::chmod(FPath.c_str(), 0640), 0);
  old = ::umask(077);  // the kept mode must not be narrowed by the umask
  TIniFile ini(FPath);
  ini.WriteString("A", "b", "d");
  ini.UpdateFile();
  ::umask(old);
  EXPECT_EQ(Mode(), 0640u);
  // Only the one file is left, so the temporary used for the update was renamed or removed.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"VxMail.ini"}));
}

// The hook runs once the temporary is written and before the rename, when the folder holds two
// entries; its exception must reach the caller with the old file unchanged and the temporary gone.
TEST_F(IniUpdate, FailureBeforeRenameLeavesOldFileAndNoTemporary) {
  const std::string before = "[A]\nb=old\n";
  auto ini = Load(before);
  ini.WriteString("A", "b", "new");
  bool tempSeen = false;
  ini.BeforeRenameForTesting = [&] {
    tempSeen = Entries().size() == 2;
    throw std::runtime_error("stop");
  };
  EXPECT_THROW(ini.UpdateFile(), std::runtime_error);
  EXPECT_TRUE(tempSeen);
  EXPECT_EQ(Get(), before);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"VxMail.ini"}));

  // The pending write survives the failed update, so a later update with no hook writes it.
  ini.BeforeRenameForTesting = nullptr;
  ini.UpdateFile();
  EXPECT_EQ(Get(), "[A]\r\nb=new\r\n");
}

TEST_F(IniUpdate, MissingFolderRaisesOSError) {
  TIniFile ini(FDir + "/no/such/VxMail.ini");
  ini.WriteString("A", "b", "c");
  try {
    ini.UpdateFile();
    FAIL() << "no error";
  } catch (const EOSError& e) {
    // Either of the two codes is accepted; in both cases the message is not empty, no file is
    // created, and no folder is made along the path.
    EXPECT_TRUE(e.ErrorCode == 3 || e.ErrorCode == 2) << e.ErrorCode;
    EXPECT_FALSE(e.Message().empty());
  }
  EXPECT_FALSE(ini.Exists());
  EXPECT_EQ(::access((FDir + "/no").c_str(), F_OK), -1);
}

}  // namespace
