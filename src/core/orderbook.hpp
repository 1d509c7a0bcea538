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

// True when min_qty is NaN or |size| >= min_qty.
inline bool validate_contracts(double size, double min_qty) { return std::isnan(min_qty) || std::fabs(size) >= min_qty; }

// +1 for +0.0 and above, -1 for -0.0 and below, NaN for NaN.
inline double signum(double v) { return std::isnan(v) ? v : std::copysign(1.0, v); }

struct Order {
  std::optional<std::string> tag;
  uint64_t id = 0;
  double size = kNaN;
  uint64_t bar_index = 0;  // the cursor's bar when the order was placed: its fills' order_bar_index

  // Order { id: 0, size: 1.0, tag: Some("42") }
  std::string debug() const;
};

// The realised and unrealised totals of one backtest.
struct Ledger {
  std::vector<Trade> open_trades;    // oldest first (marked every bar: a vector walks fastest)
  std::vector<Trade> closed_trades;  // in closing order
  double position = 0.0;
  double net_profit = 0.0;
  double gross_profit = 0.0;
  double gross_loss = 0.0;
  uint64_t winning_trades = 0;
  uint64_t losing_trades = 0;
  double open_profit = 0.0;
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

class OrderBook {
 public:
  static constexpr double kQtyScale = 1'000'000.0;  // order, trade and position sizes keep six decimals

  explicit OrderBook(double min_qty) : min_qty_(min_qty) {}

  // Zero or one order for the signal (see the sizing rules in orderbook.cpp).
  void place_signal(const SignalAction& signal, Ledger& ledger, const SignalEnv& env);
  // Queues an order of `size` (rounded to six decimals when the instrument has a min_qty), placed on
  // `bar_index`; returns its id.
  uint64_t place(std::optional<std::string> tag, double size, uint64_t bar_index);
  // Fills every queued order in placing order (none while fill_price is NaN: they stay queued),
  // then marks the open trades. On failure it stops at once: earlier orders stay filled, the
  // failing one is dequeued, later ones stay queued.
  std::optional<TradeError> process(Ledger& ledger, const FillEnv& env);

  double fill_price = kNaN;  // set by the backtest's price update; NaN for a bar without one

  size_t pending_count() const { return pending_.size(); }
  uint64_t next_id() const { return next_id_; }
  const Order* order(uint64_t id) const { return id < orders_.size() ? &orders_[id] : nullptr; }

 private:
  // One order against the open trades: closes opposite ones oldest first, opens what is left.
  std::optional<TradeError> fill(const Order& order, Ledger& ledger, const FillEnv& env) const;
  std::optional<TradeError> close_trade(Trade trade, const Order& order, Ledger& ledger, const FillEnv& env) const;
  TradeEvent fill_event(const Order& order, const FillEnv& env) const;
  // Six decimals when the instrument has a min_qty: the grid every size of the book stays on.
  double on_grid(double size) const { return round_contracts(size, min_qty_, kQtyScale); }

  std::deque<uint64_t> pending_;
  std::vector<Order> orders_;  // indexed by id: ids are dense from 0 and never removed
  uint64_t next_id_ = 0;
  double min_qty_;
};

// Marks every open trade at env.price, writes the bar's equity entries and the open profit.
std::optional<TradeError> mark_open_trades(Ledger& ledger, const FillEnv& env);

}  // namespace tarvo
