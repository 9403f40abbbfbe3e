/*
 * Converts between a signed 64-bit count of nanoseconds since 1970-01-01 UTC and calendar fields,
 * and truncates and prints such instants. The way in checks the fields in stages, subtracts the
 * offset to reach UTC and refuses what does not fit the count. The way back uses floor division,
 * so instants before 1970 get ordinary times of day, and the debug text is formatted from its
 * result. Precisions are mapped to and from JSON through one table of names.
 */
#include "kestrix_common/datetime.h"

#include <date/date.h>
#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <ostream>

namespace kestrix_common {
namespace {

__extension__ using i128 = __int128;

constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;
constexpr int64_t SECONDS_PER_DAY = 86'400;

// The order must match the enumerators of DateTimePrecision: the position is used both as the enum
// value and as the number accepted in JSON.
constexpr std::string_view PRECISION_NAMES[] = {"seconds", "milliseconds", "microseconds",
                                                "nanoseconds"};

kx::IoError invalid_input(std::string text) {
  return kx::IoError(kx::IoErrorKind::InvalidInput, std::move(text));
}

kx::IoError invalid_data(std::string text) {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(text));
}

// Floor division and the remainder that goes with it (0 <= rem < d).
int64_t floor_div(int64_t n, int64_t d) { return n / d - ((n % d) < 0 ? 1 : 0); }

}  // namespace

// The value must be one of the four enumerators, since the table is indexed without a check.
std::string_view precision_name(DateTimePrecision precision) {
  return PRECISION_NAMES[static_cast<size_t>(precision)];
}

nlohmann::json precision_to_json(DateTimePrecision precision) {
  return std::string(precision_name(precision));
}

kx::IoResult<DateTimePrecision> precision_from_json(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    for (size_t i = 0; i < std::size(PRECISION_NAMES); ++i) {
      if (name == PRECISION_NAMES[i]) return static_cast<DateTimePrecision>(i);
    }
    return kx::Err(invalid_data(fmt::format(
        "unknown variant `{}`, expected one of `seconds`, `milliseconds`, `microseconds`, "
        "`nanoseconds`",
        name)));
  }
  // Unsigned numbers are handled first because is_number_integer() is true for them too, and
  // reading one above INT64_MAX as int64_t would turn it negative in the message.
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    if (n < std::size(PRECISION_NAMES)) return static_cast<DateTimePrecision>(n);
    return kx::Err(invalid_data(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 4", n)));
  }
  // Reached by numbers stored as signed, which includes non-negative ones built from an int in
  // code.
  if (value.is_number_integer()) {
    const auto n = value.get<int64_t>();
    if (n >= 0 && n < static_cast<int64_t>(std::size(PRECISION_NAMES))) {
      return static_cast<DateTimePrecision>(n);
    }
    return kx::Err(invalid_data(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 4", n)));
  }
  return kx::Err(invalid_data(
      fmt::format("invalid type: {}, expected variant identifier", value.type_name())));
}

kx::IoResult<DateTime> DateTime::from_offset_date_time(const OffsetDateTime& v) {
  // Fields are checked before they meet date's types, which keep months and days in a byte.
  // date::year holds -32767 to 32767; years that far out are outside our range anyway.
  const bool fields_in_range = v.year >= -32767 && v.year <= 32767 && v.month >= 1 &&
                               v.month <= 12 && v.day >= 1 && v.day <= 31;
  const date::year_month_day ymd{date::year{fields_in_range ? v.year : 1970},
                                 date::month{fields_in_range ? v.month : 1},
                                 date::day{fields_in_range ? v.day : 1}};
  // ok() catches days that the month lacks, such as 2023-02-29.
  if (!fields_in_range || !ymd.ok()) {
    return kx::Err(
        invalid_input(fmt::format("invalid calendar date {}-{:02}-{:02}", v.year, v.month, v.day)));
  }
  if (v.hour > 23 || v.minute > 59 || v.second > 59 || v.nanosecond >= NANOS_PER_SECOND) {
    return kx::Err(invalid_input(fmt::format("invalid time of day {:02}:{:02}:{:02}.{:09}", v.hour,
                                             v.minute, v.second, v.nanosecond)));
  }
  if (v.offset_seconds <= -SECONDS_PER_DAY || v.offset_seconds >= SECONDS_PER_DAY) {
    return kx::Err(
        invalid_input(fmt::format("offset of {} seconds is a day or more", v.offset_seconds)));
  }
  // Days since 1970-01-01, negative before it. The offset is subtracted below because local time
  // is UTC plus offset: 04:04:05 at +3600 s is 03:04:05 UTC.
  const int64_t days = date::sys_days(ymd).time_since_epoch().count();
  // At most about 12 million days either side: the seconds fit easily, the nanoseconds may not.
  const int64_t seconds =
      days * SECONDS_PER_DAY + v.hour * 3600 + v.minute * 60 + v.second - v.offset_seconds;
  // Near the low end the whole seconds alone leave the range while the sum does not.
  const i128 nanos = static_cast<i128>(seconds) * NANOS_PER_SECOND + v.nanosecond;
  // For INT64_MIN the whole seconds are -9223372037, which is below the range once scaled; adding
  // 145224192 ns brings the sum back to exactly INT64_MIN.
  if (nanos < INT64_MIN || nanos > INT64_MAX) {
    return kx::Err(invalid_input(fmt::format(
        "{}-{:02}-{:02}T{:02}:{:02}:{:02} with offset {} s is outside the range of a date-time",
        v.year, v.month, v.day, v.hour, v.minute, v.second, v.offset_seconds)));
  }
  return DateTime(static_cast<int64_t>(nanos));
}

OffsetDateTime DateTime::into_utc() const {
  // For -1 ns this gives second -1 with 999999999 ns left over, then day -1 and second of day
  // 86399: 1969-12-31T23:59:59.999999999.
  const int64_t seconds = floor_div(nanos_, NANOS_PER_SECOND);
  // The remainder takes the sign of nanos_, so one unit is added and reduced again to land in 0 to
  // 999999999.
  const int64_t sub_nanos = (nanos_ % NANOS_PER_SECOND + NANOS_PER_SECOND) % NANOS_PER_SECOND;
  const int64_t days = floor_div(seconds, SECONDS_PER_DAY);
  const int64_t second_of_day = seconds - days * SECONDS_PER_DAY;
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  OffsetDateTime out;
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<unsigned>(ymd.month());
  out.day = static_cast<unsigned>(ymd.day());
  out.hour = static_cast<uint32_t>(second_of_day / 3600);
  out.minute = static_cast<uint32_t>(second_of_day / 60 % 60);
  out.second = static_cast<uint32_t>(second_of_day % 60);
  out.nanosecond = static_cast<uint32_t>(sub_nanos);
  out.offset_seconds = 0;
  return out;
}

DateTime DateTime::truncate(DateTimePrecision precision) const {
  int64_t unit = 1;
  switch (precision) {
    case DateTimePrecision::Seconds: unit = 1'000'000'000; break;
    case DateTimePrecision::Milliseconds: unit = 1'000'000; break;
    case DateTimePrecision::Microseconds: unit = 1'000; break;
    case DateTimePrecision::Nanoseconds: unit = 1; break;
  }
  // Integer division drops the fraction toward zero, so -1.5 s becomes -1 s: instants before 1970
  // move later, not earlier. The magnitude never grows, so the product cannot overflow.
  return DateTime(nanos_ / unit * unit);
}

std::string DateTime::debug() const {
  const OffsetDateTime t = into_utc();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day,
                                t.hour, t.minute, t.second);
  // Trailing zeros are cut, so 500000000 prints as .5. A nonzero value has at least one digit to
  // stop at, and zero prints no fraction.
  if (t.nanosecond != 0) {
    std::string fraction = fmt::format("{:09}", t.nanosecond);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  out += "Z";
  return out;
}

// GoogleTest finds this by argument-dependent lookup and uses it to show values in failure
// messages.
void PrintTo(const DateTime& value, std::ostream* out) { *out << value.debug(); }

}  // namespace kestrix_common
