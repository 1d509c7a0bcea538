#pragma once
// The bar context of an indicator: its share of the cursor, a handle to the store the cursor
// reads, and the twelve bar series (open ... close_time) that scripts read like any series.
//
// A step records only the bar series its indicator reads (the mask M): the others would be
// written and never looked at. Results do not depend on the mask, only memory and speed do.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "core/ctx.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "runtime/series.hpp"

namespace tarvo::rt {

// Bar series an indicator reads, as bits of its `reads` mask.
enum BarField : uint16_t {
  kNoBars = 0,
  kOpen = 1u << 0,
  kHigh = 1u << 1,
  kLow = 1u << 2,
  kClose = 1u << 3,
  kVolume = 1u << 4,
  kHl2 = 1u << 5,
  kHlc3 = 1u << 6,
  kHlcc4 = 1u << 7,
  kBarIndex = 1u << 8,
  kLastBarIndex = 1u << 9,
  kOpenTime = 1u << 10,
  kCloseTime = 1u << 11,
};
inline constexpr uint16_t kHlc = kHigh | kLow | kClose;
inline constexpr uint16_t kOhlc = kOpen | kHlc;

// The recorded bar series. Reading one that is not in the mask does not compile.
template <uint16_t M>
class BarSeries {
 public:
  const Series<double>& open() const requires((M & kOpen) != 0) { return open_; }
  const Series<double>& high() const requires((M & kHigh) != 0) { return high_; }
  const Series<double>& low() const requires((M & kLow) != 0) { return low_; }
  const Series<double>& close() const requires((M & kClose) != 0) { return close_; }
  const Series<double>& volume() const requires((M & kVolume) != 0) { return volume_; }
  const Series<double>& hl2() const requires((M & kHl2) != 0) { return hl2_; }
  const Series<double>& hlc3() const requires((M & kHlc3) != 0) { return hlc3_; }
  const Series<double>& hlcc4() const requires((M & kHlcc4) != 0) { return hlcc4_; }
  const Series<Int>& bar_index() const requires((M & kBarIndex) != 0) { return bar_index_; }
  const Series<Int>& last_bar_index() const requires((M & kLastBarIndex) != 0) { return last_bar_index_; }
  const Series<Int>& open_time() const requires((M & kOpenTime) != 0) { return open_time_; }
  const Series<Int>& close_time() const requires((M & kCloseTime) != 0) { return close_time_; }

 private:
  template <uint16_t>
  friend class BarContext;
  Series<double> open_, high_, low_, close_, volume_, hl2_, hlc3_, hlcc4_;
  Series<Int> bar_index_, last_bar_index_, open_time_, close_time_;
};

// Bars per bulk step of a run: long enough to amortise the call, short enough for its scratch
// copies to stay in cache.
inline constexpr size_t kRunSpan = 4096;

// The price columns of bars that no store holds (one symbol's columns of a block of many), read
// as the runs read a store's columns. A field not given is na throughout (`na_column`, n long).
struct BarColumns {
  struct Column {
    const double* p;
    double operator[](size_t i) const { return p[i]; }
    const double* data() const { return p; }
  };
  size_t n = 0;
  Column open, high, low, close, volume;
  size_t size() const { return n; }
};
// Fields the price columns cannot give: a run over BarColumns needs none of them.
inline constexpr uint16_t kTimeFields = kOpenTime | kCloseTime;

template <uint16_t M>
class BarContext {
 public:
  explicit BarContext(Cursor cursor) : cursor_(std::move(cursor)), store_(cursor_.store().concrete()) {}

  // Appends the bar at the cursor's index. When there is none (empty store, or a store that
  // shrank under the cursor) raises IndexError and changes nothing.
  void update() {
    CursorState& st = cursor_.state();
    CursorRead guard(st);
    const uint64_t index = st.bar_index;
    if constexpr (kNeedsBar == 0) {
      // Only the length is needed, and it is read without the lock.
      const size_t len = store_.len();
      if (index >= len) throw_missing_bar(index, len);
      record(Snapshot{{}, len}, index);
    } else {
      const BarRecord* r = read_bar(st, index);
      if (!r) throw_missing_bar(index, store_.len());
      Snapshot snap;
      snap.len = r->len;
      OhlcvBar& b = snap.bar;
      b.open = r->open, b.high = r->high, b.low = r->low, b.close = r->close, b.volume = r->volume;
      if constexpr ((M & kOpenTime) != 0) b.open_time = time_of(r->open_time);
      if constexpr ((M & kCloseTime) != 0) b.close_time = time_of(r->close_time);
      record(snap, index);
    }
  }

  // Moves the cursor exactly as Ctx.next does over every remaining bar, appending each bar and
  // then calling each(index). The whole run reads the store under one read lock: a run may go on
  // without the interpreter lock, and another thread that edits the store meanwhile must find it
  // before or after the run, never between two of its bars. each must not run Python code.
  template <class Each>
  [[gnu::flatten]] void run(Each&& each) {
    CursorState& st = cursor_.state();
    CursorWrite guard(st);
    InterruptCheck interrupt;
    store_.read([&](const OhlcvStore& s) {
      const OhlcvColumns& bars = s.bars;
      for (uint64_t index = st.is_initialized ? st.bar_index + 1 : 0; index < bars.size(); ++index) {
        interrupt.step();  // between whole steps: an interrupted run leaves the cursor on its last
        st.bar_index = index;
        st.is_initialized = true;
        Snapshot snap;
        take(bars, index, snap);
        record(snap, index);
        each(index);
      }
    });
  }

  // `run` in spans: the remaining bars in spans of at most kRunSpan, each span's bars appended to
  // the bar series at once (straight from the store's columns), then each(first, n) stepping bars
  // first .. first + n - 1 at once. Like `run`, the whole run reads the store under one read lock.
  // The cursor ends each span on its last bar, as the steps one by one would leave it.
  template <class Each>
  void run_spans(Each&& each) {
    CursorState& st = cursor_.state();
    CursorWrite guard(st);
    InterruptCheck interrupt;
    store_.read([&](const OhlcvStore& s) {
      const uint64_t len = s.bars.size();
      for (uint64_t first = st.is_initialized ? st.bar_index + 1 : 0; first < len;) {
        interrupt.span();
        const uint64_t stop = std::min<uint64_t>(len, first + kRunSpan);
        if constexpr (M != kNoBars) record_span(s.bars, first, static_cast<size_t>(stop - first));
        each(first, static_cast<size_t>(stop - first));
        st.bar_index = stop - 1;
        st.is_initialized = true;
        last_step_index_ = stop - 1;
        first = stop;
      }
    });
  }

  // The runs of `run` and `run_spans` over columns outside any store, on a fresh context: no
  // lock, and the cursor stays where it is (the context is discarded after).
  template <class Each>
  void run_over(const BarColumns& c, Each&& each) requires((M & kTimeFields) == 0) {
    InterruptCheck interrupt;
    for (uint64_t index = 0; index < c.size(); ++index) {
      interrupt.step();
      Snapshot snap;
      take(c, index, snap);
      record(snap, index);
      each(index);
    }
  }
  template <class Each>
  void run_spans_over(const BarColumns& c, Each&& each) requires((M & kTimeFields) == 0) {
    InterruptCheck interrupt;
    for (uint64_t first = 0; first < c.size();) {
      interrupt.span();
      const uint64_t stop = std::min<uint64_t>(c.size(), first + kRunSpan);
      if constexpr (M != kNoBars) record_span(c, first, static_cast<size_t>(stop - first));
      each(first, static_cast<size_t>(stop - first));
      last_step_index_ = stop - 1;
      first = stop;
    }
  }

  // How many bars `run` would still step over, as of now.
  uint64_t remaining() const {
    CursorState& st = cursor_.state();
    CursorRead guard(st);
    const uint64_t candidate = st.is_initialized ? st.bar_index + 1 : 0;
    const uint64_t len = store_.len();
    return candidate < len ? len - candidate : 0;
  }

  const BarSeries<M>& bars() const { return bars_; }
  // The cursor's bar index at the last step.
  uint64_t last_step_index() const { return last_step_index_; }
  const Cursor& cursor() const { return cursor_; }

 private:
  static constexpr uint16_t kNeedsBar = M & ~(kBarIndex | kLastBarIndex);
  struct Snapshot {
    OhlcvBar bar;
    uint64_t len = 0;
  };

  // Copies the fields the mask needs of bar `index`; false when there is no such bar.
  template <class Columns>  // OhlcvColumns, or BarColumns (without times)
  static bool take(const Columns& c, uint64_t index, Snapshot& snap) {
    if (index >= c.size()) return false;
    snap.len = c.size();
    const size_t i = static_cast<size_t>(index);
    OhlcvBar& b = snap.bar;
    if constexpr ((M & kOpen) != 0) b.open = c.open[i];
    if constexpr ((M & (kHigh | kHl2 | kHlc3 | kHlcc4)) != 0) b.high = c.high[i];
    if constexpr ((M & (kLow | kHl2 | kHlc3 | kHlcc4)) != 0) b.low = c.low[i];
    if constexpr ((M & (kClose | kHlc3 | kHlcc4)) != 0) b.close = c.close[i];
    if constexpr ((M & kVolume) != 0) b.volume = c.volume[i];
    if constexpr ((M & kOpenTime) != 0) b.open_time = time_of(c.open_time[i]);
    if constexpr ((M & kCloseTime) != 0) b.close_time = time_of(c.close_time[i]);
    return true;
  }

  void record(const Snapshot& snap, uint64_t index) {
    last_step_index_ = index;
    const OhlcvBar& b = snap.bar;
    if constexpr ((M & kOpen) != 0) bars_.open_.update(b.open);
    if constexpr ((M & kHigh) != 0) bars_.high_.update(b.high);
    if constexpr ((M & kLow) != 0) bars_.low_.update(b.low);
    if constexpr ((M & kClose) != 0) bars_.close_.update(b.close);
    if constexpr ((M & kVolume) != 0) bars_.volume_.update(b.volume);
    if constexpr ((M & kHl2) != 0) bars_.hl2_.update((b.high + b.low) * 0.5);
    if constexpr ((M & kHlc3) != 0) bars_.hlc3_.update((b.high + b.low + b.close) / 3.0);
    if constexpr ((M & kHlcc4) != 0) bars_.hlcc4_.update((b.close + (b.high + b.low + b.close)) * 0.25);
    if constexpr ((M & kBarIndex) != 0) bars_.bar_index_.update(static_cast<int64_t>(index));
    if constexpr ((M & kLastBarIndex) != 0)
      bars_.last_bar_index_.update(snap.len == 0 ? int64_t{0} : static_cast<int64_t>(snap.len - 1));
    if constexpr ((M & kOpenTime) != 0) bars_.open_time_.update(millis(b.open_time));
    if constexpr ((M & kCloseTime) != 0) bars_.close_time_.update(millis(b.close_time));
  }

  static Int millis(const OptTime& t) { return t ? Int(to_millis(*t)) : Int(); }

  // `record` for bars first .. first + n - 1 at once, each field the same arithmetic.
  template <class Columns>
  void record_span(const Columns& c, uint64_t first, size_t n) {
    const size_t i0 = static_cast<size_t>(first);
    const auto fill = [&](auto& series, auto&& value) {
      auto* out = series.extend(n);
      for (size_t k = 0; k < n; ++k) out[k] = value(i0 + k);
    };
    const auto copy = [&](Series<double>& series, const auto& column) {
      series.extend_with({column.data() + i0, n});
    };
    if constexpr ((M & kOpen) != 0) copy(bars_.open_, c.open);
    if constexpr ((M & kHigh) != 0) copy(bars_.high_, c.high);
    if constexpr ((M & kLow) != 0) copy(bars_.low_, c.low);
    if constexpr ((M & kClose) != 0) copy(bars_.close_, c.close);
    if constexpr ((M & kVolume) != 0) copy(bars_.volume_, c.volume);
    if constexpr ((M & kHl2) != 0) fill(bars_.hl2_, [&](size_t i) { return (c.high[i] + c.low[i]) * 0.5; });
    if constexpr ((M & kHlc3) != 0)
      fill(bars_.hlc3_, [&](size_t i) { return (c.high[i] + c.low[i] + c.close[i]) / 3.0; });
    if constexpr ((M & kHlcc4) != 0)
      fill(bars_.hlcc4_, [&](size_t i) { return (c.close[i] + (c.high[i] + c.low[i] + c.close[i])) * 0.25; });
    if constexpr ((M & kBarIndex) != 0) fill(bars_.bar_index_, [](size_t i) { return Int(static_cast<int64_t>(i)); });
    if constexpr ((M & kLastBarIndex) != 0) {
      const Int last = c.size() == 0 ? int64_t{0} : static_cast<int64_t>(c.size() - 1);
      fill(bars_.last_bar_index_, [&](size_t) { return last; });
    }
    if constexpr ((M & kOpenTime) != 0) fill(bars_.open_time_, [&](size_t i) { return millis(time_of(c.open_time[i])); });
    if constexpr ((M & kCloseTime) != 0) fill(bars_.close_time_, [&](size_t i) { return millis(time_of(c.close_time[i])); });
    last_step_index_ = first + n - 1;
  }

  Cursor cursor_;
  ArcOhlcv store_;  // the store the cursor reads (same handle target)
  uint64_t last_step_index_ = 0;
  BarSeries<M> bars_;
};

}  // namespace tarvo::rt
