#include "core/orderbook.hpp"

#include <cmath>
#include <utility>

#include "core/format.hpp"

namespace tarvo {

std::string Order::debug() const {
  return "Order { id: " + std::to_string(id) + ", size: " + format_float(size) +
         ", tag: " + (tag ? "Some(" + quoted(*tag) + ")" : std::string("None")) + " }";
}

double order_size_for_equity_pct(double pct, double equity, double price, double position, const Instrument& inst) {
  const double change = pct * equity / price - position;
  if (std::isnan(inst.price_scale) && inst.min_qty > 0.0) {
    // Whole steps (shares, lots): never more than the equity buys, so toward zero.
    return std::trunc(change / inst.min_qty) * inst.min_qty;
  }
  return round_contracts(change, inst.min_qty, inst.price_scale);
}

void OrderBook::place_signal(const SignalAction& signal, Ledger& ledger, const SignalEnv& env) {
  switch (signal.kind) {
    case SignalKind::Hold:
      return;
    case SignalKind::Size:
      place(std::nullopt, signal.value, env.bar_index);
      return;
    case SignalKind::CloseAll:
      place(std::nullopt, -ledger.position, env.bar_index);
      return;
    case SignalKind::EquityPct: {
      const double pct = signal.value;
      if (!(env.equity > 0.0)) return;
      // A target repeated within 1e-5 of the last accepted one places nothing, even when price
      // and equity have moved since: the position is only re-targeted on a new share.
      if (ledger.has_equity_target) {
        if (std::isnan(pct)) {
          if (std::isnan(ledger.last_equity_pct)) return;
        } else if (std::fabs(pct - ledger.last_equity_pct) < 0.00001) {
          return;
        }
      }
      ledger.last_equity_pct = pct;
      ledger.has_equity_target = true;
      ledger.equity_target_order = Ledger::kNoOrder;
      const double change = order_size_for_equity_pct(pct, env.equity, env.price, ledger.position, env.instrument);
      if (change == 0.0) return;  // a NaN change goes on and fails (or is dropped) when processed
      ledger.equity_target_order = place(std::to_string(env.bar_index), change, env.bar_index);
      return;
    }
  }
}

uint64_t OrderBook::place(std::optional<std::string> tag, double size, uint64_t bar_index) {
  const uint64_t id = next_id_++;
  orders_.push_back(Order{std::move(tag), id, on_grid(size), bar_index});
  pending_.push_back(id);
  return id;
}

TradeEvent OrderBook::fill_event(const Order& order, const FillEnv& env) const {
  // The order's own bar, not one derived from the fill bar: an order may wait several bars (a
  // cursor moved without events, a close event not run, a bar without a price).
  return TradeEvent{order.tag, order.bar_index, env.bar_index, fill_price, std::nullopt};
}

std::optional<TradeError> OrderBook::close_trade(Trade trade, const Order& order, Ledger& ledger,
                                                 const FillEnv& env) const {
  if (auto err = trade.close(fill_event(order, env))) return err;
  const double pnl = trade.pnl;
  ledger.net_profit += pnl;
  if (pnl > 0.0) {
    ++ledger.winning_trades;
    ledger.gross_profit += pnl;
  } else {  // zero and NaN count as losing
    ++ledger.losing_trades;
    ledger.gross_loss += std::fabs(pnl);
  }
  ledger.position = on_grid(ledger.position - trade.size);
  ledger.closed_trades.push_back(std::move(trade));
  return std::nullopt;
}

std::optional<TradeError> OrderBook::process(Ledger& ledger, const FillEnv& env) {
  // Without a price to fill at, every order waits for the next processing that has one.
  while (!pending_.empty() && !std::isnan(fill_price)) {
    const Order& order = orders_[pending_.front()];
    pending_.pop_front();
    const double before = ledger.position;
    const std::optional<TradeError> err = fill(order, ledger, env);
    // Any fill but the target's own order leaves the position off the remembered target.
    if (ledger.position != before && order.id != ledger.equity_target_order) ledger.forget_equity_target();
    if (err) return err;
  }
  return mark_open_trades(ledger, env);
}

std::optional<TradeError> OrderBook::fill(const Order& order, Ledger& ledger, const FillEnv& env) const {
  auto& open = ledger.open_trades;
  // An infinite size is no more a number of contracts than NaN is: it takes NaN's path (fails,
  // or is dropped under a min_qty) instead of closing every trade and opening an infinite one.
  double remaining = std::isinf(order.size) ? kNaN : order.size;
  if (remaining != 0.0) {  // NaN takes this path too
    size_t i = 0;
    while (i < open.size()) {
      Trade& trade = open[i];
      // A NaN on either side never equals, so it counts as opposite.
      if (signum(trade.size) == signum(remaining)) {
        ++i;
        continue;
      }
      if (std::fabs(remaining) >= std::fabs(trade.size)) {
        Trade closed = std::move(trade);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        // Back on the grid, so that no float crumb is left over to open or keep a trade.
        remaining = on_grid(remaining + closed.size);
        if (auto err = close_trade(std::move(closed), order, ledger, env)) return err;
        if (remaining == 0.0) break;
        continue;  // the next trade has moved to position i
      }
      // Partial close: the open trade keeps its place and entry; a copy takes the closed part.
      const double new_size = on_grid(trade.size + remaining);
      if (auto err = trade.set_size(new_size)) return err;
      Trade part = trade;
      if (auto err = part.set_size(signum(new_size) * std::fabs(remaining))) return err;
      remaining = 0.0;
      if (auto err = close_trade(std::move(part), order, ledger, env)) return err;
      break;
    }
  }

  // What is left opens a trade. An exact zero opens nothing: a trade is documented by its sign.
  const Instrument& inst = env.instrument;
  if (remaining != 0.0 && validate_contracts(remaining, inst.min_qty)) {
    Trade trade;
    if (auto err = trade.set_size(remaining)) return err;
    trade.enter(fill_event(order, env));
    // The position is the sum of the open trades, kept on their grid (not the instrument's
    // coarser price_scale, which would let it drift away from them).
    ledger.position = on_grid(ledger.position + remaining);
    open.push_back(std::move(trade));
  }
  return std::nullopt;
}

std::optional<TradeError> mark_open_trades(Ledger& ledger, const FillEnv& env) {
  const double net_equity = env.initial_capital + ledger.net_profit;
  double sum = 0.0;
  for (Trade& trade : ledger.open_trades) {
    if (auto err = trade.mark(env.price)) return err;
    sum += trade.pnl;
  }
  if (!env.equity->empty()) env.equity->back() = net_equity + sum;
  if (!env.net_equity->empty()) env.net_equity->back() = net_equity;
  ledger.open_profit = sum;
  return std::nullopt;
}

}  // namespace tarvo
