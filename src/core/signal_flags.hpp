#pragma once
// Boolean entry and exit columns as one signal action per bar, for the bulk runs.
//
// The columns imply a side (flat, long or short) that starts flat. Per bar:
//   - an entry and an exit of the same side on one bar cancel each other, and so do a long and a
//     short entry on one bar: such a bar keeps the side it had;
//   - a long entry goes long (from flat, or reversing a short), a short entry goes short; an entry
//     of the side already held gives nothing;
//   - otherwise an exit of the side held goes flat; an exit of a side not held gives nothing.
// Entries are Equity_pct(+1) and Equity_pct(-1) (Long and Short), and an exit is Equity_pct(0): a
// flat target, not Close_all, because the order book ignores an Equity_pct repeating the last one
// it accepted, so after a Close_all a second Long would place nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/signal.hpp"

namespace tarvo {

// An absent column is empty; the others all have `bars` items (nonzero: the flag is set).
struct SignalFlags {
  std::span<const uint8_t> entries, exits, short_entries, short_exits;
};

std::vector<std::optional<SignalAction>> signals_from_flags(size_t bars, const SignalFlags& flags);

}  // namespace tarvo
