#pragma once
// What a strategy hands to a backtest for one bar. The backtest reads only the kind and value;
// id and comment travel with the Python object.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/big_alloc.hpp"
#include "core/execution.hpp"

namespace tarvo {

// Cash sizes by an amount of money, Risk by a share of equity lost at a stop distance; Cancel
// removes a pending order. The four before them are the original kinds, in their order.
enum class SignalKind : uint8_t { Size, EquityPct, Hold, CloseAll, Cash, Risk, Cancel };

// The part of a signal that drives an order (what bulk runs keep per bar). A signal with an order
// spec (a conditional type or a bracket) names it by `spec`, 1 + its index in a side table of the
// run, so the per-bar item stays 16 bytes.
struct SignalAction {
  SignalKind kind = SignalKind::Hold;
  uint32_t spec = 0;   // 0: a plain market order
  double value = 0.0;  // Size: signed contracts; EquityPct: signed share of equity; Cash: amount;
                       // Risk: signed share of equity at risk; Cancel: the order id
};

// A bulk run's list of signals as it keeps it: item k is the signal of the run's k-th bar. Only
// the items that place something are kept, each with its k, since most bars of most runs hold:
// a run reads one small record per order instead of one per bar.
struct SignalItems {
  struct Placed {
    uint64_t k;
    SignalAction action;
  };
  uint64_t count = 0;        // items, holds included: the bars the run covers
  BigVector<Placed> placed;  // ascending k

  void add(const SignalAction& action) {
    if (action.kind != SignalKind::Hold) placed.push_back(Placed{count, action});
    ++count;
  }

  // Reads the items in order: at(k) for k = 0, 1, ... gives item k, or null for a hold.
  class Reader {
   public:
    explicit Reader(const SignalItems& items) : items_(&items) {}
    const SignalAction* at(uint64_t k) {
      if (next_ >= items_->placed.size() || items_->placed[next_].k != k) return nullptr;
      return &items_->placed[next_++].action;
    }
    // The k of the next item that places something (UINT64_MAX when none is left): every item
    // before it holds.
    uint64_t next_placed() const { return next_ < items_->placed.size() ? items_->placed[next_].k : UINT64_MAX; }

   private:
    const SignalItems* items_;
    size_t next_ = 0;
  };
};

struct Signal {
  SignalAction action;
  std::optional<std::string> id;
  std::optional<std::string> comment;
  // The order type and bracket; null for a plain market order (every signal of the original
  // kinds), which keeps the per-bar signal of a Python loop small and cheap to make.
  std::shared_ptr<const OrderSpec> spec;

  // Built member by member: a braced `{}` for the texts would clear their whole storage, which a
  // Python loop making a signal per bar pays for.
  static Signal of(SignalAction action) {
    Signal s;
    s.action = action;
    return s;
  }
  static Signal hold() { return of({SignalKind::Hold, 0, 0.0}); }
  static Signal size(double contracts) { return of({SignalKind::Size, 0, contracts}); }
  static Signal equity_pct(double pct) { return of({SignalKind::EquityPct, 0, pct}); }
  static Signal close_all() { return of({SignalKind::CloseAll, 0, 0.0}); }
  // Long and Short are plain equity shares of +1 and -1: indistinguishable from Equity_pct(±1.0).
  static Signal long_() { return equity_pct(1.0); }
  static Signal short_() { return equity_pct(-1.0); }
};

// The side a signal's order opens: +1 buys, -1 sells, 0 when it is not known when it is given (a
// close of the position, a cancel, a size of zero or NaN).
inline double direction_of(const SignalAction& action, const OrderSpec& spec) {
  if (spec.close_position) return 0.0;
  switch (action.kind) {
    case SignalKind::Size:
    case SignalKind::EquityPct:
    case SignalKind::Cash:
    case SignalKind::Risk:
      return action.value > 0.0 ? 1.0 : action.value < 0.0 ? -1.0 : 0.0;
    default:
      return 0.0;
  }
}

}  // namespace tarvo
