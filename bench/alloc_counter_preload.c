// Counts the heap allocations and the mutex locks of a process it is preloaded into, for a
// benchmark that measures another program without changing it. Started with
//
//   LD_PRELOAD=.../liballoc_counter_preload.so OSTREVANE_BENCH_ALLOC_COUNTER=/dev/shm/<file>
//
// each call of malloc, calloc, realloc, aligned_alloc, posix_memalign, memalign, valloc and
// pvalloc adds one to a 64-bit counter at the start of that file, each call of
// pthread_mutex_lock (std::mutex's lock among them) to the 64-bit counter after it, and each
// clock_gettime from outside the C library (std::chrono's clocks among them) to the third (24
// bytes, made by the benchmark), which the benchmark reads before and after what it measures. The calls
// go on to glibc's own allocator and mutex. Only the process that was started with the variable counts: the shim
// takes the variable out of its environment, so programs it runs do not add to the count, and a
// child it forks stops counting.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

static _Atomic(uint64_t)* counter;  // [0] allocations, [1] mutex locks, [2] clock reads

static inline void count(void) {
  _Atomic(uint64_t)* c = counter;
  if (c) atomic_fetch_add_explicit(c, 1, memory_order_relaxed);
}

static void stop_in_child(void) { counter = NULL; }

__attribute__((constructor)) static void attach(void) {
  const char* path = getenv("OSTREVANE_BENCH_ALLOC_COUNTER");
  if (!path) return;
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    void* mapped = mmap(NULL, 3 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped != MAP_FAILED) counter = (_Atomic(uint64_t)*)mapped;
  }
  unsetenv("OSTREVANE_BENCH_ALLOC_COUNTER");
  pthread_atfork(NULL, NULL, stop_in_child);
}

void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* pointer, size_t size) {
  count();
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
  count();
  void* p = __libc_memalign(alignment, size);
  if (!p && size) return 12;  // ENOMEM
  *out = p;
  return 0;
}

void* valloc(size_t size) {
  count();
  return __libc_valloc(size);
}

void* pvalloc(size_t size) {
  count();
  return __libc_pvalloc(size);
}

// The next definition of `name` (glibc's own), found once and kept in `slot`: the first call
// may come before this library's constructor.
static void* next_symbol(_Atomic(void*)* slot, const char* name) {
  void* found = atomic_load_explicit(slot, memory_order_relaxed);
  if (!found) {
    found = dlsym(RTLD_NEXT, name);
    atomic_store_explicit(slot, found, memory_order_relaxed);
  }
  return found;
}

static inline void count_into(int index) {
  _Atomic(uint64_t)* c = counter;
  if (c) atomic_fetch_add_explicit(c + index, 1, memory_order_relaxed);
}

typedef int (*mutex_lock_fn)(pthread_mutex_t*);
static _Atomic(void*) real_mutex_lock;

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  mutex_lock_fn real = (mutex_lock_fn)next_symbol(&real_mutex_lock, "pthread_mutex_lock");
  count_into(1);
  return real(mutex);
}

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
static _Atomic(void*) real_clock_gettime;

int clock_gettime(clockid_t clock, struct timespec* at) {
  clock_gettime_fn real = (clock_gettime_fn)next_symbol(&real_clock_gettime, "clock_gettime");
  count_into(2);
  return real(clock, at);
}
