// first_of: waits for the first of several waits whose ending takes or changes nothing (a Notify
// wait, a token, a timer, a link's end), and gives its index; its exception, if it threw, is
// thrown again.
//
//   auto waits = std::array{revoked.cancelled(), changed.wait(), clock->sleep_until(deadline)};
//   auto first = rt::first_of(std::move(waits));
//   std::size_t which = co_await std::move(first);
//
// The waits start in their order, each at once, on the caller's strand (a new one when the caller
// runs on none). One that ends without waiting ends the whole wait there: the later ones are never
// started. Once one has ended, the others are aborted with a dropping abort (see
// deadline_detail::abort_drops): a wait of this runtime lets go of its task unresumed, so no abort
// unwinds through its frames, and the call returns once every started wait has ended. An abort of
// the caller reaches every wait still running.
//
// Include only in files that use it: it pulls in Asio's co_spawn.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/rt/deadline.h"

namespace common::rt {

namespace first_of_detail {

template <std::size_t N, typename Handler>
class FirstOp : public std::enable_shared_from_this<FirstOp<N, Handler>> {
 public:
  FirstOp(Handler handler, boost::asio::any_io_executor strand)
      : handler_(std::move(handler)), strand_(std::move(strand)) {}

  boost::asio::cancellation_slot slot(std::size_t i) { return signals_[i].slot(); }
  bool* body_ended(std::size_t i) { return &body_ended_[i]; }
  bool body_ended_now(std::size_t i) const { return body_ended_[i]; }
  void started(std::size_t i) {
    started_[i] = true;
    ++running_;
  }
  // Every wait that is going to start has started.
  void all_started() { all_started_ = true; }

  void arm_ended(std::size_t i, std::exception_ptr failed, bool unfinished) {
    ended_[i] = true;
    --running_;
    if (!decided_) {
      decided_ = true;
      first_ = i;
      failed_ = std::move(failed);
      unfinished_ = unfinished;
      // A wait that ended unfinished asks nothing of the others: its context is going down, or an
      // abort already reached them all.
      if (!unfinished) {
        deadline_detail::DroppingAbort drops(true);
        for (std::size_t j = 0; j < N; ++j)
          if (started_[j] && !ended_[j]) signals_[j].emit(boost::asio::cancellation_type::terminal);
      }
    }
    if (running_ != 0 || !all_started_ || finishing_) return;
    finishing_ = true;
    if (unfinished) {
      // Called from the destruction of the wait's frames: the caller resumes from the executor.
      boost::asio::post(strand_, [self = this->shared_from_this()] { self->complete(); });
    } else {
      complete();
    }
  }

  void abort(boost::asio::cancellation_type type) {
    if (finishing_) return;
    for (std::size_t j = 0; j < N; ++j)
      if (started_[j] && !ended_[j]) signals_[j].emit(type);
  }

 private:
  void complete() {
    Handler handler(std::move(handler_));
    // The first wait ended unfinished: the caller's frames go too, unresumed.
    if (unfinished_) return;
    auto executor = boost::asio::get_associated_executor(handler, strand_);
    boost::asio::dispatch(executor, [handler = std::move(handler), failed = failed_, first = first_]() mutable {
      std::move(handler)(failed, first);
    });
  }

  Handler handler_;
  boost::asio::any_io_executor strand_;
  std::array<boost::asio::cancellation_signal, N> signals_;
  std::array<bool, N> started_{};
  std::array<bool, N> ended_{};
  std::array<bool, N> body_ended_{};
  std::size_t running_ = 0;
  bool all_started_ = false;
  bool decided_ = false;
  bool finishing_ = false;
  std::size_t first_ = 0;
  bool unfinished_ = false;
  std::exception_ptr failed_;
};

// The completion of one wait's co_spawn; destroyed uninvoked, it reports the wait unfinished.
template <typename Op>
class WaitDone {
 public:
  WaitDone(std::shared_ptr<Op> op, std::size_t i) : op_(std::move(op)), i_(i) {}
  WaitDone(WaitDone&&) noexcept = default;
  WaitDone& operator=(WaitDone&&) = delete;
  ~WaitDone() {
    if (auto op = std::move(op_)) op->arm_ended(i_, nullptr, true);
  }
  void operator()(std::exception_ptr failed) {
    auto op = std::move(op_);
    op->arm_ended(i_, std::move(failed), false);
  }

 private:
  std::shared_ptr<Op> op_;
  std::size_t i_;
};

template <typename Op>
struct CallerAbort {
  std::weak_ptr<Op> op;
  void operator()(boost::asio::cancellation_type type) const {
    if (auto o = op.lock()) o->abort(type);
  }
};

inline boost::asio::awaitable<void> marked(boost::asio::awaitable<void> wait, bool* body_ended) {
  try {
    co_await std::move(wait);
  } catch (...) {
    *body_ended = true;
    throw;
  }
  *body_ended = true;
}

// Runs on `strand`, the caller's own.
template <std::size_t N>
boost::asio::awaitable<std::size_t> first_here(boost::asio::any_io_executor strand,
                                               std::array<boost::asio::awaitable<void>, N> waits) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::size_t)>(
      [](auto handler, asio::any_io_executor strand, std::array<asio::awaitable<void>, N> waits) {
        using Op = FirstOp<N, decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<Op>(std::move(handler), strand);
        if (slot.is_connected()) slot.template emplace<CallerAbort<Op>>(CallerAbort<Op>{op});
        for (std::size_t i = 0; i < N; ++i) {
          op->started(i);
          asio::co_spawn(strand, marked(std::move(waits[i]), op->body_ended(i)),
                         asio::bind_cancellation_slot(op->slot(i), WaitDone<Op>(op, i)));
          if (op->body_ended_now(i)) break;
        }
        op->all_started();
      },
      asio::use_awaitable, std::move(strand), std::move(waits));
}

template <std::size_t N>
boost::asio::awaitable<void> store_first(std::optional<std::size_t>& out, boost::asio::any_io_executor strand,
                                         std::array<boost::asio::awaitable<void>, N> waits) {
  auto first = first_here<N>(std::move(strand), std::move(waits));
  out.emplace(co_await std::move(first));
}

}  // namespace first_of_detail

template <std::size_t N>
boost::asio::awaitable<std::size_t> first_of(std::array<boost::asio::awaitable<void>, N> waits) {
  static_assert(N > 0, "first_of needs a wait");
  auto caller = co_await boost::asio::this_coro::executor;
  auto strand = deadline_detail::serialised(caller);
  if (strand == caller) {
    auto first = first_of_detail::first_here<N>(std::move(strand), std::move(waits));
    co_return co_await std::move(first);
  }
  std::optional<std::size_t> outcome;
  auto work = first_of_detail::store_first<N>(outcome, strand, std::move(waits));
  co_await deadline_detail::on_strand(std::move(strand), std::move(work));
  co_return *outcome;
}

}  // namespace common::rt
