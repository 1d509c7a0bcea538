#pragma once
// Docstrings of bound classes, methods, properties and functions, kept apart from the binding
// tables in one table per module and looked up by qualified name when a class or function is
// built ("Ohlcv", "Ohlcv.resample", "expectancy"). Each entry also carries the member's Python
// types, which the docstring shows and the type stubs are generated from:
//   class    "(ohlcv: Ohlcv | None = None, sym: Sym | None = None)"   constructor arguments
//   method   "(timeframe: Timeframe, align_utc: bool) -> Ohlcv"      arguments after self
//   property "float" (read-only) or "float, settable"
#include <span>
#include <string>
#include <string_view>

namespace tarvo::py {

struct MemberDoc {
  const char* qualname;
  const char* types;
  const char* text;
};

// Registers a table at load time: `const py::DocTable docs{kDocs};`.
struct DocTable {
  explicit DocTable(std::span<const MemberDoc> entries);
};

const MemberDoc* find_doc(std::string_view qualname);

// Every registered entry, for the stub generator.
std::span<const MemberDoc* const> all_docs();

// The docstring body of a callable: "resample(timeframe: Timeframe, align_utc: bool) -> Ohlcv",
// a blank line and the text; empty when there is no entry.
std::string callable_doc(std::string_view qualname, std::string_view name);
// The docstring of a property: "float: text" (null when there is no entry).
const char* property_doc(std::string_view qualname);

}  // namespace tarvo::py
