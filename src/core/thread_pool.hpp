#pragma once
// One pool of native threads for the whole process, made on first use and reused. A parallel run
// hands out indices from a shared counter; the calling thread takes its share too, so a run
// always finishes even when no helper is free (or the pool is gone, after shutdown or in a forked
// child). Results therefore never depend on the thread count, only on each task.
#include <cstddef>
#include <functional>

namespace tarvo {

// The cores the machine reports (at least 1): what `threads=None` means.
size_t hardware_threads();

// Runs task(i) for every i in [0, count) on up to `threads` threads, the caller included, and
// returns when all have finished. With threads <= 1 or count <= 1 the caller runs them all itself
// and the pool is not touched. The first exception a task throws is rethrown here once every
// task has ended (tasks not started yet are skipped).
void parallel_for(size_t count, size_t threads, const std::function<void(size_t)>& task);

// Stops and joins every helper thread; later runs go on the calling thread alone. Called when the
// interpreter shuts down, so that no thread of ours outlives it.
void shutdown_thread_pool();

// Helper threads alive now (for tests).
size_t thread_pool_size();

}  // namespace tarvo
