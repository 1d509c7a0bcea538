/*
 * Reads numeric columns, flags and matrices out of Python objects and hands results back as Buffer
 * objects that numpy can view in place. An input goes through as_array to an ndarray or Buffer,
 * then through array_view to an address, stride and item type, and from there to a typed copy
 * loop; what has no such reading falls back to item-by-item conversion where the caller allows it.
 * Views hold bare addresses, so the array behind one must stay referenced while it is used. Numpy
 * is looked up among the loaded modules and not imported here. A failed Python call leaves as a
 * C++ exception, which collect_array_entry stops at its guard.
 */
#include "binding/array.hpp"

#include <bit>
#include <string_view>

#include "binding/class.hpp"
#include "binding/module.hpp"

namespace tarvo::py::array {

Ref get_attr(PyObject* obj, const char* name) { return Ref::check(PyObject_GetAttrString(obj, name)); }

// Returns an empty Ref both for a missing attribute and for one that is None, so callers see one
// form of "no column". An exception other than AttributeError, say from a property that fails, is
// passed on.
Ref column_attr(PyObject* obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj, name);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw AlreadySet{};
    PyErr_Clear();
    return Ref();
  }
  Ref r = Ref::steal(v);
  if (r.get() == Py_None) return Ref();
  return r;
}

// Fetches the attribute to test for it, so a property behind the name runs its code. Only
// AttributeError means absent; other errors are passed on.
bool has_attr(PyObject* obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj, name);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw AlreadySet{};
    PyErr_Clear();
    return false;
  }
  Py_DECREF(v);
  return true;
}

Ref loaded_module(const char* name) {
  Ref key = Ref::check(PyUnicode_FromString(name));
  // A null result without an error set means that the module is not loaded, which becomes an empty
  // Ref. The error check keeps a real lookup failure from passing for that.
  PyObject* m = PyImport_GetModule(key.get());
  if (!m && PyErr_Occurred()) throw AlreadySet{};
  return Ref::steal(m);
}

namespace {

// Null until numpy is loaded. That outcome is not cached, so the lookup is tried again on the next
// call and numpy may be imported at any later time.
PyObject* ndarray_type() {
  static PyObject* type = nullptr;  // kept for the life of the process once numpy is seen
  if (!type) {
    Ref np = loaded_module("numpy");
    if (np) type = get_attr(np.get(), "ndarray").release();
  }
  return type;
}

// The class pointer is null before Buffer is registered, hence the first test. The match is on the
// exact type, which is what lets callers use box_of<Buffer> on the object.
bool is_buffer(PyObject* obj) { return ClassInfo<Buffer>::type && Py_TYPE(obj) == ClassInfo<Buffer>::type; }

// Integers of 64 bits beyond 2^53 are rounded to the nearest double here, as a double has 53 bits
// of precision.
template <class T>
void read_numbers(const ArrayView& v, BigVector<double>& out) {
  out.resize(static_cast<size_t>(v.len));
  for (Py_ssize_t i = 0; i < v.len; ++i) out[static_cast<size_t>(i)] = static_cast<double>(load<T>(v, i));
}

}  // namespace

// True only for a block of doubles with a column count, the form that matrix_view can split into
// columns; is_matrix_buffer thereby also guards its division by b.columns.
bool is_matrix_buffer(PyObject* obj) {
  if (!is_buffer(obj)) return false;
  const Buffer& b = box_of<Buffer>(obj)->value;
  return b.columns > 0 && std::holds_alternative<BigVector<double>>(b.values);
}

// Subclasses do not match, since they may override how their data is presented; as_array sends
// them through numpy first.
bool is_exact_ndarray(PyObject* obj) {
  PyObject* type = ndarray_type();
  return type && reinterpret_cast<PyObject*>(Py_TYPE(obj)) == type;
}

// A Buffer's memory read from the object itself: a frame of many columns reads hundreds of them,
// and building each one's `__array_interface__` would cost more than the run of the column.
ArrayView buffer_view(const Buffer& b) {
  ArrayView v;
  v.itemsize = 8;
  v.stride = 8;
  if (const auto* c = std::get_if<ForeignColumn>(&b.values)) {
    v.data = c->data, v.len = static_cast<Py_ssize_t>(c->len), v.kind = c->is_float ? 'f' : 'i';
  } else {
    std::visit([&](const auto& values) {
      using V = std::decay_t<decltype(values)>;
      // Foreign columns were handled above. The test remains because visit instantiates this
      // lambda for each alternative, and ForeignColumn has no value_type.
      if constexpr (!std::is_same_v<V, ForeignColumn>) {
        using T = typename V::value_type;
        static const T none{};  // any aligned non-null address serves for zero items
        v.data = reinterpret_cast<const char*>(values.empty() ? &none : values.data());
        v.len = static_cast<Py_ssize_t>(values.size());
        v.kind = std::is_same_v<T, double> ? 'f' : 'i';
      }
    }, b.values);
  }
  v.typestr = v.kind == 'f' ? "<f8" : "<i8";
  // A matrix reports two dimensions and length 0, so callers that test ndim reject it and a loop
  // over the view would read nothing.
  if (b.columns) v.ndim = 2, v.len = 0;  // described, not readable as a column
  return v;
}

// Describes a Buffer or an exact ndarray without copying. An empty result means that the memory
// cannot be described here, for instance because of a foreign byte order; float_column and
// flag_column then read the items one by one. The address belongs to `arr`, not to the view, so
// the caller must keep `arr` alive.
std::optional<ArrayView> array_view(PyObject* arr) {
  if (is_buffer(arr)) return buffer_view(box_of<Buffer>(arr)->value);
  if (!is_exact_ndarray(arr)) return std::nullopt;
  Ref iface = get_attr(arr, "__array_interface__");
  if (!PyDict_Check(iface.get())) return std::nullopt;
  PyObject* typestr = PyDict_GetItemString(iface.get(), "typestr");
  PyObject* shape = PyDict_GetItemString(iface.get(), "shape");
  PyObject* data = PyDict_GetItemString(iface.get(), "data");
  PyObject* strides = PyDict_GetItemString(iface.get(), "strides");
  if (!typestr || !PyUnicode_Check(typestr) || !shape || !PyTuple_Check(shape) || !data || !PyTuple_Check(data) ||
      PyTuple_Size(data) < 1)
    return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(typestr, &size);
  if (!text) throw AlreadySet{};
  const std::string_view ts(text, static_cast<size_t>(size));
  if (ts.size() < 3) return std::nullopt;
  // '|' marks types without a byte order, such as single bytes; '<' and '>' pass only when they
  // name the byte order of this machine.
  const bool native = ts[0] == '|' || ts[0] == '=' || (ts[0] == '<' && std::endian::native == std::endian::little) ||
                      (ts[0] == '>' && std::endian::native == std::endian::big);
  if (!native) return std::nullopt;
  ArrayView v;
  v.typestr = std::string(ts);
  v.ndim = static_cast<int>(PyTuple_Size(shape));
  v.kind = ts[1];
  // "<f8" yields kind 'f' and itemsize 8. "<M8[ns]" yields kind 'M', itemsize 8 and, from between
  // the brackets, unit "ns".
  size_t pos = 2;
  while (pos < ts.size() && ts[pos] >= '0' && ts[pos] <= '9') v.itemsize = v.itemsize * 10 + (ts[pos++] - '0');
  if (pos < ts.size()) {
    if (ts[pos] != '[' || ts.back() != ']') return std::nullopt;
    v.unit = std::string(ts.substr(pos + 1, ts.size() - pos - 2));
  }
  if (v.ndim != 1) return v;  // described, not readable as a column
  v.len = PyLong_AsSsize_t(PyTuple_GetItem(shape, 0));
  if (v.len < 0) {
    if (PyErr_Occurred()) throw AlreadySet{};
    return std::nullopt;
  }
  // Numpy reports None as strides for contiguous data, so one item to the next is the default
  // step.
  v.stride = v.itemsize;
  if (strides && strides != Py_None) {
    if (!PyTuple_Check(strides) || PyTuple_Size(strides) != 1) return std::nullopt;
    v.stride = PyLong_AsSsize_t(PyTuple_GetItem(strides, 0));
    // -1 is also a valid stride, as in a reversed int8 array, so it counts as a failure only with
    // an error set.
    if (v.stride == -1 && PyErr_Occurred()) throw AlreadySet{};
  }
  v.data = static_cast<const char*>(PyLong_AsVoidPtr(PyTuple_GetItem(data, 0)));
  if (!v.data && PyErr_Occurred()) throw AlreadySet{};
  // A null address is acceptable only when there is nothing to read.
  if (!v.data && v.len > 0) return std::nullopt;
  return v;
}

// Converts a one-dimensional view to doubles, choosing the loop by kind and item size. False means
// that no loop fits, as for half floats, and `out` is then left untouched so that the caller can
// try another way.
bool read_float_array(const ArrayView& v, BigVector<double>& out) {
  switch (v.kind) {
    case 'f':
      if (v.itemsize == 8) return read_numbers<double>(v, out), true;
      if (v.itemsize == 4) return read_numbers<float>(v, out), true;
      return false;
    case 'i':
      if (v.itemsize == 8) return read_numbers<int64_t>(v, out), true;
      if (v.itemsize == 4) return read_numbers<int32_t>(v, out), true;
      if (v.itemsize == 2) return read_numbers<int16_t>(v, out), true;
      if (v.itemsize == 1) return read_numbers<int8_t>(v, out), true;
      return false;
    case 'u':
      if (v.itemsize == 8) return read_numbers<uint64_t>(v, out), true;
      if (v.itemsize == 4) return read_numbers<uint32_t>(v, out), true;
      if (v.itemsize == 2) return read_numbers<uint16_t>(v, out), true;
      if (v.itemsize == 1) return read_numbers<uint8_t>(v, out), true;
      return false;
    case 'b':
      if (v.itemsize == 1) {
        out.resize(static_cast<size_t>(v.len));
        for (Py_ssize_t i = 0; i < v.len; ++i) out[static_cast<size_t>(i)] = load<uint8_t>(v, i) ? 1.0 : 0.0;
        return true;
      }
      return false;
    default:
      return false;
  }
}

// Returns an exact ndarray or a Buffer, or an empty Ref when the object has to be read as a plain
// sequence. Lists, tuples and strings leave first, before any attribute is probed. Without numpy
// loaded only a Buffer can get through, because the two conversions below end in an ndarray.
Ref as_array(PyObject* obj) {
  if (PyList_Check(obj) || PyTuple_Check(obj) || PyUnicode_Check(obj)) return Ref();
  if (is_exact_ndarray(obj) || is_buffer(obj)) return Ref::borrow(obj);
  PyObject* type = ndarray_type();
  if (type && has_attr(obj, "__array_interface__")) {
    // An ndarray subclass or a foreign array: numpy itself reads its interface.
    Ref np = loaded_module("numpy");
    Ref asarray = get_attr(np.get(), "asarray");
    Ref arr = Ref::check(PyObject_CallFunctionObjArgs(asarray.get(), obj, nullptr));
    return is_exact_ndarray(arr.get()) ? arr : Ref();
  }
  // Covers containers such as a pandas Series. Its result is checked because any object may define
  // to_numpy and return something else.
  if (!type || !has_attr(obj, "to_numpy")) return Ref();
  Ref arr = Ref::check(PyObject_CallMethod(obj, "to_numpy", nullptr));
  return is_exact_ndarray(arr.get()) ? arr : Ref();
}

size_t reserve_hint(PyObject* seq) {
  return is_exact_ndarray(seq) ? static_cast<size_t>(sequence_size_hint(seq)) : py::reserve_hint(seq);
}

// A float64 array is kept in place: `array` holds the reference and `values` stays empty. Any
// other input is converted into `values` with `array` empty. `len` is set in both cases, so a
// reader must first see which of the two is filled.
FloatColumn float_column(PyObject* obj) {
  FloatColumn c;
  Ref arr = as_array(obj);
  if (arr) {
    // Object arrays hold pointers to Python objects, not numbers, so they skip the typed loops and
    // go item by item, as do arrays without a view.
    if (auto view = array_view(arr.get()); view && view->kind != 'O') {
      if (view->ndim != 1)
        raise(PyExc_TypeError, "expected a one-dimensional array, got " + std::to_string(view->ndim) + " dimensions");
      c.len = static_cast<size_t>(view->len);
      if (view->kind == 'f' && view->itemsize == 8) {
        c.array = std::move(arr);
        return c;
      }
      if (read_float_array(*view, c.values)) return c;
      // Dates, durations, text and records have no meaning as numbers; other numeric types
      // (half floats, ...) are converted item by item below.
      if (std::string_view("MmSUV").find(view->kind) != std::string_view::npos)
        raise(PyExc_TypeError, "expected an array of numbers, got dtype '" + view->typestr + "'");
    }
  }
  // Lists, tuples, object arrays and other sequences: item by item.
  PyObject* seq = arr ? arr.get() : obj;
  c.values.reserve(reserve_hint(seq));
  for_each_item(seq, [&](PyObject* item) { c.values.push_back(from_py<double>(item)); });
  c.len = c.values.size();
  return c;
}

namespace {

// Per value code(x == x, x != 0): the reading of a flag (NaN counts as unset) or of a condition
// (NaN is na); x == x always holds for integers.
template <class T, class Out, class Code>
void read_flags(const ArrayView& v, std::vector<Out>& out, Code code) {
  out.resize(static_cast<size_t>(v.len));
  for (Py_ssize_t i = 0; i < v.len; ++i) {
    const T x = load<T>(v, i);
    out[static_cast<size_t>(i)] = code(x == x, x != T{0});
  }
}

template <class Out, class Code>
bool read_flag_array(const ArrayView& v, std::vector<Out>& out, Code code) {
  switch (v.kind * 16 + v.itemsize) {
    case 'b' * 16 + 1: case 'u' * 16 + 1: return read_flags<uint8_t>(v, out, code), true;
    case 'i' * 16 + 1: return read_flags<int8_t>(v, out, code), true;
    case 'i' * 16 + 2: return read_flags<int16_t>(v, out, code), true;
    case 'u' * 16 + 2: return read_flags<uint16_t>(v, out, code), true;
    case 'i' * 16 + 4: return read_flags<int32_t>(v, out, code), true;
    case 'u' * 16 + 4: return read_flags<uint32_t>(v, out, code), true;
    case 'i' * 16 + 8: return read_flags<int64_t>(v, out, code), true;
    case 'u' * 16 + 8: return read_flags<uint64_t>(v, out, code), true;
    case 'f' * 16 + 4: return read_flags<float>(v, out, code), true;
    case 'f' * 16 + 8: return read_flags<double>(v, out, code), true;
    default: return false;
  }
}

// None, NaN and zero read as unset, and other items follow Python truth: the list [True, None,
// nan, 2] becomes 1, 0, 0, 1. `index` serves only the error message.
bool flag_item(PyObject* item, size_t index) {
  if (item == Py_None) return false;
  if (PyFloat_Check(item)) {
    const double x = PyFloat_AsDouble(item);
    return x == x && x != 0.0;
  }
  const int truth = PyObject_IsTrue(item);
  if (truth >= 0) return truth == 1;
  // pandas' missing value refuses a truth value; like NaN it is no flag.
  if (PyErr_ExceptionMatches(PyExc_TypeError) && type_name(item) == "NAType") {
    PyErr_Clear();
    return false;
  }
  // The exception raised by the item's own truth test is replaced by one that tells the position
  // in the sequence.
  PyErr_Clear();
  raise(PyExc_TypeError, "item " + std::to_string(index) + " ('" + type_name(item) + "') has no truth value");
}

}  // namespace

// Strings and bytes are refused up front because they are sequences too: "abc" would otherwise
// pass as three set flags, each character being a non-empty string.
std::vector<uint8_t> flag_column(PyObject* obj) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj))
    raise(PyExc_TypeError, "expected a sequence of bools, not " + type_name(obj));
  std::vector<uint8_t> out;
  Ref arr = as_array(obj);
  if (arr) {
    if (auto view = array_view(arr.get()); view && view->kind != 'O') {
      if (view->ndim != 1)
        raise(PyExc_TypeError, "expected a one-dimensional array, got " + std::to_string(view->ndim) + " dimensions");
      if (read_flag_array(*view, out, [](bool number, bool nonzero) -> uint8_t { return number && nonzero; })) return out;
      if (std::string_view("MmSUV").find(view->kind) != std::string_view::npos)
        raise(PyExc_TypeError, "expected an array of bools, got dtype '" + view->typestr + "'");
    }
  }
  PyObject* seq = arr ? arr.get() : obj;
  out.reserve(reserve_hint(seq));
  // out.size() is taken before the push, so it equals the index of the item being read.
  for_each_item(seq, [&](PyObject* item) { out.push_back(flag_item(item, out.size())); });
  return out;
}

// Keeps na apart from false, unlike flag_column: a float64 array 0.0, NaN, 2.0 gives false, empty,
// true. An outer empty result means that the object is no one-dimensional array with a matching
// loop, and is not an error; exceptions raised while converting the object still pass through.
std::optional<std::vector<std::optional<bool>>> condition_values(PyObject* obj) {
  Ref arr = as_array(obj);
  if (!arr) return std::nullopt;
  const auto view = array_view(arr.get());
  if (!view || view->ndim != 1) return std::nullopt;
  std::vector<std::optional<bool>> out;
  const auto code = [](bool number, bool nonzero) { return number ? std::optional<bool>(nonzero) : std::nullopt; };
  if (!read_flag_array(*view, out, code)) return std::nullopt;
  return out;
}

// Accepts a list of float64 columns, a matrix Buffer or a two-dimensional float64 ndarray, and
// reduces each to one start address and one byte stride per column, so that row i of column j lies
// at start[j] + i * stride[j]. No values are copied; `keep` holds the references that keep the
// memory alive for as long as the view is used.
MatrixView matrix_view(PyObject* arr, const char* name) {
  // Does not return, because raise throws. The code after each call relies on that, for example
  // when it dereferences `view` below.
  auto fail = [&](const std::string& why) { raise(PyExc_TypeError, std::string("argument '") + name + "': " + why); };
  MatrixView v;
  if (PyList_Check(arr)) {
    const Py_ssize_t m = PyList_Size(arr);
    for (Py_ssize_t j = 0; j < m; ++j) {
      Ref col = Ref::borrow(PyList_GetItem(arr, j));
      auto view = array_view(col.get());
      if (!view || view->ndim != 1 || view->kind != 'f' || view->itemsize != 8)
        fail("expected one-dimensional float64 arrays as columns");
      // The first column sets the row count and each later one must match it.
      if (j > 0 && static_cast<size_t>(view->len) != v.rows)
        raise(PyExc_ValueError, std::string("argument '") + name + "': columns differ in length (" +
                                    std::to_string(v.rows) + " and " + std::to_string(view->len) + ")");
      v.rows = static_cast<size_t>(view->len);
      v.start.push_back(view->data);
      v.stride.push_back(view->stride);
      v.keep.push_back(std::move(col));
    }
    v.columns = static_cast<size_t>(m);
    // With no columns there is no array to hold, so the list itself is kept and `keep` is not
    // empty on return.
    if (m == 0) v.keep.push_back(Ref::borrow(arr));
    return v;
  }
  if (is_matrix_buffer(arr)) {  // a result block of an earlier run: columns one after the other
    const Buffer& b = box_of<Buffer>(arr)->value;
    const auto& values = std::get<BigVector<double>>(b.values);
    // Six values in two columns make three rows, with column 1 starting at the value of index 3.
    v.columns = b.columns, v.rows = values.size() / b.columns;
    for (size_t j = 0; j < v.columns; ++j) {
      v.start.push_back(reinterpret_cast<const char*>(values.data() + j * v.rows));
      v.stride.push_back(sizeof(double));
    }
    v.keep.push_back(Ref::borrow(arr));
    return v;
  }
  if (!is_exact_ndarray(arr)) fail("expected a two-dimensional float64 array");
  Ref iface = get_attr(arr, "__array_interface__");
  if (!PyDict_Check(iface.get())) fail("expected a two-dimensional float64 array");
  PyObject* typestr = PyDict_GetItemString(iface.get(), "typestr");
  PyObject* shape = PyDict_GetItemString(iface.get(), "shape");
  PyObject* data = PyDict_GetItemString(iface.get(), "data");
  PyObject* strides = PyDict_GetItemString(iface.get(), "strides");
  if (!typestr || !PyUnicode_Check(typestr) || !shape || !PyTuple_Check(shape) || PyTuple_Size(shape) != 2 || !data ||
      !PyTuple_Check(data) || PyTuple_Size(data) < 1)
    fail("expected a two-dimensional float64 array");
  const char* text = PyUnicode_AsUTF8AndSize(typestr, nullptr);
  if (!text) throw AlreadySet{};
  const std::string_view ts(text);
  // Only a bare "f8" with native byte order passes, since the addresses are handed on as doubles
  // without conversion.
  const bool native = ts.size() == 3 && ts.substr(1) == "f8" &&
                      (ts[0] == '=' || ts[0] == (std::endian::native == std::endian::little ? '<' : '>'));
  if (!native) fail("expected a two-dimensional float64 array");
  auto index = [&](PyObject* tuple, Py_ssize_t k) {
    const Py_ssize_t x = PyLong_AsSsize_t(PyTuple_GetItem(tuple, k));
    // As with array_view, -1 may be a real value, so the error indicator decides.
    if (x == -1 && PyErr_Occurred()) throw AlreadySet{};
    return x;
  };
  const Py_ssize_t rows = index(shape, 0), columns = index(shape, 1);
  if (rows < 0 || columns < 0) fail("expected a two-dimensional float64 array");
  Py_ssize_t row_stride = 8 * columns, col_stride = 8;  // C order when NumPy gives no strides
  if (strides && strides != Py_None) {
    if (!PyTuple_Check(strides) || PyTuple_Size(strides) != 2) fail("expected a two-dimensional float64 array");
    row_stride = index(strides, 0);
    col_stride = index(strides, 1);
  }
  const char* base = static_cast<const char*>(PyLong_AsVoidPtr(PyTuple_GetItem(data, 0)));
  if (!base && PyErr_Occurred()) throw AlreadySet{};
  if (!base && rows * columns > 0) fail("expected a two-dimensional float64 array");
  v.rows = static_cast<size_t>(rows);
  v.columns = static_cast<size_t>(columns);
  // Along a column the step is the row stride. In C order with three columns, column 2 starts at
  // byte 16 and moves 24 bytes per row; a transposed or sliced array differs only in these two
  // numbers.
  for (Py_ssize_t j = 0; j < columns; ++j) {
    v.start.push_back(base + j * col_stride);
    v.stride.push_back(row_stride);
  }
  v.keep.push_back(Ref::borrow(arr));
  return v;
}

// Takes the address afresh from the array instead of reusing an older view, because Python code
// that runs while other arguments are read can resize or reshape it. `len` is the length seen
// earlier; a mismatch raises instead of letting a loop run past the end.
ArrayView current_view(const Ref& array, size_t len) {
  auto view = array_view(array.get());
  if (!view || view->ndim != 1 || static_cast<size_t>(view->len) != len || view->itemsize != 8)
    raise(PyExc_RuntimeError, "an input array changed while the arguments were being read");
  return *view;
}

// --- Buffer --------------------------------------------------------------------------------

namespace {

Ref foreign_interface(const ForeignColumn& c) {
  Ref shape = Ref::check(Py_BuildValue("(n)", static_cast<Py_ssize_t>(c.len)));
  static const int64_t none{};
  const void* ptr = c.data ? static_cast<const void*>(c.data) : &none;
  // "N" hands the new integer over to the tuple, while "O" takes a further reference to Py_True.
  // The True marks the memory as read-only, so numpy will not write into a column that someone
  // else owns.
  Ref data = Ref::check(Py_BuildValue("(NO)", PyLong_FromVoidPtr(const_cast<void*>(ptr)), Py_True));
  return DictBuilder().set("shape", shape).set("typestr", std::string(c.is_float ? "<f8" : "<i8")).set("data", data)
      .set("version", int64_t{3}).done();
}

// Builds the dict from which numpy makes a view without copying. The dict carries a bare address,
// so the Buffer must stay alive and its vector must not be reallocated while such a view exists.
// Result memory is marked writable, unlike that of a foreign column.
Ref interface_of(const Buffer& b) {
  if (const auto* c = std::get_if<ForeignColumn>(&b.values)) return foreign_interface(*c);
  return std::visit([&](const auto& v) -> Ref {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ForeignColumn>) {
      return Ref();
    } else {
    using T = typename std::decay_t<decltype(v)>::value_type;
    const char* typestr = std::is_same_v<T, double> ? "<f8" : "<i8";
    Ref shape, strides;
    if (b.columns) {
      const auto rows = static_cast<Py_ssize_t>(v.size() / b.columns);
      shape = Ref::check(Py_BuildValue("(nn)", rows, static_cast<Py_ssize_t>(b.columns)));
      // Columns lie one after the other, so strides are needed: six values in two columns give
      // shape (3, 2) and strides (8, 24). Without them numpy would assume C order and mix up the
      // columns.
      strides = Ref::check(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(sizeof(T)), rows * static_cast<Py_ssize_t>(sizeof(T))));
    } else {
      shape = Ref::check(Py_BuildValue("(n)", static_cast<Py_ssize_t>(v.size())));
    }
    // An empty vector may have no storage; any aligned non-null address serves for zero items.
    static const T none{};
    const void* ptr = v.empty() ? &none : v.data();
    Ref data = Ref::check(Py_BuildValue("(NO)", PyLong_FromVoidPtr(const_cast<void*>(ptr)), Py_False));
    DictBuilder d;
    d.set("shape", shape).set("typestr", std::string(typestr)).set("data", data);
    if (b.columns) d.set("strides", strides);
    return d.set("version", int64_t{3}).done();
    }
  }, b.values);
}

// A matrix counts its rows, in line with the first entry of the shape and with what len() gives
// for a two-dimensional ndarray.
size_t buffer_len(const Buffer& b) {
  return std::visit([&](const auto& v) -> size_t {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ForeignColumn>) return v.len;
    else return b.columns ? v.size() / b.columns : v.size();
  }, b.values);
}

const Registration buffer_reg{"tarvo._arrays", "Buffer", [] {
  return ClassDef<Buffer>("tarvo._arrays", "Buffer")
      .property<&interface_of>("__array_interface__")
      .slot(Py_mp_length, reinterpret_cast<void*>(&len_entry<&buffer_len>))
      .build();
}};

}  // namespace

Ref make_buffer(BigVector<double> values) { return make(Buffer{std::move(values)}); }
// The values must be laid out column by column and their number must be a multiple of `columns`,
// because the row count comes from an integer division. With `columns` 0 the block reads as a
// single column.
Ref make_matrix_buffer(BigVector<double> values, size_t columns) { return make(Buffer{std::move(values), columns}); }
// `len` counts items of 8 bytes, read as float64 or int64 according to `is_float`. The shared
// owner moves into the Buffer, so the memory at `data` lives at least as long as the Python object
// does.
Ref make_foreign_buffer(std::shared_ptr<void> owner, const char* data, size_t len, bool is_float) {
  return make(Buffer{ForeignColumn{std::move(owner), data, len, is_float}});
}

namespace {

// The list is a local static, built on first use, so a type can be registered even from a static
// initialiser that runs before those of this unit.
std::vector<std::pair<PyTypeObject*, FastEntry>>& collect_entries() {
  static std::vector<std::pair<PyTypeObject*, FastEntry>> entries;
  return entries;
}

}  // namespace

void register_collect_array(PyTypeObject* type, FastEntry entry) { collect_entries().emplace_back(type, entry); }

// Finds the entry for the exact type of the first argument by a linear scan and forwards the rest;
// a subclass of a registered type is not matched. The indicator must come by position, since only
// args[0] is looked at. The guard turns a C++ exception into a null return, so that none crosses
// into the interpreter.
PyObject* collect_array_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (nargs < 1) raise(PyExc_TypeError, "collect_array() missing 1 required positional argument: 'indicator'");
    PyObject* indicator = args[0];
    for (const auto& [type, entry] : collect_entries()) {
      // Keyword values follow the positional ones, so the shifted vector keeps them in place.
      if (Py_TYPE(indicator) == type) return entry(indicator, args + 1, nargs - 1, kwnames);
    }
    raise(PyExc_TypeError, "argument 'indicator': '" + type_name(indicator) + "' object is not an indicator");
  });
}
// Integers stay int64 in the variant, and numpy sees them as "<i8" with no conversion to double.
Ref make_buffer(BigVector<int64_t> values) { return make(Buffer{std::move(values)}); }

}  // namespace tarvo::py::array
