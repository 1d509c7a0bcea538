#include "core/ohlcv_resample.hpp"

#include "core/errors.hpp"

namespace tarvo {

namespace {

using i128 = __int128;

[[noreturn]] void out_of_range(const Timeframe& tf) {
  throw OverflowError("Resampling to " + tf.str() + " leaves the supported date-time range");
}

// Floor remainder of a by n, in [0, n), for any sign of a and any unsigned n.
i128 floor_mod_u(i128 a, uint64_t n) {
  const i128 r = a % static_cast<i128>(n);
  return r < 0 ? r + static_cast<i128>(n) : r;
}

// Seconds since the epoch of a day number, or OverflowError when the day leaves the range.
DateTime day_start(i128 day, const Timeframe& tf) {
  const i128 secs = day * kSecsPerDay;
  if (secs < INT64_MIN || secs > INT64_MAX || !in_native_range(static_cast<int64_t>(secs))) out_of_range(tf);
  return {static_cast<int64_t>(secs), 0};
}

DateTime month_start(i128 year, unsigned month, const Timeframe& tf) {
  if (year < -262143 || year > 262142) out_of_range(tf);
  return day_start(days_from_civil(static_cast<int64_t>(year), month, 1), tf);
}

// t + count * unit_secs, or OverflowError.
DateTime add_units(const DateTime& t, uint64_t count, int64_t unit_secs, const Timeframe& tf) {
  const i128 secs = static_cast<i128>(t.secs) + static_cast<i128>(count) * unit_secs;
  if (secs < INT64_MIN || secs > INT64_MAX || !in_native_range(static_cast<int64_t>(secs))) out_of_range(tf);
  return {static_cast<int64_t>(secs), t.nanos};
}

const DateTime& open_time_of(const OhlcvBar& bar) {
  if (!bar.open_time) throw ValueError("Bar must have an open time");
  return *bar.open_time;
}

// Start of the UTC calendar bucket of t. Counts run from the epoch (years from 1970, months from
// January 1970, weeks from Monday 1970-01-05, days from 1970-01-01); hours, minutes and seconds
// restart at each day, hour and minute. Remainders are floored, so times before 1970 work too.
DateTime bucket_start(const DateTime& t, const Timeframe& tf) {
  const uint64_t n = tf.count;
  const int64_t day = days_of(t);
  const int64_t sod = secs_of_day(t);
  switch (tf.unit) {
    case TimeUnit::Years: {
      const int64_t y = civil_from_days(day).year;
      return month_start(y - floor_mod_u(y - 1970, n), 1, tf);
    }
    case TimeUnit::Months: {
      const CivilDate date = civil_from_days(day);
      const i128 k = static_cast<i128>(date.year - 1970) * 12 + (date.month - 1);
      const i128 start = k - floor_mod_u(k, n);
      const i128 y = start >= 0 ? start / 12 : -((-start + 11) / 12);
      return month_start(1970 + y, static_cast<unsigned>(start - y * 12) + 1, tf);
    }
    case TimeUnit::Weeks: {
      const int64_t monday = day - floor_mod(day + 3, 7);  // 1970-01-01 was a Thursday
      if (n == 1) return day_start(monday, tf);
      const int64_t weeks = floor_div(monday - 4, 7);
      return day_start(static_cast<i128>(monday) - floor_mod_u(weeks, n) * 7, tf);
    }
    case TimeUnit::Days:
      return day_start(static_cast<i128>(day) - floor_mod_u(day, n), tf);
    case TimeUnit::Hours: {
      const int64_t h = sod / 3600;
      return {t.secs - sod + static_cast<int64_t>(h - floor_mod_u(h, n)) * 3600, 0};
    }
    case TimeUnit::Minutes: {
      const int64_t m = sod / 60 % 60;
      return {t.secs - sod % 3600 + static_cast<int64_t>(m - floor_mod_u(m, n)) * 60, 0};
    }
    case TimeUnit::Seconds: {
      const int64_t s = sod % 60;  // the fraction is dropped by the zero nanos below
      return {t.secs - static_cast<int64_t>(floor_mod_u(s, n)), 0};
    }
    default:
      return t;
  }
}

std::vector<OhlcvBar> by_count(const std::vector<OhlcvBar>& bars, uint64_t n) {
  if (n == 0) return bars;
  std::vector<OhlcvBar> out;
  out.reserve(bars.size() / n + 1);
  uint64_t in_group = 0;
  for (const OhlcvBar& bar : bars) {
    if (in_group == 0) {
      out.push_back(bar);
    } else {
      out.back() = out.back().merge(bar);
    }
    if (++in_group == n) in_group = 0;
  }
  return out;
}

std::vector<OhlcvBar> by_window(const std::vector<OhlcvBar>& bars, const Timeframe& tf) {
  const int64_t unit_secs = *Timeframe::unit_seconds(tf.unit);
  std::vector<OhlcvBar> out;
  DateTime end{};
  for (const OhlcvBar& bar : bars) {
    const DateTime& t = open_time_of(bar);
    if (!out.empty() && t < end) {
      out.back() = out.back().merge(bar);
    } else {
      // The window is anchored at the first bar that falls outside the previous one.
      end = add_units(t, tf.count, unit_secs, tf);
      out.push_back(bar);
    }
  }
  return out;
}

std::vector<OhlcvBar> by_calendar(const std::vector<OhlcvBar>& bars, const Timeframe& tf) {
  // Day and hour buckets get their nominal close time; the others keep the latest bar close.
  int64_t close_unit = 0;
  if (tf.unit == TimeUnit::Days) close_unit = kSecsPerDay;
  if (tf.unit == TimeUnit::Hours) close_unit = 3600;
  std::vector<OhlcvBar> out;
  DateTime current{};
  auto close_group = [&] {
    if (close_unit != 0) out.back().close_time = add_units(*out.back().open_time, tf.count, close_unit, tf);
  };
  for (const OhlcvBar& bar : bars) {
    const DateTime start = bucket_start(open_time_of(bar), tf);
    if (!out.empty() && start == current) {
      out.back() = out.back().merge(bar);
      continue;
    }
    if (!out.empty()) close_group();
    out.push_back(bar);
    out.back().open_time = start;
    current = start;
  }
  if (!out.empty()) close_group();
  return out;
}

}  // namespace

std::vector<OhlcvBar> resample_bars(const std::vector<OhlcvBar>& bars, const Timeframe& tf, bool align_utc) {
  switch (tf.unit) {
    case TimeUnit::Ticks:
    case TimeUnit::Ranges:
      return by_count(bars, tf.count);
    case TimeUnit::Unknown:
      if (!align_utc) throw ValueError("Unknown timeframe");
      return by_calendar(bars, tf);
    default:
      if (!align_utc) return by_window(bars, tf);
      if (tf.count == 0) throw ValueError("Calendar resampling needs a count of at least 1, got " + tf.str());
      return by_calendar(bars, tf);
  }
}

ArcOhlcv resample(const OhlcvReader& source, const Timeframe& tf, bool align_utc) {
  std::vector<OhlcvBar> groups =
      source.concrete().read([&](const OhlcvStore& s) { return resample_bars(s.bars, tf, align_utc); });
  return ArcOhlcv(OhlcvStore{std::move(groups), tf});
}

}  // namespace tarvo
