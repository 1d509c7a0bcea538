#pragma once
// Owned reference to a Python object: every reference the binding creates lives in one of these,
// so no code path can leak or double-release it.
#include <utility>

#include "binding/python.hpp"

namespace tarvo::py {

// Thrown when a Python exception is already set and the C++ stack must unwind to the boundary.
struct AlreadySet {};

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { Ref r; r.p_ = p; return r; }
  static Ref borrow(PyObject* p) { Py_XINCREF(p); return steal(p); }
  // A new reference from the C API; null means a Python exception is set.
  static Ref check(PyObject* p) {
    if (!p) throw AlreadySet{};
    return steal(p);
  }
  static Ref none() { return borrow(Py_None); }

  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace tarvo::py
