#pragma once
// A backtest's trades as a Pine Script (version 5) strategy that replays them on a charting
// platform's strategy tester.
#include <string>

#include "core/backtest.hpp"
#include "core/datetime.hpp"

namespace tarvo {

// The script text, stamped with `generated_at`. Each trade's entry and exit are placed at the open
// time of the bar their order was given on; an event naming a bar outside the store raises
// IndexError, a bar without an open time ValueError.
std::string pine_script(const Backtest& bt, const DateTime& generated_at);

// The current UTC time from the system clock.
DateTime utc_now();

}  // namespace tarvo
