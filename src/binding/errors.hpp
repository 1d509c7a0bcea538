#pragma once
// Python exceptions from C++: thrown as `py::Error`, turned into a set Python exception at the
// boundary by `guard`, together with the model's own error kinds (core/errors.hpp).
#include <cxxabi.h>

#include <string>

#include "binding/ref.hpp"
#include "core/forced_unwind.hpp"

namespace tarvo::py {

struct Error {
  PyObject* type;
  std::string message;
};

[[noreturn]] inline void raise(PyObject* type, std::string message) { throw Error{type, std::move(message)}; }

// Sets the Python exception for the exception being handled; call only inside a catch block.
void set_error_from_current_exception() noexcept;

// Prefixes the pending TypeError/OverflowError with "argument 'name': " (other errors unchanged).
void prefix_argument_error(const char* name);

// Runs `body` and turns any C++ exception into a Python one, returning `failed` instead. The one
// exception it lets through is the forced unwind that stops a daemon thread at interpreter exit
// (see gil.hpp): swallowing it aborts the process, so it is not noexcept either.
template <class R, class F>
TARVO_PASSES_FORCED_UNWIND R guard(R failed, F&& body) {
  try {
    return checked_call(body);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return failed;
  }
}

// The name of an object's type, for messages ("'int' object cannot be converted to ...").
std::string type_name(PyObject* obj);

}  // namespace tarvo::py
