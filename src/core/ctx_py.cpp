// Python classes Ctx (binding type PyCtx, thread-bound) and CtxSkip.
#include "core/ctx_py.hpp"

#include "binding/class.hpp"
#include "binding/module.hpp"

namespace tarvo {
namespace {

// --- CtxSkip -------------------------------------------------------------------------------

CtxSkip skip_end() { return {CtxSkip::Kind::End, 0, {}}; }
// Each factory fills only the field its kind needs and leaves the other value-initialised, so a
// reader of a CtxSkip must look at the kind first: bars(3) and bar_index(3) carry the same number
// and differ in nothing else.
CtxSkip skip_bars(uint64_t bars) { return {CtxSkip::Kind::Bars, bars, {}}; }
CtxSkip skip_bar_index(uint64_t bar_index) { return {CtxSkip::Kind::BarIndex, bar_index, {}}; }
CtxSkip skip_open_time_eq(DateTime open_time) { return {CtxSkip::Kind::OpenTimeEq, 0, open_time}; }
CtxSkip skip_open_time_geq(DateTime open_time) { return {CtxSkip::Kind::OpenTimeGeq, 0, open_time}; }

const py::Registration skip_reg{"tarvo_core", "CtxSkip", [] {
  return py::ClassDef<CtxSkip>("tarvo_core", "CtxSkip")
      .static_method<&skip_end>("end()")
      .static_method<&skip_bars>("bars(bars)")
      .static_method<&skip_bar_index>("bar_index(bar_index)")
      .static_method<&skip_open_time_eq>("open_time_eq(open_time)")
      .static_method<&skip_open_time_geq>("open_time_geq(open_time)")
      .build();
}};

// --- Ctx -----------------------------------------------------------------------------------

PyCtx make_ctx(std::optional<ArcOhlcv> ohlcv, std::optional<Sym> sym) {
  // One store handle goes both to the cursor and to the ohlcv field, so the ohlcv property shows
  // the data that the cursor walks. It is not moved into the cursor because the next line needs it
  // twice.
  ArcOhlcv store = ohlcv ? *ohlcv : ArcOhlcv();
  return PyCtx{Cursor(store, sym ? std::move(*sym) : Sym()), store};
}

// copy asks the cursor for a copy of itself, while ref copies the PyCtx value with its shared
// cursor. Both keep the same store handle.
PyCtx copy(const PyCtx& c) { return PyCtx{c.cursor.copy(), c.ohlcv}; }
PyCtx ref(const PyCtx& c) { return c; }
void reset(const PyCtx& c) { c.cursor.reset(); }
std::optional<uint64_t> next(const PyCtx& c) { return c.cursor.next(); }
void skip(const PyCtx& c, CtxSkip skip) { c.cursor.skip(skip); }

// The iterator form of next, stepping the same cursor, so a for loop and calls to next() use up
// the same bars. The test is on the optional and not on the number, so bar index 0 does not end
// the loop. An empty result becomes StopIteration, as Python's iterator protocol requires.
uint64_t iter_next(const PyCtx& c) {
  if (auto index = c.cursor.next()) return *index;
  py::raise(PyExc_StopIteration, "No more items");
}

size_t length(const PyCtx& c) { return c.cursor.len(); }
uint64_t bar_index(const PyCtx& c) { return c.cursor.bar_index(); }
OhlcvBar bar(const PyCtx& c) { return c.cursor.bar(); }
bool is_initialized(const PyCtx& c) { return c.cursor.is_initialized(); }
Sym sym(const PyCtx& c) { return c.cursor.sym(); }
ArcOhlcv ohlcv(const PyCtx& c) { return c.ohlcv; }

// The slot functions are cast to void*, so the compiler cannot check them: each entry must have
// exactly the signature that its Python slot expects.
const py::Registration ctx_reg{"tarvo_core", "Ctx", [] {
  return py::ClassDef<PyCtx>("tarvo_core", "Ctx")
      .unsendable("PyCtx")
      .unpicklable("a Ctx is a cursor shared with the indicators and backtests built on it and bound to the "
                   "thread that created it; pickle its Ohlcv and Sym and build a new Ctx from them")
      .ctor<&make_ctx>("(ohlcv=None, sym=None)")
      .method<&copy>("copy($self)")
      .method<&reset>("reset($self)")
      .method<&next>("next($self)")
      .method<&skip>("skip($self, skip)")
      .method<&ref>("ref($self)")
      .property<&bar_index>("bar_index")
      .property<&bar>("bar")
      .property<&is_initialized>("is_initialized")
      .property<&sym>("sym")
      .property<&ohlcv>("ohlcv")
      .slot(Py_mp_length, reinterpret_cast<void*>(&py::len_entry<&length>))
      .slot(Py_tp_iter, reinterpret_cast<void*>(&py::iter_self_entry))
      .slot(Py_tp_iternext, reinterpret_cast<void*>(&py::unary_entry<&iter_next>))
      .build();
}};

}  // namespace
}  // namespace tarvo
