#include "indicators/blocks/stdev.hpp"

#include "indicators/blocks/quads.hpp"

namespace tarvo::ind {

namespace {
using quads::Quad;
using quads::QuadBits;

// acc += the squared deviation of the four values at p from their windows' means (-neg), each
// deviation of at most 1e-10 counted as 0 (as squared_deviation does); a na stays na.
inline void add_square(Quad& acc, const Quad& neg, const double* p) {
  Quad x;
  quads::load(x, p);
  const Quad d = x + neg;
  const QuadBits magnitude = std::bit_cast<QuadBits>(d) & (QuadBits{} + INT64_MAX);
  const QuadBits small = std::bit_cast<Quad>(magnitude) <= (Quad{} + 1e-10);
  const Quad term = std::bit_cast<Quad>(std::bit_cast<QuadBits>(d) & ~small);
  acc = acc + term * term;
}
}  // namespace

// Once the windows lie inside the history, sixteen steps run at a time in four quads, whose
// chains of additions overlap. Built for AVX2 and for any x86-64 (see quads.hpp).
[[gnu::target_clones("avx2", "default")]] void stdev_steps(StdevState& s, const double* h, size_t base, size_t n,
                                                          int64_t length, bool biased, double* out) {
  constexpr size_t kWays = 16;
  size_t i = 0;
  for (; i + kWays <= n && base + i + 1 >= static_cast<uint64_t>(length); i += kWays) {
    double neg_m[kWays];
    bool na[kWays];
    for (size_t k = 0; k < kWays; ++k) {
      const size_t t = base + i + k;
      const double m = sma_next(s.mean, h[t], rt::ago(h, t, length), length);
      na[k] = rt::is_na(m);
      neg_m[k] = -m;
    }
    Quad ma, mb, mc, md;
    quads::load(ma, neg_m), quads::load(mb, neg_m + 4), quads::load(mc, neg_m + 8), quads::load(md, neg_m + 12);
    Quad va = {}, vb = {}, vc = {}, vd = {};  // named: an array of them would live in memory
    const double* x0 = h + base + i;
    for (int64_t j = 0; j < length; ++j) {
      add_square(va, ma, x0 - j);
      add_square(vb, mb, x0 - j + 4);
      add_square(vc, mc, x0 - j + 8);
      add_square(vd, md, x0 - j + 12);
    }
    double acc[kWays];
    std::memcpy(acc, &va, sizeof va);
    std::memcpy(acc + 4, &vb, sizeof vb);
    std::memcpy(acc + 8, &vc, sizeof vc);
    std::memcpy(acc + 12, &vd, sizeof vd);
    for (size_t k = 0; k < kWays; ++k) out[i + k] = na[k] ? rt::kNa : rt::canonical(stdev_of(acc[k], length, biased));
  }
  for (; i < n; ++i) out[i] = rt::canonical(stdev_at(s, h, base + i, length, biased));
}

}  // namespace tarvo::ind
