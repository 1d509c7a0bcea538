#pragma once
// The Python object that carries a C++ value: `Box<T>` (header + value), the per-object borrow
// flag, the thread binding of unsendable classes, and the registry from C++ type to Python type.
#include <new>
#include <string>
#include <utility>

#include "binding/errors.hpp"

namespace tarvo::py {

// Refuses re-entrant use of one object: many shared borrows, or one exclusive borrow.
class BorrowFlag {
 public:
  void acquire_shared() {
    if (count_ < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++count_;
  }
  void release_shared() noexcept { --count_; }
  void acquire_exclusive() {
    if (count_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
    count_ = -1;
  }
  void release_exclusive() noexcept { count_ = 0; }

 private:
  int count_ = 0;  // > 0: shared borrows; -1: exclusive
};

template <bool Exclusive>
class Borrow {
 public:
  explicit Borrow(BorrowFlag& flag) : flag_(flag) {
    if constexpr (Exclusive) flag_.acquire_exclusive(); else flag_.acquire_shared();
  }
  ~Borrow() {
    if constexpr (Exclusive) flag_.release_exclusive(); else flag_.release_shared();
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  BorrowFlag& flag_;
};

struct BoxHeader {
  PyObject_HEAD
  BorrowFlag borrow;
  unsigned long thread;  // creating thread, checked for unsendable classes
};

template <class T>
struct Box : BoxHeader {
  T value;
};

// What the binding knows of the Python class of a C++ type, filled when the class is built.
template <class T>
struct ClassInfo {
  static inline PyTypeObject* type = nullptr;
  static inline const char* name = "?";
  static inline const char* unsendable = nullptr;  // binding type name of a thread-bound class
};

template <class T>
Box<T>* box_of(PyObject* obj) { return static_cast<Box<T>*>(reinterpret_cast<BoxHeader*>(obj)); }

template <class T>
bool is_instance(PyObject* obj) {
  return ClassInfo<T>::type && PyObject_TypeCheck(obj, ClassInfo<T>::type);
}

// Raises the thread-binding error when an unsendable object is used from a foreign thread.
template <class T>
void check_thread(BoxHeader* box) {
  if (ClassInfo<T>::unsendable && box->thread != PyThread_get_thread_ident())
    raise(PyExc_RuntimeError, std::string(ClassInfo<T>::unsendable) + " is unsendable, but sent to another thread");
}

// A new Python object of T's class holding `value`.
template <class T>
Ref make(T value) {
  PyTypeObject* type = ClassInfo<T>::type;
  if (!type) raise(PyExc_SystemError, std::string("class not initialised: ") + ClassInfo<T>::name);
  Ref obj = Ref::check(PyType_GenericAlloc(type, 0));
  Box<T>* box = box_of<T>(obj.get());
  new (&box->borrow) BorrowFlag();
  box->thread = PyThread_get_thread_ident();
  new (&box->value) T(std::move(value));
  return obj;
}

// The value behind a Python object that must be of T's class (copied under a shared borrow).
template <class T>
T copy_from(PyObject* obj) {
  if (!is_instance<T>(obj))
    raise(PyExc_TypeError, "'" + type_name(obj) + "' object cannot be converted to '" + ClassInfo<T>::name + "'");
  Box<T>* box = box_of<T>(obj);
  check_thread<T>(box);
  Borrow<false> borrow(box->borrow);
  return box->value;
}

}  // namespace tarvo::py
