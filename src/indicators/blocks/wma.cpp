#include "indicators/blocks/wma.hpp"

#include "indicators/blocks/quads.hpp"

namespace tarvo::ind {

using quads::Quad;

// The weights and their sum are the same for every window. Once the windows lie inside the
// history, sixteen windows run at a time in four quads, whose chains of additions overlap.
// Built for AVX2 and for any x86-64 (see quads.hpp).
[[gnu::target_clones("avx2", "default")]] void wma_windows(const double* h, size_t base, size_t n, int64_t length,
                                                          double* out) {
  constexpr size_t kWays = 16;
  size_t i = 0;
  if (length >= 1 && base + n >= static_cast<uint64_t>(length)) {
    for (; base + i + 1 < static_cast<uint64_t>(length); ++i) out[i] = rt::kNa;
    double norm = 0.0;
    for (int64_t j = 0; j < length; ++j) norm = norm + wma_weight(length, j);
    const Quad norms = Quad{} + norm;
    for (; i + kWays <= n; i += kWays) {
      Quad va = {}, vb = {}, vc = {}, vd = {};  // named: an array of them would live in memory
      const double* x0 = h + base + i;
      for (int64_t j = 0; j < length; ++j) {
        const Quad w = Quad{} + wma_weight(length, j);
        Quad a, b, c, d;
        quads::load(a, x0 - j), quads::load(b, x0 - j + 4), quads::load(c, x0 - j + 8), quads::load(d, x0 - j + 12);
        va = va + w * a, vb = vb + w * b, vc = vc + w * c, vd = vd + w * d;
      }
      quads::store_canonical(out + i, va / norms);
      quads::store_canonical(out + i + 4, vb / norms);
      quads::store_canonical(out + i + 8, vc / norms);
      quads::store_canonical(out + i + 12, vd / norms);
    }
  }
  for (; i < n; ++i) out[i] = rt::canonical(wma_at(h, base + i, length));
}

}  // namespace tarvo::ind
