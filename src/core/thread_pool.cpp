#include "core/thread_pool.hpp"

#include "core/forced_unwind.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cxxabi.h>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

// More helpers than this serve no machine this library runs on and would only cost memory.
constexpr size_t kMaxHelpers = 255;

struct Job {
  const std::function<void(size_t)>* task;
  size_t count;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex m;
  std::condition_variable finished;
  size_t done = 0;  // tasks ended (run, thrown or skipped), under m
  std::exception_ptr error;

  // Takes indices until none is left. Every index taken is counted as done exactly once.
  TARVO_PASSES_FORCED_UNWIND void work() {
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      std::exception_ptr caught;
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          checked_call([&] { (*task)(i); });
        } catch (abi::__forced_unwind&) {
          throw;  // a thread being cancelled must unwind, never be swallowed
        } catch (...) {
          caught = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
      }
      std::lock_guard lock(m);
      if (caught && !error) error = caught;
      if (++done == count) finished.notify_all();
    }
  }
};

class Pool {
 public:
  ~Pool() { stop(); }

  // Queues the job for up to `helpers` threads, starting threads as needed.
  void offer(const std::shared_ptr<Job>& job, size_t helpers) {
    std::lock_guard lock(m_);
    if (stopped_) return;
    helpers = std::min(helpers, kMaxHelpers);
    while (workers_.size() < helpers) workers_.emplace_back([this] { loop(); });
    for (size_t k = 0; k < helpers; ++k) queue_.push_back(job);
    wake_.notify_all();
  }

  void stop() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(m_);
      stopped_ = true;
      queue_.clear();
      workers.swap(workers_);
      wake_.notify_all();
    }
    for (std::thread& t : workers) t.join();
  }

  size_t size() {
    std::lock_guard lock(m_);
    return workers_.size();
  }

 private:
  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(m_);
        wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->work();  // a job already finished hands out no index: this returns at once
    }
  }

  std::mutex m_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// The pool and the lock that guards making or stopping it. Both are heap objects that a forked
// child abandons (its copies of the parent's threads do not exist, and the lock may have been held
// by one of them); the parent's own are joined by shutdown or at exit.
std::mutex* pool_lock = new std::mutex;
Pool* pool = nullptr;
bool pool_closed = false;

void forget_pool_in_child() {
  pool_lock = new std::mutex;
  pool = nullptr;
}

struct ExitJoin {
  ExitJoin() { pthread_atfork(nullptr, nullptr, &forget_pool_in_child); }
  ~ExitJoin() { shutdown_thread_pool(); }
} exit_join;

Pool* the_pool() {
  std::lock_guard lock(*pool_lock);
  if (!pool && !pool_closed) pool = new Pool;
  return pool;
}

}  // namespace

size_t hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void parallel_for(size_t count, size_t threads, const std::function<void(size_t)>& task) {
  const size_t helpers = std::min(threads, count) > 1 ? std::min(threads, count) - 1 : 0;
  Pool* p = helpers ? the_pool() : nullptr;
  if (!p) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->count = count;
  p->offer(job, helpers);
  job->work();
  std::unique_lock lock(job->m);
  job->finished.wait(lock, [&] { return job->done == count; });
  if (job->error) std::rethrow_exception(job->error);
}

void shutdown_thread_pool() {
  Pool* p;
  {
    std::lock_guard lock(*pool_lock);
    p = pool;
    pool = nullptr;
    pool_closed = true;
  }
  if (p) {
    p->stop();
    delete p;
  }
}

size_t thread_pool_size() {
  std::lock_guard lock(*pool_lock);
  return pool ? pool->size() : 0;
}

}  // namespace tarvo
