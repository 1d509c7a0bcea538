#pragma once
// A portfolio: many instruments trading one account. Each leg is a Backtest on its own bars (its
// own cursor and order book, with the book's rules unchanged); the portfolio owns the merged
// calendar, the shared cash and margin, and rebalancing. It tells every leg what the account holds
// through one SharedAccount, kept current in O(1) per leg event from running totals.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/backtest.hpp"
#include "core/big_alloc.hpp"
#include "core/execution.hpp"
#include "core/ohlcv.hpp"
#include "core/signal.hpp"
#include "core/sym.hpp"

namespace tarvo {

struct LegSpec {
  std::string name;
  ArcOhlcv store;
  Sym sym;
  ExecutionSettings settings;
};

// A bulk run's signals for one leg: item k is the signal on the leg's k-th bar from its next
// one (as Backtest::signal_list counts); an item's `spec` names an entry of `specs` (1-based).
struct LegSignals {
  size_t leg = 0;
  SignalItems items;
  std::vector<OrderSpec> specs;
};

class Portfolio {
 public:
  // ValueError for no legs, a repeated name, bars without open times or not in increasing open
  // time, or invalid settings.
  Portfolio(std::vector<LegSpec> legs, double initial_capital, bool process_orders_on_close);

  size_t leg_count() const { return legs_.size(); }
  // ValueError naming `name` when no leg has it.
  size_t leg_index(std::string_view name) const;
  const std::string& leg_name(size_t leg) const { return legs_[leg].name; }
  const Backtest& leg(size_t leg) const { return *legs_[leg].engine; }
  // Whether the leg has had a bar yet (it has a price and may be given orders).
  bool started(size_t leg) const { return legs_[leg].engine->cursor().is_initialized(); }

  // The calendar: every distinct open time of any leg (time_key form), ascending.
  const std::vector<int64_t>& times() const { return times_; }
  size_t step_count() const { return times_.size(); }
  // Steps run so far; the current step is steps_run() - 1.
  uint64_t steps_run() const { return next_step_; }
  // The legs with a bar at `step`, in leg order.
  std::span<const uint32_t> legs_at(uint64_t step) const {
    return {step_legs_.data() + step_begin_[step], step_legs_.data() + step_begin_[step + 1]};
  }

  // One step: every leg with a bar at the next open time advances and runs its open event (the
  // others keep their bar and marks). The step's equity entry is written here, or with fills on
  // the close by on_step_close. nullopt (nothing run) after the last step.
  std::optional<uint64_t> next();
  // The close events of the legs that moved at the current step, then the step's equity entry.
  void on_step_close();
  // An order on a leg for a signal, sized on the account's equity and the leg's current bar.
  std::optional<uint64_t> signal(size_t leg, const SignalAction& signal, const OrderSpec* spec = nullptr);
  bool cancel(size_t leg, uint64_t order_id) { return legs_[leg].engine->cancel(order_id); }
  // For each (leg, weight): the market order that moves the leg's position to weight x equity /
  // price (the sizing equity, the leg's current price), on its quantity steps. Returns the orders
  // placed and their sizes. ValueError, nothing placed, for a non-finite weight, a leg named
  // twice, a leg without a price yet, or an equity that is not positive.
  std::vector<std::pair<size_t, double>> rebalance(const std::vector<std::pair<size_t, double>>& weights);
  // Runs every remaining step with the legs' signals. ValueError, nothing run, when a leg's list
  // is longer than its remaining bars.
  void signal_lists(const std::vector<LegSignals>& signals);

  double initial_capital() const { return initial_capital_; }
  bool process_orders_on_close() const { return process_orders_on_close_; }
  const BigVector<double>& equity_list() const { return equity_; }
  // Whether the account makes margin calls (a portfolio of several legs with a maintenance
  // margin), and how often one closed the trades of the legs at a step; one leg's are its own.
  bool calls_margin() const { return !maintenance_.empty() || legs_[0].engine->book().settings().calls_margin(); }
  uint64_t margin_calls() const { return legs_.size() == 1 ? legs_[0].engine->ledger().margin_calls : margin_calls_; }
  // The latest entry, or the initial capital before the first step.
  double equity() const { return equity_.empty() ? initial_capital_ : equity_.back(); }
  // The equity that sizes orders (as Backtest's): the latest entry; with fills on the close,
  // between the open events and on_step_close, the previous step's (or the initial capital).
  double sizing_equity() const;

 private:
  struct alignas(64) Leg {
    // What a step reads, on one cache line.
    std::unique_ptr<Backtest> engine;  // fixed address: the account outlives it
    Instrument inst;
    uint64_t bars_run = 0;  // bars the leg has moved through: its next bar's index
    uint64_t first = 0, end = 0;  // the bars its buffer holds, [first, end)
    const ArcOhlcv* store = nullptr;  // the engine cursor's store
    uint64_t version = 0;   // the store's version when the calendar was made of it
    std::string name;
  };
  // A leg as of its last event (kept apart, where the per-step sums read them without a visit to
  // every leg's ledger): net and open profit, their sum, and |position| x price.
  struct Figures {
    double net = 0.0, open = 0.0, pnl = 0.0, exposure = 0.0;
  };
  // A leg's current bar and the ones after it, copied under its store's read lock while the store
  // had the portfolio's version: while the version stays, they are what the store holds, so the
  // steps read them here and take each store's lock once per kBars bars.
  struct alignas(64) BarBuffer {
    static constexpr size_t kBars = 32;
    BarPrices bar[kBars];
  };

  // step_begin_ (zeroed) and step_legs_ (sized) from each leg's times, subsets of the calendar.
  void index_steps(const std::vector<std::vector<int64_t>>& leg_times);
  // RuntimeError, nothing moved, when a store changed since the calendar was made.
  void check_unchanged(std::span<const uint32_t> legs) const;
  [[noreturn]] void changed(size_t leg) const;
  // check_unchanged (when `check`), and each moving leg's next bar at hand in its buffer; a refill
  // refuses a changed store in any case.
  void prepare(std::span<const uint32_t> moving, bool check);
  // The driver's side of Backtest::set_bar: each moving leg's cursor on its current bar; in a bulk
  // run, which holds every cursor, once when the run ends (or fails).
  void set_bars(std::span<const uint32_t> moving);
  void refill(size_t leg);
  // Whether a step of the Python loop checks its moving legs' stores: not while no store anywhere
  // has been written since the portfolio read its legs; once one has, every step (a change is
  // refused when its leg moves).
  bool must_check();
  // Leg `i`'s next() and on_bar_close() on its buffered bar. The _entered forms run between
  // enter and leave (as each leg of run_event); open_entered, for fills at the open only, runs the
  // cycle in one pass when the leg's book is idle (then next() itself).
  void open_leg(size_t i);
  void close_leg(size_t i);
  void open_entered(size_t i);
  // The marks of quiet legs with many open trades wait in open_entered until four are there,
  // which are then marked side by side (Backtest::finish_quiet_four): the rest of their quiet
  // cycles, and their leave. Before any other leg's event, and after the last leg of a step.
  void finish_waiting();
  static constexpr size_t kFourMarksFrom = Ledger::kRowsFrom;  // open trades: with fewer a mark waits on little
  void close_entered(size_t i);
  // Runs `event(i)` on each moving leg `i`, in leg order; when `fills`, the legs whose queued market
  // orders sell against their position go first, so that the margin they free is there for the
  // buys of the same step (as a rebalance that rotates from one leg to another needs).
  template <class Event>
  void run_event(std::span<const uint32_t> moving, bool fills, Event&& event);
  bool sells_first(size_t i) const;
  static bool sells_first_scan(const Backtest& bt);  // sells_first of a leg with a position and orders
  // What leg `i` reads of the account before an event, and the totals after it.
  void enter(size_t i);
  void leave(size_t i);
  // The step's entry: (initial + sum of net profits) + sum of open profits, in leg order; the
  // running totals are summed afresh with it, so that no rounding accumulates over steps.
  void write_entry();
  // After a fill event's entry: when the equity is below the legs' maintenance margins x their
  // exposures, each leg with a bar at the step closes every open trade (a margin call; a leg
  // without a bar cannot fill, and the check runs again at every step), and the entry is rewritten.
  void check_maintenance(std::span<const uint32_t> moving);
  [[noreturn]] void not_started(size_t leg) const;

  std::vector<Leg> legs_;
  std::vector<Figures> figures_;  // per leg
  std::vector<BarBuffer> bars_;   // per leg
  std::unordered_map<std::string, size_t> index_;  // leg by name
  std::unique_ptr<SharedAccount> account_;
  double initial_capital_;
  bool process_orders_on_close_;
  std::vector<int64_t> times_;
  std::vector<size_t> step_begin_;   // step s: step_legs_[step_begin_[s] .. step_begin_[s + 1])
  std::vector<uint32_t> step_legs_;
  uint64_t next_step_ = 0;
  std::vector<uint8_t> sells_first_;  // per leg, for the step being run
  // Per leg: an order was placed that may still wait as a market order (only such a leg can
  // sell first); cleared by a fill event that leaves none queued.
  std::vector<uint8_t> queued_;
  uint64_t writes_seen_ = 0;  // ArcOhlcv::writes_anywhere() before the legs were read
  bool checking_ = false;
  uint32_t waiting_[4] = {};  // legs whose marks wait (see finish_waiting)
  size_t waiting_count_ = 0;
  // Whether any leg checks a margin, the only reader of the other legs' totals (see enter).
  bool shares_margin_ = false;
  BigVector<double> equity_;
  double total_pnl_ = 0.0;
  double total_exposure_ = 0.0;
  std::vector<double> maintenance_;  // per leg (NaN: none); empty when the account calls no margin
  uint64_t margin_calls_ = 0;
};

}  // namespace tarvo
