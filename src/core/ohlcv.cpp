#include "core/ohlcv.hpp"

#include <algorithm>

#include "core/format.hpp"

namespace tarvo {

std::string OhlcvBar::debug() const {
  return "OhlcvBar { open_time: " + debug_time(open_time) + ", close_time: " + debug_time(close_time) +
         ", open: " + format_float(open) + ", high: " + format_float(high) + ", low: " + format_float(low) +
         ", close: " + format_float(close) + ", volume: " + format_float(volume) + " }";
}

ArcOhlcv::ArcOhlcv() : inner_(std::make_shared<Inner>()) {}

ArcOhlcv::ArcOhlcv(OhlcvStore store) : ArcOhlcv() { inner_->store = std::move(store); }

Timeframe ArcOhlcv::timeframe() const {
  return read([](const OhlcvStore& s) { return s.timeframe; });
}

void ArcOhlcv::set_timeframe(const Timeframe& tf) const {
  write([&](OhlcvStore& s) { s.timeframe = tf; });
}

ArcOhlcv ArcOhlcv::copy_range(size_t start, size_t stop) const {
  OhlcvStore out = read([&](const OhlcvStore& s) {
    OhlcvStore copy;
    copy.timeframe = s.timeframe;
    stop = std::min(stop, s.bars.size());
    if (start < stop) copy.bars.assign(s.bars.begin() + start, s.bars.begin() + stop);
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
    const size_t keep = count < n ? static_cast<size_t>(count) : n;
    copy.bars.assign(s.bars.end() - keep, s.bars.end());
    return copy;
  });
  return ArcOhlcv(std::move(out));
}

void ArcOhlcv::extend(const OhlcvReader& other) const {
  // Copy under other's read lock first, then lock this store: never hold two locks at once.
  std::vector<OhlcvBar> bars = other.all();
  write([&](OhlcvStore& s) { s.bars.insert(s.bars.end(), bars.begin(), bars.end()); });
}

void ArcOhlcv::sort(bool ascending) const {
  write([&](OhlcvStore& s) {
    if (ascending)
      std::stable_sort(s.bars.begin(), s.bars.end(), [](const OhlcvBar& a, const OhlcvBar& b) { return a.open_time < b.open_time; });
    else
      std::stable_sort(s.bars.begin(), s.bars.end(), [](const OhlcvBar& a, const OhlcvBar& b) { return a.open_time > b.open_time; });
  });
}

void ArcOhlcv::reverse() const {
  write([](OhlcvStore& s) { std::reverse(s.bars.begin(), s.bars.end()); });
}

void ArcOhlcv::clear() const {
  write([](OhlcvStore& s) { s.bars.clear(); });
}

std::optional<OhlcvBar> ArcOhlcv::pop() const {
  return write([](OhlcvStore& s) -> std::optional<OhlcvBar> {
    if (s.bars.empty()) return std::nullopt;
    OhlcvBar bar = s.bars.back();
    s.bars.pop_back();
    return bar;
  });
}

std::optional<OhlcvBar> ArcOhlcv::shift() const {
  return write([](OhlcvStore& s) -> std::optional<OhlcvBar> {
    if (s.bars.empty()) return std::nullopt;
    OhlcvBar bar = s.bars.front();
    s.bars.erase(s.bars.begin());
    return bar;
  });
}

void ArcOhlcv::push(const OhlcvBar& bar) const {
  write([&](OhlcvStore& s) { s.bars.push_back(bar); });
}

void ArcOhlcv::push_many(const std::vector<OhlcvBar>& bars) const {
  write([&](OhlcvStore& s) { s.bars.insert(s.bars.end(), bars.begin(), bars.end()); });
}

std::string ArcOhlcv::debug() const {
  return read([](const OhlcvStore& s) {
    return "ArcOhlcv { inner: Ohlcv { bars: [" + std::to_string(s.bars.size()) + " bars], timeframe: " +
           s.timeframe.repr() + " } }";
  });
}

size_t ArcOhlcv::len() const {
  return read([](const OhlcvStore& s) { return s.bars.size(); });
}

std::optional<OhlcvBar> ArcOhlcv::get(size_t index) const {
  return read([&](const OhlcvStore& s) -> std::optional<OhlcvBar> {
    if (index >= s.bars.size()) return std::nullopt;
    return s.bars[index];
  });
}

std::optional<OhlcvBar> ArcOhlcv::get_signed(int32_t index) const {
  return read([&](const OhlcvStore& s) -> std::optional<OhlcvBar> {
    const int64_t i = index < 0 ? static_cast<int64_t>(index) + static_cast<int64_t>(s.bars.size()) : index;
    if (i < 0 || static_cast<size_t>(i) >= s.bars.size()) return std::nullopt;
    return s.bars[static_cast<size_t>(i)];
  });
}

std::vector<OhlcvBar> ArcOhlcv::range(size_t start, size_t end) const {
  return read([&](const OhlcvStore& s) {
    end = std::min(end, s.bars.size());
    if (start >= end) return std::vector<OhlcvBar>();
    return std::vector<OhlcvBar>(s.bars.begin() + start, s.bars.begin() + end);
  });
}

std::vector<OhlcvBar> ArcOhlcv::all() const {
  return read([](const OhlcvStore& s) { return s.bars; });
}

std::unique_ptr<OhlcvReader> ArcOhlcv::clone_box() const { return std::make_unique<ArcOhlcv>(*this); }

template <class T>
std::vector<T> ArcOhlcv::column(T OhlcvBar::*field) const {
  return read([&](const OhlcvStore& s) {
    std::vector<T> out;
    out.reserve(s.bars.size());
    for (const OhlcvBar& b : s.bars) out.push_back(b.*field);
    return out;
  });
}

std::vector<OptTime> ArcOhlcv::open_times() const { return column(&OhlcvBar::open_time); }
std::vector<OptTime> ArcOhlcv::close_times() const { return column(&OhlcvBar::close_time); }
std::vector<double> ArcOhlcv::opens() const { return column(&OhlcvBar::open); }
std::vector<double> ArcOhlcv::highs() const { return column(&OhlcvBar::high); }
std::vector<double> ArcOhlcv::lows() const { return column(&OhlcvBar::low); }
std::vector<double> ArcOhlcv::closes() const { return column(&OhlcvBar::close); }
std::vector<double> ArcOhlcv::volumes() const { return column(&OhlcvBar::volume); }

OhlcvColumns ArcOhlcv::columns() const {
  return read([](const OhlcvStore& s) {
    OhlcvColumns c;
    const size_t n = s.bars.size();
    c.open_time.reserve(n); c.close_time.reserve(n);
    c.open.reserve(n); c.high.reserve(n); c.low.reserve(n); c.close.reserve(n); c.volume.reserve(n);
    for (const OhlcvBar& b : s.bars) {
      c.open_time.push_back(b.open_time);
      c.close_time.push_back(b.close_time);
      c.open.push_back(b.open);
      c.high.push_back(b.high);
      c.low.push_back(b.low);
      c.close.push_back(b.close);
      c.volume.push_back(b.volume);
    }
    return c;
  });
}

std::optional<size_t> ArcOhlcv::first_open_time_eq(const DateTime& t) const {
  return read([&](const OhlcvStore& s) -> std::optional<size_t> {
    for (size_t i = 0; i < s.bars.size(); ++i)
      if (s.bars[i].open_time && *s.bars[i].open_time == t) return i;
    return std::nullopt;
  });
}

std::optional<size_t> ArcOhlcv::first_open_time_geq(const DateTime& t) const {
  return read([&](const OhlcvStore& s) -> std::optional<size_t> {
    for (size_t i = 0; i < s.bars.size(); ++i)
      if (s.bars[i].open_time && *s.bars[i].open_time >= t) return i;
    return std::nullopt;
  });
}

}  // namespace tarvo
