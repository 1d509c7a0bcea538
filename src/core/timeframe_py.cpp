// Python class Timeframe.
#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/records_pickle.hpp"
#include "core/timeframe.hpp"

namespace tarvo {
namespace {

using py::Duration;

// Takes UTF-32 because the parser classifies whole code points. Bad text gives Unknown rather than
// a Python exception.
Timeframe from_str(std::u32string text) { return Timeframe::parse(text); }

// The count is stored unchecked, so zero is accepted, and a count too large for a duration fails
// only when the duration is read.
template <TimeUnit U>
Timeframe of_unit(uint64_t value) { return {U, value}; }

Timeframe unknown() { return Timeframe::unknown(); }

// Minutes(15) has minutes 15 and None for the other units. An Unknown timeframe has None for all
// of them, which is why it needs its own flag.
template <TimeUnit U>
std::optional<uint64_t> count_if(const Timeframe& tf) {
  return tf.unit == U ? std::optional<uint64_t>(tf.count) : std::nullopt;
}

bool is_unknown(const Timeframe& tf) { return tf.unit == TimeUnit::Unknown; }

// Python's timedelta stops at 999,999,999 days, well inside the native duration range.
constexpr int64_t kMaxTimedeltaDays = 999'999'999;

Duration duration(const Timeframe& tf) {
  // Throws for ticks, ranges and Unknown, so reading the property raises instead of giving None.
  const int64_t s = tf.seconds();
  // Years(2739726) is 999,999,990 days and passes; one year more is refused.
  if (s / kSecsPerDay > kMaxTimedeltaDays)
    py::raise(PyExc_OverflowError, "timeframe " + tf.str() + " is too long to express as a duration");
  // The length is never negative, so the remainder is a valid seconds part: Hours(36) gives 1 day
  // and 43,200 s.
  return Duration{s / kSecsPerDay, s % kSecsPerDay, 0};
}

// The sum is formed in 128 bits because the longest timedelta, about 8.6e19 microseconds, does not
// fit in 64.
Timeframe from_duration(Duration d) {
  // Whole seconds, truncated toward zero (timedelta keeps days signed, seconds and micros positive).
  const __int128 micros = (static_cast<__int128>(d.days) * kSecsPerDay + d.seconds) * 1'000'000 + d.micros;
  // Minus half a second arrives as -1 day, 86,399 s and 500,000 micros. The sum is -500,000, which
  // truncates to 0 and is then refused as not positive.
  const __int128 secs = micros / 1'000'000;
  // Clamps before narrowing, so an oversized value cannot wrap into a small or negative one.
  if (secs > INT64_MAX) return Timeframe::from_seconds(INT64_MAX);
  // from_seconds refuses negative lengths alike, so -1 stands for them and the cast sees only
  // values that fit.
  return Timeframe::from_seconds(secs < 0 ? -1 : static_cast<int64_t>(secs));
}

std::string str(const Timeframe& tf) { return tf.str(); }
std::string repr(const Timeframe& tf) { return tf.repr(); }

const py::Registration reg{"tarvo_core", "Timeframe", [] {
  return py::ClassDef<Timeframe>("tarvo_core", "Timeframe")
      .static_method<&from_str>("from_str(timeframe)")
      .static_method<&of_unit<TimeUnit::Years>>("Years(value)")
      .static_method<&of_unit<TimeUnit::Months>>("Months(value)")
      .static_method<&of_unit<TimeUnit::Weeks>>("Weeks(value)")
      .static_method<&of_unit<TimeUnit::Days>>("Days(value)")
      .static_method<&of_unit<TimeUnit::Hours>>("Hours(value)")
      .static_method<&of_unit<TimeUnit::Minutes>>("Minutes(value)")
      .static_method<&of_unit<TimeUnit::Seconds>>("Seconds(value)")
      .static_method<&of_unit<TimeUnit::Ticks>>("Ticks(value)")
      .static_method<&of_unit<TimeUnit::Ranges>>("Ranges(value)")
      .static_method<&unknown>("Unknown()")
      .property<&count_if<TimeUnit::Years>>("years")
      .property<&count_if<TimeUnit::Months>>("months")
      .property<&count_if<TimeUnit::Weeks>>("weeks")
      .property<&count_if<TimeUnit::Days>>("days")
      .property<&count_if<TimeUnit::Hours>>("hours")
      .property<&count_if<TimeUnit::Minutes>>("minutes")
      .property<&count_if<TimeUnit::Seconds>>("seconds")
      .property<&count_if<TimeUnit::Ticks>>("ticks")
      .property<&count_if<TimeUnit::Ranges>>("ranges")
      .property<&is_unknown>("unknown")
      .property<&duration>("duration")
      .static_method<&from_duration>("from_duration(duration)")
      .slot(Py_tp_str, reinterpret_cast<void*>(&py::unary_entry<&str>))
      .slot(Py_tp_repr, reinterpret_cast<void*>(&py::unary_entry<&repr>))
      .picklable()
      .build();
}};

}  // namespace
}  // namespace tarvo
