// Gives the heap's free memory back to the system once much of it was freed. glibc keeps what a
// program frees for its next allocations and returns by itself only the free memory at the very
// top of a heap; a heap that held a thousand connections stays resident at its largest as long as
// any small block above the freed ones is still in use. Code that lets go of a large share of its
// memory (a table that shrank, the connections that ended) counts the bytes here; once kEnough
// were counted, the facility's own thread trims the heap (malloc_trim), at most once a second, so
// that a busy host does not trim for each connection that ends and no caller waits for a trim.
//
//   common::heap_release::freed(bytes);     // an atomic add; the trim follows on another thread
//
// The count is what callers say they freed, not a measure of the heap: a hint of when a trim is
// worth its cost (it walks the free blocks and gives their whole pages back, which the next
// allocations then fault in again).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace common::heap_release {

inline constexpr std::size_t kEnough = std::size_t{256} << 10;
inline constexpr std::chrono::milliseconds kSpacing{1'000};

// Counts `bytes` as freed into the process's heap.
void freed(std::size_t bytes) noexcept;

// What freed() runs on, with its threshold, spacing and trim as values (tests make their own).
// Its thread starts at the first trim that is due and ends with it.
class Releaser {
 public:
  Releaser(std::size_t enough, std::chrono::nanoseconds spacing, std::function<void()> trim);
  ~Releaser();
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

  // Adds `bytes` to the count; the call that makes the count reach `enough` wakes the thread,
  // which trims at once, or when `spacing` has passed since its last trim. A trim takes the whole
  // count, also the bytes counted while it waited.
  void freed(std::size_t bytes) noexcept;
  // The bytes counted since the last trim began, and the trims so far.
  std::size_t pending() const { return pending_.load(std::memory_order_acquire); }
  std::uint64_t trims() const { return trims_.load(std::memory_order_acquire); }

 private:
  void run();

  const std::size_t enough_;
  const std::chrono::nanoseconds spacing_;
  const std::function<void()> trim_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::uint64_t> trims_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // under mutex_
};

}  // namespace common::heap_release
