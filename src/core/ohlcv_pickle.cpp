#include "core/ohlcv_pickle.hpp"

#include "core/records_pickle.hpp"

namespace tarvo::pickle {

namespace {

template <class T, class F>
void put_column(Writer& w, const std::vector<OhlcvBar>& bars, F&& field) {
  T* out = reinterpret_cast<T*>(w.extend(bars.size() * sizeof(T)));
  for (const OhlcvBar& b : bars) *out++ = field(b);
}

template <class T>
std::vector<T> get_column(Reader& r, size_t n) {
  std::vector<T> column(n);
  r.raw_array(column.data(), n, sizeof(T));
  return column;
}

std::vector<OptTime> get_times(Reader& r, size_t n) {
  const std::vector<int64_t> secs = get_column<int64_t>(r, n);
  const std::vector<uint32_t> nanos = get_column<uint32_t>(r, n);
  std::vector<OptTime> times(n);
  for (size_t i = 0; i < n; ++i) times[i] = r.time_of(secs[i], nanos[i]);
  return times;
}

}  // namespace

void Codec<ArcOhlcv>::put(Writer& w, const ArcOhlcv& store) {
  store.read([&](const OhlcvStore& s) {
    Codec<Timeframe>::put(w, s.timeframe);
    const auto& bars = s.bars;
    w.pod<uint64_t>(bars.size());
    for (auto time : {&OhlcvBar::open_time, &OhlcvBar::close_time}) {
      put_column<int64_t>(w, bars, [&](const OhlcvBar& b) { return (b.*time) ? (b.*time)->secs : 0; });
      put_column<uint32_t>(w, bars, [&](const OhlcvBar& b) { return (b.*time) ? (b.*time)->nanos : kAbsentNanos; });
    }
    for (auto price : {&OhlcvBar::open, &OhlcvBar::high, &OhlcvBar::low, &OhlcvBar::close, &OhlcvBar::volume})
      put_column<double>(w, bars, [&](const OhlcvBar& b) { return b.*price; });
  });
}

ArcOhlcv Codec<ArcOhlcv>::get(Reader& r) {
  OhlcvStore s;
  s.timeframe = Codec<Timeframe>::get(r);
  const auto count = r.pod<uint64_t>();
  // Every bar takes 64 bytes: a count the data cannot hold is refused before anything is allocated.
  constexpr size_t kBarBytes = 2 * (sizeof(int64_t) + sizeof(uint32_t)) + 5 * sizeof(double);
  if (count > r.remaining() / kBarBytes) r.fail("the data is truncated");
  const size_t n = static_cast<size_t>(count);
  const std::vector<OptTime> open_time = get_times(r, n);
  const std::vector<OptTime> close_time = get_times(r, n);
  std::vector<double> prices[5];
  for (auto& column : prices) column = get_column<double>(r, n);
  s.bars.resize(n);
  for (size_t i = 0; i < n; ++i)
    s.bars[i] = OhlcvBar{open_time[i], close_time[i], prices[0][i], prices[1][i], prices[2][i], prices[3][i], prices[4][i]};
  return ArcOhlcv(std::move(s));
}

}  // namespace tarvo::pickle
