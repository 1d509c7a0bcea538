/*
 * Converts bar lengths between text, unit and count, and seconds. One table holds the letter, name
 * and length of each unit, and the functions index it by unit or scan it from coarse to fine. Bad
 * text ends as Unknown, while a length that cannot be given in seconds throws.
 */
#include "core/timeframe.hpp"

#include "core/errors.hpp"

namespace tarvo {

namespace {

// Rows must follow the order of TimeUnit, which serves as the index, and durations must run from
// longest to shortest before the rows with 0, because from_seconds takes the first fit. A year
// counts as 365 days and a month as 30.
constexpr struct {
  TimeUnit unit;
  char letter;
  const char* name;
  int64_t seconds;  // 0: not a duration
} kUnits[] = {
    {TimeUnit::Years, 'Y', "Years", 31'536'000},  {TimeUnit::Months, 'M', "Months", 2'592'000},
    {TimeUnit::Weeks, 'W', "Weeks", 604'800},     {TimeUnit::Days, 'D', "Days", 86'400},
    {TimeUnit::Hours, 'h', "Hours", 3'600},       {TimeUnit::Minutes, 'm', "Minutes", 60},
    {TimeUnit::Seconds, 's', "Seconds", 1},       {TimeUnit::Ticks, 'T', "Ticks", 0},
    {TimeUnit::Ranges, 'R', "Ranges", 0},         {TimeUnit::Unknown, '?', "Unknown", 0},
};

// Duration arithmetic keeps milliseconds in 64 bits, which bounds a length to about 9.2e15 s.
constexpr int64_t kMaxDurationSeconds = INT64_MAX / 1000;

// Unicode general categories Nd, Nl and No: the characters the parser files as digits.
bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  static constexpr std::pair<char32_t, char32_t> ranges[] = {
#include "core/unicode_numeric.inc"
  };
  // Binary search over the half-open index range [lo, hi). The pairs must be ascending and
  // disjoint, and both ends of a pair belong to it.
  size_t lo = 0, hi = sizeof ranges / sizeof ranges[0];
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (c < ranges[mid].first) hi = mid;
    else if (c > ranges[mid].second) lo = mid + 1;
    else return true;
  }
  return false;
}

// Rules of unsigned decimal parsing: one optional leading '+', ASCII digits only, no overflow.
std::optional<uint64_t> parse_count(const std::u32string& digits) {
  size_t i = 0;
  if (!digits.empty() && digits[0] == U'+') i = 1;
  // Catches both an empty string and a lone '+'.
  if (i == digits.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < digits.size(); ++i) {
    const char32_t c = digits[i];
    if (c < U'0' || c > U'9') return std::nullopt;
    // Refuses a count above 2^64 - 1 instead of letting it wrap.
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, uint64_t(c - U'0'), &value))
      return std::nullopt;
  }
  return value;
}

}  // namespace

const char* unit_name(TimeUnit unit) { return kUnits[static_cast<int>(unit)].name; }

Timeframe Timeframe::parse(const std::u32string& text) {
  if (text.empty() || text == U"?") return unknown();
  std::u32string digits, rest;
  // Sorts characters by class without regard to position: "15m" gives "15" and "m", and so does
  // "m15".
  for (char32_t c : text) (is_numeric(c) ? digits : rest) += c;
  const auto count = parse_count(digits);
  // The unit must be exactly one byte long: one ASCII letter of the table.
  if (!count || rest.size() != 1 || rest[0] >= 0x80) return unknown();
  // Case matters: 'M' is months, 'm' minutes. The '?' row is skipped, so "5?" becomes the plain
  // Unknown with count 0.
  for (const auto& u : kUnits)
    if (u.unit != TimeUnit::Unknown && static_cast<char32_t>(u.letter) == rest[0]) return {u.unit, *count};
  return unknown();
}

Timeframe Timeframe::from_seconds(int64_t seconds) {
  if (seconds <= 0) throw ValueError("Invalid duration");
  for (const auto& u : kUnits) {
    // The rows from here on have no length; stopping avoids a division by zero.
    if (u.seconds == 0) break;
    // The remainder is dropped: 5400 s gives Hours(1), and 1800 s are lost.
    if (seconds / u.seconds >= 1) return {u.unit, static_cast<uint64_t>(seconds / u.seconds)};
  }
  return {TimeUnit::Seconds, static_cast<uint64_t>(seconds)};
}

std::optional<int64_t> Timeframe::unit_seconds(TimeUnit unit) {
  const int64_t s = kUnits[static_cast<int>(unit)].seconds;
  return s ? std::optional<int64_t>(s) : std::nullopt;
}

int64_t Timeframe::seconds() const {
  const auto per = unit_seconds(unit);
  if (!per) throw ValueError("Invalid timeframe");
  int64_t total = 0;
  // The count is compared first because a larger one would turn negative in the cast. The limit
  // then allows at most Years(292471208).
  if (count > static_cast<uint64_t>(INT64_MAX) || __builtin_mul_overflow(static_cast<int64_t>(count), *per, &total) ||
      total > kMaxDurationSeconds)
    throw OverflowError("timeframe " + str() + " is too long to express as a duration");
  return total;
}

std::string Timeframe::str() const {
  if (unit == TimeUnit::Unknown) return "?";
  return std::to_string(count) + kUnits[static_cast<int>(unit)].letter;
}

std::string Timeframe::repr() const {
  if (unit == TimeUnit::Unknown) return "Unknown";
  return std::string(unit_name(unit)) + "(" + std::to_string(count) + ")";
}

}  // namespace tarvo
