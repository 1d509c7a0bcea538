/*
 * Builds the English help text and name lists of an indicator from its compile-time description.
 * Small helpers turn kinds, bar bits, defaults and result types into words, and `class_doc`,
 * `next_doc` and `collect_doc` join those pieces into the docstrings of the Python class and its
 * two methods. The binding code also calls several helpers directly to fill the `_def` dictionary
 * of the readable class. No state is kept: each call builds new strings, so the order of calls
 * does not matter.
 */
#pragma once
// Texts that describe an indicator, derived from its `def` (names, kinds, defaults, bar series)
// and its optional `doc` member (what it computes, its warm-up and what na gives):
//
//   struct Sma { static constexpr const char* doc = "Simple moving average ..."; ... };
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/format.hpp"
#include "runtime/indicator.hpp"
#include "runtime/names.hpp"

namespace tarvo::rt {

// Float and OptFloat share one name, so a reader of the name alone can't tell them apart; the
// default beside it has to do that. A value outside the enum falls through to "?".
inline const char* kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Source: return "source";
    case ArgKind::Float: return "float";
    case ArgKind::OptFloat: return "float";
    case ArgKind::Length: return "length";
    case ArgKind::Integer: return "int";
    case ArgKind::Flag: return "bool";
    case ArgKind::Condition: return "condition";
  }
  return "?";
}

// Bit i of `reads` selects kNames[i], so the table must stay in the bit order of the mask. For
// example, 9 (bits 0 and 3) gives "open", "close". Bits 12 to 15 are ignored, and 0 gives an empty
// list.
inline std::vector<std::string> bar_field_names(uint16_t reads) {
  static constexpr const char* kNames[] = {"open",  "high",      "low",      "close",          "volume",    "hl2",
                                           "hlc3",  "hlcc4",     "bar_index", "last_bar_index", "open_time", "close_time"};
  std::vector<std::string> out;
  for (int bit = 0; bit < 12; ++bit)
    if (reads & (1u << bit)) out.emplace_back(kNames[bit]);
  return out;
}

// Left undefined on purpose of the lookup: a result type with no specialisation fails to compile
// instead of getting a wrong name.
template <class T>
struct ResultKind;
template <>
struct ResultKind<double> {
  static std::vector<std::string> names() { return {"float"}; }
};
template <>
struct ResultKind<Int> {
  static std::vector<std::string> names() { return {"int"}; }
};
template <>
struct ResultKind<Bool> {
  static std::vector<std::string> names() { return {"bool"}; }
};
template <>
struct ResultKind<int64_t> : ResultKind<Int> {};
template <>
struct ResultKind<bool> : ResultKind<Bool> {};
template <class... T>
struct ResultKind<std::tuple<T...>> {
  // Takes the first name of each element, so a tuple of double and Bool gives {"float", "bool"},
  // in element order.
  static std::vector<std::string> names() { return {ResultKind<T>::names().front()...}; }
};

template <class R>
inline constexpr bool is_tuple_result = false;
template <class... T>
inline constexpr bool is_tuple_result<std::tuple<T...>> = true;

// "14", "2.0", "True"; empty when the argument has no default.
inline std::string default_text(const Arg& a) {
  if (!a.has_default) return "";
  switch (a.kind) {
    case ArgKind::OptFloat: return format_float(a.float_default);
    case ArgKind::Flag: return a.bool_default ? "True" : "False";
    // Length and Integer defaults both live in `int_default`.
    default: return std::to_string(a.int_default);
  }
}

// One line per argument: "length: int, default 14 (at least 1)", under the readable or the
// generated keyword.
inline std::string argument_lines(const Arg* args, size_t n, const char* indent, bool readable) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const Arg& a = args[i];
    // The keyword shown must match the one the class accepts: "_31299_length" becomes "length"
    // when `readable` is set and stays whole otherwise.
    s += indent + (readable ? keyword_name(a.name) : std::string(a.name)) + ": ";
    switch (a.kind) {
      case ArgKind::Source: s += "source of floats, NaN is na"; break;
      case ArgKind::Condition: s += "source of bools, None is na"; break;
      case ArgKind::Float: s += "float; na when omitted"; break;
      case ArgKind::OptFloat: s += "float, default " + default_text(a); break;
      case ArgKind::Length:
        // A default takes precedence over `required`, which is looked at only when there is none.
        s += a.has_default ? "int, default " + default_text(a) + " (at least 1)"
             : a.required  ? "int, at least 1; required"
                           : "int, at least 1; na when omitted";
        break;
      case ArgKind::Integer: s += a.has_default ? "int, default " + default_text(a) : "int; na when omitted"; break;
      case ArgKind::Flag: s += a.has_default ? "bool, default " + default_text(a) : "bool; na when omitted"; break;
    }
    s += "\n";
  }
  return s;
}

// Names of the elements of a tuple result, from the optional `outputs` member ("upper,lower").
template <class Ind>
std::vector<std::string> output_names() {
  std::vector<std::string> out;
  // An indicator without `outputs` yields an empty list, which `result_text` accepts.
  if constexpr (requires { Ind::outputs; }) {
    std::string_view s = Ind::outputs;
    while (!s.empty()) {
      const auto comma = s.find(',');
      out.emplace_back(s.substr(0, comma));
      // The npos test is what ends the loop: npos + 1 wraps to 0, so the last name would be cut
      // again forever. "upper,lower" gives "upper", then "lower". Spaces are not trimmed, and a
      // trailing comma adds no empty name.
      s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    }
  }
  return out;
}

// Without a `doc` member, the text is built from the generated name: "Incr_fn_sma_73aeaf" gives
// "The sma indicator."
template <class Ind>
std::string summary() {
  if constexpr (requires { Ind::doc; }) return Ind::doc;
  else return "The " + function_name(Ind::def.name) + " indicator.";
}

template <class Ind>
std::string arguments_text(const char* indent, bool readable) {
  return argument_lines(Ind::def.args.data(), Ind::def.args.size(), indent, readable);
}

// Empty when no bar series is read, which `class_doc` tests to leave out the whole paragraph.
template <class Ind>
std::string reads_text() {
  const auto fields = bar_field_names(Ind::def.reads);
  if (fields.empty()) return "";
  std::string s = "Reads the bar series";
  for (size_t i = 0; i < fields.size(); ++i) s += (i ? ", " : " ") + fields[i];
  return s + " of the cursor's bars.\n";
}

template <class Ind, class Result>
std::string result_text() {
  std::string s = "Returns ";
  const auto kinds = ResultKind<Result>::names();
  const auto names = output_names<Ind>();
  if (is_tuple_result<Result>) {
    s += "a tuple of";
    // Names pair with kinds by position. With outputs "upper,lower" and two doubles this gives "a
    // tuple of upper (float), lower (float)"; an element beyond the names shows its kind alone,
    // and surplus names are dropped.
    for (size_t i = 0; i < kinds.size(); ++i) s += (i ? ", " : " ") + (i < names.size() ? names[i] + " " : "") + "(" + kinds[i] + ")";
  } else {
    s += "a " + kinds.front();
  }
  return s + "; na is NaN for a float and None for an int or a bool.\n";
}

template <class Ind>
std::string class_doc() {
  const std::string reads = reads_text<Ind>();
  return summary<Ind>() + "\n\nStreaming form: one step per `next` on the cursor's current bar, or every remaining bar with "
                          "`collect`. The object keeps the history of its own steps; a fresh object starts over.\n" +
         (reads.empty() ? "" : "\n" + reads);
}

// `readable` changes only the keywords in the argument lines, so it has to agree with the
// signature the method is registered under.
template <class Ind, class Result>
std::string next_doc(bool readable) {
  return "One step on the cursor's current bar (the cursor does not move); an omitted source is na.\n\n" +
         arguments_text<Ind>("  ", readable) + "\n" + result_text<Ind, Result>();
}

template <class Ind, class Result>
std::string collect_doc(bool readable) {
  return "One step for every remaining bar, advancing the cursor; sources are sequences indexed by bar index (na past "
         "their end, all na when omitted).\n\n" +
         arguments_text<Ind>("  ", readable) + "\nReturns a list with one result per bar. " + result_text<Ind, Result>();
}

}  // namespace tarvo::rt
