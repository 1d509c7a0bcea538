// The figures behind tarvo.stats, tarvo.trades_frame, tarvo.equity_series and
// tarvo.positions_frame for a Portfolio, as plain dicts in the form the Backtest ones take (with
// the legs added), for the Python side to put on the calendar's times. In tarvo._ext.
#include "binding/array.hpp"
#include "binding/class.hpp"
#include "binding/gil.hpp"
#include "binding/module.hpp"
#include "core/portfolio_py.hpp"
#include "core/portfolio_stats.hpp"
#include "core/summary_py.hpp"

namespace tarvo {
namespace {

template <class F>
py::Ref with_portfolio(py::Obj obj, F&& body) {
  py::as_argument("pf", [&] {
    if (!py::is_instance<PyPortfolio>(obj.ptr))
      py::raise(PyExc_TypeError, "'" + py::type_name(obj.ptr) + "' object cannot be converted to 'Portfolio'");
  });
  return py::with_self<const PyPortfolio&>(obj.ptr, [&](const PyPortfolio& pf) { return body(pf.engine); });
}

bool has_costs(const Portfolio& pf) {
  for (size_t i = 0; i < pf.leg_count(); ++i) {
    const Costs& c = pf.leg(i).book().settings().costs;
    if (c.charges() || c.slips()) return true;
  }
  return false;
}

bool has_margin(const Portfolio& pf) {
  if (pf.calls_margin()) return true;
  for (size_t i = 0; i < pf.leg_count(); ++i) {
    const ExecutionSettings& s = pf.leg(i).book().settings();
    if (s.checks_margin() || s.calls_margin()) return true;
  }
  return false;
}

std::vector<std::string> leg_names(const Portfolio& pf) {
  std::vector<std::string> out;
  for (size_t i = 0; i < pf.leg_count(); ++i) out.push_back(pf.leg_name(i));
  return out;
}

py::Ref portfolio_summary(py::Obj pf, std::optional<double> periods_per_year) {
  return with_portfolio(pf, [&](const Portfolio& p) {
    const stats::Summary s = py::without_gil([&] { return stats::summary(p, periods_per_year); });
    uint64_t rejected = 0;
    for (size_t i = 0; i < p.leg_count(); ++i) rejected += p.leg(i).ledger().rejected.size();
    return summary_dict(s)
        .set("fees_paid", stats::fees_paid(p))
        .set("has_costs", has_costs(p))
        .set("has_margin", has_margin(p))
        .set("rejected_orders", rejected)
        .set("margin_calls", p.margin_calls())
        .done();
  });
}

py::Ref portfolio_trades(py::Obj pf) {
  return with_portfolio(pf, [](const Portfolio& p) {
    const stats::PortfolioTrades pt = stats::trade_table(p);
    const stats::TradeTable& t = pt.table;
    const std::vector<std::string> names = leg_names(p);
    std::vector<std::string> leg;
    leg.reserve(pt.leg.size());
    for (const uint32_t i : pt.leg) leg.push_back(names[i]);
    py::DictBuilder d;
    d.set("leg", leg);
    return trade_columns(d, t).set("has_costs", has_costs(p)).done();
  });
}

// The calendar's open times (microseconds) of the steps run, the equity, and per leg at each
// step's close the position held, the leg's profit and its position's value, as (steps, legs)
// matrices.
py::Ref portfolio_series(py::Obj pf) {
  return with_portfolio(pf, [](const Portfolio& p) {
    const uint64_t run = p.steps_run();
    BigVector<double> held = py::without_gil([&] { return stats::positions(p); });
    stats::LegSeries legs = py::without_gil([&] { return stats::leg_series(p); });
    const auto& equity = p.equity_list();
    return py::DictBuilder()
        .set("legs", leg_names(p))
        .set("times", py::array::make_buffer(BigVector<int64_t>(p.times().begin(), p.times().begin() + run)))
        .set("equity", py::array::make_buffer(BigVector<double>(equity.begin(), equity.end())))
        .set("positions", py::array::make_matrix_buffer(std::move(held), p.leg_count()))
        .set("profits", py::array::make_matrix_buffer(std::move(legs.profit), p.leg_count()))
        .set("values", py::array::make_matrix_buffer(std::move(legs.value), p.leg_count()))
        .done();
  });
}

// For each leg (in leg order), the steps from the next one on at which it has a bar.
py::Ref portfolio_leg_steps(py::Obj pf) {
  return with_portfolio(pf, [](const Portfolio& p) {
    std::vector<BigVector<int64_t>> steps(p.leg_count());
    for (uint64_t s = p.steps_run(); s < p.step_count(); ++s)
      for (const uint32_t i : p.legs_at(s)) steps[i].push_back(static_cast<int64_t>(s));
    py::Ref out = py::Ref::check(PyList_New(0));
    for (auto& leg : steps)
      if (PyList_Append(out.get(), py::array::make_buffer(std::move(leg)).get()) < 0) throw py::AlreadySet{};
    return out;
  });
}

// The calendar's open times (microseconds) of the steps run.
py::Ref portfolio_times(py::Obj pf) {
  return with_portfolio(pf, [](const Portfolio& p) {
    return py::array::make_buffer(BigVector<int64_t>(p.times().begin(), p.times().begin() + p.steps_run()));
  });
}

const py::Registration summary_fn{"tarvo._ext", "portfolio_summary", [] {
  return py::function<&portfolio_summary>("tarvo._ext", "portfolio_summary(pf, periods_per_year=None)");
}};
const py::Registration trades_fn{"tarvo._ext", "portfolio_trades", [] {
  return py::function<&portfolio_trades>("tarvo._ext", "portfolio_trades(pf)");
}};
const py::Registration times_fn{"tarvo._ext", "portfolio_times", [] {
  return py::function<&portfolio_times>("tarvo._ext", "portfolio_times(pf)");
}};
const py::Registration series_fn{"tarvo._ext", "portfolio_series", [] {
  return py::function<&portfolio_series>("tarvo._ext", "portfolio_series(pf)");
}};
const py::Registration leg_steps_fn{"tarvo._ext", "portfolio_leg_steps", [] {
  return py::function<&portfolio_leg_steps>("tarvo._ext", "portfolio_leg_steps(pf)");
}};

}  // namespace
}  // namespace tarvo
