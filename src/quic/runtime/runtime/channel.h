// An unbounded multi-producer channel whose receiver is polled with a waker, as the endpoint and
// the connection drivers take their messages: a take that finds the channel empty registers the
// task's waker, and the next send (or the last sender's departure) wakes it.
//
//   auto [tx, rx] = quic::runtime::runtime::unbounded_channel<Message>();
//   tx.send(message);                          // never waits; false once the receiver closed
//   std::optional<Message> message;
//   switch (rx.poll_recv(waker, message)) {   // Pending: the waker is registered
//     case Received::Message: handle(std::move(*message)); break;
//     case Received::Closed: ...              // every sender is gone and nothing is queued
//   }
//
// Senders are copied freely. Closing the receiver (or dropping it) refuses later sends and drops
// what is still queued. Messages queue in a vector that the receiver swaps for its own drained
// one when it has taken everything it holds, so in steady state neither end allocates.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quic/runtime/runtime/poll.h"

namespace quic::runtime::runtime {

enum class Received : std::uint8_t { Message, Pending, Closed };

namespace channel_detail {

template <typename T>
struct State {
  std::mutex mutex;
  std::vector<T> queue;
  std::size_t senders = 1;
  bool open = true;  // the receiver takes messages
  std::optional<Waker> waker;

  std::optional<Waker> take_waker() {
    std::optional<Waker> w = std::move(waker);
    waker.reset();
    return w;
  }
};

}  // namespace channel_detail

template <typename T>
class UnboundedSender;
template <typename T>
class UnboundedReceiver;
template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel();

template <typename T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(const UnboundedSender& other) {
    UnboundedSender copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  UnboundedSender& operator=(UnboundedSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedSender() { release(); }

  // Queues the message and wakes the receiver; false (the message dropped) once it is closed.
  bool send(T message) {
    std::optional<Waker> waker;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->open) return false;
      state_->queue.push_back(std::move(message));
      waker = state_->take_waker();
    }
    if (waker) waker->wake();
    return true;
  }
  // Queues the message and leaves the receiver's waker registered, for a sender that has the
  // receiver look at once itself; false (the message dropped) once it is closed.
  bool send_without_wake(T message) {
    std::lock_guard lock(state_->mutex);
    if (!state_->open) return false;
    state_->queue.push_back(std::move(message));
    return true;
  }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    std::optional<Waker> waker;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) waker = state_->take_waker();
    }
    if (waker) waker->wake();
    state_.reset();
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&& other) noexcept
      : state_(std::move(other.state_)), taken_(std::move(other.taken_)), next_(std::exchange(other.next_, 0)) {}
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
      taken_ = std::move(other.taken_);
      next_ = std::exchange(other.next_, 0);
    }
    return *this;
  }
  ~UnboundedReceiver() { close(); }

  // The next message, put into `message`; Closed when every sender is gone and nothing is
  // queued, or the receiver was closed; Pending with the waker registered while it is empty.
  Received poll_recv(const Waker& waker, std::optional<T>& message) {
    if (!state_) return Received::Closed;
    if (next_ == taken_.size()) {
      taken_.clear();
      next_ = 0;
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) {
        if (!state_->open || state_->senders == 0) return Received::Closed;
        state_->waker = waker;
        return Received::Pending;
      }
      taken_.swap(state_->queue);
    }
    message.emplace(std::move(taken_[next_++]));
    return Received::Message;
  }

  // Refuses later sends and drops the queued messages (outside the channel's lock).
  void close() {
    if (!state_) return;
    std::vector<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->open = false;
      dropped.swap(state_->queue);
      state_->waker.reset();
    }
    taken_.clear();
    next_ = 0;
  }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<channel_detail::State<T>> state_;
  std::vector<T> taken_;  // taken from the queue at once, handed out from `next_`
  std::size_t next_ = 0;
};

template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace quic::runtime::runtime
