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

// The order specs that a bulk run's signals name (1-based). Items that share one spec object in
// a row share its entry: a list that repeats one bracketed signal keeps one copy.
struct SpecTable {
  std::vector<OrderSpec> specs;
  std::shared_ptr<const OrderSpec> last;  // held, so that no other spec can take its address

  uint32_t ref(std::shared_ptr<const OrderSpec> spec) {
    if (spec != last) {
      specs.push_back(*spec);
      last = std::move(spec);
    }
    return static_cast<uint32_t>(specs.size());
  }
};
// The action of a signal of a bulk run, naming its spec (if any) in `specs`.
SignalAction signal_action(PyObject* obj, SpecTable& specs);
// Appends a bulk run's signals, a Python sequence of Signal or None (a hold), to `items`.
void add_signal_items(PyObject* seq, SignalItems& items, SpecTable& specs);

}  // namespace tarvo
