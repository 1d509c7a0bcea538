#pragma once
// Pickling of bound classes. A picklable class reduces to (Type._unpickle, (state,)), the state
// being the bytes of its value's compact form (core/pickle.hpp); `_unpickle` is a static method,
// so pickle finds it through the class. Thread-bound classes refuse, saying why.
#include <string>

#include "binding/call.hpp"
#include "core/pickle.hpp"

namespace tarvo::py {

template <class T>
Ref reduce(const T& value) {
  Bytes state{pickle::encode(value)};  // the value is read before any Python object is made
  Ref restore = Ref::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(ClassInfo<T>::type), "_unpickle"));
  Ref args = Ref::check(PyTuple_New(1));
  PyTuple_SetItem(args.get(), 0, to_py(state).release());
  return Ref::check(PyTuple_Pack(2, restore.get(), args.get()));
}

template <class T>
T unpickle(BytesView state) {
  return pickle::decode<T>(state.data);
}

// Why objects of T cannot be pickled, set by ClassDef::unpicklable.
template <class T>
struct PickleRefusal {
  static inline const char* reason = nullptr;
};

template <class T>
Ref refuse_pickle(const T&) {
  raise(PyExc_TypeError, std::string("cannot pickle '") + ClassInfo<T>::name + "' object: " + PickleRefusal<T>::reason);
}

}  // namespace tarvo::py
