#pragma once
// The readable names of an indicator, derived from its generated ones by one rule:
//   class "Incr_fn_williams_pct_r_2bf449" -> function "williams_pct_r", class "WilliamsPctR"
//   keyword "_31299_length"               -> "length"
#include <cctype>
#include <string>
#include <string_view>

namespace tarvo::rt {

inline constexpr std::string_view kGeneratedPrefix = "Incr_fn_";

inline bool is_generated_class(std::string_view name) { return name.starts_with(kGeneratedPrefix); }

// The indicator's own name: the prefix and the "_" + six hex digit suffix removed.
inline std::string function_name(std::string_view class_name) {
  std::string_view s = class_name;
  if (s.starts_with(kGeneratedPrefix)) s.remove_prefix(kGeneratedPrefix.size());
  const auto cut = s.rfind('_');
  if (cut != std::string_view::npos && s.size() - cut == 7) s = s.substr(0, cut);
  return std::string(s);
}

// The function name in upper camel case.
inline std::string readable_class_name(std::string_view class_name) {
  std::string out;
  bool upper = true;
  for (const char c : function_name(class_name)) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// The script's parameter name: the leading "_" + number + "_" removed.
inline std::string keyword_name(std::string_view arg_name) {
  std::string_view s = arg_name;
  if (s.starts_with('_')) {
    size_t i = 1;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i > 1 && i < s.size() && s[i] == '_') s.remove_prefix(i + 1);
  }
  return std::string(s);
}

}  // namespace tarvo::rt
