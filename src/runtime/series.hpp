#pragma once
// History buffers of the indicator scripts and the na rules of their arithmetic.
//
// Every value may be na: float na is NaN (any NaN counts), int and bool na are an empty optional.
// A Series grows by one element per update and is never trimmed, so x[k] is the value k updates
// ago for the whole life of its indicator.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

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

// max/min of the script: na when either operand is na.
inline double na_max(double a, double b) { return is_na(a) || is_na(b) ? kNa : (a >= b ? a : b); }
inline double na_min(double a, double b) { return is_na(a) || is_na(b) ? kNa : (a <= b ? a : b); }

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

template <class T>
class Series {
 public:
  // Copies the last element; an empty series stays empty.
  void advance() {
    if (!v_.empty()) v_.push_back(v_.back());
  }
  // Overwrites the last element; an empty series gets v as its first.
  void set(T v) {
    if (v_.empty()) v_.push_back(v);
    else v_.back() = v;
  }
  // advance then set: the per-step append.
  void update(T v) {
    if (v_.size() == v_.capacity() && pending_steps > 0) v_.reserve(v_.size() + pending_steps);
    v_.push_back(v);
  }

  // The value k updates ago; na past the history or for a negative k.
  T operator[](int64_t k) const {
    const auto n = static_cast<int64_t>(v_.size());
    return k >= 0 && k < n ? v_[static_cast<size_t>(n - 1 - k)] : na_of<T>();
  }
  T current() const { return (*this)[0]; }

  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  // The newest element; valid for k in [0, size): newest()[-k] == (*this)[k].
  const T* newest() const { return v_.data() + v_.size() - 1; }

 private:
  std::vector<T> v_;
};

}  // namespace tarvo::rt
