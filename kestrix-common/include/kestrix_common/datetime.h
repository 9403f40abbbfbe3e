// DateTime: the engine's one representation of a point in time, signed 64-bit
// nanoseconds since 1970-01-01T00:00:00 UTC (about the years 1677 to 2262),
// and DateTimePrecision, the precision a date field truncates it to.
// Plain values; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "kx/io_error.h"

namespace kestrix_common {

// In this order; the JSON form is the lower-case name, or the number 0 to 3
// on reading.
enum class DateTimePrecision : uint8_t {
  Seconds = 0,
  Milliseconds = 1,
  Microseconds = 2,
  Nanoseconds = 3,
};

// "seconds", "milliseconds", "microseconds" or "nanoseconds".
std::string_view precision_name(DateTimePrecision precision);
nlohmann::json precision_to_json(DateTimePrecision precision);
// Accepts the four names and the numbers 0 to 3; anything else is refused
// (kind InvalidData) with a text naming what is accepted.
kx::IoResult<DateTimePrecision> precision_from_json(const nlohmann::json& value);

// A calendar date and time of day together with the offset from UTC it was
// given in (seconds east of Greenwich).
struct OffsetDateTime {
  int32_t year = 1970;
  uint32_t month = 1;  // 1 to 12
  uint32_t day = 1;    // 1 to the length of the month
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;      // 0 to 59
  uint32_t nanosecond = 0;  // 0 to 999,999,999
  int32_t offset_seconds = 0;
  bool operator==(const OffsetDateTime&) const = default;
};

class DateTime {
 public:
  // The epoch.
  constexpr DateTime() = default;

  static constexpr DateTime from_timestamp_nanos(int64_t nanos) { return DateTime(nanos); }
  // The same instant in UTC. Refused (kind InvalidInput) when a field is out
  // of its range, the date does not exist, the offset is a day or more, or
  // the instant lies outside the range of 64-bit nanoseconds.
  static kx::IoResult<DateTime> from_offset_date_time(const OffsetDateTime& value);

  constexpr int64_t into_timestamp_nanos() const { return nanos_; }
  // The UTC calendar date and time of day (offset 0).
  OffsetDateTime into_utc() const;

  // Cuts the value to the precision by division toward zero, so a negative
  // value moves up toward the epoch.
  DateTime truncate(DateTimePrecision precision) const;

  // RFC 3339 in UTC: 2024-01-02T03:04:05Z, with the sub-second part (up to 9
  // digits, trailing zeros removed) only when it is not zero.
  std::string debug() const;

  auto operator<=>(const DateTime&) const = default;

 private:
  constexpr explicit DateTime(int64_t nanos) : nanos_(nanos) {}
  int64_t nanos_ = 0;
};

// For test failure messages.
void PrintTo(const DateTime& value, std::ostream* out);

}  // namespace kestrix_common
