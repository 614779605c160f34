#pragma once

#include <mutex>
#include <type_traits>

namespace common::rt {

// A waiting consumer published in its turns record (a `mutex` and an `idle` pointer behind it)
// for the scope of its wait, so that a producer on the consumer's thread may take the
// consumer's turn in place under that lock. The end of the scope (the wait over, or the task
// destroyed while it waits) takes the lock again: it waits out a turn being run in place, and
// the consumer's state is never used after it. A null record publishes nothing.
template <class Turns>
class IdleTurn {
 public:
  using Idle = std::remove_pointer_t<decltype(Turns::idle)>;

  IdleTurn(Turns* turns, Idle* idle) : turns_(turns) {
    if (!turns_) return;
    std::lock_guard lock(turns_->mutex);
    turns_->idle = idle;
  }
  ~IdleTurn() {
    if (!turns_) return;
    std::lock_guard lock(turns_->mutex);
    turns_->idle = nullptr;
  }
  IdleTurn(const IdleTurn&) = delete;
  IdleTurn& operator=(const IdleTurn&) = delete;

 private:
  Turns* turns_;
};

}  // namespace common::rt
