#include "indicators/blocks/quads.hpp"
#include "indicators/momentum_oscillators.hpp"

namespace tarvo::ind {

using quads::Quad;

// Four steps at a time, each lane the arithmetic of its own step in its order; the divisions set
// the pace. Built for AVX2 and for any x86-64 (see quads.hpp).
[[gnu::target_clones("avx2", "default")]] void ultimate_of_totals(const double (&totals)[6][kUltimateChunk], size_t len,
                                                                 double* out) {
  const Quad k100 = Quad{} + 100.0, k4 = Quad{} + 4.0, k2 = Quad{} + 2.0, k7 = Quad{} + 7.0;
  size_t c = 0;
  for (; c + 4 <= len; c += 4) {
    Quad pf, rf, pm, rm, ps, rs;
    quads::load(pf, totals[0] + c), quads::load(rf, totals[1] + c), quads::load(pm, totals[2] + c);
    quads::load(rm, totals[3] + c), quads::load(ps, totals[4] + c), quads::load(rs, totals[5] + c);
    quads::store_canonical(out + c, k100 * (k4 * (pf / rf) + k2 * (pm / rm) + ps / rs) / k7);
  }
  for (; c < len; ++c) {
    const double a_fast = totals[0][c] / totals[1][c], a_medium = totals[2][c] / totals[3][c];
    const double a_slow = totals[4][c] / totals[5][c];
    out[c] = rt::canonical(100.0 * (4.0 * a_fast + 2.0 * a_medium + a_slow) / 7.0);
  }
}

}  // namespace tarvo::ind
