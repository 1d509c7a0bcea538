#pragma once
// What a backtest may add to the plain market order: costs, conditional order types, brackets
// and margin. All of it is opt-in data: an order without a type of its own is a market order, a
// backtest without settings charges nothing and checks nothing, and the order book then runs
// its plain path with the plain path's bits.
#include <cmath>
#include <cstdint>
#include <string>

#include "core/ohlcv.hpp"

namespace tarvo {

enum class OrderType : uint8_t { Market, Limit, Stop, StopLimit };

// Protection attached to the trade an order opens. Levels are absolute prices; the _pct forms are
// fractions of the entry fill price; sl_dist is a stop distance in price (the Risk sizing's).
struct Bracket {
  double stop_loss = kNaN, stop_loss_pct = kNaN, stop_loss_dist = kNaN;
  double take_profit = kNaN, take_profit_pct = kNaN;
  double trail = kNaN, trail_pct = kNaN;

  bool any() const {
    return !std::isnan(stop_loss) || !std::isnan(stop_loss_pct) || !std::isnan(stop_loss_dist) ||
           !std::isnan(take_profit) || !std::isnan(take_profit_pct) || !std::isnan(trail) || !std::isnan(trail_pct);
  }
};

// The optional part of a signal: how its order waits for a price, and what it attaches.
struct OrderSpec {
  OrderType type = OrderType::Market;
  double limit = kNaN;
  double stop = kNaN;
  uint64_t expiry = 0;          // bars the order may wait after its own; 0: until cancelled
  bool close_position = false;  // the size is the whole position when it fills
  double risk_distance = kNaN;  // a Risk signal's stop distance, which it sizes on
  Bracket bracket;
  bool triggered = false;  // a stop-limit whose stop was reached: a limit order from then on

  bool plain() const {
    return type == OrderType::Market && !close_position && std::isnan(risk_distance) && !bracket.any();
  }
};

// Fees and slippage charged on every fill.
struct Costs {
  double commission = 0.0;           // fraction of traded value
  double commission_fixed = 0.0;     // per fill
  double commission_per_unit = 0.0;  // per contract
  double commission_min = 0.0;       // least fee of a fill
  double slippage = 0.0;             // fraction of price, against the trader
  double slippage_ticks = 0.0;       // ticks of the instrument, against the trader

  bool charges() const {
    return commission != 0.0 || commission_fixed != 0.0 || commission_per_unit != 0.0 || commission_min != 0.0;
  }
  bool slips() const { return slippage != 0.0 || slippage_ticks != 0.0; }
  // The fee of a fill of `qty` contracts (any sign) at `price`; nothing executed costs nothing.
  double fee(double qty, double price) const {
    const double q = std::fabs(qty);
    if (!(q > 0.0)) return 0.0;
    return std::fmax(commission * q * price + commission_fixed + commission_per_unit * q, commission_min);
  }
  // `base` moved against the trader: up for a buy, down for a sell.
  double slipped(double base, bool buy, double min_tick) const {
    if (!slips()) return base;
    double p = buy ? base * (1.0 + slippage) : base * (1.0 - slippage);
    if (slippage_ticks != 0.0 && !std::isnan(min_tick)) p += (buy ? 1.0 : -1.0) * slippage_ticks * min_tick;
    return p;
  }
};

struct ExecutionSettings {
  Costs costs;
  double margin = kNaN;              // required fraction of position value; NaN: unchecked
  double maintenance_margin = kNaN;  // below it every open trade closes; NaN: never
  bool bar_path = false;             // a bar that reaches a trade's stop and target: its path decides

  bool checks_margin() const { return !std::isnan(margin); }
  bool calls_margin() const { return !std::isnan(maintenance_margin); }
};

// Refuses settings that cannot describe a market (negative or non-finite costs, margins <= 0).
void validate(const ExecutionSettings& settings);
// Refuses a spec whose levels are missing, not finite or on the wrong side for the direction of
// its order (`direction` +1 buy, -1 sell, 0 when the size is the position at fill time).
void validate(const OrderSpec& spec, double direction);

// An order the book refused instead of filling, and why.
struct Rejection {
  uint64_t order_id = 0;
  uint64_t bar_index = 0;
  std::string reason;
};

// What a backtest that trades one leg of a shared account reads of the account: the equity that
// sizes its Equity_pct and Risk orders, and the other legs' part of the equity and of the margin.
// A backtest on its own has none.
struct SharedAccount {
  double sizing_equity = kNaN;
  double other_pnl = 0.0;       // realised and open profit of the other legs, fees deducted
  double other_exposure = 0.0;  // value of the other legs' positions, for the margin
};

// The bar range that conditional orders and protections are judged by, on the tick grid.
struct BarRange {
  double open = kNaN, high = kNaN, low = kNaN, close = kNaN;
  bool valid() const { return !std::isnan(open) && !std::isnan(high) && !std::isnan(low); }
};

}  // namespace tarvo
