// Multi-producer channels: bounded (send waits for room, try_send refuses when full) and
// unbounded (send never waits). Senders are copied freely; when the last sender is gone the
// receiver drains what is queued and then receives nullopt. When the receiver is gone (or closed),
// sends fail and hand their value back; a send waiting for room then fails too. A handle that is
// assigned over lets go of its old channel at once, as its destruction would; a moved-from handle
// holds no channel and may only be destroyed or assigned to.
//
//   auto [tx, rx] = rt::bounded_channel<Event>(1);
//   if (auto sent = tx.try_send(ev); !sent && sent.error().full()) { /* one message pending */ }
//   while (auto ev = co_await rx.receive()) handle(*ev);
//
//   auto [utx, urx] = rt::unbounded_channel<Job>();
//   utx.send(job);   // never waits
//
// A bounded sender can also take a slot first and fill it later (a permit): the slot is counted
// as used from the reservation on, so a permit's send never waits and never finds the channel
// full. A permit keeps the channel open as a sender does; dropped unused, it gives its slot back.
//
//   auto permit = co_await tx.reserve();        // waits for room; fails once the receiver is gone
//   if (permit) std::move(*permit).send(build_packet());
//   auto slot = tx.try_reserve();               // ReserveError::Full without waiting
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/notify.h"

namespace common::rt {

// Why a send did not take the value; the value comes back with it.
template <typename T>
struct SendError {
  enum class Reason { Full, Closed };
  Reason reason;
  T value;
  bool full() const { return reason == Reason::Full; }
  bool closed() const { return reason == Reason::Closed; }
};

// Why no slot was reserved.
enum class ReserveError { Full, Closed };

namespace channel_detail {

// A first-in first-out queue on one growing ring of slots: once it has held its largest count,
// pushing and popping allocate nothing (a std::deque allocates a block every few dozen items).
template <typename T>
class RingQueue {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  T& front() { return *slots_[head_]; }
  void push_back(T value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 4 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

template <typename T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  RingQueue<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;  // permits count as senders
  std::size_t reserved = 0;  // slots held by permits
  bool receiver_alive = true;
  Notify readable;  // an item was queued, or the last sender left
  Notify writable;  // room was made, or the receiver left

  common::Result<void, SendError<T>> try_push(T& value) {
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return std::unexpected(SendError<T>{SendError<T>::Reason::Closed, std::move(value)});
      if (queue.size() + reserved >= capacity) return std::unexpected(SendError<T>{SendError<T>::Reason::Full, std::move(value)});
      queue.push_back(std::move(value));
    }
    readable.notify_waiters();
    return {};
  }

  common::Result<void, ReserveError> try_take_slot() {
    std::lock_guard lock(mutex);
    if (!receiver_alive) return std::unexpected(ReserveError::Closed);
    if (queue.size() + reserved >= capacity) return std::unexpected(ReserveError::Full);
    ++reserved;
    ++senders;
    return {};
  }

  // Ends a permit: its slot is filled with `value` (when given and the receiver is still there)
  // or given back, and its place as a sender is given up.
  common::Result<void, SendError<T>> settle_slot(std::optional<T> value) {
    bool pushed = false;
    bool last;
    common::Result<void, SendError<T>> result;
    {
      std::lock_guard lock(mutex);
      --reserved;
      last = --senders == 0;
      if (value) {
        if (receiver_alive) {
          queue.push_back(std::move(*value));
          pushed = true;
        } else {
          result = std::unexpected(SendError<T>{SendError<T>::Reason::Closed, std::move(*value)});
        }
      }
    }
    if (pushed || last) readable.notify_waiters();
    if (!pushed) writable.notify_waiters();
    return result;
  }
};

template <typename T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  SenderBase(SenderBase&& other) noexcept = default;
  SenderBase& operator=(const SenderBase& other) {
    SenderBase copy(other);
    std::swap(state_, copy.state_);  // `copy` takes the old channel away and releases it
    return *this;
  }
  SenderBase& operator=(SenderBase&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  // Queues the value when there is room; never waits.
  common::Result<void, SendError<T>> try_send(T value) { return state_->try_push(value); }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 protected:
  explicit SenderBase(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
  // Gives up this sender's place; the last one to go wakes the receiver.
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_waiters();
    state_.reset();
  }
  std::shared_ptr<State<T>> state_;
};

}  // namespace channel_detail

template <typename T>
class BoundedSender;
template <typename T>
class UnboundedSender;
template <typename T>
class Receiver;
template <typename T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity);
template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel();

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  // The channel held before is closed, as if this receiver had been destroyed.
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item; nullopt once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    for (;;) {
      auto waiter = state->readable.waiter();
      if (auto item = take(*state)) co_return std::move(*item);
      {
        std::lock_guard lock(state->mutex);
        if (state->senders == 0 && state->queue.empty()) co_return std::nullopt;
      }
      co_await waiter.wait();
    }
  }
  std::optional<T> try_receive() { return take(*state_); }
  // Every sender (and permit) is gone and nothing is queued: no item will ever come.
  bool is_finished() const { return drained(); }
  // Registers a wait for the next item (or the last sender's end) before a try_receive.
  Notify::Waiter item_waiter() { return state_->readable.waiter(); }
  // Completes once an item is queued or every sender is gone, taking nothing: a wait that loses a
  // select loses no item. An abort through the cancellation slot ends it with operation_aborted.
  boost::asio::awaitable<void> ready() {
    auto state = state_;
    auto waiter = state->readable.waiter();
    {
      std::lock_guard lock(state->mutex);
      if (!state->queue.empty() || state->senders == 0) co_return;
    }
    co_await waiter.wait();
  }
  // An item is queued or every sender is gone: ready() would complete at once.
  bool is_ready() const {
    std::lock_guard lock(state_->mutex);
    return !state_->queue.empty() || state_->senders == 0;
  }
  // Every sender is gone and nothing is queued: receive() would give nullopt.
  bool drained() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }
  // Refuses further sends; queued items can still be received.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return;
      state_->receiver_alive = false;
    }
    state_->writable.notify_waiters();
  }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t);
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  static std::optional<T> take(channel_detail::State<T>& state) {
    std::optional<T> item;
    {
      std::lock_guard lock(state.mutex);
      if (state.queue.empty()) return std::nullopt;
      item.emplace(std::move(state.queue.front()));
      state.queue.pop_front();
    }
    state.writable.notify_waiters();
    return item;
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

// One reserved slot of a bounded channel (see the header comment).
template <typename T>
class Permit {
 public:
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Places `value` in the reserved slot and wakes the receiver; never waits. Fails (with the
  // value) only when the receiver has gone since the reservation.
  common::Result<void, SendError<T>> send(T value) && {
    auto state = std::move(state_);
    return state->settle_slot(std::move(value));
  }

 private:
  template <typename U>
  friend class BoundedSender;
  explicit Permit(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  void release() {
    if (auto state = std::move(state_)) (void)state->settle_slot(std::nullopt);
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class BoundedSender : public channel_detail::SenderBase<T> {
 public:
  // A slot when one is free, without waiting.
  common::Result<Permit<T>, ReserveError> try_reserve() {
    if (auto taken = this->state_->try_take_slot(); !taken) return std::unexpected(taken.error());
    return Permit<T>(this->state_);
  }
  // Waits for a free slot; fails once the receiver is gone.
  boost::asio::awaitable<common::Result<Permit<T>, ReserveError>> reserve() {
    auto state = this->state_;
    for (;;) {
      auto waiter = state->writable.waiter();
      auto taken = state->try_take_slot();
      if (taken) co_return Permit<T>(state);
      if (taken.error() == ReserveError::Closed) co_return std::unexpected(ReserveError::Closed);
      co_await waiter.wait();
    }
  }
  // Registers a wait for room (or the receiver's end) before a try_reserve, so that a slot freed
  // in between is not missed: the poll form of reserve().
  Notify::Waiter room_waiter() { return this->state_->writable.waiter(); }

  // Waits for room; fails (with the value) once the receiver is gone.
  boost::asio::awaitable<common::Result<void, SendError<T>>> send(T value) {
    auto state = this->state_;
    for (;;) {
      auto waiter = state->writable.waiter();
      auto pushed = state->try_push(value);
      if (pushed || pushed.error().closed()) co_return pushed;
      value = std::move(pushed.error().value);
      co_await waiter.wait();
    }
  }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t);
  using channel_detail::SenderBase<T>::SenderBase;
};

template <typename T>
class UnboundedSender : public channel_detail::SenderBase<T> {
 public:
  // Queues the value; fails (with the value) only once the receiver is gone.
  common::Result<void, SendError<T>> send(T value) { return this->try_send(std::move(value)); }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  using channel_detail::SenderBase<T>::SenderBase;
};

// A channel holding at most `capacity` items (at least 1).
template <typename T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<channel_detail::State<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace common::rt
