#pragma once
// Argument binding by name, from the text signature that also serves `inspect.signature`:
// "push($self, bar)" or "(ohlcv=None, sym=None)". Errors use the interpreter's own wording.
#include <cstdint>
#include <string>
#include <vector>

#include "binding/ref.hpp"

namespace tarvo::py {

struct Param {
  std::string name;
  bool has_default = false;
};

struct Signature {
  std::string qualname;  // "Ohlcv.push", used in messages as "Ohlcv.push()"
  std::vector<Param> params;
  // Parameters that may come by position: those before a bare `*` (all of them without one).
  size_t positional = 0;
  // Parameters without a default, when they all lead the list (else SIZE_MAX): a call without
  // keywords that gives at least that many positionally misses nothing.
  size_t leading_required = SIZE_MAX;
};

// `text` is the docstring signature; `qualname` the name reported in argument errors.
Signature parse_signature(std::string qualname, const char* text);

// The name part of "name(...)".
std::string signature_name(const char* text);

// Fills out[i] with the borrowed argument for params[i], or null when omitted (FASTCALL form).
void bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The same for a tuple and an optional dict (constructors).
void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace tarvo::py
