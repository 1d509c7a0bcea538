/*
 * Walks the bars once, carrying the side implied so far, and fills a bar's action only when that
 * side changes.
 */
#include "core/signal_flags.hpp"

namespace tarvo {

std::vector<std::optional<SignalAction>> signals_from_flags(size_t bars, const SignalFlags& flags) {
  enum class Side { Flat, Long, Short };
  // The emptiness test comes first, so an absent column reads as unset at every bar and is never
  // indexed.
  auto at = [](std::span<const uint8_t> column, size_t i) { return !column.empty() && column[i] != 0; };
  std::vector<std::optional<SignalAction>> out(bars);
  Side side = Side::Flat;
  for (size_t i = 0; i < bars; ++i) {
    bool long_entry = at(flags.entries, i), long_exit = at(flags.exits, i);
    bool short_entry = at(flags.short_entries, i), short_exit = at(flags.short_exits, i);
    // Same-side pairs cancel before the two entries are compared: a bar with entries, exits and
    // short_entries set therefore still goes short.
    if (long_entry && long_exit) long_entry = long_exit = false;
    if (short_entry && short_exit) short_entry = short_exit = false;
    if (long_entry && short_entry) long_entry = short_entry = false;
    if (long_entry) {
      if (side != Side::Long) out[i] = Signal::long_().action;
      side = Side::Long;
    } else if (short_entry) {
      if (side != Side::Short) out[i] = Signal::short_().action;
      side = Side::Short;
    } else if ((long_exit && side == Side::Long) || (short_exit && side == Side::Short)) {
      out[i] = Signal::equity_pct(0.0).action;
      side = Side::Flat;
    }
  }
  return out;
}

}  // namespace tarvo
