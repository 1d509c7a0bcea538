#pragma once
// The Python class of an indicator, generated from its declarative `def`:
//
//   const py::Registration reg{"tarvo._lib", Sma::def.name, &py::IndicatorClass<Sma>::build};
//
// gives class `Incr_fn_sma_73aeaf` with constructor "(ctx)" and the methods
// "next($self, _31298_src=..., _31299_length=None)" and "collect($self, ...)". Objects are bound
// to their creating thread. Arguments are bound positionally or by keyword (keywords are walked
// only when given); the per-call path of `next` does no allocation of its own.
#include <string>
#include <utility>
#include <vector>

#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/ctx_py.hpp"
#include "runtime/indicator.hpp"

namespace tarvo::py {

template <class Ind>
class IndicatorClass {
  using W = rt::Indicator<Ind>;
  using Result = typename W::Result;
  static constexpr auto& def = Ind::def;
  static constexpr size_t N = def.args.size();

  static W make(PyCtx ctx) { return W(std::move(ctx.cursor)); }

  static std::string signature(bool collect) {
    std::string s = collect ? "collect($self" : "next($self";
    for (const rt::Arg& a : def.args) {
      const bool ellipsis = a.kind == rt::ArgKind::Source || a.kind == rt::ArgKind::Float ||
                            (collect && a.kind == rt::ArgKind::Condition);
      s += std::string(", ") + a.name + (ellipsis ? "=..." : "=None");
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
      if constexpr (kind == rt::ArgKind::OptFloat) return convert_arg<double>(obj, param);
      else if constexpr (kind == rt::ArgKind::Flag) return T(convert_arg<bool>(obj, param));
      else return T(convert_arg<int64_t>(obj, param));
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
    return ClassDef<W>("tarvo._lib", def.name)
        .template ctor<&make>("(ctx)")
        .template method<&E::next>(signature(false).c_str())
        .template method<&E::collect>(signature(true).c_str())
        .unsendable(def.name)
        .unpicklable("an indicator is a running computation on a Ctx, bound to the thread that created it; "
                     "build a new one where it is needed")
        .build();
  }
};

}  // namespace tarvo::py
