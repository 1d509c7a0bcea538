/*
 * Turns a finished or running backtest into script text in two stages. The trade list is rendered
 * first, under a read guard on the cursor, with each order's bar index looked up in the store and
 * turned into an open time. The header, cost settings and replay loop are then written around it,
 * and an empty list changes the shape of that loop. Costs go into the strategy's settings where
 * they fit, and otherwise into a comment line, so that none is dropped silently.
 */
#include "core/pine.hpp"

#include <chrono>
#include <cmath>
#include <vector>

#include "core/backtest_stats.hpp"
#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/report/number_forms.hpp"

#ifndef TARVO_HOMEPAGE
#error "TARVO_HOMEPAGE comes from [project.urls] in pyproject.toml, through CMake"
#endif

namespace tarvo {

namespace {

// The open time in epoch milliseconds of the bar an event's order was given on, or "na".
std::string order_time_ms(const std::optional<TradeEvent>& event, const OhlcvReader& store) {
  // A trade without an exit event gets "na", which matches no bar's time, so the script places no
  // closing order for it.
  if (!event) return "na";
  const uint64_t index = event->order_bar_index;
  const std::optional<OhlcvBar> bar = store.get(index);
  if (!bar) throw_missing_bar(index, store.len());
  if (!bar->open_time) throw ValueError("bar " + std::to_string(index) + " has no open time");
  return std::to_string(to_millis(*bar->open_time));
}

// The run's costs as the strategy's own settings, where the platform has one for them: one kind of
// commission, and slippage in whole ticks. Anything else is named in a comment instead.
struct PineCosts {
  // The leading comma lets this follow the last fixed argument of the strategy(...) call directly.
  std::string settings;  // ", commission_type = ..., slippage = ..." or empty
  std::string comment;   // a line, or empty
};

PineCosts pine_costs(const Costs& c) {
  PineCosts out;
  std::vector<std::string> unmatched;
  // Each comparison adds 0 or 1: a rate of 0.001 with a fixed fee of 1 gives 2, and both then go
  // to the comment.
  const int kinds = (c.commission != 0.0) + (c.commission_fixed != 0.0) + (c.commission_per_unit != 0.0);
  // A minimum commission has no setting here, so it sends even a single kind to the comment.
  if (kinds == 1 && c.commission_min == 0.0) {
    // The rate is a fraction of value and the setting a percentage: 0.001 is written as 0.1.
    if (c.commission != 0.0)
      out.settings += ", commission_type = strategy.commission.percent, commission_value = " + format_shortest(100.0 * c.commission);
    else if (c.commission_fixed != 0.0)
      out.settings += ", commission_type = strategy.commission.cash_per_order, commission_value = " + format_shortest(c.commission_fixed);
    else
      out.settings += ", commission_type = strategy.commission.cash_per_contract, commission_value = " + format_shortest(c.commission_per_unit);
  } else if (c.charges()) {
    unmatched.push_back("commission " + format_shortest(c.commission) + " of value + " + format_shortest(c.commission_fixed) +
                        " per fill + " + format_shortest(c.commission_per_unit) + " per unit, at least " +
                        format_shortest(c.commission_min));
  }
  // 2.0 ticks pass, while 1.5 differs from its floor of 1. A price-proportional part also rules
  // the setting out, and the ticks are then named in the comment with it.
  if (c.slippage_ticks != 0.0 && c.slippage_ticks == std::floor(c.slippage_ticks) && c.slippage == 0.0) {
    out.settings += ", slippage = " + format_shortest(c.slippage_ticks);
  } else if (c.slips()) {
    unmatched.push_back("slippage " + format_shortest(c.slippage) + " of price + " + format_shortest(c.slippage_ticks) + " ticks");
  }
  if (!unmatched.empty()) {
    out.comment = "// Costs of the backtest that the strategy settings cannot express:";
    for (const auto& u : unmatched) out.comment += " " + u + ";";
    out.comment += "\n";
  }
  return out;
}

}  // namespace

std::string pine_script(const Backtest& bt, const DateTime& generated_at) {
  std::string items;
  {
    // The guard is taken before the store is used and held until the last trade is rendered; the
    // text after this block reads no bars.
    CursorState& cursor = bt.cursor().state();
    CursorRead guard(cursor);
    const OhlcvReader& store = *cursor.store;
    const std::vector<Trade> trades = stats::trades(bt);
    for (size_t i = 0; i < trades.size(); ++i) {
      const Trade& t = trades[i];
      if (i > 0) items += ',';
      // The size keeps its sign, from which the script takes the direction: -2 enters short with
      // quantity 2 and exits long with 2.
      items += "Trade.new(id=\"" + forms::count(i) + "\", entry_open_time_ms=" + order_time_ms(t.entry, store) +
               ", exit_open_time_ms=" + order_time_ms(t.exit, store) + ", size=" + format_shortest(t.size) + ")";
    }
  }

  const PineCosts costs = pine_costs(bt.book().settings().costs);
  std::string s;
  s += "//@version=5\n";
  s += "strategy(\"Strategy export\", overlay=true, initial_capital=" + format_shortest(bt.initial_capital()) +
       ", default_qty_type = strategy.percent_of_equity, default_qty_value = 100" + costs.settings + ")\n";
  s += "// Generated at " + iso8601(generated_at) + "\n";
  s += "// by " TARVO_HOMEPAGE " - The technical analysis framework\n";
  s += costs.comment;
  s += "\n";
  s += "\n";
  s += "type Trade\n";
  s += "    string id\n";
  s += "    int entry_open_time_ms\n";
  s += "    int exit_open_time_ms\n";
  s += "    float size\n";
  s += "        \n";
  // A loop from 0 to -1 counts down on the platform and reads an empty array, so an export
  // without trades declares an empty array and guards the loop; with trades the text is unchanged.
  const bool empty = items.empty();
  // Without trades the whole loop moves four spaces right, to form the body of the `if`.
  const std::string pad = empty ? "    " : "";
  s += empty ? "trades = array.new<Trade>()\n" : "trades = array.from<Trade>(" + items + ")\n";
  s += "open_time_ms = time\n";
  s += "\n";
  if (empty) s += "if array.size(trades) > 0\n";
  s += pad + "for i = 0 to array.size(trades) - 1\n";
  // The exit is an opposite order of the same quantity, so it offsets this trade's size and not
  // the whole position.
  for (const char* line : {"    item = array.get(trades, i)", "    qty = math.abs(item.size)", "",
                           "    if item.entry_open_time_ms == open_time_ms",
                           "        _dir = item.size > 0 ? strategy.long : strategy.short",
                           "        strategy.order(id=item.id, direction=_dir, qty=qty)", "",
                           "    if item.exit_open_time_ms == open_time_ms",
                           "        _dir = item.size > 0 ? strategy.short : strategy.long",
                           "        strategy.order(id=item.id, direction=_dir, qty=qty)"}) {
    s += (*line ? pad : std::string()) + line + "\n";
  }
  s += "    ";
  return s;
}

DateTime utc_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Flooring keeps the nanoseconds within 0 to 999'999'999 even before 1970: -1 ns becomes second
  // -1 and nanosecond 999'999'999.
  return DateTime{floor_div(ns, 1'000'000'000), static_cast<uint32_t>(floor_mod(ns, 1'000'000'000))};
}

}  // namespace tarvo
