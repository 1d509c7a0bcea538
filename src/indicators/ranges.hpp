#pragma once
// The true range of each bar and its rma, the average true range.
#include <cstdint>

#include "indicators/blocks/atr.hpp"
#include "indicators/blocks/true_range.hpp"
#include "indicators/indicator_names.hpp"

namespace tarvo::ind {

// Without a usable previous bar the range is high - low, or na when handle_na is false.
struct Tr {
  static constexpr auto def = indicator("Incr_fn_tr_1a98cf", kHlc, flag("_31322_handle_na", true));
  static constexpr const char* doc =
      "True range: the largest of high - low, |high - previous close| and |low - previous close|. "
      "On the first bar high - low, or na when `handle_na` is False.";

  double step(const BarSeries<kHlc>& bar, bool handle_na) {
    return true_range(bar.high(), bar.low(), bar.close(), handle_na);
  }

  void run(const BarSeries<kHlc>& bar, size_t n, bool handle_na, double* out) {
    const size_t base = bar.high().size() - n;
    true_ranges(bar.high().data(), bar.low().data(), bar.close().data(), base, n, handle_na, out);
  }
};

struct Atr {
  static constexpr auto def = indicator("Incr_fn_atr_59d517", kHlc, length("_31324_length", 14));
  static constexpr const char* doc =
      "Average true range: Wilder's moving average (rma) of the true range over `length` bars. na "
      "for the first length - 1 bars.";
  AtrState atr;

  double step(const BarSeries<kHlc>& bar, int64_t len) { return atr_step(atr, bar.high(), bar.low(), bar.close(), len); }

  void run(const BarSeries<kHlc>& bar, size_t n, int64_t len, double* out) {
    atr_steps(atr, bar.high(), bar.low(), bar.close(), n, len, out);
  }
};

}  // namespace tarvo::ind
