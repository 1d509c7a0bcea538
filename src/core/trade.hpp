#pragma once
// Trades: one position opened by a fill and possibly closed by a later one, with its two fills
// as events. The order book (orderbook.hpp) creates, resizes, marks and closes them.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "core/ohlcv.hpp"

namespace tarvo {

// The price leads: the mark of every open trade on every bar reads it (see Trade).
struct TradeEvent {
  double price = kNaN;
  uint64_t order_bar_index = 0;
  uint64_t fill_bar_index = 0;
  std::optional<std::string> id;  // tag of the order that filled
  std::optional<std::string> comment;
};

enum class TradeDirection : int8_t { Long = 1, Short = -1 };

struct TradeError {
  enum class Kind { NotEntered, NotActive, Closed, AlreadyEntered, AlreadyClosed, InvalidTradeSize };
  Kind kind;
  double size = kNaN;  // InvalidTradeSize only

  // "NotActive", "InvalidTradeSize(NaN)"
  std::string debug() const;
};

// The levels that close an open trade by themselves (NaN: none): a stop-loss, a take-profit and a
// trailing stop with its distance (a price amount or a fraction of the best price since entry).
struct Protection {
  double stop_loss = kNaN;
  double take_profit = kNaN;
  double trail = kNaN, trail_pct = kNaN;
  double trail_level = kNaN;
  // Where the price stood when the trade was entered on its entry bar: the open for a fill at the
  // open, the fill's level for a conditional fill inside the bar. The entry bar's moves before
  // that point cannot reach the protection; NaN for a fill at the close, which no move of its own
  // bar follows.
  double entry_ref = kNaN;

  bool any() const { return !std::isnan(stop_loss) || !std::isnan(take_profit) || !std::isnan(trail_level); }
};

// The pnl of `size` contracts entered at `entry_price`, at `price`, net of `fees`: a mark and a
// close alike (only costs touch the bits of a pnl).
inline double pnl_at(double price, double entry_price, double size, double fees) {
  double pnl = (price - entry_price) * size;
  if (fees != 0.0) pnl -= fees;
  return pnl;
}

// What the mark of an open trade reads and writes (size, pnl, fees and the entry's price) comes
// first, within the first 32 bytes: a run marks every open trade on every bar.
struct Trade {
  double size = kNaN;
  double pnl = kNaN;
  // Fees charged to this trade: its share of the entry fill's fee and, once closed, of the exit
  // fill's. Its pnl is net of them.
  double fees = 0.0;
  std::optional<TradeEvent> entry;
  std::optional<TradeEvent> exit;
  Protection protection;

  bool is_active() const { return entry.has_value() && !exit.has_value(); }
  bool is_closed() const { return exit.has_value(); }
  // Long for every size >= 0 (-0.0 included); Short otherwise, NaN included.
  TradeDirection direction() const { return size >= 0.0 ? TradeDirection::Long : TradeDirection::Short; }

  // Refuses NaN (and an infinite size) with InvalidTradeSize.
  std::optional<TradeError> set_size(double new_size);
  void enter(TradeEvent event) { entry = std::move(event); }
  // Sets the exit and the realised pnl at the exit's price; refused with NotActive unless active.
  std::optional<TradeError> close(TradeEvent exit_event);
};

}  // namespace tarvo
