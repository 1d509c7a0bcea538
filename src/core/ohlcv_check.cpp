// Sanity check of a bar store: missing or disordered times and missing prices, as text lines.
#include "core/ohlcv.hpp"

namespace tarvo {

std::vector<std::string> sanity_problems(const std::vector<OhlcvBar>& bars) {
  std::vector<std::string> problems;
  if (bars.empty()) problems.emplace_back("ohlcv is empty");
  bool any_volume = false;
  for (const OhlcvBar& b : bars) {
    if (!std::isnan(b.volume)) {
      any_volume = true;
      break;
    }
  }
  if (!any_volume) problems.emplace_back("ohlcv volume is all NaN");

  // Absent times order before present ones: std::optional's own comparison.
  std::vector<const char*> msgs;
  const OhlcvBar* prev = nullptr;
  for (size_t i = 0; i < bars.size(); ++i) {
    const OhlcvBar& b = bars[i];
    msgs.clear();
    if (b.close_time <= b.open_time) msgs.push_back("close_time <= open_time");
    if (prev) {
      if (b.open_time < prev->close_time) msgs.push_back("open_time < prev_bar.close_time");
      if (b.close_time <= prev->close_time) msgs.push_back("close_time <= prev_bar.close_time");
      if (b.open_time <= prev->open_time) msgs.push_back("open_time <= prev_bar.open_time");
    }
    if (std::isnan(b.open)) msgs.push_back("open is NaN");
    if (std::isnan(b.high)) msgs.push_back("high is NaN");
    if (std::isnan(b.low)) msgs.push_back("low is NaN");
    if (std::isnan(b.close)) msgs.push_back("close is NaN");
    // With no volume at all, the store-wide line has said it already.
    if (any_volume && std::isnan(b.volume)) msgs.push_back("volume is NaN");
    if (!msgs.empty()) {
      std::string line = "bar[" + std::to_string(i) + " | " + debug_time(b.open_time) + " | " +
                         debug_time(b.close_time) + "]: ";
      for (size_t k = 0; k < msgs.size(); ++k) {
        if (k) line += ", ";
        line += msgs[k];
      }
      problems.push_back(std::move(line));
    }
    prev = &b;
  }
  return problems;
}

std::optional<std::vector<std::string>> ArcOhlcv::sanity_check() const {
  std::vector<std::string> problems = read([](const OhlcvStore& s) { return sanity_problems(s.bars); });
  if (problems.empty()) return std::nullopt;
  return problems;
}

}  // namespace tarvo
