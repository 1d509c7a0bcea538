// Python class Signal.
#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/records_pickle.hpp"
#include "core/signal.hpp"

namespace tarvo {
namespace {

// The factories leave id and comment empty and pass the number on unchecked, so a NaN size or
// share reaches the action as it is.
Signal hold() { return Signal::hold(); }
Signal size(double size) { return Signal::size(size); }
Signal equity_pct(double equity_pct) { return Signal::equity_pct(equity_pct); }
Signal close_all() { return Signal::close_all(); }
Signal long_() { return Signal::long_(); }
Signal short_() { return Signal::short_(); }

// Only id and comment are registered as fields. The action's kind and value get no Python name
// here, so a script picks them through the factory it calls.
const py::Registration reg{"tarvo_core", "Signal", [] {
  return py::ClassDef<Signal>("tarvo_core", "Signal")
      .static_method<&hold>("Hold()")
      .static_method<&size>("Size(size)")
      .static_method<&equity_pct>("Equity_pct(equity_pct)")
      .static_method<&close_all>("Close_all()")
      .static_method<&long_>("Long()")
      .static_method<&short_>("Short()")
      .field<&Signal::id>("id")
      .field<&Signal::comment>("comment")
      .picklable()
      .build();
}};

}  // namespace
}  // namespace tarvo
