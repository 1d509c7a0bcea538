#include "core/orderbook.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/format.hpp"

namespace tarvo {

std::string Order::debug() const {
  return "Order { id: " + std::to_string(id) + ", size: " + format_float(size) +
         ", tag: " + (tag ? "Some(" + quoted(*tag) + ")" : std::string("None")) + " }";
}

double round_order_size(double change, const Instrument& inst) {
  if (std::isnan(inst.price_scale) && inst.min_qty > 0.0) {
    // Whole steps (shares, lots): never more than the equity buys, so toward zero.
    return std::trunc(change / inst.min_qty) * inst.min_qty;
  }
  return round_contracts(change, inst.min_qty, inst.price_scale);
}

double order_size_for_equity_pct(double pct, double equity, double price, double position, const Instrument& inst) {
  return round_order_size(pct * equity / price - position, inst);
}

std::optional<uint64_t> OrderBook::place_signal(const SignalAction& signal, const OrderSpec* spec, Ledger& ledger,
                                                const SignalEnv& env) {
  switch (signal.kind) {
    case SignalKind::Hold:
      return std::nullopt;
    case SignalKind::Size:
      return place(std::nullopt, signal.value, env.bar_index, spec);
    case SignalKind::CloseAll:
      return place(std::nullopt, -ledger.position, env.bar_index);
    case SignalKind::EquityPct: {
      const double pct = signal.value;
      if (!(env.equity > 0.0)) return std::nullopt;
      // A target repeated within 1e-5 of the last accepted one places nothing, even when price
      // and equity have moved since: the position is only re-targeted on a new share.
      if (ledger.has_equity_target) {
        if (std::isnan(pct)) {
          if (std::isnan(ledger.last_equity_pct)) return std::nullopt;
        } else if (std::fabs(pct - ledger.last_equity_pct) < 0.00001) {
          return std::nullopt;
        }
      }
      ledger.last_equity_pct = pct;
      ledger.has_equity_target = true;
      ledger.equity_target_order = Ledger::kNoOrder;
      const double change = order_size_for_equity_pct(pct, env.equity, env.price, ledger.position, env.instrument);
      if (change == 0.0) return std::nullopt;  // a NaN change goes on and fails (or is dropped) when processed
      ledger.equity_target_order = place(std::to_string(env.bar_index), change, env.bar_index, spec);
      return ledger.equity_target_order;
    }
    case SignalKind::Cash: {
      const double change = round_order_size(signal.value / env.price, env.instrument);
      if (change == 0.0) return std::nullopt;
      return place(std::nullopt, change, env.bar_index, spec);
    }
    case SignalKind::Risk: {
      if (!(env.equity > 0.0) || !spec) return std::nullopt;
      const double change = round_order_size(signal.value * env.equity / spec->risk_distance, env.instrument);
      if (change == 0.0) return std::nullopt;
      return place(std::nullopt, change, env.bar_index, spec);
    }
    case SignalKind::Cancel:
      cancel(static_cast<uint64_t>(signal.value), ledger);
      return std::nullopt;
  }
  return std::nullopt;
}

uint64_t OrderBook::place(std::optional<std::string> tag, double size, uint64_t bar_index, const OrderSpec* spec) {
  const uint64_t id = next_id_++;
  uint32_t spec_ref = 0;
  if (spec && !spec->plain()) {
    specs_.push_back(*spec);
    spec_ref = static_cast<uint32_t>(specs_.size());
    conditions_ = true;
  }
  orders_.push_back(Order{std::move(tag), id, on_grid(size), bar_index, spec_ref});
  if (spec_ref && spec->type != OrderType::Market) conditional_.push_back(id);
  else pending_.push_back(id);
  return id;
}

bool OrderBook::cancel(uint64_t id, Ledger& ledger) {
  bool found = false;
  if (auto it = std::find(pending_.begin(), pending_.end(), id); it != pending_.end()) {
    pending_.erase(it);
    found = true;
  } else if (auto jt = std::find(conditional_.begin(), conditional_.end(), id); jt != conditional_.end()) {
    conditional_.erase(jt);
    found = true;
  }
  // A target whose order never fills was never reached: the next Long may try again.
  if (found && id == ledger.equity_target_order) ledger.forget_equity_target();
  return found;
}

void OrderBook::reserve_orders(size_t count) { reserve_more(orders_, count); }

std::vector<PendingOrder> OrderBook::pending_orders() const {
  std::vector<PendingOrder> out;
  out.reserve(pending_count());
  for_each_pending([&](const PendingOrder& p) { out.push_back(p); });
  return out;
}

namespace {

TradeEvent fill_event(const std::optional<std::string>& tag, uint64_t order_bar, double price, const FillEnv& env) {
  // The order's own bar, not one derived from the fill bar: an order may wait several bars (a
  // cursor moved without events, a close event not run, a bar without a price).
  return TradeEvent{price, order_bar, env.bar_index, tag, std::nullopt};
}

// Limit fills: a buy when the low reaches the limit, at the open when it gapped below it.
double limit_fill(double limit, bool buy, const BarRange& b) {
  if (buy) return b.low <= limit ? std::fmin(b.open, limit) : kNaN;
  return b.high >= limit ? std::fmax(b.open, limit) : kNaN;
}

double stop_fill(double stop, bool buy, const BarRange& b) {
  if (buy) return b.high >= stop ? std::fmax(b.open, stop) : kNaN;
  return b.low <= stop ? std::fmin(b.open, stop) : kNaN;
}

// What a fill does before it is carried out: how much it closes, and the open trades' value at
// the fill price (for the margin of what it opens).
struct FillPlan {
  double closed = 0.0;      // contracts of opposite trades it closes
  double open_value = 0.0;  // marked pnl of every open trade at the price, fees deducted
  double open_size = 0.0;   // summed |size| of the open trades
};

}  // namespace

std::optional<TradeError> OrderBook::close_trade(Trade&& trade, const std::optional<std::string>& tag,
                                                 uint64_t order_bar, double price, Ledger& ledger,
                                                 const FillEnv& env) const {
  // Closed where it is kept: the trade moves once, into the closed list.
  if (!trade.is_active()) return TradeError{TradeError::Kind::NotActive};
  Trade& closed = ledger.closed_trades.emplace_back(std::move(trade));
  (void)closed.close(fill_event(tag, order_bar, price, env));  // an active trade closes
  const double pnl = closed.pnl;
  ledger.net_profit += pnl;
  if (pnl > 0.0) {
    ++ledger.winning_trades;
    ledger.gross_profit += pnl;
  } else {  // zero and NaN count as losing
    ++ledger.losing_trades;
    ledger.gross_loss += std::fabs(pnl);
  }
  ledger.position = on_grid(ledger.position - closed.size);
  return std::nullopt;
}

std::optional<TradeError> OrderBook::process(Ledger& ledger, const FillEnv& env) {
  // Most bars of a run fill nothing: they only mark.
  if (idle()) return mark_open_trades(ledger, env);
  if (!pending_.empty())
    if (auto err = process_market(ledger, env)) return err;
  if (conditions_) {
    if (!conditional_.empty())
      if (auto err = process_conditional(ledger, env)) return err;
    if (!ledger.open_trades().empty())
      if (auto err = process_protection(ledger, env)) return err;
  }
  if (auto err = mark_open_trades(ledger, env)) return err;
  return settings_.calls_margin() ? margin_call(ledger, env) : std::nullopt;
}

std::optional<TradeError> OrderBook::process_market(Ledger& ledger, const FillEnv& env) {
  // Without a price to fill at, every order waits for the next processing that has one.
  while (!pending_.empty() && !std::isnan(fill_price)) {
    const Order& order = orders_[pending_.front()];
    pending_.pop_front();
    const double price = costs_ ? settings_.costs.slipped(fill_price, order.size > 0.0, env.instrument.min_tick)
                                : fill_price;
    const double before = ledger.position;
    const double ref = env.fills_on_close ? kNaN : fill_price;
    const std::optional<TradeError> err = fill(order, order.size, price, ref, ledger, env);
    // Any fill but the target's own order leaves the position off the remembered target.
    if (ledger.position != before && order.id != ledger.equity_target_order) ledger.forget_equity_target();
    if (err) return err;
  }
  return std::nullopt;
}

double OrderBook::reached(OrderSpec& spec, bool buy, const BarRange& b) const {
  switch (spec.type) {
    case OrderType::Market:
      return kNaN;  // never queued here
    case OrderType::Limit:
      return limit_fill(spec.limit, buy, b);
    case OrderType::Stop:
      return stop_fill(spec.stop, buy, b);
    case OrderType::StopLimit: {
      if (spec.triggered) return limit_fill(spec.limit, buy, b);
      if (std::isnan(stop_fill(spec.stop, buy, b))) return kNaN;
      spec.triggered = true;
      // Reached at the open, every price of the bar comes after the stop; reached inside the bar,
      // only a limit at or beyond the stop is known to be reachable after it.
      const bool at_open = buy ? b.open >= spec.stop : b.open <= spec.stop;
      if (at_open) return limit_fill(spec.limit, buy, b);
      const bool marketable = buy ? spec.limit >= spec.stop : spec.limit <= spec.stop;
      return marketable ? spec.stop : kNaN;
    }
  }
  return kNaN;
}

std::optional<TradeError> OrderBook::process_conditional(Ledger& ledger, const FillEnv& env) {
  const BarRange& bar = env.range;
  size_t kept = 0;
  for (size_t k = 0; k < conditional_.size(); ++k) {
    const uint64_t id = conditional_[k];
    const Order& order = orders_[id];
    OrderSpec& spec = specs_[order.spec - 1];
    if (spec.expiry != 0 && env.bar_index > order.bar_index + spec.expiry) continue;  // expired
    // An order given on a bar is judged from the next bar on.
    const double size = spec.close_position ? -ledger.position : order.size;
    double price = kNaN;
    const bool buy = size > 0.0;
    if (order.bar_index < env.bar_index && bar.valid() && size != 0.0) price = reached(spec, buy, bar);
    if (std::isnan(price)) {
      conditional_[kept++] = id;
      continue;
    }
    const double ref = price;
    if (costs_) {
      price = settings_.costs.slipped(price, buy, env.instrument.min_tick);
      if (spec.type != OrderType::Stop) price = buy ? std::fmin(price, spec.limit) : std::fmax(price, spec.limit);
    }
    const double before = ledger.position;
    const std::optional<TradeError> err = fill(order, size, price, ref, ledger, env);
    if (ledger.position != before && order.id != ledger.equity_target_order) ledger.forget_equity_target();
    if (err) {
      // The failing order is gone; those after it wait as they were.
      conditional_.erase(conditional_.begin() + static_cast<std::ptrdiff_t>(kept),
                         conditional_.begin() + static_cast<std::ptrdiff_t>(k + 1));
      return err;
    }
  }
  conditional_.resize(kept);
  return std::nullopt;
}

void OrderBook::protect(Trade& trade, const Bracket& b, double ref) const {
  const double e = trade.entry->price;
  Protection& p = trade.protection;
  p.entry_ref = ref;
  if (trade.size > 0.0) {
    p.stop_loss = !std::isnan(b.stop_loss)       ? b.stop_loss
                  : !std::isnan(b.stop_loss_pct) ? e * (1.0 - b.stop_loss_pct)
                                                 : e - b.stop_loss_dist;
    p.take_profit = !std::isnan(b.take_profit) ? b.take_profit : e * (1.0 + b.take_profit_pct);
    p.trail_level = !std::isnan(b.trail) ? e - b.trail : e * (1.0 - b.trail_pct);
  } else {
    p.stop_loss = !std::isnan(b.stop_loss)       ? b.stop_loss
                  : !std::isnan(b.stop_loss_pct) ? e * (1.0 + b.stop_loss_pct)
                                                 : e + b.stop_loss_dist;
    p.take_profit = !std::isnan(b.take_profit) ? b.take_profit : e * (1.0 - b.take_profit_pct);
    p.trail_level = !std::isnan(b.trail) ? e + b.trail : e * (1.0 + b.trail_pct);
  }
  p.trail = b.trail;
  p.trail_pct = b.trail_pct;
}

std::optional<TradeError> OrderBook::exit_trade(size_t i, const char* tag, double price, double limit,
                                                Ledger& ledger, const FillEnv& env) {
  auto& open = ledger.change_open_trades();
  Trade& trade = open[i];
  const bool buy = trade.size < 0.0;  // closing a short buys
  if (costs_) {
    price = settings_.costs.slipped(price, buy, env.instrument.min_tick);
    price = buy ? std::fmin(price, limit) : std::fmax(price, limit);  // a NaN limit clamps nothing
  }
  const double fee = settings_.costs.fee(trade.size, price);
  if (fee != 0.0) {
    trade.fees += fee;
    ledger.fees_paid += fee;
  }
  const uint64_t order_bar = trade.entry->fill_bar_index;  // the bracket was placed with the entry
  auto err = close_trade(std::move(trade), std::string(tag), order_bar, price, ledger, env);
  open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
  return err;
}

std::optional<TradeError> OrderBook::process_protection(Ledger& ledger, const FillEnv& env) {
  const BarRange& b = env.range;
  if (!b.valid()) return std::nullopt;
  auto& open = ledger.change_open_trades();
  size_t i = 0;
  while (i < open.size()) {
    const Protection& p = open[i].protection;
    if (!p.any()) {
      ++i;
      continue;
    }
    const bool is_long = open[i].size > 0.0;
    // On its entry bar a trade meets only what came after its entry: from its fill's level on,
    // and nothing at all after a fill at the close.
    const bool entry_bar = open[i].entry->fill_bar_index == env.bar_index;
    if (entry_bar && std::isnan(p.entry_ref)) {
      ++i;
      continue;
    }
    const double start = entry_bar ? p.entry_ref : b.open;
    // The tighter of the stop-loss and the trailing stop is the stop (fmax/fmin skip a NaN).
    const double stop = is_long ? std::fmax(p.stop_loss, p.trail_level) : std::fmin(p.stop_loss, p.trail_level);
    const bool trailing = !std::isnan(p.trail_level) &&
                          (std::isnan(p.stop_loss) || (is_long ? p.trail_level > p.stop_loss : p.trail_level < p.stop_loss));
    const double tp = p.take_profit;
    const bool stop_hit = is_long ? b.low <= stop : b.high >= stop;  // false for a NaN level
    const bool tp_hit = is_long ? b.high >= tp : b.low <= tp;
    if (!stop_hit && !tp_hit) {
      ++i;
      continue;
    }
    bool take = tp_hit && !stop_hit;
    if (tp_hit && stop_hit) {
      // A level crossed at the open is met first (the stop, should both be); otherwise the stop,
      // unless the bar's path says: open, low, high, close on a rising bar, open, high, low,
      // close on a falling one.
      const bool tp_at_open = is_long ? start >= tp : start <= tp;
      const bool stop_at_open = is_long ? start <= stop : start >= stop;
      if (stop_at_open) take = false;
      else if (tp_at_open) take = true;
      else if (settings_.bar_path) take = is_long ? b.close < b.open : b.close >= b.open;
    }
    const char* tag = take ? "take profit" : trailing ? "trailing stop" : "stop loss";
    const double price = take ? (is_long ? std::fmax(start, tp) : std::fmin(start, tp))
                              : (is_long ? std::fmin(start, stop) : std::fmax(start, stop));
    const double before = ledger.position;
    const std::optional<TradeError> err = exit_trade(i, tag, price, take ? tp : kNaN, ledger, env);
    if (ledger.position != before) ledger.forget_equity_target();
    if (err) return err;
  }
  // Trailing stops follow the best price of the bar, after the bar has been judged by the old level.
  // On its entry bar only a trade entered at the open has seen the whole bar: after a fill inside
  // the bar or at its close, the best price may have come before the fill.
  for (Trade& trade : open) {
    Protection& p = trade.protection;
    if (std::isnan(p.trail_level)) continue;
    if (trade.entry->fill_bar_index == env.bar_index && !(p.entry_ref == b.open)) continue;
    if (trade.size > 0.0) {
      const double level = !std::isnan(p.trail) ? b.high - p.trail : b.high * (1.0 - p.trail_pct);
      p.trail_level = std::fmax(p.trail_level, level);
    } else {
      const double level = !std::isnan(p.trail) ? b.low + p.trail : b.low * (1.0 + p.trail_pct);
      p.trail_level = std::fmin(p.trail_level, level);
    }
  }
  return std::nullopt;
}

std::optional<OrderBook::WatchedLevels> OrderBook::watched_levels(const Ledger& ledger, uint64_t bar_index) const {
  if (!pending_.empty() || !conditional_.empty() || settings_.calls_margin()) return std::nullopt;
  WatchedLevels levels;
  if (!conditions_) return levels;
  // process_protection's test, level by level: a long's stop-loss and a short's take-profit are
  // reached from above (low <= level), the others from below; fmax/fmin skip a NaN level.
  for (const Trade& t : ledger.open_trades()) {
    const Protection& p = t.protection;
    if (!p.any()) continue;
    if (!std::isnan(p.trail_level) || t.entry->fill_bar_index >= bar_index) return std::nullopt;
    const bool is_long = t.size > 0.0;
    levels.below = std::fmax(levels.below, is_long ? p.stop_loss : p.take_profit);
    levels.above = std::fmin(levels.above, is_long ? p.take_profit : p.stop_loss);
  }
  return levels;
}

std::optional<TradeError> OrderBook::margin_call(Ledger& ledger, const FillEnv& env) {
  const auto& open = ledger.open_trades();
  if (!settings_.calls_margin() || open.empty()) return std::nullopt;
  double contracts = 0.0;
  for (const Trade& t : open) contracts += std::fabs(t.size);
  const double equity = env.initial_capital + ledger.net_profit + ledger.open_profit;
  if (!(equity < settings_.maintenance_margin * contracts * env.price)) return std::nullopt;
  return liquidate(ledger, env);
}

std::optional<TradeError> OrderBook::liquidate(Ledger& ledger, const FillEnv& env) {
  auto& open = ledger.change_open_trades();
  if (open.empty()) return std::nullopt;
  double contracts = 0.0;
  for (const Trade& t : open) contracts += std::fabs(t.size);
  ++ledger.margin_calls;
  // One fill at the bar's price closes everything; its fee is shared by quantity.
  const bool buy = ledger.position < 0.0;
  const double price = costs_ ? settings_.costs.slipped(env.price, buy, env.instrument.min_tick) : env.price;
  const double fee = settings_.costs.fee(contracts, price);
  ledger.fees_paid += fee;
  const std::optional<std::string> tag = std::string("margin call");
  std::vector<Trade> closing = std::move(open);
  open.clear();
  for (Trade& trade : closing) {
    if (fee != 0.0) trade.fees += fee * (std::fabs(trade.size) / contracts);
    if (auto err = close_trade(std::move(trade), tag, env.bar_index, price, ledger, env)) return err;
  }
  ledger.forget_equity_target();
  return mark_open_trades(ledger, env);
}

std::optional<TradeError> OrderBook::fill(const Order& order, double size, double price, double ref,
                                          Ledger& ledger, const FillEnv& env) {
  auto& open = ledger.change_open_trades();
  const Instrument& inst = env.instrument;
  // An infinite size is no more a number of contracts than NaN is: it takes NaN's path (fails,
  // or is dropped under a min_qty) instead of closing every trade and opening an infinite one.
  double remaining = std::isinf(size) ? kNaN : size;

  // With fees or a margin, the fill is planned before it is carried out: its fee is one per fill,
  // shared by what it closes and opens, and what it may open depends on the whole fill.
  double fee = 0.0, executed = 0.0;
  bool may_open = true;
  if ((settings_.costs.charges() || settings_.checks_margin()) && std::isfinite(remaining) && remaining != 0.0) {
    FillPlan plan;
    double rem = remaining;
    for (const Trade& t : open) {
      plan.open_value += (price - t.entry->price) * t.size - t.fees;
      plan.open_size += std::fabs(t.size);
      if (rem == 0.0 || signum(t.size) == signum(rem)) continue;
      if (std::fabs(rem) >= std::fabs(t.size)) {
        plan.closed += std::fabs(t.size);
        rem = on_grid(rem + t.size);
      } else {
        plan.closed += std::fabs(rem);
        rem = 0.0;
      }
    }
    const bool opens = rem != 0.0 && validate_contracts(rem, inst.min_qty);
    executed = plan.closed + (opens ? std::fabs(rem) : 0.0);
    fee = settings_.costs.fee(executed, price);
    if (opens && settings_.checks_margin()) {
      const double m = settings_.margin;
      double free = env.initial_capital + ledger.net_profit + plan.open_value - fee -
                    m * (plan.open_size - plan.closed) * price;
      if (env.account) free += env.account->other_pnl - m * env.account->other_exposure;
      if (m * std::fabs(rem) * price > free) {
        may_open = false;
        ledger.rejected.push_back(Rejection{order.id, env.bar_index, "insufficient margin"});
        executed = plan.closed;
        fee = settings_.costs.fee(executed, price);
      }
    }
    ledger.fees_paid += fee;
  }
  // The share of the fill's fee that `qty` contracts of it carry.
  auto fee_share = [&](double qty) { return fee != 0.0 ? fee * (std::fabs(qty) / executed) : 0.0; };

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
        // Back on the grid, so that no float crumb is left over to open or keep a trade.
        remaining = on_grid(remaining + trade.size);
        if (fee != 0.0) trade.fees += fee_share(trade.size);
        auto err = close_trade(std::move(trade), order.tag, order.bar_index, price, ledger, env);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        if (err) return err;
        if (remaining == 0.0) break;
        continue;  // the next trade has moved to position i
      }
      // Partial close: the open trade keeps its place and entry; a copy takes the closed part.
      const double new_size = on_grid(trade.size + remaining);
      const double old_size = trade.size;
      if (auto err = trade.set_size(new_size)) return err;
      Trade part = trade;
      if (auto err = part.set_size(signum(new_size) * std::fabs(remaining))) return err;
      if (trade.fees != 0.0 || fee != 0.0) {
        // The entry fee splits with the size; the closed part also carries its exit fee.
        const double entry_share = trade.fees * (std::fabs(part.size) / std::fabs(old_size));
        trade.fees -= entry_share;
        part.fees = entry_share + fee_share(part.size);
      }
      part.protection = Protection{};
      remaining = 0.0;
      if (auto err = close_trade(std::move(part), order.tag, order.bar_index, price, ledger, env)) return err;
      break;
    }
  }

  // What is left opens a trade. An exact zero opens nothing: a trade is documented by its sign.
  if (may_open && remaining != 0.0 && validate_contracts(remaining, inst.min_qty)) {
    Trade trade;
    if (auto err = trade.set_size(remaining)) return err;
    trade.enter(fill_event(order.tag, order.bar_index, price, env));
    if (fee != 0.0) trade.fees = fee_share(remaining);
    if (order.spec) {
      const Bracket& bracket = specs_[order.spec - 1].bracket;
      if (bracket.any()) protect(trade, bracket, ref);
    }
    // The position is the sum of the open trades, kept on their grid (not the instrument's
    // coarser price_scale, which would let it drift away from them).
    ledger.position = on_grid(ledger.position + remaining);
    open.push_back(std::move(trade));
  }
  return std::nullopt;
}

void Ledger::refresh_rows() {
  rows_.clear();
  for (const Trade& t : open_) rows_.push_back(MarkRow{t.entry->price, t.size, t.fees != 0.0 ? t.fees : 0.0});
  rows_stale_ = false;
}

std::optional<TradeError> Ledger::refresh_checked() {
  for (const Trade& t : open_)
    if (!t.is_active()) return TradeError{TradeError::Kind::NotActive};
  refresh_rows();
  return std::nullopt;
}

void Ledger::mark_four(Ledger* const* ledgers, const double* prices) {
  for (int k = 0; k < 4; ++k)
    if (ledgers[k]->rows_stale_) ledgers[k]->refresh_rows();
  const MarkRow *a = ledgers[0]->rows_.data(), *b = ledgers[1]->rows_.data(), *c = ledgers[2]->rows_.data(),
                *d = ledgers[3]->rows_.data();
  const double pa = prices[0], pb = prices[1], pc = prices[2], pd = prices[3];
  const size_t common = std::min(std::min(ledgers[0]->rows_.size(), ledgers[1]->rows_.size()),
                                 std::min(ledgers[2]->rows_.size(), ledgers[3]->rows_.size()));
  double sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
  for (size_t r = 0; r < common; ++r) {
    sa += a[r].pnl(pa);
    sb += b[r].pnl(pb);
    sc += c[r].pnl(pc);
    sd += d[r].pnl(pd);
  }
  double sums[4] = {sa, sb, sc, sd};
  for (int k = 0; k < 4; ++k) {
    Ledger& l = *ledgers[k];
    for (size_t r = common; r < l.rows_.size(); ++r) sums[k] += l.rows_[r].pnl(prices[k]);
    l.marked(prices[k], sums[k]);
  }
}

void Ledger::settle_pnl() const {
  for (Trade& t : open_) t.pnl = pnl_at(mark_price_, t.entry->price, t.size, t.fees);
  pnl_pending_ = false;
}

std::optional<TradeError> mark_open_trades(Ledger& ledger, const FillEnv& env) {
  if (auto err = ledger.mark(env.price)) return err;
  const double net_equity = env.initial_capital + ledger.net_profit;
  if (!env.equity->empty()) env.equity->back() = net_equity + ledger.open_profit;
  if (!env.net_equity->empty()) env.net_equity->back() = net_equity;
  return std::nullopt;
}

}  // namespace tarvo
