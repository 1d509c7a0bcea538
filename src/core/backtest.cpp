#include "core/backtest.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/errors.hpp"
#include "core/interrupt.hpp"

namespace tarvo {

namespace {

Instrument instrument_of(const Sym& sym) { return Instrument{sym.min_tick, sym.min_qty, sym.price_scale}; }

// The cursor's current bar, index and instrument, read under one shared borrow.
struct CursorView {
  std::optional<BarPrices> bar;
  uint64_t bar_index = 0;
  Instrument inst;
};

CursorView view(const Cursor& cursor, bool with_bar) {
  CursorState& state = cursor.state();
  CursorRead guard(state);
  CursorView v;
  v.bar_index = state.bar_index;
  v.inst = instrument_of(state.sym);
  if (with_bar) {
    if (const BarRecord* r = read_bar(state, v.bar_index)) v.bar = BarPrices{r->open, r->close, r->high, r->low};
  }
  return v;
}

// The price a bar leaves the mark at: its close, else its open; NaN when it has neither, which
// leaves the price before.
double last_known(double open, double close) { return std::isnan(close) ? open : close; }

}  // namespace

Backtest::Backtest(Cursor cursor, double initial_capital, bool process_orders_on_close, bool debug,
                   const ExecutionSettings& settings)
    : cursor_(std::move(cursor)),
      book_(view(cursor_, false).inst.min_qty, settings),
      initial_capital_(initial_capital),
      process_orders_on_close_(process_orders_on_close),
      debug_(debug) {}

void Backtest::price_update(const BarPrices& bar, const Instrument& inst) {
  // The close event usually prices the very bar the open event priced: with the same inputs the
  // roundings (two divisions each) would give what price_ and the fill price already hold.
  const bool ranged = book_.needs_range();
  const PriceInputs inputs{bar.open, bar.close, ranged ? bar.high : kNaN, ranged ? bar.low : kNaN, inst.min_tick};
  if (priced_ && std::memcmp(&inputs, &last_priced_, sizeof inputs) == 0) return;
  priced_ = true;
  last_priced_ = inputs;
  price_bar(bar, inst, ranged);
}

void Backtest::price_bar(const BarPrices& bar, const Instrument& inst, bool ranged) {
  if (ranged) {
    // A missing price stays missing: nothing conditional fills on it.
    const double tick = inst.min_tick;
    range_ = BarRange{range_on_grid(bar.open, tick), range_on_grid(bar.high, tick), range_on_grid(bar.low, tick),
                      range_on_grid(bar.close, tick)};
  }
  // A missing price is never read as 0 (what the tick rounding makes of NaN). A missing close
  // leaves the mark at the last known price: this bar's open, else the price before. A missing
  // fill price leaves the orders queued until a bar has one.
  const double known = last_known(bar.open, bar.close);
  if (!std::isnan(known)) price_ = round_to_min_tick(known, inst.min_tick);
  const double fill = process_orders_on_close_ ? bar.close : bar.open;
  book_.fill_price = std::isnan(fill) ? kNaN : round_to_min_tick(fill, inst.min_tick);
}

FillEnv Backtest::fill_env(uint64_t bar_index, const Instrument& inst) {
  return FillEnv{bar_index, price_,   initial_capital_, inst, range_, process_orders_on_close_,
                 account_,  &equity_, &net_equity_};
}

void Backtest::process(uint64_t bar_index, const Instrument& inst) {
  if (auto err = book_.process(ledger_, fill_env(bar_index, inst))) throw RuntimeError(err->debug());
}

void Backtest::liquidate_at(uint64_t index, const Instrument& inst) {
  if (auto err = book_.liquidate(ledger_, fill_env(index, inst))) throw RuntimeError(err->debug());
}

void Backtest::open_event(const BarPrices& bar, uint64_t bar_index, const Instrument& inst) {
  equity_.push_back(kNaN);
  if (keeps_net_equity_) net_equity_.push_back(kNaN);
  price_update(bar, inst);
  if (!process_orders_on_close_) process(bar_index, inst);
}

double Backtest::sizing_equity() const {
  if (account_) return account_->sizing_equity;
  if (equity_.empty()) return initial_capital_;
  const double last = equity_.back();
  if (process_orders_on_close_ && std::isnan(last))
    return equity_.size() >= 2 ? equity_[equity_.size() - 2] : initial_capital_;
  return last;
}

std::optional<uint64_t> Backtest::place(const SignalAction& signal, const OrderSpec* spec, uint64_t bar_index,
                                        const Instrument& inst) {
  return book_.place_signal(signal, spec, ledger_, SignalEnv{bar_index, price_, sizing_equity(), inst});
}

void Backtest::quiet_cycle(const BarPrices& bar, const Instrument& inst) {
  quiet_price(bar, inst);
  finish_quiet();
}

void Backtest::finish_quiet_four(Backtest* const* engines) {
  Ledger* ledgers[4];
  double prices[4];
  for (int k = 0; k < 4; ++k) ledgers[k] = &engines[k]->ledger_, prices[k] = engines[k]->price_;
  Ledger::mark_four(ledgers, prices);
  for (int k = 0; k < 4; ++k) engines[k]->quiet_marked();
}

void Backtest::close_event(const BarPrices& bar, uint64_t bar_index, const Instrument& inst) {
  price_update(bar, inst);
  if (process_orders_on_close_) process(bar_index, inst);
}

void Backtest::on_bar_open() {
  const CursorView v = view(cursor_, true);
  if (!v.bar) {
    // The cycle's entries exist even when its bar does not; they stay NaN.
    equity_.push_back(kNaN);
    if (keeps_net_equity_) net_equity_.push_back(kNaN);
    throw_missing_bar(v.bar_index, cursor_.len());
  }
  open_event(*v.bar, v.bar_index, v.inst);
}

void Backtest::on_bar_close() {
  const CursorView v = view(cursor_, true);
  if (!v.bar) throw_missing_bar(v.bar_index, cursor_.len());
  close_event(*v.bar, v.bar_index, v.inst);
}

std::optional<uint64_t> Backtest::signal(const SignalAction& signal, const OrderSpec* spec) {
  if (signal.kind == SignalKind::Hold) return std::nullopt;
  const CursorView v = view(cursor_, false);  // every order remembers the bar it was given on
  return place(signal, spec, v.bar_index, v.inst);
}

std::optional<uint64_t> Backtest::next() {
  const auto index = cursor_.next();
  if (index) on_bar_open();
  return index;
}

std::optional<uint64_t> Backtest::place_at(const SignalAction& signal, const OrderSpec* spec, uint64_t index,
                                           const Instrument& inst) {
  if (signal.kind == SignalKind::Hold) return std::nullopt;
  return place(signal, spec, index, inst);
}

void Backtest::reserve_bars(size_t count) {
  reserve_more(equity_, count);
  if (keeps_net_equity_) reserve_more(net_equity_, count);
}

size_t Backtest::quiet_run(const OhlcvColumns& bars, uint64_t index, uint64_t end, const Instrument& inst,
                           const OrderBook::WatchedLevels& levels) {
  const double tick = inst.min_tick;
  const bool watches = !std::isnan(levels.below) || !std::isnan(levels.above);
  const size_t at = equity_.size(), n = end - index;
  equity_.resize(at + n);  // room reserved by the run: no copy, and no zeroing (see BigVector)
  if (keeps_net_equity_) net_equity_.resize(at + n);
  double* const equity = equity_.data() + at;
  double* const net_equity_out = net_equity_.data() + at;
  const double net_equity = initial_capital_ + ledger_.net_profit;  // nothing realises in the run
  double price = price_;
  // A run that ends at a signal is followed by the bar cycle of the bar after: its bar is fetched
  // meanwhile.
  if (end < bars.size())
    for (const auto* column : {&bars.open, &bars.high, &bars.low, &bars.close}) __builtin_prefetch(column->data() + end);
  size_t k = 0;
  if (ledger_.open_count() == 0) {
    // Flat: every mark is 0 whatever the price, so every entry is the same, and only the last
    // known price of the run remains (no column but a few closes is read).
    ledger_.mark(price);
    std::fill(equity, equity + n, net_equity + ledger_.open_profit);
    for (uint64_t i = end; i-- > index;) {
      const double known = last_known(bars.open[i], bars.close[i]);
      if (!std::isnan(known)) {
        price = round_to_min_tick(known, tick);
        break;
      }
    }
    k = n;
  }
  // Everything the loop reads, in locals: the mark may call out, after which members are read again.
  const double *const open = bars.open.data(), *const high = bars.high.data(), *const low = bars.low.data(),
                      *const close = bars.close.data();
  const double below = levels.below, above = levels.above;
  // The bar of a quiet run: false, nothing done, for a bar that may reach a level.
  const auto price_bar_at = [&](uint64_t i) {
    // The bar's range as price_bar puts it on the tick grid; a NaN reaches nothing (and a bar
    // that the full cycle would not judge, for a NaN open, only costs it that cycle).
    if (watches && (range_on_grid(low[i], tick) <= below || range_on_grid(high[i], tick) >= above)) return false;
    const double known = last_known(open[i], close[i]);
    if (!std::isnan(known)) price = round_to_min_tick(known, tick);
    // The bar cycle after the run reads the open (and, when it fills, the range) that this loop
    // does not: kept on its way from memory, a line ahead, so that the cycle does not wait for it.
    if ((i & 7) == 0) __builtin_prefetch(open + i + 8);
    return true;
  };
  if (ledger_.open_count() == 1) {
    // One trade, the most common case: its mark in registers, and the ledger marked once at the
    // end with the last bar's price, which leaves what a mark on every bar would.
    const Trade& t = ledger_.open_trades().front();
    const double entry = t.entry->price, size = t.size, fees = t.fees;
    for (; k < n && price_bar_at(index + k); ++k) {
      const double open_profit = 0.0 + pnl_at(price, entry, size, fees);  // the mark's sum
      equity[k] = net_equity + open_profit;
    }
    if (k > 0) ledger_.mark(price);
  }
  for (; k < n && price_bar_at(index + k); ++k) {
    ledger_.mark(price);  // open trades are active: nothing to refuse
    equity[k] = net_equity + ledger_.open_profit;
  }
  // Net equity is the same on every bar of the run: one fill (wide stores) instead of a store per bar.
  if (keeps_net_equity_) std::fill(net_equity_out, net_equity_out + k, net_equity);
  if (k < n) {  // stopped before a bar that may reach a level
    equity_.resize(at + k);
    if (keeps_net_equity_) net_equity_.resize(at + k);
  }
  // The fill price and the range stay those of an earlier bar: nothing reads them before the
  // next price update, which prices its bar afresh (reading the last bar's other columns here
  // would fetch them from memory once more for nothing).
  price_ = price;
  priced_ = false;
  return k;
}

void Backtest::run_cycles(const SignalItems& items, size_t count, const std::vector<OrderSpec>& specs) {
  if (count == 0) return;
  // No Python runs inside the loop, so the cursor is held for the whole run and the store's
  // bars are read in place under one read lock instead of one lock per event.
  CursorState& cs = cursor_.state();
  CursorWrite guard(cs);
  const Instrument inst = instrument_of(cs.sym);
  cs.store->concrete().read([&](const OhlcvStore& store) {
    const OhlcvColumns& bars = store.bars;
    const uint64_t first = cs.is_initialized ? cs.bar_index + 1 : 0;
    const size_t available = first < bars.size() ? bars.size() - first : 0;
    const size_t cycles = std::min(count, available);
    reserve_more(equity_, cycles);
    reserve_more(net_equity_, cycles);
    // Each signal places at most one order, and a trade usually takes two (an entry and an exit):
    // room for what the run usually makes, so that its records are not moved as they grow.
    const size_t signals = items.placed.size();
    book_.reserve_orders(signals);
    reserve_more(ledger_.closed_trades, ledger_.open_count() + signals / 2);
    SignalItems::Reader reader(items);
    InterruptCheck interrupt;
    // Bars of a quiet run between two looks at the clock: a quiet bar takes a few nanoseconds.
    constexpr size_t kQuietSpan = 1024;
    size_t k = 0;
    while (k < cycles) {
      interrupt.step();  // between whole cycles: an interrupted run stops after its last one
      const uint64_t index = first + k;
      // Most bars carry no signal and find nothing to fill: they run as one quiet run. With fills
      // at the open, so does the bar of the next signal, whose order the cycle places after it
      // (with fills at the close, the order would size on the bar before's equity and fill on
      // this very bar).
      const uint64_t next = reader.next_placed();
      const size_t holds = std::min<uint64_t>(next, cycles) - k;
      const bool to_signal = !process_orders_on_close_ && next < cycles && holds < kQuietSpan;
      const size_t span = to_signal ? holds + 1 : std::min(holds, kQuietSpan);
      if (span > 0)
        if (const auto levels = book_.watched_levels(ledger_, index)) {
          const size_t ran = quiet_run(bars, index, index + span, inst, *levels);
          if (ran > 0) {
            k += ran;
            cs.bar_index = first + k - 1;
            cs.is_initialized = true;
            if (to_signal && ran == span) {
              const SignalAction* s = reader.at(k - 1);
              place(*s, s->spec ? &specs[s->spec - 1] : nullptr, first + k - 1, inst);
            }
            continue;
          }
        }
      cs.bar_index = index;
      cs.is_initialized = true;
      // Only the prices the events read: a run touches two columns of the store, four while
      // the book has orders or protections that the bar's range decides.
      const BarPrices bar = book_.needs_range()
                                ? BarPrices{bars.open[index], bars.close[index], bars.high[index], bars.low[index]}
                                : BarPrices{bars.open[index], bars.close[index]};
      const SignalAction* s = reader.at(k);
      open_event(bar, index, inst);
      // A first condition given on this bar needs no range before the next bar: orders are judged
      // from the bar after their own, and a trade is not judged by the bar it entered at the close.
      if (s) place(*s, s->spec ? &specs[s->spec - 1] : nullptr, index, inst);
      // The close event's price update would recompute the open event's prices from the same
      // bar and instrument: only its fills remain.
      if (process_orders_on_close_) process(index, inst);
      ++k;
    }
  });
}

void Backtest::signal_list(const SignalItems& items, const std::vector<OrderSpec>& specs) {
  run_cycles(items, items.count, specs);
}

void Backtest::skip(const CtxSkip& skip) {
  const auto target = cursor_.skip_target(skip);
  if (!target) return;
  size_t cycles = 0;
  if (!cursor_.is_initialized()) {
    cycles = *target + 1;  // the first cycle goes to bar 0
  } else {
    const uint64_t at = cursor_.bar_index();
    cycles = at < *target ? *target - at : 0;
  }
  static const SignalItems kHolds;
  run_cycles(kHolds, cycles, {});
}

}  // namespace tarvo
