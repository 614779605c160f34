// One-shot channel: one value from one sender to one receiver; the receiver learns when the
// sender was dropped without sending, the sender when the receiver is gone. A handle that is
// assigned over lets go of its old channel at once, as its destruction would.
//
//   auto [tx, rx] = rt::oneshot::channel<int>();
//   std::thread([tx = std::move(tx)]() mutable { tx.send(42); }).detach();
//   common::Result<int, rt::oneshot::Dropped> v = co_await rx.receive();
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/notify.h"

namespace common::rt::oneshot {

// The sender went without sending.
struct Dropped {
  static constexpr std::string_view text = "the sender was dropped without sending a value";
};

namespace detail {
template <typename T>
struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  Notify notify;
};
}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel();

template <typename T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Hands the value over. When the receiver is gone the value comes back.
  common::Result<void, T> send(T value) {
    auto state = std::move(state_);
    if (!state) return std::unexpected(std::move(value));
    {
      std::lock_guard lock(state->mutex);
      state->sender_alive = false;
      if (!state->receiver_alive) return std::unexpected(std::move(value));
      state->value.emplace(std::move(value));
    }
    state->notify.notify_waiters();
    return {};
  }
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->notify.notify_waiters();
    state_.reset();
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  // The channel held before is given up, as if this receiver had been destroyed.
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The value, or Dropped when the sender went without sending. Call at most once.
  boost::asio::awaitable<common::Result<T, Dropped>> receive() {
    auto state = state_;
    for (;;) {
      auto waiter = state->notify.waiter();
      {
        std::lock_guard lock(state->mutex);
        if (state->value) {
          T v = std::move(*state->value);
          state->value.reset();
          co_return v;
        }
        if (!state->sender_alive) co_return std::unexpected(Dropped{});
      }
      co_await waiter.wait();
    }
  }
  // Waits until a value has arrived or the sender is gone, and takes nothing: the wait a race
  // may lose without dropping a value (try_receive takes it afterwards).
  boost::asio::awaitable<void> ready() {
    auto state = state_;
    for (;;) {
      auto waiter = state->notify.waiter();
      {
        std::lock_guard lock(state->mutex);
        if (state->value || !state->sender_alive) co_return;
      }
      co_await waiter.wait();
    }
  }
  // A value has arrived or the sender is gone: ready() would complete at once.
  bool is_ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value() || !state_->sender_alive;
  }
  // Registers a wait for the value (or the sender's end) before an is_ready().
  Notify::Waiter ready_waiter() { return state_->notify.waiter(); }
  // Without waiting: the value, Dropped, or nullopt while the sender may still send.
  std::optional<common::Result<T, Dropped>> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return common::Result<T, Dropped>(std::move(v));
    }
    // Built in place: a copied empty Dropped temporary is read as uninitialised by the optimiser.
    if (!state_->sender_alive) return std::optional<common::Result<T, Dropped>>(std::in_place, std::unexpect);
    return std::nullopt;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }
    state_.reset();
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace common::rt::oneshot
