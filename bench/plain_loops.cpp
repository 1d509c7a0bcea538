// The arithmetic of sma, ema and rsi as plain C++ loops over one array, the floor that `collect`
// over an array is measured against (bench/machine.py compiles and runs it). Each loop keeps the
// library's rules (na inputs, warm-up, seeding from the window average) and writes a fresh output
// array, as a run does; only the per-bar bookkeeping of the indicator protocol is left out.
//
//   g++ -O2 -ffp-contract=off -std=c++20 bench/plain_loops.cpp -o plain_loops && ./plain_loops 1000000
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr double kNa = std::numeric_limits<double>::quiet_NaN();
double nz(double x) { return std::isnan(x) ? 0.0 : x; }

std::vector<double> sma(const std::vector<double>& x, long length) {
  std::vector<double> out(x.size());
  long count = 0;
  double sum = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!std::isnan(x[i])) ++count;
    sum = sum + nz(x[i]);
    sum = sum - (i >= static_cast<size_t>(length) ? nz(x[i - length]) : 0.0);
    out[i] = count < length ? kNa : sum / static_cast<double>(length);
  }
  return out;
}

// The ema core: seeded from the window average, then recursive; a na breaks it and reseeds.
// x[i] is this step's input; the window reaches back into x.
struct Ema {
  long length;
  double alpha;
  long steps = 0, count = 0;
  double sum = 0.0, value = kNa;

  double step(const double* x, size_t i) {
    ++steps;
    if (steps < length || std::isnan(value)) {
      if (!std::isnan(x[i])) ++count;
      sum = sum + nz(x[i]) - (i >= static_cast<size_t>(length) ? nz(x[i - length]) : 0.0);
      value = count < length ? kNa : sum / static_cast<double>(length);
    } else {
      value = value * (1.0 - alpha) + alpha * x[i];
    }
    return value;
  }
};

std::vector<double> ema(const std::vector<double>& x, long length) {
  std::vector<double> out(x.size());
  Ema e{length, 2.0 / (static_cast<double>(length) + 1.0)};
  for (size_t i = 0; i < x.size(); ++i) out[i] = e.step(x.data(), i);
  return out;
}

// rsi in one pass: rma of the gains and of the losses (kept for their windows), then
// 100 - 100 / (1 + up / down).
std::vector<double> rsi(const std::vector<double>& x, long length) {
  const size_t n = x.size();
  std::vector<double> up(n), down(n), out(n);
  Ema up_avg{length, 1.0 / static_cast<double>(length)}, down_avg{length, 1.0 / static_cast<double>(length)};
  for (size_t i = 0; i < n; ++i) {
    const double change = i == 0 ? kNa : x[i] - x[i - 1];
    up[i] = std::isnan(change) ? kNa : std::fmax(change, 0.0);
    down[i] = std::isnan(change) ? kNa : -std::fmin(change, 0.0);
    const double u = up_avg.step(up.data(), i), d = down_avg.step(down.data(), i);
    out[i] = d == 0.0 ? 100.0 : u == 0.0 ? 0.0 : 100.0 - 100.0 / (1.0 + u / d);
  }
  return out;
}

// The recursion alone, on an ema that has seeded: the floor under any ema over an array. First as
// the library must compute it (the two products rounded, then their sum rounded), then as one
// fused multiply-add, a single rounding and so different last bits, which is what an FMA build
// of a peer library runs (TA-Lib's wheels pick such a variant at load time on CPUs that have it).
// Both write into memory written before, so that only the arithmetic is compared.
void ema_recursion(const std::vector<double>& x, long length, std::vector<double>& out) {
  const double alpha = 2.0 / (static_cast<double>(length) + 1.0), keep = 1.0 - alpha;
  double value = x[0];
  for (size_t i = 0; i < x.size(); ++i) out[i] = value = value * keep + alpha * x[i];
}

[[gnu::target("fma")]] void ema_recursion_fused(const std::vector<double>& x, long length, std::vector<double>& out) {
  const double alpha = 2.0 / (static_cast<double>(length) + 1.0), keep = 1.0 - alpha;
  double value = x[0];
  for (size_t i = 0; i < x.size(); ++i) out[i] = value = __builtin_fma(value, keep, alpha * x[i]);
}

template <class F>
double best_ns_per_bar(F&& run, size_t n, int repeat) {
  double best = 1e300;
  volatile double sink = 0.0;
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    decltype(auto) out = run();
    const auto t1 = std::chrono::steady_clock::now();
    sink = sink + out[n / 2];
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1'000'000;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> x(n);
  for (double& v : x) v = 100.0 + noise(rng);
  std::printf("sma %.3f\n", best_ns_per_bar([&] { return sma(x, 14); }, n, 7));
  std::printf("ema %.3f\n", best_ns_per_bar([&] { return ema(x, 14); }, n, 7));
  std::printf("rsi %.3f\n", best_ns_per_bar([&] { return rsi(x, 14); }, n, 7));
  std::vector<double> out(n, 0.0);
  std::printf("ema_recursion %.3f\n", best_ns_per_bar([&]() -> const std::vector<double>& { ema_recursion(x, 14, out); return out; }, n, 7));
  if (__builtin_cpu_supports("fma"))
    std::printf("ema_recursion_fused %.3f\n", best_ns_per_bar([&]() -> const std::vector<double>& { ema_recursion_fused(x, 14, out); return out; }, n, 7));
}
