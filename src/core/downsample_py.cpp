// The chart's cuts in the private module tarvo._ext, as Buffers for the plotting layer:
//
//   plot_candles(ohlcv, lo, hi, buckets)  a dict of the candles of bars [lo, hi) (first, start, end
//       as int64: a bar index and store times in microseconds, NumPy's NaT when absent; open, high,
//       low, close, volume as float64), read from the store's columns under one read lock.
//   plot_extremes(values, lo, hi, buckets)  an int64 Buffer of the positions a line keeps.
#include "binding/array.hpp"
#include "binding/class.hpp"
#include "binding/gil.hpp"
#include "binding/module.hpp"
#include "core/downsample.hpp"

namespace tarvo {
namespace {

using py::array::make_buffer;

py::Ref plot_candles(const ArcOhlcv& store, uint64_t lo, uint64_t hi, uint64_t buckets) {
  downsample::Candles c = py::without_gil([&] {
    return store.read([&](const OhlcvStore& s) { return downsample::candles(s.bars, lo, hi, buckets); });
  });
  return py::DictBuilder()
      .set("first", make_buffer(std::move(c.first)))
      .set("start", make_buffer(std::move(c.start)))
      .set("end", make_buffer(std::move(c.end)))
      .set("open", make_buffer(std::move(c.open)))
      .set("high", make_buffer(std::move(c.high)))
      .set("low", make_buffer(std::move(c.low)))
      .set("close", make_buffer(std::move(c.close)))
      .set("volume", make_buffer(std::move(c.volume)))
      .done();
}

py::Ref plot_extremes(py::Obj values, uint64_t lo, uint64_t hi, uint64_t buckets) {
  py::array::FloatColumn col = py::as_argument("values", [&] { return py::array::float_column(values.ptr); });
  // An array is read in place: viewed after the last Python code, then walked without the lock.
  BigVector<double> copied;
  const double* data = col.values.data();
  if (col.array) {
    const py::array::ArrayView v = py::array::current_view(col.array, col.len);
    if (v.stride == static_cast<Py_ssize_t>(sizeof(double)) && reinterpret_cast<uintptr_t>(v.data) % alignof(double) == 0) {
      data = reinterpret_cast<const double*>(v.data);
    } else {
      copied.resize(col.len);
      for (size_t i = 0; i < col.len; ++i) copied[i] = py::array::load<double>(v, static_cast<Py_ssize_t>(i));
      data = copied.data();
    }
  }
  const size_t n = col.len;
  return make_buffer(py::without_gil([&] { return downsample::extremes(data, n, lo, hi, buckets); }));
}

const py::Registration candles_fn{"tarvo._ext", "plot_candles", [] {
  return py::function<&plot_candles>("tarvo._ext", "plot_candles(ohlcv, lo, hi, buckets)");
}};
const py::Registration extremes_fn{"tarvo._ext", "plot_extremes", [] {
  return py::function<&plot_extremes>("tarvo._ext", "plot_extremes(values, lo, hi, buckets)");
}};

}  // namespace
}  // namespace tarvo
