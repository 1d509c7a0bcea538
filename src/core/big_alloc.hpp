#pragma once
// An allocator for the long arrays of whole runs (series histories, result columns): blocks of
// 4 MiB and more are aligned to 2 MiB and offered to the kernel for transparent huge pages, so a
// run over a million bars takes a few page faults instead of thousands. Smaller blocks are plain
// operator new. Contents and results are unaffected.
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace tarvo {

inline constexpr size_t kHugePage = size_t{2} << 20;
inline constexpr size_t kBigBlock = size_t{4} << 20;

inline void* big_allocate(size_t bytes) {
  if (bytes < kBigBlock) return ::operator new(bytes);
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (!p) throw std::bad_alloc();
  ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: refused or unsupported changes nothing
  return p;
}

inline void big_deallocate(void* p, size_t bytes) noexcept {
  if (bytes < kBigBlock) ::operator delete(p);
  else std::free(p);
}

template <class T>
struct BigAlloc {
  using value_type = T;
  BigAlloc() = default;
  template <class U>
  BigAlloc(const BigAlloc<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(big_allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { big_deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BigAlloc<U>&) const noexcept { return true; }
};

template <class T>
using BigVector = std::vector<T, BigAlloc<T>>;

}  // namespace tarvo
