// tarvo._ext.signals (tarvo.signals): boolean columns as the list that Backtest.signal_list takes.
#include "core/signal_flags_py.hpp"

#include <string>

#include "binding/array.hpp"
#include "binding/class.hpp"
#include "binding/module.hpp"

namespace tarvo {

// Converts the given columns in argument order; the first one given fixes the length that the
// others must match.
std::vector<std::optional<SignalAction>> flag_signals(py::Obj entries, py::Obj exits, py::Obj short_entries,
                                                      py::Obj short_exits) {
  const py::Obj inputs[] = {entries, exits, short_entries, short_exits};
  const char* names[] = {"entries", "exits", "short_entries", "short_exits"};
  // These vectors own the bytes that the spans of SignalFlags view, so they must live until
  // signals_from_flags returns.
  std::vector<uint8_t> columns[4];
  std::optional<size_t> bars;
  const char* first = nullptr;
  for (int k = 0; k < 4; ++k) {
    // A column left out stays an empty vector, which signals_from_flags treats as a flag that is
    // never set.
    if (!inputs[k].given()) continue;
    columns[k] = py::as_argument(names[k], [&] { return py::array::flag_column(inputs[k].ptr); });
    if (!bars) {
      bars = columns[k].size();
      first = names[k];
    } else if (columns[k].size() != *bars) {
      // With 10 entries and 9 exits the message reads "exits has 9 values, entries 10".
      py::raise(PyExc_ValueError, std::string(names[k]) + " has " + std::to_string(columns[k].size()) +
                                      " values, " + first + " " + std::to_string(*bars));
    }
  }
  if (!bars) py::raise(PyExc_ValueError, "no signals: give entries or short_entries (and their exits)");
  return signals_from_flags(*bars, SignalFlags{columns[0], columns[1], columns[2], columns[3]});
}

namespace {

// Wraps each action in a Signal without id, comment or order spec; a bar without an action stays
// nullopt, so the list keeps one item per bar.
std::vector<std::optional<Signal>> signals(py::Obj entries, py::Obj exits, py::Obj short_entries, py::Obj short_exits) {
  const auto actions = flag_signals(entries, exits, short_entries, short_exits);
  std::vector<std::optional<Signal>> out(actions.size());
  for (size_t i = 0; i < actions.size(); ++i)
    if (actions[i]) out[i] = Signal::of(*actions[i]);
  return out;
}

const py::Registration signals_fn{"tarvo._ext", "signals", [] {
  return py::function<&signals>("tarvo._ext", "signals(entries, exits=None, short_entries=None, short_exits=None)");
}};

}  // namespace
}  // namespace tarvo
