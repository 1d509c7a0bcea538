// Column extraction for from_pandas. NumPy arrays (and pandas columns through `to_numpy`) are read
// straight from their memory via `__array_interface__`, as the limited API of 3.10 has no buffer
// protocol; everything else goes through the sequence protocol. Both give identical stores.
#include "core/ohlcv_pandas_py.hpp"

#include <type_traits>

#include "binding/array.hpp"
#include "binding/gil.hpp"

namespace tarvo {
namespace {

using py::Ref;
using namespace py::array;

constexpr const char* kPriceNames[] = {"open", "high", "low", "close", "volume"};

bool is_nat(PyObject* obj) {
  Ref pd = loaded_module("pandas");
  if (!pd) return false;
  Ref nat = get_attr(pd.get(), "NaT");
  return Py_TYPE(obj) == Py_TYPE(nat.get());
}

// None, or pandas' NaT (a datetime without tzinfo, so refused as naive otherwise), is an absent time.
OptTime time_from_py(PyObject* obj) {
  if (obj == Py_None) return std::nullopt;
  try {
    return py::from_py<DateTime>(obj);
  } catch (const py::Error&) {
    if (is_nat(obj)) return std::nullopt;
    throw;
  }
}

constexpr int64_t kNaT = INT64_MIN;

// Ticks per second of a datetime64 unit that the fast path reads, 0 for any other unit.
int64_t ticks_per_second(const std::string& unit) {
  if (unit == "s") return 1;
  if (unit == "ms") return 1'000;
  if (unit == "us") return 1'000'000;
  if (unit == "ns") return 1'000'000'000;
  return 0;
}

// A datetime64 tick count (not NaT, already range-checked) as a store time: whole microseconds,
// the precision of every time that comes from Python.
template <int64_t PerSec>
int64_t micros_of_ticks(int64_t x) {
  if constexpr (PerSec >= 1'000'000) return floor_div(x, PerSec / 1'000'000);
  else return x * (1'000'000 / PerSec);
}

// f(unit) with the ticks per second of a read unit as a constant, so that the per-row arithmetic
// of the loops below compiles to multiplications and shifts.
template <class F>
decltype(auto) with_ticks_per_second(int64_t per_sec, F&& f) {
  switch (per_sec) {
    case 1: return f(std::integral_constant<int64_t, 1>{});
    case 1'000: return f(std::integral_constant<int64_t, 1'000>{});
    case 1'000'000: return f(std::integral_constant<int64_t, 1'000'000>{});
    default: return f(std::integral_constant<int64_t, 1'000'000'000>{});
  }
}

struct TickScan {
  bool any_present = false;
  bool in_range = true;
};

// Whether any tick is present (not NaT) and, for a unit that is read, whether all are in range.
TickScan scan_ticks(const ArrayView& v, int64_t per_sec) {
  TickScan scan;
  if (per_sec == 0) {
    for (Py_ssize_t i = 0; i < v.len && !scan.any_present; ++i) scan.any_present = load<int64_t>(v, i) != kNaT;
    return scan;
  }
  with_ticks_per_second(per_sec, [&](auto unit) {
    constexpr int64_t P = decltype(unit)::value;
    // The ticks whose second is in the native range; nanoseconds cannot leave it.
    const int64_t lo = P == 1'000'000'000 ? INT64_MIN : native_min_secs() * P;
    const int64_t hi = P == 1'000'000'000 ? INT64_MAX : native_max_secs() * P + (P - 1);
    for (Py_ssize_t i = 0; i < v.len; ++i) {
      const int64_t x = load<int64_t>(v, i);
      if (x == kNaT) continue;
      scan.any_present = true;
      if (x < lo || x > hi) scan.in_range = false;
    }
  });
  return scan;
}

void refuse_str(PyObject* col) {
  if (PyUnicode_Check(col)) py::raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
}

// A column ready to be zipped into bars: an array read in place (float64 prices, UTC datetime64
// times), or values converted up front. The arrays are viewed again just before they are read,
// after every conversion that may have run Python code.
struct PriceColumn {
  bool present = false;
  FloatColumn col;
};

struct TimeColumn {
  bool present = false;
  size_t len = 0;
  Ref array;
  int64_t per_sec = 0;
  BigVector<int64_t> values;  // store times
};

PriceColumn price_column(PyObject* col) {
  refuse_str(col);
  return PriceColumn{true, float_column(col)};
}

// A pandas column with a time zone: its dtype's `tz`, or a null Ref for anything else.
Ref column_tz(PyObject* col) {
  if (is_exact_ndarray(col)) return Ref();
  Ref dtype = column_attr(col, "dtype");
  if (!dtype) return Ref();
  return column_attr(dtype.get(), "tz");
}

// A zoned column's instants as a plain datetime64 array in UTC, at the column's own resolution.
Ref utc_ticks(PyObject* col, std::string& unit) {
  Ref dtype = get_attr(col, "dtype");
  if (Ref u = column_attr(dtype.get(), "unit"); u && PyUnicode_Check(u.get())) unit = py::from_py<std::string>(u.get());
  if (ticks_per_second(unit) == 0) unit = "ns";
  Ref kwargs = Ref::check(PyDict_New());
  Ref target = py::to_py(std::string("datetime64[") + unit + "]");
  if (PyDict_SetItemString(kwargs.get(), "dtype", target.get()) < 0) throw py::AlreadySet{};
  Ref method = get_attr(col, "to_numpy");
  Ref empty = Ref::check(PyTuple_New(0));
  return Ref::check(PyObject_Call(method.get(), empty.get(), kwargs.get()));
}

TimeColumn time_column(PyObject* col) {
  refuse_str(col);
  TimeColumn c;
  c.present = true;
  if (Ref tz = column_tz(col); tz && has_attr(col, "to_numpy")) {
    std::string unit;
    Ref arr = utc_ticks(col, unit);
    auto view = array_view(arr.get());
    if (view && view->kind == 'M' && view->itemsize == 8 && view->unit == unit) {
      const int utc = PyObject_RichCompareBool(tz.get(), py::utc_timezone(), Py_EQ);
      if (utc < 0) throw py::AlreadySet{};
      c.per_sec = ticks_per_second(unit);
      const TickScan scan = scan_ticks(*view, c.per_sec);
      // The same refusal as for one element in another zone; absent times alone pass.
      if (!utc && scan.any_present) py::raise(PyExc_ValueError, "expected datetime.timezone.utc");
      if (!scan.in_range) py::raise(PyExc_OverflowError, "date-time out of the supported range");
      c.len = static_cast<size_t>(view->len);
      c.array = std::move(arr);
      return c;
    }
  }
  Ref arr = as_array(col);
  if (arr) {
    if (auto view = array_view(arr.get()); view && view->ndim == 1 && view->kind == 'M') {
      // datetime64 without a zone is naive: refused like a naive datetime, unless all NaT.
      if (view->itemsize != 8 || scan_ticks(*view, 0).any_present)
        py::raise(PyExc_TypeError, "expected a datetime with non-None tzinfo");
      c.values.assign(static_cast<size_t>(view->len), kNoTime);
      c.len = c.values.size();
      return c;
    }
  }
  PyObject* seq = arr ? arr.get() : col;
  c.values.reserve(reserve_hint(seq));
  py::for_each_item(seq, [&](PyObject* item) { c.values.push_back(time_key(time_from_py(item))); });
  c.len = c.values.size();
  return c;
}

// The memory of a column's array (none for converted values), viewed after the last Python code.
std::optional<ArrayView> view_of(const Ref& array, size_t n) {
  if (!array) return std::nullopt;
  return current_view(array, n);
}

// The store column of a prepared column (`n` rows; an absent column gives NaN or absent times),
// read from its array's view or its converted values. Touches no Python object.
BigVector<double> price_values(PriceColumn& c, const std::optional<ArrayView>& view, size_t n) {
  if (!c.present) return BigVector<double>(n, kNaN);
  if (!view) return std::move(c.col.values);
  const ArrayView& v = *view;
  if (v.stride == sizeof(double) && reinterpret_cast<uintptr_t>(v.data) % alignof(double) == 0) {
    const auto* first = reinterpret_cast<const double*>(v.data);
    return BigVector<double>(first, first + n);
  }
  BigVector<double> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = load<double>(v, static_cast<Py_ssize_t>(i));
  return out;
}

BigVector<int64_t> time_values(TimeColumn& c, const std::optional<ArrayView>& view, size_t n) {
  if (!c.present) return BigVector<int64_t>(n, kNoTime);
  if (!view) return std::move(c.values);
  const ArrayView& v = *view;
  // Microsecond ticks are store times already (NaT is kNoTime): a plain copy.
  if (c.per_sec == 1'000'000 && v.stride == sizeof(int64_t) && reinterpret_cast<uintptr_t>(v.data) % alignof(int64_t) == 0) {
    const auto* first = reinterpret_cast<const int64_t*>(v.data);
    return BigVector<int64_t>(first, first + n);
  }
  BigVector<int64_t> out(n);
  with_ticks_per_second(c.per_sec, [&](auto unit) {
    for (size_t i = 0; i < n; ++i) {
      const int64_t x = load<int64_t>(v, static_cast<Py_ssize_t>(i));
      out[i] = x == kNaT ? kNoTime : micros_of_ticks<decltype(unit)::value>(x);
    }
  });
  return out;
}

}  // namespace

ArcOhlcv ohlcv_from_pandas(py::Obj df_arg) {
  PyObject* df = df_arg.ptr;
  PriceColumn prices[5];
  for (int k = 0; k < 5; ++k)
    if (Ref col = column_attr(df, kPriceNames[k])) prices[k] = price_column(col.get());
  // "time" stands in for "open_time" only when the object has no "open_time" at all.
  const char* open_name = "open_time";
  Ref open_col = Ref::steal(PyObject_GetAttrString(df, open_name));
  if (!open_col) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::AlreadySet{};
    PyErr_Clear();
    open_name = "time";
    open_col = column_attr(df, open_name);
  } else if (open_col.get() == Py_None) {
    open_col = Ref();
  }
  TimeColumn open_time, close_time;
  if (open_col) open_time = time_column(open_col.get());
  if (Ref col = column_attr(df, "close_time")) close_time = time_column(col.get());

  // Rows: the length of the first present column in interchange order; the others must match.
  const char* names[7] = {open_name, "close_time", "open", "high", "low", "close", "volume"};
  const bool present[7] = {open_time.present, close_time.present, prices[0].present, prices[1].present,
                           prices[2].present, prices[3].present, prices[4].present};
  const size_t lens[7] = {open_time.len, close_time.len, prices[0].col.len, prices[1].col.len,
                          prices[2].col.len, prices[3].col.len, prices[4].col.len};
  int first = -1;
  for (int k = 0; k < 7; ++k) {
    if (!present[k]) continue;
    if (first < 0) {
      first = k;
    } else if (lens[k] != lens[first]) {
      py::raise(PyExc_ValueError, std::string("column '") + names[k] + "' has " + std::to_string(lens[k]) +
                                      " rows, expected " + std::to_string(lens[first]) + " like column '" +
                                      names[first] + "'");
    }
  }
  const size_t n = first < 0 ? 0 : lens[first];

  // No Python code runs from here on, so the array memory stays put while it is read: the arrays
  // are viewed once more, then every column is written once, straight into its place in the store,
  // without the interpreter lock.
  const std::optional<ArrayView> open_view = view_of(open_time.array, n), close_view = view_of(close_time.array, n);
  std::optional<ArrayView> price_views[5];
  for (int k = 0; k < 5; ++k) price_views[k] = view_of(prices[k].col.array, n);
  OhlcvColumns bars = py::without_gil([&] {
    OhlcvColumns out;
    out.open_time = time_values(open_time, open_view, n);
    out.close_time = time_values(close_time, close_view, n);
    BigVector<double>* fields[5] = {&out.open, &out.high, &out.low, &out.close, &out.volume};
    for (int k = 0; k < 5; ++k) *fields[k] = price_values(prices[k], price_views[k], n);
    return out;
  });
  return ArcOhlcv(std::move(bars), Timeframe::unknown());
}

namespace {

// Python datetimes for a column of times, made by calling the datetime class directly.
class DateTimeMaker {
 public:
  DateTimeMaker() {
    Ref datetime = Ref::check(PyImport_ImportModule("datetime"));
    type_ = get_attr(datetime.get(), "datetime");
    utc_ = Ref::borrow(py::utc_timezone());
  }

  Ref make(const DateTime& t) const {
    const CivilDate date = civil_from_days(days_of(t));
    // Outside Python's years the common conversion raises its own error.
    if (date.year < 1 || date.year > 9999) return py::to_py(t);
    const int64_t sod = secs_of_day(t);
    const long parts[7] = {static_cast<long>(date.year), static_cast<long>(date.month), static_cast<long>(date.day),
                           static_cast<long>(sod / 3600), static_cast<long>(sod / 60 % 60),
                           static_cast<long>(sod % 60), static_cast<long>(t.nanos / 1000)};
    Ref args = Ref::check(PyTuple_New(8));
    for (Py_ssize_t i = 0; i < 7; ++i) PyTuple_SetItem(args.get(), i, Ref::check(PyLong_FromLong(parts[i])).release());
    PyTuple_SetItem(args.get(), 7, Ref(utc_).release());
    return Ref::check(PyObject_Call(type_.get(), args.get(), nullptr));
  }

 private:
  Ref type_, utc_;
};

// A list of datetimes (None when absent). Datetimes are immutable, so an equal time already made
// for the previous row or, through `same_as`, for another column is shared instead of made again.
Ref time_list(const DateTimeMaker& maker, const BigVector<int64_t>& times, const BigVector<int64_t>* other = nullptr,
              PyObject* other_list = nullptr, size_t other_shift = 0) {
  const size_t n = times.size();
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(n)));
  for (size_t i = 0; i < n; ++i) {
    Ref item;
    const int64_t t = times[i];
    if (t == kNoTime) {
      item = Ref::none();
    } else if (i > 0 && times[i - 1] == t) {
      item = Ref::borrow(PyList_GetItem(list.get(), static_cast<Py_ssize_t>(i - 1)));
    } else if (other && i + other_shift < n && (*other)[i + other_shift] == t) {
      item = Ref::borrow(PyList_GetItem(other_list, static_cast<Py_ssize_t>(i + other_shift)));
    } else {
      item = maker.make(*time_of(t));
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

}  // namespace

py::Ref ohlcv_to_pandas(const ArcOhlcv& store) {
  // Copied under the read lock; the Python objects are built after it is released.
  OhlcvColumns c = store.columns();
  const DateTimeMaker maker;
  Ref open_times = time_list(maker, c.open_time);
  // A bar usually closes when the next one opens.
  Ref close_times = time_list(maker, c.close_time, &c.open_time, open_times.get(), 1);
  Ref dict = Ref::check(PyDict_New());
  auto set = [&](const char* key, const Ref& value) {
    if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw py::AlreadySet{};
  };
  set("open_time", open_times);
  set("close_time", close_times);
  set("open", py::to_py(c.open));
  set("high", py::to_py(c.high));
  set("low", py::to_py(c.low));
  set("close", py::to_py(c.close));
  set("volume", py::to_py(c.volume));
  Ref pandas = Ref::check(PyImport_ImportModule("pandas"));
  Ref frame_type = get_attr(pandas.get(), "DataFrame");
  return Ref::check(PyObject_CallFunctionObjArgs(frame_type.get(), dict.get(), nullptr));
}

py::Ref bar_to_dict(const OhlcvBar& bar) {
  return py::DictBuilder()
      .set("open_time", bar.open_time)
      .set("close_time", bar.close_time)
      .set("open", bar.open)
      .set("high", bar.high)
      .set("low", bar.low)
      .set("close", bar.close)
      .set("volume", bar.volume)
      .done();
}

OhlcvBar bar_from_dict(py::Obj obj) {
  OhlcvBar bar;
  bar.open_time = time_from_py(get_attr(obj.ptr, "open_time").get());
  bar.close_time = time_from_py(get_attr(obj.ptr, "close_time").get());
  double* prices[5] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.volume};
  for (int k = 0; k < 5; ++k) *prices[k] = py::from_py<double>(get_attr(obj.ptr, kPriceNames[k]).get());
  return bar;
}

}  // namespace tarvo
