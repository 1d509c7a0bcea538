#pragma once
// Boolean entry and exit columns from Python (arrays, Series, sequences) as per-bar signal
// actions: shared by tarvo.signals and Backtest.run_signals.
#include "binding/convert.hpp"
#include "core/signal_flags.hpp"

namespace tarvo {

// ValueError when no column is given or the lengths differ; conversion errors name the argument.
std::vector<std::optional<SignalAction>> flag_signals(py::Obj entries, py::Obj exits, py::Obj short_entries,
                                                      py::Obj short_exits);

}  // namespace tarvo
