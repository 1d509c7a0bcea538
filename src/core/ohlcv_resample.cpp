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
  if (n <= INT64_MAX && a >= INT64_MIN && a <= INT64_MAX)  // the usual case, without 128-bit division
    return floor_mod(static_cast<int64_t>(a), static_cast<int64_t>(n));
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

// The UTC calendar bucket of t: [start, end). Counts run from the epoch (years from 1970, months
// from January 1970, weeks from Monday 1970-01-05, days from 1970-01-01); hours, minutes and seconds
// restart at each day, hour and minute, so the last bucket of a day, hour or minute may be shorter.
// Remainders are floored, so times before 1970 work too. `end` only serves to recognise later bars
// of the same bucket without recomputing it; it saturates instead of failing.
struct Bucket {
  DateTime start;
  DateTime end;
};

DateTime saturated(i128 secs) {
  return {secs > INT64_MAX ? INT64_MAX : secs < INT64_MIN ? INT64_MIN : static_cast<int64_t>(secs), 0};
}

Bucket month_bucket(i128 first_month, i128 months, const Timeframe& tf) {
  // Months counted from January 1970.
  auto start_of = [](i128 k) -> std::pair<i128, unsigned> {
    const i128 y = k >= 0 ? k / 12 : -((-k + 11) / 12);
    return {1970 + y, static_cast<unsigned>(k - y * 12) + 1};
  };
  const auto [y0, m0] = start_of(first_month);
  const auto [y1, m1] = start_of(first_month + months);
  const DateTime start = month_start(y0, m0, tf);
  if (y1 > 262142) return {start, saturated(INT64_MAX)};
  return {start, saturated(static_cast<i128>(days_from_civil(static_cast<int64_t>(y1), m1, 1)) * kSecsPerDay)};
}

Bucket day_bucket(i128 first_day, i128 days, const Timeframe& tf) {
  return {day_start(first_day, tf), saturated((first_day + days) * kSecsPerDay)};
}

// Bucket of width `len` seconds starting `offset` seconds into a period [base, base + period).
Bucket sub_bucket(int64_t base, int64_t index, uint64_t n, int64_t len, int64_t period) {
  const int64_t first = index - static_cast<int64_t>(floor_mod_u(index, n));
  const i128 end = std::min<i128>(static_cast<i128>(first) + n, period / len) * len;
  return {{base + first * len, 0}, {base + static_cast<int64_t>(end), 0}};
}

Bucket bucket_of(const DateTime& t, const Timeframe& tf) {
  const uint64_t n = tf.count;
  const int64_t day = days_of(t);
  const int64_t sod = secs_of_day(t);
  switch (tf.unit) {
    case TimeUnit::Years: {
      const int64_t y = civil_from_days(day).year;
      return month_bucket((static_cast<i128>(y) - 1970 - floor_mod_u(y - 1970, n)) * 12, static_cast<i128>(n) * 12, tf);
    }
    case TimeUnit::Months: {
      const CivilDate date = civil_from_days(day);
      const i128 k = static_cast<i128>(date.year - 1970) * 12 + (date.month - 1);
      return month_bucket(k - floor_mod_u(k, n), n, tf);
    }
    case TimeUnit::Weeks: {
      const int64_t monday = day - floor_mod(day + 3, 7);  // 1970-01-01 was a Thursday
      const int64_t weeks = floor_div(monday - 4, 7);
      const i128 first = static_cast<i128>(monday) - floor_mod_u(weeks, n) * 7;
      return day_bucket(first, static_cast<i128>(n) * 7, tf);
    }
    case TimeUnit::Days:
      return day_bucket(static_cast<i128>(day) - floor_mod_u(day, n), n, tf);
    case TimeUnit::Hours:
      return sub_bucket(t.secs - sod, sod / 3600, n, 3600, kSecsPerDay);
    case TimeUnit::Minutes:
      return sub_bucket(t.secs - sod % 3600, sod % 3600 / 60, n, 60, 3600);
    case TimeUnit::Seconds:
      return sub_bucket(t.secs - sod % 60, sod % 60, n, 1, 60);
    default: {
      // Unknown: each bar's own open time; the bucket holds that instant only.
      DateTime end = t;
      if (++end.nanos == 1'000'000'000) end = {t.secs + 1, 0};
      return {t, end};
    }
  }
}

// The groups as they close, built one at a time: `start` opens a group from a bar, `fold` grows it.
class Groups {
 public:
  explicit Groups(size_t hint) { out_.reserve(hint); }
  bool open() const { return open_; }
  OhlcvBar& current() { return group_; }
  void start(const OhlcvBar& bar) {
    close();
    group_ = bar;
    open_ = true;
  }
  void fold(const OhlcvBar& bar) { group_.fold(bar); }
  void close() {
    if (open_) out_.push_back(group_);
    open_ = false;
  }
  OhlcvColumns done() {
    close();
    return std::move(out_);
  }

 private:
  OhlcvColumns out_;
  OhlcvBar group_;
  bool open_ = false;
};

OhlcvColumns by_count(const OhlcvColumns& bars, uint64_t n) {
  if (n == 0) return bars;
  Groups groups(bars.size() / n + 1);
  uint64_t in_group = 0;
  for (size_t i = 0; i < bars.size(); ++i) {
    const OhlcvBar bar = bars.bar(i);
    if (in_group == 0) groups.start(bar);
    else groups.fold(bar);
    if (++in_group == n) in_group = 0;
  }
  return groups.done();
}

OhlcvColumns by_window(const OhlcvColumns& bars, const Timeframe& tf) {
  const int64_t unit_secs = *Timeframe::unit_seconds(tf.unit);
  Groups groups(0);
  DateTime end{};
  for (size_t i = 0; i < bars.size(); ++i) {
    const OhlcvBar bar = bars.bar(i);
    const DateTime& t = open_time_of(bar);
    if (groups.open() && t < end) {
      groups.fold(bar);
    } else {
      // The window is anchored at the first bar that falls outside the previous one.
      end = add_units(t, tf.count, unit_secs, tf);
      groups.start(bar);
    }
  }
  return groups.done();
}

OhlcvColumns by_calendar(const OhlcvColumns& bars, const Timeframe& tf) {
  // Day and hour buckets get their nominal close time; the others keep the latest bar close.
  int64_t close_unit = 0;
  if (tf.unit == TimeUnit::Days) close_unit = kSecsPerDay;
  if (tf.unit == TimeUnit::Hours) close_unit = 3600;
  Groups groups(0);
  Bucket current{};
  auto close_group = [&] {
    if (close_unit != 0) groups.current().close_time = add_units(*groups.current().open_time, tf.count, close_unit, tf);
  };
  for (size_t i = 0; i < bars.size(); ++i) {
    const OhlcvBar bar = bars.bar(i);
    const DateTime& t = open_time_of(bar);
    // A bar inside the open group's bucket joins it; the bucket is computed only for the others.
    if (groups.open() && t >= current.start && t < current.end) {
      groups.fold(bar);
      continue;
    }
    const Bucket bucket = bucket_of(t, tf);
    if (groups.open() && bucket.start == current.start) {
      groups.fold(bar);
      continue;
    }
    if (groups.open()) close_group();
    groups.start(bar);
    groups.current().open_time = bucket.start;
    current = bucket;
  }
  if (groups.open()) close_group();
  return groups.done();
}

}  // namespace

OhlcvColumns resample_bars(const OhlcvColumns& bars, const Timeframe& tf, bool align_utc) {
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
  OhlcvColumns groups = source.concrete().read([&](const OhlcvStore& s) { return resample_bars(s.bars, tf, align_utc); });
  return ArcOhlcv(std::move(groups), tf);
}

}  // namespace tarvo
