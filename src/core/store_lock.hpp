#pragma once
// The reader-writer lock of a bar store: one atomic word, so an uncontended read costs two atomic
// additions (a std::shared_mutex costs about twice that, and the per-bar paths take it often).
//
// Why it is safe: readers count themselves in the low bits and back off while a writer holds or
// awaits the lock; a writer first announces itself (so no new reader gets in, and writers cannot
// starve), then waits until the readers inside have left. Every critical section is native code
// that runs no Python and never blocks, so waiting is a short spin, then yielding the core. Bulk
// runs hold the lock for long stretches without the interpreter lock, so a thread that has to wait
// lets go of the interpreter lock meanwhile (through `StoreWait`, which the binding fills): a
// waiting `push` must not freeze every other Python thread. It takes the interpreter lock back
// once it holds the store lock, which cannot deadlock: no thread waits for a store lock while
// holding the interpreter lock. A thread must not take the lock again while it holds it.
#include <atomic>
#include <cstdint>
#include <thread>

namespace tarvo {

// What a thread does around a wait for a store lock: `begin` returns a token that `end` is given
// back. Set once by the Python binding (the interpreter lock); empty for plain C++.
struct StoreWait {
  void* (*begin)() = nullptr;
  void (*end)(void*) = nullptr;
};
inline StoreWait store_wait;

class StoreLock {
 public:
  void lock_shared() {
    if (try_lock_shared()) return;
    Waiting waiting(*this);
    while (!try_lock_shared())
      for (unsigned spins = 0; state_.load(std::memory_order_relaxed) & kBusy; ++spins) pause(spins);
    waiting.done(false);
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  void lock() {
    // Claim the one announcement slot, then wait for the readers (and a previous writer) to leave.
    uint32_t expected = 0;
    if (state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
    Waiting waiting(*this);
    for (unsigned spins = 0; state_.fetch_or(kPending, std::memory_order_relaxed) & kPending; ++spins) pause(spins);
    expected = kPending;
    for (unsigned spins = 0; !state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire,
                                                           std::memory_order_relaxed);
         ++spins) {
      expected = kPending;
      pause(spins);
    }
    waiting.done(true);
  }
  void unlock() noexcept { state_.fetch_and(~kWriter, std::memory_order_release); }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kPending = 1u << 30;
  static constexpr uint32_t kBusy = kWriter | kPending;

  bool try_lock_shared() noexcept {
    if (!(state_.fetch_add(1, std::memory_order_acquire) & kBusy)) return true;
    state_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

  // A wait under `store_wait`. Ending it may stop the thread (a daemon thread at interpreter
  // exit is unwound from inside `end`): the store lock just taken is then given back first.
  class Waiting {
   public:
    explicit Waiting(StoreLock& lock) : lock_(lock), token_(store_wait.begin ? store_wait.begin() : nullptr) {}
    void done(bool exclusive) {
      if (!store_wait.end) return;
      try {
        store_wait.end(token_);
      } catch (...) {
        if (exclusive) lock_.unlock(); else lock_.unlock_shared();
        throw;
      }
    }

   private:
    StoreLock& lock_;
    void* token_;
  };

  static void pause(unsigned spins) noexcept {
    if (spins >= 64) std::this_thread::yield();
  }

  std::atomic<uint32_t> state_{0};
};

}  // namespace tarvo
