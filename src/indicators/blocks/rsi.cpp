#include "indicators/blocks/rsi.hpp"

#include "indicators/blocks/quads.hpp"

namespace tarvo::ind {

using quads::Quad;

// Four at a time, each lane the scalar arithmetic of its own step; the divisions set the pace,
// so this is built for AVX2 and for any x86-64 (see quads.hpp).
[[gnu::target_clones("avx2", "default")]] void rsi_ratios(double* up, const double* down, size_t n) {
  size_t k = 0;
  const Quad one = Quad{} + 1.0, hundred = Quad{} + 100.0;
  for (; k + 4 <= n; k += 4) {
    Quad u, d;
    quads::load(u, up + k), quads::load(d, down + k);
    const Quad rs = u / d;
    quads::store_canonical(up + k, hundred - hundred / (one + rs));
  }
  for (; k < n; ++k) up[k] = rt::canonical(rsi_of(up[k], down[k]));
}

}  // namespace tarvo::ind
