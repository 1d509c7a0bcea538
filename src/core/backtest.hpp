#pragma once
// The backtest engine: runs the bar cycle (open event, signals, close event) on a shared cursor,
// feeding its order book and keeping the ledger and the two equity series. Python drives it bar
// by bar (next/signal/on_bar_close) or hands it a whole run (signal_list, signal_dict, skip),
// which then loops natively.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/big_alloc.hpp"
#include "core/ctx.hpp"
#include "core/execution.hpp"
#include "core/orderbook.hpp"
#include "core/signal.hpp"

namespace tarvo {

// The prices of a bar that the bar events read: the high and low only while the order book has
// conditional orders or protections (NaN otherwise, and never read).
struct BarPrices {
  double open;
  double close;
  double high = kNaN;
  double low = kNaN;
};

class Backtest {
 public:
  Backtest(Cursor cursor, double initial_capital, bool process_orders_on_close, bool debug,
           const ExecutionSettings& settings = {});

  // Open event on the cursor's current bar: new NaN equity entries, price update, and (unless
  // orders fill on the close) the fills of the queued orders, which also write the entries.
  void on_bar_open();
  // Close event: price update, and the fills when orders fill on the close.
  void on_bar_close();
  // At most one queued order for the signal, sized on the current bar; `spec` makes it a
  // conditional order or attaches a bracket. Returns the order placed, if any.
  std::optional<uint64_t> signal(const SignalAction& signal, const OrderSpec* spec = nullptr);
  // Removes a pending order; false when none with that id is pending.
  bool cancel(uint64_t order_id) { return book_.cancel(order_id, ledger_); }
  // Advances the cursor and runs the open event; nullopt (nothing run) at the end.
  std::optional<uint64_t> next();

  // One bar cycle per item (null item: no signal); stops when the cursor has no further bar. An
  // item's `spec` names an entry of `specs` (1-based).
  void signal_list(const SignalItems& items, const std::vector<OrderSpec>& specs = {});
  // Cycles without signals until the cursor stands on the skip's target bar.
  void skip(const CtxSkip& skip);

  // For a driver that runs many backtests in step and reads their bars itself (a portfolio): it
  // holds the cursor (CursorWrite) around each call, passes bar `index` with its prices (high and
  // low at least while needs_range()) and the cursor's instrument, and calls these where it would
  // call next(), signal() and on_bar_close(), with their results bit for bit, minus the reads of
  // the cursor and the store.
  // Moves the cursor to bar `index`: the part of next() that these leave to the driver, which may
  // do it once after a run of them, as nothing in them reads the cursor.
  void set_bar(uint64_t index) {
    CursorState& cs = cursor_.state();
    cs.bar_index = index;
    cs.is_initialized = true;
  }
  // The rest of next() onto bar `index`, the one after the cursor's current bar.
  void open_bar(uint64_t index, const BarPrices& bar, const Instrument& inst) { open_event(bar, index, inst); }
  // The same on a book that is idle, in one pass (see quiet_cycle); false, nothing done, when the
  // book is not idle. It also does what on_bar_close() would do next without a signal between,
  // which with fills at the open changes nothing: there it is next() itself.
  bool quiet_bar(const BarPrices& bar, const Instrument& inst) {
    if (!book_.idle_with(ledger_)) return false;
    quiet_cycle(bar, inst);
    return true;
  }
  // quiet_bar in two halves, so that a driver can mark the open trades of four legs side by side
  // (see Ledger::mark_four): the bar's prices (false, nothing done, when the book is not idle),
  // then the rest, of one leg or of four. Nothing else may run on the leg in between.
  bool quiet_bar_priced(const BarPrices& bar, const Instrument& inst) {
    if (!book_.idle_with(ledger_)) return false;
    quiet_price(bar, inst);
    return true;
  }
  [[gnu::always_inline]] void finish_quiet() {
    ledger_.mark(price_);  // open trades are active: nothing to refuse
    quiet_marked();
  }
  static void finish_quiet_four(Backtest* const* engines);
  // signal() on the cursor's current bar `index`.
  std::optional<uint64_t> place_at(const SignalAction& signal, const OrderSpec* spec, uint64_t index,
                                   const Instrument& inst);
  // on_bar_close() on the cursor's current bar `index`.
  void close_bar(uint64_t index, const BarPrices& bar, const Instrument& inst) { close_event(bar, index, inst); }
  bool needs_range() const { return book_.needs_range(); }
  // A margin call that the account makes (see OrderBook::liquidate), on the current bar `index`.
  void liquidate_at(uint64_t index, const Instrument& inst);
  // Room for the entries of `count` more bars, so that a long driven run maps them whole.
  void reserve_bars(size_t count);

  // Makes this backtest one leg of a shared account (a portfolio), which it then reads for sizing
  // and margin; the account outlives it.
  // A leg keeps no net equity list: the account's figures are the portfolio's.
  void set_account(const SharedAccount* account) {
    account_ = account;
    keeps_net_equity_ = false;
  }

  const Cursor& cursor() const { return cursor_; }
  size_t len() const { return cursor_.len(); }
  double initial_capital() const { return initial_capital_; }
  bool process_orders_on_close() const { return process_orders_on_close_; }
  bool debug() const { return debug_; }
  double price() const { return price_; }
  const BigVector<double>& equity_list() const { return equity_; }
  const BigVector<double>& net_equity_list() const { return net_equity_; }
  const Ledger& ledger() const { return ledger_; }
  const OrderBook& book() const { return book_; }

 private:
  // `count` bar cycles, item k of `items` on the k-th (see signal_list).
  void run_cycles(const SignalItems& items, size_t count, const std::vector<OrderSpec>& specs);
  // The cycles of bars [index, end), none with a signal, while the book only watches `levels`:
  // a bar that reaches neither is its price update and its mark, with the results of the full
  // cycle and none of its passes. Stops before a bar that may reach one, which the full cycle
  // then runs; returns the bars it ran.
  size_t quiet_run(const OhlcvColumns& bars, uint64_t index, uint64_t end, const Instrument& inst,
                   const OrderBook::WatchedLevels& levels);

  void open_event(const BarPrices& bar, uint64_t bar_index, const Instrument& inst);
  void close_event(const BarPrices& bar, uint64_t bar_index, const Instrument& inst);
  // The whole cycle of a bar without a signal on an idle book: the price update and the mark,
  // with the results of open_event and close_event and none of their passes.
  void quiet_cycle(const BarPrices& bar, const Instrument& inst);
  void quiet_price(const BarPrices& bar, const Instrument& inst) {
    // A cycle's bar is a new one: no earlier pricing to compare with, and none to remember.
    priced_ = false;
    price_bar(bar, inst, book_.needs_range());
  }
  // The equity entries of a quiet cycle whose open trades are marked: the mark of
  // mark_open_trades, written once instead of over the open event's NaN entries.
  void quiet_marked() {
    const double net_equity = initial_capital_ + ledger_.net_profit;
    equity_.push_back(net_equity + ledger_.open_profit);
    if (keeps_net_equity_) net_equity_.push_back(net_equity);
  }
  std::optional<uint64_t> place(const SignalAction& signal, const OrderSpec* spec, uint64_t bar_index,
                                const Instrument& inst);
  void price_update(const BarPrices& bar, const Instrument& inst);
  void price_bar(const BarPrices& bar, const Instrument& inst, bool ranged);  // price_update's work
  FillEnv fill_env(uint64_t bar_index, const Instrument& inst);
  void process(uint64_t bar_index, const Instrument& inst);
  // Equity that Equity_pct sizes on: the latest entry; with fills on the close, between the open
  // and the close event (entry still NaN), the previous bar's entry, or the initial capital.
  double sizing_equity() const;

  Cursor cursor_;
  OrderBook book_;
  double initial_capital_;
  bool process_orders_on_close_;
  bool debug_;  // stored only
  double price_ = kNaN;
  BarRange range_;  // the priced bar on the tick grid, for conditional orders and protections
  const SharedAccount* account_ = nullptr;
  bool keeps_net_equity_ = true;  // an empty list is never written by the mark
  struct PriceInputs {
    double open, close, high, low, min_tick;
  };
  PriceInputs last_priced_{};  // what price_ and the fill price were last computed from
  bool priced_ = false;
  // One entry per bar: long runs map them whole (see BigVector) instead of faulting page by page.
  BigVector<double> equity_;
  BigVector<double> net_equity_;
  Ledger ledger_;
};

}  // namespace tarvo
