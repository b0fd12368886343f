/*
 * Tests the date-time layer, where a date is a count of days from 1899-12-30 and the time is the
 * fraction of a day. It covers encoding and decoding, rejection of invalid fields, rounding of
 * milliseconds, format patterns, local and UTC conversion under POSIX TZ strings, and Unix time.
 * Each zone case runs inside its own TzGuard.
 */
#include "DateTime.h"

#include "ClassCore.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>

namespace {

using testsupport::TzGuard;


struct Ymd {
  uint16_t y, m, d;
};

// DayOfWeek numbers Sunday as 1. 1899-12-30 was a Saturday (7), and 1970-01-01, serial 25569, was
// a Thursday (5).
TEST(DateTimeEncode, KnownSerialsAndRoundTrips) {
  struct Case {
    Ymd date;
    double serial;
    int dayOfWeek;
  };
  const Case cases[] = {
      {{1899, 12, 30}, 0, 7},       {{1970, 1, 1}, 25569, 5},      {{2000, 1, 1}, 36526, 7},
      {{2024, 2, 29}, 45351, 5},    {{2026, 3, 5}, 46086, 5},      {{1, 1, 1}, -693593, 2},
      {{9999, 12, 31}, 2958465, 6}, {{2000, 2, 29}, 36585, 3},
  };
  for (const auto& c : cases) {
    const TDateTime dt = EncodeDate(c.date.y, c.date.m, c.date.d);
    EXPECT_EQ(dt, c.serial) << c.date.y << "-" << c.date.m << "-" << c.date.d;
    EXPECT_EQ(DayOfWeek(dt), c.dayOfWeek) << c.date.y << "-" << c.date.m << "-" << c.date.d;
    // Before 1899-12-30 the time of day still counts forward, away from zero.
    uint16_t y, m, d, h, n, s, z;
    // For serials below zero the fraction is taken away from zero. -693593 - 0.75 decodes as
    // 1-01-01 at 18:00, not as the day before at 06:00.
    DecodeDateTime(dt < 0 ? dt - 0.75 : dt + 0.75, y, m, d, h, n, s, z);
    EXPECT_EQ((std::tuple{y, m, d}), (std::tuple{c.date.y, c.date.m, c.date.d}));
    EXPECT_EQ(h, 18);
  }
}

TEST(DateTimeEncode, RejectsInvalidFields) {
  // The cases are: 2023 is no leap year; 1900 is a century year not divisible by 400; month 13;
  // year 0; April 31; day 0.
  const Ymd badDates[] = {{2023, 2, 29}, {1900, 2, 29}, {2024, 13, 1}, {0, 1, 1}, {2024, 4, 31}, {2024, 1, 0}};
  for (const auto& b : badDates) EXPECT_THROW((void)EncodeDate(b.y, b.m, b.d), EConvertError) << b.y << "-" << b.m;
  EXPECT_NO_THROW((void)EncodeDate(2000, 2, 29));
  TDateTime r = 42;
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, r));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, r));
  EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, r));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, r));
  // A failed TryEncodeTime leaves its output untouched.
  EXPECT_EQ(r, 42);
  EXPECT_THROW((void)EncodeTime(0, 0, 0, 1000), EConvertError);
  EXPECT_EQ(DaysInMonth(2100, 2), 28);
  // 2100 is divisible by 100 but not by 400, so it is not a leap year; 2400 is divisible by 400,
  // so it is.
  EXPECT_EQ(DaysInMonth(2400, 2), 29);
}

TEST(DateTimeDecode, EveryMillisecondSurvivesAndNoneRollsTo1000) {
  const TDateTime day = EncodeDate(2024, 12, 31);
  for (uint16_t s : {0, 1, 59}) {
    for (uint16_t ms = 0; ms < 1000; ++ms) {
      uint16_t h, n, sec, z;
      // Every millisecond of the last minute of a day must decode exactly. A floating-point slip
      // would turn some of them into the millisecond below.
      DecodeTime(day + EncodeTime(23, 59, s, ms), h, n, sec, z);
      ASSERT_EQ((std::tuple{h, n, sec, z}), (std::tuple<uint16_t, uint16_t, uint16_t, uint16_t>{23, 59, s, ms}));
    }
  }
  // Just short of midnight rounds into the next day, never to 60 s or 1000 ms.
  uint16_t y, m, d, h, n, s, z;
  // 1e-10 of a day is about 0.0086 ms, so this rounds up to 2025-01-01 00:00:00.000.
  DecodeDateTime(day + 0.9999999999, y, m, d, h, n, s, z);
  EXPECT_EQ((std::tuple{y, m, d, h, n, s, z}),
            (std::tuple<uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t>{2025, 1, 1, 0, 0, 0, 0}));
}

TEST(DateTimeFormat, PatternsAndLiterals) {
  const TDateTime dt = EncodeDate(2026, 3, 5) + EncodeTime(9, 4, 7, 123);
  struct Case {
    const char* format;
    const char* expected;
  };
  const Case cases[] = {
      {"dd-mm-yyyy:hh-nn-ss-zzz", "05-03-2026:09-04-07-123"},
      {"d/m/yy h:n:s.z", "5/3/26 9:4:7.123"},
      {"YYYY-MM-DD HH:NN", "2026-03-05 09:04"},
      {"hh:mm", "09:04"},
      {"yyyy'mm'\"dd\"", "2026mmdd"},
      {"[dd]", "[05]"},
  };
  // The cases show that "mm" after "hh" gives minutes, that upper-case letters work like
  // lower-case, that quoted text is written as it stands, and that brackets are plain characters.
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, dt), c.expected) << c.format;
  EXPECT_EQ(FormatDateTime("z", EncodeTime(0, 0, 0, 5)), "5");
}

TEST(DateTimeZone, LocalAndUtcUnderPosixZones) {
  struct Case {
    const char* tz;
    Ymd date;
    uint16_t localHour;
    uint16_t utcHour;
    int bias;
  };
  // The bias is in minutes, UTC minus local: CET is -60 in winter and -120 in summer, and EST is
  // +300.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", {2026, 1, 15}, 12, 11, -60},
      {"CET-1CEST,M3.5.0,M10.5.0/3", {2026, 7, 15}, 12, 10, -120},
      {"EST5EDT,M3.2.0,M11.1.0", {2026, 1, 15}, 12, 17, 300},
      {"UTC0", {2026, 1, 15}, 12, 12, 0},
  };
  for (const auto& c : cases) {
    TzGuard tz(c.tz);
    const TDateTime local = EncodeDate(c.date.y, c.date.m, c.date.d) + EncodeTime(c.localHour, 30, 0, 250);
    const TDateTime utc = EncodeDate(c.date.y, c.date.m, c.date.d) + EncodeTime(c.utcHour, 30, 0, 250);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", LocalToUTC(local)),
              FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", utc))
        << c.tz;
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", UTCToLocal(utc)),
              FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", local))
        << c.tz;
    EXPECT_EQ(LocalTimeBias(local), c.bias) << c.tz;
    // Now and NowUTC are read at slightly different moments, so up to 2 seconds of difference is
    // allowed.
    EXPECT_NEAR((LocalToUTC(Now()) - NowUTC()) * SecsPerDay, 0, 2) << c.tz;
  }
}

TEST(DateTimeUnix, ConvertsBothWays) {
  EXPECT_EQ(UnixToDateTime(0), EncodeDate(1970, 1, 1));
  const TDateTime dt = EncodeDate(2026, 3, 5) + EncodeTime(9, 4, 7, 123);
  // 2026-03-05 is 20517 days after 1970-01-01, and 20517 × 86400 + 32647 = 1772701447. The 123 ms
  // are dropped.
  EXPECT_EQ(DateTimeToUnix(dt), 1772701447);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", UnixToDateTime(1772701447)), "2026-03-05 09:04:07");
  // -86401 is one day and one second before 1970, so this checks the round trip for negative Unix
  // times.
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(-86401)), -86401);
}

}  // namespace
