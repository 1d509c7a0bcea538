/*
 * Turns trade errors into text and makes the two checked changes to a trade, resizing and closing;
 * a refused change comes back as a returned error and leaves the trade untouched.
 */
#include "core/trade.hpp"

#include <cmath>

#include "core/format.hpp"

namespace tarvo {

std::string TradeError::debug() const {
  switch (kind) {
    case Kind::NotEntered: return "NotEntered";
    case Kind::NotActive: return "NotActive";
    case Kind::Closed: return "Closed";
    case Kind::AlreadyEntered: return "AlreadyEntered";
    case Kind::AlreadyClosed: return "AlreadyClosed";
    case Kind::InvalidTradeSize: return "InvalidTradeSize(" + format_float(size) + ")";
  }
  return "?";
}

std::optional<TradeError> Trade::set_size(double new_size) {
  if (!std::isfinite(new_size)) return TradeError{TradeError::Kind::InvalidTradeSize, new_size};
  size = new_size;
  return std::nullopt;
}

std::optional<TradeError> Trade::close(TradeEvent exit_event) {
  if (!is_active()) return TradeError{TradeError::Kind::NotActive};
  // The fees are subtracted here, so they must already hold the exit's share: size -2 from 100 to
  // 90 with fees 1 gives 19.
  pnl = pnl_at(exit_event.price, entry->price, size, fees);
  exit = std::move(exit_event);
  return std::nullopt;
}

}  // namespace tarvo
