#include "common/rt/read_watch.h"

#include <type_traits>
#include <utility>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>

#include "common/rt/one_thread.h"

namespace common::rt {

namespace asio = boost::asio;

static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "the read watch is written for the epoll reactor");

namespace read_watch_detail {

class Watch final : public asio::detail::reactor_op {
 public:
  Watch(std::shared_ptr<ReadWatched> owner, asio::detail::reactor& reactor, bool one_thread)
      : reactor_op(boost::system::error_code(), &Watch::perform, &Watch::complete),
        owner_(std::move(owner)),
        reactor_(&reactor),
        one_thread_(one_thread) {}

  // Queues the watch (the caller holds the owner's calls() lock); false when the socket is closed.
  // Once queued, the watch is the reactor's: on several threads it is not touched here again.
  bool start(bool again) {
    Socket& socket = owner_->socket_;
    if (!socket.is_open()) return false;
    auto& registration = socket.registration().reactor_data_;
    if (!again) {
      reactor_->start_op(asio::detail::reactor::read_op, socket.native_handle(), registration, this, false, false);
      return true;
    }
    // Back from a report on the context's one thread, which alone runs its reactor. Should the
    // descriptor be shutting down after all, it comes back aborted.
    ec_ = asio::error::operation_aborted;
    requeuing_ = true;
    reactor_->start_op(asio::detail::reactor::read_op, socket.native_handle(), registration, this, true, true);
    requeuing_ = false;
    return true;
  }

 private:
  // Called with the descriptor's lock held, on whichever thread runs the reactor.
  static status perform(reactor_op* base) {
    auto* self = static_cast<Watch*>(base);
    if (self->requeuing_) return not_done;  // its own queueing's try: it stays queued
    self->owner_->reads_.set();
    if (!self->one_thread_) {
      self->owner_->readable();
      return not_done;
    }
    self->reported_ = true;
    self->ec_ = boost::system::error_code();
    return done;
  }

  static void complete(void* context, asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
    std::unique_ptr<Watch> self(static_cast<Watch*>(base));
    if (context == nullptr) return;  // destroyed with its context: nothing may be posted there any more
    const std::shared_ptr<ReadWatched> owner = self->owner_;
    if (std::exchange(self->reported_, false)) {
      bool queued;
      {
        std::lock_guard lock(owner->calls_);
        queued = self->start(true);
      }
      if (queued) {
        self.release();
        SamePass pass;
        owner->readable();
        return;
      }
      // Closed while the report waited for its completion (another operation of the same
      // readiness ran first and its handler may have ended the socket's user).
      self->ec_ = asio::error::operation_aborted;
    }
    const boost::system::error_code ec = self->ec_;
    self.reset();
    owner->watch_ended(ec);
  }

  std::shared_ptr<ReadWatched> owner_;
  asio::detail::reactor* reactor_;  // the socket's (kept: a look-up takes the service registry's lock)
  const bool one_thread_;
  bool reported_ = false;   // completing for a report (one thread only)
  bool requeuing_ = false;  // inside its own queueing
};

}  // namespace read_watch_detail

ReadWatched::ReadWatched(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

ReadWatched::~ReadWatched() = default;

void ReadWatched::close() {
  std::lock_guard lock(calls_);
  boost::system::error_code ignored;
  socket_.close(ignored);
}

bool watch_reads(std::shared_ptr<ReadWatched> owner) {
  const auto executor = owner->socket().get_executor();
  auto& reactor = asio::use_service<asio::detail::reactor>(asio::query(executor, asio::execution::context));
  auto* raw = owner.get();
  auto watch = std::make_unique<read_watch_detail::Watch>(std::move(owner), reactor, on_one_thread(executor));
  std::lock_guard lock(raw->calls());
  if (!watch->start(false)) return false;
  watch.release();  // the reactor's now
  return true;
}

}  // namespace common::rt
