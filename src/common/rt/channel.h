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
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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

namespace channel_detail {

template <typename T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  Notify readable;  // an item was queued, or the last sender left
  Notify writable;  // room was made, or the receiver left

  common::Result<void, SendError<T>> try_push(T& value) {
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return std::unexpected(SendError<T>{SendError<T>::Reason::Closed, std::move(value)});
      if (queue.size() >= capacity) return std::unexpected(SendError<T>{SendError<T>::Reason::Full, std::move(value)});
      queue.push_back(std::move(value));
    }
    readable.notify_waiters();
    return {};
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

template <typename T>
class BoundedSender : public channel_detail::SenderBase<T> {
 public:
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
