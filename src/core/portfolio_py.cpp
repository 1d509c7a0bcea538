// Python class Portfolio (binding type PyPortfolio), bound to the thread that created it. Inputs
// are converted in full before anything runs, so a bad one changes nothing; the bulk run then
// loops without the interpreter lock.
#include <cerrno>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/backtest_py.hpp"
#include "core/portfolio_py.hpp"
#include "core/portfolio_report.hpp"
#include "core/portfolio_stats.hpp"
#include "core/report/terminal.hpp"
#include "core/signal.hpp"

namespace tarvo {
namespace {

using OptD = std::optional<double>;

// PyDict_Check also accepts subclasses of dict; other mappings are refused with a TypeError.
void require_dict(PyObject* obj) {
  if (!PyDict_Check(obj))
    py::raise(PyExc_TypeError, "'" + py::type_name(obj) + "' object cannot be converted to 'PyDict'");
}

// Calls each(key, value) for the items of a dict, in its order.
template <class F>
void for_each_entry(PyObject* dict, F&& each) {
  // The type check has to come first: PyDict_Next simply returns 0 for an object that is not a
  // dict, so a wrong argument would pass as an empty one.
  require_dict(dict);
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // PyDict_Next hands out borrowed references, so both objects are held here for the whole of
    // the callback, even if the dict drops them meanwhile.
    py::Ref k = py::Ref::borrow(key), v = py::Ref::borrow(value);  // a conversion may change the dict
    each(k.get(), v.get());
  }
}

std::string name_of(PyObject* key) { return py::from_py<std::string>(key); }

// Costs and margin as a Backtest takes them; None for a margin means unchecked.
struct SettingsArgs {
  // An empty optional means the setting was not given, which apply leaves as it stands in the
  // target.
  OptD commission, commission_fixed, commission_per_unit, commission_min, slippage, slippage_ticks;
  std::optional<OptD> margin, maintenance_margin;  // outer: given; inner: None
  std::optional<bool> bar_path;
};

// Overlays the given settings on `s` and keeps the rest. It runs once for the settings shared by
// all legs and again for a leg's overrides, so with commission=0.001 for the portfolio and
// {"slippage": 0.01} for a leg, that leg ends with both.
void apply(const SettingsArgs& a, ExecutionSettings& s) {
  Costs& c = s.costs;
  if (a.commission) c.commission = *a.commission;
  if (a.commission_fixed) c.commission_fixed = *a.commission_fixed;
  if (a.commission_per_unit) c.commission_per_unit = *a.commission_per_unit;
  if (a.commission_min) c.commission_min = *a.commission_min;
  if (a.slippage) c.slippage = *a.slippage;
  if (a.slippage_ticks) c.slippage_ticks = *a.slippage_ticks;
  // A margin given as NaN would silently mean "unchecked": only None means that.
  if (a.margin) {
    if (*a.margin && std::isnan(**a.margin)) throw ValueError("margin must be a finite number > 0, got NaN");
    // The inner None becomes NaN, the stored form of "unchecked". A leg can thus switch off a
    // margin that the portfolio sets: margin=0.5 for all and {"margin": None} for one leg leaves
    // NaN on that leg.
    s.margin = a.margin->value_or(kNaN);
  }
  if (a.maintenance_margin) {
    if (*a.maintenance_margin && std::isnan(**a.maintenance_margin))
      throw ValueError("maintenance_margin must be a finite number > 0, got NaN");
    s.maintenance_margin = a.maintenance_margin->value_or(kNaN);
  }
  if (a.bar_path) s.bar_path = *a.bar_path;
  // Checked after the merge, so that the combination a leg will really trade with is judged, not
  // the overrides alone. `s` is already changed when this throws; the constructor then fails as a
  // whole and the settings are dropped.
  validate(s);
}

// One leg's overrides: a dict of the keyword settings of the constructor.
SettingsArgs overrides_of(PyObject* dict, const std::string& leg) {
  // Starts with nothing given and fills in the keys found. An unknown key raises instead of being
  // skipped, so a misspelt setting cannot go unnoticed.
  SettingsArgs a;
  for_each_entry(dict, [&](PyObject* key, PyObject* value) {
    const std::string k = name_of(key);
    // The conversion runs under the setting's own name, so that an error can point to the key and
    // not just to leg_settings.
    const auto number = [&] { return py::as_argument(k.c_str(), [&] { return py::from_py<double>(value); }); };
    // Returns the inner optional. Assigning it to a margin field always fills the outer one, so an
    // explicit None counts as given, unlike a key that is absent.
    const auto margin = [&] { return value == Py_None ? OptD{} : OptD{number()}; };
    if (k == "commission") a.commission = number();
    else if (k == "commission_fixed") a.commission_fixed = number();
    else if (k == "commission_per_unit") a.commission_per_unit = number();
    else if (k == "commission_min") a.commission_min = number();
    else if (k == "slippage") a.slippage = number();
    else if (k == "slippage_ticks") a.slippage_ticks = number();
    else if (k == "margin") a.margin = margin();
    else if (k == "maintenance_margin") a.maintenance_margin = margin();
    else if (k == "bar_path") a.bar_path = py::as_argument(k.c_str(), [&] { return py::from_py<bool>(value); });
    else py::raise(PyExc_TypeError, "leg_settings of leg '" + leg + "': unexpected setting '" + k + "'");
  });
  return a;
}

// Builds everything in local values first: shared settings, then one LegSpec per dict entry, then
// the overrides by leg name. The Portfolio is made last, and its constructor is what refuses an
// empty dict of legs.
PyPortfolio make_portfolio(py::Obj legs, OptD initial_capital, std::optional<bool> process_orders_on_close,
                           OptD commission, OptD commission_fixed, OptD commission_per_unit, OptD commission_min,
                           OptD slippage, OptD slippage_ticks, OptD margin, OptD maintenance_margin,
                           std::optional<bool> bar_path, py::Obj leg_settings) {
  ExecutionSettings base;
  // The explicit std::optional<OptD> wraps mark both margins as given even when they are None.
  // Here that makes no difference to the caller, as None and an omitted argument both mean
  // unchecked.
  SettingsArgs given{commission, commission_fixed, commission_per_unit, commission_min, slippage, slippage_ticks,
                     std::optional<OptD>(margin), std::optional<OptD>(maintenance_margin), bar_path};
  // Shared settings are validated before the legs are read, so a bad one is reported even if each
  // leg would override it.
  apply(given, base);
  std::vector<LegSpec> specs;
  py::as_argument("legs", [&] {
    for_each_entry(legs.ptr, [&](PyObject* key, PyObject* value) {
      LegSpec spec;
      spec.name = name_of(key);
      // (Ohlcv, Sym), or an Ohlcv alone, which trades as Sym().
      if (py::is_instance<ArcOhlcv>(value)) {
        spec.store = py::from_py<ArcOhlcv>(value);
      } else {
        if (!PyTuple_Check(value) || PyTuple_Size(value) != 2)
          py::raise(PyExc_TypeError, "leg '" + spec.name + "': expected (Ohlcv, Sym) or Ohlcv, not " +
                                         py::type_name(value));
        // PyTuple_GetItem returns a borrowed reference; the tuple stays alive through the
        // reference for_each_entry holds.
        spec.store = py::from_py<ArcOhlcv>(PyTuple_GetItem(value, 0));
        spec.sym = py::from_py<Sym>(PyTuple_GetItem(value, 1));
      }
      // Each leg gets its own copy, so a later override changes that leg alone.
      spec.settings = base;
      specs.push_back(std::move(spec));
    });
  });
  if (leg_settings.given()) {
    py::as_argument("leg_settings", [&] {
      for_each_entry(leg_settings.ptr, [&](PyObject* key, PyObject* value) {
        const std::string name = name_of(key);
        // The pointer goes into `specs`, which no longer grows at this point, so it stays valid
        // until the overrides are applied.
        LegSpec* spec = nullptr;
        for (LegSpec& s : specs)
          if (s.name == name) spec = &s;
        if (!spec) throw ValueError("leg_settings: the portfolio has no leg named '" + name + "'");
        apply(overrides_of(value, name), spec->settings);
      });
    });
  }
  return PyPortfolio{
      Portfolio(std::move(specs), initial_capital.value_or(1000.0), process_orders_on_close.value_or(false)),
      std::nullopt};
}

// Serves as the type's iternext slot. The place reached is kept in the engine and not in a
// separate iterator, so a second for loop goes on from where the first one stopped.
uint64_t next_step(PyPortfolio& self) {
  const auto step = self.engine.next();
  if (!step) py::raise(PyExc_StopIteration, "No more items");
  return *step;
}

// Counts the whole calendar, so len() does not shrink as steps are run.
size_t length(const PyPortfolio& self) { return self.engine.step_count(); }

void on_step_close(PyPortfolio& self) { self.engine.on_step_close(); }

void signal(PyPortfolio& self, std::string leg, py::Obj signal) {
  // The name and the signal are both resolved before the engine is called, so an error in either
  // places no order and leaves last_order_id as it was.
  const size_t i = self.engine.leg_index(leg);
  const SignalOrder order = py::as_argument("signal", [&] { return signal_order(signal.ptr); });
  // Overwritten even when the engine returns no id, so last_order_id tells about the latest signal
  // and not the latest order. `order` owns the spec passed by pointer and lives until the call is
  // over.
  self.last_order_id = self.engine.signal(i, order.action, order.spec.get());
}

bool cancel(PyPortfolio& self, std::string leg, uint64_t order_id) {
  return self.engine.cancel(self.engine.leg_index(leg), order_id);
}

py::Ref rebalance(PyPortfolio& self, py::Obj weights) {
  // All weights are collected before the engine sees them, because it works out the orders as one
  // set; an unknown leg in the last entry therefore still places nothing.
  std::vector<std::pair<size_t, double>> targets;
  py::as_argument("weights", [&] {
    for_each_entry(weights.ptr, [&](PyObject* key, PyObject* value) {
      const size_t i = self.engine.leg_index(name_of(key));
      targets.emplace_back(i, py::from_py<double>(value));
    });
  });
  const auto orders = self.engine.rebalance(targets);
  // Holds leg name to order size for the orders placed; a leg that needed none has no entry.
  py::Ref out = py::Ref::check(PyDict_New());
  for (const auto& [i, size] : orders) {
    py::Ref v = py::to_py(size);
    // The dict takes its own reference to the value, and `v` gives up its own at the end of the
    // turn.
    if (PyDict_SetItemString(out.get(), self.engine.leg_name(i).c_str(), v.get()) < 0) throw py::AlreadySet{};
  }
  return out;
}

void signal_dict(PyPortfolio& self, py::Obj signals) {
  std::vector<LegSignals> lists;
  py::as_argument("signals", [&] {
    for_each_entry(signals.ptr, [&](PyObject* key, PyObject* value) {
      LegSignals s;
      s.leg = self.engine.leg_index(name_of(key));
      // A fresh table for each leg: the items refer to specs by their position in it, so items and
      // specs of one leg must travel together in the same LegSignals.
      SpecTable specs;
      add_signal_items(value, s.items, specs);
      s.specs = std::move(specs.specs);
      lists.push_back(std::move(s));
    });
  });
  // The lists are complete C++ values by now and stay in this frame until the run returns. Other
  // Python threads can run in the meantime.
  py::without_gil([&] { self.engine.signal_lists(lists); });
}

// The reference points into the engine and is valid only while the portfolio lives. An unknown
// name raises ValueError in leg_index.
const Backtest& leg_of(const PyPortfolio& self, const std::string& leg) {
  return self.engine.leg(self.engine.leg_index(leg));
}

double position(const PyPortfolio& self, std::string leg) { return leg_of(self, leg).ledger().position; }
std::vector<Trade> leg_trades(const PyPortfolio& self, std::string leg) { return stats::trades(leg_of(self, leg)); }

// Reads the ledger as the leg's last event left it. Exposure ignores direction: a position of -3
// at a price of 50 gives 150. A flat leg gives 0.0 without using the price, since zero times a NaN
// price would be NaN. "bars" is the length of the leg's own equity list, which can be shorter than
// the steps run when the leg had no bar at some of them.
py::Ref leg_stats(const PyPortfolio& self, std::string leg) {
  const Backtest& bt = leg_of(self, leg);
  const Ledger& l = bt.ledger();
  return py::DictBuilder()
      .set("position", l.position)
      .set("price", bt.price())
      .set("exposure", l.position == 0.0 ? 0.0 : std::fabs(l.position) * bt.price())
      .set("net_profit", l.net_profit)
      .set("open_profit", l.open_profit)
      .set("fees_paid", l.fees_paid)
      .set("closed_trades", static_cast<uint64_t>(l.closed_trades.size()))
      .set("open_trades", static_cast<uint64_t>(l.open_trades().size()))
      .set("rejected_orders", static_cast<uint64_t>(l.rejected.size()))
      .set("margin_calls", l.margin_calls)
      .set("bars", static_cast<uint64_t>(bt.equity_list().size()))
      .done();
}

std::vector<std::string> legs(const PyPortfolio& self) {
  std::vector<std::string> out;
  for (size_t i = 0; i < self.engine.leg_count(); ++i) out.push_back(self.engine.leg_name(i));
  return out;
}

std::optional<uint64_t> step(const PyPortfolio& self) {
  const uint64_t run = self.engine.steps_run();
  // None before the first step; after three steps it is 2. Without the test, 0 - 1 would wrap
  // around to the largest uint64_t.
  return run ? std::optional<uint64_t>(run - 1) : std::nullopt;
}

std::vector<std::string> step_legs(const PyPortfolio& self) {
  std::vector<std::string> out;
  const uint64_t run = self.engine.steps_run();
  // The same wrap-around would make legs_at index far outside its table.
  if (run == 0) return out;
  for (const uint32_t i : self.engine.legs_at(run - 1)) out.push_back(self.engine.leg_name(i));
  return out;
}

// Covers the full calendar, including steps not yet run, unlike portfolio_times, which stops at
// the steps run. The dereference relies on time_of giving a value for every time in the calendar.
std::vector<DateTime> times(const PyPortfolio& self) {
  std::vector<DateTime> out;
  out.reserve(self.engine.step_count());
  for (const int64_t t : self.engine.times()) out.push_back(*time_of(t));
  return out;
}

uint64_t margin_calls(const PyPortfolio& self) { return self.engine.margin_calls(); }

// Grouped by leg, in leg order, so the entries are not in time order across legs. bar_index comes
// from the leg's own book and is not a step of the portfolio.
std::vector<py::Ref> rejected_orders(const PyPortfolio& self) {
  std::vector<py::Ref> out;
  for (size_t i = 0; i < self.engine.leg_count(); ++i)
    for (const Rejection& r : self.engine.leg(i).ledger().rejected)
      out.push_back(py::DictBuilder()
                        .set("leg", self.engine.leg_name(i))
                        .set("id", r.order_id)
                        .set("bar_index", r.bar_index)
                        .set("reason", r.reason)
                        .done());
  return out;
}

double initial_capital(const PyPortfolio& self) { return self.engine.initial_capital(); }
bool process_orders_on_close(const PyPortfolio& self) { return self.engine.process_orders_on_close(); }
double equity(const PyPortfolio& self) { return self.engine.equity(); }
// Copies the whole list at every read; in a loop over steps, the equity property gives the latest
// entry without that cost.
std::vector<double> equity_list(const PyPortfolio& self) {
  const auto& e = self.engine.equity_list();
  return {e.begin(), e.end()};
}
double net_profit(const PyPortfolio& self) { return stats::net_profit(self.engine); }
double open_profit(const PyPortfolio& self) { return stats::open_profit(self.engine); }
double fees_paid(const PyPortfolio& self) { return stats::fees_paid(self.engine); }
// None before the first signal, and again after a signal that gave no order.
std::optional<uint64_t> last_order_id(const PyPortfolio& self) { return self.last_order_id; }

// Straight to file descriptor 1, as Backtest.display writes.
void display(const PyPortfolio& self) {
  // The text is laid out before any of it is written, for a terminal or for plain output, and to
  // the width found at this moment.
  const std::string text =
      portfolio_report_text(self.engine, report::stdout_is_terminal(), report::stdout_columns());
  // The error comes back as a return value, while PyErr_SetFromErrno reads the global errno, so it
  // is stored there first. Python then picks the matching OSError subclass, for example
  // BrokenPipeError for EPIPE.
  if (const int err = report::write_stdout(text)) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::AlreadySet{};
  }
}

// The repr, with steps run over all steps: after 3 of 10 it shows steps=3/10. Before the first
// step the equity is the initial capital.
std::string text(const PyPortfolio& self) {
  const Portfolio& p = self.engine;
  return "<Portfolio legs=" + std::to_string(p.leg_count()) + " steps=" + std::to_string(p.steps_run()) + "/" +
         std::to_string(p.step_count()) + " equity=" + format_float(p.equity()) + ">";
}

// The defaults in the signature text are repeated elsewhere: make_portfolio supplies 1000.0 and
// False through value_or, and omitted costs keep what ExecutionSettings starts with. A changed
// default has to be changed in both places.
const py::Registration reg{"tarvo_core", "Portfolio", [] {
  // Settings after the * are keyword-only. Length, iteration and repr are set as type slots, since
  // Python looks those up on the type.
  return py::ClassDef<PyPortfolio>("tarvo_core", "Portfolio")
      .ctor<&make_portfolio>("(legs, initial_capital=1000.0, process_orders_on_close=False, *, commission=0.0, "
                             "commission_fixed=0.0, commission_per_unit=0.0, commission_min=0.0, slippage=0.0, "
                             "slippage_ticks=0.0, margin=None, maintenance_margin=None, bar_path=False, "
                             "leg_settings=None)")
      .method<&on_step_close>("on_step_close($self)")
      .method<&signal>("signal($self, leg, signal)")
      .method<&cancel>("cancel($self, leg, order_id)")
      .method<&rebalance>("rebalance($self, weights)")
      .method<&signal_dict>("signal_dict($self, signals)")
      .method<&position>("position($self, leg)")
      .method<&leg_trades>("leg_trades($self, leg)")
      .method<&leg_stats>("leg_stats($self, leg)")
      .method<&display>("display($self)")
      .property<&legs>("legs")
      .property<&initial_capital>("initial_capital")
      .property<&process_orders_on_close>("process_orders_on_close")
      .property<&times>("times")
      .property<&step>("step")
      .property<&step_legs>("step_legs")
      .property<&equity>("equity")
      .property<&equity_list>("equity_list")
      .property<&net_profit>("net_profit")
      .property<&open_profit>("open_profit")
      .property<&fees_paid>("fees_paid")
      .property<&rejected_orders>("rejected_orders")
      .property<&margin_calls>("margin_calls")
      .property<&last_order_id>("last_order_id")
      .slot(Py_mp_length, reinterpret_cast<void*>(&py::len_entry<&length>))
      .slot(Py_tp_iter, reinterpret_cast<void*>(&py::iter_self_entry))
      .slot(Py_tp_iternext, reinterpret_cast<void*>(&py::unary_entry<&next_step>))
      .slot(Py_tp_repr, reinterpret_cast<void*>(&py::unary_entry<&text>))
      .unsendable("PyPortfolio")
      .unpicklable("a Portfolio is a running simulation bound to the thread that created it; pickle its "
                   "inputs (Ohlcv, Sym, signals) or the figures it produced")
      .build();
}};

}  // namespace
}  // namespace tarvo
