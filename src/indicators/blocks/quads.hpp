#pragma once
// Four doubles side by side, for the bulk kernels that are built twice, for AVX2 and for any
// x86-64 (`[[gnu::target_clones("avx2", "default")]]`), and picked when the library loads: one AVX
// register, or two SSE ones. Each lane is one step's own arithmetic in that step's order, so both
// builds give the bits of the steps one by one.
//
// Include this in the kernel's own .cpp only: quads never cross a unit boundary there, so GCC's
// warning that passing them by value differs between the two builds does not apply.
#include <bit>
#include <cstdint>
#include <cstring>

#include "runtime/series.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace tarvo::ind::quads {

using Quad = double __attribute__((vector_size(32)));
using QuadBits = int64_t __attribute__((vector_size(32)));

inline void load(Quad& v, const double* p) { std::memcpy(&v, p, sizeof v); }

// Four results to memory, each NaN as the one na pattern (what rt::canonical does to one).
inline void store_canonical(double* out, const Quad& v) {
  const QuadBits na = QuadBits{} + std::bit_cast<int64_t>(rt::kNa);
  const QuadBits is_na = v != v;
  const QuadBits bits = (std::bit_cast<QuadBits>(v) & ~is_na) | (na & is_na);
  std::memcpy(out, &bits, sizeof bits);
}

}  // namespace tarvo::ind::quads
