#pragma once
// Bars and the shared bar store. `ArcOhlcv` is a reference-counted handle to one store behind a
// reader-writer lock; every holder (Python Ohlcv objects, cursors, indicators, backtests) reads
// through the `OhlcvReader` interface. Each operation takes the lock for its own duration only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "core/timeframe.hpp"

namespace tarvo {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct OhlcvBar {
  OptTime open_time;
  OptTime close_time;
  double open = kNaN;
  double high = kNaN;
  double low = kNaN;
  double close = kNaN;
  double volume = kNaN;

  // Earliest open side, latest close side (ties keep this bar), NaN-ignoring extremes, summed volume.
  OhlcvBar merge(const OhlcvBar& other) const {
    OhlcvBar out = *this;
    out.fold(other);
    return out;
  }
  // merge in place: the rule by which resampling grows a group bar by bar.
  void fold(const OhlcvBar& other) {
    if (!(open_time <= other.open_time)) {
      open_time = other.open_time;
      open = other.open;
    }
    if (!(close_time >= other.close_time)) {
      close_time = other.close_time;
      close = other.close;
    }
    high = std::isnan(high) ? other.high : std::isnan(other.high) ? high : std::max(high, other.high);
    low = std::isnan(low) ? other.low : std::isnan(other.low) ? low : std::min(low, other.low);
    volume = volume + other.volume;
  }
  // "OhlcvBar { open_time: Some(...), close_time: None, open: 1.0, ... }"
  std::string debug() const;
};

struct OhlcvStore {
  std::vector<OhlcvBar> bars;
  Timeframe timeframe;  // a label only, never compared with the bars
};

struct OhlcvColumns {
  std::vector<OptTime> open_time, close_time;
  std::vector<double> open, high, low, close, volume;
};

class ArcOhlcv;

// The problem lines of a sequence of bars, in order (see ohlcv_check.cpp).
std::vector<std::string> sanity_problems(const std::vector<OhlcvBar>& bars);

// The reading interface of a bar store.
class OhlcvReader {
 public:
  virtual ~OhlcvReader() = default;
  virtual std::string debug() const = 0;
  virtual size_t len() const = 0;
  virtual std::optional<OhlcvBar> get(size_t index) const = 0;
  virtual std::optional<OhlcvBar> get_signed(int32_t index) const = 0;
  // Bars [start, end); requires start <= end <= len.
  virtual std::vector<OhlcvBar> range(size_t start, size_t end) const = 0;
  virtual std::vector<OhlcvBar> all() const = 0;
  virtual std::unique_ptr<OhlcvReader> clone_box() const = 0;
  virtual const ArcOhlcv& concrete() const = 0;
  virtual std::vector<OptTime> open_times() const = 0;
  virtual std::vector<OptTime> close_times() const = 0;
  virtual std::vector<double> opens() const = 0;
  virtual std::vector<double> highs() const = 0;
  virtual std::vector<double> lows() const = 0;
  virtual std::vector<double> closes() const = 0;
  virtual std::vector<double> volumes() const = 0;
  virtual OhlcvColumns columns() const = 0;
  // Problems of missing or disordered times and missing prices, one line each; nullopt when none.
  virtual std::optional<std::vector<std::string>> sanity_check() const = 0;
  // Lowest index whose open time is present and equal to / not earlier than t (stored order).
  virtual std::optional<size_t> first_open_time_eq(const DateTime& t) const = 0;
  virtual std::optional<size_t> first_open_time_geq(const DateTime& t) const = 0;
};

class ArcOhlcv final : public OhlcvReader {
 public:
  ArcOhlcv();
  explicit ArcOhlcv(OhlcvStore store);

  // Runs f(const OhlcvStore&) under the read lock / f(OhlcvStore&) under the write lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(inner_->lock);
    return f(static_cast<const OhlcvStore&>(inner_->store));
  }
  template <class F>
  decltype(auto) write(F&& f) const {
    std::unique_lock lock(inner_->lock);
    return f(inner_->store);
  }

  bool same_store(const ArcOhlcv& other) const { return inner_ == other.inner_; }

  // Editing and copying operations of the Python class.
  Timeframe timeframe() const;
  void set_timeframe(const Timeframe& tf) const;
  // A new independent store of bars [start, stop) of this one (empty when stop <= start).
  ArcOhlcv copy_range(size_t start, size_t stop) const;
  ArcOhlcv head(uint64_t count) const;
  ArcOhlcv tail(uint64_t count) const;
  // Appends other's bars as they were before the call (also when other is this very store).
  void extend(const OhlcvReader& other) const;
  void sort(bool ascending) const;
  void reverse() const;
  void clear() const;
  std::optional<OhlcvBar> pop() const;
  std::optional<OhlcvBar> shift() const;
  void push(const OhlcvBar& bar) const;
  void push_many(const std::vector<OhlcvBar>& bars) const;

  // OhlcvReader
  std::string debug() const override;
  size_t len() const override;
  std::optional<OhlcvBar> get(size_t index) const override;
  std::optional<OhlcvBar> get_signed(int32_t index) const override;
  std::vector<OhlcvBar> range(size_t start, size_t end) const override;
  std::vector<OhlcvBar> all() const override;
  std::unique_ptr<OhlcvReader> clone_box() const override;
  const ArcOhlcv& concrete() const override { return *this; }
  std::vector<OptTime> open_times() const override;
  std::vector<OptTime> close_times() const override;
  std::vector<double> opens() const override;
  std::vector<double> highs() const override;
  std::vector<double> lows() const override;
  std::vector<double> closes() const override;
  std::vector<double> volumes() const override;
  OhlcvColumns columns() const override;
  std::optional<std::vector<std::string>> sanity_check() const override;
  std::optional<size_t> first_open_time_eq(const DateTime& t) const override;
  std::optional<size_t> first_open_time_geq(const DateTime& t) const override;

 private:
  struct Inner {
    mutable std::shared_mutex lock;
    OhlcvStore store;
  };
  std::shared_ptr<Inner> inner_;

  template <class T>
  std::vector<T> column(T OhlcvBar::*field) const;
};

}  // namespace tarvo
