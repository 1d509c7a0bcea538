#pragma once
// The length of one bar: a count of calendar/clock units, ticks or ranges, or Unknown.
#include <cstdint>
#include <optional>
#include <string>

namespace tarvo {

enum class TimeUnit : uint8_t { Years, Months, Weeks, Days, Hours, Minutes, Seconds, Ticks, Ranges, Unknown };

struct Timeframe {
  TimeUnit unit = TimeUnit::Unknown;
  uint64_t count = 0;  // meaningless for Unknown

  static Timeframe unknown() { return {}; }

  // The text form ("15m", "4h", "1D", "?"); a bad text yields Unknown, never an error.
  static Timeframe parse(const std::u32string& text);
  // The coarsest unit that fits the whole seconds of a duration; ValueError when not positive.
  static Timeframe from_seconds(int64_t seconds);

  // Seconds per unit for Years..Seconds, nullopt for Ticks, Ranges and Unknown.
  static std::optional<int64_t> unit_seconds(TimeUnit unit);
  // Length in whole seconds; ValueError "Invalid timeframe" for counts of bars,
  // OverflowError when the length leaves the duration range.
  int64_t seconds() const;

  std::string str() const;   // "15m"
  std::string repr() const;  // "Minutes(15)"
};

const char* unit_name(TimeUnit unit);

}  // namespace tarvo
