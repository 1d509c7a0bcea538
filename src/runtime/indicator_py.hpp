#pragma once
// The Python classes of an indicator, generated from its declarative `def`:
//
//   const py::IndicatorRegistrations<Sma, Ema> regs;
//
// gives class `Incr_fn_sma_73aeaf` with constructor "(ctx)" and the methods
// "next($self, _31298_src=..., _31299_length=None)" and "collect($self, ...)". The same
// registration also gives its readable twin `tarvo.ta.Sma` (module tarvo._ext): the same C++
// class with the names of runtime/names.hpp, "next($self, src=..., length=None)". Objects are
// bound to their creating thread. Sources of `collect` may be arrays, read in place; the same run
// with its results as buffers is `tarvo._arrays.collect_array(indicator, ...)`. Arguments are
// bound positionally or by keyword (keywords are walked only when given); the per-call path of
// `next` does no allocation of its own. Whole runs go on without the interpreter lock.
#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binding/array.hpp"
#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/ctx_py.hpp"
#include "core/thread_pool.hpp"
#include "runtime/bar_blocks.hpp"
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
      if (auto values = array::condition_values(obj)) return std::move(*values);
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
  // A conversion, not a choice: the bools of a cross test go either way at random, and a
  // mispredicted branch per element costs more than the test.
  static double as_float(const rt::Bool& x) { return x ? static_cast<double>(*x) : rt::kNa; }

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

  template <size_t I>
  static size_t bound_len(const Bound<I>& b) {
    constexpr rt::ArgKind kind = rt::StepArg<Ind, I>::arg.kind;
    if constexpr (kind == rt::ArgKind::Source) return b.len;
    else if constexpr (kind == rt::ArgKind::Condition) return b.size();
    else return 0;
  }

  // One argument of a run over many columns: a source or a condition is a two-dimensional float64
  // array (conditions as 0/1 with NaN for na), one column per symbol; the rest as in `next`.
  template <size_t I>
  static constexpr bool kColumnar =
      rt::StepArg<Ind, I>::arg.kind == rt::ArgKind::Source || rt::StepArg<Ind, I>::arg.kind == rt::ArgKind::Condition;
  template <size_t I>
  using ColumnBound = std::conditional_t<kColumnar<I>, array::MatrixView, typename rt::StepArg<Ind, I>::collect>;

  template <size_t I>
  static ColumnBound<I> column_arg(PyObject* obj, const Param& param) {
    if constexpr (kColumnar<I>) {
      if (!obj) return array::MatrixView{};
      return array::matrix_view(obj, param.name.c_str());
    } else {
      return next_arg<I>(obj, param);
    }
  }

  // Column j of a bound argument as the run of that column takes it (read in place for a source).
  template <size_t I>
  static typename rt::StepArg<Ind, I>::collect column_value(const ColumnBound<I>& b, size_t j) {
    constexpr rt::ArgKind kind = rt::StepArg<Ind, I>::arg.kind;
    if constexpr (kind == rt::ArgKind::Source) {
      if (!b.given()) return rt::SourceValues();
      return rt::SourceValues::view(b.start[j], b.rows, b.stride[j]);
    } else if constexpr (kind == rt::ArgKind::Condition) {
      std::vector<rt::Bool> out(b.rows);
      for (size_t i = 0; i < b.rows; ++i) {
        double x;
        std::memcpy(&x, b.start[j] + static_cast<std::ptrdiff_t>(i) * b.stride[j], sizeof x);
        if (x == x) out[i] = x != 0.0;
      }
      return out;
    } else {
      return b;
    }
  }

  template <size_t K>
  static void write_column(std::span<const Result> results, double* out) {
    if constexpr (requires { std::tuple_size<Result>::value; }) {
      for (size_t i = 0; i < results.size(); ++i) out[i] = as_float(std::get<K>(results[i]));
    } else {
      for (size_t i = 0; i < results.size(); ++i) out[i] = as_float(results[i]);
    }
  }
  template <size_t... K>
  static void write_columns(std::span<const Result> results, std::vector<BigVector<double>>& outs, size_t at,
                            std::index_sequence<K...>) {
    (write_column<K>(results, outs[K].data() + at), ...);
  }
  static constexpr size_t kOutputs = [] {
    if constexpr (requires { std::tuple_size<Result>::value; }) return std::tuple_size_v<Result>;
    else return size_t{1};
  }();
  // Float columns as the result of a run: one buffer, or a tuple of them for a tuple result;
  // (rows, columns) blocks for a run over `columns` columns, else one-dimensional.
  static Ref buffers_of_columns(std::vector<BigVector<double>> outs, size_t columns = 0) {
    if constexpr (kOutputs == 1) {
      return array::make_matrix_buffer(std::move(outs[0]), columns);
    } else {
      Ref tuple = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(kOutputs)));
      for (size_t k = 0; k < kOutputs; ++k)
        PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(k), array::make_matrix_buffer(std::move(outs[k]), columns).release());
      return tuple;
    }
  }

  // The n float results of a fresh bulk run over sources, written to outs from `at` on: straight
  // into the column for plain float results, span by span through a scratch span otherwise.
  static void run_sources_at(size_t n, const typename W::CollectArgs& args, std::vector<BigVector<double>>& outs,
                             size_t at) {
    if constexpr (W::kRunsInto) {
      W::run_sources_into(n, args, outs[0].data() + at);
    } else {
      W::run_sources_to(n, args, [&](const Result* r, size_t first, size_t count) {
        write_columns(std::span<const Result>(r, count), outs, at + first, std::make_index_sequence<kOutputs>{});
      });
    }
  }

  static size_t thread_count(PyObject* obj) {
    if (!obj || obj == Py_None) return hardware_threads();
    const int64_t n = as_argument("threads", [&] { return from_py<int64_t>(obj); });
    if (n < 1) raise(PyExc_ValueError, "argument 'threads': expected None or a count of at least 1, got " + std::to_string(n));
    return static_cast<size_t>(n);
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

    // Binds the arguments of a whole run and hands them to body(args, n), n being the length of
    // the longest source.
    // Skip: the entry's parameters before the indicator's own.
    template <auto Entry, size_t Skip = 0, class Body>
    static auto bind_run(Body&& body, O<I>... objs) {
      [[maybe_unused]] const Signature& sig = *SignatureOf<Entry>::sig;
      std::tuple<Bound<I>...> bound{collect_arg<I>(objs.ptr, sig.params[I + Skip])...};
      size_t n = 0;
      ((n = std::max(n, bound_len<I>(std::get<I>(bound)))), ...);
      typename W::CollectArgs args{finish<I>(std::get<I>(bound))...};
      // The run touches no Python object (arrays are read through their views, kept alive by
      // `bound`), and the indicator is bound to this thread: other threads may run meanwhile.
      return without_gil([&] { return body(args, n); });
    }

    template <auto Entry>
    static BigVector<Result> run(W& self, O<I>... objs) {
      return bind_run<Entry>([&](const auto& args, size_t) { return self.collect(args); }, objs...);
    }

    static BigVector<Result> collect(W& self, O<I>... objs) { return run<&Entries::collect>(self, objs...); }
    static Ref collect_array(W& self, O<I>... objs) { return to_buffers(run<&Entries::collect_array>(self, objs...)); }

    // The run of `over` (or of `collect` on a fresh Ctx over stores[j] for an indicator that reads
    // bars) for every column j of the two-dimensional sources, spread over `threads` threads with the
    // interpreter lock released. Results are (rows, columns) float64 buffers, one per result element.
    static Ref columns(Obj threads_obj, Obj stores_obj, O<I>... objs) {
      [[maybe_unused]] const Signature& sig = *SignatureOf<&Entries::columns>::sig;
      const size_t threads = thread_count(threads_obj.ptr);
      std::tuple<ColumnBound<I>...> bound{column_arg<I>(objs.ptr, sig.params[I + 2])...};
      std::optional<size_t> rows, width;
      auto agree = [&](const char* name, size_t r, size_t c) {
        if ((rows && *rows != r) || (width && *width != c))
          raise(PyExc_ValueError, std::string("argument '") + name + "': shape (" + std::to_string(r) + ", " +
                                      std::to_string(c) + ") differs from the other sources' (" + std::to_string(*rows) +
                                      ", " + std::to_string(*width) + ")");
        rows = r, width = c;
      };
      auto check_bound = [&]<size_t J>(std::integral_constant<size_t, J>) {
        if constexpr (kColumnar<J>) {
          const array::MatrixView& v = std::get<J>(bound);
          if (v.given()) agree(sig.params[J + 2].name.c_str(), v.rows, v.columns);
        }
      };
      (check_bound(std::integral_constant<size_t, I>{}), ...);
      (void)check_bound;  // an indicator without arguments has nothing to check
      std::vector<ArcOhlcv> stores;
      std::optional<rt::BarBlocks> blocks;
      if constexpr (def.reads != rt::kNoBars) {
        if (!stores_obj.ptr || stores_obj.ptr == Py_None)
          raise(PyExc_TypeError, "argument 'stores': expected a list of Ohlcv or a dict of price blocks");
        if (PyDict_Check(stores_obj.ptr)) {
          if constexpr ((def.reads & rt::kTimeFields) != 0)
            raise(PyExc_TypeError, "argument 'stores': this indicator reads bar times: give a list of Ohlcv");
          blocks.emplace(as_argument("stores", [&] { return rt::BarBlocks(stores_obj.ptr); }));
          if (!blocks->given()) raise(PyExc_ValueError, "argument 'stores': no price blocks");
          agree("bars", blocks->rows(), blocks->columns());
        } else {
          stores = as_argument("stores", [&] { return from_py<std::vector<ArcOhlcv>>(stores_obj.ptr); });
          for (const ArcOhlcv& s : stores) agree("bars", s.len(), stores.size());
        }
      }
      const size_t n = rows.value_or(0), m = width.value_or(0);
      const BigVector<double> na_column(blocks ? n : 0, rt::kNa);
      std::vector<BigVector<double>> outs(kOutputs);
      for (auto& out : outs) out.resize(n * m);
      without_gil([&] {
        parallel_for(m, threads, [&](size_t j) {
          typename W::CollectArgs args{column_value<I>(std::get<I>(bound), j)...};
          BigVector<Result> results;
          if constexpr (def.reads == rt::kNoBars && W::runs_in_bulk()) {
            return run_sources_at(n, args, outs, j * n);
          } else if constexpr (def.reads == rt::kNoBars) {
            results = W::run_sources(n, args);
          } else if (blocks) {
            if constexpr ((def.reads & rt::kTimeFields) == 0) {
              std::array<std::vector<double>, 5> scratch;
              results = W::run_columns(blocks->column(j, na_column.data(), scratch), args);
            }
          } else {
            results = W::run_store(stores[j], args);
          }
          write_columns(results, outs, j * n, std::make_index_sequence<kOutputs>{});
        });
      });
      return buffers_of_columns(std::move(outs), m);
    }

    // For an indicator that reads no bars: one step per source element on a fresh state, without
    // a store or a cursor, as buffers (what a collect_array over as many empty bars gives).
    static Ref over(O<I>... objs) {
      if constexpr (W::runs_in_bulk() && !std::is_same_v<Result, double>) {
        // Results that are not plain floats become their float columns span by span.
        std::vector<BigVector<double>> outs(kOutputs);
        bind_run<&Entries::over>([&](const auto& args, size_t n) {
          for (auto& out : outs) out.resize(n);
          run_sources_at(n, args, outs, 0);
          return 0;
        }, objs...);
        return buffers_of_columns(std::move(outs));
      } else {
        return to_buffers(
            bind_run<&Entries::over>([](const auto& args, size_t n) { return W::run_sources(n, args); }, objs...));
      }
    }

    // For an indicator that reads bars: `collect` on a fresh Ctx over every bar of the store, as
    // buffers, with the store's columns read in place.
    static Ref over_bars(Obj store_obj, O<I>... objs) {
      const ArcOhlcv store = as_argument("store", [&] { return from_py<ArcOhlcv>(store_obj.ptr); });
      return to_buffers(bind_run<&Entries::over_bars, 1>(
          [&](const auto& args, size_t) { return W::run_store(store, args); }, objs...));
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
    ClassDef<W> cls(module, name);
    cls.template ctor<&make>("(ctx)", rt::class_doc<Ind>().c_str())
        .template method<&E::next>(signature(false).c_str(), rt::next_doc<Ind, Result>(Readable).c_str())
        .template method<&E::collect>(signature(true).c_str(), rt::collect_doc<Ind, Result>(Readable).c_str())
        .unsendable(name)
        .unpicklable("an indicator is a running computation on a Ctx, bound to the thread that created it; "
                     "build a new one where it is needed");
    if constexpr (Readable && def.reads == rt::kNoBars) {
      std::string sig = signature(true);  // "collect($self, src=..., ...)" without "$self, "
      sig = "_over(" + sig.substr(sig.find("$self") + (N ? 7 : 5));
      cls.template static_method<&E::over>(sig.c_str(), "The run behind tarvo.ta's function: one step per source "
                                                          "element on a fresh state, results as float64 buffers.");
    }
    if constexpr (Readable && def.reads != rt::kNoBars) {
      std::string sig = signature(true);
      sig = "_over_bars(store" + sig.substr(sig.find("$self") + 5);
      cls.template static_method<&E::over_bars>(sig.c_str(), "The run behind tarvo.ta's function over one store: "
                                                              "collect on a fresh Ctx over every bar, results as "
                                                              "float64 buffers.");
    }
    if constexpr (Readable) {
      std::string sig = signature(true);
      sig = "_columns(threads, stores" + sig.substr(sig.find("$self") + 5);
      cls.template static_method<&E::columns>(sig.c_str(), "The run behind tarvo.ta's function over many columns: "
                                                             "the columns of two-dimensional sources (and one store "
                                                             "per column for an indicator that reads bars) on a "
                                                             "pool of threads, results as (rows, columns) buffers.");
    }
    Ref type = cls.build();
    // The same run with buffers out, reached through tarvo._arrays.collect_array.
    register_signature<&E::collect_array>(std::string(name) + ".collect", signature(true).c_str(), N);
    array::register_collect_array(reinterpret_cast<PyTypeObject*>(type.get()), &method_entry<&E::collect_array>);
    return type;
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
  // default or None), those that must be given, and its result kind ("float", "int", "bool" or
  // a tuple of those).
  static Ref describe() {
    std::vector<std::tuple<std::string, std::string, Ref>> args;
    std::vector<std::string> required;  // arguments that must be given (a length with no default)
    for (const rt::Arg& a : def.args) {
      args.emplace_back(rt::keyword_name(a.name), rt::kind_name(a.kind), default_of(a));
      if (a.required) required.push_back(rt::keyword_name(a.name));
    }
    return DictBuilder()
        .set("function", rt::function_name(def.name))
        .set("generated", std::string(def.name))
        .set("reads", rt::bar_field_names(def.reads))
        .set("args", args)
        .set("required", required)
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
