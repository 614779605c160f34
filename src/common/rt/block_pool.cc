#include "common/rt/block_pool.h"

#include <array>
#include <bit>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define OSTREVANE_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define OSTREVANE_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define OSTREVANE_POOL_POISON(p, n) ((void)(p), (void)(n))
#define OSTREVANE_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace common::rt {

namespace block_pool {
namespace {

constexpr std::size_t kClasses = std::countr_zero(kLargestClass) - std::countr_zero(kSmallestClass) + 1;

// Trivially destructible, so that a block given back while the thread's objects go down still
// finds it (then closed: the block goes back to the heap at once).
struct Blocks {
  std::array<std::array<void*, kKeptPerClass>, kClasses> kept;
  std::array<std::size_t, kClasses> count;
  bool closed;
};
thread_local Blocks t_blocks{};

struct Reaper {
  ~Reaper() {
    t_blocks.closed = true;
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (t_blocks.count[c] > 0) {
        void* block = t_blocks.kept[c][--t_blocks.count[c]];
        OSTREVANE_POOL_UNPOISON(block, kSmallestClass << c);
        ::operator delete(block);
      }
    }
  }
};
thread_local Reaper t_reaper;

std::size_t class_of(std::size_t size) {
  if (size <= kSmallestClass) return 0;
  if (size > kLargestClass) return kClasses;
  return static_cast<std::size_t>(std::bit_width(size - 1)) - std::countr_zero(kSmallestClass);
}

}  // namespace

std::size_t kept_on_this_thread() {
  std::size_t n = 0;
  for (std::size_t c = 0; c < kClasses; ++c) n += t_blocks.count[c];
  return n;
}

}  // namespace block_pool

void* pool_allocate(std::size_t size) {
  using namespace block_pool;
  const std::size_t c = class_of(size);
  if (c == kClasses) return ::operator new(size);
  (void)&t_reaper;  // made on the thread's first block, so the kept blocks go with the thread
  auto& blocks = t_blocks;
  if (blocks.count[c] > 0) {
    void* block = blocks.kept[c][--blocks.count[c]];
    OSTREVANE_POOL_UNPOISON(block, kSmallestClass << c);
    return block;
  }
  return ::operator new(kSmallestClass << c);
}

void pool_deallocate(void* block, std::size_t size) noexcept {
  using namespace block_pool;
  if (block == nullptr) return;
  const std::size_t c = class_of(size);
  auto& blocks = t_blocks;
  if (c < kClasses && !blocks.closed && blocks.count[c] < kKeptPerClass) {
    (void)&t_reaper;  // a thread that only gives back blocks others took frees them as it ends too
    OSTREVANE_POOL_POISON(block, kSmallestClass << c);
    blocks.kept[c][blocks.count[c]++] = block;
    return;
  }
  ::operator delete(block);
}

}  // namespace common::rt
