// The Home DNS queries of one device over UDP, watched together. A query's own work is a socket,
// one send and a receive or two; an authorization guard, a timer and a reactor registration of
// its own for each query cost more than all of that. The scope runs one guard for the device,
// keeps the pending waits in the order of their deadlines and watches the queries' sockets in
// one epoll set of its own: a socket is added once, when its wait is entered, and leaves the set
// when it is closed, and the set itself is one descriptor of the runtime's reactor. The scope
// wakes a wait (on the query's own executor) when its socket reports readiness, and ends it when
// its deadline passes, when the forwarding is cancelled, or when the device's Home authorization
// ends; the query reads which.
//
//   auto scope = std::make_shared<home_dns::QueryScope>(authorization, session);
//   tasks.spawn(scope->run());                                  // once, beside the queries
//   auto answer = co_await home_dns::forward_udp(*scope, resolver, std::move(query));
//
// A wait entered after the scope has ended is ended at once. Deadlines are read on the
// authorization's clock; each is fixed when its wait is entered (5 s after the send for the
// answer), and renewals of the authorization never extend it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/notify.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::userspace_gateway::home_dns {

class QueryScope {
  struct Entry;
  struct State;

 public:
  // Why a wait was ended.
  enum class Ended : std::uint8_t { No, Deadline, Stopped };

  // One registered wait of a query's socket. Made, waited on and dropped on the query's executor
  // (a strand, or a context of one thread), before its socket goes.
  class Wait {
   public:
    Wait(Wait&&) = delete;
    Wait(const Wait&) = delete;
    ~Wait();
    Ended ended() const;
    common::rt::Clock::Instant deadline() const;
    // Completes with true once the socket has reported readiness (to read, an error, or to write
    // when asked for) since the last true, or with false once the wait has ended: at once when
    // either came already. Readiness is edge-triggered, so the caller reads or writes until the
    // socket would block before it waits again. Only one ready() at a time.
    boost::asio::awaitable<bool> ready();

   private:
    friend class QueryScope;
    Wait(std::shared_ptr<State> state, std::shared_ptr<Entry> entry) : state_(std::move(state)), entry_(std::move(entry)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  // A wait driven by callbacks instead of a task: a query kept as a record of its own, with no
  // coroutine. Every call comes on the scope's strand, one at a time: readable() at each readiness
  // of the socket (edge-triggered: read until it would block), ended() once when the wait's
  // deadline passes or the scope stops (with the scope's reason, as stopped() gives it). After
  // ended(), or once the reader has called leave(), nothing more is called.
  class Reader {
   public:
    virtual ~Reader() = default;
    virtual void readable() = 0;
    virtual void ended(Ended why, const VpnError& stopped) = 0;
  };
  // A reader's place in the scope: leave() takes it out of the set's table and the deadlines
  // (before the socket is closed; on the scope's strand, or before any callback can come). It
  // holds the scope only weakly, so a reader the scope still keeps holds no cycle through it.
  class ReaderPlace {
   public:
    ReaderPlace() = default;
    void leave();

   private:
    friend class QueryScope;
    std::weak_ptr<State> state_;
    std::uint64_t key_ = 0;
  };

  QueryScope(admission::home_authorization::HomeAuthorization authorization, common::rt::CancellationToken cancel);
  ~QueryScope();
  QueryScope(const QueryScope&) = delete;
  QueryScope& operator=(const QueryScope&) = delete;

  // The guard and the deadlines, until the forwarding is cancelled or the authorization ends;
  // then every pending wait and every later one is ended as stopped. Run it once; dropping it
  // unfinished stops the scope as a cancellation would.
  boost::asio::awaitable<void> run();

  // Registers a wait on `fd` (a non-blocking socket used only on `executor`, the caller's) that
  // ends at `deadline`, and watches the socket for reading, also for writing when `writable`. A
  // socket entered again (a new wait, after the one before was dropped) keeps its place in the
  // set with the new wait's watch. An Io error when the socket cannot be watched.
  common::Result<std::unique_ptr<Wait>, common::IoError> enter(boost::asio::any_io_executor executor, int fd,
                                                               common::rt::Clock::Instant deadline,
                                                               bool writable = false);

  // Whether the scope can drive readers: its strand runs (from run()'s start on, for good).
  bool drives_readers() const;
  // The watch for reading of a socket that needs no waiting form, driven by `reader`'s callbacks
  // on the scope's strand: the socket may have been sent on already (a datagram queued before it
  // joins the set still reports). `place` is set before any callback can come, and the caller
  // touches the reader no more once entered. None when entered; else why not, with nothing
  // registered and no callback to come: the scope's reason once it has stopped, `Io` when the
  // socket cannot be watched, `State` "Home DNS scope is not running" before run() has started.
  std::optional<VpnError> enter_reader(int fd, common::rt::Clock::Instant deadline, std::shared_ptr<Reader> reader,
                                       ReaderPlace& place);

  // Why the scope stopped: `State` "Home DNS forwarding was cancelled", or the guard's error;
  // nothing while it runs.
  std::optional<VpnError> stopped() const;

  const admission::home_authorization::HomeAuthorization& authorization() const { return authorization_; }
  const common::rt::CancellationToken& cancel() const { return cancel_; }

 private:
  admission::home_authorization::HomeAuthorization authorization_;
  common::rt::CancellationToken cancel_;
  std::shared_ptr<State> state_;
};

}  // namespace mesh_vpn::userspace_gateway::home_dns
