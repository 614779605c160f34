#include "common/rt/deadline.h"
#include "common/rt/one_thread.h"
#include "common/rt/readiness.h"

#include <memory>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detail/scheduler.hpp>

namespace common::rt {

namespace asio = boost::asio;

namespace deadline_detail {

bool runs_on_one_thread(asio::io_context& context) {
  return asio::use_service<asio::detail::scheduler>(context).concurrency_hint() == BOOST_ASIO_CONCURRENCY_HINT_1;
}

asio::any_io_executor serialised(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
      executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
    return executor;
  }
  // A strand straight on the io_context fits inside any_io_executor; one on any_io_executor is
  // held through a counted pointer whose fence ThreadSanitizer cannot follow.
  if (auto* context = executor.target<asio::io_context::executor_type>()) {
    if (runs_on_one_thread(context->context())) return executor;
    return asio::make_strand(*context);
  }
  return asio::make_strand(executor);
}

namespace {

// One hop onto the strand. `signal` and `done` are touched on the strand only.
struct Hop {
  explicit Hop(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // the work's cancellation slot
  bool done = false;                 // the work has ended: its slot is no longer used
};

// Sits in the caller's cancellation slot and carries an abort over to the strand. It holds the
// hop weakly; the abort on its way holds it strongly until delivered.
struct ForwardAbort {
  std::weak_ptr<Hop> hop;
  void operator()(asio::cancellation_type_t type) const {
    if (auto h = hop.lock()) {
      asio::dispatch(h->strand, [h, type, drops = abort_drops()] {
        DroppingAbort mark(drops);
        if (!h->done) h->signal.emit(type);
      });
    }
  }
};

}  // namespace

asio::awaitable<void> on_strand(asio::any_io_executor strand, asio::awaitable<void> work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [](auto handler, asio::any_io_executor strand, asio::awaitable<void> work) {
        auto hop = std::make_shared<Hop>(std::move(strand));
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<ForwardAbort>(ForwardAbort{hop});
        auto caller = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::dispatch(hop->strand, [hop, handler = std::move(handler), caller, work = std::move(work)]() mutable {
          // On the strand: co_spawn begins the work here and now.
          asio::co_spawn(hop->strand, std::move(work),
                         asio::bind_cancellation_slot(hop->signal.slot(),
                                                      [hop, handler = std::move(handler), caller](std::exception_ptr e) mutable {
                                                        hop->done = true;
                                                        asio::dispatch(caller, asio::append(std::move(handler), e));
                                                      }));
        });
      },
      asio::use_awaitable, std::move(strand), std::move(work));
}

namespace {

thread_local bool t_abort_drops = false;

// The wait of a steady timer whose dropping abort lets go of the waiting task's handler.
template <typename Handler>
struct SleepDone {
  Handler handler;
  const bool* drop;
  using executor_type = asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
  void operator()(boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted && *drop) return;  // the handler goes unresumed
    SamePass pass;  // on a shard, what the sleeper wakes runs in this handler, after it
    std::move(handler)(ec);
  }
};

struct SleepAbort {
  asio::steady_timer* timer;
  bool* drop;
  void operator()(asio::cancellation_type) const {
    *drop = abort_drops();
    timer->cancel();
  }
};

// The timer and the flag live in the sleeping coroutine's frame, which its pending wait keeps.
asio::awaitable<void> wait_timer(asio::steady_timer& timer, bool& drop) {
  asio::steady_timer* t = &timer;
  bool* d = &drop;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [t, d](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<SleepAbort>(SleepAbort{t, d});
        t->async_wait(SleepDone<decltype(handler)>{std::move(handler), d});
      },
      asio::use_awaitable);
}

}  // namespace

bool abort_drops() { return t_abort_drops; }

DroppingAbort::DroppingAbort(bool drops) : saved_(t_abort_drops) { t_abort_drops = drops; }
DroppingAbort::~DroppingAbort() { t_abort_drops = saved_; }

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  bool drop = false;
  co_await wait_timer(timer, drop);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  return sleep_until(std::chrono::steady_clock::now() + d);
}

}  // namespace deadline_detail

bool on_one_thread(const asio::any_io_executor& executor) {
  auto* context = executor.target<asio::io_context::executor_type>();
  return context != nullptr && deadline_detail::runs_on_one_thread(context->context());
}

asio::awaitable<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration d, CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  auto r = co_await until_cancelled(arm::sleep_for(d), std::move(token));
  co_return r.has_value();
}

}  // namespace common::rt
