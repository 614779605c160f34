// OnceCell: a value set at most once, on first use, safe when several threads arrive at the
// same moment: the first runs the initialisation, the others wait for it and then read the
// value; later reads take no lock. An initialisation that throws leaves the cell empty.
//
//   common::OnceCell<std::shared_ptr<Semaphore>> permits;
//   auto& gate = permits.get_or_init([] { return std::make_shared<Semaphore>(4); });
//   if (const auto* p = permits.get()) ...       // null until set
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace common {

template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  template <typename F>
  const T& get_or_init(F&& init) {
    if (ready_.load(std::memory_order_acquire)) return *value_;
    std::lock_guard lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(std::invoke(std::forward<F>(init)));
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  // Sets the value when the cell is empty; false (and `value` dropped) when it was set already.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace common
