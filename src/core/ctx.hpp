#pragma once
// The bar cursor: one shared record (instrument, store handle, bar index, initialised flag) that
// a Ctx, its refs, and every indicator and backtest built on it hold together. Moving it through
// any holder moves it for all.
#include <cstdint>
#include <memory>
#include <optional>

#include "core/errors.hpp"
#include "core/ohlcv.hpp"
#include "core/sym.hpp"

namespace tarvo {

// Where `skip` jumps to.
struct CtxSkip {
  enum class Kind { End, Bars, BarIndex, OpenTimeEq, OpenTimeGeq };
  Kind kind = Kind::End;
  uint64_t n = 0;   // Bars: count; BarIndex: index
  DateTime time{};  // OpenTimeEq / OpenTimeGeq
};

// The stored fields of one bar, and the store's length when they were read.
struct BarRecord {
  size_t len = 0;
  int64_t open_time = kNoTime, close_time = kNoTime;
  double open = kNaN, high = kNaN, low = kNaN, close = kNaN, volume = kNaN;

  OhlcvBar bar() const { return OhlcvBar{time_of(open_time), time_of(close_time), open, high, low, close, volume}; }
};

// The bars from some index on, as last read by any holder of a cursor, with the store version they
// were read at. The bar events of a backtest and the steps of its indicators read the same bar,
// and then the next one: while the store is unchanged, one read lock serves a whole window.
struct BarWindow {
  static constexpr size_t kBars = 32;
  uint64_t version = 0;
  uint64_t first = 0;
  size_t count = 0;  // 0: nothing read yet
  size_t len = 0;
  int64_t open_time[kBars], close_time[kBars];
  double open[kBars], high[kBars], low[kBars], close[kBars], volume[kBars];
};

struct CursorState {
  Sym sym;
  std::unique_ptr<OhlcvReader> store;
  uint64_t bar_index = 0;
  bool is_initialized = false;
  int borrow = 0;  // > 0 shared, -1 exclusive: refuses re-entrant use
  BarWindow window;
  BarRecord last_bar;
};

// Bar `index` of the cursor's store, from the record when the store has not changed since it was
// read, else read under the lock (and recorded); null when the store has no such bar.
const BarRecord* read_bar(CursorState& state, uint64_t index);

// Scoped borrows of the cursor record; re-entrant use raises RuntimeError.
class CursorRead {
 public:
  explicit CursorRead(CursorState& s) : s_(s) {
    if (s_.borrow < 0) throw RuntimeError("Already mutably borrowed");
    ++s_.borrow;
  }
  ~CursorRead() { --s_.borrow; }
  CursorRead(const CursorRead&) = delete;
  CursorRead& operator=(const CursorRead&) = delete;

 private:
  CursorState& s_;
};

class CursorWrite {
 public:
  explicit CursorWrite(CursorState& s) : s_(s) {
    if (s_.borrow != 0) throw RuntimeError("Already borrowed");
    s_.borrow = -1;
  }
  ~CursorWrite() { s_.borrow = 0; }
  CursorWrite(const CursorWrite&) = delete;
  CursorWrite& operator=(const CursorWrite&) = delete;

 private:
  CursorState& s_;
};

// The error of every read of a bar that the store does not have (empty, or shrunk under a cursor).
[[noreturn]] void throw_missing_bar(uint64_t bar_index, size_t store_len);

// Shared handle to a cursor record (single-threaded: the Python objects holding it are thread-bound).
class Cursor {
 public:
  Cursor(const ArcOhlcv& store, Sym sym);
  // A new record with the same store (shared), a copy of the Sym, the same position.
  Cursor copy() const;
  bool same_state(const Cursor& other) const { return state_ == other.state_; }

  // Moving the cursor changes the shared record, not the handle: these are const so that any
  // holder can move it without copying the handle.
  // Advance: to bar 0 from before the first bar, else one bar on; nullopt at the end (nothing changes).
  std::optional<uint64_t> next() const;
  void reset() const;
  // Moves bar_index to the skip's target clamped to the last bar; is_initialized stays.
  // On an empty store nothing happens.
  void skip(const CtxSkip& skip) const;
  // The skip's target clamped to the last bar; nullopt on an empty store.
  std::optional<uint64_t> skip_target(const CtxSkip& skip) const;

  uint64_t bar_index() const;
  bool is_initialized() const;
  size_t len() const;
  // The bar at bar_index; IndexError naming the index and length when there is none.
  OhlcvBar bar() const;
  std::optional<OhlcvBar> bar_if_any() const;
  Sym sym() const;
  const OhlcvReader& store() const { return *state_->store; }
  CursorState& state() const { return *state_; }

 private:
  explicit Cursor(std::shared_ptr<CursorState> state) : state_(std::move(state)) {}
  std::shared_ptr<CursorState> state_;
};

}  // namespace tarvo
