// The PCRE wrapper and the LIST pattern translation: option flags, error
// texts, offsets advancing over repeated Exec, the backtracking limit, and
// mailbox patterns whose punctuation must match only itself.
#include <gtest/gtest.h>

#include "qvPCRE.h"
#include "qvRegex.h"

namespace {

// Runs the action and returns the message of the EPCRE it throws, or "(no error)" if it returns
// normally; any other exception passes through to the test.
std::string ErrorOf(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const EPCRE& e) {
    return e.Message();
  }
  return "(no error)";
}

// Uses the LIST setup: "/" as the level separator and caseless matching, so every pattern test
// below reads like a LIST command.
bool ListMatches(const std::string& AName, const std::string& APattern) {
  return TqvRegEx::Match(AName, MailBoxPatternToRegEx(APattern, "/"), TqvRegEx::rfCaseless);
}

}  // namespace

TEST(Pcre, FlagsSelectCaselessAndMultiLine) {
  // The flag value 2 selects caseless matching and 4 selects multi-line mode, where "^" and "$"
  // also match at inner line breaks.
  EXPECT_TRUE(TqvRegEx::Match("Sent/2020", "^sent/.*$", 2));
  EXPECT_FALSE(TqvRegEx::Match("Sent/2020", "^sent/.*$", 0));
  EXPECT_FALSE(TqvRegEx::Match("a\nb", "^b$", 0));
  EXPECT_TRUE(TqvRegEx::Match("a\nb", "^b$", 4));
  EXPECT_TRUE(TqvRegEx::Match("", "^$", 0));
}

TEST(Pcre, ErrorTexts) {
  // Only the prefix of a compile error is fixed, so rfind at position 0 checks just the start of
  // the text.
  EXPECT_EQ(ErrorOf([] { (void)PcreMatch("x", "(a", 0); }).rfind("PCRE/compile: ", 0), 0u);
  EXPECT_EQ(ErrorOf([] {
              TPCRE re(false, 0);
              (void)re.Exec("x", -1);
            }),
            "PCRE/exec: .Exec without .Compile");
  EXPECT_EQ(ErrorOf([] { TPCRE(false, 0).Study(); }), "PCRE/study: .Study without .Compile");
  EXPECT_EQ(ErrorOf([] {
              TPCRE re(false, 0);
              re.Compile("a");
              (void)re.Exec(static_cast<const char*>(nullptr), -1);
            }),
            "PCRE/exec: .Exec without Subject");
}

TEST(Pcre, ExecContinuesBehindTheLastMatch) {
  TPCRE re(true, 0);
  re.Compile("ab");
  // Before any Exec, MatchCount reads -1.
  EXPECT_EQ(re.MatchCount(), -1);
  // With offset -1 each Exec resumes where the last match ended. In "abab" the first match is at
  // 0, the next at 2, and then there is none.
  EXPECT_TRUE(re.Exec("abab", -1));
  EXPECT_EQ(re.StartOffset(), 2);
  EXPECT_TRUE(re.Exec("abab", -1));
  EXPECT_EQ(re.Offsets()[0], 2);
  EXPECT_FALSE(re.Exec("abab", -1));
  // An explicit offset starts over; a failed Compile keeps nothing.
  EXPECT_TRUE(re.Exec("abab", 0));
  EXPECT_EQ(re.MatchCount(), 1);
  // A failed Compile drops the pattern that was compiled before, so the next Exec throws.
  EXPECT_THROW(re.Compile("["), EPCRE);
  EXPECT_FALSE(re.Compiled());
  EXPECT_THROW((void)re.Exec("ab", 0), EPCRE);
}

TEST(Pcre, CapturesAndSubjectUpToNul) {
  TPCRE re(false, 0);
  // The subject is 8 bytes with a NUL at index 4, but only the 4 bytes before the NUL are
  // searched.
  EXPECT_TRUE(re.Match("(b+)(c)?", std::string("abbx\0bbb", 8)));
  // The count covers the whole match plus group 1. The unset trailing "(c)?" group is not counted.
  EXPECT_EQ(re.MatchCount(), 2);
  // Offsets come in start/end pairs, so entries 2 and 3 are group 1: "bb" from 1 to 3.
  EXPECT_EQ(re.Offsets()[2], 1);
  EXPECT_EQ(re.Offsets()[3], 3);
  EXPECT_EQ(re.SubjectLength(), 4);
}

TEST(Pcre, RunawayBacktrackingIsNoMatch) {
  // Nested quantifiers over a subject that just fails to match take
  // exponential steps without a limit.
  const std::string subject = std::string(40, 'a') + "!";
  TPCRE re(true, 0);
  re.Compile("^(a+)+$");
  EXPECT_FALSE(re.Exec(subject, 0));
  // A failed Exec leaves a negative MatchCount, and either of the two values is accepted.
  EXPECT_TRUE(re.MatchCount() == -8 || re.MatchCount() == -21) << re.MatchCount();
  std::string many;
  for (int i = 0; i < 30; ++i) many += "*a";
  // Thirty-one stars against 60 letters must also end as a plain no match.
  EXPECT_FALSE(ListMatches(std::string(60, 'a'), many + "*b"));
}

TEST(MailBoxPattern, WildcardsAndLevels) {
  EXPECT_EQ(MailBoxPatternToRegEx("Work/%", "/"), "^Work\\/[^\\/]*$");
  EXPECT_TRUE(ListMatches("INBOX", "*"));
  EXPECT_TRUE(ListMatches("Work/2026", "work/*"));
  EXPECT_TRUE(ListMatches("Work", "%"));
  EXPECT_FALSE(ListMatches("Work/2026", "%"));
  EXPECT_TRUE(ListMatches("Work/2026", "%/%"));
  EXPECT_TRUE(ListMatches("a/b/c", "a/*"));
  EXPECT_FALSE(ListMatches("a/b/c", "a/%"));
  // "." is not the separator, so "x.y" is a single level that "%" covers.
  EXPECT_TRUE(ListMatches("x.y", "%"));
  // With no separator "%" crosses levels like "*".
  EXPECT_TRUE(TqvRegEx::Match("a/b", MailBoxPatternToRegEx("%", ""), 0));
}

TEST(MailBoxPattern, PunctuationMatchesOnlyItself) {
  EXPECT_FALSE(ListMatches("Work", "W.rk"));
  EXPECT_TRUE(ListMatches("W.rk", "W.rk"));
  EXPECT_TRUE(ListMatches("[Gmail]/Sent", "[Gmail]/%"));
  EXPECT_FALSE(ListMatches("G/x", "[Gmail]/%"));
  // "?" is literal, not an optional mark, so "a" alone does not match.
  EXPECT_FALSE(ListMatches("a", "a?"));
  EXPECT_FALSE(ListMatches("", "a?"));
  EXPECT_TRUE(ListMatches("a?", "a?"));
  EXPECT_FALSE(ListMatches("x", "x|.*"));
  EXPECT_FALSE(ListMatches("other", "x|.*"));
  EXPECT_FALSE(ListMatches("a", "a["));
  EXPECT_TRUE(ListMatches("a[", "a["));
  // Each name used as its own pattern must match only itself, so every regex metacharacter in it
  // must come out escaped.
  for (const std::string name : {"a\\b", "^a$", "a{2}", "(x)", "a+b", "$", "a&-b", "it's", "a,b", "a#b c"})
    EXPECT_TRUE(ListMatches(name, name)) << name;
  EXPECT_FALSE(ListMatches("aa", "a{2}"));
  // UTF-8 bytes pass through as themselves.
  EXPECT_TRUE(ListMatches("Entw\xC3\xBCrfe", "Entw\xC3\xBC%"));
  // Caseless matching does not fold non-ASCII bytes, so \x9C and \xBC stay different.
  EXPECT_FALSE(ListMatches("Entw\xC3\x9Crfe", "Entw\xC3\xBC%"));
}
