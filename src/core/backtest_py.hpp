#pragma once
// The value behind a Python `Backtest` (binding type PyBacktest).
#include <optional>

#include "core/backtest.hpp"
#include "core/ctx_py.hpp"

namespace tarvo {

struct PyBacktest {
  Backtest engine;
  ArcOhlcv ohlcv;  // the store handle of the Ctx it was built on, for the `ctx` property
  std::optional<uint64_t> last_order_id;  // what the last `signal` call placed
};

}  // namespace tarvo
