#include "core/report/number_forms.hpp"

#include <charconv>
#include <cmath>

namespace tarvo::forms {

std::string fixed(double x, int decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // to_chars rounds the exact binary value and keeps the sign of a negative that rounds to zero.
  char buf[400];  // room for the 309 integer digits of the largest double and the decimals
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

std::string amount(double x, const std::optional<std::string>& currency) {
  return fixed(x, 2) + " " + (currency ? *currency : std::string("?"));
}

std::string pct(double x) { return fixed(x, 2) + "%"; }

std::string count(uint64_t n) { return std::to_string(n); }

}  // namespace tarvo::forms
