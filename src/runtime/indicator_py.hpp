#pragma once
// The Python classes of an indicator, generated from its declarative `def`:
//
//   const py::Registration reg{"tarvo._lib", Sma::def.name, &py::IndicatorClass<Sma>::build};
//
// gives class `Incr_fn_sma_73aeaf` with constructor "(ctx)" and the methods
// "next($self, _31298_src=..., _31299_length=None)" and "collect($self, ...)". The same
// registration also gives its readable twin `tarvo.ta.Sma` (module tarvo._ext): the same C++
// class with the names of runtime/names.hpp, "next($self, src=..., length=None)". Objects are
// bound to their creating thread. Arguments are bound positionally or by keyword (keywords are
// walked only when given); the per-call path of `next` does no allocation of its own.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/ctx_py.hpp"
#include "runtime/indicator.hpp"
#include "runtime/indicator_doc.hpp"
#include "runtime/names.hpp"

namespace tarvo::py {

// The readable twin's C++ type: the same indicator, a class of its own for the binding registry.
template <class Ind>
struct ReadableIndicator : rt::Indicator<Ind> {
  using rt::Indicator<Ind>::Indicator;
};

template <class Ind, bool Readable = false>
class IndicatorClass {
  using W = std::conditional_t<Readable, ReadableIndicator<Ind>, rt::Indicator<Ind>>;
  using Result = typename W::Result;
  static constexpr auto& def = Ind::def;
  static constexpr size_t N = def.args.size();

  static W make(PyCtx ctx) { return W(std::move(ctx.cursor)); }

  static std::string arg_name(const rt::Arg& a) { return Readable ? rt::keyword_name(a.name) : std::string(a.name); }

  static std::string signature(bool collect) {
    std::string s = collect ? "collect($self" : "next($self";
    for (const rt::Arg& a : def.args) {
      const bool ellipsis = a.kind == rt::ArgKind::Source || a.kind == rt::ArgKind::Float ||
                            (collect && a.kind == rt::ArgKind::Condition);
      s += ", " + arg_name(a) + (ellipsis ? "=..." : "=None");
    }
    return s + ")";
  }

  // One argument of `next`. A source takes a number (None is refused: na is a float NaN or an
  // omitted argument); the kinds with "=None" take None for their default.
  template <size_t I>
  static typename rt::StepArg<Ind, I>::next next_arg(PyObject* obj, const Param& param) {
    using A = rt::StepArg<Ind, I>;
    using T = typename A::next;
    constexpr rt::ArgKind kind = A::arg.kind;
    if constexpr (kind == rt::ArgKind::Condition) {
      return convert_arg<rt::Bool>(obj, param);
    } else if constexpr (kind == rt::ArgKind::Source || kind == rt::ArgKind::Float) {
      if (!obj) return A::absent();
      return convert_arg<double>(obj, param);
    } else {
      if (!obj || obj == Py_None) return A::absent();
      if constexpr (kind == rt::ArgKind::OptFloat) {
        return convert_arg<double>(obj, param);
      } else if constexpr (kind == rt::ArgKind::Flag) {
        return T(convert_arg<bool>(obj, param));
      } else {
        const int64_t value = convert_arg<int64_t>(obj, param);
        // Checked here too, so that the message names the argument as the caller wrote it.
        if constexpr (kind == rt::ArgKind::Length) rt::check_length(param.name.c_str(), value);
        return T(value);
      }
    }
  }

  // One argument of `collect`: sources become whole sequences, the rest as in `next`.
  template <size_t I>
  static typename rt::StepArg<Ind, I>::collect collect_arg(PyObject* obj, const Param& param) {
    using A = rt::StepArg<Ind, I>;
    using T = typename A::collect;
    if constexpr (A::arg.kind == rt::ArgKind::Source || A::arg.kind == rt::ArgKind::Condition) {
      if (!obj) return T{};
      return convert_arg<T>(obj, param);
    } else {
      return next_arg<I>(obj, param);
    }
  }

  template <class Seq>
  struct Entries;
  template <size_t... I>
  struct Entries<std::index_sequence<I...>> {
    template <size_t>
    using O = Obj;

    static Result next(W& self, O<I>... objs) {
      [[maybe_unused]] const Signature& sig = *SignatureOf<&Entries::next>::sig;
      // Braced initialisation converts left to right: the first bad argument is reported.
      typename W::NextArgs args{next_arg<I>(objs.ptr, sig.params[I])...};
      return self.next(args);
    }

    static std::vector<Result> collect(W& self, O<I>... objs) {
      [[maybe_unused]] const Signature& sig = *SignatureOf<&Entries::collect>::sig;
      typename W::CollectArgs args{collect_arg<I>(objs.ptr, sig.params[I])...};
      return self.collect(args);
    }
  };
  using E = Entries<std::make_index_sequence<N>>;

 public:
  static Ref build() {
    if constexpr (Readable) {
      Ref type = build_class("tarvo.ta", readable_name());
      set_attr(type, "_def", describe());
      return type;
    } else {
      (void)&IndicatorClass<Ind, true>::registration;  // registers the readable twin along with this class
      return build_class("tarvo._lib", def.name);
    }
  }

 private:
  static Ref build_class(const char* module, const char* name) {
    return ClassDef<W>(module, name)
        .template ctor<&make>("(ctx)", rt::class_doc<Ind>().c_str())
        .template method<&E::next>(signature(false).c_str(), rt::next_doc<Ind, Result>(Readable).c_str())
        .template method<&E::collect>(signature(true).c_str(), rt::collect_doc<Ind, Result>(Readable).c_str())
        .unsendable(name)
        .build();
  }

  static const char* readable_name() {
    static const char* name = keep(rt::readable_class_name(def.name));
    return name;
  }

  static void set_attr(const Ref& obj, const char* name, const Ref& value) {
    if (PyObject_SetAttrString(obj.get(), name, value.get()) < 0) throw AlreadySet{};
  }

  // What the function layer of tarvo.ta needs to know of the class: its function name, the
  // generated class it mirrors, the bar series it reads, its arguments (readable name, kind,
  // default or None) and its result kind ("float", "int", "bool" or a tuple of those).
  static Ref describe() {
    std::vector<std::tuple<std::string, std::string, Ref>> args;
    for (const rt::Arg& a : def.args) args.emplace_back(rt::keyword_name(a.name), rt::kind_name(a.kind), default_of(a));
    return DictBuilder()
        .set("function", rt::function_name(def.name))
        .set("generated", std::string(def.name))
        .set("reads", rt::bar_field_names(def.reads))
        .set("args", args)
        .set("result", rt::ResultKind<Result>::names())
        .set("tuple", rt::is_tuple_result<Result>)
        .set("outputs", rt::output_names<Ind>())
        .set("summary", rt::summary<Ind>())
        .set("arguments", rt::arguments_text<Ind>("    ", true))
        .done();
  }

  static Ref default_of(const rt::Arg& a) {
    if (!a.has_default) return Ref::none();
    switch (a.kind) {
      case rt::ArgKind::OptFloat: return to_py(a.float_default);
      case rt::ArgKind::Flag: return to_py(a.bool_default);
      default: return to_py(a.int_default);
    }
  }

  template <class, bool>
  friend class IndicatorClass;
  static inline const Registration registration{"tarvo._ext", readable_name(), &IndicatorClass::build};
};

}  // namespace tarvo::py
