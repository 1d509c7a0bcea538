// Sanity check of a bar store: missing or disordered times and missing prices, as text lines.
#include <algorithm>

#include "core/ohlcv.hpp"

namespace tarvo {

std::vector<std::string> sanity_problems(const OhlcvColumns& bars) {
  std::vector<std::string> problems;
  if (bars.empty()) problems.emplace_back("ohlcv is empty");
  const bool any_volume = std::any_of(bars.volume.begin(), bars.volume.end(), [](double v) { return !std::isnan(v); });
  if (!any_volume) problems.emplace_back("ohlcv volume is all NaN");

  // Absent times (kNoTime) order before present ones, as the column keys compare.
  const BigVector<int64_t>& open_time = bars.open_time;
  const BigVector<int64_t>& close_time = bars.close_time;
  std::vector<const char*> msgs;
  for (size_t i = 0; i < bars.size(); ++i) {
    msgs.clear();
    if (close_time[i] <= open_time[i]) msgs.push_back("close_time <= open_time");
    if (i > 0) {
      if (open_time[i] < close_time[i - 1]) msgs.push_back("open_time < prev_bar.close_time");
      if (close_time[i] <= close_time[i - 1]) msgs.push_back("close_time <= prev_bar.close_time");
      if (open_time[i] <= open_time[i - 1]) msgs.push_back("open_time <= prev_bar.open_time");
    }
    if (std::isnan(bars.open[i])) msgs.push_back("open is NaN");
    if (std::isnan(bars.high[i])) msgs.push_back("high is NaN");
    if (std::isnan(bars.low[i])) msgs.push_back("low is NaN");
    if (std::isnan(bars.close[i])) msgs.push_back("close is NaN");
    // With no volume at all, the store-wide line has said it already.
    if (any_volume && std::isnan(bars.volume[i])) msgs.push_back("volume is NaN");
    if (!msgs.empty()) {
      std::string line = "bar[" + std::to_string(i) + " | " + debug_time(time_of(open_time[i])) + " | " +
                         debug_time(time_of(close_time[i])) + "]: ";
      for (size_t k = 0; k < msgs.size(); ++k) {
        if (k) line += ", ";
        line += msgs[k];
      }
      problems.push_back(std::move(line));
    }
  }
  return problems;
}

std::optional<std::vector<std::string>> ArcOhlcv::sanity_check() const {
  std::vector<std::string> problems = read([](const OhlcvStore& s) { return sanity_problems(s.bars); });
  if (problems.empty()) return std::nullopt;
  return problems;
}

}  // namespace tarvo
