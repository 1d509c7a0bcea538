#pragma once
// Orders and the order book: sizing signals into orders, queueing them, and filling them
// first-in first-out. A fill closes opposite trades oldest first (fully or partly) and opens a
// trade with what is left; after the fills the open trades are marked at the current price.
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/big_alloc.hpp"
#include "core/execution.hpp"
#include "core/signal.hpp"
#include "core/trade.hpp"

namespace tarvo {

// std::round (half away from zero), bit for bit, without a library call: the bar cycle rounds
// four prices per bar and baseline x86-64 has no rounding instruction.
inline double round_half_away(double x) {
  if (!(std::fabs(x) < 4503599627370496.0)) return x;  // NaN, inf, or already integral (>= 2^52)
  double t = static_cast<double>(static_cast<int64_t>(x));
  const double frac = x - t;  // exact
  if (frac >= 0.5) t += 1.0;
  else if (frac <= -0.5) t -= 1.0;
  return std::copysign(t, x);  // -0.3 rounds to -0.0
}

// Rounds `size` to 1/price_scale (half away from zero, nudged up by one machine epsilon);
// unchanged when min_qty is NaN.
inline double round_contracts(double size, double min_qty, double price_scale) {
  if (std::isnan(min_qty)) return size;
  // The epsilon nudges values that sit just below a half step (binary fractions) over it.
  return round_half_away(size * price_scale + 2.220446049250313e-16) / price_scale;
}

// Nearest multiple of min_tick (half away from zero); 0 for a NaN value, unchanged for a NaN tick.
inline double round_to_min_tick(double value, double min_tick) {
  if (std::isnan(value)) return 0.0;
  if (std::isnan(min_tick)) return value;
  return round_half_away(value / min_tick) * min_tick;
}

// A price of a bar's range on the tick grid: a missing price stays missing (the rounding would
// make it 0), and nothing changes without a tick.
inline double range_on_grid(double value, double min_tick) {
  return std::isnan(value) || std::isnan(min_tick) ? value : round_to_min_tick(value, min_tick);
}

// True when min_qty is NaN or |size| >= min_qty.
inline bool validate_contracts(double size, double min_qty) { return std::isnan(min_qty) || std::fabs(size) >= min_qty; }

// +1 for +0.0 and above, -1 for -0.0 and below, NaN for NaN.
inline double signum(double v) { return std::isnan(v) ? v : std::copysign(1.0, v); }

struct Order {
  std::optional<std::string> tag;
  uint64_t id = 0;
  double size = kNaN;
  uint64_t bar_index = 0;  // the cursor's bar when the order was placed: its fills' order_bar_index
  uint32_t spec = 0;       // 1 + index of its OrderSpec in the book; 0: a plain market order

  // Order { id: 0, size: 1.0, tag: Some("42") }
  std::string debug() const;
};

// The realised and unrealised totals of one backtest.
struct Ledger {
 private:
  mutable std::vector<Trade> open_;  // oldest first

 public:
  // The open trades, oldest first, each with its pnl at the last mark (a backtest is bound to
  // its thread: no two readers meet here).
  const std::vector<Trade>& open_trades() const {
    if (pnl_pending_) settle_pnl();
    return open_;
  }
  // The open trades for a change to the list or to a trade's size or fees (the mark reads its
  // copy of those again before the next mark).
  std::vector<Trade>& change_open_trades() {
    if (pnl_pending_) settle_pnl();
    rows_stale_ = true;
    return open_;
  }
  size_t open_count() const { return open_.size(); }
  // Marks every open trade at `price`: open_profit becomes the sum of their pnl, added oldest
  // first. NotActive for an open trade that is not.
  std::optional<TradeError> mark(double price) {
    if (open_.size() < kRowsFrom) {
      // A few trades: their first lines stay in the cache anyway (where the mark reads, see
      // Trade; an open trade is active: the rows' refresh says so when it is not).
      double sum = 0.0;
      for (Trade& t : open_) sum += t.pnl = pnl_at(price, t.entry->price, t.size, t.fees);
      open_profit = sum;
      pnl_pending_ = false;
      return std::nullopt;
    }
    if (rows_stale_)
      if (auto err = refresh_checked()) return err;
    double sum = 0.0;
    for (const MarkRow& r : rows_) sum += r.pnl(price);
    marked(price, sum);
    return std::nullopt;
  }
  static constexpr size_t kRowsFrom = 8;  // open trades from which a mark reads rows
  // mark(prices[k]) of four ledgers at once, with the same sums: each is a chain of additions
  // whose order fixes its bits, and four chains side by side take the time of one. For ledgers
  // with at least kRowsFrom open trades, all active (those of a quiet bar).
  static void mark_four(Ledger* const* ledgers, const double* prices);

  BigVector<Trade> closed_trades;  // in closing order (long runs: see BigVector)
  double position = 0.0;
  double net_profit = 0.0;
  double gross_profit = 0.0;
  double gross_loss = 0.0;
  uint64_t winning_trades = 0;
  uint64_t losing_trades = 0;
  // Apart from net_profit: a driver that reads both right after a mark (one 16-byte load when
  // they lie side by side) would wait for the mark's store to land.
  double open_profit = 0.0;
  double fees_paid = 0.0;  // every fill's fee
  uint64_t margin_calls = 0;
  std::vector<Rejection> rejected;
  // The last Equity_pct target that passed the repeat test, and the order it produced. The target
  // is forgotten once anything else moves the position, so that
  // a Long after a Close_all re-enters while a repeated Long still places nothing.
  double last_equity_pct = 0.0;
  bool has_equity_target = true;  // the 0.0 a backtest starts with counts as a remembered target
  uint64_t equity_target_order = kNoOrder;

  static constexpr uint64_t kNoOrder = UINT64_MAX;
  void forget_equity_target() {
    has_equity_target = false;
    equity_target_order = kNoOrder;
  }

 private:
  // What a mark reads of each open trade, in a row of its own, once there are many: every bar
  // marks every open trade, and a portfolio holds thousands of them. 24 bytes each in one run
  // instead of the first line of each trade, and the trades' pnl written only when read.
  struct MarkRow {
    double entry_price, size, fees;  // fees: +0.0 for none
    // pnl_at without its branch: subtracting +0.0 gives back every value as it is (-0.0 and
    // NaN included), so a row whose trade paid nothing takes the same bits without a test.
    double pnl(double price) const { return (price - entry_price) * size - fees; }
  };
  void settle_pnl() const;  // each open trade's pnl at the last mark's price
  void refresh_rows();      // the rows again after a change to the open trades
  std::optional<TradeError> refresh_checked();  // the same, NotActive for a trade that is not
  void marked(double price, double sum) {
    open_profit = sum;
    mark_price_ = price;
    pnl_pending_ = true;
  }

  std::vector<MarkRow> rows_;
  bool rows_stale_ = false;
  mutable bool pnl_pending_ = false;  // the trades' pnl are those of an earlier mark than mark_price_'s
  double mark_price_ = 0.0;
};

// The instrument's sizing steps, read from the cursor when they are used.
struct Instrument {
  double min_tick = kNaN;
  double min_qty = kNaN;
  double price_scale = kNaN;
};

// What filling and marking read from the backtest besides the book and the ledger.
struct FillEnv {
  uint64_t bar_index = 0;
  double price = kNaN;  // current close (the last known price when it is missing), rounded to the tick
  double initial_capital = 0.0;
  Instrument instrument;
  BarRange range;  // the bar's prices on the tick grid, read only while the book has conditions
  bool fills_on_close = false;  // market orders fill at the close (no move of the bar follows them)
  const SharedAccount* account = nullptr;  // the shared account of a portfolio leg
  BigVector<double>* equity = nullptr;      // last entry rewritten by the mark
  BigVector<double>* net_equity = nullptr;
};

// What sizing a signal reads from the backtest.
struct SignalEnv {
  uint64_t bar_index = 0;  // the cursor's current bar
  double price = kNaN;
  double equity = kNaN;  // equity to size Equity_pct on
  Instrument instrument;
};

// The contracts that move `position` to pct x equity / price, rounded to the instrument's scale;
// an instrument with a quantity step and no scale trades whole steps, rounded toward zero.
double order_size_for_equity_pct(double pct, double equity, double price, double position, const Instrument& inst);
// A computed change of position on the instrument's quantity steps, by the same rule.
double round_order_size(double change, const Instrument& inst);

// A pending order as the book shows it.
struct PendingOrder {
  const Order* order;
  const OrderSpec* spec;  // null for a plain market order
};

class OrderBook {
 public:
  static constexpr double kQtyScale = 1'000'000.0;  // order, trade and position sizes keep six decimals

  explicit OrderBook(double min_qty, ExecutionSettings settings = {})
      : min_qty_(min_qty), settings_(settings), costs_(settings.costs.charges() || settings.costs.slips()) {}

  // Zero or one order for the signal (see the sizing rules in orderbook.cpp); `spec`, when given,
  // makes it a conditional order or attaches a bracket. Returns the order placed, if any.
  std::optional<uint64_t> place_signal(const SignalAction& signal, const OrderSpec* spec, Ledger& ledger,
                                       const SignalEnv& env);
  // Queues an order of `size` (rounded to six decimals when the instrument has a min_qty), placed on
  // `bar_index`; returns its id.
  uint64_t place(std::optional<std::string> tag, double size, uint64_t bar_index, const OrderSpec* spec = nullptr);
  // Removes a pending order; false when no order with that id is pending.
  bool cancel(uint64_t id, Ledger& ledger);
  // Fills every queued market order in placing order (none while fill_price is NaN: they stay
  // queued), then the conditional orders and protections the bar's range reaches, then marks the
  // open trades (and makes a margin call when equity falls below the maintenance margin). On
  // failure it stops at once: earlier orders stay filled, the failing one is dequeued, later
  // ones stay queued.
  std::optional<TradeError> process(Ledger& ledger, const FillEnv& env);
  // A margin call: every open trade closes in one fill at the current price (slipped, with its
  // fee shared by quantity), tagged "margin call", then the rest is marked. Nothing when none is open.
  std::optional<TradeError> liquidate(Ledger& ledger, const FillEnv& env);

  double fill_price = kNaN;  // set by the backtest's price update; NaN for a bar without one

  size_t pending_count() const { return pending_.size() + conditional_.size(); }
  bool has_market_orders() const { return !pending_.empty(); }
  uint64_t next_id() const { return next_id_; }
  const Order* order(uint64_t id) const { return id < orders_.size() ? &orders_[id] : nullptr; }
  const OrderSpec* spec_of(const Order& order) const { return order.spec ? &specs_[order.spec - 1] : nullptr; }
  // Market orders first (in filling order), then conditional ones by id.
  std::vector<PendingOrder> pending_orders() const;
  // each(PendingOrder) in that order, without building the list.
  template <class Each>
  void for_each_pending(Each&& each) const {
    for (const uint64_t id : pending_) each(PendingOrder{&orders_[id], spec_of(orders_[id])});
    for (const uint64_t id : conditional_) each(PendingOrder{&orders_[id], spec_of(orders_[id])});
  }
  // True once the book holds anything that a bar's high and low decide.
  bool needs_range() const { return conditions_; }
  // Nothing to fill, watch or call: processing would only mark.
  bool idle() const { return pending_.empty() && !conditions_ && !settings_.calls_margin(); }
  // The same for this bar of a book that has had conditions: none waits and no open trade of
  // `ledger` carries a protection.
  bool idle_with(const Ledger& ledger) const {
    if (idle()) return true;
    if (!pending_.empty() || !conditional_.empty() || settings_.calls_margin()) return false;
    for (const Trade& t : ledger.open_trades())
      if (t.protection.any()) return false;
    return true;
  }
  // What a bar without a signal can fill while the book holds no order, calls no margin and
  // trails no stop: only a stop-loss or take-profit of an open trade, all of them gathered in two
  // levels. A bar whose low reaches `below` or whose high reaches `above` (on the tick grid) may
  // fill one; any other bar only moves the price and marks. NaN: no such level.
  struct WatchedLevels {
    double below = kNaN, above = kNaN;
  };
  // The levels of bar `bar_index`, or nullopt when the book does more than watch them (or when a
  // trade entered on that very bar, which the bar judges from its entry on).
  std::optional<WatchedLevels> watched_levels(const Ledger& ledger, uint64_t bar_index) const;
  const ExecutionSettings& settings() const { return settings_; }
  // Room for `count` more orders (a run reserves for its signals).
  void reserve_orders(size_t count);

 private:
  // `size` contracts of `order` at `price`: closes opposite trades oldest first, opens what is
  // left (with the order's bracket), charging the fill's fee and checking its margin.
  // `ref` is the price before slippage, where the bar stood when it filled (NaN at the close).
  std::optional<TradeError> fill(const Order& order, double size, double price, double ref, Ledger& ledger,
                                 const FillEnv& env);
  std::optional<TradeError> close_trade(Trade&& trade, const std::optional<std::string>& tag, uint64_t order_bar,
                                        double price, Ledger& ledger, const FillEnv& env) const;
  std::optional<TradeError> process_market(Ledger& ledger, const FillEnv& env);
  std::optional<TradeError> process_conditional(Ledger& ledger, const FillEnv& env);
  std::optional<TradeError> process_protection(Ledger& ledger, const FillEnv& env);
  std::optional<TradeError> margin_call(Ledger& ledger, const FillEnv& env);
  // Closes open trade `i` alone, whole, at `price` (before slippage), as one fill.
  // A take-profit passes its level as `limit`, which slippage never crosses (NaN for stops).
  std::optional<TradeError> exit_trade(size_t i, const char* tag, double price, double limit, Ledger& ledger,
                                       const FillEnv& env);
  // The fill price of a conditional order on this bar, or NaN when the bar does not reach it
  // (a stop-limit's trigger is remembered in its spec).
  double reached(OrderSpec& spec, bool buy, const BarRange& bar) const;
  void protect(Trade& trade, const Bracket& bracket, double ref) const;
  // Six decimals when the instrument has a min_qty: the grid every size of the book stays on.
  double on_grid(double size) const { return round_contracts(size, min_qty_, kQtyScale); }

  std::deque<uint64_t> pending_;     // market orders, first in first out
  std::vector<uint64_t> conditional_;  // conditional orders, ascending ids
  BigVector<Order> orders_;  // indexed by id: ids are dense from 0 and never removed
  BigVector<OrderSpec> specs_;
  uint64_t next_id_ = 0;
  double min_qty_;
  ExecutionSettings settings_;
  bool costs_;               // fees or slippage on fills
  bool conditions_ = false;  // conditional orders or protections were ever placed
};

// Marks every open trade at env.price, writes the bar's equity entries and the open profit.
std::optional<TradeError> mark_open_trades(Ledger& ledger, const FillEnv& env);

}  // namespace tarvo
