/*
 * Holds bars as seven parallel columns and gives shared handles locked access to them. Public
 * calls run a lambda through `read` or `write`, which hold the store lock while it runs; leaving
 * `write` publishes the new length and raises the version counters. Bar i is entry i of every
 * column, so each edit has to change all seven alike. Slices and appends come down to
 * `OhlcvColumns::append`, and results leave as copies, never as references into the store. Index
 * lookups answer nullopt when no bar matches.
 */
#include "core/ohlcv.hpp"

#include <algorithm>
#include <numeric>

#include "core/errors.hpp"
#include "core/format.hpp"

namespace tarvo {

std::string OhlcvBar::debug() const {
  return "OhlcvBar { open_time: " + debug_time(open_time) + ", close_time: " + debug_time(close_time) +
         ", open: " + format_float(open) + ", high: " + format_float(high) + ", low: " + format_float(low) +
         ", close: " + format_float(close) + ", volume: " + format_float(volume) + " }";
}

// --- columns ---------------------------------------------------------------------------------

void OhlcvColumns::reserve(size_t n) {
  each([n](auto& col) { col.reserve(n); });
}

void OhlcvColumns::clear() {
  each([](auto& col) { col.clear(); });
}

// `time_key` drops what is finer than a microsecond, so a time with 1999 nanos is stored as 1
// microsecond, and an absent time is stored as `kNoTime`.
void OhlcvColumns::push_back(const OhlcvBar& b) {
  open_time.push_back(time_key(b.open_time));
  close_time.push_back(time_key(b.close_time));
  open.push_back(b.open);
  high.push_back(b.high);
  low.push_back(b.low);
  close.push_back(b.close);
  volume.push_back(b.volume);
}

// The bounds are not checked here: callers clamp `stop` to the size of `other` and keep start <=
// stop first.
void OhlcvColumns::append(const OhlcvColumns& other, size_t start, size_t stop) {
  auto copy = [&](auto& to, const auto& from) { to.insert(to.end(), from.begin() + start, from.begin() + stop); };
  copy(open_time, other.open_time);
  copy(close_time, other.close_time);
  copy(open, other.open);
  copy(high, other.high);
  copy(low, other.low);
  copy(close, other.close);
  copy(volume, other.volume);
}

// `size()` is the length of `open`, so the other columns are measured against that one.
bool OhlcvColumns::consistent() const {
  const size_t n = size();
  bool same = true;
  each([&](const auto& col) { same = same && col.size() == n; });
  return same;
}

namespace {

// Reorders every column by `order` (new position k takes old bar order[k]).
void permute(OhlcvColumns& c, const std::vector<size_t>& order) {
  // Each column is built aside and swapped in, because writing in place would overwrite old values
  // that later positions still need. With order {2, 0, 1}, a column 10, 20, 30 becomes 30, 10, 20.
  c.each([&](auto& col) {
    std::remove_reference_t<decltype(col)> out(col.size());
    for (size_t k = 0; k < order.size(); ++k) out[k] = col[order[k]];
    col.swap(out);
  });
}

}  // namespace

// --- the shared store ------------------------------------------------------------------------

ArcOhlcv::ArcOhlcv() : inner_(std::make_shared<Inner>()) {}

// The lengths are checked before the move, so unequal columns throw before anything is stored. No
// lock is needed because no other handle can reach the new store yet; `len` must be set by hand
// since no `write` runs to publish it.
ArcOhlcv::ArcOhlcv(OhlcvStore store) : ArcOhlcv() {
  if (!store.bars.consistent()) throw ValueError("the columns of a bar store must have equal lengths");
  inner_->store = std::move(store);
  inner_->len.store(inner_->store.bars.size(), std::memory_order_release);
}

ArcOhlcv::ArcOhlcv(OhlcvColumns bars, Timeframe timeframe) : ArcOhlcv(OhlcvStore{std::move(bars), timeframe}) {}

Timeframe ArcOhlcv::timeframe() const {
  return read([](const OhlcvStore& s) { return s.timeframe; });
}

// Changing only the label still goes through `write`, so the version rises although no bar
// changed.
void ArcOhlcv::set_timeframe(const Timeframe& tf) const {
  write([&](OhlcvStore& s) { s.timeframe = tf; });
}

ArcOhlcv ArcOhlcv::copy_range(size_t start, size_t stop) const {
  OhlcvStore out = read([&](const OhlcvStore& s) {
    OhlcvStore copy;
    copy.timeframe = s.timeframe;
    // Clamped under the lock, where the length cannot change. With 5 bars, [3, 9) copies bars 3
    // and 4, while [7, 9) becomes [7, 5) and yields an empty store that keeps the timeframe.
    stop = std::min(stop, s.bars.size());
    if (start < stop) {
      copy.bars.reserve(stop - start);
      copy.bars.append(s.bars, start, stop);
    }
    return copy;
  });
  return ArcOhlcv(std::move(out));
}

ArcOhlcv ArcOhlcv::head(uint64_t count) const {
  return copy_range(0, count > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(count));
}

ArcOhlcv ArcOhlcv::tail(uint64_t count) const {
  OhlcvStore out = read([&](const OhlcvStore& s) {
    OhlcvStore copy;
    copy.timeframe = s.timeframe;
    const size_t n = s.bars.size();
    // Compared in 64 bits before narrowing, so a huge count keeps all n bars. With 5 bars and a
    // count of 2, bars [3, 5) are copied.
    const size_t keep = count < n ? static_cast<size_t>(count) : n;
    copy.bars.reserve(keep);
    copy.bars.append(s.bars, n - keep, n);
    return copy;
  });
  return ArcOhlcv(std::move(out));
}

// The locks are taken one after the other, so a write by another thread may land between the copy
// and the append. Extending a store of 3 bars with itself gives 6.
void ArcOhlcv::extend(const OhlcvReader& other) const {
  // Copy under other's read lock first, then lock this store: never hold two locks at once.
  const OhlcvColumns bars = other.columns();
  push_many(bars);
}

// Sorts indices by open time, then moves all columns by them. Absent times hold the smallest key,
// so they come first ascending and last descending. The sort is stable both ways: bars with equal
// times keep their stored order, which reversing an ascending result would not give.
void ArcOhlcv::sort(bool ascending) const {
  write([&](OhlcvStore& s) {
    const BigVector<int64_t>& key = s.bars.open_time;
    std::vector<size_t> order(key.size());
    std::iota(order.begin(), order.end(), size_t{0});
    if (ascending)
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
    else
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a] > key[b]; });
    permute(s.bars, order);
  });
}

void ArcOhlcv::reverse() const {
  write([](OhlcvStore& s) { s.bars.each([](auto& col) { std::reverse(col.begin(), col.end()); }); });
}

void ArcOhlcv::clear() const {
  write([](OhlcvStore& s) { s.bars.clear(); });
}

// An empty store returns nullopt, but the call still counts as a write in the version.
std::optional<OhlcvBar> ArcOhlcv::pop() const {
  return write([](OhlcvStore& s) -> std::optional<OhlcvBar> {
    if (s.bars.empty()) return std::nullopt;
    OhlcvBar bar = s.bars.bar(s.bars.size() - 1);
    s.bars.each([](auto& col) { col.pop_back(); });
    return bar;
  });
}

// Erasing the front moves every remaining bar down one place in each column, so the cost grows
// with the store, unlike `pop`.
std::optional<OhlcvBar> ArcOhlcv::shift() const {
  return write([](OhlcvStore& s) -> std::optional<OhlcvBar> {
    if (s.bars.empty()) return std::nullopt;
    OhlcvBar bar = s.bars.bar(0);
    s.bars.each([](auto& col) { col.erase(col.begin()); });
    return bar;
  });
}

void ArcOhlcv::push(const OhlcvBar& bar) const {
  write([&](OhlcvStore& s) {
    big_blocks::Growing growing;
    s.bars.push_back(bar);
  });
}

// The count comes from the `open` column, so the caller must pass columns of equal length. As an
// example of growth, a full store of 100 bars given 10 more reserves max(110, 200) = 200.
void ArcOhlcv::push_many(const OhlcvColumns& bars) const {
  write([&](OhlcvStore& s) {
    const size_t n = bars.size();
    big_blocks::Growing growing;
    // Geometric growth: a store grown by many small batches still copies each bar O(1) times.
    if (s.bars.open.capacity() - s.bars.size() < n) s.bars.reserve(std::max(s.bars.size() + n, 2 * s.bars.size()));
    s.bars.append(bars, 0, n);
  });
}

std::string ArcOhlcv::debug() const {
  return read([](const OhlcvStore& s) {
    return "ArcOhlcv { inner: Ohlcv { bars: [" + std::to_string(s.bars.size()) + " bars], timeframe: " +
           s.timeframe.repr() + " } }";
  });
}

std::optional<OhlcvBar> ArcOhlcv::get(size_t index) const {
  return read([&](const OhlcvStore& s) -> std::optional<OhlcvBar> {
    if (index >= s.bars.size()) return std::nullopt;
    return s.bars.bar(index);
  });
}

std::optional<OhlcvBar> ArcOhlcv::get_signed(int32_t index) const {
  return read([&](const OhlcvStore& s) -> std::optional<OhlcvBar> {
    // Negative indices count from the end: with 5 bars, -1 becomes 4, and -6 becomes -1, which is
    // rejected. The sum is done in 64 bits so that a large store size is not cut to 32.
    const int64_t i = index < 0 ? static_cast<int64_t>(index) + static_cast<int64_t>(s.bars.size()) : index;
    if (i < 0 || static_cast<size_t>(i) >= s.bars.size()) return std::nullopt;
    return s.bars.bar(static_cast<size_t>(i));
  });
}

std::vector<OhlcvBar> ArcOhlcv::range(size_t start, size_t end) const {
  return read([&](const OhlcvStore& s) {
    // `all` relies on this clamp, as it passes SIZE_MAX for the end.
    end = std::min(end, s.bars.size());
    std::vector<OhlcvBar> out;
    if (start < end) out.reserve(end - start);
    for (size_t i = start; i < end; ++i) out.push_back(s.bars.bar(i));
    return out;
  });
}

std::vector<OhlcvBar> ArcOhlcv::all() const { return range(0, SIZE_MAX); }

// The clone shares the same store, so edits through either handle show in both; `copy_range` is
// what makes independent bars.
std::unique_ptr<OhlcvReader> ArcOhlcv::clone_box() const { return std::make_unique<ArcOhlcv>(*this); }

template <class T>
std::vector<T> ArcOhlcv::column(const BigVector<T> OhlcvColumns::*field) const {
  return read([&](const OhlcvStore& s) { return std::vector<T>((s.bars.*field).begin(), (s.bars.*field).end()); });
}

// Only the raw keys are copied under the lock; turning them into optional times happens after its
// release, which keeps writers waiting for less time.
std::vector<OptTime> ArcOhlcv::time_column(BigVector<int64_t> OhlcvColumns::*field) const {
  BigVector<int64_t> keys = read([&](const OhlcvStore& s) { return s.bars.*field; });
  std::vector<OptTime> out(keys.size());
  std::transform(keys.begin(), keys.end(), out.begin(), time_of);
  return out;
}

std::vector<OptTime> ArcOhlcv::open_times() const { return time_column(&OhlcvColumns::open_time); }
std::vector<OptTime> ArcOhlcv::close_times() const { return time_column(&OhlcvColumns::close_time); }
std::vector<double> ArcOhlcv::opens() const { return column(&OhlcvColumns::open); }
std::vector<double> ArcOhlcv::highs() const { return column(&OhlcvColumns::high); }
std::vector<double> ArcOhlcv::lows() const { return column(&OhlcvColumns::low); }
std::vector<double> ArcOhlcv::closes() const { return column(&OhlcvColumns::close); }
std::vector<double> ArcOhlcv::volumes() const { return column(&OhlcvColumns::volume); }

// One lock covers all seven columns, so they describe the same bars. Separate calls such as
// `opens` then `closes` could have a write between them.
OhlcvColumns ArcOhlcv::columns() const {
  return read([](const OhlcvStore& s) { return s.bars; });
}

// Scans from the front because stored bars need not be in time order; among duplicates the lowest
// index wins.
std::optional<size_t> ArcOhlcv::first_open_time_eq(const DateTime& t) const {
  if (t.nanos % 1000 != 0) return std::nullopt;  // finer than any stored time
  const int64_t key = time_key(t);
  return read([&](const OhlcvStore& s) -> std::optional<size_t> {
    const BigVector<int64_t>& times = s.bars.open_time;
    for (size_t i = 0; i < times.size(); ++i)
      if (times[i] == key) return i;
    return std::nullopt;
  });
}

std::optional<size_t> ArcOhlcv::first_open_time_geq(const DateTime& t) const {
  // Stored times are whole microseconds: "not earlier than t" is "not earlier than t rounded up".
  int64_t key = time_key(t);
  // A time with 1500 nanos has key 1 after truncation and is raised to 2, so a bar stored at 1
  // microsecond, which is earlier, does not match.
  if (t.nanos % 1000 != 0) ++key;
  return read([&](const OhlcvStore& s) -> std::optional<size_t> {
    const BigVector<int64_t>& times = s.bars.open_time;
    for (size_t i = 0; i < times.size(); ++i)
      if (times[i] != kNoTime && times[i] >= key) return i;
    return std::nullopt;
  });
}

}  // namespace tarvo
