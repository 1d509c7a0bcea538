#pragma once
// The window extreme: where in the last `length` values the highest (or lowest) one lies.
// Scanning from the current value back, an equal older value takes over, so ties go to the
// older bar. Missing and na values are skipped; a na current value keeps offset 0. The warm-up
// counts steps, not values: the first length - 1 steps have no offset.
//
// A step costs constant amortised time whatever the length: the state keeps the candidates, the
// positions of the values that no later value beats (a later equal value does not beat an older
// one, so the older one stays ahead of it). They are in order of position and, by value, from
// the best down, so the first candidate inside the window is the extreme, the oldest of equals.
// Each position enters and leaves the candidates once. A step with a longer length than the
// candidates cover (the length is an argument of every step) first takes in the older values it
// now needs, the way the scan would meet them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/series.hpp"

namespace tarvo::ind {

enum class Extreme { Highest, Lowest };

// Positions in a ring that grows: push and pop at both ends.
class PositionRing {
 public:
  bool empty() const { return len_ == 0; }
  size_t front() const { return buf_[head_]; }
  size_t back() const { return buf_[(head_ + len_ - 1) & mask_]; }
  void pop_front() { head_ = (head_ + 1) & mask_, --len_; }
  void pop_back() { --len_; }
  void push_back(size_t p) {
    if (len_ == cap_) [[unlikely]] grow();
    buf_[(head_ + len_) & mask_] = p;
    ++len_;
  }
  void push_front(size_t p) {
    if (len_ == cap_) [[unlikely]] grow();
    head_ = (head_ - 1) & mask_;
    buf_[head_] = p;
    ++len_;
  }

 private:
  [[gnu::noinline]] void grow() {
    std::vector<size_t> bigger(std::max<size_t>(16, 2 * buf_.size()));
    for (size_t i = 0; i < len_; ++i) bigger[i] = buf_[(head_ + i) & mask_];
    buf_.swap(bigger);
    head_ = 0;
    cap_ = buf_.size();
    mask_ = cap_ - 1;
  }

  std::vector<size_t> buf_;
  size_t head_ = 0, len_ = 0, mask_ = 0, cap_ = 0;
};

struct WindowExtremeState {
  int64_t steps = 0;
  PositionRing candidates;  // of the values at positions from .. the newest
  size_t from = 0;
};

template <Extreme E>
inline bool beats(double a, double b) {
  return E == Extreme::Highest ? a > b : a < b;  // false when either is na
}

// The offset (0 = this value, k = k values back) of the extreme of the window ending at
// position t of the history h, whose values up to t - 1 have been through here already, one
// call each in order; na during warm-up.
template <Extreme E>
[[gnu::always_inline]] inline rt::Int extreme_offset_at(WindowExtremeState& s, const double* h, size_t t, int64_t length) {
  PositionRing& c = s.candidates;
  const double v = h[t];
  if (!rt::is_na(v)) {
    while (!c.empty() && beats<E>(v, h[c.back()])) c.pop_back();
    c.push_back(t);
  }
  s.steps = s.steps + 1;
  if (s.steps < length) return {};
  if (rt::is_na(v)) return 0;  // nothing compares with a na current value
  const size_t start = static_cast<uint64_t>(length) > t ? 0 : t + 1 - static_cast<size_t>(length);
  if (start >= s.from) {
    while (c.front() < start) c.pop_front();  // t itself is a candidate: this stops
  } else {
    double best = h[c.front()];
    for (size_t p = s.from; p-- > start;) {
      const double x = h[p];
      if (!rt::is_na(x) && !beats<E>(best, x)) {
        c.push_front(p);
        best = x;
      }
    }
  }
  s.from = start;
  return static_cast<int64_t>(t - c.front());
}

// The extreme value itself at position t of h: na during warm-up or when h[t] is na.
template <Extreme E>
inline double extreme_value_at(WindowExtremeState& s, const double* h, size_t t, int64_t length) {
  const rt::Int offset = extreme_offset_at<E>(s, h, t, length);
  return offset ? h[t - static_cast<size_t>(*offset)] : rt::kNa;
}

// The offset of the extreme of x; x must already hold this step's value.
template <Extreme E>
inline rt::Int extreme_offset(WindowExtremeState& s, const rt::Series<double>& x, int64_t length) {
  if (x.empty()) {
    s.steps = s.steps + 1;
    return s.steps < length ? rt::Int() : rt::Int(0);
  }
  return extreme_offset_at<E>(s, x.data(), x.size() - 1, length);
}

// The steps for many values at once: each is appended to x and stepped on, and each(i, offset,
// at) receives the offset of step i with `at` pointing at its value in the history.
template <Extreme E, class Each>
inline void extreme_steps(WindowExtremeState& s, rt::Series<double>& x, std::span<const double> values, int64_t length,
                          Each&& each) {
  const size_t n = values.size();
  std::copy(values.begin(), values.end(), x.extend(n));
  const double* h = x.data();
  const size_t base = x.size() - n;
  for (size_t i = 0; i < n; ++i) each(i, extreme_offset_at<E>(s, h, base + i, length), h + base + i);
}

// The extreme value itself: x at the extreme's offset; na during warm-up or when x[0] is na.
template <Extreme E>
inline double extreme_value(WindowExtremeState& s, const rt::Series<double>& x, int64_t length) {
  const rt::Int offset = extreme_offset<E>(s, x, length);
  return offset ? x[*offset] : rt::kNa;
}

}  // namespace tarvo::ind
