#pragma once
// History buffers of the indicator scripts and the na rules of their arithmetic.
//
// Every value may be na: float na is NaN (any NaN counts), int and bool na are an empty optional.
// A Series grows by one element per update and is never trimmed, so x[k] is the value k updates
// ago for the whole life of its indicator. Within a run whose indicator is discarded after it, a
// series may read its elements from the run's input where they lie (StableInputs).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "core/big_alloc.hpp"

namespace tarvo::rt {

using Int = std::optional<int64_t>;
using Bool = std::optional<bool>;

inline constexpr double kNa = std::numeric_limits<double>::quiet_NaN();

template <class T>
constexpr T na_of() {
  if constexpr (std::is_same_v<T, double>) return kNa;
  else return T{};
}

inline bool is_na(double x) { return std::isnan(x); }
template <class T>
bool is_na(const std::optional<T>& x) { return !x.has_value(); }

inline double nz(double x) { return std::isnan(x) ? 0.0 : x; }

// Results leave as the one na pattern, whatever NaN the arithmetic produced (0 / 0 sets the sign).
inline double canonical(double x) { return std::isnan(x) ? kNa : x; }
inline int64_t canonical(int64_t x) { return x; }
inline bool canonical(bool x) { return x; }
template <class T>
std::optional<T> canonical(const std::optional<T>& x) { return x; }
template <class... T>
std::tuple<T...> canonical(const std::tuple<T...>& t) {
  return std::apply([](const auto&... v) { return std::tuple<T...>{canonical(v)...}; }, t);
}

// An int that is na becomes float na; otherwise its exact conversion.
inline double to_float(const Int& x) { return x ? static_cast<double>(*x) : kNa; }

// c ? a : b without a branch: on prices the comparisons behind max and min go either way at
// random, and a mispredicted branch costs more than the whole step.
inline double pick_bits(bool c, double a, double b) {
  const uint64_t mask = uint64_t{0} - static_cast<uint64_t>(c);
  return std::bit_cast<double>((std::bit_cast<uint64_t>(a) & mask) | (std::bit_cast<uint64_t>(b) & ~mask));
}

// max/min of the script: na when either operand is na.
inline double na_max(double a, double b) { return pick_bits(std::isunordered(a, b), kNa, pick_bits(a >= b, a, b)); }
inline double na_min(double a, double b) { return pick_bits(std::isunordered(a, b), kNa, pick_bits(a <= b, a, b)); }

// The values of a source over a whole run: owned, or a strided view of memory that outlives the
// run (an input array, read in place). Element i is the value for bar index i.
class SourceValues {
 public:
  SourceValues() = default;
  explicit SourceValues(BigVector<double> values) : owned_(std::move(values)) { rebind(); }
  SourceValues(const SourceValues& o) : owned_(o.owned_), data_(o.data_), len_(o.len_), stride_(o.stride_) { rebind_if_owned(o); }
  SourceValues(SourceValues&& o) noexcept
      : owned_(std::move(o.owned_)), data_(o.data_), len_(o.len_), stride_(o.stride_) {
    // A moved vector keeps its storage, so an owned view still points at it.
  }
  SourceValues& operator=(SourceValues o) noexcept {
    owned_.swap(o.owned_);
    data_ = o.data_, len_ = o.len_, stride_ = o.stride_;
    return *this;
  }
  static SourceValues view(const char* data, size_t len, std::ptrdiff_t stride) {
    SourceValues v;
    v.data_ = data, v.len_ = len, v.stride_ = stride;
    return v;
  }

  size_t size() const { return len_; }
  // The elements as contiguous memory, or null when they are strided.
  const double* contiguous() const { return stride_ == sizeof(double) ? reinterpret_cast<const double*>(data_) : nullptr; }
  // Elements [first, first + n) as contiguous memory: in place when they are, else copied into
  // scratch (na past the end).
  std::span<const double> span(size_t first, size_t n, std::vector<double>& scratch) const {
    if (stride_ == sizeof(double) && first + n <= len_)
      return {reinterpret_cast<const double*>(data_) + first, n};
    scratch.resize(n);
    for (size_t i = 0; i < n; ++i) scratch[i] = first + i < len_ ? (*this)[first + i] : kNa;
    return scratch;
  }
  double operator[](size_t i) const {
    double x;
    std::memcpy(&x, data_ + static_cast<std::ptrdiff_t>(i) * stride_, sizeof x);
    return x;
  }

 private:
  void rebind() {
    data_ = reinterpret_cast<const char*>(owned_.data());
    len_ = owned_.size();
    stride_ = sizeof(double);
  }
  void rebind_if_owned(const SourceValues& o) {
    if (o.data_ == reinterpret_cast<const char*>(o.owned_.data()) && o.len_ == o.owned_.size()) rebind();
  }

  BigVector<double> owned_;
  const char* data_ = nullptr;
  size_t len_ = 0;
  std::ptrdiff_t stride_ = sizeof(double);
};

// Steps still to come in the current `collect` of this thread (0 outside one). A series that has
// to grow then grows once to hold them all instead of doubling its way there: one allocation and
// one pass of page faults instead of about twice the memory traffic. Values are unaffected.
inline thread_local size_t pending_steps = 0;

class PendingSteps {
 public:
  explicit PendingSteps(size_t n) : saved_(pending_steps) { pending_steps = n; }
  ~PendingSteps() { pending_steps = saved_; }
  PendingSteps(const PendingSteps&) = delete;
  PendingSteps& operator=(const PendingSteps&) = delete;

 private:
  size_t saved_;
};

// The element k places before element `at` of a history stored oldest first; na before the first
// element or for a negative k. What x[k] of a series reads, also used by bulk loops over its storage.
template <class T>
T ago(const T* first, size_t at, int64_t k) {
  return k >= 0 && static_cast<uint64_t>(k) <= at ? first[at - static_cast<size_t>(k)] : na_of<T>();
}

// Memory that stays put and unchanged for a whole run whose indicator is thrown away after it
// (the input arrays and price columns of a `tarvo.ta` call). Within such a run a series that a
// bulk run fills with a span of that memory (`extend_with`) reads it where it lies instead of
// copying it: nothing can read the history after the run, and the memory outlives the run. The
// ranges are per thread, set by the runs that own a fresh indicator.
class StableInputs {
 public:
  static constexpr size_t kMax = 8;
  StableInputs() : saved_(current_) { current_ = this; }
  ~StableInputs() { current_ = saved_; }
  StableInputs(const StableInputs&) = delete;
  StableInputs& operator=(const StableInputs&) = delete;

  // Adds [first, first + n) of contiguous values; a range past kMax is simply not borrowed from.
  template <class T>
  void add(const T* first, size_t n) {
    if (count_ < kMax && first && n) ranges_[count_++] = {reinterpret_cast<const char*>(first), n * sizeof(T)};
  }
  // Whether [first, first + n) lies inside one range of the innermost scope of this thread.
  template <class T>
  static bool hold(const T* first, size_t n) {
    const StableInputs* s = current_;
    if (!s) return false;
    const char* b = reinterpret_cast<const char*>(first);
    const size_t bytes = n * sizeof(T);
    for (size_t i = 0; i < s->count_; ++i) {
      const Range& r = s->ranges_[i];
      if (b >= r.first && bytes <= r.bytes && static_cast<size_t>(b - r.first) <= r.bytes - bytes) return true;
    }
    return false;
  }

 private:
  struct Range {
    const char* first;
    size_t bytes;
  };
  static inline thread_local StableInputs* current_ = nullptr;
  StableInputs* saved_;
  Range ranges_[kMax]{};
  size_t count_ = 0;
};

template <class T>
class Series {
 public:
  Series() = default;
  // A copy owns its elements, also when the original reads borrowed memory.
  Series(const Series& o) : v_(o.data(), o.data() + o.size()) {}
  Series& operator=(const Series& o) {
    if (this != &o) {
      BigVector<T> v(o.data(), o.data() + o.size());
      v_.swap(v);
      view_ = nullptr, view_n_ = 0;
    }
    return *this;
  }
  Series(Series&&) noexcept = default;
  Series& operator=(Series&&) noexcept = default;

  // Copies the last element; an empty series stays empty.
  void advance() {
    if (!empty()) append(data()[size() - 1]);
  }
  // Overwrites the last element; an empty series gets v as its first.
  void set(T v) {
    own();
    if (v_.empty()) append(v);
    else v_.back() = v;
  }
  // advance then set: the per-step append.
  void update(T v) { append(v); }

  // The value k updates ago; na past the history or for a negative k.
  T operator[](int64_t k) const {
    const size_t n = size();
    return n == 0 ? na_of<T>() : ago(data(), n - 1, k);
  }
  T current() const { return (*this)[0]; }

  size_t size() const { return view_ ? view_n_ : v_.size(); }
  bool empty() const { return size() == 0; }
  // The newest element; valid for k in [0, size): newest()[-k] == (*this)[k].
  const T* newest() const { return data() + size() - 1; }

  // The bulk form of `update` for runs that step many values at once: appends n elements, left
  // for the caller to fill in (numbers are not zeroed, see BigAllocator), and returns the first.
  // The storage stays put until the next append.
  T* extend(size_t n) {
    own();
    if (v_.capacity() - v_.size() < n) grow(n);
    v_.resize(v_.size() + n);
    return v_.data() + v_.size() - n;
  }
  // extend(n) filled with the n values; returns the storage, the first of them at size() - n.
  // Inside a StableInputs scope that holds the values, and while the series is empty or reads the
  // memory just before them, the series reads them in place.
  const T* extend_with(std::span<const T> values) {
    if (!values.empty() && StableInputs::hold(values.data(), values.size()) &&
        (view_ ? values.data() == view_ + view_n_ : v_.empty())) {
      if (!view_) view_ = values.data();
      view_n_ += values.size();
      return view_;
    }
    std::copy(values.begin(), values.end(), extend(values.size()));
    return v_.data();
  }
  // The storage, oldest first: data()[size() - 1] is the current value.
  const T* data() const { return view_ ? view_ : v_.data(); }

 private:
  void append(T v) {
    own();
    if (v_.size() == v_.capacity()) [[unlikely]] grow(1);
    v_.push_back(v);
  }
  [[gnu::noinline]] void grow(size_t n) { v_.reserve(std::max(v_.size() + std::max(pending_steps, n), 2 * v_.size())); }
  // Leaves borrowed memory: its elements become owned ones (the memory is still valid here, as
  // the series is only ever written within the run that lent it).
  void own() {
    if (!view_) [[likely]] return;
    v_.reserve(std::max(view_n_ + pending_steps, 2 * view_n_));
    v_.assign(view_, view_ + view_n_);
    view_ = nullptr, view_n_ = 0;
  }

  BigVector<T> v_;
  const T* view_ = nullptr;  // borrowed elements (v_ empty meanwhile)
  size_t view_n_ = 0;
};

}  // namespace tarvo::rt
