#pragma once
// The value behind a Python `Portfolio` (binding type PyPortfolio).
#include <optional>

#include "core/portfolio.hpp"

namespace tarvo {

struct PyPortfolio {
  Portfolio engine;
  std::optional<uint64_t> last_order_id;  // what the last `signal` call placed
};

}  // namespace tarvo
