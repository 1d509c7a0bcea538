#pragma once
// Native work without the interpreter lock, so other Python threads run meanwhile. Code inside
// must not touch any Python object, not even a reference count: everything it reads is converted
// before, and its result is turned into Python objects after, with the lock held again. C++
// exceptions may leave it (they are turned into Python ones once the lock is back).
#include <utility>

#include "binding/python.hpp"

namespace tarvo::py {

class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

template <class F>
decltype(auto) without_gil(F&& work) {
  AllowThreads allow;
  return std::forward<F>(work)();
}

}  // namespace tarvo::py
