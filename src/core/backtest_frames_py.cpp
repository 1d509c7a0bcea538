// The figures behind tarvo.stats and tarvo.trades_frame, and the series a chart draws, as plain
// dicts for the Python side to put on the bars' times. They live in the private module tarvo._ext.
#include "binding/array.hpp"
#include "binding/class.hpp"
#include "binding/gil.hpp"
#include "binding/module.hpp"
#include "core/backtest_py.hpp"
#include "core/backtest_stats.hpp"
#include "core/summary_py.hpp"

namespace tarvo {
namespace {

// Runs body(const Backtest&) on a Backtest object in place, under a shared borrow.
template <class F>
py::Ref with_backtest(py::Obj obj, F&& body) {
  // A py::Obj can hold an object of another class, so the class is checked before the pointer is
  // used as a PyBacktest. Subclasses pass too.
  py::as_argument("bt", [&] {
    if (!py::is_instance<PyBacktest>(obj.ptr))
      py::raise(PyExc_TypeError, "'" + py::type_name(obj.ptr) + "' object cannot be converted to 'Backtest'");
  });
  // The engine is handed over by reference, not copied, so the Ref that `body` returns must not
  // depend on pointers into it.
  return py::with_self<const PyBacktest&>(obj.ptr, [&](const PyBacktest& bt) { return body(bt.engine); });
}

}  // namespace

py::DictBuilder summary_dict(const stats::Summary& s) {
  py::DictBuilder d;
  d.set("first_bar", s.bars.first)
      .set("bars", s.bars.count)
      .set("initial_capital", s.initial_capital)
      .set("final_equity", s.final_equity)
      .set("net_profit", s.net_profit)
      .set("return", s.total_return)
      .set("buy_hold_return", s.buy_hold_return)
      .set("periods_per_year", s.periods_per_year)
      .set("annual_return", s.annual_return)
      .set("max_drawdown", s.drawdown.amount)
      .set("max_drawdown_fraction", s.drawdown.fraction)
      .set("max_drawdown_duration", s.drawdown.duration)
      .set("exposure", s.exposure)
      .set("trades", s.trades)
      .set("win_rate", s.win_rate)
      .set("best_trade", s.best_trade)
      .set("worst_trade", s.worst_trade)
      .set("avg_trade_duration", s.avg_trade_duration)
      .set("profit_factor", s.profit_factor)
      .set("sharpe", s.sharpe)
      .set("sortino", s.sortino)
      .set("sharpe_annual", s.sharpe_annual)
      .set("sortino_annual", s.sortino_annual)
      .set("calmar", s.calmar);
  return d;
}

py::DictBuilder& trade_columns(py::DictBuilder& d, const stats::TradeTable& t) {
  return d.set("entry_bar", t.entry_bar)
      .set("exit_bar", t.exit_bar)
      .set("entry_price", t.entry_price)
      .set("exit_price", t.exit_price)
      .set("size", t.size)
      .set("direction", t.direction)
      .set("pnl", t.pnl)
      .set("fees", t.fees)
      .set("return", t.trade_return);
}

namespace {

bool has_costs(const Backtest& engine) {
  const Costs& costs = engine.book().settings().costs;
  return costs.charges() || costs.slips();
}

py::Ref backtest_summary(py::Obj bt, std::optional<double> periods_per_year) {
  return with_backtest(bt, [&](const Backtest& engine) {
    // Walks the equity series and the trades: without the interpreter lock, like the other statistics.
    const stats::Summary s = py::without_gil([&] { return stats::summary(engine, periods_per_year); });
    return summary_dict(s)
        // What the run was told to charge and check: the figures of costs and margin are shown
        // only for runs that have them.
        .set("fees_paid", engine.ledger().fees_paid)
        .set("has_costs", has_costs(engine))
        .set("has_margin", engine.book().settings().checks_margin() || engine.book().settings().calls_margin())
        .set("rejected_orders", static_cast<uint64_t>(engine.ledger().rejected.size()))
        .set("margin_calls", engine.ledger().margin_calls)
        .done();
  });
}

py::Ref backtest_trades(py::Obj bt) {
  return with_backtest(bt, [](const Backtest& engine) {
    const stats::TradeTable t = stats::trade_table(engine);
    py::DictBuilder d;
    return trade_columns(d, t).set("has_costs", has_costs(engine)).done();
  });
}

// The run's equity and the position held at each bar's close, as float64 Buffers from `first_bar` on.
py::Ref backtest_series(py::Obj bt) {
  return with_backtest(bt, [](const Backtest& engine) {
    const stats::RunBars run = stats::run_bars(engine);
    BigVector<double> held = py::without_gil([&] { return stats::positions(engine); });
    const auto& equity = engine.equity_list();
    return py::DictBuilder()
        .set("first_bar", run.first)
        .set("equity", py::array::make_buffer(BigVector<double>(equity.begin(), equity.end())))
        .set("position", py::array::make_buffer(std::move(held)))
        .done();
  });
}

const py::Registration summary_fn{"tarvo._ext", "backtest_summary", [] {
  return py::function<&backtest_summary>("tarvo._ext", "backtest_summary(bt, periods_per_year=None)");
}};
const py::Registration trades_fn{"tarvo._ext", "backtest_trades", [] {
  return py::function<&backtest_trades>("tarvo._ext", "backtest_trades(bt)");
}};
const py::Registration series_fn{"tarvo._ext", "backtest_series", [] {
  return py::function<&backtest_series>("tarvo._ext", "backtest_series(bt)");
}};

}  // namespace
}  // namespace tarvo
