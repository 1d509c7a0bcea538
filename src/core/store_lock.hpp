#pragma once
// The reader-writer lock of a bar store: one atomic word, so an uncontended read costs two atomic
// additions (a std::shared_mutex costs about twice that, and the per-bar paths take it often).
//
// Why it is safe: readers count themselves in the low bits and back off while a writer holds or
// awaits the lock; a writer first announces itself (so no new reader gets in, and writers cannot
// starve), then waits until the readers inside have left. Every critical section is native code
// that runs no Python and never blocks, so waiting is a short spin, then yielding the core. The
// library holds the interpreter lock in every entry point and never releases it inside a critical
// section, so from Python the lock is never contended at all; it keeps the model correct for
// native threads too. A thread must not take the lock again while it holds it.
#include <atomic>
#include <cstdint>
#include <thread>

namespace tarvo {

class StoreLock {
 public:
  void lock_shared() noexcept {
    for (;;) {
      if (!(state_.fetch_add(1, std::memory_order_acquire) & kBusy)) return;
      state_.fetch_sub(1, std::memory_order_relaxed);
      for (unsigned spins = 0; state_.load(std::memory_order_relaxed) & kBusy; ++spins) pause(spins);
    }
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  void lock() noexcept {
    // Claim the one announcement slot, then wait for the readers (and a previous writer) to leave.
    for (unsigned spins = 0; state_.fetch_or(kPending, std::memory_order_relaxed) & kPending; ++spins) pause(spins);
    uint32_t expected = kPending;
    for (unsigned spins = 0; !state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire,
                                                           std::memory_order_relaxed);
         ++spins) {
      expected = kPending;
      pause(spins);
    }
  }
  void unlock() noexcept { state_.fetch_and(~kWriter, std::memory_order_release); }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kPending = 1u << 30;
  static constexpr uint32_t kBusy = kWriter | kPending;

  static void pause(unsigned spins) noexcept {
    if (spins >= 64) std::this_thread::yield();
  }

  std::atomic<uint32_t> state_{0};
};

}  // namespace tarvo
