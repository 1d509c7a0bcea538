#pragma once
// Value conversions between C++ and Python: `from_py<T>(obj)` and `to_py(value)`.
// Scalars, text, optionals, vectors, tuples and UTC date-times have their own rules; any other
// type is a bound class, converted by copy (see object.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "binding/object.hpp"
#include "core/datetime.hpp"

namespace tarvo::py {

// A borrowed argument passed through untouched (null when an optional argument was omitted).
struct Obj {
  PyObject* ptr = nullptr;
  bool given() const { return ptr != nullptr && ptr != Py_None; }
};

// A Python timedelta, as whole days, seconds and microseconds.
struct Duration {
  int64_t days = 0;
  int64_t seconds = 0;
  int64_t micros = 0;
};

template <class T>
struct Conv {
  static T from(PyObject* obj) { return copy_from<T>(obj); }
  static Ref to(const T& value) { return make<T>(value); }
};

template <class T>
T from_py(PyObject* obj) { return Conv<T>::from(obj); }

template <class T>
Ref to_py(const T& value) { return Conv<T>::to(value); }

// --- scalars -------------------------------------------------------------------------------

template <>
struct Conv<double> {
  static double from(PyObject* obj) {
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw AlreadySet{};
    return v;
  }
  static Ref to(double v) { return Ref::check(PyFloat_FromDouble(v)); }
};

// An int, or any object Python itself takes as one (`__index__`, e.g. NumPy integers); a float
// is refused with the interpreter's "'float' object cannot be interpreted as an integer".
inline Ref as_int(PyObject* obj) { return PyLong_Check(obj) ? Ref::borrow(obj) : Ref::check(PyNumber_Index(obj)); }

template <>
struct Conv<uint64_t> {
  static uint64_t from(PyObject* obj) {
    const Ref n = as_int(obj);
    const unsigned long long v = PyLong_AsUnsignedLongLong(n.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw AlreadySet{};
    return v;
  }
  static Ref to(uint64_t v) { return Ref::check(PyLong_FromUnsignedLongLong(v)); }
};

template <>
struct Conv<int64_t> {
  static int64_t from(PyObject* obj) {
    const Ref n = as_int(obj);
    const long long v = PyLong_AsLongLong(n.get());
    if (v == -1 && PyErr_Occurred()) throw AlreadySet{};
    return v;
  }
  static Ref to(int64_t v) { return Ref::check(PyLong_FromLongLong(v)); }
};

template <>
struct Conv<int32_t> {
  static int32_t from(PyObject* obj) {
    const int64_t v = Conv<int64_t>::from(obj);
    if (v > INT32_MAX || v < INT32_MIN) raise(PyExc_OverflowError, "Python int too large to convert to a 32-bit integer");
    return static_cast<int32_t>(v);
  }
  static Ref to(int32_t v) { return Ref::check(PyLong_FromLong(v)); }
};

bool is_numpy_bool(PyObject* obj);

template <>
struct Conv<bool> {
  static bool from(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    if (is_numpy_bool(obj)) {
      const int truth = PyObject_IsTrue(obj);
      if (truth < 0) throw AlreadySet{};
      return truth != 0;
    }
    raise(PyExc_TypeError, "'" + type_name(obj) + "' object cannot be converted to 'PyBool'");
  }
  static Ref to(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
};

template <>
struct Conv<std::string> {
  static std::string from(PyObject* obj) {
    if (!PyUnicode_Check(obj)) raise(PyExc_TypeError, "'" + type_name(obj) + "' object cannot be converted to 'PyString'");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!text) throw AlreadySet{};
    return std::string(text, size);
  }
  static Ref to(const std::string& v) {
    return Ref::check(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
  }
};

// Text as Unicode scalar values, for parsers that classify characters. Every str converts,
// lone surrogates included (they are code points like any other here).
template <>
struct Conv<std::u32string> {
  static std::u32string from(PyObject* obj);
};

// A Python slice object, borrowed; its bounds are resolved by the receiver against its length.
struct Slice {
  PyObject* ptr = nullptr;
  // Python's slice rules (PySlice_Unpack + AdjustIndices); a zero step or non-integer bounds
  // raise the interpreter's own errors.
  struct Bounds {
    Py_ssize_t start, stop, step;
  };
  // The bounds are read (running any __index__) when the argument is converted, before the
  // object is borrowed; an error there is raised by `unpack`, as it was when read there.
  Bounds bounds{};
  Ref error_type, error_value, error_tb;
  Bounds unpack() const;
  static void adjust(Bounds& b, Py_ssize_t length);
};

template <>
struct Conv<Slice> {
  static Slice from(PyObject* obj);
};

template <>
struct Conv<Ref> {
  static Ref from(PyObject* obj) { return Ref::borrow(obj); }
  static Ref to(const Ref& v) { return v ? v : Ref::none(); }
};

template <>
struct Conv<Obj> {
  static Obj from(PyObject* obj) { return Obj{obj}; }
  static Ref to(const Obj& v) { return v.ptr ? Ref::borrow(v.ptr) : Ref::none(); }
};

// Binary data: a new bytes object out; a bytes object in, read in place for the call's duration.
struct Bytes {
  std::string data;
};
struct BytesView {
  std::string_view data;
};

template <>
struct Conv<Bytes> {
  static Ref to(const Bytes& v) {
    return Ref::check(PyBytes_FromStringAndSize(v.data.data(), static_cast<Py_ssize_t>(v.data.size())));
  }
};

template <>
struct Conv<BytesView> {
  static BytesView from(PyObject* obj) {
    if (!PyBytes_Check(obj)) raise(PyExc_TypeError, "'" + type_name(obj) + "' object cannot be converted to 'PyBytes'");
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) throw AlreadySet{};
    return BytesView{std::string_view(data, static_cast<size_t>(size))};
  }
};

// --- date-times and durations ----------------------------------------------------------------

template <>
struct Conv<DateTime> {
  static DateTime from(PyObject* obj);
  static Ref to(const DateTime& t);
};

// datetime.timezone.utc (borrowed; kept for the life of the process).
PyObject* utc_timezone();

template <>
struct Conv<Duration> {
  static Duration from(PyObject* obj);
  static Ref to(const Duration& d);
};

// --- containers ------------------------------------------------------------------------------

template <class T>
struct Conv<std::optional<T>> {
  static std::optional<T> from(PyObject* obj) {
    if (obj == Py_None) return std::nullopt;
    return Conv<T>::from(obj);
  }
  static Ref to(const std::optional<T>& v) { return v ? Conv<T>::to(*v) : Ref::none(); }
};

// Calls `each(item)` for every item of a sequence (a str is refused, as a vector never takes one).
template <class F>
void for_each_item(PyObject* seq, F&& each) {
  if (PyUnicode_Check(seq)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (PyList_Check(seq)) {
    Py_ssize_t n = PyList_Size(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GetItem(seq, i);
      // None needs no reference held, and converting it runs no Python code: a long list of
      // signals that mostly hold costs one call per item.
      if (item == Py_None) {
        each(item);
        continue;
      }
      Ref held = Ref::borrow(item);
      each(item);
      n = PyList_Size(seq);  // a conversion may run Python code that resizes the list
    }
    return;
  }
  if (PyTuple_Check(seq)) {
    const Py_ssize_t n = PyTuple_Size(seq);
    for (Py_ssize_t i = 0; i < n; ++i) each(PyTuple_GetItem(seq, i));
    return;
  }
  if (!PySequence_Check(seq)) raise(PyExc_TypeError, "'" + type_name(seq) + "' object cannot be converted to 'Sequence'");
  if (PyObject_HasAttrString(seq, "__iter__")) {
    // By iteration, not by position: a pandas Series on a DatetimeIndex reads labels with [i].
    Ref it = Ref::check(PyObject_GetIter(seq));
    while (PyObject* next = PyIter_Next(it.get())) {
      Ref item = Ref::steal(next);
      each(item.get());
    }
    if (PyErr_Occurred()) throw AlreadySet{};
    return;
  }
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) throw AlreadySet{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::check(PySequence_GetItem(seq, i));
    each(item.get());
  }
}

inline Py_ssize_t sequence_size_hint(PyObject* seq) {
  const Py_ssize_t n = PyObject_Length(seq);
  if (n < 0) PyErr_Clear();
  return n < 0 ? 0 : n;
}

// Room to reserve for a sequence's items: its length when that is sure to be real (a list or a
// tuple), else 0, since a user `__len__` may claim any number of items.
inline size_t reserve_hint(PyObject* seq) {
  return PyList_Check(seq) || PyTuple_Check(seq) ? static_cast<size_t>(sequence_size_hint(seq)) : 0;
}

template <class T, class A>
struct Conv<std::vector<T, A>> {
  static std::vector<T, A> from(PyObject* obj) {
    std::vector<T, A> out;
    out.reserve(reserve_hint(obj));
    for_each_item(obj, [&](PyObject* item) { out.push_back(Conv<T>::from(item)); });
    return out;
  }
  static Ref to(const std::vector<T, A>& v) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (size_t i = 0; i < v.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), Conv<T>::to(v[i]).release());
    return list;
  }
};

template <class... T>
struct Conv<std::tuple<T...>> {
  static Ref to(const std::tuple<T...>& v) {
    Ref tuple = Ref::check(PyTuple_New(sizeof...(T)));
    std::apply([&](const auto&... item) {
      Py_ssize_t i = 0;
      (PyTuple_SetItem(tuple.get(), i++, to_py(item).release()), ...);
    }, v);
    return tuple;
  }
};

// A dict built key by key in insertion order.
class DictBuilder {
 public:
  DictBuilder() : dict_(Ref::check(PyDict_New())) {}
  template <class T>
  DictBuilder& set(const char* key, const T& value) {
    Ref v = to_py(value);
    if (PyDict_SetItemString(dict_.get(), key, v.get()) < 0) throw AlreadySet{};
    return *this;
  }
  Ref done() { return std::move(dict_); }

 private:
  Ref dict_;
};

}  // namespace tarvo::py
