#include "core/portfolio.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <utility>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/orderbook.hpp"

namespace tarvo {

namespace {

std::string quoted_leg(const std::string& name) { return "leg '" + name + "'"; }

// The leg's open times, refused when one is missing or does not follow the one before.
std::vector<int64_t> open_times_of(const LegSpec& leg, uint64_t& version) {
  return leg.store.read_versioned([&](const OhlcvStore& s, uint64_t v) {
    version = v;
    const auto& t = s.bars.open_time;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == kNoTime)
        throw ValueError(quoted_leg(leg.name) + ": bar " + std::to_string(i) + " has no open time");
      if (i > 0 && t[i] <= t[i - 1])
        throw ValueError(quoted_leg(leg.name) + ": open times must increase, but bar " + std::to_string(i) +
                         " does not open after bar " + std::to_string(i - 1));
    }
    return std::vector<int64_t>(t.begin(), t.end());
  });
}

// The union of the legs' times (each strictly increasing), merged pair by pair: log2(legs) passes
// over the times, and none when the legs share one calendar.
std::vector<int64_t> calendar_of(const std::vector<std::vector<int64_t>>& leg_times) {
  if (std::all_of(leg_times.begin(), leg_times.end(), [&](const auto& t) { return t == leg_times[0]; }))
    return leg_times[0];
  std::vector<std::vector<int64_t>> parts = leg_times;
  while (parts.size() > 1) {
    std::vector<std::vector<int64_t>> merged((parts.size() + 1) / 2);
    for (size_t k = 0; k + 1 < parts.size(); k += 2) {
      merged[k / 2].reserve(parts[k].size() + parts[k + 1].size());
      std::set_union(parts[k].begin(), parts[k].end(), parts[k + 1].begin(), parts[k + 1].end(),
                     std::back_inserter(merged[k / 2]));
    }
    if (parts.size() % 2) merged.back() = std::move(parts.back());
    parts = std::move(merged);
  }
  parts[0].shrink_to_fit();
  return std::move(parts[0]);
}

double exposure_of(const Backtest& bt) {
  const double pos = bt.ledger().position;
  return pos == 0.0 ? 0.0 : std::fabs(pos) * bt.price();
}

}  // namespace

Portfolio::Portfolio(std::vector<LegSpec> legs, double initial_capital, bool process_orders_on_close)
    : account_(std::make_unique<SharedAccount>()),
      initial_capital_(initial_capital),
      process_orders_on_close_(process_orders_on_close) {
  if (legs.empty()) throw ValueError("a portfolio needs at least one leg");
  if (legs.size() > UINT32_MAX) throw ValueError("too many legs");
  for (size_t i = 0; i < legs.size(); ++i) {
    if (!index_.emplace(legs[i].name, i).second) throw ValueError(quoted_leg(legs[i].name) + " is given twice");
    validate(legs[i].settings);
    // With several legs the account makes the margin call (see check_maintenance), not a leg on
    // its own equity; one leg is its own account, and keeps a Backtest's call bit for bit.
    if (legs.size() > 1 && legs[i].settings.calls_margin()) {
      maintenance_.resize(legs.size(), kNaN);
      maintenance_[i] = legs[i].settings.maintenance_margin;
      legs[i].settings.maintenance_margin = kNaN;
    }
  }
  // Each leg's times, then the calendar and which legs have a bar at each of its steps.
  std::vector<std::vector<int64_t>> leg_times(legs.size());
  std::vector<uint64_t> versions(legs.size());
  writes_seen_ = ArcOhlcv::writes_anywhere();  // before the versions: a write after it shows in both
  size_t total = 0;
  for (size_t i = 0; i < legs.size(); ++i) {
    leg_times[i] = open_times_of(legs[i], versions[i]);
    total += leg_times[i].size();
  }
  times_ = calendar_of(leg_times);
  step_begin_.assign(times_.size() + 1, 0);
  step_legs_.resize(total);
  if (total == times_.size() * legs.size()) {
    // Every leg has every step (each leg's times are distinct and all in the calendar).
    for (size_t s = 0; s < times_.size(); ++s) {
      step_begin_[s + 1] = (s + 1) * legs.size();
      for (size_t i = 0; i < legs.size(); ++i) step_legs_[s * legs.size() + i] = static_cast<uint32_t>(i);
    }
  } else {
    index_steps(leg_times);
  }
  legs_.reserve(legs.size());
  for (size_t i = 0; i < legs.size(); ++i) {
    LegSpec& spec = legs[i];
    Leg leg;
    leg.name = std::move(spec.name);
    leg.inst = Instrument{spec.sym.min_tick, spec.sym.min_qty, spec.sym.price_scale};
    leg.version = versions[i];
    leg.engine = std::make_unique<Backtest>(Cursor(spec.store, std::move(spec.sym)), initial_capital,
                                            process_orders_on_close, false, spec.settings);
    leg.engine->set_account(account_.get());
    leg.store = &leg.engine->cursor().store().concrete();
    legs_.push_back(std::move(leg));
  }
  figures_.assign(legs_.size(), Figures{});
  bars_.resize(legs_.size());
  sells_first_.assign(legs_.size(), false);
  queued_.assign(legs_.size(), false);
  for (const Leg& leg : legs_) shares_margin_ |= leg.engine->book().settings().checks_margin();
  account_->sizing_equity = initial_capital_;
}

void Portfolio::index_steps(const std::vector<std::vector<int64_t>>& leg_times) {
  for (size_t i = 0; i < leg_times.size(); ++i) {
    // Each leg's times are a sorted subset of the calendar: one merge walk finds their steps.
    size_t s = 0;
    for (const int64_t t : leg_times[i]) {
      while (times_[s] < t) ++s;
      ++step_begin_[s + 1];
    }
  }
  for (size_t s = 0; s < times_.size(); ++s) step_begin_[s + 1] += step_begin_[s];
  std::vector<size_t> fill(step_begin_.begin(), step_begin_.end() - 1);
  for (size_t i = 0; i < leg_times.size(); ++i) {
    size_t s = 0;
    for (const int64_t t : leg_times[i]) {
      while (times_[s] < t) ++s;
      step_legs_[fill[s]++] = static_cast<uint32_t>(i);
    }
  }
}

size_t Portfolio::leg_index(std::string_view name) const {
  if (const auto it = index_.find(std::string(name)); it != index_.end()) return it->second;
  throw ValueError("the portfolio has no leg named '" + std::string(name) + "'");
}

double Portfolio::sizing_equity() const {
  if (equity_.empty()) return initial_capital_;
  const double last = equity_.back();
  if (process_orders_on_close_ && std::isnan(last))
    return equity_.size() >= 2 ? equity_[equity_.size() - 2] : initial_capital_;
  return last;
}

void Portfolio::changed(size_t leg) const {
  throw RuntimeError("the bars of " + quoted_leg(legs_[leg].name) + " changed after the portfolio was made");
}

bool Portfolio::must_check() {
  if (!checking_ && ArcOhlcv::writes_anywhere() != writes_seen_) checking_ = true;
  return checking_;
}

void Portfolio::check_unchanged(std::span<const uint32_t> legs) const {
  for (const uint32_t i : legs)
    if (legs_[i].store->version() != legs_[i].version) changed(i);
}

void Portfolio::refill(size_t i) {
  Leg& leg = legs_[i];
  BarBuffer& b = bars_[i];
  // From the current bar on, which on_step_close may still read.
  const uint64_t first = leg.bars_run == 0 ? 0 : leg.bars_run - 1;
  const bool same = leg.store->read_versioned([&](const OhlcvStore& s, uint64_t version) {
    if (version != leg.version) return false;
    const OhlcvColumns& c = s.bars;
    const size_t n = first < c.size() ? std::min(BarBuffer::kBars, c.size() - static_cast<size_t>(first)) : 0;
    for (size_t k = 0; k < n; ++k) {
      const size_t at = static_cast<size_t>(first) + k;
      b.bar[k] = BarPrices{c.open[at], c.close[at], c.high[at], c.low[at]};
    }
    leg.first = first;
    leg.end = first + n;
    return true;
  });
  if (!same) changed(i);
  // The calendar counts the bars the store had at its version, so the next one is there.
  if (leg.bars_run >= leg.end) throw_missing_bar(leg.bars_run, leg.store->len());
}

void Portfolio::prepare(std::span<const uint32_t> moving, bool check) {
  for (const uint32_t i : moving) {
    const Leg& leg = legs_[i];
    if (check && leg.store->version() != leg.version) changed(i);
    if (leg.bars_run >= leg.end) refill(i);
  }
}

void Portfolio::set_bars(std::span<const uint32_t> moving) {
  for (const uint32_t i : moving)
    if (legs_[i].bars_run > 0) legs_[i].engine->set_bar(legs_[i].bars_run - 1);
}

void Portfolio::open_leg(size_t i) {
  Leg& leg = legs_[i];
  const uint64_t index = leg.bars_run++;
  leg.engine->open_bar(index, bars_[i].bar[index - leg.first], leg.inst);
}

void Portfolio::open_entered(size_t i) {
  Leg& leg = legs_[i];
  const uint64_t index = leg.bars_run++;
  const BarPrices& bar = bars_[i].bar[index - leg.first];
  // A quiet cycle neither fills nor sizes, so it reads nothing of the account; every event that
  // does enters first, after the marks that wait.
  const auto open = [&] {
    if (waiting_count_) finish_waiting();
    enter(i);
    leg.engine->open_bar(index, bar, leg.inst);
    leave(i);
  };
  const bool few = leg.engine->ledger().open_count() < kFourMarksFrom;
  if (few && waiting_count_ == 0) {  // as a Backtest's bar, in one pass
    if (leg.engine->quiet_bar(bar, leg.inst))
      leave(i);
    else
      open();
    return;
  }
  if (!leg.engine->quiet_bar_priced(bar, leg.inst)) return open();
  if (few) {
    finish_waiting();  // the legs' figures go on in leg order
    leg.engine->finish_quiet();
    leave(i);
    return;
  }
  waiting_[waiting_count_++] = static_cast<uint32_t>(i);
  if (waiting_count_ == 4) finish_waiting();
}

void Portfolio::finish_waiting() {
  const size_t n = std::exchange(waiting_count_, 0);
  if (n == 4) {
    Backtest* engines[4];
    for (size_t k = 0; k < 4; ++k) engines[k] = legs_[waiting_[k]].engine.get();
    Backtest::finish_quiet_four(engines);
  } else {
    for (size_t k = 0; k < n; ++k) legs_[waiting_[k]].engine->finish_quiet();
  }
  for (size_t k = 0; k < n; ++k) leave(waiting_[k]);
}

void Portfolio::close_entered(size_t i) {
  enter(i);
  close_leg(i);
  leave(i);
}

void Portfolio::close_leg(size_t i) {
  Leg& leg = legs_[i];
  const uint64_t index = leg.bars_run - 1;
  leg.engine->close_bar(index, bars_[i].bar[index - leg.first], leg.inst);
}

void Portfolio::enter(size_t i) {
  // With one leg the others hold exactly nothing: total - own is then 0.0, bit for bit.
  if (shares_margin_) {
    account_->other_pnl = total_pnl_ - figures_[i].pnl;
    account_->other_exposure = total_exposure_ - figures_[i].exposure;
  }
  account_->sizing_equity = sizing_equity();
}

void Portfolio::leave(size_t i) {
  Figures& leg = figures_[i];
  const Backtest& bt = *legs_[i].engine;
  const Ledger& l = bt.ledger();
  const double pnl = l.net_profit + l.open_profit, exposure = exposure_of(bt);
  // Taken off before the new value goes on: with one leg the total is then that value exactly.
  if (shares_margin_) {
    total_pnl_ = (total_pnl_ - leg.pnl) + pnl;
    total_exposure_ = (total_exposure_ - leg.exposure) + exposure;
  }
  leg.net = l.net_profit;
  leg.open = l.open_profit;
  leg.pnl = pnl;
  leg.exposure = exposure;
}

void Portfolio::check_maintenance(std::span<const uint32_t> moving) {
  if (maintenance_.empty()) return;
  double required = 0.0;
  for (size_t i = 0; i < figures_.size(); ++i)
    if (!std::isnan(maintenance_[i])) required += maintenance_[i] * figures_[i].exposure;
  if (!(equity_.back() < required)) return;
  bool called = false;
  for (const uint32_t i : moving) {
    if (legs_[i].engine->ledger().open_trades().empty()) continue;
    legs_[i].engine->liquidate_at(legs_[i].bars_run - 1, legs_[i].inst);
    leave(i);
    called = true;
  }
  if (!called) return;
  ++margin_calls_;
  write_entry();
}

void Portfolio::write_entry() {
  double net = 0.0, open = 0.0, pnl = 0.0, exposure = 0.0;
  for (const Figures& leg : figures_) {
    net += leg.net;
    open += leg.open;
    pnl += leg.pnl;
    exposure += leg.exposure;
  }
  // In the order of a Backtest's mark: (initial capital + net profit) + open profit.
  equity_.back() = (initial_capital_ + net) + open;
  total_pnl_ = pnl;
  total_exposure_ = exposure;
  account_->sizing_equity = sizing_equity();
}

bool Portfolio::sells_first(size_t i) const {
  if (!queued_[i]) return false;
  const Backtest& bt = *legs_[i].engine;
  if (bt.ledger().position == 0.0 || bt.book().pending_count() == 0) return false;
  return sells_first_scan(bt);
}

bool Portfolio::sells_first_scan(const Backtest& bt) {
  const double position = bt.ledger().position;
  double market = 0.0;
  bt.book().for_each_pending([&](const PendingOrder& p) {
    if (!p.spec || p.spec->type == OrderType::Market) market += p.order->size;
  });
  return position > 0.0 ? market < 0.0 : market > 0.0;
}

template <class Event>
void Portfolio::run_event(std::span<const uint32_t> moving, bool fills, Event&& event) {
  const auto run = [&](uint32_t i) {
    event(i);
    if (fills && queued_[i] && !legs_[i].engine->book().has_market_orders()) queued_[i] = false;
  };
  bool reorder = false;
  if (fills)
    for (const uint32_t i : moving) reorder |= (sells_first_[i] = sells_first(i));
  if (!reorder) {
    for (const uint32_t i : moving) run(i);
    return;
  }
  for (const uint32_t i : moving)
    if (sells_first_[i]) run(i);
  for (const uint32_t i : moving)
    if (!sells_first_[i]) run(i);
}

std::optional<uint64_t> Portfolio::next() {
  if (next_step_ >= times_.size()) return std::nullopt;
  const uint64_t step = next_step_;
  const auto moving = legs_at(step);
  prepare(moving, must_check());
  ++next_step_;
  if (equity_.size() == equity_.capacity()) equity_.reserve(std::max<size_t>(64, 2 * equity_.capacity()));
  equity_.push_back(kNaN);
  if (!process_orders_on_close_) {
    try {
      run_event(moving, true, [&](uint32_t i) {
        CursorWrite guard(legs_[i].engine->cursor().state());
        legs_[i].engine->set_bar(legs_[i].bars_run);
        open_entered(i);
      });
    } catch (...) {
      finish_waiting();  // the legs whose bar ran are marked, whatever failed after them
      throw;
    }
    finish_waiting();
    write_entry();
    check_maintenance(moving);
  } else {
    // Nothing fills or marks before the close: the legs' figures (and the price their exposure
    // was taken at) stay those of their last mark until their close event.
    for (const uint32_t i : moving) {
      CursorWrite guard(legs_[i].engine->cursor().state());
      legs_[i].engine->set_bar(legs_[i].bars_run);
      open_leg(i);
    }
    account_->sizing_equity = sizing_equity();
  }
  return step;
}

void Portfolio::on_step_close() {
  if (next_step_ == 0) throw RuntimeError("no step has run yet: on_step_close follows a step");
  // With fills at the open a close event only prices the bar again, as its open event did, and
  // no order given since has filled: every leg and the step's entry are what the open left, and
  // nothing reads a store (the next step checks them).
  if (!process_orders_on_close_) return;
  const auto moving = legs_at(next_step_ - 1);
  if (must_check()) check_unchanged(moving);  // the buffers still hold each moving leg's current bar
  run_event(moving, true, [&](uint32_t i) {
    CursorWrite guard(legs_[i].engine->cursor().state());
    close_entered(i);
  });
  write_entry();
  check_maintenance(moving);
}

void Portfolio::not_started(size_t leg) const {
  throw ValueError(quoted_leg(legs_[leg].name) + " has had no bar yet, so it has no price to trade at");
}

std::optional<uint64_t> Portfolio::signal(size_t leg, const SignalAction& signal, const OrderSpec* spec) {
  if (signal.kind == SignalKind::Hold) return std::nullopt;
  if (!started(leg)) not_started(leg);
  enter(leg);
  queued_[leg] = true;  // when it places a market order: a fill event clears it
  return legs_[leg].engine->signal(signal, spec);
}

std::vector<std::pair<size_t, double>> Portfolio::rebalance(const std::vector<std::pair<size_t, double>>& weights) {
  std::vector<bool> seen(legs_.size(), false);
  const double equity = sizing_equity();
  std::vector<std::pair<size_t, double>> orders;
  for (const auto& [i, w] : weights) {
    if (!std::isfinite(w))
      throw ValueError("the weight of " + quoted_leg(legs_[i].name) + " must be a finite number, got " +
                       format_float(w));
    if (seen[i]) throw ValueError(quoted_leg(legs_[i].name) + " is given twice");
    seen[i] = true;
    const Backtest& bt = *legs_[i].engine;
    // What the leg will hold once its queued market orders fill (a leg without a bar since the
    // last rebalance still waits for them): the target counts from there, not from the fills.
    double position = bt.ledger().position;
    bt.book().for_each_pending([&](const PendingOrder& p) {
      if (!p.spec || (p.spec->type == OrderType::Market && !p.spec->close_position)) position += p.order->size;
    });
    if (w == 0.0 && position == 0.0) continue;
    if (!started(i)) not_started(i);
    if (!(equity > 0.0)) throw ValueError("rebalancing needs a positive equity, got " + format_float(equity));
    const double change = order_size_for_equity_pct(w, equity, bt.price(), position, legs_[i].inst);
    if (change != 0.0) orders.emplace_back(i, change);
  }
  for (const auto& [i, size] : orders) signal(i, SignalAction{SignalKind::Size, 0, size});
  return orders;
}

void Portfolio::signal_lists(const std::vector<LegSignals>& signals) {
  std::vector<const LegSignals*> by_leg(legs_.size(), nullptr);
  for (const LegSignals& s : signals) {
    const Backtest& bt = *legs_[s.leg].engine;
    const uint64_t first = bt.cursor().is_initialized() ? bt.cursor().bar_index() + 1 : 0;
    const uint64_t remaining = bt.len() > first ? bt.len() - first : 0;
    if (s.items.count > remaining)
      throw ValueError("signals of " + quoted_leg(legs_[s.leg].name) + ": " + std::to_string(s.items.count) +
                       " items for " + std::to_string(remaining) + " remaining bars");
    if (by_leg[s.leg]) throw ValueError(quoted_leg(legs_[s.leg].name) + " is given twice");
    by_leg[s.leg] = &s;
  }
  // Per leg: its signals, read in order, and the item its next bar takes.
  struct Reader {
    const LegSignals* s;
    SignalItems::Reader items;
    uint64_t k = 0;
  };
  std::vector<Reader> readers;
  readers.reserve(legs_.size());
  static const SignalItems kNone;
  for (const LegSignals* s : by_leg) readers.push_back(Reader{s, SignalItems::Reader(s ? s->items : kNone)});
  if (equity_.capacity() - equity_.size() < times_.size() - next_step_)
    equity_.reserve(equity_.size() + (times_.size() - next_step_));
  // No Python runs inside the loop but the interrupt check's, and nothing reaches a leg's cursor
  // from there: each is held for the whole run. The stores' locks are not (a signal handler may
  // push to one): their bars come through the buffers, each refill checks the store's version.
  std::deque<CursorWrite> held;
  for (Leg& leg : legs_) {
    held.emplace_back(leg.engine->cursor().state());
    const size_t bars = leg.store->len();
    leg.engine->reserve_bars(bars > leg.bars_run ? bars - leg.bars_run : 0);
  }
  // Each leg's cursor moves to its current bar when the run ends, however it ends: nothing reads
  // it before (see Backtest::set_bar).
  struct SetBars {
    Portfolio& pf;
    std::vector<uint32_t> all;
    ~SetBars() { pf.set_bars(all); }
  } set_bars_at_end{*this, std::vector<uint32_t>(legs_.size())};
  for (size_t i = 0; i < legs_.size(); ++i) set_bars_at_end.all[i] = static_cast<uint32_t>(i);
  // The item of leg i at this step, if it has one other than a Hold.
  const auto item_of = [&](uint32_t i) -> const SignalAction* {
    Reader& r = readers[i];
    return r.items.at(r.k++);
  };
  const auto place = [&](uint32_t i, const SignalAction& item) {
    const LegSignals* s = readers[i].s;
    enter(i);
    queued_[i] = true;
    legs_[i].engine->place_at(item, item.spec ? &s->specs[item.spec - 1] : nullptr, legs_[i].bars_run - 1,
                              legs_[i].inst);
  };
  // Python runs only where the interrupt check asks for a pending signal (its handler may write to
  // a store), and other threads' writes order anywhere between two steps: when no store has
  // changed at the run's start nor after a check, no step needs to look. A change found makes
  // every later step check, so that it is refused when its leg moves, as next() does.
  bool check = false;
  const auto look = [&] {
    for (size_t i = 0; i < legs_.size() && !check; ++i) check = legs_[i].store->version() != legs_[i].version;
  };
  look();
  InterruptCheck interrupt;
  uint32_t steps = 0;
  while (next_step_ < times_.size()) {
    // InterruptCheck::step's cadence: between whole steps, an interrupted run stops after its last one.
    if ((++steps & 255u) == 0) {
      interrupt.span();
      look();
    }
    const auto moving = legs_at(next_step_);
    prepare(moving, check);
    ++next_step_;
    equity_.push_back(kNaN);
    if (!process_orders_on_close_) {
      // As next(), then the signals; a close event would change nothing that a leg or the entry holds.
      run_event(moving, true, [&](uint32_t i) { open_entered(i); });  // fails only where none waits
      finish_waiting();
      write_entry();
      check_maintenance(moving);
      for (const uint32_t i : moving)
        if (const SignalAction* item = item_of(i)) place(i, *item);
    } else {
      for (const uint32_t i : moving) open_leg(i);
      account_->sizing_equity = sizing_equity();
      for (const uint32_t i : moving)
        if (const SignalAction* item = item_of(i)) place(i, *item);
      // As on_step_close, whose version check this step's start stands for; the bars are buffered.
      run_event(moving, true, [&](uint32_t i) { close_entered(i); });
      write_entry();
      check_maintenance(moving);
    }
  }
}

}  // namespace tarvo
