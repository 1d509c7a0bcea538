// barssince and the cross tests: a count since the last true condition, and comparisons of the
// current and previous values of two sources (na when either current value is na, results as
// 1.0 / 0.0 with NaN for na).
#include "plain.hpp"

PLAIN_LOOP(barssince) {
  const double* c = in.sources[0];
  bool seen = false;
  long count = 0;
  for (size_t i = 0; i < in.n; ++i) {
    const bool hit = c[i] == 1.0;  // a condition goes either way at random: no branch on it
    seen |= hit;
    count = (count + 1) & -static_cast<long>(!hit);  // 0 on a hit, else one more
    out[0][i] = seen ? static_cast<double>(count) : plain::kNa;
  }
}

namespace {

// A missing or na previous value makes every previous comparison false. The comparisons go
// either way at random on prices: they are combined without branches.
template <class Test>
void cross_loop(const plain::In& in, double* out, Test test) {
  const double *a = in.sources[0], *b = in.sources[1];
  double pa = plain::kNa, pb = plain::kNa;
  for (size_t i = 0; i < in.n; ++i) {
    const bool r = test(a[i], b[i], pa, pb);
    out[i] = std::isunordered(a[i], b[i]) ? plain::kNa : static_cast<double>(r);
    pa = a[i], pb = b[i];
  }
}

}  // namespace

PLAIN_LOOP(crossover) {
  cross_loop(in, out[0], [](double a0, double b0, double a1, double b1) {
    const bool above = a0 > b0, was_not = a1 <= b1;
    return above & was_not;
  });
}

PLAIN_LOOP(crossunder) {
  cross_loop(in, out[0], [](double a0, double b0, double a1, double b1) {
    const bool below = a0 < b0, was_not = a1 >= b1;
    return below & was_not;
  });
}

PLAIN_LOOP(cross) {
  cross_loop(in, out[0], [](double a0, double b0, double a1, double b1) {
    const bool above = a0 > b0, below = a0 < b0, was_below = a1 < b1, was_above = a1 > b1;
    return (above & was_below) | (below & was_above);
  });
}
