/*
 * Checks execution settings and order specs, and throws ValueError at the first rule broken. Small
 * helpers each enforce one rule and put the parameter's name and value in the message. NaN stands
 * for "not given" in the optional fields, so most helpers let it pass. The order check runs from
 * single values to exclusive pairs to the ordering of prices, so the later comparisons meet only
 * finite numbers or NaN.
 */
#include "core/execution.hpp"

#include "core/errors.hpp"
#include "core/format.hpp"

namespace tarvo {

namespace {

void non_negative(double v, const char* name) {
  // The test is written as a negated acceptance so that NaN is refused too: a cost has no unset
  // state.
  if (!(std::isfinite(v) && v >= 0.0))
    throw ValueError(std::string(name) + " must be a finite number >= 0, got " + format_float(v));
}

void positive_or_unset(double v, const char* name) {
  if (std::isnan(v)) return;
  if (!(std::isfinite(v) && v > 0.0)) throw ValueError(std::string(name) + " must be a finite number > 0, got " + format_float(v));
}

// A level is a price: given, it must be a finite number.
void finite_or_unset(double v, const char* name) {
  // Only infinities are refused; NaN means unset, and zero or negative prices pass.
  if (std::isinf(v)) throw ValueError(std::string(name) + " must be a finite price, got " + format_float(v));
}

void at_most_one(double a, double b, const char* name_a, const char* name_b) {
  if (!std::isnan(a) && !std::isnan(b))
    throw ValueError(std::string("give ") + name_a + " or " + name_b + ", not both");
}

// `low` must lie strictly below `high` for the order to make sense.
void below(double low, double high, const char* name_low, const char* name_high, const char* direction) {
  // Equal prices are refused as well, and a pair with an unset side has nothing to compare.
  if (std::isnan(low) || std::isnan(high) || low < high) return;
  throw ValueError(std::string(name_low) + " " + format_float(low) + " must be below " + name_high + " " +
                   format_float(high) + " for a " + direction + " entry");
}

}  // namespace

void validate(const ExecutionSettings& s) {
  non_negative(s.costs.commission, "commission");
  non_negative(s.costs.commission_fixed, "commission_fixed");
  non_negative(s.costs.commission_per_unit, "commission_per_unit");
  non_negative(s.costs.commission_min, "commission_min");
  non_negative(s.costs.slippage, "slippage");
  non_negative(s.costs.slippage_ticks, "slippage_ticks");
  positive_or_unset(s.margin, "margin");
  positive_or_unset(s.maintenance_margin, "maintenance_margin");
}

void validate(const OrderSpec& spec, double direction) {
  const Bracket& b = spec.bracket;
  finite_or_unset(b.stop_loss, "stop_loss");
  finite_or_unset(b.take_profit, "take_profit");
  positive_or_unset(b.stop_loss_pct, "stop_loss_pct");
  positive_or_unset(b.take_profit_pct, "take_profit_pct");
  positive_or_unset(b.stop_loss_dist, "stop_distance");
  positive_or_unset(b.trail, "trail");
  positive_or_unset(b.trail_pct, "trail_pct");
  at_most_one(b.stop_loss, b.stop_loss_pct, "stop_loss", "stop_loss_pct");
  at_most_one(b.take_profit, b.take_profit_pct, "take_profit", "take_profit_pct");
  at_most_one(b.trail, b.trail_pct, "trail", "trail_pct");
  // A long's stop lies below its entry, so a fraction of 1 would put it at zero or lower; a
  // short's lies above, where 1.5 is still a price. An unset NaN compares false and passes.
  if (b.stop_loss_pct >= 1.0 && direction > 0)
    throw ValueError("stop_loss_pct must be below 1 for a long entry, got " + format_float(b.stop_loss_pct));
  if (b.trail_pct >= 1.0 && direction > 0)
    throw ValueError("trail_pct must be below 1 for a long entry, got " + format_float(b.trail_pct));

  // A stop-limit order sets both flags and therefore needs both prices.
  const bool needs_limit = spec.type == OrderType::Limit || spec.type == OrderType::StopLimit;
  const bool needs_stop = spec.type == OrderType::Stop || spec.type == OrderType::StopLimit;
  // Unlike the bracket's levels, a price the order type depends on may not be left as NaN.
  if (needs_limit && !std::isfinite(spec.limit)) throw ValueError("limit must be a finite price, got " + format_float(spec.limit));
  if (needs_stop && !std::isfinite(spec.stop)) throw ValueError("stop must be a finite price, got " + format_float(spec.stop));
  if (spec.close_position && b.any())
    throw ValueError("an order that closes the position takes no stop_loss, take_profit or trail");

  // The levels a long entry's protection must straddle: stop below, target above, the order's own
  // level (when it has one) in between; a short mirrors.
  const double level = needs_limit ? spec.limit : needs_stop ? spec.stop : kNaN;
  // A stop-limit is judged by its limit. A market order has a NaN level, so the checks against it
  // pass and this name goes unused.
  const char* level_name = needs_limit ? "limit" : "stop";
  // A long with limit 100, stop_loss 95 and take_profit 110 passes; stop_loss 100 throws.
  // Direction 0 skips both branches, as the side is not yet known.
  if (direction > 0) {
    // Compared directly as well, because without a level the other two checks would not relate the
    // stop to the target.
    below(b.stop_loss, b.take_profit, "stop_loss", "take_profit", "long");
    below(b.stop_loss, level, "stop_loss", level_name, "long");
    below(level, b.take_profit, level_name, "take_profit", "long");
  } else if (direction < 0) {
    below(b.take_profit, b.stop_loss, "take_profit", "stop_loss", "short");
    below(level, b.stop_loss, level_name, "stop_loss", "short");
    below(b.take_profit, level, "take_profit", level_name, "short");
  }
}

}  // namespace tarvo
