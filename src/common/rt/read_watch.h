// A read watch kept on a UDP socket's reactor registration for the socket's life: one operation
// on the descriptor's read queue that never completes by itself. Asio's own read wait re-arms the
// descriptor with epoll_ctl at every start; with the watch in place, waiting again after a
// receive that would block costs no system call. The reactor's registration is edge-triggered and
// runs the queued read operations at every report; the watch marks the socket's `reads()` record
// ready and tells its owner, and stays queued.
//
//   struct Flow final : common::rt::ReadWatched {
//     explicit Flow(udp::socket s) : ReadWatched(std::move(s)) {}
//     void readable() override { reported.notify_waiters(); }     // reads() is set already
//     void watch_ended(const error_code&) override { ... }         // back to Asio's read wait
//   };
//   auto flow = std::make_shared<Flow>(std::move(socket));
//   common::rt::watch_reads(flow);   // the watch holds `flow` until it ends
//   ...
//   flow->close();                   // the watch ends (aborted) and lets go of it
//
// The watch holds its owner shared, so a report that completes after every other holder let go
// (taken off the queue with another operation of the same readiness whose handler ended the
// socket's user) still finds the socket object; it touches it only while it is open.
//
// On a context of one thread (a shard) a report is told from the operation's completion instead,
// right after the descriptor's lock, so that the owner's waiter runs in the same handler as the
// report (SamePass) rather than in one posted after it. The operation leaves the queue for that
// moment and goes back to it first, with no system call; the reactor does not run again on that
// thread before the completion, so no report can fall between the two.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/ip/udp.hpp>

#include "common/rt/readiness.h"

namespace common::rt {

namespace read_watch_detail {
class Watch;
// The socket object with access to its reactor registration.
class Socket : public boost::asio::ip::udp::socket {
 public:
  explicit Socket(boost::asio::ip::udp::socket&& s) : boost::asio::ip::udp::socket(std::move(s)) {}
  auto& registration() { return impl_.get_implementation(); }
};
}  // namespace read_watch_detail

class ReadWatched {
 public:
  virtual ~ReadWatched();
  ReadWatched(const ReadWatched&) = delete;
  ReadWatched& operator=(const ReadWatched&) = delete;

  boost::asio::ip::udp::socket& socket() { return socket_; }
  const boost::asio::ip::udp::socket& socket() const { return socket_; }
  // Whether the socket may hold a datagram: ready at first (nothing was read yet), set at every
  // report before the owner is told.
  Readiness& reads() { return reads_; }
  // Serialises the owner's calls on the socket object that may run on another thread than its
  // context's (a close, a wait's start) with the watch's going back on its queue.
  std::mutex& calls() { return calls_; }
  // Closes the socket (under calls()): the watch ends as aborted.
  void close();

 protected:
  explicit ReadWatched(boost::asio::ip::udp::socket socket);
  // A report of readiness. On a context of several threads, with the descriptor's lock held on
  // whichever thread runs the reactor; on one thread, in the report's own pass after the watch
  // went back on its queue.
  virtual void readable() = 0;
  // The watch has ended: operation_aborted once the socket closed, or the reactor's error for a
  // watch it refused. Not told when the watch goes with its context.
  virtual void watch_ended(const boost::system::error_code& ec) = 0;

 private:
  friend class read_watch_detail::Watch;
  read_watch_detail::Socket socket_;
  std::mutex calls_;
  Readiness reads_;
};

// Places `owner`'s watch on its socket's read queue: one epoll_ctl for the socket's life (its
// first start re-arms the descriptor once, which reports readiness that came before it). False
// when the socket is not open; a refusal ends the watch later through watch_ended. Place it
// once per socket.
bool watch_reads(std::shared_ptr<ReadWatched> owner);

}  // namespace common::rt
