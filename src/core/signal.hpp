#pragma once
// What a strategy hands to a backtest for one bar. The backtest reads only the kind and value;
// id and comment travel with the Python object.
#include <cstdint>
#include <optional>
#include <string>

namespace tarvo {

enum class SignalKind : uint8_t { Size, EquityPct, Hold, CloseAll };

// The part of a signal that drives an order (what bulk runs keep per bar).
struct SignalAction {
  SignalKind kind = SignalKind::Hold;
  double value = 0.0;  // Size: signed contracts; EquityPct: signed share of equity
};

struct Signal {
  SignalAction action;
  std::optional<std::string> id;
  std::optional<std::string> comment;

  static Signal hold() { return {{SignalKind::Hold, 0.0}, {}, {}}; }
  static Signal size(double contracts) { return {{SignalKind::Size, contracts}, {}, {}}; }
  static Signal equity_pct(double pct) { return {{SignalKind::EquityPct, pct}, {}, {}}; }
  static Signal close_all() { return {{SignalKind::CloseAll, 0.0}, {}, {}}; }
  // Long and Short are plain equity shares of +1 and -1: indistinguishable from Equity_pct(±1.0).
  static Signal long_() { return equity_pct(1.0); }
  static Signal short_() { return equity_pct(-1.0); }
};

}  // namespace tarvo
