// Semaphore: a counting semaphore of asynchronous tasks. A permit is a value that gives itself
// back when it is destroyed, wherever that happens (a job that ends, or one dropped unrun).
//
//   common::rt::Semaphore gate(2);
//   auto permit = co_await gate.acquire();        // waits while both permits are out
//   if (auto p = gate.try_acquire()) run(std::move(*p));
//   gate.available();                             // permits not handed out
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace common::rt {

class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    // Gives the permit back now; the permit is empty afterwards.
    void release();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  std::optional<Permit> try_acquire();
  // Completes with a permit as soon as one is free; waiters are served as permits come back (no
  // order among waiters is promised). An abort through the cancellation slot ends the wait.
  boost::asio::awaitable<Permit> acquire();
  std::size_t available() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace common::rt
