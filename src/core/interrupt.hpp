#pragma once
// Long native runs stop on Ctrl-C. A loop keeps an InterruptCheck and calls `step` once per step
// (or `span` once per span of steps); every 50 ms of run it asks `interrupt_requested`, which the
// Python binding sets (it looks for a pending signal, taking the interpreter lock for a moment).
// When that says stop, the loop throws `Interrupted` between two steps, so what it changes is left
// as after its last whole step, and the binding raises the signal's exception (KeyboardInterrupt).
// Plain C++ has no hook and is never interrupted.
#include <chrono>
#include <cstdint>

namespace tarvo {

struct Interrupted {};

inline bool (*interrupt_requested)() = nullptr;

class InterruptCheck {
 public:
  // Once per step: the clock is read every 256 steps only.
  void step() {
    if ((++count_ & 255u) == 0) span();
  }
  // Once per span of many steps.
  void span() {
    if (!interrupt_requested) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kPeriod) return;
    last_ = now;
    if (interrupt_requested()) throw Interrupted{};
  }

 private:
  static constexpr std::chrono::milliseconds kPeriod{50};
  uint32_t count_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace tarvo
