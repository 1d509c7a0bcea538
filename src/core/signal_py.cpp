// Python class Signal.
// The order kinds beyond the market order, and brackets on every entry, are keyword-only
// options of the constructors; every one is checked here, so a Signal that exists is valid.
#include <cmath>
#include <optional>

#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/records_pickle.hpp"
#include "core/signal.hpp"

namespace tarvo {
namespace {

// Options arrive unconverted: most calls leave them all out, and a pointer test is all that
// costs (converted optionals cost a stall each on this path, which a Python loop pays per bar).
using Opt = py::Obj;

// None leaves an option unset (NaN inside); a NaN given on purpose is refused, not ignored.
double option(Opt v, const char* name) {
  if (!v.given()) return kNaN;
  const double x = py::convert_named<double>(v.ptr, name);
  if (std::isnan(x)) throw ValueError(std::string(name) + " must be a number, got NaN");
  return x;
}

Bracket bracket_of(Opt stop_loss, Opt take_profit, Opt stop_loss_pct, Opt take_profit_pct, Opt trail, Opt trail_pct) {
  Bracket b;
  b.stop_loss = option(stop_loss, "stop_loss");
  b.take_profit = option(take_profit, "take_profit");
  b.stop_loss_pct = option(stop_loss_pct, "stop_loss_pct");
  b.take_profit_pct = option(take_profit_pct, "take_profit_pct");
  b.trail = option(trail, "trail");
  b.trail_pct = option(trail_pct, "trail_pct");
  return b;
}

// The signal of `action` with its spec, checked; a plain market order keeps no spec at all. The
// signal is built once, in place: moving one (its texts) is what a per-bar loop would pay for.
Signal finished(SignalAction action, const OrderSpec& spec) {
  Signal s = Signal::of(action);
  if (spec.plain()) return s;
  validate(spec, direction_of(action, spec));
  s.spec = std::make_shared<const OrderSpec>(spec);
  return s;
}

Signal bracketed(SignalAction action, Opt sl, Opt tp, Opt sl_pct, Opt tp_pct, Opt trail, Opt trail_pct) {
  OrderSpec spec;
  spec.bracket = bracket_of(sl, tp, sl_pct, tp_pct, trail, trail_pct);
  return finished(action, spec);
}

// Without a bracket (a Python loop's signal per bar) this is a test and the plain signal.
inline Signal with_bracket(SignalAction action, Opt sl, Opt tp, Opt sl_pct, Opt tp_pct, Opt trail, Opt trail_pct) {
  if (!(sl.given() || tp.given() || sl_pct.given() || tp_pct.given() || trail.given() || trail_pct.given()))
    return Signal::of(action);
  return bracketed(action, sl, tp, sl_pct, tp_pct, trail, trail_pct);
}

// A size, amount or share that must trade something.
double nonzero(double v, const char* name) {
  if (!std::isfinite(v) || v == 0.0) throw ValueError(std::string(name) + " must be a finite non-zero number, got " + format_float(v));
  return v;
}

uint64_t expiry_of(std::optional<int64_t> expiry) {
  if (!expiry) return 0;
  if (*expiry < 1) throw ValueError("expiry must be at least 1 bar, got " + std::to_string(*expiry));
  return static_cast<uint64_t>(*expiry);
}

// A conditional order: `size` contracts, or the whole position when None.
Signal conditional(OrderType type, Opt size, double stop, double limit, std::optional<int64_t> expiry, Opt sl, Opt tp,
                   Opt sl_pct, Opt tp_pct, Opt trail, Opt trail_pct) {
  OrderSpec spec;
  spec.type = type;
  spec.close_position = !size.given();
  spec.stop = stop;
  spec.limit = limit;
  spec.expiry = expiry_of(expiry);
  spec.bracket = bracket_of(sl, tp, sl_pct, tp_pct, trail, trail_pct);
  return finished({SignalKind::Size, 0, size.given() ? nonzero(option(size, "size"), "size") : 0.0}, spec);
}

Signal hold() { return Signal::hold(); }
Signal size(double size, Opt sl, Opt tp, Opt sl_pct, Opt tp_pct, Opt trail, Opt trail_pct) {
  return with_bracket({SignalKind::Size, 0, size}, sl, tp, sl_pct, tp_pct, trail, trail_pct);
}
Signal equity_pct(double equity_pct, Opt sl, Opt tp, Opt sl_pct, Opt tp_pct, Opt trail, Opt trail_pct) {
  return with_bracket({SignalKind::EquityPct, 0, equity_pct}, sl, tp, sl_pct, tp_pct, trail, trail_pct);
}
Signal close_all() { return Signal::close_all(); }
Signal long_(Opt sl, Opt tp, Opt sl_pct, Opt tp_pct, Opt trail, Opt trail_pct) {
  return with_bracket(Signal::long_().action, sl, tp, sl_pct, tp_pct, trail, trail_pct);
}
Signal short_(Opt sl, Opt tp, Opt sl_pct, Opt tp_pct, Opt trail, Opt trail_pct) {
  return with_bracket(Signal::short_().action, sl, tp, sl_pct, tp_pct, trail, trail_pct);
}
Signal cash(double amount, Opt sl, Opt tp, Opt sl_pct, Opt tp_pct, Opt trail, Opt trail_pct) {
  return with_bracket({SignalKind::Cash, 0, nonzero(amount, "amount")}, sl, tp, sl_pct, tp_pct, trail, trail_pct);
}
Signal risk(double risk, double stop_distance, Opt sl, Opt tp, Opt sl_pct, Opt tp_pct, Opt trail, Opt trail_pct) {
  if (!(std::isfinite(stop_distance) && stop_distance > 0.0))
    throw ValueError("stop_distance must be a finite number > 0, got " + format_float(stop_distance));
  OrderSpec spec;
  spec.risk_distance = stop_distance;
  spec.bracket = bracket_of(sl, tp, sl_pct, tp_pct, trail, trail_pct);
  // The stop the size was worked out for protects the trade unless another one is given.
  if (std::isnan(spec.bracket.stop_loss) && std::isnan(spec.bracket.stop_loss_pct))
    spec.bracket.stop_loss_dist = stop_distance;
  return finished({SignalKind::Risk, 0, nonzero(risk, "risk")}, spec);
}
Signal limit(Opt size, double limit, std::optional<int64_t> expiry, Opt sl, Opt tp, Opt sl_pct, Opt tp_pct, Opt trail,
             Opt trail_pct) {
  return conditional(OrderType::Limit, size, kNaN, limit, expiry, sl, tp, sl_pct, tp_pct, trail, trail_pct);
}
Signal stop(Opt size, double stop, std::optional<int64_t> expiry, Opt sl, Opt tp, Opt sl_pct, Opt tp_pct, Opt trail,
            Opt trail_pct) {
  return conditional(OrderType::Stop, size, stop, kNaN, expiry, sl, tp, sl_pct, tp_pct, trail, trail_pct);
}
Signal stop_limit(Opt size, double stop, double limit, std::optional<int64_t> expiry, Opt sl, Opt tp, Opt sl_pct,
                  Opt tp_pct, Opt trail, Opt trail_pct) {
  return conditional(OrderType::StopLimit, size, stop, limit, expiry, sl, tp, sl_pct, tp_pct, trail, trail_pct);
}
Signal cancel(uint64_t order_id) {
  // Ids travel in the signal's double: exact up to 2^53, far beyond any order count.
  if (order_id > (uint64_t{1} << 53)) throw ValueError("order_id " + std::to_string(order_id) + " is out of range");
  return Signal::of({SignalKind::Cancel, 0, static_cast<double>(order_id)});
}

#define TARVO_BRACKET "stop_loss=None, take_profit=None, stop_loss_pct=None, take_profit_pct=None, trail=None, trail_pct=None"

const py::Registration reg{"tarvo_core", "Signal", [] {
  return py::ClassDef<Signal>("tarvo_core", "Signal")
      .static_method<&hold>("Hold()")
      .static_method<&size>("Size(size, *, " TARVO_BRACKET ")")
      .static_method<&equity_pct>("Equity_pct(equity_pct, *, " TARVO_BRACKET ")")
      .static_method<&close_all>("Close_all()")
      .static_method<&long_>("Long(*, " TARVO_BRACKET ")")
      .static_method<&short_>("Short(*, " TARVO_BRACKET ")")
      .static_method<&cash>("Cash(amount, *, " TARVO_BRACKET ")")
      .static_method<&risk>("Risk(risk, stop_distance, *, " TARVO_BRACKET ")")
      .static_method<&limit>("Limit(size, limit, *, expiry=None, " TARVO_BRACKET ")")
      .static_method<&stop>("Stop(size, stop, *, expiry=None, " TARVO_BRACKET ")")
      .static_method<&stop_limit>("StopLimit(size, stop, limit, *, expiry=None, " TARVO_BRACKET ")")
      .static_method<&cancel>("Cancel(order_id)")
      .field<&Signal::id>("id")
      .field<&Signal::comment>("comment")
      .picklable()
      .build();
}};

#undef TARVO_BRACKET

}  // namespace
}  // namespace tarvo
