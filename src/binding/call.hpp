#pragma once
// Trampolines from the C API's calling conventions to typed C++ functions. A function's C++
// parameter types decide how each argument converts; its first parameter, for methods, decides
// the borrow: `T&` takes the object exclusively, `const T&` shares it.
#include <array>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/args.hpp"
#include "binding/convert.hpp"

namespace tarvo::py {

template <class F>
struct fn_traits;
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
  using ret = R;
  using args = std::tuple<A...>;
  static constexpr size_t arity = sizeof...(A);
};
template <class R, class... A>
struct fn_traits<R (*)(A...) noexcept> : fn_traits<R (*)(A...)> {};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// Runs a conversion; its TypeError/OverflowError is reported as "argument 'name': ...".
template <class F>
decltype(auto) as_argument(const char* name, F&& convert) {
  try {
    return convert();
  } catch (const AlreadySet&) {
    prefix_argument_error(name);
    throw;
  } catch (Error& e) {
    if (e.type == PyExc_TypeError || e.type == PyExc_OverflowError)
      e.message = std::string("argument '") + name + "': " + e.message;
    throw;
  }
}

// Converts a present value; conversion errors name the argument (or property) `name`.
template <class T>
T convert_named(PyObject* obj, const char* name) {
  if constexpr (std::is_same_v<T, Obj>) {
    return Obj{obj};
  } else {
    return as_argument(name, [&] { return from_py<T>(obj); });
  }
}

// Converts one bound argument (null when omitted). An omitted or None optional costs a test, not
// a call: keyword options that a call leaves out are the common case.
template <class T>
[[gnu::always_inline]] inline T convert_arg(PyObject* obj, const Param& param) {
  if constexpr (std::is_same_v<T, Obj>) {
    return Obj{obj};
  } else {
    if constexpr (is_optional_v<T>) {
      if (!obj || obj == Py_None) return std::nullopt;
    }
    if (!obj) raise(PyExc_SystemError, "argument '" + param.name + "' has a default but no optional type");
    return convert_named<T>(obj, param.name.c_str());
  }
}

// Converts the bound arguments to the parameter types of the tuple `Args` from index `Skip` on.
template <class Args, size_t Skip, size_t... I>
auto convert_all(PyObject** vals, const Signature& sig, std::index_sequence<I...>) {
  // A braced initialiser converts left to right, so the first bad argument is the one reported.
  return std::tuple<std::decay_t<std::tuple_element_t<I + Skip, Args>>...>{
      convert_arg<std::decay_t<std::tuple_element_t<I + Skip, Args>>>(vals[I], sig.params[I])...};
}

template <class R, class F>
PyObject* to_result(F&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    Py_RETURN_NONE;
  } else {
    return to_py(call()).release();
  }
}

// The signature each trampoline binds with, set once when the function is registered.
template <auto Fn>
struct SignatureOf {
  static inline std::unique_ptr<Signature> sig;
};

template <auto Fn>
const Signature& register_signature(std::string qualname, const char* text, size_t arity) {
  auto sig = std::make_unique<Signature>(parse_signature(std::move(qualname), text));
  if (sig->params.size() != arity)
    raise(PyExc_SystemError, "signature " + std::string(text) + " does not match its function");
  SignatureOf<Fn>::sig = std::move(sig);
  return *SignatureOf<Fn>::sig;
}

template <class SelfRef>
using self_type_t = std::remove_cvref_t<SelfRef>;

template <class SelfRef>
inline constexpr bool exclusive_v = !std::is_const_v<std::remove_reference_t<SelfRef>>;

// Runs `body(value)` on the object's value under its borrow (the thread check done by the caller).
template <class SelfRef, class F>
decltype(auto) with_borrow(PyObject* self, F&& body) {
  using T = self_type_t<SelfRef>;
  Box<T>* box = box_of<T>(self);
  Borrow<exclusive_v<SelfRef>> borrow(box->borrow, is_threaded<T>());
  return body(box->value);
}

// Runs `body(value)` on the object's value after the thread check and under its borrow.
template <class SelfRef, class F>
decltype(auto) with_self(PyObject* self, F&& body) {
  using T = self_type_t<SelfRef>;
  check_thread<T>(box_of<T>(self));
  return with_borrow<SelfRef>(self, std::forward<F>(body));
}

// Converts a call's argument(s) with `convert`, then runs `body(value, converted)` under the
// object's borrow. Converting may run Python code (__index__, __float__), which may wait for
// another thread using the same object: no borrow is held meanwhile, only the mark that refuses
// this thread's own re-entrant use (ConvertingFor). A thread-bound object, used by its own
// thread alone, is simply borrowed throughout.
template <class SelfRef, class Convert, class Body>
decltype(auto) convert_then_borrow(PyObject* self, Convert&& convert, Body&& body) {
  using T = self_type_t<SelfRef>;
  Box<T>* box = box_of<T>(self);
  check_thread<T>(box);
  if (!is_threaded<T>()) {
    return with_borrow<SelfRef>(self, [&](auto& value) -> decltype(auto) {
      auto converted = convert();
      return body(value, converted);
    });
  }
  auto converted = [&] {
    ConvertingFor mark(box->borrow, true, exclusive_v<SelfRef>);
    return convert();
  }();
  return with_borrow<SelfRef>(self, [&](auto& value) -> decltype(auto) { return body(value, converted); });
}

template <class Args, size_t... I>
constexpr bool has_slice(std::index_sequence<I...>) {
  return (std::is_same_v<std::decay_t<std::tuple_element_t<I, Args>>, Slice> || ...);
}

// A method that changes its object, given that very object as an argument of its own class, would
// read the value it is changing: refused as the conflicting borrow it is.
template <class Args, size_t Skip, class T, size_t... I>
void refuse_self_arguments(PyObject* self, PyObject** vals, std::index_sequence<I...>) {
  const bool own = ((std::is_same_v<std::decay_t<std::tuple_element_t<I + Skip, Args>>, T> && vals[I] == self) || ...);
  if (own) raise(PyExc_RuntimeError, "Already mutably borrowed");
}

// --- methods, static methods and module functions (METH_FASTCALL | METH_KEYWORDS) ----------

template <auto Fn>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    using Tr = fn_traits<decltype(Fn)>;
    using SelfRef = std::tuple_element_t<0, typename Tr::args>;
    constexpr size_t n = Tr::arity - 1;
    const Signature& sig = *SignatureOf<Fn>::sig;
    using T = self_type_t<SelfRef>;
    std::array<PyObject*, n + 1> vals{};
    bind_fastcall(sig, args, nargs, kwnames, vals.data());
    check_thread<T>(box_of<T>(self));
    // Arguments are converted before the object is borrowed: converting may run Python code, which
    // may use this object (from this thread or, while this one waits, from another). A slice's
    // bounds are read here too; this thread re-entering the object from them is refused.
    auto converted = [&] {
      std::optional<ConvertingFor> mark;
      if constexpr (has_slice<typename Tr::args>(std::make_index_sequence<Tr::arity>{}))
        mark.emplace(box_of<T>(self)->borrow, is_threaded<T>(), exclusive_v<SelfRef>);
      return convert_all<typename Tr::args, 1>(vals.data(), sig, std::make_index_sequence<n>{});
    }();
    return with_borrow<SelfRef>(self, [&](auto& value) {
      if constexpr (exclusive_v<SelfRef>)
        refuse_self_arguments<typename Tr::args, 1, T>(self, vals.data(), std::make_index_sequence<n>{});
      return to_result<typename Tr::ret>([&]() -> decltype(auto) {
        return std::apply([&](auto&... a) -> decltype(auto) { return Fn(value, a...); }, converted);
      });
    });
  });
}

template <auto Fn>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    using Tr = fn_traits<decltype(Fn)>;
    constexpr size_t n = Tr::arity;
    const Signature& sig = *SignatureOf<Fn>::sig;
    std::array<PyObject*, n + 1> vals{};
    if (!kwnames && static_cast<size_t>(nargs) >= sig.leading_required && static_cast<size_t>(nargs) <= sig.positional) {
      // The per-call path of a constructor with keyword options left out: positions map to
      // parameters one to one and nothing is missing.
      for (Py_ssize_t i = 0; i < nargs; ++i) vals[static_cast<size_t>(i)] = args[i];
    } else {
      bind_fastcall(sig, args, nargs, kwnames, vals.data());
    }
    auto converted = convert_all<typename Tr::args, 0>(vals.data(), sig, std::make_index_sequence<n>{});
    return to_result<typename Tr::ret>([&]() -> decltype(auto) { return std::apply(Fn, converted); });
  });
}

template <auto Fn>
PyObject* ctor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    using Tr = fn_traits<decltype(Fn)>;
    using T = typename Tr::ret;
    constexpr size_t n = Tr::arity;
    const Signature& sig = *SignatureOf<Fn>::sig;
    std::array<PyObject*, n + 1> vals{};
    bind_tuple(sig, args, kwargs, vals.data());
    auto converted = convert_all<typename Tr::args, 0>(vals.data(), sig, std::make_index_sequence<n>{});
    T value = std::apply(Fn, converted);
    Ref obj = Ref::check(PyType_GenericAlloc(type, 0));
    Box<T>* box = box_of<T>(obj.get());
    new (&box->borrow) BorrowFlag();
    box->thread = PyThread_get_thread_ident();
    new (&box->value) T(std::move(value));
    return obj.release();
  });
}

// --- properties --------------------------------------------------------------------------------

template <auto Get>
PyObject* getter_entry(PyObject* self, void*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    using Tr = fn_traits<decltype(Get)>;
    using SelfRef = std::tuple_element_t<0, typename Tr::args>;
    return with_self<SelfRef>(self, [&](auto& value) {
      return to_result<typename Tr::ret>([&]() -> decltype(auto) { return Get(value); });
    });
  });
}

template <auto Set>
int setter_entry(PyObject* self, PyObject* arg, void* name) {
  return guard<int>(-1, [&]() -> int {
    if (!arg) raise(PyExc_AttributeError, "can't delete attribute");
    using Tr = fn_traits<decltype(Set)>;
    using SelfRef = std::tuple_element_t<0, typename Tr::args>;
    using V = std::decay_t<std::tuple_element_t<1, typename Tr::args>>;
    return convert_then_borrow<SelfRef>(
        self, [&] { return convert_named<V>(arg, static_cast<const char*>(name)); },
        [&](auto& value, V& converted) {
          Set(value, std::move(converted));
          return 0;
        });
  });
}

// --- type slots ----------------------------------------------------------------------------------

// __str__, __repr__, __next__, __int__ and the like: R f(T&) or R f(const T&).
template <auto Fn>
PyObject* unary_entry(PyObject* self) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    using Tr = fn_traits<decltype(Fn)>;
    using SelfRef = std::tuple_element_t<0, typename Tr::args>;
    return with_self<SelfRef>(self, [&](auto& value) {
      return to_result<typename Tr::ret>([&]() -> decltype(auto) { return Fn(value); });
    });
  });
}

// __len__: an unsigned count.
template <auto Fn>
Py_ssize_t len_entry(PyObject* self) {
  return guard<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    using SelfRef = std::tuple_element_t<0, typename fn_traits<decltype(Fn)>::args>;
    return with_self<SelfRef>(self, [&](auto& value) {
      const auto n = Fn(value);
      if (n > static_cast<decltype(n)>(PY_SSIZE_T_MAX)) raise(PyExc_OverflowError, "length too large");
      return static_cast<Py_ssize_t>(n);
    });
  });
}

// __getitem__ (mapping subscript): R f(const T&, Key). Registered through ClassDef::getitem, the
// key's conversion errors name it like any other argument ("argument 'index': ...").
template <auto Fn>
PyObject* getitem_entry(PyObject* self, PyObject* key) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    using Tr = fn_traits<decltype(Fn)>;
    using SelfRef = std::tuple_element_t<0, typename Tr::args>;
    using K = std::decay_t<std::tuple_element_t<1, typename Tr::args>>;
    const Signature* sig = SignatureOf<Fn>::sig.get();
    return convert_then_borrow<SelfRef>(
        self, [&] { return sig ? convert_arg<K>(key, sig->params[0]) : from_py<K>(key); },
        [&](auto& value, K& k) { return to_result<typename Tr::ret>([&]() -> decltype(auto) { return Fn(value, k); }); });
  });
}

// Rich comparison: Ref f(const T&, PyObject* other, int op); a null Ref means NotImplemented.
template <auto Fn>
PyObject* richcompare_entry(PyObject* self, PyObject* other, int op) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    using SelfRef = std::tuple_element_t<0, typename fn_traits<decltype(Fn)>::args>;
    return with_self<SelfRef>(self, [&](auto& value) -> PyObject* {
      Ref r = Fn(value, other, op);
      if (!r) Py_RETURN_NOTIMPLEMENTED;
      return r.release();
    });
  });
}

PyObject* iter_self_entry(PyObject* self);

}  // namespace tarvo::py
