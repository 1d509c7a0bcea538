/*
 * Converts UTC date-times and durations in both directions, and text and slices from Python only.
 * The date-time and duration conversions share one lazily built cache of datetime objects, used
 * for type checks, the epoch subtraction and constructing results. A failing Python call leaves
 * its exception set and throws AlreadySet, while a wrong type is refused through raise. Slices
 * differ: an error in reading their bounds is stored at conversion and surfaces only when the
 * receiver calls unpack.
 */
#include "binding/convert.hpp"

#include <cstring>
#include <memory>

namespace tarvo::py {

namespace {

// The datetime module's objects, imported once and kept for the life of the process.
struct DateTimeApi {
  PyObject* datetime_type;
  PyObject* timedelta_type;
  PyObject* utc;
  PyObject* epoch;  // datetime(1970, 1, 1, tzinfo=timezone.utc)
};

// Returns a new reference that the caller must own: wrap it in Ref::steal, or keep it for good as
// the cache does.
PyObject* attr(PyObject* obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj, name);
  if (!v) throw AlreadySet{};
  return v;
}

const DateTimeApi& datetime_api() {
  // If the initialiser throws, the static stays uninitialised and the next call tries again.
  static const DateTimeApi api = [] {
    Ref module = Ref::check(PyImport_ImportModule("datetime"));
    DateTimeApi a{};
    a.datetime_type = attr(module.get(), "datetime");
    a.timedelta_type = attr(module.get(), "timedelta");
    Ref timezone = Ref::steal(attr(module.get(), "timezone"));
    a.utc = attr(timezone.get(), "utc");
    a.epoch = PyObject_CallFunction(a.datetime_type, "iiiiiiiO", 1970, 1, 1, 0, 0, 0, 0, a.utc);
    if (!a.epoch) throw AlreadySet{};
    return a;
  }();
  return api;
}

int64_t int_attr(PyObject* obj, const char* name) {
  Ref v = Ref::steal(attr(obj, name));
  const long long n = PyLong_AsLongLong(v.get());
  // -1 is also a genuine value, such as the days of a moment just before the epoch, so only a
  // pending exception marks failure.
  if (n == -1 && PyErr_Occurred()) throw AlreadySet{};
  return n;
}

}  // namespace

PyObject* utc_timezone() { return datetime_api().utc; }

bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  // Matching by module and type name avoids importing NumPy; both spellings of the scalar type's
  // name are accepted.
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  const std::string name = type_name(obj);
  return name == "bool_" || name == "bool";
}

DateTime Conv<DateTime>::from(PyObject* obj) {
  const DateTimeApi& api = datetime_api();
  const int is_dt = PyObject_IsInstance(obj, api.datetime_type);
  if (is_dt < 0) throw AlreadySet{};
  if (!is_dt) raise(PyExc_TypeError, "'" + type_name(obj) + "' object cannot be converted to 'PyDateTime'");
  Ref tz = Ref::steal(attr(obj, "tzinfo"));
  if (tz.get() == Py_None) raise(PyExc_TypeError, "expected a datetime with non-None tzinfo");
  // The identity test spares the usual case a comparison, which may run Python code and fail.
  if (tz.get() != api.utc) {
    const int same = PyObject_RichCompareBool(tz.get(), api.utc, Py_EQ);
    if (same < 0) throw AlreadySet{};
    if (!same) raise(PyExc_ValueError, "expected datetime.timezone.utc");
  }
  // The difference to the epoch is exact (days, seconds, microseconds) for every datetime.
  Ref delta = Ref::check(PyNumber_Subtract(obj, api.epoch));
  const int64_t days = int_attr(delta.get(), "days");
  const int64_t seconds = int_attr(delta.get(), "seconds");
  const int64_t micros = int_attr(delta.get(), "microseconds");
  // Python keeps seconds and microseconds non-negative, so only days carries the sign: half a
  // second before the epoch is -1 day, 86399 s, 500000 us, giving -1 s and 500000000 ns.
  return DateTime{days * kSecsPerDay + seconds, static_cast<uint32_t>(micros * 1000)};
}

Ref Conv<DateTime>::to(const DateTime& t) {
  const DateTimeApi& api = datetime_api();
  const CivilDate date = civil_from_days(days_of(t));
  if (date.year < 1 || date.year > 9999)
    raise(PyExc_OverflowError, "date-time " + iso8601(t) + " is outside the range of Python's datetime");
  // For example, 45296 seconds of day splits below into 12:34:56.
  const int64_t sod = secs_of_day(t);
  // A finer fraction than Python's microseconds is cut off.
  return Ref::check(PyObject_CallFunction(api.datetime_type, "iiiiiiiO", static_cast<int>(date.year),
                                          static_cast<int>(date.month), static_cast<int>(date.day),
                                          static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                                          static_cast<int>(sod % 60), static_cast<int>(t.nanos / 1000), api.utc));
}

std::u32string Conv<std::u32string>::from(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise(PyExc_TypeError, "'" + type_name(obj) + "' object cannot be converted to 'PyString'");
  const Py_ssize_t n = PyUnicode_GetLength(obj);
  if (n < 0) throw AlreadySet{};
  // The copy is allocated by Python, so PyMem_Free must release it, even if building the string
  // throws.
  const std::unique_ptr<Py_UCS4, void (*)(void*)> chars(PyUnicode_AsUCS4Copy(obj), &PyMem_Free);
  if (!chars) throw AlreadySet{};
  return std::u32string(chars.get(), chars.get() + n);
}

Slice Conv<Slice>::from(PyObject* obj) {
  if (!PySlice_Check(obj)) raise(PyExc_TypeError, "'" + type_name(obj) + "' object cannot be converted to 'PySlice'");
  Slice s{obj};
  if (PySlice_Unpack(obj, &s.bounds.start, &s.bounds.stop, &s.bounds.step) < 0) {
    PyObject *type, *value, *tb;
    // Fetching also clears the pending exception, so converting the remaining arguments does not
    // run with an error set.
    PyErr_Fetch(&type, &value, &tb);
    s.error_type = Ref::steal(type), s.error_value = Ref::steal(value), s.error_tb = Ref::steal(tb);
  }
  return s;
}

Slice::Bounds Slice::unpack() const {
  if (error_type) {
    // PyErr_Restore takes over the references it is given, so copies are released to it and the
    // stored error survives another unpack.
    PyErr_Restore(Ref(error_type).release(), Ref(error_value).release(), Ref(error_tb).release());
    throw AlreadySet{};
  }
  return bounds;
}

// With length 10, slice(-3, None) becomes start 7, stop 10.
void Slice::adjust(Bounds& b, Py_ssize_t length) { PySlice_AdjustIndices(length, &b.start, &b.stop, b.step); }

Duration Conv<Duration>::from(PyObject* obj) {
  const DateTimeApi& api = datetime_api();
  const int is_td = PyObject_IsInstance(obj, api.timedelta_type);
  if (is_td < 0) throw AlreadySet{};
  if (!is_td) raise(PyExc_TypeError, "'" + type_name(obj) + "' object cannot be converted to 'PyDelta'");
  return Duration{int_attr(obj, "days"), int_attr(obj, "seconds"), int_attr(obj, "microseconds")};
}

Ref Conv<Duration>::to(const Duration& d) {
  const DateTimeApi& api = datetime_api();
  return Ref::check(PyObject_CallFunction(api.timedelta_type, "LLL", static_cast<long long>(d.days),
                                          static_cast<long long>(d.seconds), static_cast<long long>(d.micros)));
}

}  // namespace tarvo::py
