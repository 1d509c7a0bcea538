#pragma once
// UTC instants to the nanosecond, with the calendar arithmetic the store and resampling need.
// Seconds are 64-bit, so every Python datetime fits; the native range is that of years
// -262143..262142, and arithmetic that leaves it raises OverflowError instead of wrapping.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvo {

struct DateTime {
  int64_t secs = 0;    // seconds since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;  // 0..999'999'999
  auto operator<=>(const DateTime&) const = default;
};

// Absent orders before every present instant, which is std::optional's own ordering.
using OptTime = std::optional<DateTime>;

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

inline constexpr int64_t kSecsPerDay = 86'400;

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) noexcept;
CivilDate civil_from_days(int64_t days) noexcept;

// Floor division and remainder (remainder in [0, divisor)), also for negative dividends.
constexpr int64_t floor_div(int64_t a, int64_t b) noexcept { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
constexpr int64_t floor_mod(int64_t a, int64_t b) noexcept { return a - floor_div(a, b) * b; }

inline int64_t days_of(const DateTime& t) noexcept { return floor_div(t.secs, kSecsPerDay); }
inline int64_t secs_of_day(const DateTime& t) noexcept { return floor_mod(t.secs, kSecsPerDay); }

bool in_native_range(int64_t secs) noexcept;
// The first and last second of the native range.
int64_t native_min_secs() noexcept;
int64_t native_max_secs() noexcept;

// t + secs, or OverflowError when the result leaves the native range.
DateTime add_seconds(const DateTime& t, int64_t secs);

// Milliseconds since the epoch, sub-millisecond part dropped toward the earlier millisecond.
inline int64_t to_millis(const DateTime& t) noexcept { return t.secs * 1000 + static_cast<int64_t>(t.nanos / 1'000'000); }

// ISO-8601 with a trailing Z; a fraction only when nonzero, in 3, 6 or 9 digits (fewest exact).
std::string iso8601(const DateTime& t);

// "Some(2024-01-01T00:00:00Z)" or "None", the form bars and problem lines print times in.
std::string debug_time(const OptTime& t);

}  // namespace tarvo
