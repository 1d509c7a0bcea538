// Python classes OhlcvBar and Ohlcv (the latter a handle to the shared store).
#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/ohlcv.hpp"
#include "core/ohlcv_pandas_py.hpp"
#include "core/ohlcv_pickle.hpp"
#include "core/records_pickle.hpp"
#include "core/ohlcv_resample.hpp"

namespace tarvo {

// A sequence of OhlcvBar objects, converted straight into store columns (no array of bar records
// in between, so building a store costs no memory beyond the store itself).
struct BarSequence {
  // Filled one bar at a time, so entry i of each column belongs to item i of the sequence.
  OhlcvColumns bars;
};

template <>
struct py::Conv<BarSequence> {
  static BarSequence from(PyObject* obj) {
    BarSequence out;
    out.bars.reserve(py::reserve_hint(obj));
    py::for_each_item(obj, [&](PyObject* item) {
      if (!py::is_instance<OhlcvBar>(item)) py::copy_from<OhlcvBar>(item);  // raises the conversion error
      py::Box<OhlcvBar>* box = py::box_of<OhlcvBar>(item);
      // The borrow lasts only while this one item is copied, so the same bar object may stand in
      // the sequence more than once.
      py::Borrow<false> borrow(box->borrow, true);
      out.bars.push_back(box->value);
    });
    return out;
  }
};

namespace {

using Price = std::optional<double>;

// --- OhlcvBar ------------------------------------------------------------------------------

OhlcvBar make_bar(OptTime open_time, OptTime close_time, Price open, Price high, Price low, Price close, Price volume) {
  // A price or volume left out becomes NaN, so afterwards it cannot be told from a NaN passed in.
  // A time left out stays empty instead.
  return OhlcvBar{open_time, close_time, open.value_or(kNaN), high.value_or(kNaN), low.value_or(kNaN),
                  close.value_or(kNaN), volume.value_or(kNaN)};
}

// Mutating by the borrow rule: merging a bar with itself is refused.
OhlcvBar merge(OhlcvBar& self, OhlcvBar other) { return self.merge(other); }

std::string bar_text(const OhlcvBar& bar) { return bar.debug(); }

const py::Registration bar_reg{"tarvo_core", "OhlcvBar", [] {
  return py::ClassDef<OhlcvBar>("tarvo_core", "OhlcvBar")
      .ctor<&make_bar>("(open_time=None, close_time=None, open=None, high=None, low=None, close=None, volume=None)")
      .field<&OhlcvBar::open_time>("open_time")
      .field<&OhlcvBar::close_time>("close_time")
      .field<&OhlcvBar::open>("open")
      .field<&OhlcvBar::high>("high")
      .field<&OhlcvBar::low>("low")
      .field<&OhlcvBar::close>("close")
      .field<&OhlcvBar::volume>("volume")
      .method<&merge>("merge($self, other)")
      .method<&bar_to_dict>("to_dict($self)")
      .static_method<&bar_from_dict>("from_dict(obj)")
      .slot(Py_tp_str, reinterpret_cast<void*>(&py::unary_entry<&bar_text>))
      .slot(Py_tp_repr, reinterpret_cast<void*>(&py::unary_entry<&bar_text>))
      .picklable()
      .build();
}};

// --- Ohlcv ---------------------------------------------------------------------------------

ArcOhlcv make_store() { return ArcOhlcv(); }
// Bars carry no timeframe of their own, so the store starts as unknown until the timeframe
// property is set. The converted columns are moved in, not copied again.
ArcOhlcv from_bars(BarSequence bars) { return ArcOhlcv(std::move(bars.bars), Timeframe::unknown()); }

Timeframe get_timeframe(const ArcOhlcv& s) { return s.timeframe(); }
// This label does not steer resample, which groups by the bars and the timeframe it is given.
void set_timeframe(ArcOhlcv& s, Timeframe tf) { s.set_timeframe(tf); }

// These getters return fresh vectors, not views, so editing a result leaves the store as it was.
// Two properties are two separate reads: if another handle pushes a bar in between, the lists
// differ in length.
std::vector<OptTime> open_times(const ArcOhlcv& s) { return s.open_times(); }
std::vector<OptTime> close_times(const ArcOhlcv& s) { return s.close_times(); }
std::vector<double> opens(const ArcOhlcv& s) { return s.opens(); }
std::vector<double> highs(const ArcOhlcv& s) { return s.highs(); }
std::vector<double> lows(const ArcOhlcv& s) { return s.lows(); }
std::vector<double> closes(const ArcOhlcv& s) { return s.closes(); }
std::vector<double> volumes(const ArcOhlcv& s) { return s.volumes(); }
// The bars are rebuilt from the columns, so setting a field on one of them does not reach the
// store.
std::vector<OhlcvBar> bars(const ArcOhlcv& s) { return s.all(); }

// Follows Python's slice rules for the bounds: on 10 bars, slice(-3, None) becomes 7 to 10 and
// slice(8, 100) becomes 8 to 10.
ArcOhlcv slice(const ArcOhlcv& s, py::Slice slice) {
  py::Slice::Bounds b = slice.unpack();
  if (b.step < 0) py::raise(PyExc_ValueError, "Negative step is not supported");
  // Resolved against the length after the bounds are read (reading them may run Python code);
  // a step above 1 is not applied.
  py::Slice::adjust(b, static_cast<Py_ssize_t>(s.len()));
  // Crossed bounds, such as 5 to 2, give an empty store instead of an error. Past this line start
  // is below stop.
  if (b.stop <= b.start) return s.copy_range(0, 0);
  return s.copy_range(static_cast<size_t>(b.start), static_cast<size_t>(b.stop));
}

ArcOhlcv head(const ArcOhlcv& s, uint64_t count) { return s.head(count); }
ArcOhlcv tail(const ArcOhlcv& s, uint64_t count) { return s.tail(count); }
// Copies the handle and not the bars. Python's copy() is bound to this, so a bar pushed through
// the result also shows in the original, and sort, reverse and clear act on both.
ArcOhlcv share(const ArcOhlcv& s) { return s; }
ArcOhlcv share_ref(const ArcOhlcv& s) { return s; }
void extend(ArcOhlcv& s, ArcOhlcv other) { s.extend(other); }
// With align_utc false, a 5-minute window starts at the first bar's own time: a bar at 10:03 opens
// 10:03 to 10:08. With true it falls in the bucket 10:00 to 10:05. Tick and range timeframes count
// bars and ignore the flag. The work touches no Python object; keep it so, as this is the one
// method bound through released_method.
ArcOhlcv resample_store(const ArcOhlcv& s, Timeframe timeframe, bool align_utc) { return resample(s, timeframe, align_utc); }
void sort(ArcOhlcv& s, bool ascending) { s.sort(ascending); }
void reverse(ArcOhlcv& s) { s.reverse(); }
void clear(ArcOhlcv& s) { s.clear(); }
std::optional<OhlcvBar> pop(ArcOhlcv& s) { return s.pop(); }
std::optional<OhlcvBar> shift(ArcOhlcv& s) { return s.shift(); }
void push(ArcOhlcv& s, OhlcvBar bar) { s.push(bar); }
// The whole sequence is converted before this runs, so a wrong item, even the last one, raises
// while the store is still unchanged.
void push_many(ArcOhlcv& s, BarSequence bars) { s.push_many(bars.bars); }

// A check that returns no list and one that returns an empty list both come out as (True, []). The
// flag is read before the list is moved away.
std::tuple<bool, std::vector<std::string>> sanity_check(const ArcOhlcv& s) {
  std::vector<std::string> problems = s.sanity_check().value_or(std::vector<std::string>{});
  const bool ok = problems.empty();
  return {ok, std::move(problems)};
}

std::optional<OhlcvBar> subscript(const ArcOhlcv& s, int32_t index) { return s.get_signed(index); }
size_t length(const ArcOhlcv& s) { return s.len(); }

// Only timeframe has a setter; the column properties are read-only, so bars change through methods
// such as push, extend and sort.
const py::Registration store_reg{"tarvo_core", "Ohlcv", [] {
  return py::ClassDef<ArcOhlcv>("tarvo_core", "Ohlcv")
      .ctor<&make_store>("()")
      .static_method<&from_bars>("from_bars(bars)")
      .property<&get_timeframe, &set_timeframe>("timeframe")
      .property<&open_times>("open_time")
      .property<&close_times>("close_time")
      .property<&opens>("open")
      .property<&highs>("high")
      .property<&lows>("low")
      .property<&closes>("close")
      .property<&volumes>("volume")
      .property<&bars>("bars")
      .method<&slice>("slice($self, slice)")
      .method<&head>("head($self, count)")
      .method<&tail>("tail($self, count)")
      .method<&share>("copy($self)")
      .method<&extend>("extend($self, other)")
      .released_method<&resample_store>("resample($self, timeframe, align_utc)")
      .method<&sort>("sort($self, ascending)")
      .method<&reverse>("reverse($self)")
      .method<&clear>("clear($self)")
      .method<&pop>("pop($self)")
      .method<&shift>("shift($self)")
      .method<&push>("push($self, bar)")
      .method<&push_many>("push_many($self, bars)")
      .static_method<&ohlcv_from_pandas>("from_pandas(df)")
      .method<&ohlcv_to_pandas>("to_pandas($self)")
      .method<&sanity_check>("sanity_check($self)")
      .method<&share_ref>("ref($self)")
      .getitem<&subscript>("__getitem__($self, index)")
      .slot(Py_mp_length, reinterpret_cast<void*>(&py::len_entry<&length>))
      .picklable()
      .build();
}};

}  // namespace
}  // namespace tarvo
