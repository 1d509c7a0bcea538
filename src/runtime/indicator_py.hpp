#pragma once
// The Python class of an indicator, generated from its declarative `def`:
//
//   const py::IndicatorRegistrations<Sma, Ema> regs;
//
// gives class `Incr_fn_sma_73aeaf` with constructor "(ctx)" and the methods
// "next($self, _31298_src=..., _31299_length=None)" and "collect($self, ...)". Objects are bound
// to their creating thread. Arguments are bound positionally or by keyword (keywords are walked
// only when given); the per-call path of `next` does no allocation of its own. Sources of
// `collect` may be arrays, read in place; the same run with its results as buffers is
// `tarvo._arrays.collect_array(indicator, ...)`. The run of `collect` goes on without the
// interpreter lock.
#include <string>
#include <utility>
#include <vector>

#include "binding/array.hpp"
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

  // One argument of `collect` as bound from Python: a float source becomes a column (an array to be
  // read in place, or converted values), a condition a list, the rest as in `next`.
  template <size_t I>
  using Bound = std::conditional_t<rt::StepArg<Ind, I>::arg.kind == rt::ArgKind::Source, array::FloatColumn,
                                   typename rt::StepArg<Ind, I>::collect>;

  template <size_t I>
  static Bound<I> collect_arg(PyObject* obj, const Param& param) {
    using A = rt::StepArg<Ind, I>;
    if constexpr (A::arg.kind == rt::ArgKind::Source) {
      if (!obj) return array::FloatColumn{};
      return as_argument(param.name.c_str(), [&] { return array::float_column(obj); });
    } else if constexpr (A::arg.kind == rt::ArgKind::Condition) {
      if (!obj) return Bound<I>{};
      return convert_arg<Bound<I>>(obj, param);
    } else {
      return next_arg<I>(obj, param);
    }
  }

  // The run's value of a bound argument. Called after the last Python code of the call, so the
  // memory of an input array stays put (and alive, held by the bound column) through the run.
  template <size_t I>
  static typename rt::StepArg<Ind, I>::collect finish(Bound<I>& bound) {
    if constexpr (rt::StepArg<Ind, I>::arg.kind == rt::ArgKind::Source) {
      if (!bound.array) return rt::SourceValues(std::move(bound.values));
      const array::ArrayView v = array::current_view(bound.array, bound.len);
      return rt::SourceValues::view(v.data, bound.len, v.stride);
    } else {
      return bound;
    }
  }

  // A run's results as buffers: float64, na as NaN (ints and bools as floats); a tuple result
  // gives a tuple of buffers, one per element.
  static double as_float(double x) { return x; }
  static double as_float(int64_t x) { return static_cast<double>(x); }
  static double as_float(bool x) { return x ? 1.0 : 0.0; }
  template <class T>
  static double as_float(const std::optional<T>& x) { return x ? as_float(*x) : rt::kNa; }

  template <size_t K>
  static Ref buffer_of(const BigVector<Result>& results) {
    BigVector<double> out(results.size());
    for (size_t i = 0; i < results.size(); ++i) out[i] = as_float(std::get<K>(results[i]));
    return array::make_buffer(std::move(out));
  }
  template <size_t... K>
  static Ref buffers_of(const BigVector<Result>& results, std::index_sequence<K...>) {
    return Ref::check(PyTuple_Pack(sizeof...(K), buffer_of<K>(results).get()...));
  }
  static Ref to_buffers(BigVector<Result> results) {
    if constexpr (std::is_same_v<Result, double>) {
      return array::make_buffer(std::move(results));
    } else if constexpr (requires { std::tuple_size<Result>::value; }) {
      return buffers_of(results, std::make_index_sequence<std::tuple_size_v<Result>>{});
    } else {
      BigVector<double> out(results.size());
      for (size_t i = 0; i < results.size(); ++i) out[i] = as_float(results[i]);
      return array::make_buffer(std::move(out));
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

    template <auto Entry>
    static BigVector<Result> run(W& self, O<I>... objs) {
      [[maybe_unused]] const Signature& sig = *SignatureOf<Entry>::sig;
      std::tuple<Bound<I>...> bound{collect_arg<I>(objs.ptr, sig.params[I])...};
      typename W::CollectArgs args{finish<I>(std::get<I>(bound))...};
      // The run touches no Python object (arrays are read through their views, kept alive by
      // `bound`), and the indicator is bound to this thread: other threads may run meanwhile.
      return without_gil([&] { return self.collect(args); });
    }

    static BigVector<Result> collect(W& self, O<I>... objs) { return run<&Entries::collect>(self, objs...); }
    static Ref collect_array(W& self, O<I>... objs) { return to_buffers(run<&Entries::collect_array>(self, objs...)); }
  };
  using E = Entries<std::make_index_sequence<N>>;

 public:
  static Ref build() {
    Ref type = ClassDef<W>("tarvo._lib", def.name)
                   .template ctor<&make>("(ctx)")
                   .template method<&E::next>(signature(false).c_str())
                   .template method<&E::collect>(signature(true).c_str())
                   .unsendable(def.name)
                   .unpicklable("an indicator is a running computation on a Ctx, bound to the thread that created "
                                "it; build a new one where it is needed")
                   .build();
    // The same run with buffers out, reached through tarvo._arrays.collect_array.
    register_signature<&E::collect_array>(std::string(def.name) + ".collect", signature(true).c_str(), N);
    array::register_collect_array(reinterpret_cast<PyTypeObject*>(type.get()), &method_entry<&E::collect_array>);
    return type;
  }
};

// The module entry of an indicator class; a family's `_py` unit lists one per class:
//   const py::Registration regs[] = {py::indicator_registration<Sma>(), ...};
template <class Ind>
Registration indicator_registration() {
  return Registration{"tarvo._lib", Ind::def.name, &IndicatorClass<Ind>::build};
}

// The same list as one static object: `const py::IndicatorRegistrations<Sma, Ema> regs;`.
template <class... Ind>
struct IndicatorRegistrations {
  Registration regs[sizeof...(Ind)] = {indicator_registration<Ind>()...};
};

}  // namespace tarvo::py
