#pragma once
// Native work without the interpreter lock, so other Python threads run meanwhile. Code inside
// must not touch any Python object, not even a reference count: everything it reads is converted
// before, and its result is turned into Python objects after, with the lock held again. C++
// exceptions may leave it (they are turned into Python ones once the lock is back).
//
// Retaking the lock may end the thread: at interpreter exit a daemon thread that asks for the lock
// is stopped with a forced unwind (abi::__forced_unwind) from inside PyEval_RestoreThread. So the
// lock is not retaken in a destructor, which is noexcept and would turn that unwind into
// std::terminate; it is retaken in plain code, or in a handler that then rethrows.
#include <cxxabi.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "binding/ref.hpp"
#include "core/forced_unwind.hpp"

namespace tarvo::py {

// Whether this thread has let go of the interpreter lock in without_gil right now, and its state.
inline thread_local bool gil_released = false;
inline thread_local PyThreadState* released_state = nullptr;

template <class F>
TARVO_PASSES_FORCED_UNWIND auto without_gil(F&& work) -> std::remove_cvref_t<decltype(work())> {
  using R = std::remove_cvref_t<decltype(work())>;
  released_state = PyEval_SaveThread();
  gil_released = true;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  try {
    if constexpr (std::is_void_v<R>) checked_call(std::forward<F>(work));
    else result.emplace(checked_call(std::forward<F>(work)));
  } catch (abi::__forced_unwind&) {
    throw;  // the lock was being retaken inside (a poll for signals) as the interpreter exits
  } catch (...) {
    // The work's own exception: retake the lock, then let the exception go on (or the thread
    // end, if the interpreter is exiting).
    gil_released = false;
    PyEval_RestoreThread(released_state);
    throw;
  }
  gil_released = false;
  PyEval_RestoreThread(released_state);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace tarvo::py

namespace tarvo::py {

// Around a wait for a lock that another thread may hold for long (a store lock under a bulk
// run): the interpreter lock is let go meanwhile, unless this thread does not hold it.
inline void* release_for_wait() {
  if (gil_released || !PyGILState_GetThisThreadState()) return nullptr;
  return PyEval_SaveThread();
}
inline void retake_after_wait(void* state) {
  if (state) PyEval_RestoreThread(static_cast<PyThreadState*>(state));
}

}  // namespace tarvo::py

namespace tarvo::py {

// The thread that Python runs signal handlers on (set when tarvo_core is imported).
inline unsigned long main_thread_ident = 0;

// Notes the main thread (threading.main_thread()); false with a Python exception set.
inline bool set_main_thread() {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
  Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  if (!ident) return false;
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  main_thread_ident = value;
  return true;
}

// interrupt_requested (core/interrupt.hpp): whether a signal handler raised, run on the main
// thread only (signals are handled nowhere else), with the interpreter lock taken for it when
// the run goes on without it. The handler's exception stays set for the caller to raise.
inline bool poll_signals() {
  if (PyThread_get_thread_ident() != main_thread_ident) return false;
  if (!gil_released) return PyErr_CheckSignals() < 0;
  PyEval_RestoreThread(released_state);
  const bool raised = PyErr_CheckSignals() < 0;
  // A handler may have run a native call of its own, which left both marks as it ended.
  released_state = PyEval_SaveThread();
  gil_released = true;
  return raised;
}

}  // namespace tarvo::py
