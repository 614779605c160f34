#include "common/heap_release.h"

#include <malloc.h>

#include <utility>

namespace common::heap_release {

Releaser::Releaser(std::size_t enough, std::chrono::nanoseconds spacing, std::function<void()> trim)
    : enough_(enough == 0 ? 1 : enough), spacing_(spacing), trim_(std::move(trim)) {}

Releaser::~Releaser() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void Releaser::freed(std::size_t bytes) noexcept {
  if (bytes == 0) return;
  const std::size_t before = pending_.fetch_add(bytes, std::memory_order_acq_rel);
  if (before >= enough_ || before + bytes < enough_) return;  // only the call that reaches it wakes
  // The lock orders this wake-up after the thread's look at the count: it is not lost.
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      return;  // no thread to be had: the heap stays as it is, the count waits for the next call
    }
  }
  wake_.notify_one();
}

void Releaser::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || pending_.load(std::memory_order_acquire) >= enough_; });
    if (stopping_) return;
    pending_.store(0, std::memory_order_release);
    lock.unlock();
    trim_();
    trims_.fetch_add(1, std::memory_order_acq_rel);
    lock.lock();
    // What is freed meanwhile waits for the end of the spacing, however often it reaches `enough`.
    if (wake_.wait_for(lock, spacing_, [&] { return stopping_; })) return;
  }
}

void freed(std::size_t bytes) noexcept {
  // Never destroyed: the stack's tables may be let go by statics that outlive any of this file.
  static Releaser* const process = new Releaser(kEnough, kSpacing, [] { (void)::malloc_trim(0); });
  process->freed(bytes);
}

}  // namespace common::heap_release
