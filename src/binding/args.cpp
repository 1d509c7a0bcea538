/*
 * Turns a docstring signature into a parameter list and matches the arguments of Python calls
 * against it. The binders place positional arguments first, then look up keywords by name, and
 * last report required parameters still unfilled. That order matters, because an already filled
 * slot is how a keyword repeating a positional argument is noticed. The caller supplies `out` with
 * one slot per parameter; the pointers put there are borrowed, so the arguments must outlive their
 * use.
 */
#include "binding/args.hpp"

#include "binding/errors.hpp"

namespace tarvo::py {

namespace {

std::string trim(const std::string& s) {
  // Only spaces are stripped; a part made of nothing else comes back empty, which parse_signature
  // then skips.
  const auto b = s.find_first_not_of(' ');
  const auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string plural(Py_ssize_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// Counts required parameters among the positional ones only, since keyword-only ones have no place
// in this message. For two optional parameters and three arguments it reads "takes from 0 to 2
// positional arguments but 3 were given".
[[noreturn]] void too_many(const Signature& sig, Py_ssize_t given) {
  Py_ssize_t required = 0;
  for (size_t i = 0; i < sig.positional; ++i) required += !sig.params[i].has_default;
  const Py_ssize_t total = static_cast<Py_ssize_t>(sig.positional);
  std::string takes = required == total ? std::to_string(total)
                                        : "from " + std::to_string(required) + " to " + std::to_string(total);
  raise(PyExc_TypeError, sig.qualname + "() takes " + takes + " positional " +
                             plural(required == total ? total : 2, "argument", "arguments") + " but " +
                             std::to_string(given) + plural(given, " was", " were") + " given");
}

void check_missing(const Signature& sig, PyObject** out) {
  bool any = false;
  for (size_t i = 0; i < sig.params.size() && !any; ++i) any = !out[i] && !sig.params[i].has_default;
  if (!any) return;  // the per-call path: nothing missing, nothing built
  std::vector<std::string> missing;
  for (size_t i = 0; i < sig.params.size(); ++i)
    if (!out[i] && !sig.params[i].has_default) missing.push_back("'" + sig.params[i].name + "'");
  if (missing.empty()) return;
  std::string names;
  for (size_t i = 0; i < missing.size(); ++i) {
    // Two names are joined as 'a' and 'b', three as 'a', 'b', and 'c'.
    if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    names += missing[i];
  }
  raise(PyExc_TypeError, sig.qualname + "() missing " + std::to_string(missing.size()) + " required positional " +
                             plural(static_cast<Py_ssize_t>(missing.size()), "argument", "arguments") + ": " + names);
}

void bind_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  for (size_t i = 0; i < sig.params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name.c_str()) == 0) {
      if (out[i]) raise(PyExc_TypeError, sig.qualname + "() got multiple values for argument '" + sig.params[i].name + "'");
      out[i] = value;
      return;
    }
  }
  Py_ssize_t size = 0;
  // The explicit size keeps a name with an embedded null character whole in the message.
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (!text) throw AlreadySet{};
  raise(PyExc_TypeError, sig.qualname + "() got an unexpected keyword argument '" + std::string(text, size) + "'");
}

}  // namespace

std::string signature_name(const char* text) {
  const std::string s(text);
  return s.substr(0, s.find('('));
}

// Splits the text between the outer parentheses at every comma, so a default value must not
// contain one. "push($self, bar)" gives the single parameter bar, with positional 1 and
// leading_required 1.
Signature parse_signature(std::string qualname, const char* text) {
  Signature sig{std::move(qualname), {}};
  const std::string s(text);
  const auto open = s.find('('), close = s.rfind(')');
  std::string inner = s.substr(open + 1, close - open - 1);
  size_t start = 0;
  bool keyword_only = false;
  while (start <= inner.size()) {
    size_t comma = inner.find(',', start);
    if (comma == std::string::npos) comma = inner.size();
    const std::string part = trim(inner.substr(start, comma - start));
    start = comma + 1;
    if (part.empty() || part[0] == '$') continue;
    if (part == "*") {  // what follows is keyword-only
      keyword_only = true;
      continue;
    }
    const auto eq = part.find('=');
    sig.params.push_back({trim(part.substr(0, eq)), eq != std::string::npos});
    // Stops growing at a bare `*`, so later parameters can be filled by keyword only.
    if (!keyword_only) sig.positional = sig.params.size();
  }
  size_t required = 0;
  while (required < sig.params.size() && !sig.params[required].has_default) ++required;
  // A required parameter after an optional one, as b in "(a=None, *, b)", leaves leading_required
  // at SIZE_MAX, because the number of positional arguments then proves nothing about b.
  bool leading = true;
  for (size_t i = required; i < sig.params.size(); ++i) leading = leading && sig.params[i].has_default;
  if (leading) sig.leading_required = required;
  return sig;
}

void bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(sig.params.size());
  if (nargs > static_cast<Py_ssize_t>(sig.positional)) too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    // FASTCALL puts keyword values right after the positional ones in `args`, in the order of
    // kwnames.
    for (Py_ssize_t k = 0; k < nkw; ++k) bind_keyword(sig, PyTuple_GetItem(kwnames, k), args[nargs + k], out);
  } else if (static_cast<size_t>(nargs) >= sig.leading_required) {
    return;  // the per-bar path: positional arguments only, every required one given
  }
  check_missing(sig, out);
}

void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  const Py_ssize_t n = static_cast<Py_ssize_t>(sig.params.size());
  if (nargs > static_cast<Py_ssize_t>(sig.positional)) too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? PyTuple_GetItem(args, i) : nullptr;
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(sig, key, value, out);
  }
  check_missing(sig, out);
}

}  // namespace tarvo::py
