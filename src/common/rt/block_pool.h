// Blocks of memory kept per thread by size class, for the runtime's short-lived records (races,
// notify states and their wait records): a block given back is kept for the next request of its
// class on the thread that gave it back, so that steady work on a thread costs no allocation.
//
//   void* block = rt::pool_allocate(sizeof(Record));
//   rt::pool_deallocate(block, sizeof(Record));              // the same size, on any thread
//   auto state = std::allocate_shared<State>(rt::PoolAllocator<State>());
//
// A block may be given back on another thread than the one that took it: it then joins that
// thread's blocks, which no other thread touches, so a block never has two holders. Each thread
// keeps at most kKeptPerClass blocks of each class (any further block goes back to the heap at
// once), and its blocks go back to the heap when the thread ends: a thread that only frees what
// others made holds no more than that. Sizes above the largest class, and alignments above
// max_align_t, go to the heap as they come. Under the address sanitizer a kept block is poisoned,
// so that a use after it was given back is reported as with the heap.
#pragma once

#include <cstddef>
#include <new>

namespace common::rt {

namespace block_pool {
inline constexpr std::size_t kSmallestClass = 64;
inline constexpr std::size_t kLargestClass = 8192;
inline constexpr std::size_t kKeptPerClass = 16;
// The blocks the calling thread keeps now, of every class (for tests of the bound).
std::size_t kept_on_this_thread();
}  // namespace block_pool

void* pool_allocate(std::size_t size);
// `size` is the one asked of pool_allocate for this block.
void pool_deallocate(void* block, std::size_t size) noexcept;

// The pool as an allocator, for std::allocate_shared and containers of the runtime's records.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if constexpr (alignof(T) > alignof(std::max_align_t)) {
      return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    } else {
      return static_cast<T*>(pool_allocate(n * sizeof(T)));
    }
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if constexpr (alignof(T) > alignof(std::max_align_t)) {
      ::operator delete(p, std::align_val_t(alignof(T)));
    } else {
      pool_deallocate(p, n * sizeof(T));
    }
  }
  template <typename U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace common::rt
