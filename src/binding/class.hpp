#pragma once
// Declarative class builder: one table of constructor, methods, properties and slots per class.
//
//   py::ClassDef<OhlcvBar>("tarvo_core", "OhlcvBar")
//       .ctor<&make_bar>("(open_time=None, close_time=None, ...)")
//       .method<&merge>("merge($self, other)")
//       .field<&OhlcvBar::open>("open")
//       .build();
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "binding/call.hpp"
#include "binding/docs.hpp"
#include "binding/gil.hpp"
#include "binding/pickle.hpp"

namespace tarvo::py {

// Storage the C API keeps pointers into (names, docs, method and property tables). It stays
// reachable for the life of the process, so leak checkers do not count it, and is never
// destroyed: types may outlive static destructors. A list never moves its elements.
template <class T>
T& keep_forever(T value) {
  static auto* kept = new std::list<T>();
  return kept->emplace_back(std::move(value));
}

inline const char* keep(std::string text) { return keep_forever(std::move(text)).c_str(); }

// A docstring that carries the text signature for `inspect.signature`, then the description:
// `doc`, else the entry of the doc table for `qualname` (docs.hpp).
inline const char* signature_doc(const char* sig, const char* doc, const std::string& qualname) {
  const std::string name = signature_name(sig);
  return keep(std::string(sig) + "\n--\n\n" + (doc ? std::string(doc) : callable_doc(qualname, name)));
}

template <class T>
void dealloc_entry(PyObject* self) {
  Box<T>* box = box_of<T>(self);
  const unsigned long me = PyThread_get_thread_ident();
  if (ClassInfo<T>::unsendable && box->thread != me && collecting_thread != me) {
    // Dropped off its thread: a sign of a program error, so report it (not when the garbage
    // collector frees it). A dealloc may run while an exception is propagating; that one must
    // survive the report.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_SetString(PyExc_RuntimeError,
                    (std::string(ClassInfo<T>::unsendable) + " is unsendable, but is being dropped on another thread").c_str());
    PyErr_WriteUnraisable(Py_None);
    PyErr_Restore(type, value, tb);
  }
  // Freeing is safe on any thread. The binding is about use, not the memory: with no Python
  // reference left no call can be running on this object, the interpreter lock is held, and what
  // the value shares with live objects (store and cursor records) is held through atomically
  // counted handles. The value holds no Python objects, so destroying it runs no Python code.
  box->value.~T();
  box->borrow.~BorrowFlag();
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

template <class T>
PyObject* no_ctor_entry(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, (std::string("No constructor defined for ") + ClassInfo<T>::name).c_str());
  return nullptr;
}

// Getter and setter of a data member, for properties that simply expose a field.
template <class M>
struct member_traits;
template <class C, class F>
struct member_traits<F C::*> {
  using owner = C;
  using field = F;
};

// A method of a class whose value is a handle to state with a lock of its own (ArcOhlcv), run
// without the interpreter lock. The arguments are converted and the handle copied under a shared
// borrow first; the borrow is not held while other threads run, so they may use the same object
// meanwhile. `Fn` must take plain C++ values only (no Obj or Ref arguments).
template <auto Fn>
PyObject* released_method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    using Tr = fn_traits<decltype(Fn)>;
    using SelfRef = std::tuple_element_t<0, typename Tr::args>;
    static_assert(!exclusive_v<SelfRef>, "a released method only reads its object");
    constexpr size_t n = Tr::arity - 1;
    const Signature& sig = *SignatureOf<Fn>::sig;
    std::array<PyObject*, n + 1> vals{};
    bind_fastcall(sig, args, nargs, kwnames, vals.data());
    auto handle = with_self<SelfRef>(self, [](const auto& value) { return value; });
    auto converted = convert_all<typename Tr::args, 1>(vals.data(), sig, std::make_index_sequence<n>{});
    return to_result<typename Tr::ret>([&]() -> decltype(auto) {
      return without_gil([&]() -> decltype(auto) {
        return std::apply([&](auto&... a) -> decltype(auto) { return Fn(handle, a...); }, converted);
      });
    });
  });
}

template <auto Member>
auto member_get(const typename member_traits<decltype(Member)>::owner& obj) { return obj.*Member; }

template <auto Member>
void member_set(typename member_traits<decltype(Member)>::owner& obj, typename member_traits<decltype(Member)>::field value) {
  obj.*Member = std::move(value);
}

template <class T>
class ClassDef {
 public:
  ClassDef(const char* module, const char* name) : module_(module), name_(name) { ClassInfo<T>::name = name; }

  // `doc`, when given, follows the text signature in the class's (or method's) docstring.
  template <auto Fn>
  ClassDef& ctor(const char* sig, const char* doc = nullptr) {
    register_signature<Fn>(name_, sig, fn_traits<decltype(Fn)>::arity);
    doc_ = name_ + sig + "\n--\n\n" + (doc ? std::string(doc) : callable_doc(name_, name_));
    slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&ctor_entry<Fn>)});
    has_ctor_ = true;
    return *this;
  }

  template <auto Fn>
  ClassDef& method(const char* sig, const char* doc = nullptr) {
    return add_method<Fn>(sig, doc, &method_entry<Fn>);
  }

  // A method that computes without the interpreter lock (see released_method_entry).
  template <auto Fn>
  ClassDef& released_method(const char* sig, const char* doc = nullptr) {
    return add_method<Fn>(sig, doc, &released_method_entry<Fn>);
  }

  // Objects pickle to their value's compact form (pickle::Codec<T>) and unpickle to equal values.
  ClassDef& picklable() {
    method<&reduce<T>>("__reduce__($self)", "Pickle support: the value as its compact binary form.");
    return static_method<&unpickle<T>>("_unpickle(state)");
  }

  // Pickling (and copy.copy) raises TypeError "cannot pickle 'Name' object: " + `why`.
  ClassDef& unpicklable(const char* why) {
    PickleRefusal<T>::reason = why;
    return method<&refuse_pickle<T>>("__reduce__($self)", "Refuses pickling: raises TypeError saying why.");
  }

  template <auto Fn>
  ClassDef& static_method(const char* sig, const char* doc = nullptr) {
    const std::string name = signature_name(sig);
    register_signature<Fn>(name_ + "." + name, sig, fn_traits<decltype(Fn)>::arity);
    methods_.push_back({keep(name), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_entry<Fn>)),
                        METH_FASTCALL | METH_KEYWORDS | METH_STATIC, signature_doc(sig, doc, name_ + "." + name)});
    return *this;
  }

  template <auto Get>
  ClassDef& property(const char* name, const char* doc = nullptr) {
    props_.push_back({keep(name), &getter_entry<Get>, nullptr, member_doc(name, doc), nullptr});
    return *this;
  }

  template <auto Get, auto Set>
  ClassDef& property(const char* name, const char* doc = nullptr) {
    // The closure carries the name, so a refused value is reported as "argument 'name': ...".
    const char* kept = keep(name);
    props_.push_back({kept, &getter_entry<Get>, &setter_entry<Set>, member_doc(name, doc), const_cast<char*>(kept)});
    return *this;
  }

  // The mapping subscript `obj[key]`; `sig` names the key, e.g. "__getitem__($self, index)".
  template <auto Fn>
  ClassDef& getitem(const char* sig) {
    register_signature<Fn>(name_ + ".__getitem__", sig, fn_traits<decltype(Fn)>::arity - 1);
    slots_.push_back({Py_mp_subscript, reinterpret_cast<void*>(&getitem_entry<Fn>)});
    return *this;
  }

  // A read-only / read-write property exposing the data member `Member` of T.
  template <auto Member>
  ClassDef& readonly(const char* name, const char* doc = nullptr) {
    return property<&member_get<Member>>(name, doc);
  }
  template <auto Member>
  ClassDef& field(const char* name, const char* doc = nullptr) {
    return property<&member_get<Member>, &member_set<Member>>(name, doc);
  }

  // A method whose entry receives the Python object itself, for the few that hand it on to Python
  // code; the entry runs its own guard.
  ClassDef& raw_method(const char* name, PyCFunction entry, int flags, const char* doc) {
    methods_.push_back({name, entry, flags, doc});
    return *this;
  }

  ClassDef& slot(int id, void* fn) {
    slots_.push_back({id, fn});
    return *this;
  }

  // Binds every object of the class to its creating thread; `binding_name` is used in errors.
  ClassDef& unsendable(const char* binding_name) {
    ClassInfo<T>::unsendable = binding_name;
    return *this;
  }

  Ref build() {
    if (!has_ctor_) slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&no_ctor_entry<T>)});
    slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_entry<T>)});
    if (doc_.empty())
      if (const MemberDoc* d = find_doc(name_)) doc_ = d->text;
    if (!doc_.empty()) slots_.push_back({Py_tp_doc, const_cast<char*>(keep(doc_))});
    methods_.push_back({nullptr, nullptr, 0, nullptr});
    props_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots_.push_back({Py_tp_methods, keep_forever(std::move(methods_)).data()});
    slots_.push_back({Py_tp_getset, keep_forever(std::move(props_)).data()});
    slots_.push_back({0, nullptr});
    // The slot array and the PyType_Spec are read only while the type is made; the name is kept.
    PyType_Spec spec{keep(std::string(module_) + "." + name_), static_cast<int>(sizeof(Box<T>)), 0, Py_TPFLAGS_DEFAULT,
                     slots_.data()};
    Ref type = Ref::check(PyType_FromSpec(&spec));
    ClassInfo<T>::type = reinterpret_cast<PyTypeObject*>(type.get());
    Py_INCREF(type.get());  // the registry keeps the type for the life of the process
    return type;
  }

 private:
  template <auto Fn>
  ClassDef& add_method(const char* sig, const char* doc,
                       PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
    const std::string name = signature_name(sig);
    register_signature<Fn>(name_ + "." + name, sig, fn_traits<decltype(Fn)>::arity - 1);
    methods_.push_back({keep(name), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                        METH_FASTCALL | METH_KEYWORDS, signature_doc(sig, doc, name_ + "." + name)});
    return *this;
  }

  const char* member_doc(const char* name, const char* doc) const {
    return doc ? keep(doc) : property_doc(name_ + "." + name);
  }

  const char* module_;
  std::string name_;
  std::string doc_;
  bool has_ctor_ = false;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> props_;
  std::vector<PyType_Slot> slots_;
};

// A module-level function object for `Fn`, with its text signature.
template <auto Fn>
Ref function(const char* module, const char* sig, const char* doc = nullptr) {
  const std::string name = signature_name(sig);
  register_signature<Fn>(name, sig, fn_traits<decltype(Fn)>::arity);
  PyMethodDef* def =
      &keep_forever(PyMethodDef{keep(name), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_entry<Fn>)),
                                METH_FASTCALL | METH_KEYWORDS, signature_doc(sig, doc, name)});
  Ref module_name = Ref::check(PyUnicode_FromString(module));
  return Ref::check(PyCFunction_NewEx(def, nullptr, module_name.get()));
}

}  // namespace tarvo::py
