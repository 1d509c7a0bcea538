#pragma once
// The Python object that carries a C++ value: `Box<T>` (header + value), the per-object borrow
// flag, the thread binding of unsendable classes, and the registry from C++ type to Python type.
#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binding/errors.hpp"

namespace tarvo::py {

// Refuses re-entrant use of one object: many shared borrows, or one exclusive borrow.
//
// Objects of thread-bound classes are only ever borrowed by their own thread, so any conflict is
// re-entrant use. Objects of the other classes may be used from several threads, and a thread
// holding a borrow may let others run while it runs Python code (a conversion, a pandas call). For
// them the flag records which threads hold borrows: a conflict with the calling thread's own borrow
// is re-entrant use and refused; a conflict with another thread's borrow waits, with the interpreter
// lock released, until that borrow ends.
class BorrowFlag {
 public:
  BorrowFlag() = default;
  BorrowFlag(const BorrowFlag&) = delete;
  BorrowFlag& operator=(const BorrowFlag&) = delete;
  ~BorrowFlag() {
    delete others_;
    delete converting_;
  }

  // A thread converting the arguments of a call that then borrows this flag (exclusively or
  // not): while it runs that Python code it holds no borrow, so no other thread ever waits on
  // it, but its own re-entrant use is refused as if it held the borrow already.
  void begin_converting(unsigned long me, bool exclusive) {
    if (!converting_) converting_ = new std::vector<Converting>();
    converting_->push_back({me, exclusive});
  }
  void end_converting(unsigned long me) noexcept {
    for (auto it = converting_->end(); it != converting_->begin();)
      if ((--it)->thread == me) {
        converting_->erase(it);
        return;
      }
  }

  void acquire_shared(bool threaded) {
    if (!threaded) {
      if (count_ < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
      ++count_;
      return;
    }
    const unsigned long me = PyThread_get_thread_ident();
    if (converting_) check_converting(me, false);
    while (count_ < 0) {
      if (owner_ == me || waits_for(me)) raise(PyExc_RuntimeError, "Already mutably borrowed");
      wait_for_other_thread(me);
    }
    if (count_++ == 0) {
      owner_ = me;  // the first borrow: the common case
      owner_count_ = 1;
      return;
    }
    add_holder(me, +1);
  }
  void release_shared(bool threaded) noexcept {
    if (--count_ == 0) {
      owner_count_ = 0;  // the last borrow: no need to know whose it was
      if (others_) others_->clear();
    } else if (threaded) {
      add_holder(PyThread_get_thread_ident(), -1);
    }
  }
  void acquire_exclusive(bool threaded) {
    if (!threaded) {
      if (count_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
      count_ = -1;
      return;
    }
    const unsigned long me = PyThread_get_thread_ident();
    if (converting_) check_converting(me, true);
    while (count_ != 0) {
      if (holds(me) || waits_for(me)) raise(PyExc_RuntimeError, "Already borrowed");
      wait_for_other_thread(me);
    }
    count_ = -1;
    owner_ = me;
    owner_count_ = 1;
  }
  void release_exclusive(bool threaded) noexcept {
    count_ = 0;
    if (threaded) owner_count_ = 0;
  }

 private:
  using Holders = std::vector<std::pair<unsigned long, int>>;
  struct Converting {
    unsigned long thread;
    bool exclusive;
  };

  void check_converting(unsigned long me, bool exclusive) const {
    for (const Converting& c : *converting_)
      if (c.thread == me && (c.exclusive || exclusive))
        raise(PyExc_RuntimeError, exclusive ? "Already borrowed" : "Already mutably borrowed");
  }

  bool holds(unsigned long me) const { return (owner_count_ > 0 && owner_ == me) || in_others(me); }
  void add_holder(unsigned long me, int delta) noexcept {
    if (owner_ == me && (owner_count_ > 0 || delta > 0)) {
      owner_count_ += delta;
    } else if (owner_count_ == 0 && delta > 0 && !in_others(me)) {
      owner_ = me;
      owner_count_ = delta;
    } else {
      try {
        if (!others_) others_ = new Holders();
        auto it = std::find_if(others_->begin(), others_->end(), [&](const auto& h) { return h.first == me; });
        if (it == others_->end()) others_->emplace_back(me, delta);
        else it->second += delta;
      } catch (...) {
        // Out of memory for the record: the borrow still counts; only its holder is unknown.
      }
    }
    if (count_ == 0) {
      owner_count_ = 0;
      if (others_) others_->clear();
    }
  }
  bool in_others(unsigned long me) const {
    if (others_)
      for (const auto& [thread, n] : *others_)
        if (thread == me && n > 0) return true;
    return false;
  }
  // The threads now waiting for a borrow, each with the flag it waits on. Read and changed only
  // with the interpreter lock held, like the flags themselves.
  struct Waiter {
    unsigned long thread;
    const BorrowFlag* flag;
  };
  static std::vector<Waiter>& waiters() {
    static auto* list = new std::vector<Waiter>();  // never destroyed: threads may wait at exit
    return *list;
  }
  static const BorrowFlag* waited_by(unsigned long thread) {
    for (const Waiter& w : waiters())
      if (w.thread == thread) return w.flag;
    return nullptr;
  }
  template <class F>
  void for_each_holder(F&& f) const {
    if (owner_count_ > 0 || count_ < 0) f(owner_);
    if (others_)
      for (const auto& [thread, n] : *others_)
        if (n > 0) f(thread);
  }
  // Whether a holder of this flag waits, directly or through other waiting threads, for a flag
  // that `me` holds: then no wait would ever end. Such a chain is as long as the waiting threads.
  bool waits_for(unsigned long me, size_t depth = 0) const {
    if (depth > waiters().size()) return false;
    bool found = false;
    for_each_holder([&](unsigned long holder) {
      if (found || holder == me) return;
      if (const BorrowFlag* next = waited_by(holder)) found = next->holds(me) || next->waits_for(me, depth + 1);
    });
    return found;
  }
  // Waits a moment with the interpreter lock released. On the main thread a pending signal
  // (Ctrl-C) ends the wait with its exception.
  void wait_for_other_thread(unsigned long me) const {
    if (PyErr_CheckSignals() < 0) throw AlreadySet{};
    waiters().push_back({me, this});
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    PyEval_RestoreThread(state);
    auto& list = waiters();
    list.erase(std::find_if(list.begin(), list.end(), [&](const Waiter& w) { return w.thread == me; }));
  }

  int count_ = 0;            // > 0: shared borrows; -1: exclusive
  unsigned long owner_ = 0;  // a thread holding borrows (the exclusive one's), with its count
  int owner_count_ = 0;
  Holders* others_ = nullptr;  // further threads holding shared borrows
  std::vector<Converting>* converting_ = nullptr;  // threads converting arguments (begin_converting)
};

// Marks the arguments of a call on a thread-safe object as being converted (see
// BorrowFlag::begin_converting); nothing for thread-bound objects, whose own thread alone uses them.
class ConvertingFor {
 public:
  ConvertingFor(BorrowFlag& flag, bool threaded, bool exclusive)
      : flag_(threaded ? &flag : nullptr), me_(threaded ? PyThread_get_thread_ident() : 0) {
    if (flag_) flag_->begin_converting(me_, exclusive);
  }
  ~ConvertingFor() {
    if (flag_) flag_->end_converting(me_);
  }
  ConvertingFor(const ConvertingFor&) = delete;
  ConvertingFor& operator=(const ConvertingFor&) = delete;

 private:
  BorrowFlag* flag_;
  unsigned long me_;
};

template <bool Exclusive>
class Borrow {
 public:
  Borrow(BorrowFlag& flag, bool threaded) : flag_(flag), threaded_(threaded) {
    if constexpr (Exclusive) flag_.acquire_exclusive(threaded); else flag_.acquire_shared(threaded);
  }
  ~Borrow() {
    if constexpr (Exclusive) flag_.release_exclusive(threaded_); else flag_.release_shared(threaded_);
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  BorrowFlag& flag_;
  bool threaded_;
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

// Whether objects of T's class may be used from several threads (see BorrowFlag).
template <class T>
bool is_threaded() { return ClassInfo<T>::unsendable == nullptr; }

// The thread running a garbage collection right now, else 0 (kept by a gc.callbacks hook that
// init_module installs). An object the collector frees was dropped by its program long before;
// which thread happens to collect it says nothing about that program.
inline unsigned long collecting_thread = 0;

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
  Borrow<false> borrow(box->borrow, is_threaded<T>());
  return box->value;
}

}  // namespace tarvo::py
