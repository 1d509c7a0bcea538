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
//
// The candidates cost a data-dependent branch per step, mispredicted at every new extreme. The
// bulk forms (extreme_steps_at, extreme_values_at) cut the history into blocks of `length`
// values instead, without a branch per value, and leave the candidates as the steps would.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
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

namespace extreme_bulk {

inline size_t window_start(size_t t, int64_t length) {
  return static_cast<uint64_t>(length) > t ? 0 : t + 1 - static_cast<size_t>(length);
}

// An integer rank that orders values as beats<E> does, so that the bulk loops choose with
// conditional moves instead of branches: the better value has the higher rank, equal values
// (zeros of either sign) have equal ranks, and na has the lowest rank, below every value's.
constexpr int64_t kNaRank = std::numeric_limits<int64_t>::min();
// Above na's rank and below every value's: what any value holds against, and na does not.
constexpr int64_t kNoneRank = kNaRank + 1;

template <Extreme E>
inline int64_t rank(double x) {
  const double y = E == Extreme::Highest ? x + 0.0 : 0.0 - x;  // no negative zero
  const int64_t bits = std::bit_cast<int64_t>(y);
  const int64_t r = bits ^ ((bits >> 63) & std::numeric_limits<int64_t>::max());
  return y == y ? r : kNaRank;
}

// take ? a : b without a branch (a mispredicted one costs more than the step).
template <class T>
inline T choose(bool take, T a, T b) {
  const T mask = -static_cast<T>(take);
  return b ^ ((a ^ b) & mask);
}

// (best_rank, best) = (r, p) when r beats best_rank, or (OnTie) equals it. A compare and two
// conditional moves: the compiler would often branch, and mispredict every new extreme.
template <bool OnTie>
inline void take_rank(int64_t r, size_t p, int64_t& best_rank, size_t& best) {
#if defined(__x86_64__)
  if constexpr (OnTie)
    asm("cmpq %[br], %[r]\n\tcmovge %[p], %[b]\n\tcmovge %[r], %[br]"
        : [b] "+r"(best), [br] "+r"(best_rank) : [r] "r"(r), [p] "r"(p) : "cc");
  else
    asm("cmpq %[br], %[r]\n\tcmovg %[p], %[b]\n\tcmovg %[r], %[br]"
        : [b] "+r"(best), [br] "+r"(best_rank) : [r] "r"(r), [p] "r"(p) : "cc");
#else
  const bool take = OnTie ? r >= best_rank : r > best_rank;
  best = choose(take, p, best);
  best_rank = choose(take, r, best_rank);
#endif
}

// Scratch of the bulk forms, allocated once per thread.
struct Scratch {
  std::vector<double> tail;       // a block's running extreme values from its end back
  std::vector<int64_t> tail_rank;  // or their ranks and positions
  std::vector<size_t> tail_at, found;
};
inline Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The candidates, those of h[from .. base - 1], made those of h[start .. base - 1], the way a
// step would: taking in older values for a longer window, dropping those before its start.
template <Extreme E>
inline void settle(WindowExtremeState& s, const double* h, size_t start) {
  PositionRing& c = s.candidates;
  if (start < s.from) {
    double best = c.empty() ? rt::kNa : h[c.front()];
    for (size_t p = s.from; p-- > start;) {
      const double x = h[p];
      if (!rt::is_na(x) && !beats<E>(best, x)) {
        c.push_front(p);
        best = x;
      }
    }
  } else {
    while (!c.empty() && c.front() < start) c.pop_front();
  }
  s.from = start;
}

// The candidates, those of h[from .. base - 1], made those of the window ending at `last` (from
// no later than its start): the older ones that the new values do not beat, then those of the
// new values in it, found from the newest back.
template <Extreme E>
inline void catch_up(WindowExtremeState& s, const double* h, size_t base, size_t last, int64_t length) {
  PositionRing& c = s.candidates;
  const size_t from = window_start(last, length);
  std::vector<size_t>& found = scratch().found;
  size_t count = 0;
  double b = rt::kNa;
  for (size_t p = last + 1; p-- > std::max(from, base);) {
    const double x = h[p];
    if (!rt::is_na(x) && !beats<E>(b, x)) {
      if (count == found.size()) found.resize(2 * count + 16);
      found[count++] = p;
      b = x;
    }
  }
  while (!c.empty() && c.front() < from) c.pop_front();
  for (size_t k = count; k-- > 0;) {
    const size_t p = found[k];
    while (!c.empty() && beats<E>(h[p], h[c.back()])) c.pop_back();
    c.push_back(p);
  }
  s.from = from;
}

// Whether the steps for base .. base + n - 1 go through blocks: the steps have counted every
// value (so the warm-up ends at position length - 1), and the blocks reach back no further than
// a few spans. Otherwise they go through the candidates.
inline bool in_blocks(const WindowExtremeState& s, size_t base, size_t n, int64_t length) {
  return n > 0 && length >= 1 && static_cast<uint64_t>(length) <= 2 * n && s.steps == static_cast<int64_t>(base);
}

}  // namespace extreme_bulk

// The steps for positions base .. base + n - 1 of the history h, in order, all with the same
// length; each(i, offset, at) receives the offset of step i with `at` pointing at h[base + i].
//
// The candidates cost a data-dependent branch per step. In blocks there is none: each block's
// running extremes from either end are one pass each, choosing by rank with conditional moves,
// and a window's extreme is the better of its tail's and its head's, the tail's (older) on a
// tie. The candidates are then built again from the last window, so a step continues exactly.
// `each` must not run a bulk form itself: they share the thread's scratch.
template <Extreme E, class Each>
inline void extreme_steps_at(WindowExtremeState& s, const double* h, size_t base, size_t n, int64_t length,
                             Each&& each) {
  using namespace extreme_bulk;
  if (!in_blocks(s, base, n, length)) {
    for (size_t i = 0; i < n; ++i) each(i, extreme_offset_at<E>(s, h, base + i, length), h + base + i);
    return;
  }
  settle<E>(s, h, window_start(base, length));
  const size_t len = static_cast<size_t>(length), end = base + n;
  const size_t first = std::max(base, len - 1);
  for (size_t t = base; t < std::min(first, end); ++t) each(t - base, rt::Int(), h + t);
  if (first < end) {
    Scratch& sc = scratch();
    sc.tail_rank.resize(len), sc.tail_at.resize(len);
    int64_t* const tail_rank = sc.tail_rank.data();
    size_t* const tail_at = sc.tail_at.data();
    for (size_t bs = first / len * len; bs < end; bs += len) {
      if (bs >= len) {
        int64_t best_rank = kNoneRank;
        size_t best = bs;
        for (size_t p = bs; p-- > bs - len;) {
          const int64_t r = rank<E>(h[p]);
          take_rank<true>(r, p, best_rank, best);
          tail_rank[p + len - bs] = best_rank;
          tail_at[p + len - bs] = best;
        }
      }
      int64_t best_rank = kNaRank;
      size_t best = bs, t = bs;
      auto head = [&] {
        const int64_t r = rank<E>(h[t]);
        take_rank<false>(r, t, best_rank, best);
      };
      auto offset = [&](size_t at) { return rt::Int(rt::is_na(h[t]) ? 0 : static_cast<int64_t>(t - at)); };
      for (; t < first; ++t) head();
      for (const size_t e = std::min(bs + len - 1, end); t < e; ++t) {
        head();
        const bool newer = best_rank > tail_rank[t + 1 - bs];
        each(t - base, offset(choose(newer, best, tail_at[t + 1 - bs])), h + t);
      }
      if (t < end) {  // the block's last step: its window is the block
        head();
        each(t - base, offset(best), h + t);
      }
    }
  }
  s.steps = s.steps + static_cast<int64_t>(n);
  catch_up<E>(s, h, base, end - 1, length);
}

// The steps for many values at once: each is appended to x and stepped on, and each(i, offset,
// at) receives the offset of step i with `at` pointing at its value in the history.
template <Extreme E, class Each>
inline void extreme_steps(WindowExtremeState& s, rt::Series<double>& x, std::span<const double> values, int64_t length,
                          Each&& each) {
  const double* h = x.extend_with(values);
  extreme_steps_at<E>(s, h, x.size() - values.size(), values.size(), length, each);
}

// The extreme values of the steps for positions base .. base + n - 1 of h, all with the same
// length, as extreme_value_at gives them (or canonical), to out[0 .. n - 1].
//
// In blocks as extreme_steps_at, on the values themselves: a na is the worst value there is, so
// it never wins and a window of na and infinities still gives the infinity; the older value
// wins ties throughout, so a zero keeps the sign of the oldest extreme.
template <Extreme E>
inline void extreme_values_at(WindowExtremeState& s, const double* h, size_t base, size_t n, int64_t length,
                              double* out, bool canonical = false) {
  using namespace extreme_bulk;
  if (!in_blocks(s, base, n, length)) {
    for (size_t i = 0; i < n; ++i) {
      const rt::Int offset = extreme_offset_at<E>(s, h, base + i, length);
      const double x = offset ? h[base + i - static_cast<size_t>(*offset)] : rt::kNa;
      out[i] = canonical ? rt::canonical(x) : x;
    }
    return;
  }
  settle<E>(s, h, window_start(base, length));
  const size_t len = static_cast<size_t>(length), end = base + n;
  constexpr double kWorst = E == Extreme::Highest ? -std::numeric_limits<double>::infinity()
                                                  : std::numeric_limits<double>::infinity();
  // The newer value if it beats the older one, else the older: a na newer one never does.
  auto pick = [](double older, double newer) {
    return E == Extreme::Highest ? (newer > older ? newer : older) : (newer < older ? newer : older);
  };
  // As the older value, a na is the worst value, so that the newer one (never na) wins. Off the
  // chain of picks: it costs a few instructions, not the latency of each step.
  auto value = [&](size_t p) {
    const double x = h[p];
    return x == x ? x : kWorst;
  };
  const size_t first = std::max(base, len - 1);
  for (size_t t = base; t < std::min(first, end); ++t) out[t - base] = rt::kNa;
  if (first < end) {
    // The tails, from each value of a block to the block's end, of the block before (`before`)
    // and of this block (`tail`, for the next).
    Scratch& sc = scratch();
    sc.tail.resize(2 * len);
    double *before = sc.tail.data(), *tail = before + len;
    auto tail_of = [&](size_t b, double* to) {
      double m = kWorst;
      for (size_t p = b + len; p-- > b;) to[p - b] = m = pick(value(p), m);
    };
    auto result = [&](double v, double r) { return v == v ? r : canonical ? rt::kNa : v; };
    size_t bs = first / len * len;
    if (bs >= len) tail_of(bs - len, before);
    for (; bs < end; bs += len, std::swap(before, tail)) {
      double m = kWorst;
      if (bs >= first && bs + len <= end) {
        // A whole block: its heads and its tails in one loop, two chains that overlap.
        double m_tail = kWorst;
        for (size_t j = 0; j + 1 < len; ++j) {
          const double v = h[bs + j];
          m = pick(m, v);
          out[bs + j - base] = result(v, pick(before[j + 1], m));
          tail[len - 1 - j] = m_tail = pick(value(bs + len - 1 - j), m_tail);
        }
        const double v = h[bs + len - 1];  // the block's last step: its window is the block
        out[bs + len - 1 - base] = result(v, pick(m, v));
        tail[0] = pick(value(bs), m_tail);
        continue;
      }
      size_t t = bs;
      for (; t < first; ++t) m = pick(m, h[t]);
      for (const size_t e = std::min(bs + len - 1, end); t < e; ++t) {
        const double v = h[t];
        m = pick(m, v);
        out[t - base] = result(v, pick(before[t + 1 - bs], m));
      }
      if (t < end) {
        const double v = h[t];
        out[t - base] = result(v, pick(m, v));
      }
      if (bs + len < end) tail_of(bs, tail);
    }
  }
  s.steps = s.steps + static_cast<int64_t>(n);
  catch_up<E>(s, h, base, end - 1, length);
}

// The extreme value itself: x at the extreme's offset; na during warm-up or when x[0] is na.
template <Extreme E>
inline double extreme_value(WindowExtremeState& s, const rt::Series<double>& x, int64_t length) {
  const rt::Int offset = extreme_offset<E>(s, x, length);
  return offset ? x[*offset] : rt::kNa;
}

}  // namespace tarvo::ind
