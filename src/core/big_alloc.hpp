#pragma once
// Storage for long columns (store columns, series histories, run results): blocks of 2 MiB and
// more come straight from the system, marked for transparent huge pages, so that filling them
// costs a handful of page faults instead of one per 4 KiB, and a few released blocks are kept for
// reuse. Smaller blocks use the ordinary allocator.
//
// Elements that `resize` or the size constructor add are default-initialised: numbers are left
// as they are, not zeroed, since every such column is written in full right after (a run writes
// its results chunk by chunk into the space it added). Give a value to fill with when one is
// meant: BigVector<double>(n, 0.0).
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tarvo {

namespace big_blocks {
// Whole mappings of `bytes` (a multiple of the page size), marked for huge pages; see big_alloc.cpp.
void* map(size_t bytes);
void unmap(void* p, size_t bytes) noexcept;

// While one lives on a thread, blocks released there go back to the system instead of into the
// cache (a column that grows never asks for its old, smaller block again, so keeping it would only
// hold resident memory), and blocks mapped there stay on ordinary pages.
class Growing {
 public:
  Growing();
  ~Growing();
  Growing(const Growing&) = delete;
  Growing& operator=(const Growing&) = delete;

 private:
  bool was_;
};
}  // namespace big_blocks

template <class T>
struct BigAllocator {
  using value_type = T;
  static constexpr size_t kHuge = size_t{2} << 20;
  static constexpr size_t kPage = 4096;

  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}

  // Whole pages only: rounding up to huge pages would add up to 2 MiB of resident memory per column.
  static size_t mapped_size(size_t n) { return (n * sizeof(T) + kPage - 1) / kPage * kPage; }

  T* allocate(size_t n) {
    if (n * sizeof(T) < kHuge) return std::allocator<T>().allocate(n);
    return static_cast<T*>(big_blocks::map(mapped_size(n)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kHuge) return std::allocator<T>().deallocate(p, n);
    big_blocks::unmap(p, mapped_size(n));
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {  // see above: no zeroing of numbers
    if constexpr (sizeof...(A) == 0) ::new (static_cast<void*>(p)) U;
    else ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <class U>
  bool operator==(const BigAllocator<U>&) const noexcept { return true; }
};

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

// Room for `extra` more elements without giving up geometric growth across many small runs.
template <class Vector>
void reserve_more(Vector& v, size_t extra) {
  if (v.capacity() - v.size() < extra) v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
}

}  // namespace tarvo
