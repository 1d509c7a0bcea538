#pragma once
// The value behind a Python `Backtest` (binding type PyBacktest).
#include <memory>
#include <optional>
#include <vector>

#include "core/backtest.hpp"
#include "core/ctx_py.hpp"
#include "core/signal.hpp"

namespace tarvo {

struct PyBacktest {
  Backtest engine;
  ArcOhlcv ohlcv;  // the store handle of the Ctx it was built on, for the `ctx` property
  std::optional<uint64_t> last_order_id;  // what the last `signal` call placed
};

// The order-driving part of a Signal object, read in place (no copy of its texts): its action,
// and its order spec unless it is a plain market order. An order spec is immutable once made, so it
// may be read after the object's borrow ends.
struct SignalOrder {
  SignalAction action;
  std::shared_ptr<const OrderSpec> spec;
};
SignalOrder signal_order(PyObject* obj);
// The action of a signal of a bulk run, its spec (if any) appended to `specs` and named by it.
SignalAction signal_action(PyObject* obj, std::vector<OrderSpec>& specs);

}  // namespace tarvo
