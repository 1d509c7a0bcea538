/*
 * Collects objects to export while the library loads and builds Python modules from them on
 * import. Registration only stores a name and a maker; init_module later checks the entries
 * against the module's order, installs the garbage collection hook, then runs the makers one by
 * one. A C++ exception on the way ends in guard, which returns null with the Python exception set.
 */
#include "binding/module.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "binding/call.hpp"
#include "binding/class.hpp"
#include "binding/errors.hpp"

namespace tarvo::py {

namespace {

struct Entry {
  std::string module;
  std::string name;
  Maker make;
};

// A function-local static exists from its first use, so registrations in other units may run in
// whatever order static initialisation takes.
std::vector<Entry>& registry() {
  static std::vector<Entry> entries;
  return entries;
}

}  // namespace

PyObject* iter_self_entry(PyObject* self) {
  // The caller owns the result, so self needs a reference of its own.
  Py_INCREF(self);
  return self;
}

namespace {

// gc.callbacks entry: notes which thread collects, between the phases "start" and "stop".
PyObject* gc_phase(PyObject*, PyObject* args) {
  PyObject *phase = nullptr, *info = nullptr;
  if (!PyArg_UnpackTuple(args, "gc_phase", 2, 2, &phase, &info)) return nullptr;
  const int start = PyUnicode_CompareWithASCIIString(phase, "start") == 0;
  // Every phase but "start" resets the mark to 0, meaning that no thread is collecting.
  collecting_thread = start ? PyThread_get_thread_ident() : 0;
  Py_RETURN_NONE;
}

// Static because the function object keeps a pointer to this definition.
PyMethodDef gc_phase_def = {"_tarvo_gc_phase", gc_phase, METH_VARARGS, nullptr};

void install_gc_hook() {
  static bool installed = false;
  if (installed) return;
  Ref gc = Ref::check(PyImport_ImportModule("gc"));
  Ref callbacks = Ref::check(PyObject_GetAttrString(gc.get(), "callbacks"));
  Ref fn = Ref::check(PyCFunction_NewEx(&gc_phase_def, nullptr, nullptr));
  if (PyList_Append(callbacks.get(), fn.get()) < 0) throw AlreadySet{};
  // Set only after the append succeeds: a failed import can try again, and a second module does
  // not add the hook twice.
  installed = true;
}

}  // namespace

Registration::Registration(const char* module, const char* name, Maker make) {
  registry().push_back({module, name, make});
}

PyObject* init_module(PyModuleDef* def, const char* module, std::span<const char* const> order) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    for (const Entry& e : registry()) {
      // A registered name missing from the order would otherwise be left out silently, so it fails
      // the import before any maker runs.
      if (e.module == module && std::find_if(order.begin(), order.end(), [&](const char* n) { return e.name == n; }) == order.end())
        raise(PyExc_SystemError, "'" + e.name + "' is not in the registration order of " + module);
    }
    install_gc_hook();
    Ref m = Ref::check(PyModule_Create(def));
    Ref all = Ref::check(PyList_New(0));
    for (const char* name : order) {
      auto it = std::find_if(registry().begin(), registry().end(),
                             [&](const Entry& e) { return e.module == module && e.name == name; });
      // A listed name without a registration is skipped, and stays out of `__all__` too.
      if (it == registry().end()) continue;
      Ref obj = it->make();
      // The module takes its own reference, and `obj` drops the maker's at the end of the pass.
      if (PyModule_AddObjectRef(m.get(), name, obj.get()) < 0) throw AlreadySet{};
      Ref text = Ref::check(PyUnicode_FromString(name));
      if (PyList_Append(all.get(), text.get()) < 0) throw AlreadySet{};
    }
    if (PyModule_AddObjectRef(m.get(), "__all__", all.get()) < 0) throw AlreadySet{};
    return m.release();
  });
}

}  // namespace tarvo::py
