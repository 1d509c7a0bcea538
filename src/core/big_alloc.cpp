#include "core/big_alloc.hpp"

#include <sys/mman.h>

#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tarvo::big_blocks {

namespace {

// A few recently released blocks, kept mapped for the next allocation of the same size: a run
// that follows another then writes into memory it already owns instead of faulting in fresh,
// zeroed pages. Bounded in count and bytes, so what it holds stays small beside what it saves.
constexpr size_t kMaxBlocks = 8;
constexpr size_t kMaxBytes = size_t{256} << 20;
// The largest block kept: the result block of a run over many columns (500 symbols of 20,000 bars
// is 80 MB) is worth keeping, since faulting it in fresh costs a third of a fast run.
constexpr size_t kMaxBlock = kMaxBytes / 2;

struct Cache {
  std::mutex lock;
  std::vector<std::pair<void*, size_t>> blocks;
  size_t bytes = 0;
};

thread_local bool growing = false;

Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: blocks may be released during shutdown
  return *c;
}

}  // namespace

void* map(size_t bytes) {
  {
    Cache& c = cache();
    std::lock_guard guard(c.lock);
    for (size_t i = c.blocks.size(); i-- > 0;) {
      if (c.blocks[i].second == bytes) {
        void* p = c.blocks[i].first;
        c.blocks.erase(c.blocks.begin() + static_cast<std::ptrdiff_t>(i));
        c.bytes -= bytes;
        return p;
      }
    }
  }
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // A growing column fills its spare room later, if ever: huge pages would make its untouched tail
  // resident 2 MiB at a time.
  if (!growing) madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

Growing::Growing() : was_(growing) { growing = true; }
Growing::~Growing() { growing = was_; }

void unmap(void* p, size_t bytes) noexcept {
  Cache& c = cache();
  if (!growing) {
    std::lock_guard guard(c.lock);
    if (bytes <= kMaxBlock) {
      while (!c.blocks.empty() && (c.blocks.size() >= kMaxBlocks || c.bytes + bytes > kMaxBytes)) {
        munmap(c.blocks.front().first, c.blocks.front().second);
        c.bytes -= c.blocks.front().second;
        c.blocks.erase(c.blocks.begin());
      }
      c.blocks.emplace_back(p, bytes);
      c.bytes += bytes;
      return;
    }
  }
  munmap(p, bytes);
}

}  // namespace tarvo::big_blocks
