// cum: a running sum that a na input breaks (na for that bar) and the next value restarts.
#include "plain.hpp"

PLAIN_LOOP(cum) {
  const double* x = in.sources[0];
  double sum = 0.0;
  for (size_t i = 0; i < in.n; ++i) {
    sum = plain::na(x[i]) ? plain::kNa : plain::nz(sum) + x[i];
    out[0][i] = sum;
  }
}
