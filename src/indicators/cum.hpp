#pragma once
// Cumulative sum: a na input gives na for that bar, and the next non-na input starts the sum
// again from itself.
#include <cstddef>
#include <span>

#include "runtime/indicator.hpp"

namespace tarvo::ind {

struct Cum {
  static constexpr auto def = rt::indicator("Incr_fn_cum_8ced03", rt::kNoBars, rt::source("_31266_src"));
  static constexpr const char* doc =
      "Cumulative sum of the source. A na input gives na for that step and the next non-na input "
      "starts the sum again from itself.";
  double sum = 0.0;  // the source is only read at offset 0, so its history is not kept

  double step(const rt::BarSeries<rt::kNoBars>&, double x) {
    sum = rt::is_na(x) ? rt::kNa : rt::nz(sum) + x;
    return sum;
  }

  void run(std::span<const double> x, double* out) {
    double s = sum;
    for (size_t i = 0; i < x.size(); ++i) {
      s = rt::is_na(x[i]) ? rt::kNa : rt::nz(s) + x[i];
      out[i] = rt::canonical(s);  // inf + -inf gives a NaN of its own
    }
    sum = s;
  }
};

}  // namespace tarvo::ind
