// Python class Backtest (binding type PyBacktest), bound to the thread that created it. Its bulk
// runs convert their signals first and then loop without the interpreter lock: no other thread
// can reach the object meanwhile, and the store is read under its own lock.
#include <algorithm>
#include <cerrno>
#include <cmath>

#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/backtest_py.hpp"
#include "core/backtest_stats.hpp"
#include "core/errors.hpp"
#include "core/pine.hpp"
#include "core/report.hpp"
#include "core/report/terminal.hpp"
#include "core/format.hpp"
#include "core/signal.hpp"
#include "core/signal_flags_py.hpp"

namespace tarvo {

SignalOrder signal_order(PyObject* obj) {
  if (!py::is_instance<Signal>(obj))
    py::raise(PyExc_TypeError, "'" + py::type_name(obj) + "' object cannot be converted to 'Signal'");
  py::Box<Signal>* box = py::box_of<Signal>(obj);
  py::Borrow<false> borrow(box->borrow, py::is_threaded<Signal>());
  const Signal& s = box->value;
  return {s.action, s.spec};
}

SignalAction signal_action(PyObject* obj, SpecTable& specs) {
  SignalOrder order = signal_order(obj);
  if (order.spec) order.action.spec = specs.ref(std::move(order.spec));
  return order.action;
}

namespace {
// The last two Signal objects of a run and their actions: strategies repeat a few signal objects
// (an entry and an exit, in turn), and what drives an order cannot change on the object. Each is
// held, so that no other object can take its address.
struct RecentSignals {
  py::Ref objects[2];
  SignalAction actions[2];
  int next = 0;  // the slot the next new object takes
};

// Item `k` of a run's signals, a Python Signal.
[[gnu::noinline]] void add_signal(SignalItems& items, uint64_t k, PyObject* item, SpecTable& specs,
                                  RecentSignals& recent) {
  SignalAction action;
  if (item == recent.objects[0].get()) {
    action = recent.actions[0];
  } else if (item == recent.objects[1].get()) {
    action = recent.actions[1];
  } else {
    action = signal_action(item, specs);
    recent.objects[recent.next] = py::Ref::borrow(item);
    recent.actions[recent.next] = action;
    recent.next ^= 1;
  }
  if (action.kind != SignalKind::Hold) items.placed.push_back(SignalItems::Placed{k, action});
}
}  // namespace

void add_signal_items(PyObject* seq, SignalItems& items, SpecTable& specs) {
  // Most items hold: the count stays in a register, and only a signal takes the call.
  RecentSignals recent;
  uint64_t count = items.count;
  py::for_each_item(seq, [&](PyObject* item) {
    if (item != Py_None) add_signal(items, count, item, specs, recent);
    ++count;
  });
  items.count = count;
}

namespace {

using OptD = std::optional<double>;

PyBacktest make_backtest(PyCtx ctx, OptD initial_capital, std::optional<bool> process_orders_on_close,
                         std::optional<bool> debug, OptD commission, OptD commission_fixed, OptD commission_per_unit,
                         OptD commission_min, OptD slippage, OptD slippage_ticks, OptD margin, OptD maintenance_margin,
                         std::optional<bool> bar_path) {
  ExecutionSettings settings;
  settings.costs = Costs{commission.value_or(0.0),  commission_fixed.value_or(0.0), commission_per_unit.value_or(0.0),
                         commission_min.value_or(0.0), slippage.value_or(0.0),       slippage_ticks.value_or(0.0)};
  // A margin given as NaN would silently mean "unchecked": only None means that.
  if (margin && std::isnan(*margin)) throw ValueError("margin must be a finite number > 0, got NaN");
  if (maintenance_margin && std::isnan(*maintenance_margin))
    throw ValueError("maintenance_margin must be a finite number > 0, got NaN");
  settings.margin = margin.value_or(kNaN);
  settings.maintenance_margin = maintenance_margin.value_or(kNaN);
  settings.bar_path = bar_path.value_or(false);
  validate(settings);
  return PyBacktest{Backtest(ctx.cursor, initial_capital.value_or(1000.0), process_orders_on_close.value_or(false),
                             debug.value_or(false), settings),
                    ctx.ohlcv, std::nullopt};
}

void on_bar_open(PyBacktest& self) { self.engine.on_bar_open(); }
void on_bar_close(PyBacktest& self) { self.engine.on_bar_close(); }

void signal(PyBacktest& self, py::Obj signal) {
  const SignalOrder order = py::as_argument("signal", [&] { return signal_order(signal.ptr); });
  self.last_order_id = self.engine.signal(order.action, order.spec.get());
}

bool cancel(PyBacktest& self, uint64_t order_id) { return self.engine.cancel(order_id); }

void signal_list(PyBacktest& self, py::Obj signals) {
  // Converted in full before the first bar runs: a bad item changes nothing.
  // A None item is a Hold: both leave the bar without an order.
  SignalItems items;
  SpecTable specs;
  py::as_argument("signals", [&] { add_signal_items(signals.ptr, items, specs); });
  py::without_gil([&] { self.engine.signal_list(items, specs.specs); });
}

// Boolean columns run as signal_list runs the list that tarvo.signals makes of them.
void run_signals(PyBacktest& self, py::Obj entries, py::Obj exits, py::Obj short_entries, py::Obj short_exits) {
  const auto flagged = flag_signals(entries, exits, short_entries, short_exits);
  SignalItems items;
  for (const auto& s : flagged) items.add(s.value_or(SignalAction{}));  // None: a Hold
  py::without_gil([&] { self.engine.signal_list(items); });
}

void signal_dict(PyBacktest& self, py::Obj signals) {
  std::vector<SignalItems::Placed> by_index;
  SpecTable specs;
  py::as_argument("signals", [&] {
    if (!PyDict_Check(signals.ptr))
      py::raise(PyExc_TypeError, "'" + py::type_name(signals.ptr) + "' object cannot be converted to 'PyDict'");
    by_index.reserve(static_cast<size_t>(PyDict_Size(signals.ptr)));
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(signals.ptr, &pos, &key, &value))
      by_index.push_back(SignalItems::Placed{py::from_py<uint64_t>(key), signal_action(value, specs)});
  });
  // Keys at or beyond the store's length name no bar of the run.
  const size_t len = self.engine.len();
  std::erase_if(by_index, [&](const auto& item) { return item.k >= len; });
  std::sort(by_index.begin(), by_index.end(), [](const auto& a, const auto& b) { return a.k < b.k; });
  // A cycle for every bar the store holds, the keys' bars with their signals.
  SignalItems items;
  items.count = len;
  items.placed.assign(by_index.begin(), by_index.end());
  py::without_gil([&] { self.engine.signal_list(items, specs.specs); });
}

void skip(PyBacktest& self, CtxSkip skip) {
  py::without_gil([&] { self.engine.skip(skip); });
}

std::string to_pine(const PyBacktest& self) { return pine_script(self.engine, utc_now()); }

// Straight to file descriptor 1, past sys.stdout and its buffer.
void display(const PyBacktest& self) {
  // The whole text is built before anything is written, so an exception while composing the report
  // prints nothing.
  const std::string text = report_text(self.engine, report::stdout_is_terminal(), report::stdout_columns());
  // A result of zero means success; any other value is used as an errno code.
  if (const int err = report::write_stdout(text)) {
    // PyErr_SetFromErrno takes its code from the global errno, so the value is stored there
    // immediately before the call, where nothing in between can overwrite it.
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    // The Python exception is already set at this point; the C++ throw only unwinds to the binding
    // layer and carries no message of its own.
    throw py::AlreadySet{};
  }
}

// This is the length of the store and not the number of bars already run, so len() does not shrink
// as iteration proceeds.
size_t length(const PyBacktest& self) { return self.engine.len(); }

// One step of a Python for loop: the engine moves on and the new bar index is returned. The
// position belongs to the engine, not to a separate iterator object, so a second loop over the
// same Backtest goes on from where the first one stopped.
uint64_t next_bar(PyBacktest& self) {
  const auto index = self.engine.next();
  if (!index) py::raise(PyExc_StopIteration, "No more items");
  return *index;
}

// Bar cycles run (of the store's bars), trades and the latest equity.
std::string text(const PyBacktest& self) {
  const Backtest& e = self.engine;
  const Ledger& l = e.ledger();
  return "<Backtest bars=" + std::to_string(e.equity_list().size()) + "/" + std::to_string(e.len()) +
         " open_trades=" + std::to_string(l.open_trades().size()) + " closed_trades=" +
         std::to_string(l.closed_trades.size()) + " equity=" + format_float(stats::equity(e)) + ">";
}

// The notebook form: the figures of tarvo.stats, made by the Python package (pandas is optional
// there; without it the notebook falls back to the text form).
PyObject* repr_html(PyObject* self, PyObject*) {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    py::Ref module = py::Ref::check(PyImport_ImportModule("tarvo._notebook"));
    return py::Ref::check(PyObject_CallMethod(module.get(), "backtest_html", "O", self)).release();
  });
}

double initial_capital(const PyBacktest& self) { return self.engine.initial_capital(); }
bool process_orders_on_close(const PyBacktest& self) { return self.engine.process_orders_on_close(); }
// A new PyCtx is made on each read, but copying a Cursor copies only its handle. Moving the
// returned Ctx therefore moves this backtest too.
PyCtx ctx(const PyBacktest& self) { return PyCtx{self.engine.cursor(), self.ohlcv}; }

// Statistics: thin wrappers over core/backtest_stats, which the report reads as well. The ones
// that walk the equity series do so without the interpreter lock.
std::vector<double> copy_of(const BigVector<double>& v) { return {v.begin(), v.end()}; }

double equity(const PyBacktest& self) { return stats::equity(self.engine); }
std::vector<double> equity_list(const PyBacktest& self) { return copy_of(self.engine.equity_list()); }
double net_equity(const PyBacktest& self) { return stats::net_equity(self.engine); }
std::vector<double> net_equity_list(const PyBacktest& self) { return copy_of(self.engine.net_equity_list()); }
std::vector<double> pnl_list(const PyBacktest& self) { return stats::pnl_list(self.engine); }
double open_profit(const PyBacktest& self) { return self.engine.ledger().open_profit; }
double net_profit(const PyBacktest& self) { return self.engine.ledger().net_profit; }
double net_profit_pct(const PyBacktest& self) { return stats::net_profit_pct(self.engine); }
double gross_profit(const PyBacktest& self) { return self.engine.ledger().gross_profit; }
double gross_profit_pct(const PyBacktest& self) { return stats::gross_profit_pct(self.engine); }
double gross_loss(const PyBacktest& self) { return self.engine.ledger().gross_loss; }
double gross_loss_pct(const PyBacktest& self) { return stats::gross_loss_pct(self.engine); }
double win_rate(const PyBacktest& self) { return stats::win_rate(self.engine); }
double profit_factor(const PyBacktest& self) { return stats::profit_factor(self.engine); }
double avg_trade(const PyBacktest& self) { return stats::avg_trade(self.engine); }
double avg_winning_trade(const PyBacktest& self) { return stats::avg_winning_trade(self.engine); }
double avg_losing_trade(const PyBacktest& self) { return stats::avg_losing_trade(self.engine); }
double avg_win_loss_ratio(const PyBacktest& self) { return stats::avg_win_loss_ratio(self.engine); }
std::vector<double> returns_list(const PyBacktest& self) {
  return py::without_gil([&] { return stats::returns_list(self.engine); });
}
double sharpe_ratio(const PyBacktest& self, double rfr) {
  return py::without_gil([&] { return stats::sharpe_ratio(self.engine, rfr); });
}
double sortino_ratio(const PyBacktest& self, double rfr) {
  return py::without_gil([&] { return stats::sortino_ratio(self.engine, rfr); });
}
double position_size(const PyBacktest& self) { return self.engine.ledger().position; }
std::vector<Trade> open_trades(const PyBacktest& self) { return stats::open_trades(self.engine); }
std::vector<Trade> closed_trades(const PyBacktest& self) { return stats::closed_trades(self.engine); }
std::vector<Trade> trades(const PyBacktest& self) { return stats::trades(self.engine); }
double fees_paid(const PyBacktest& self) { return self.engine.ledger().fees_paid; }
uint64_t margin_calls(const PyBacktest& self) { return self.engine.ledger().margin_calls; }
std::optional<uint64_t> last_order_id(const PyBacktest& self) { return self.last_order_id; }

std::vector<py::Ref> rejected_orders(const PyBacktest& self) {
  std::vector<py::Ref> out;
  for (const Rejection& r : self.engine.ledger().rejected)
    out.push_back(py::DictBuilder().set("id", r.order_id).set("bar_index", r.bar_index).set("reason", r.reason).done());
  return out;
}

const char* type_name(OrderType type) {
  switch (type) {
    case OrderType::Market: return "market";
    case OrderType::Limit: return "limit";
    case OrderType::Stop: return "stop";
    case OrderType::StopLimit: return "stop_limit";
  }
  return "market";
}

std::optional<double> level(double v) { return std::isnan(v) ? std::nullopt : std::optional<double>(v); }

std::vector<py::Ref> pending_orders(const PyBacktest& self) {
  std::vector<py::Ref> out;
  for (const PendingOrder& p : self.engine.book().pending_orders()) {
    const OrderSpec spec = p.spec ? *p.spec : OrderSpec{};
    out.push_back(py::DictBuilder()
                      .set("id", p.order->id)
                      .set("type", std::string(type_name(spec.type)))
                      .set("size", spec.close_position ? std::nullopt : std::optional<double>(p.order->size))
                      .set("limit", level(spec.limit))
                      .set("stop", level(spec.stop))
                      .set("bar_index", p.order->bar_index)
                      .set("expiry", spec.expiry ? std::optional<uint64_t>(spec.expiry) : std::nullopt)
                      .done());
  }
  return out;
}

const py::Registration reg{"tarvo_core", "Backtest", [] {
  return py::ClassDef<PyBacktest>("tarvo_core", "Backtest")
      .ctor<&make_backtest>("(ctx, initial_capital=1000.0, process_orders_on_close=False, debug=False, *, "
                            "commission=0.0, commission_fixed=0.0, commission_per_unit=0.0, commission_min=0.0, "
                            "slippage=0.0, slippage_ticks=0.0, margin=None, maintenance_margin=None, bar_path=False)")
      .method<&on_bar_open>("on_bar_open($self)")
      .method<&on_bar_close>("on_bar_close($self)")
      .method<&signal>("signal($self, signal)")
      .method<&signal_list>("signal_list($self, signals)")
      .method<&signal_dict>("signal_dict($self, signals)")
      .method<&skip>("skip($self, skip)")
      .method<&to_pine>("to_pine($self)")
      .method<&display>("display($self)")
      .property<&initial_capital>("initial_capital")
      .property<&process_orders_on_close>("process_orders_on_close")
      .property<&ctx>("ctx")
      .property<&equity>("equity")
      .property<&equity_list>("equity_list")
      .property<&net_equity>("net_equity", "`initial_capital + net_profit`")
      .property<&net_equity_list>("net_equity_list")
      .property<&pnl_list>("pnl_list")
      .property<&open_profit>("open_profit")
      .property<&net_profit>("net_profit")
      .property<&net_profit_pct>("net_profit_pct")
      .property<&gross_profit>("gross_profit")
      .property<&gross_profit_pct>("gross_profit_pct")
      .property<&gross_loss>("gross_loss")
      .property<&gross_loss_pct>("gross_loss_pct")
      .property<&win_rate>("win_rate")
      .property<&profit_factor>("profit_factor")
      .property<&avg_trade>("avg_trade")
      .property<&avg_winning_trade>("avg_winning_trade")
      .property<&avg_losing_trade>("avg_losing_trade")
      .property<&avg_win_loss_ratio>("avg_win_loss_ratio")
      .property<&returns_list>("returns_list")
      // Declared among the figures; in the method table they follow the event methods.
      .method<&sharpe_ratio>("sharpe_ratio($self, rfr)")
      .method<&sortino_ratio>("sortino_ratio($self, rfr)")
      .property<&position_size>("position_size")
      .property<&open_trades>("open_trades")
      .property<&closed_trades>("closed_trades")
      .property<&trades>("trades")
      .method<&run_signals>("run_signals($self, entries, exits=None, short_entries=None, short_exits=None)")
      .method<&cancel>("cancel($self, order_id)")
      .property<&fees_paid>("fees_paid")
      .property<&margin_calls>("margin_calls")
      .property<&rejected_orders>("rejected_orders")
      .property<&pending_orders>("pending_orders")
      .property<&last_order_id>("last_order_id")
      .raw_method("_repr_html_", &repr_html, METH_NOARGS, py::signature_doc("_repr_html_($self)", nullptr, "Backtest._repr_html_"))
      .slot(Py_mp_length, reinterpret_cast<void*>(&py::len_entry<&length>))
      .slot(Py_tp_iter, reinterpret_cast<void*>(&py::iter_self_entry))
      .slot(Py_tp_iternext, reinterpret_cast<void*>(&py::unary_entry<&next_bar>))
      .slot(Py_tp_repr, reinterpret_cast<void*>(&py::unary_entry<&text>))
      .unsendable("PyBacktest")
      .unpicklable("a Backtest is a running simulation bound to the thread that created it; pickle its "
                   "inputs (Ohlcv, Sym, signals) or the figures it produced")
      .build();
}};

}  // namespace
}  // namespace tarvo
