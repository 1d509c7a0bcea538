/*
 * Keeps a position in a bar store and reads the bar found there. The position, the store handle
 * and a window of recently read bars sit in one CursorState shared by all copies of a Cursor,
 * while copy() creates a separate record. Methods that read or move the position first take a
 * scoped borrow of the record. Bar reads go through read_bar, which answers from the window while
 * the store version is unchanged and refills it otherwise.
 */
#include "core/ctx.hpp"

#include <algorithm>
#include <string>

namespace tarvo {

Cursor::Cursor(const ArcOhlcv& store, Sym sym) : state_(std::make_shared<CursorState>()) {
  state_->sym = std::move(sym);
  state_->store = store.clone_box();
}

// The new record starts with an empty window and no borrows, so its first bar read goes to the
// store.
Cursor Cursor::copy() const {
  CursorRead guard(*state_);
  auto s = std::make_shared<CursorState>();
  s->sym = state_->sym;
  s->store = state_->store->clone_box();
  s->bar_index = state_->bar_index;
  s->is_initialized = state_->is_initialized;
  return Cursor(std::move(s));
}

std::optional<uint64_t> Cursor::next() const {
  CursorWrite guard(*state_);
  // bar_index is 0 both before the run and on the first bar; only the flag tells the two apart. A
  // store of 3 bars yields 0, 1, 2 and then nullopt.
  const uint64_t candidate = state_->is_initialized ? state_->bar_index + 1 : 0;
  if (candidate >= state_->store->len()) return std::nullopt;
  state_->bar_index = candidate;
  state_->is_initialized = true;
  return candidate;
}

void Cursor::reset() const {
  CursorWrite guard(*state_);
  state_->bar_index = 0;
  state_->is_initialized = false;
}

std::optional<uint64_t> Cursor::skip_target(const CtxSkip& skip) const {
  CursorRead guard(*state_);
  const size_t len = state_->store->len();
  if (len == 0) return std::nullopt;
  const uint64_t last = len - 1;
  uint64_t target = last;
  switch (skip.kind) {
    case CtxSkip::Kind::End: target = last; break;
    case CtxSkip::Kind::Bars:
      // Comparing with the room left avoids overflow in bar_index + n. With last 9 and bar_index 7
      // the room is 2, so n = 5 goes to 9. The inner min makes the room 0 if the index is already
      // past the end.
      target = skip.n > last - std::min(last, state_->bar_index) ? last : state_->bar_index + skip.n;
      break;
    case CtxSkip::Kind::BarIndex: target = skip.n; break;
    case CtxSkip::Kind::OpenTimeEq: target = state_->store->first_open_time_eq(skip.time).value_or(last); break;
    case CtxSkip::Kind::OpenTimeGeq: target = state_->store->first_open_time_geq(skip.time).value_or(last); break;
  }
  return std::min(target, last);
}

void Cursor::skip(const CtxSkip& skip) const {
  // skip_target releases its read borrow on return; holding it any longer would make the
  // CursorWrite below throw.
  const auto target = skip_target(skip);
  if (!target) return;
  CursorWrite guard(*state_);
  state_->bar_index = *target;
}

uint64_t Cursor::bar_index() const {
  CursorRead guard(*state_);
  return state_->bar_index;
}

bool Cursor::is_initialized() const {
  CursorRead guard(*state_);
  return state_->is_initialized;
}

size_t Cursor::len() const { return state_->store->len(); }

const BarRecord* read_bar(CursorState& state, uint64_t index) {
  const ArcOhlcv& store = state.store->concrete();
  BarWindow& w = state.window;
  // Held bars are private copies: while no write has finished since they were read they are what
  // the store holds (a write still in progress orders after this read, as it would under the lock).
  const bool held = w.count != 0 && index >= w.first && index - w.first < w.count && w.version == store.version();
  if (!held) {
    const bool found = store.read_versioned([&](const OhlcvStore& s, uint64_t version) {
      const OhlcvColumns& c = s.bars;
      // Tested before any window field is written, so a failed read leaves the previous window
      // intact.
      if (index >= c.size()) return false;
      const size_t first = static_cast<size_t>(index);
      w.version = version;
      w.first = index;
      // With 50 bars, a read at 40 keeps min(32, 10) = 10 bars, enough for indexes 40 to 49.
      w.count = std::min(BarWindow::kBars, c.size() - first);
      w.len = c.size();
      for (size_t k = 0; k < w.count; ++k) {
        w.open_time[k] = c.open_time[first + k], w.close_time[k] = c.close_time[first + k];
        w.open[k] = c.open[first + k], w.high[k] = c.high[first + k], w.low[k] = c.low[first + k];
        w.close[k] = c.close[first + k], w.volume[k] = c.volume[first + k];
      }
      return true;
    });
    if (!found) return nullptr;
  }
  const size_t k = static_cast<size_t>(index - w.first);
  state.last_bar = BarRecord{w.len, w.open_time[k], w.close_time[k], w.open[k], w.high[k], w.low[k], w.close[k], w.volume[k]};
  // The pointer leads into the shared record and the next read_bar overwrites its contents, so
  // callers here copy the bar out at once.
  return &state.last_bar;
}

std::optional<OhlcvBar> Cursor::bar_if_any() const {
  CursorRead guard(*state_);
  if (const BarRecord* r = read_bar(*state_, state_->bar_index)) return r->bar();
  return std::nullopt;
}

void throw_missing_bar(uint64_t bar_index, size_t store_len) {
  throw IndexError("bar index " + std::to_string(bar_index) + " is out of range for a store of " +
                   std::to_string(store_len) + " bars");
}

OhlcvBar Cursor::bar() const {
  CursorRead guard(*state_);
  if (const BarRecord* r = read_bar(*state_, state_->bar_index)) return r->bar();
  throw_missing_bar(state_->bar_index, state_->store->len());
}

Sym Cursor::sym() const {
  CursorRead guard(*state_);
  return state_->sym;
}

}  // namespace tarvo
