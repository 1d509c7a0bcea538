/*
 * Turns C++ failures into pending Python exceptions and words their messages. Code in a catch
 * block calls set_error_from_current_exception, whose handlers choose the Python type; the two
 * helpers below work on Python objects and clear any error they cause themselves.
 */
#include "binding/errors.hpp"

#include <new>

#include "core/errors.hpp"
#include "core/interrupt.hpp"

namespace tarvo::py {

void set_error_from_current_exception() noexcept {
  try {
    // Rethrowing recovers the type of the exception in flight; with none being handled this would
    // end in std::terminate.
    throw;
  } catch (const AlreadySet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error flagged without a Python exception");
  } catch (const Interrupted&) {
    // A long run stopped for a signal whose handler raised: that exception is the one to report.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const Error& e) {
    PyErr_SetString(e.type, e.message.c_str());
  } catch (const ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const OverflowError& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const IndexError& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const RuntimeError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler must stay above the general one,
    // or MemoryError would become RuntimeError.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native error");
  }
}

void prefix_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  // The error is fetched first because str() may run Python code, which must not start with an
  // exception pending.
  Ref text = v ? Ref::steal(PyObject_Str(v.get())) : Ref();
  if (!text) {
    // str() failed: drop its error and put the original back; PyErr_Restore takes over all three
    // references.
    PyErr_Clear();
    PyErr_Restore(t.release(), v.release(), trace.release());
    return;
  }
  PyErr_Format(t.get(), "argument '%s': %U", name, text.get());
}

std::string type_name(PyObject* obj) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!text) {
    PyErr_Clear();
    return "object";
  }
  return std::string(text, size);
}

}  // namespace tarvo::py
