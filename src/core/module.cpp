// The tarvo_core module: its classes, then its functions, in this order (also the order of
// __all__). Each unit registers what it defines under one of these names.
#include <string>

#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/interrupt.hpp"
#include "core/store_lock.hpp"
#include "core/version.hpp"

namespace tarvo {
namespace {

constexpr const char* kOrder[] = {
    // classes
    "Timeframe", "Sym", "SymKind", "Ohlcv", "Ctx", "Trade", "TradeEvent", "TradeDirection", "Backtest", "Portfolio",
    "Signal", "OhlcvBar", "CtxSkip",
    // functions
    "_get_core_version", "expectancy", "expectancy_score", "pnl", "profit_factor", "long_net_profit_ratio",
    "win_rate", "avg_trade", "avg_winning_trade", "avg_losing_trade", "avg_win_loss_ratio", "sharpe_ratio",
    "sortino_ratio", "omega_ratio", "net_profit_pct", "gross_profit_pct", "gross_loss_pct", "long_net_profit_pct",
    "short_net_profit_pct", "accuracy", "precision", "recall", "f1"};

std::string core_version() { return kCoreVersion; }

}  // namespace

std::string distribution_version() {
  std::string v = kCoreVersion;
  if (const auto at = v.find("-dev."); at != std::string::npos) v.replace(at, 5, ".dev");
  return v;
}

namespace {

const py::Registration version_fn{"tarvo_core", "_get_core_version",
                                  [] { return py::function<&core_version>("tarvo_core", "_get_core_version()"); }};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "tarvo_core", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tarvo

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarvo_core() {
  // A thread that waits for a store lock lets other Python threads run meanwhile.
  tarvo::store_wait = {&tarvo::py::release_for_wait, &tarvo::py::retake_after_wait};
  // Long runs look for Ctrl-C on the thread that handles signals.
  if (!tarvo::py::set_main_thread()) return nullptr;
  tarvo::interrupt_requested = &tarvo::py::poll_signals;
  PyObject* module = tarvo::py::init_module(&tarvo::module_def, "tarvo_core", tarvo::kOrder);
  // The version in the form the distribution carries it ("0.0.1-dev.29" is "0.0.1.dev29").
  if (module && PyModule_AddStringConstant(module, "__version__", tarvo::distribution_version().c_str()) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
