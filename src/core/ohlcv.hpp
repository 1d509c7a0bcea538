#pragma once
// Bars and the shared bar store. `ArcOhlcv` is a reference-counted handle to one columnar store
// behind a reader-writer lock; every holder (Python Ohlcv objects, cursors, indicators, backtests)
// reads through the `OhlcvReader` interface. Each operation takes the lock for its own duration
// only; bulk runs take it once per chunk of bars.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/big_alloc.hpp"
#include "core/datetime.hpp"
#include "core/store_lock.hpp"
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

// Times in a store column: microseconds since the epoch, the precision of every time that reaches
// a store (from Python, from frames, or derived by resampling); kNoTime marks an absent time. The
// native date-time range fits easily, and the marker lies outside it, ordering before every present
// time just as an absent optional does.
inline constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();

inline int64_t time_key(const OptTime& t) {
  if (!t) return kNoTime;
  return t->secs * 1'000'000 + static_cast<int64_t>(t->nanos / 1000);
}
inline OptTime time_of(int64_t key) {
  if (key == kNoTime) return std::nullopt;
  const int64_t secs = floor_div(key, 1'000'000);
  return DateTime{secs, static_cast<uint32_t>((key - secs * 1'000'000) * 1000)};
}

// The bars of a store, one contiguous column per field (56 bytes per bar). A bulk run reads only the
// columns it needs; a column leaves as one copy.
struct OhlcvColumns {
  BigVector<int64_t> open_time, close_time;  // time_key form
  BigVector<double> open, high, low, close, volume;

  size_t size() const { return open.size(); }
  bool empty() const { return open.empty(); }
  void reserve(size_t n);
  void clear();
  void push_back(const OhlcvBar& bar);
  OhlcvBar bar(size_t i) const {
    return OhlcvBar{time_of(open_time[i]), time_of(close_time[i]), open[i], high[i], low[i], close[i], volume[i]};
  }
  // Appends bars [start, stop) of `other` (which may be this very object only when stop <= size()).
  void append(const OhlcvColumns& other, size_t start, size_t stop);
  // True when every column has the same length.
  bool consistent() const;

  // Applies f to each of the seven columns, times first, in field order.
  template <class F>
  void each(F&& f) {
    f(open_time), f(close_time), f(open), f(high), f(low), f(close), f(volume);
  }
  template <class F>
  void each(F&& f) const {
    f(open_time), f(close_time), f(open), f(high), f(low), f(close), f(volume);
  }
};

struct OhlcvStore {
  OhlcvColumns bars;
  Timeframe timeframe;  // a label only, never compared with the bars
};

class ArcOhlcv;

// The problem lines of a sequence of bars, in order (see ohlcv_check.cpp).
std::vector<std::string> sanity_problems(const OhlcvColumns& bars);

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
  // A copy of all columns, taken under one read lock.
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
  // A new store of the given columns; ValueError when their lengths differ.
  ArcOhlcv(OhlcvColumns bars, Timeframe timeframe);

  // Runs f(const OhlcvStore&) under the read lock / f(OhlcvStore&) under the write lock. f must not
  // run Python code nor touch another store.
  template <class F>
  decltype(auto) read(F&& f) const {
    ReadGuard guard(*inner_);
    return f(static_cast<const OhlcvStore&>(inner_->store));
  }
  template <class F>
  decltype(auto) write(F&& f) const {
    WriteGuard guard(*inner_);
    return f(inner_->store);
  }
  // As read, with f(const OhlcvStore&, uint64_t version): the version the store had while f read it.
  template <class F>
  decltype(auto) read_versioned(F&& f) const {
    ReadGuard guard(*inner_);
    return f(static_cast<const OhlcvStore&>(inner_->store), inner_->version.load(std::memory_order_relaxed));
  }
  // Counts the writes: equal to a version read earlier, it says that no write has finished since,
  // so what was read then is still what the store holds. Read without the lock.
  uint64_t version() const { return inner_->version.load(std::memory_order_acquire); }
  // Counts the writes to every store: equal to a count read earlier, no store has been written
  // since (a driver of many stores then need not look at each one's version).
  static uint64_t writes_anywhere() { return writes_anywhere_.load(std::memory_order_acquire); }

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
  void push_many(const OhlcvColumns& bars) const;

  // OhlcvReader. The length is published after each write, so reading it takes no lock.
  std::string debug() const override;
  size_t len() const override { return inner_->len.load(std::memory_order_acquire); }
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
    StoreLock lock;
    std::atomic<size_t> len{0};
    std::atomic<uint64_t> version{0};
    OhlcvStore store;
  };
  struct ReadGuard {
    explicit ReadGuard(Inner& in) : inner(in) { inner.lock.lock_shared(); }
    ~ReadGuard() { inner.lock.unlock_shared(); }
    Inner& inner;
  };
  struct WriteGuard {
    explicit WriteGuard(Inner& in) : inner(in) { inner.lock.lock(); }
    ~WriteGuard() {
      inner.len.store(inner.store.bars.size(), std::memory_order_release);
      inner.version.store(inner.version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      writes_anywhere_.fetch_add(1, std::memory_order_release);
      inner.lock.unlock();
    }
    Inner& inner;
  };
  std::shared_ptr<Inner> inner_;
  static inline std::atomic<uint64_t> writes_anywhere_{0};

  template <class T>
  std::vector<T> column(const BigVector<T> OhlcvColumns::*field) const;
  std::vector<OptTime> time_column(BigVector<int64_t> OhlcvColumns::*field) const;
};

}  // namespace tarvo
