#pragma once
// Two doubles side by side, for window sums that run several steps at once: each lane is one
// step's own sum, formed in that step's order, so each lane gives the bits the step alone gives.
#include <cstdint>
#include <cstring>

namespace tarvo::ind {

using Lanes = double __attribute__((vector_size(16)));
using LaneBits = int64_t __attribute__((vector_size(16)));

// Two consecutive values from memory of any alignment.
inline Lanes load_lanes(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace tarvo::ind
