#pragma once
// Shortest round-trip text of a float, as every text form of the library prints numbers:
// at least one digit after the point (1.0), NaN, inf, -inf, and exponent form (1e16, 1.5e-7)
// for magnitudes of 1e16 and above or nonzero magnitudes below 1e-4.
#include <string>

namespace tarvo {

std::string format_float(double v);

// The shortest text that reads back as the same double, never with an exponent and without a
// fractional part when the value is integral: 1000, 0.5, -2.25, -0, 0.0000001; NaN, inf, -inf.
std::string format_shortest(double v);

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text);

}  // namespace tarvo
