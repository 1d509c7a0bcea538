// The private module `tarvo._ext`, loaded from the same shared library as tarvo_core: the
// readable twins of the indicator classes (shown as tarvo.ta.Sma, ...), in the order of `_lib`,
// the backtest and portfolio figures behind tarvo.stats and tarvo.trades_frame, and the chart's cuts.
#include <string>
#include <vector>

#include "binding/class.hpp"
#include "binding/docs.hpp"
#include "binding/module.hpp"
#include "indicators/lib.hpp"
#include "runtime/names.hpp"

namespace {

// The Python types of every documented member, by qualified name, for the stub generator.
tarvo::py::Ref member_types() {
  tarvo::py::DictBuilder types;
  for (const tarvo::py::MemberDoc* d : tarvo::py::all_docs()) types.set(d->qualname, std::string(d->types));
  return types.done();
}

const tarvo::py::Registration types_fn{"tarvo._ext", "member_types", [] {
  return tarvo::py::function<&member_types>("tarvo._ext", "member_types()");
}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "tarvo._ext", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

std::vector<const char*> ext_order() {
  std::vector<const char*> order{"backtest_summary", "backtest_trades",  "backtest_series",  "portfolio_summary",
                                 "portfolio_trades", "portfolio_times",  "portfolio_series", "portfolio_leg_steps",
                                 "plot_candles",
                                 "plot_extremes",    "member_types",     "signals"};
  for (const char* name : tarvo::lib_order())
    if (tarvo::rt::is_generated_class(name)) order.push_back(tarvo::py::keep(tarvo::rt::readable_class_name(name)));
  return order;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ext() {
  PyObject* core = PyImport_ImportModule("tarvo_core");
  if (!core) return nullptr;
  Py_DECREF(core);
  static const std::vector<const char*> order = ext_order();
  return tarvo::py::init_module(&module_def, "tarvo._ext", order);
}
