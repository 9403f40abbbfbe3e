/*
 * Checks date-times at fixed points, at both ends of the 64-bit range and on random values.
 * Calendar fields with offsets go in through from_offset_date_time and come back through into_utc,
 * and the two must undo each other. Refused input is matched by its full message and error kind,
 * so a change of wording breaks these tests. The last two tests cover the JSON form of precisions,
 * by name and by number.
 */
#include "kestrix_common/datetime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_common {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOkAndEq;

constexpr int64_t SECOND = 1'000'000'000;

DateTime at(int64_t nanos) { return DateTime::from_timestamp_nanos(nanos); }

TEST(DateTimeTest, TruncatesTowardZero) {
  struct Case {
    int64_t nanos;
    DateTimePrecision precision;
    int64_t expected;
  };
  // Negative values show the direction: -999'999'999 ns becomes 0, where rounding down would give
  // a full second before 1970. At INT64_MIN, rounding down would also leave the range, while
  // truncation gives -9223372036 s.
  const Case cases[] = {
      {1'999'999'999, DateTimePrecision::Seconds, 1'000'000'000},
      {-1'500'000'000, DateTimePrecision::Seconds, -1'000'000'000},
      {-999'999'999, DateTimePrecision::Seconds, 0},
      {1'234'567'891, DateTimePrecision::Milliseconds, 1'234'000'000},
      {-1'234'567'891, DateTimePrecision::Milliseconds, -1'234'000'000},
      {1'234'567'891, DateTimePrecision::Microseconds, 1'234'567'000},
      {INT64_MIN, DateTimePrecision::Seconds, INT64_MIN / SECOND * SECOND},
      {INT64_MAX, DateTimePrecision::Microseconds, INT64_MAX / 1000 * 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(at(c.nanos).truncate(c.precision).into_timestamp_nanos(), c.expected);
  }
  // Nanoseconds are the finest unit, so truncating to them must change nothing, even at the ends
  // of the range.
  for (int64_t n :
       {INT64_MIN, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{1'234'567'891}, INT64_MAX}) {
    EXPECT_EQ(at(n).truncate(DateTimePrecision::Nanoseconds), at(n));
  }
}

TEST(DateTimeTest, DebugFormIsRfc3339InUtc) {
  struct Case {
    int64_t nanos;
    const char* text;
  };
  // The fraction has as many digits as it needs: 100'000'000 ns prints as .1 and 123'456'000 as
  // .123456, while whole seconds print none. One nanosecond before the epoch borrows from the
  // second, minute, hour, day, month and year.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {100'000'000, "1970-01-01T00:00:00.1Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-SECOND, "1969-12-31T23:59:59Z"},
      {1'704'164'645 * SECOND, "2024-01-02T03:04:05Z"},
      {1'704'164'645 * SECOND + 500'000'000, "2024-01-02T03:04:05.5Z"},
      {1'709'164'800 * SECOND + 123'456'000, "2024-02-29T00:00:00.123456Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(at(c.nanos).debug(), c.text);
  }
}

TEST(DateTimeTest, OffsetDateTimesAreConvertedToUtc) {
  // 04:04:05 at one hour ahead of UTC is 03:04:05 UTC.
  OffsetDateTime paris{2024, 1, 2, 4, 4, 5, 500'000'000, 3600};
  EXPECT_THAT(DateTime::from_offset_date_time(paris),
              IsOkAndEq(at(1'704'164'645 * SECOND + 500'000'000)));
  // Five hours behind UTC, 22:04:05 on the first is 03:04:05 on the second, so the conversion
  // crosses midnight.
  OffsetDateTime new_york{2024, 1, 1, 22, 4, 5, 0, -5 * 3600};
  EXPECT_THAT(DateTime::from_offset_date_time(new_york), IsOkAndEq(at(1'704'164'645 * SECOND)));
  // The UTC calendar form has offset 0.
  const OffsetDateTime utc = at(1'704'164'645 * SECOND + 500'000'000).into_utc();
  EXPECT_EQ(utc, (OffsetDateTime{2024, 1, 2, 3, 4, 5, 500'000'000, 0}));
  // Flooring keeps the time-of-day fields non-negative just before the epoch.
  EXPECT_EQ(at(-1).into_utc(), (OffsetDateTime{1969, 12, 31, 23, 59, 59, 999'999'999, 0}));
  // The extremes of the range convert both ways.
  EXPECT_THAT(DateTime::from_offset_date_time(at(INT64_MIN).into_utc()), IsOkAndEq(at(INT64_MIN)));
  // Both ends work only because the range check is made on the full sum in 128 bits.
  EXPECT_THAT(DateTime::from_offset_date_time(at(INT64_MAX).into_utc()), IsOkAndEq(at(INT64_MAX)));
}

TEST(DateTimeTest, CalendarFormRoundTripsOnRandomValues) {
  auto rng = kx::testkit::seeded_rng();
  for (int i = 0; i < 2000; ++i) {
    const auto n = static_cast<int64_t>(rng());
    const OffsetDateTime utc = at(n).into_utc();
    // ASSERT stops at the first mismatch, and n is printed so that the failing value can be tried
    // alone.
    ASSERT_THAT(DateTime::from_offset_date_time(utc), IsOkAndEq(at(n))) << n;
    // The same instant written with an offset names the same value.
    const int32_t offset = static_cast<int32_t>(rng() % 50'000) - 25'000;
    OffsetDateTime shifted = at(n).into_utc();
    const int64_t local = n + int64_t{offset} * SECOND;
    if ((offset > 0 && local < n) || (offset < 0 && local > n)) continue;  // wrapped
    // The UTC fields of local are what a clock running ahead by offset shows at instant n. Storing
    // the offset beside them therefore describes n again, and the conversion must subtract it
    // exactly once.
    shifted = at(local).into_utc();
    shifted.offset_seconds = offset;
    ASSERT_THAT(DateTime::from_offset_date_time(shifted), IsOkAndEq(at(n))) << n << " " << offset;
  }
}

TEST(DateTimeTest, RefusesImpossibleCalendarValues) {
  struct Case {
    OffsetDateTime value;
    const char* text;
  };
  // Fields left out are zero. Month 257 would pass as January if it were cut to a byte before the
  // check. Second 60 is refused, so leap seconds cannot be expressed. The nanosecond message shows
  // ten digits because the format sets a minimum width, not a maximum. The last case is one
  // nanosecond before INT64_MIN, the earliest instant that converts.
  const Case cases[] = {
      {{2023, 2, 29}, "invalid calendar date 2023-02-29"},
      {{2024, 13, 1}, "invalid calendar date 2024-13-01"},
      {{2024, 257, 1}, "invalid calendar date 2024-257-01"},
      {{2024, 1, 0}, "invalid calendar date 2024-01-00"},
      {{2024, 4, 31}, "invalid calendar date 2024-04-31"},
      {{100000, 1, 1}, "invalid calendar date 100000-01-01"},
      {{2024, 1, 1, 24}, "invalid time of day 24:00:00.000000000"},
      {{2024, 1, 1, 0, 0, 60}, "invalid time of day 00:00:60.000000000"},
      {{2024, 1, 1, 0, 0, 0, 1'000'000'000}, "invalid time of day 00:00:00.1000000000"},
      {{2024, 1, 1, 0, 0, 0, 0, 86'400}, "offset of 86400 seconds is a day or more"},
      {{2263, 1, 1}, "2263-01-01T00:00:00 with offset 0 s is outside the range of a date-time"},
      {{1677, 9, 21, 0, 12, 43, 145'224'191},
       "1677-09-21T00:12:43 with offset 0 s is outside the range of a date-time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = DateTime::from_offset_date_time(c.value);
    EXPECT_THAT(r, IsErrWithText(c.text));
    // EXPECT_THAT lets the test go on after a failure, so the error is read only when there is
    // one.
    if (r.is_err()) {
      EXPECT_EQ(r.error().kind(), kx::IoErrorKind::InvalidInput);
    }
  }
  // 2024 is a leap year, so the day refused for 2023 in the table is accepted here.
  EXPECT_THAT(DateTime::from_offset_date_time({2024, 2, 29}),
              IsOkAndEq(at(1'709'164'800 * SECOND)));
}

TEST(DateTimePrecisionTest, JsonNamesAndNumbers) {
  const DateTimePrecision all[] = {DateTimePrecision::Seconds, DateTimePrecision::Milliseconds,
                                   DateTimePrecision::Microseconds, DateTimePrecision::Nanoseconds};
  const char* names[] = {"seconds", "milliseconds", "microseconds", "nanoseconds"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(precision_to_json(all[i]), nlohmann::json(names[i]));
    EXPECT_THAT(precision_from_json(nlohmann::json(names[i])), IsOkAndEq(all[i]));
    // A json built from an int is stored as signed, so these numbers take the signed branch of the
    // parser.
    EXPECT_THAT(precision_from_json(nlohmann::json(i)), IsOkAndEq(all[i]));
  }
}

TEST(DateTimePrecisionTest, RefusesUnknownNamesAndNumbers) {
  struct Case {
    nlohmann::json value;
    const char* text;
  };
  // Names must match in case, and the empty string is reported as an unknown name. 4 is the first
  // index past the table. 1.0 is refused although it is a whole number, because it is stored as
  // floating point, which the library's type name calls just "number".
  const Case cases[] = {
      {"Seconds",
       "unknown variant `Seconds`, expected one of `seconds`, `milliseconds`, `microseconds`, "
       "`nanoseconds`"},
      {"",
       "unknown variant ``, expected one of `seconds`, `milliseconds`, `microseconds`, "
       "`nanoseconds`"},
      {4, "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {-1, "invalid value: integer `-1`, expected variant index 0 <= i < 4"},
      {1.0, "invalid type: number, expected variant identifier"},
      {nullptr, "invalid type: null, expected variant identifier"},
      {nlohmann::json::array(), "invalid type: array, expected variant identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto r = precision_from_json(c.value);
    EXPECT_THAT(r, IsErrWithText(c.text));
    if (r.is_err()) {
      EXPECT_EQ(r.error().kind(), kx::IoErrorKind::InvalidData);
    }
  }
}

}  // namespace
}  // namespace kestrix_common
