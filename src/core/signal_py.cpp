// Python class Signal.
#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/signal.hpp"

namespace tarvo {
namespace {

Signal hold() { return Signal::hold(); }
Signal size(double size) { return Signal::size(size); }
Signal equity_pct(double equity_pct) { return Signal::equity_pct(equity_pct); }
Signal close_all() { return Signal::close_all(); }
Signal long_() { return Signal::long_(); }
Signal short_() { return Signal::short_(); }

// A str or None; other values are refused with the argument error naming the property.
std::optional<std::string> optional_text(py::Obj value, const char* name) {
  try {
    return py::from_py<std::optional<std::string>>(value.ptr);
  } catch (py::Error& e) {
    if (e.type == PyExc_TypeError) e.message = std::string("argument '") + name + "': " + e.message;
    throw;
  }
}

std::optional<std::string> get_id(const Signal& s) { return s.id; }
void set_id(Signal& s, py::Obj value) { s.id = optional_text(value, "id"); }
std::optional<std::string> get_comment(const Signal& s) { return s.comment; }
void set_comment(Signal& s, py::Obj value) { s.comment = optional_text(value, "comment"); }

const py::Registration reg{"tarvo_core", "Signal", [] {
  return py::ClassDef<Signal>("tarvo_core", "Signal")
      .static_method<&hold>("Hold()")
      .static_method<&size>("Size(size)")
      .static_method<&equity_pct>("Equity_pct(equity_pct)")
      .static_method<&close_all>("Close_all()")
      .static_method<&long_>("Long()")
      .static_method<&short_>("Short()")
      .property<&get_id, &set_id>("id")
      .property<&get_comment, &set_comment>("comment")
      .build();
}};

}  // namespace
}  // namespace tarvo
