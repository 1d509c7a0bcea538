#pragma once
// The number forms people read in the report. Every form writes NaN as NaN and the infinities as
// inf and -inf, and a negative value that rounds to zero keeps its sign (-0.00), so a small loss
// never shows as break-even. The shortest round-trip form lives in core/format.
#include <cstdint>
#include <optional>
#include <string>

namespace tarvo::forms {

// x with exactly `decimals` digits after the point (fixed3, fixed2).
std::string fixed(double x, int decimals);

// "1234.50 USD"; "0.00 ?" for an instrument without currency.
std::string amount(double x, const std::optional<std::string>& currency);

// "12.35%": x is already in percent.
std::string pct(double x);

std::string count(uint64_t n);

}  // namespace tarvo::forms
