/*
 * Converts between calendar dates and day counts from 1970-01-01, and builds the supported range,
 * checked addition and text form of instants on that. days_from_civil gives the range limits that
 * add_seconds tests against. iso8601 goes the other way: it splits an instant into day and second
 * of day, then asks civil_from_days for the date.
 */
#include "core/datetime.hpp"

#include <cstdio>

#include "core/errors.hpp"

namespace tarvo {

// Howard Hinnant's civil-date algorithms, valid over the whole int64 day range we use.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
  // Years run from March here, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Floor division keeps yoe in 0..399 for negative years too: y = -1 gives era -1 and yoe 399.
  const int64_t era = floor_div(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives day 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate civil_from_days(int64_t z) noexcept {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. The last day of an era, 146096,
  // becomes 145999 and so stays in year 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

namespace {
const int64_t kMinSecs = days_from_civil(-262143, 1, 1) * kSecsPerDay;
const int64_t kMaxSecs = days_from_civil(262142, 12, 31) * kSecsPerDay + kSecsPerDay - 1;
}  // namespace

bool in_native_range(int64_t secs) noexcept { return secs >= kMinSecs && secs <= kMaxSecs; }
int64_t native_min_secs() noexcept { return kMinSecs; }
int64_t native_max_secs() noexcept { return kMaxSecs; }

DateTime add_seconds(const DateTime& t, int64_t secs) {
  // Signed overflow is undefined, so the sum is checked before its range is.
  int64_t out = 0;
  if (__builtin_add_overflow(t.secs, secs, &out) || !in_native_range(out))
    throw OverflowError("date-time arithmetic leaves the supported range");
  return {out, t.nanos};
}

std::string iso8601(const DateTime& t) {
  const CivilDate date = civil_from_days(days_of(t));
  const int64_t sod = secs_of_day(t);
  char buf[64];
  int n;
  // Years outside four digits carry a sign: -0001, +10000.
  if (date.year >= 0 && date.year <= 9999)
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(date.year));
  else
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(date.year));
  n += std::snprintf(buf + n, sizeof buf - n, "-%02u-%02uT%02lld:%02lld:%02lld", date.month, date.day,
                     static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                     static_cast<long long>(sod % 60));
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0)
      n += std::snprintf(buf + n, sizeof buf - n, ".%03u", t.nanos / 1'000'000);
    else if (t.nanos % 1'000 == 0)
      n += std::snprintf(buf + n, sizeof buf - n, ".%06u", t.nanos / 1'000);
    else
      n += std::snprintf(buf + n, sizeof buf - n, ".%09u", t.nanos);
  }
  std::string out(buf, n);
  out += 'Z';
  return out;
}

std::string debug_time(const OptTime& t) { return t ? "Some(" + iso8601(*t) + ")" : "None"; }

}  // namespace tarvo
