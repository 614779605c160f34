// The global operator new and delete, through malloc and free, counting each allocation. The
// delete forms are replaced as well, so that a sanitizer sees every block freed as it was made.
// Where the address sanitizer is present, a thread's second tally counts every allocation of the
// thread through the sanitizer's allocation hook: also the C libraries' mallocs (the TLS
// library's) and the aligned allocations of Asio's coroutine frames and handlers, which bypass
// operator new.
#include "support/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The address sanitizer's allocation hooks; absent (null) in a build without it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace {

std::atomic<std::uint64_t> g_allocations{0};
thread_local std::atomic<std::uint64_t>* t_tally = nullptr;
thread_local std::atomic<std::uint64_t>* t_every = nullptr;

void on_malloc(const volatile void*, std::size_t) {
  if (t_every) t_every->fetch_add(1, std::memory_order_relaxed);
}
void on_free(const volatile void*) {}

const bool g_malloc_hooked = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                             __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;

void* allocate(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_tally) t_tally->fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace support {

std::uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }

void count_thread_into(std::atomic<std::uint64_t>* tally, std::atomic<std::uint64_t>* every) {
  t_tally = tally;
  t_every = every;
}

bool counts_every_allocation() { return g_malloc_hooked; }

}  // namespace support

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
