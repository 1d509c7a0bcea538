#pragma once
// The one generic indicator: every indicator class is an `Indicator<Ind>` where `Ind` is a small
// struct holding the script state and series, a declarative `def` (class name, the bar series it
// reads, its arguments with their kinds and defaults) and a `step` function:
//
//   struct Sma {
//     static constexpr auto def = indicator("Incr_fn_sma_73aeaf", kNoBars,
//                                           source("_31298_src"), length("_31299_length", 14));
//     Series<double> src;
//     SmaState sma;
//     double step(const BarSeries<kNoBars>&, double x, int64_t length) { ... }
//   };
//
// `step` takes the recorded bar series and one value per argument, defaults already applied
// (see StepArg for the C++ type of each kind), and returns the step's result: double, Int, Bool
// or a std::tuple of those. It updates each of its source series first, then its intermediate
// series, each exactly once, so that history offsets count steps.
//
// A struct may also define the steps over many bars at once, which a run then uses. It receives
// every source as a span of the span's values (na past the end of its sequence), a condition as a
// span of Bool, and every other argument as its `collect` value. One that reads no bar series:
//
//     void run(std::span<const double> x, int64_t length, Result* out);
//     void run(std::span<const double> a, std::span<const double> b, Result* out);
//     void run(std::span<const Bool> c, Result* out);
//
// run leaves every series and state as the steps one by one would, and writes their canonical
// results to out (one per bar of the span). One that reads bar series takes them with the span's
// bars already appended (the last n of their history):
//
//     void run(const BarSeries<M>& bars, size_t n, std::span<const double> x, int64_t length, Result* out);
//
// The bar is read before anything is appended: a step on a missing bar raises and leaves every
// series as it was (the same state an undo of the source updates would give).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "runtime/ctx.hpp"
#include "runtime/series.hpp"

namespace tarvo::rt {

enum class ArgKind : uint8_t {
  Source,     // series input: a float in `next` (omitted = na), a sequence in `collect`
  Float,      // float parameter that is not a source, "=..." (omitted = na)
  OptFloat,   // float parameter, "=None" (None = default)
  Length,     // int, "=None" (None = default, or refused when required); a value below 1 is refused
  Integer,    // int, "=None" (None = default)
  Flag,       // bool, "=None" (None = default)
  Condition,  // bool source: a bool or None in `next`, a sequence in `collect`
};

struct Arg {
  const char* name;
  ArgKind kind;
  bool has_default = false;  // otherwise None/omission gives na
  double float_default = kNa;
  int64_t int_default = 0;
  bool bool_default = false;
  bool required = false;  // a length with no default: None or omission is refused
};

constexpr Arg source(const char* name) { return {name, ArgKind::Source}; }
constexpr Arg real(const char* name) { return {name, ArgKind::Float}; }
constexpr Arg real(const char* name, double def) { return {name, ArgKind::OptFloat, true, def}; }
constexpr Arg length(const char* name, int64_t def) { return {name, ArgKind::Length, true, kNa, def}; }
constexpr Arg length(const char* name) { return {name, ArgKind::Length}; }
constexpr Arg required_length(const char* name) { return {name, ArgKind::Length, false, kNa, 0, false, true}; }
constexpr Arg integer(const char* name, int64_t def) { return {name, ArgKind::Integer, true, kNa, def}; }
constexpr Arg flag(const char* name, bool def) { return {name, ArgKind::Flag, true, kNa, 0, def}; }
constexpr Arg condition(const char* name) { return {name, ArgKind::Condition}; }

template <size_t N>
struct Def {
  const char* name;  // the Python class name
  uint16_t reads;    // BarField mask of the bar series the step reads
  std::array<Arg, N> args;
};

template <class... A>
constexpr auto indicator(const char* name, uint16_t reads, A... args) {
  return Def<sizeof...(A)>{name, reads, {args...}};
}

// C++ types of an argument: `next` is what one step receives, `collect` what a whole run binds.
template <ArgKind K, bool HasDefault>
struct ArgTypes;
template <bool D>
struct ArgTypes<ArgKind::Source, D> { using next = double; using collect = SourceValues; };
template <bool D>
struct ArgTypes<ArgKind::Float, D> { using next = double; using collect = double; };
template <bool D>
struct ArgTypes<ArgKind::OptFloat, D> { using next = double; using collect = double; };
template <>
struct ArgTypes<ArgKind::Length, true> { using next = int64_t; using collect = int64_t; };
template <>
struct ArgTypes<ArgKind::Length, false> { using next = Int; using collect = Int; };
template <>
struct ArgTypes<ArgKind::Integer, true> { using next = int64_t; using collect = int64_t; };
template <>
struct ArgTypes<ArgKind::Integer, false> { using next = Int; using collect = Int; };
template <>
struct ArgTypes<ArgKind::Flag, true> { using next = bool; using collect = bool; };
template <>
struct ArgTypes<ArgKind::Flag, false> { using next = Bool; using collect = Bool; };
template <bool D>
struct ArgTypes<ArgKind::Condition, D> { using next = Bool; using collect = std::vector<Bool>; };

template <class Ind, size_t I>
struct StepArg {
  static constexpr Arg arg = Ind::def.args[I];
  using next = typename ArgTypes<arg.kind, arg.has_default>::next;
  using collect = typename ArgTypes<arg.kind, arg.has_default>::collect;

  // The value of an omitted argument (or of None, for the kinds that take None): the default,
  // else na. A source omitted from `collect` is an empty sequence, that is na for every bar.
  static next absent() {
    if constexpr (arg.kind == ArgKind::Source || arg.kind == ArgKind::Float || arg.kind == ArgKind::Condition) {
      return na_of<next>();
    } else if constexpr (arg.kind == ArgKind::OptFloat) {
      return arg.has_default ? arg.float_default : kNa;
    } else if constexpr (arg.kind == ArgKind::Flag) {
      if constexpr (arg.has_default) return arg.bool_default; else return Bool{};
    } else {
      if constexpr (arg.has_default) return arg.int_default; else return Int{};
    }
  }
};

// A length given below 1 has no meaningful result (and would make some window loops endless).
inline void check_length(const char* name, int64_t value) {
  if (value < 1)
    throw ValueError(std::string("argument '") + name + "': length must be at least 1, got " + std::to_string(value));
}
// A required length has no value to fall back on: without one the step is not defined.
inline void check_length(const char* name, const Int& value, bool required) {
  if (value) check_length(name, *value);
  else if (required) throw TypeError(std::string("argument '") + name + "': a length is required, got None");
}

template <class Ind>
class Indicator {
  static constexpr auto& def = Ind::def;
  static constexpr size_t N = def.args.size();
  using Seq = std::make_index_sequence<N>;

  template <size_t... I>
  static auto next_args_type(std::index_sequence<I...>) -> std::tuple<typename StepArg<Ind, I>::next...>;
  template <class... A>
  static auto step_result(std::tuple<A...>*)
      -> decltype(std::declval<Ind&>().step(std::declval<const BarSeries<def.reads>&>(), std::declval<const A&>()...));
  template <size_t... I>
  static auto collect_args_type(std::index_sequence<I...>) -> std::tuple<typename StepArg<Ind, I>::collect...>;

 public:
  using NextArgs = decltype(next_args_type(Seq{}));
  using CollectArgs = decltype(collect_args_type(Seq{}));
  using Result = decltype(step_result(static_cast<NextArgs*>(nullptr)));

  explicit Indicator(Cursor cursor) : ctx_(std::move(cursor)) {}

  // One step on the cursor's current bar; the cursor does not move.
  Result next(const NextArgs& args) {
    check(args, Seq{});
    ctx_.update();
    return canonical(std::apply([&](const auto&... a) { return ind_.step(ctx_.bars(), a...); }, args));
  }

  // One step for every remaining bar, moving the cursor as Ctx.next does. Sources are indexed
  // by bar index (na past their end), so a run that starts at bar 5 reads their elements 5, 6, ...
  BigVector<Result> collect(const CollectArgs& args) {
    check(args, Seq{});
    BigVector<Result> out;
    const auto steps = static_cast<size_t>(ctx_.remaining());
    out.reserve(steps);
    const PendingSteps pending(steps);
    if constexpr (kRunsInBulk) {
      RunScratch scratch;
      ctx_.run_spans([&](uint64_t first, size_t n) { run_span(ind_, args, first, n, out, scratch, Seq{}); });
    } else if constexpr (kBarsRunInBulk) {
      RunScratch scratch;
      ctx_.run_spans([&](uint64_t first, size_t n) { run_bars_span(args, first, n, out, scratch, Seq{}); });
    } else {
      ctx_.run([&](uint64_t index) { out.push_back(step_at(args, index, Seq{})); });
    }
    return out;
  }

  // `collect` over bars that no store holds, on a fresh indicator: one step per bar of `c`, as a
  // fresh Ctx over a store of those bars would run them. For indicators that read no times.
  BigVector<Result> collect_over(const BarColumns& c, const CollectArgs& args)
    requires(def.reads != kNoBars && (def.reads & kTimeFields) == 0) {
    check(args, Seq{});
    BigVector<Result> out;
    out.reserve(c.size());
    const PendingSteps pending(c.size());
    StableInputs stable;
    for (const BarColumns::Column* col : {&c.open, &c.high, &c.low, &c.close, &c.volume}) stable.add(col->p, c.size());
    lend(stable, args, Seq{});
    if constexpr (kBarsRunInBulk) {
      RunScratch scratch;
      ctx_.run_spans_over(c, [&](uint64_t first, size_t n) { run_bars_span(args, first, n, out, scratch, Seq{}); });
    } else {
      ctx_.run_over(c, [&](uint64_t index) { out.push_back(step_at(args, index, Seq{})); });
    }
    return out;
  }

  // collect_over on an indicator of its own, which nobody sees after the run.
  static BigVector<Result> run_columns(const BarColumns& c, const CollectArgs& args)
    requires(def.reads != kNoBars && (def.reads & kTimeFields) == 0) {
    Indicator ind{Cursor(ArcOhlcv(), Sym())};
    return ind.collect_over(c, args);
  }

  // `collect` on a fresh Ctx over every bar of `store`, for a run whose indicator nobody sees:
  // the store's columns are read in place under its read lock when the indicator reads no times.
  static BigVector<Result> run_store(const ArcOhlcv& store, const CollectArgs& args) requires(def.reads != kNoBars) {
    if constexpr ((def.reads & kTimeFields) == 0) {
      BigVector<Result> out;
      store.read([&](const OhlcvStore& s) {
        const OhlcvColumns& b = s.bars;
        BarColumns c;
        c.n = b.size();
        c.open.p = b.open.data(), c.high.p = b.high.data(), c.low.p = b.low.data();
        c.close.p = b.close.data(), c.volume.p = b.volume.data();
        out = run_columns(c, args);
      });
      return out;
    } else {
      Indicator ind{Cursor(store, Sym())};
      return ind.collect(args);
    }
  }

  // One step per element of the sources for an indicator that reads no bar series: the steps a
  // `collect` over a store of n empty bars takes, without a store or a cursor. A fresh state.
  static BigVector<Result> run_sources(size_t n, const CollectArgs& args) requires(def.reads == kNoBars) {
    check(args, Seq{});
    const PendingSteps pending(n);
    StableInputs stable;
    lend(stable, args, Seq{});
    Ind ind;
    [[maybe_unused]] const BarSeries<kNoBars> bars;
    BigVector<Result> out;
    out.reserve(n);
    InterruptCheck interrupt;
    if constexpr (kRunsInBulk) {
      RunScratch scratch;
      for (size_t first = 0; first < n; first += kRunSpan) {
        interrupt.span();
        run_span(ind, args, first, std::min(kRunSpan, n - first), out, scratch, Seq{});
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        interrupt.step();
        out.push_back(step_with(ind, bars, args, i, Seq{}));
      }
    }
    return out;
  }

  // run_sources for a bulk run whose results leave in another form (floats, one column per tuple
  // element): each span's results go to sink(results, first, count) from a scratch span that stays
  // in cache, instead of filling a whole column of results first.
  template <class Sink>
  static void run_sources_to(size_t n, const CollectArgs& args, Sink&& sink) {
    std::vector<Result> results(std::min(kRunSpan, n));
    run_fresh(n, args, [&](size_t) { return results.data(); },
              [&](size_t first, size_t count) { sink(static_cast<const Result*>(results.data()), first, count); });
  }

  // run_sources with its n results written to out, for an indicator with a bulk run and plain float
  // results: a run over many columns writes each column's results in place.
  static constexpr bool kRunsInto = def.reads == kNoBars && std::is_same_v<Result, double>;
  static void run_sources_into(size_t n, const CollectArgs& args, double* out) {
    static_assert(kRunsInto, "only for float results");
    run_fresh(n, args, [&](size_t first) { return out + first; }, [](size_t, size_t) {});
  }
  static constexpr bool runs_in_bulk() { return kRunsInBulk; }

  const BarContext<def.reads>& context() const { return ctx_; }
  const Ind& state() const { return ind_; }

 private:
  template <class Tuple, size_t... I>
  static void check(const Tuple& args, std::index_sequence<I...>) {
    (check_one<I>(std::get<I>(args)), ...);
  }
  template <size_t I, class V>
  static void check_one(const V& v) {
    if constexpr (def.args[I].kind == ArgKind::Length) {
      if constexpr (std::is_same_v<V, int64_t>) check_length(def.args[I].name, v);
      else check_length(def.args[I].name, v, def.args[I].required);
    }
  }

  // The bulk run of a fresh state over n steps of the sources, span by span: into(first) gives
  // where the results of the span from `first` go, done(first, count) follows each span.
  template <class Into, class Done>
  static void run_fresh(size_t n, const CollectArgs& args, Into&& into, Done&& done) {
    static_assert(def.reads == kNoBars && kRunsInBulk, "only for a bulk run over sources");
    check(args, Seq{});
    const PendingSteps pending(n);
    StableInputs stable;
    lend(stable, args, Seq{});
    Ind ind;
    InterruptCheck interrupt;
    RunScratch scratch;
    for (size_t first = 0; first < n; first += kRunSpan) {
      interrupt.span();
      const size_t count = std::min(kRunSpan, n - first);
      run_span_into(ind, args, first, count, into(first), scratch, Seq{});
      done(first, count);
    }
  }

  // The sources and conditions of a run on a fresh indicator that is discarded after it: their
  // memory stays put for the run, so the series they fill may read it in place.
  template <size_t... I>
  static void lend(StableInputs& stable, const CollectArgs& args, std::index_sequence<I...>) {
    const auto one = [&](const auto& v) {
      using V = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<V, SourceValues>) stable.add(v.contiguous(), v.size());
      else if constexpr (std::is_same_v<V, std::vector<Bool>>) stable.add(v.data(), v.size());
    };
    (one(std::get<I>(args)), ...);
    (void)one;
  }

  template <class T>
  static T pick(const std::vector<T>& seq, uint64_t index) {
    return index < seq.size() ? seq[static_cast<size_t>(index)] : na_of<T>();
  }
  static double pick(const SourceValues& seq, uint64_t index) {
    return index < seq.size() ? seq[static_cast<size_t>(index)] : kNa;
  }
  template <class T>
  static const T& pick(const T& value, uint64_t) { return value; }

  // What a bulk run receives for argument I: a source or a condition as a span of the span's
  // values, any other argument as its `collect` value.
  template <size_t I>
  using RunArg = std::conditional_t<
      def.args[I].kind == ArgKind::Source, std::span<const double>,
      std::conditional_t<def.args[I].kind == ArgKind::Condition, std::span<const Bool>, typename StepArg<Ind, I>::collect>>;

  static constexpr bool kHasSource = [] {
    for (const Arg& a : def.args)
      if (a.kind == ArgKind::Source || a.kind == ArgKind::Condition) return true;
    return false;
  }();

  template <size_t... I>
  static constexpr bool has_bulk_run(std::index_sequence<I...>) {
    if constexpr (def.reads != kNoBars || !kHasSource) {
      return false;
    } else {
      return requires(Ind& ind, const RunArg<I>&... a, Result* out) { ind.run(a..., out); };
    }
  }
  static constexpr bool kRunsInBulk = has_bulk_run(Seq{});

  template <size_t... I>
  static constexpr bool has_bars_run(std::index_sequence<I...>) {
    if constexpr (def.reads == kNoBars) {
      return false;
    } else {
      return requires(Ind& ind, const BarSeries<def.reads>& bars, size_t n, const RunArg<I>&... a, Result* out) {
        ind.run(bars, n, a..., out);
      };
    }
  }
  static constexpr bool kBarsRunInBulk = has_bars_run(Seq{});

  // Copies of the span's values of the sources (and conditions) that are not contiguous in memory
  // or end within the span, one per argument; kept across spans so that they are allocated once.
  struct RunScratch {
    std::array<std::vector<double>, N> sources;
    std::array<std::vector<Bool>, N> conditions;
  };

  template <size_t I, class V>
  static RunArg<I> run_arg(const V& v, uint64_t first, size_t n, RunScratch& scratch) {
    if constexpr (def.args[I].kind == ArgKind::Source) {
      return v.span(static_cast<size_t>(first), n, scratch.sources[I]);
    } else if constexpr (def.args[I].kind == ArgKind::Condition) {
      if (first + n <= v.size()) return {v.data() + first, n};
      std::vector<Bool>& copy = scratch.conditions[I];
      copy.assign(n, Bool{});
      for (size_t i = 0; first + i < v.size(); ++i) copy[i] = v[static_cast<size_t>(first) + i];
      return copy;
    } else {
      return v;
    }
  }

  // The steps for bars first .. first + n - 1, already appended to the bar series, in one call of
  // the struct's bulk run; results appended to out.
  template <size_t... I>
  void run_bars_span([[maybe_unused]] const CollectArgs& args, [[maybe_unused]] uint64_t first, size_t n,
                     BigVector<Result>& out, [[maybe_unused]] RunScratch& scratch, std::index_sequence<I...>) {
    const size_t done = out.size();
    out.resize(done + n);
    ind_.run(ctx_.bars(), n, run_arg<I>(std::get<I>(args), first, n, scratch)..., out.data() + done);
  }

  // The steps for bars first .. first + n - 1 in one call of the struct's bulk run, results
  // appended to out. Sources are read as by `pick`.
  template <size_t... I>
  static void run_span(Ind& ind, const CollectArgs& args, uint64_t first, size_t n, BigVector<Result>& out,
                       RunScratch& scratch, std::index_sequence<I...> seq) {
    const size_t done = out.size();
    out.resize(done + n);
    run_span_into(ind, args, first, n, out.data() + done, scratch, seq);
  }
  template <size_t... I>
  static void run_span_into(Ind& ind, const CollectArgs& args, uint64_t first, size_t n, Result* out,
                            RunScratch& scratch, std::index_sequence<I...>) {
    ind.run(run_arg<I>(std::get<I>(args), first, n, scratch)..., out);
  }

  template <size_t... I>
  Result step_at(const CollectArgs& args, uint64_t index, std::index_sequence<I...> seq) {
    return step_with(ind_, ctx_.bars(), args, index, seq);
  }
  template <size_t... I>
  static Result step_with(Ind& ind, const BarSeries<def.reads>& bars, const CollectArgs& args,
                          [[maybe_unused]] uint64_t index, std::index_sequence<I...>) {
    return canonical(ind.step(bars, pick(std::get<I>(args), index)...));
  }

  BarContext<def.reads> ctx_;
  Ind ind_;
};

}  // namespace tarvo::rt
