/*
 * Unit tests for the utility layer: formatting and parsing mail dates under time zones set by
 * TzGuard, reading text streams into string lists in batches, splitting, quoting and searching
 * strings, big-endian byte helpers and TqvBinaryData, and file helpers run in a temporary
 * directory named by process id. Each TzGuard covers a single scope, and several tests build a
 * fresh guard per case so one zone never carries into another. Date results are compared as
 * TDateTime day fractions within half a second, built with At and kSecond. Lists are compared as
 * vectors through Lines so that a failure prints every line.
 */
#include "qvUtils.h"

#include "Streams.h"
#include "StringList.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using testsupport::TzGuard;


// Copying into a vector lets gtest compare and print whole lists instead of checking line by line.
std::vector<std::string> Lines(const TStrings& s) {
  std::vector<std::string> v;
  for (int i = 0; i < s.Count(); ++i) v.push_back(s.Strings(i));
  return v;
}

using V = std::vector<std::string>;

// TDateTime counts days, so At adds the date to the time-of-day fraction from EncodeTime, with
// milliseconds fixed at 0.
TDateTime At(int y, int mo, int d, int h, int mi, int s) {
  return EncodeDate(static_cast<uint16_t>(y), static_cast<uint16_t>(mo), static_cast<uint16_t>(d)) +
         EncodeTime(static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s), 0);
}

// One second as a day fraction; checks use half of it so rounding in the day arithmetic cannot
// fail them.
constexpr double kSecond = 1.0 / 86400;

}  // namespace

// ---- Mail dates ----

TEST(UtilsMailDate, FormatsWithTheOffsetInForceAtTheDate) {
  // local is wall-clock time in the zone tz; expected carries the offset in force on that date. In
  // POSIX TZ text the sign is inverted, so "CET-1" is +0100 and "EST5" is -0500.
  struct Case {
    const char* tz;
    TDateTime local;
    const char* expected;
  } cases[] = {
      {"CET-1", At(2026, 3, 5, 9, 4, 7), "Thu, 5 Mar 2026 09:04:07 +0100"},
      {"EST5", At(2026, 12, 8, 1, 38, 26), "Tue, 8 Dec 2026 01:38:26 -0500"},
      {"UTC0", At(2026, 12, 8, 1, 38, 26), "Tue, 8 Dec 2026 01:38:26 +0000"},
      {"IST-5:30", At(2024, 2, 29, 23, 0, 0), "Thu, 29 Feb 2024 23:00:00 +0530"},
      // A summer date formatted in winter still names its own offset.
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2026, 7, 1, 12, 0, 0), "Wed, 1 Jul 2026 12:00:00 +0200"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2026, 1, 4, 12, 0, 0), "Sun, 4 Jan 2026 12:00:00 +0100"},
  };
  for (const auto& c : cases) {
    // A fresh guard for each case keeps a zone from carrying into the next one.
    TzGuard tz(c.tz);
    EXPECT_EQ(DateTimeToMailTime(c.local), c.expected) << c.tz;
  }
}

// MailTimeToDateTime returns the instant in local time, UTC here, and writes the parsed offset
// into zone as a day fraction: "09:04:07 +0100" gives 08:04:07 and 60 minutes. Two-digit years 10
// map to 2010 while 11 and 26 map to 1911 and 1926; 12 AM is hour 0, and a time with no zone after
// it leaves only the date.
TEST(UtilsMailDate, ParsesToLocalTimeAndZone) {
  struct Case {
    const char* text;
    TDateTime utc;
    double zoneMinutes;
  } cases[] = {
      {"Tue, 8 Dec 2026 01:38:26 +0000", At(2026, 12, 8, 1, 38, 26), 0},
      {"Tue,8 Dec 2026 01:38:26 +0000", At(2026, 12, 8, 1, 38, 26), 0},
      {"  Thu, 5 Mar 2026 09:04:07 +0100  ", At(2026, 3, 5, 8, 4, 7), 60},
      {"5 mar 2026 09:04:07 -0530", At(2026, 3, 5, 14, 34, 7), -330},
      {"8 Dec 2026 01:38:26 +0000 (UTC)", At(2026, 12, 8, 1, 38, 26), 0},
      {"8 Dec 2026 1:38:26 PM +0000", At(2026, 12, 8, 13, 38, 26), 0},
      {"8 Dec 2026 12:05:00 AM GMT", At(2026, 12, 8, 0, 5, 0), 0},
      {"8 Dec 2026 12:05:00am +0000", At(2026, 12, 8, 0, 5, 0), 0},
      {"8 Dec 26 01:00:00 +0000", At(1926, 12, 8, 1, 0, 0), 0},
      {"8 Dec 10 01:00:00 +0000", At(2010, 12, 8, 1, 0, 0), 0},
      {"8 Dec 11 01:00:00 +0000", At(1911, 12, 8, 1, 0, 0), 0},
      {"8 Dec 2026 01:38:26", At(2026, 12, 8, 0, 0, 0), 0},  // time not followed by a zone
  };
  TzGuard tz("UTC0");
  for (const auto& c : cases) {
    // zone starts at 99 so a parse that never writes it fails the zone check.
    TDateTime zone = 99;
    EXPECT_NEAR(MailTimeToDateTime(c.text, zone), c.utc, kSecond / 2) << c.text;
    // Multiplying by 1440 turns the day fraction into minutes.
    EXPECT_NEAR(zone * 1440, c.zoneMinutes, 1e-6) << c.text;
  }
}

TEST(UtilsMailDate, ResultIsLocalTime) {
  // With CET-1 the parsed instant is local 09:04:07 again, and formatting it gives back the
  // original text.
  TzGuard tz("CET-1");
  TDateTime zone = 0;
  const TDateTime t = MailTimeToDateTime("Thu, 5 Mar 2026 09:04:07 +0100", zone);
  EXPECT_NEAR(t, At(2026, 3, 5, 9, 4, 7), kSecond / 2);
  EXPECT_NEAR(zone, 1.0 / 24, 1e-9);
  EXPECT_EQ(DateTimeToMailTime(t), "Thu, 5 Mar 2026 09:04:07 +0100");
}

// A missing time, empty text or garbage gives 0 without an exception; parts that are present but
// invalid (unknown month, non-numeric day, 31 Feb, hour 25) throw EConvertError.
TEST(UtilsMailDate, MissingPartsGiveZeroAndBadNumbersRaise) {
  TzGuard tz("UTC0");
  for (const char* text : {"", "Tue, 8 Dec", "8 Dec 2026", "garbage"})
    EXPECT_EQ(MailTimeToDateTime(text), 0) << text;
  for (const char* text : {"8 Foo 2026 01:00:00 +0000", "x Dec 2026 01:00:00 +0000", "31 Feb 2026 01:00:00 +0000",
                           "8 Dec 2026 25:00:00 +0000"})
    EXPECT_THROW((void)MailTimeToDateTime(text), EConvertError) << text;
}

// "+HHMM" gives minutes; out-of-range "+2500" and "+0160", names like "GMT" and the short "+01"
// give 0, while "+0x30" still yields 30 minutes.
TEST(UtilsMailDate, TimeZoneText) {
  struct Case {
    const char* zone;
    double minutes;
  } cases[] = {{"+0000", 0}, {"+0100", 60}, {"-0530", -330}, {"+2500", 0}, {"+0160", 0},
               {"GMT", 0},   {"+01", 0},    {"+0x30", 30},   {"-1200", -720}};
  for (const auto& c : cases) EXPECT_NEAR(TimeZoneToDateTime(c.zone) * 1440, c.minutes, 1e-6) << c.zone;
}

TEST(UtilsMailDate, OffsetOfNowAndTimeOfDay) {
  {
    TzGuard tz("EST5");
    // GetTimeZoneBias prints the current offset as sign plus HHMM.
    EXPECT_EQ(GetTimeZoneBias(), "-0500");
  }
  {
    TzGuard tz("CET-1");
    EXPECT_EQ(GetTimeZoneBias(), "+0100");
  }
  struct Case {
    const char* text;
    int h, m, s;
  } cases[] = {{"13:05:09", 13, 5, 9}, {"1:2", 1, 2, 0}, {"12:30 am", 0, 30, 0}, {"12:30 PM", 12, 30, 0},
               {"11 pm", 23, 0, 0},    {"x:5:6", 0, 5, 6}};
  // Missing seconds count as 0, a non-numeric hour as in "x:5:6" counts as 0, "12:30 am" is hour 0
  // and "11 pm" is 23; minute 61 throws.
  for (const auto& c : cases)
    EXPECT_NEAR(StrToTimeOfDay(c.text), (c.h * 3600 + c.m * 60 + c.s) * kSecond, 1e-9) << c.text;
  EXPECT_THROW((void)StrToTimeOfDay("10:61:00"), EConvertError);
}

TEST(UtilsMailDate, FileTimeConversion) {
  TzGuard tz("UTC0");
  // 2026-12-08 01:38:26 UTC in 100 ns units since 1601.
  const int64_t ft = (1796693906LL * 10000000LL) + 116444736000000000LL;
  EXPECT_NEAR(FileTimeToLocalDateTime(ft), At(2026, 12, 8, 1, 38, 26), kSecond / 2);
  // A negative file time converts to 0.
  EXPECT_EQ(FileTimeToLocalDateTime(-1), 0);
}

// ---- Lines ----

TEST(UtilsLines, BatchBoundariesNeverChangeTheLines) {
  // Each input is read with every BatchSize from 0 to its length and must match
  // TStringList::SetText on the whole text, so a CR LF pair cut between batches still gives a
  // single line break, and a lone CR or LF also ends a line.
  const std::string inputs[] = {"ab\r\ncd", "a\rb\nc\r\nd\r\n", "\r\n\r\nx", "one\rtwo\r", "x\n\ny\n"};
  for (const auto& in : inputs) {
    TStringList expected;
    expected.SetText(in);
    for (int batch = 0; batch <= static_cast<int>(in.size()); ++batch) {
      TStringList got;
      TqvStringsUtils u(got);
      u.BatchSize = batch;
      TStringStream s(in);
      (void)u.AddTextStream(s);
      EXPECT_EQ(Lines(got), Lines(expected)) << "batch " << batch << " of " << testing::PrintToString(in);
    }
  }
}

TEST(UtilsLines, StreamProgressNulAndLimit) {
  TStringList list;
  TqvStringsUtils u(list);
  // Starting at position 2 leaves 11 bytes; with batch 3, OnProgress fires before each read with
  // done 0, 3, 6 and 9 against total 11.
  u.BatchSize = 3;
  std::vector<std::pair<int64_t, int64_t>> progress;
  u.OnProgress = [&](TObject*, int64_t done, int64_t total) { progress.emplace_back(done, total); };
  std::string data("xxa\0b\r\ncdefgh", 13);
  TStringStream s(data);
  s.SetPosition(2);
  EXPECT_NE(u.AddTextStream(s), 0);  // last line unfinished
  // The NUL inside "a\0b" becomes a space, and the unterminated "cdefgh" is still added as a line.
  EXPECT_EQ(Lines(list), (V{"a b", "cdefgh"}));
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{0, 11}, {3, 11}, {6, 11}, {9, 11}}));

  list.Clear();
  TStringStream s2("abc\r\ndefgh\r\n");
  // The third argument limits reading to 7 bytes, "abc\r\nde", and the stream is left at position
  // 7.
  EXPECT_NE(u.AddTextStream(s2, false, 7), 0);
  EXPECT_EQ(Lines(list), (V{"abc", "de"}));
  EXPECT_EQ(s2.Position(), 7);
}

TEST(UtilsLines, AddTextStrAppendsAndReportsUnfinished) {
  TStringList list;
  list.Add("head");
  // With true the first piece joins the last existing line ("head" + "er"); the result is nonzero
  // (here the input length) when the text ends without a line break, and 0 when it ends with one,
  // which also finishes the pending "next".
  EXPECT_EQ(AddTextStr(list, "er\r\nnext", true), 8);
  EXPECT_EQ(AddTextStr(list, "\nlast\n", true), 0);
  // With false, "x" starts a new line instead of joining "last".
  EXPECT_EQ(AddTextStr(list, "x\ry", false), 3);
  EXPECT_EQ(Lines(list), (V{"header", "next", "last", "x", "y"}));
}

// Batch size 2 cuts E4 B8 AD across reads, yet the decoder yields one character, stored as D6 D0
// in page 936.
TEST(UtilsLines, Utf8CutByABatchStaysOneCharacter) {
  TStringList list;
  TqvStringsUtils u(list, "utf-8");
  u.BatchSize = 2;
  TStringStream s("a\xE4\xB8\xAD\r\nb");  // "a", U+4E2D, CRLF, "b"
  (void)u.AddTextStream(s);
  EXPECT_EQ(Lines(list), (V{"a\xD6\xD0", "b"}));  // code page 936
}

TEST(UtilsLines, FilesRoundTripAndEmptySaveTruncates) {
  // The process id in the name keeps concurrent test runs from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vx_utils_lines_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "m.txt").string();
  TStringList src;
  src.Add("first");
  src.Add(std::string("mid\0dle", 7));
  src.Add("");
  SaveStringsToFile(src, file);
  TStringList back;
  LoadStringsFromFile(file, back);
  EXPECT_EQ(Lines(back), (V{"first", "mid dle", ""}));
  TStringList empty;
  SaveStringsToFile(empty, file);
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  TStringList untouched;
  untouched.Add("keep");
  LoadStringsFromFile(file, untouched);
  EXPECT_EQ(Lines(untouched), V{"keep"});
  // GetStringsSize counts each line plus 2 for CR LF: (5+2) + (7+2) + (0+2) = 18.
  EXPECT_EQ(GetStringsSize(src), 5 + 2 + 7 + 2 + 0 + 2);
  std::filesystem::remove_all(dir);
}

// ---- Strings ----

TEST(UtilsStrings, SplitText) {
  // sep splits items, keep decides whether the bracket characters stay in the item, and open/close
  // are parallel lists where the nth opener pairs with the nth closer.
  struct Case {
    const char* text;
    char sep;
    bool keep;
    const char* open;
    const char* close;
    V expected;
  } cases[] = {
      {"a \"b c\" d", ' ', false, "\"", "\"", {"a", "b c", "d"}},
      {"a \"b c\" d", ' ', true, "\"", "\"", {"a", "\"b c\"", "d"}},
      {"\"\"", ' ', false, "\"", "\"", {""}},
      {"x\"a b\"", ' ', false, "\"", "\"", {"xa b"}},
      {"  a   b ", ' ', false, "\"", "\"", {"a", "b"}},
      {"\"a\"\"b\"", ' ', false, "\"", "\"", {"a", "b"}},
      {"(a (b c)) {3} \"x y\"", ' ', true, "(\"{", ")\"}", {"(a (b c))", "{3}", "\"x y\""}},
      {"(a \")\" b) c", ' ', true, "(\"", ")\"", {"(a \")", "\" b) c"}},
      {"a,b,,c", ',', false, "\"", "\"", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    TStringList list;
    // The stale line must be gone afterwards, so SplitText clears the list before filling it.
    list.Add("stale");
    SplitText(c.text, list, c.sep, c.keep, c.open, c.close);
    EXPECT_EQ(Lines(list), c.expected) << c.text;
  }
  TStringList list;
  // Opener and closer lists of different lengths throw EAssertionFailed.
  EXPECT_THROW(SplitText("a", list, ' ', false, "(\"", ")"), EAssertionFailed);
}

// Unlike SplitText, adjacent or trailing delimiters give empty words and empty text gives no
// words; control bytes such as \x01, CR, LF and \x02 are dropped while tab is kept.
TEST(UtilsStrings, ExtractWordsKeepsEmptyWords) {
  struct Case {
    std::string text;
    const char* delims;
    V expected;
  } cases[] = {
      {"a,,b", ",", {"a", "", "b"}},
      {"a,", ",", {"a", ""}},
      {"", ",", {}},
      {"\x01" "a\t,\r\nb\x02", ",", {"a\t", "b"}},
      {"ex.com.", ".", {"ex", "com", ""}},
      {"a b;c", " ;", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    TStringList list;
    ExtractWords(c.text, list, c.delims);
    EXPECT_EQ(Lines(list), c.expected) << testing::PrintToString(c.text);
  }
}

TEST(UtilsStrings, QuotingAndWords) {
  // Quotes are added only when neither end already has one, and removed only when both ends match
  // and there is more than one character.
  EXPECT_EQ(GetQuotedString(""), "\"\"");
  EXPECT_EQ(GetQuotedString("\"x"), "\"x");
  EXPECT_EQ(GetQuotedString("x\""), "x\"");
  EXPECT_EQ(GetQuotedString("x", '<', '>'), "<x>");
  EXPECT_EQ(ExtractQuotedString("\"x\""), "x");
  EXPECT_EQ(ExtractQuotedString("\""), "\"");
  EXPECT_EQ(ExtractQuotedString("\"x"), "\"x");
  EXPECT_EQ(ExtractQuotedString("<a@b>", '<', '>'), "a@b");
  EXPECT_EQ(AddTrailingChar("", '/'), "");
  EXPECT_EQ(AddTrailingChar("a", '/'), "a/");
  EXPECT_EQ(AddTrailingChar("a/", '/'), "a/");
  EXPECT_EQ(RemoveTrailingChars("ab \r\n", " \r\n"), "ab");
  EXPECT_EQ(WordCount("  a bb  c ", " "), 3);
  // Positions are 1-based: word 2, "bb", starts at 5, and a missing word gives 0.
  EXPECT_EQ(WordPosition(2, "  a bb  c ", " "), 5);
  EXPECT_EQ(WordPosition(4, "  a bb  c ", " "), 0);
  // The empty field between "::" is not counted, so word 3 is "3".
  EXPECT_EQ(ExtractWord(3, "1::2:3", ":"), "3");
  EXPECT_EQ(ExtractWord(4, "1::2:3", ":"), "");
  // IndexOfText matches without regard to case and gives -1 when absent.
  EXPECT_EQ(IndexOfText("B", V{"a", "b"}), 1);
  EXPECT_EQ(IndexOfText("c", V{"a", "b"}), -1);
}

TEST(UtilsStrings, Searching) {
  struct Case {
    bool reverse;
    const char* sub;
    const char* text;
    int start;
    int expected;
  } cases[] = {
      {false, "b", "abcabc", 1, 2}, {false, "b", "abcabc", 3, 5}, {false, "B", "abcabc", 1, 0},
      {false, "b", "abcabc", 0, 0}, {false, "", "abc", 1, 0},     {false, "c", "abc", 4, 0},
      {true, "B", "abcabc", -1, 5}, {true, "b", "abcabc", 4, 2},  {true, "bc", "abcabc", 5, 5},
      {true, "x", "abc", -1, 0},    {true, "abcd", "abc", -1, 0}, {true, "a", "abc", 0, 0},
  };
  // Positions are 1-based and 0 means not found or an invalid start; forward search with "B" finds
  // nothing in "abcabc", while reverse search with "B" finds the "b" at 5. A start of -1 searches
  // backward from the end, and a match may begin at the start position ("bc" from 5 gives 5).
  for (const auto& c : cases)
    EXPECT_EQ(c.reverse ? RTextPos(c.sub, c.text, c.start) : TextPos(c.sub, c.text, c.start), c.expected)
        << c.sub << " in " << c.text << " from " << c.start;
}

// ---- Bytes ----

TEST(UtilsBytes, Helpers) {
  // An all-zero input is returned unchanged; otherwise only the leading zeros are dropped.
  EXPECT_EQ(TrimLeadingZeroBytes({0, 0}), (TBytes{0, 0}));
  EXPECT_EQ(TrimLeadingZeroBytes({0, 1, 0}), (TBytes{1, 0}));
  EXPECT_EQ(FirstNonZeroByte({}), -1);
  EXPECT_EQ(FirstNonZeroByte({0, 0, 7}), 2);
  EXPECT_EQ(ReverseBytes({1, 2, 3}), (TBytes{3, 2, 1}));
  EXPECT_EQ(BytesToHex({0xAB, 1}, ":"), "AB:01");
  EXPECT_EQ(BytesToHex({0x0F, 0xF0}), "0FF0");
  EXPECT_TRUE(ByteArraysEqual({}, {}));
  EXPECT_FALSE(ByteArraysEqual({1}, {1, 0}));

  TBytes b(6);
  int i = 0;
  // The Put forms write big-endian at i and advance it; writing past the end throws
  // EAssertionFailed.
  PutDWordBE(0x01020304, b, i);
  PutWordBE(0xA0B0, b, i);
  EXPECT_EQ(b, (TBytes{1, 2, 3, 4, 0xA0, 0xB0}));
  EXPECT_EQ(i, 6);
  EXPECT_THROW(PutWordBE(1, b, i), EAssertionFailed);
  i = 0;
  EXPECT_EQ(GetDWordBE(b, i), 0x01020304u);
  EXPECT_EQ(GetWordBE(b, i), 0xA0B0);
  // Reading past the end returns 0 and leaves i at 6; a negative i also returns 0.
  EXPECT_EQ(GetWordBE(b, i), 0);  // past the end: nothing read
  EXPECT_EQ(i, 6);
  i = -1;
  EXPECT_EQ(GetDWordBE(b, i), 0u);
}

TEST(UtilsBytes, BinaryData) {
  TqvBinaryData d;
  // The count is clipped to the bytes after start (2 of 10), and a negative start leaves the data
  // empty with Data null.
  d.AssignRange({1, 2, 3, 4}, 2, 10);
  EXPECT_EQ(d.ToBytes(), (TBytes{3, 4}));
  d.AssignRange({1, 2}, -1, 2);
  EXPECT_EQ(d.DataSize, 0);
  EXPECT_EQ(d.Data, nullptr);
  TStringStream s("abcdef");
  s.SetPosition(4);
  // Reading starts at the stream's position and stops at its end, giving two bytes.
  d.ReadFromStream(s, 10);
  EXPECT_EQ(d.ToBytes(), (TBytes{'e', 'f'}));
  d.Reduce(1);
  // Reducing to a size larger than the current one leaves the data as it is.
  d.Reduce(5);
  EXPECT_EQ(d.ToBytes(), TBytes{'e'});
  d.AssignBytes({'h', 0, 'i', 0, 0, 0});
  // The bytes are read as little-endian UTF-16 up to the first zero unit, giving "hi".
  EXPECT_EQ(d.ToWideString(), u"hi");
}

// ---- Files ----

class UtilsFiles : public testing::Test {
 protected:
  void SetUp() override {
    FRoot = std::filesystem::temp_directory_path() / ("vx_utils_files_" + std::to_string(getpid()));
    // Anything left from an earlier run with the same id is removed, so each test starts empty.
    std::filesystem::remove_all(FRoot);
    std::filesystem::create_directories(FRoot);
  }
  void TearDown() override { std::filesystem::remove_all(FRoot); }
  std::string P(const std::string& rel) const { return (FRoot / rel).string(); }
  std::filesystem::path FRoot;
};

// A path that is itself a symlink is refused with false; for a real directory the link inside is
// removed but its target and keep.txt are not; a directory that no longer exists gives false.
TEST_F(UtilsFiles, DeleteDirectoryTreeNeverFollowsLinks) {
  std::filesystem::create_directories(P("outside"));
  std::ofstream(P("outside/keep.txt")) << "x";
  std::filesystem::create_directories(P("box/sub/deeper"));
  std::ofstream(P("box/a.msg")) << "x";
  std::ofstream(P("box/sub/deeper/b.msg")) << "x";
  std::filesystem::create_directory_symlink(P("outside"), P("box/sub/link"));
  std::filesystem::create_directory_symlink(P("outside"), P("dirlink"));
  EXPECT_FALSE(DeleteDirectoryTree(P("dirlink")));
  EXPECT_TRUE(DeleteDirectoryTree(P("box")));
  EXPECT_FALSE(std::filesystem::exists(P("box")));
  EXPECT_TRUE(std::filesystem::exists(P("outside/keep.txt")));
  EXPECT_FALSE(DeleteDirectoryTree(P("box")));
}

TEST_F(UtilsFiles, FileTimesRoundTripWithoutTruncating) {
  TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const std::string f = P("stamp.txt");
  std::ofstream(f) << "content";
  const TDateTime when = At(2025, 7, 14, 10, 20, 30);
  // Under CET/CEST, 10:20:30 in July is +0200, so the stored modification time is 08:20:30 UTC;
  // the size stays 7, so the content is not rewritten.
  SetFileDateTime(f, when);
  EXPECT_NEAR(GetFileDateTime(f), when, kSecond / 2);
  EXPECT_EQ(std::filesystem::file_size(f), 7u);
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1752481230);  // 08:20:30 UTC
  const std::string created = P("new.txt");
  // Setting the time on a missing path creates the file.
  SetFileDateTime(created, when);
  EXPECT_TRUE(std::filesystem::exists(created));
  // A missing file reports a time within five seconds of Now().
  EXPECT_NEAR(GetFileDateTime(P("missing")), Now(), 5 * kSecond);
  EXPECT_FALSE(GetCurrentUserName().empty());
}
