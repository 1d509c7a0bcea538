#pragma once
// Arrays without NumPy at build time: reading `__array_interface__` of NumPy arrays (pandas columns
// reach it through `to_numpy`), and handing results out as `Buffer` objects that expose the same
// interface, so that `numpy.asarray` wraps them without a copy (the 3.10 limited API has no buffer
// protocol). NumPy is never imported here: an array of a library cannot exist before it is loaded.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "binding/convert.hpp"
#include "core/big_alloc.hpp"

namespace tarvo::py::array {

Ref get_attr(PyObject* obj, const char* name);
// The attribute, or a null Ref when it is missing (AttributeError) or None; other errors propagate.
Ref column_attr(PyObject* obj, const char* name);
bool has_attr(PyObject* obj, const char* name);
// A module only if it is already imported.
Ref loaded_module(const char* name);
bool is_exact_ndarray(PyObject* obj);
// A (rows, columns) float64 result Buffer of a run over many columns.
bool is_matrix_buffer(PyObject* obj);

struct ArrayView {
  const char* data = nullptr;
  Py_ssize_t len = 0;
  Py_ssize_t stride = 0;
  int ndim = 1;
  char kind = 0;       // 'f', 'i', 'u', 'b', 'M', 'O', ...
  int itemsize = 0;
  std::string typestr;
  std::string unit;    // datetime unit, "ns", "us", ...
};

// The memory of a native-order NumPy array or Buffer; nullopt for anything else. Only these
// qualify: their interface is the library's own, so the pointer can be trusted.
std::optional<ArrayView> array_view(PyObject* arr);

template <class T>
T load(const ArrayView& v, Py_ssize_t i) {
  T x;
  std::memcpy(&x, v.data + i * v.stride, sizeof x);
  return x;
}

// The numbers of a numeric array as floats; false when its element type is not one read directly.
bool read_float_array(const ArrayView& v, BigVector<double>& out);

// The array behind an object when there is one: an ndarray or Buffer itself, an ndarray subclass
// or any other object with `__array_interface__` through `numpy.asarray`, or what `to_numpy()`
// gives (pandas); a null Ref otherwise.
Ref as_array(PyObject* obj);

// As py::reserve_hint, and an ndarray's length is real too.
size_t reserve_hint(PyObject* seq);

// The values of a float input: a one-dimensional float64 array (any stride) is kept to be read in
// place, other numeric arrays are converted once, anything else goes through the sequence protocol
// item by item. A str, an array of more than one dimension or of non-numbers is a TypeError.
struct FloatColumn {
  Ref array;                  // set when read in place
  BigVector<double> values;   // otherwise
  size_t len = 0;
};
FloatColumn float_column(PyObject* obj);

// The truth values of a flag input (entries, exits): bool, integer and float arrays are read
// directly (nonzero is set; NaN, na, is not), anything else item by item, where None, NaN and
// pandas' NA are not set and other items go by their truth value. A str, an array of more than
// one dimension or of dates or text is a TypeError.
std::vector<uint8_t> flag_column(PyObject* obj);

// A condition given as a one-dimensional bool or numeric array, read directly: per item true
// (nonzero), false (zero) or na (NaN); nullopt for anything else (lists, object arrays), which the
// caller reads item by item.
std::optional<std::vector<std::optional<bool>>> condition_values(PyObject* obj);

// The memory of a column's array as it is now, which must still have the length it was read with.
// Call after the last Python code before the native run that reads it.
ArrayView current_view(const Ref& array, size_t len);

// Columns of float64 values read in place, one per symbol, all `rows` long: column j is the values
// from start[j], stride[j] bytes apart. Either the columns of a two-dimensional ndarray (any order)
// or a list of one-dimensional float64 arrays (the columns of a frame, each where it lies); `keep`
// holds those arrays for as long as the view is read.
struct MatrixView {
  size_t rows = 0;
  size_t columns = 0;
  std::vector<const char*> start;
  std::vector<Py_ssize_t> stride;
  std::vector<Ref> keep;
  bool given() const { return !keep.empty(); }
};
// The view of a two-dimensional native-order float64 ndarray, or of a list of one-dimensional
// float64 arrays of one length; TypeError or ValueError naming `name` otherwise.
MatrixView matrix_view(PyObject* arr, const char* name);

// A result buffer (float64 or int64, writable: it belongs to whoever holds it) that exposes `__array_interface__`.
// With `columns` set it is a (len / columns, columns) array stored column after column (Fortran order).
// Memory of another library (an Arrow column), read only, kept alive by `owner`.
struct ForeignColumn {
  std::shared_ptr<void> owner;
  const char* data = nullptr;
  size_t len = 0;
  bool is_float = true;  // float64, else int64
};
struct Buffer {
  std::variant<BigVector<double>, BigVector<int64_t>, ForeignColumn> values;
  size_t columns = 0;
};
Ref make_buffer(BigVector<double> values);
Ref make_buffer(BigVector<int64_t> values);
Ref make_matrix_buffer(BigVector<double> values, size_t columns);
Ref make_foreign_buffer(std::shared_ptr<void> owner, const char* data, size_t len, bool is_float);

// `collect_array(indicator, ...)` of tarvo._arrays dispatches on the indicator's class to the entry
// its class registered: the class's `collect` run with buffers as the result.
using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
void register_collect_array(PyTypeObject* type, FastEntry entry);
PyObject* collect_array_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tarvo::py::array
