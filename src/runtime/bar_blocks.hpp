#pragma once
// The bars of many symbols as blocks, one (bars, symbols) float64 block per price field, as the
// many-column runs of the bar-reading indicators take them: each symbol's bars are read where
// they lie (a column of each block) instead of being copied into a store of their own first.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "binding/array.hpp"
#include "runtime/ctx.hpp"

namespace tarvo::rt {

class BarBlocks {
 public:
  static constexpr std::array<const char*, 5> kFields{"open", "high", "low", "close", "volume"};

  // From a dict {field: 2-D float64 array}; TypeError for another key, ValueError for blocks of
  // different shapes. Needs the interpreter lock; the blocks stay alive with this object.
  explicit BarBlocks(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      const std::string name = py::from_py<std::string>(key);
      size_t f = 0;
      while (f < kFields.size() && name != kFields[f]) ++f;
      if (f == kFields.size()) py::raise(PyExc_TypeError, "unexpected price field '" + name + "'");
      py::array::MatrixView v = py::array::matrix_view(value, kFields[f]);
      if (given_ && (v.rows != rows_ || v.columns != columns_))
        py::raise(PyExc_ValueError, "the price blocks differ in shape");
      rows_ = v.rows, columns_ = v.columns, given_ = true;
      fields_[f] = std::move(v);
    }
  }

  bool given() const { return given_; }
  size_t rows() const { return rows_; }
  size_t columns() const { return columns_; }

  // Symbol j's bars; a field without a block reads `na` (rows long), and a column that is not
  // contiguous is copied into scratch first.
  BarColumns column(size_t j, const double* na, std::array<std::vector<double>, 5>& scratch) const {
    BarColumns c;
    c.n = rows_;
    BarColumns::Column* out[5] = {&c.open, &c.high, &c.low, &c.close, &c.volume};
    for (size_t f = 0; f < kFields.size(); ++f) {
      out[f]->p = na;
      if (!fields_[f]) continue;
      const py::array::MatrixView& v = *fields_[f];
      if (v.stride[j] == static_cast<Py_ssize_t>(sizeof(double))) {
        out[f]->p = reinterpret_cast<const double*>(v.start[j]);
        continue;
      }
      scratch[f].resize(rows_);
      for (size_t i = 0; i < rows_; ++i)
        std::memcpy(&scratch[f][i], v.start[j] + static_cast<std::ptrdiff_t>(i) * v.stride[j], sizeof(double));
      out[f]->p = scratch[f].data();
    }
    return c;
  }

 private:
  bool given_ = false;
  size_t rows_ = 0, columns_ = 0;
  std::array<std::optional<py::array::MatrixView>, 5> fields_;
};

}  // namespace tarvo::rt
