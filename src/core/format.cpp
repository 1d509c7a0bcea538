/*
 * Turns doubles and strings into text. format_float writes very large and very small magnitudes in
 * exponent form and leaves the rest to format_shortest, adding ".0" where no point appears.
 */
#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarvo {

std::string format_shortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];  // the longest fixed form of a double (the smallest subnormal) has 326 characters
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the end pointer gives the length.
  return std::string(buf, res.ptr);
}

std::string format_float(double v) {
  const double mag = std::fabs(v);
  if (std::isfinite(v) && (mag >= 1e16 || (mag != 0.0 && mag < 1e-4))) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string text(buf, res.ptr);
    const auto e = text.find('e');
    // to_chars writes 1e+16 and 1.5e-07; the trip through an integer drops the plus sign and the
    // padding, giving 1e16 and 1.5e-7.
    const int exponent = std::stoi(text.substr(e + 1));
    return text.substr(0, e) + "e" + std::to_string(exponent);
  }
  std::string text = format_shortest(v);
  if (std::isfinite(v) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  // As unsigned char, bytes from 0x80 up are not taken for control characters, so UTF-8 text
  // passes unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[16];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tarvo
