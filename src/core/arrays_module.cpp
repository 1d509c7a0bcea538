// The module `tarvo._arrays`: the array entry points that the readable layers build on, loaded from
// the same shared library as tarvo_core. Results are `Buffer` objects (see binding/array.hpp):
//
//   collect_array(indicator, *args, **kwargs)  the indicator's `collect` with the same arguments
//       (sources may be lists or arrays), giving one float64 buffer, or a tuple of them for a
//       tuple result; ints and bools become floats, na becomes NaN.
//   ohlcv_columns(ohlcv)  a dict of the seven columns copied under one read lock: the prices as
//       float64 buffers, the times as int64 buffers of microseconds since the epoch, with the
//       smallest int64 (NumPy's NaT) for an absent time.
//   ohlcv_column(ohlcv, name)  one of those columns, by name.
//   arrow_columns(obj)  the columns of an object with `__arrow_c_array__` or `__arrow_c_stream__`
//       (see binding/arrow.hpp), float64 and int64 columns in one piece without nulls in place.
//   arrow_float_buffers(obj)  (names, values) of a frame of numbers, None when a column is not.
//   arrow_stream(names, arrays)  an Arrow stream capsule of one batch whose columns are the given
//       float64 arrays, read where they lie (see binding/arrow.hpp).
//   thread_pool_size()  the helper threads of the pool that runs many columns at once (0 before
//       the first such run); shutdown_thread_pool() joins them, and is registered with atexit so
//       that none outlives the interpreter (later runs go on the calling thread alone).
#include "binding/array.hpp"
#include "binding/arrow.hpp"
#include "binding/class.hpp"
#include "binding/gil.hpp"
#include "binding/module.hpp"
#include "core/ohlcv.hpp"
#include "core/thread_pool.hpp"

namespace tarvo {
namespace {

constexpr const char* kOrder[] = {"Buffer", "collect_array", "ohlcv_columns", "ohlcv_column", "thread_pool_size",
                                  "shutdown_thread_pool", "arrow_columns", "arrow_float_buffers", "arrow_stream"};

const py::Registration arrow_fn{"tarvo._arrays", "arrow_columns", [] {
  return py::function<&py::arrow::arrow_columns>("tarvo._arrays", "arrow_columns(obj)");
}};

const py::Registration arrow_buffers_fn{"tarvo._arrays", "arrow_float_buffers", [] {
  return py::function<&py::arrow::arrow_float_buffers>("tarvo._arrays", "arrow_float_buffers(obj)");
}};

const py::Registration arrow_stream_fn{"tarvo._arrays", "arrow_stream", [] {
  return py::function<&py::arrow::arrow_stream>("tarvo._arrays", "arrow_stream(names, arrays)");
}};

int64_t pool_size() { return static_cast<int64_t>(thread_pool_size()); }

void shutdown_pool() {
  py::without_gil([] { shutdown_thread_pool(); });  // helpers finishing a task never need the lock
}

const py::Registration pool_size_fn{"tarvo._arrays", "thread_pool_size",
                                    [] { return py::function<&pool_size>("tarvo._arrays", "thread_pool_size()"); }};
const py::Registration shutdown_fn{"tarvo._arrays", "shutdown_thread_pool", [] {
  return py::function<&shutdown_pool>("tarvo._arrays", "shutdown_thread_pool()");
}};

// One column, copied under the read lock.
py::Ref ohlcv_column(const ArcOhlcv& store, std::string name) {
  using py::array::make_buffer;
  constexpr BigVector<double> OhlcvColumns::*prices[] = {&OhlcvColumns::open, &OhlcvColumns::high, &OhlcvColumns::low,
                                                        &OhlcvColumns::close, &OhlcvColumns::volume};
  constexpr const char* price_names[] = {"open", "high", "low", "close", "volume"};
  if (name == "open_time" || name == "close_time") {
    const auto field = name == "open_time" ? &OhlcvColumns::open_time : &OhlcvColumns::close_time;
    return make_buffer(store.read([&](const OhlcvStore& s) { return s.bars.*field; }));
  }
  for (int k = 0; k < 5; ++k)
    if (name == price_names[k]) return make_buffer(store.read([&](const OhlcvStore& s) { return s.bars.*prices[k]; }));
  py::raise(PyExc_ValueError, "no column '" + name + "': the columns are open_time, close_time, open, high, low, close, volume");
}

const py::Registration column_fn{"tarvo._arrays", "ohlcv_column",
                                 [] { return py::function<&ohlcv_column>("tarvo._arrays", "ohlcv_column(ohlcv, name)"); }};

py::Ref ohlcv_columns(const ArcOhlcv& store) {
  OhlcvColumns c = store.columns();
  using py::array::make_buffer;
  py::Ref dict = py::Ref::check(PyDict_New());
  auto set = [&](const char* key, py::Ref value) {
    if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw py::AlreadySet{};
  };
  set("open_time", make_buffer(std::move(c.open_time)));
  set("close_time", make_buffer(std::move(c.close_time)));
  set("open", make_buffer(std::move(c.open)));
  set("high", make_buffer(std::move(c.high)));
  set("low", make_buffer(std::move(c.low)));
  set("close", make_buffer(std::move(c.close)));
  set("volume", make_buffer(std::move(c.volume)));
  return dict;
}

const py::Registration columns_fn{"tarvo._arrays", "ohlcv_columns",
                                  [] { return py::function<&ohlcv_columns>("tarvo._arrays", "ohlcv_columns(ohlcv)"); }};

const py::Registration collect_fn{"tarvo._arrays", "collect_array", [] {
  static PyMethodDef def{"collect_array",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py::array::collect_array_entry)),
                         METH_FASTCALL | METH_KEYWORDS, "collect_array(indicator, /, *args, **kwargs)\n--\n\n"};
  py::Ref module_name = py::Ref::check(PyUnicode_FromString("tarvo._arrays"));
  return py::Ref::check(PyCFunction_NewEx(&def, nullptr, module_name.get()));
}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "tarvo._arrays", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tarvo

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__arrays() {
  // Its functions take tarvo_core's and tarvo._lib's classes: make sure those exist first.
  PyObject* core = PyImport_ImportModule("tarvo_core");
  if (!core) return nullptr;
  Py_DECREF(core);
  PyObject* module = tarvo::py::init_module(&tarvo::module_def, "tarvo._arrays", tarvo::kOrder);
  if (!module) return nullptr;
  // The pool's threads end before the interpreter does.
  return tarvo::py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    using tarvo::py::Ref;
    Ref owned = Ref::steal(module);
    Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
    Ref shutdown = Ref::check(PyObject_GetAttrString(module, "shutdown_thread_pool"));
    Ref done = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", shutdown.get()));
    return owned.release();
  });
}
