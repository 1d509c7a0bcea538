/*
 * Turns a bar store into bytes and back, one whole column at a time. The data names no field, so
 * put and get must go through the same fields in the same order. get checks the count and the
 * times before it builds a store.
 */
#include "core/ohlcv_pickle.hpp"

#include "core/records_pickle.hpp"

namespace tarvo::pickle {

namespace {

constexpr size_t kBarBytes = 7 * 8;  // seven 8-byte columns

// Keys are microseconds, floored to whole seconds, so -1 falls in second -1 and not 0. The absent
// marker passes without a range check.
bool valid_time(int64_t key) { return key == kNoTime || in_native_range(floor_div(key, 1'000'000)); }

}  // namespace

void Codec<ArcOhlcv>::put(Writer& w, const ArcOhlcv& store) {
  store.read([&](const OhlcvStore& s) {
    Codec<Timeframe>::put(w, s.timeframe);
    const size_t n = s.bars.size();
    w.pod<uint64_t>(n);
    w.reserve_more(n * kBarBytes);
    s.bars.each([&](const auto& column) { w.raw(column.data(), n * sizeof(column[0])); });
  });
}

ArcOhlcv Codec<ArcOhlcv>::get(Reader& r) {
  const Timeframe timeframe = Codec<Timeframe>::get(r);
  const auto count = r.pod<uint64_t>();
  // A count the data cannot hold is refused before anything is allocated.
  if (count > r.remaining() / kBarBytes) r.fail("the data is truncated");
  const size_t n = static_cast<size_t>(count);
  OhlcvColumns bars;
  bars.each([&](auto& column) {
    column.resize(n);
    r.raw_array(column.data(), n, sizeof(column[0]));
  });
  for (const auto* times : {&bars.open_time, &bars.close_time})
    for (int64_t key : *times)
      if (!valid_time(key)) r.fail("a date-time is out of range");
  return ArcOhlcv(std::move(bars), timeframe);
}

}  // namespace tarvo::pickle
