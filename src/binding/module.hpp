#pragma once
// Modules are filled from a registry: each binding unit registers the objects it defines by
// name, and the module initialiser adds them in the order of its own declarative name table,
// appending each name to `__all__`. Units can thus be added without touching the initialiser.
#include <span>

#include "binding/ref.hpp"

namespace tarvo::py {

using Maker = Ref (*)();

struct Registration {
  Registration(const char* module, const char* name, Maker make);
};

// Creates the module of `def` and adds the registered objects whose names appear in `order`.
PyObject* init_module(PyModuleDef* def, const char* module, std::span<const char* const> order);

}  // namespace tarvo::py
