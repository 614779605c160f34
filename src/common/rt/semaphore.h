// Semaphore: a counting semaphore of asynchronous tasks. A permit is a value that gives itself
// back when it is destroyed, wherever that happens (a job that ends, or one dropped unrun).
// Waiters are served in the order they began to wait, and a permit given back goes to the oldest
// waiter before anybody else can take it. A closed semaphore hands out no permit any more.
// A waiter may ask for several permits at once (a writer of RwLock takes them all); it is served
// when that many are free, and nobody queued behind it goes first.
//
//   common::rt::Semaphore gate(2);
//   auto permit = co_await gate.acquire();        // waits while both permits are out
//   if (!permit) return;                          // Closed: the semaphore was closed
//   if (auto p = gate.try_acquire()) run(std::move(*p));
//   gate.close();                                 // every waiter and later acquire: Closed
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"

namespace common::rt {

class Semaphore {
  struct State;

 public:
  struct Closed {
    std::string_view text() const { return "semaphore closed"; }
  };

  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)), count_(other.count_) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    // Gives the permit back now; the permit is empty afterwards.
    void release();
    // The permits it holds (0 once given back).
    std::size_t count() const { return state_ ? count_ : 0; }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<State> state, std::size_t count) : state_(std::move(state)), count_(count) {}
    std::shared_ptr<State> state_;
    std::size_t count_ = 1;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A free permit, unless tasks are waiting (they come first) or the semaphore is closed.
  std::optional<Permit> try_acquire() { return try_acquire_many(1); }
  // `count` permits at once (at least 1), on the same terms.
  std::optional<Permit> try_acquire_many(std::size_t count);
  // Completes with a permit once it is this waiter's turn, or with Closed. An abort through the
  // cancellation slot ends the wait without taking a permit.
  boost::asio::awaitable<common::Result<Permit, Closed>> acquire() { return acquire_many(1); }
  // `count` permits at once (at least 1; more than the semaphore was made with never come).
  boost::asio::awaitable<common::Result<Permit, Closed>> acquire_many(std::size_t count);
  // Ends every wait with Closed; permits already out stay valid and may be given back.
  void close();
  bool closed() const;
  std::size_t available() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace common::rt
