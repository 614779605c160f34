// BatchSender: the batched sender of one relay QUIC connection. A send goes straight onto a
// unidirectional stream of its own while fewer than two other sends are in progress (or when the
// payload is 31,791 bytes or more); under load it joins a batch that the sender's flush task
// writes on one stream for many packets (up to 32 per stream, up to 64 streams at once). Every
// wait of a send ends 5 seconds after it began.
//
//   auto sender = BatchSender::create(connection, observer);      // when the relay chose batching
//   if (auto sent = co_await sender->send(envelope); !sent) log(sent.error().text());
//
// Shared by reference count between the relay connection, every send in progress and the flush
// task, which runs only while there is work. A payload must stay alive until its send returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "common/rt/semaphore.h"
#include "quic/runtime/connection/connection.h"
#include "relay_lib/transport/batched_uni_sender/members.h"
#include "relay_lib/transport/batched_uni_sender/send_batch_stream.h"
#include "relay_lib/transport/completion_observer/completion_observer.h"
#include "relay_lib/transport/send_error.h"

namespace relay_lib::transport::batched_uni_sender {

inline constexpr std::size_t kMemberPermits = 64;
inline constexpr std::size_t kMaxWriters = 64;

class BatchSender : public std::enable_shared_from_this<BatchSender> {
 public:
  using Result = common::Result<void, SendError>;

  // `observer` may be null (finished streams are then only released). The clock bounds the
  // waits; tests give their own.
  static std::shared_ptr<BatchSender> create(quic::runtime::Connection connection,
                                             std::shared_ptr<completion_observer::CompletionObserver> observer,
                                             std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady());

  boost::asio::awaitable<Result> send(std::span<const std::uint8_t> payload);
  // The batched path alone: a member permit, then the member queued for `destination` and its
  // outcome awaited, all within 5 seconds.
  boost::asio::awaitable<Result> enqueue_and_wait(std::span<const std::uint8_t> payload, DestinationKey destination = {});
  // Queues a member that already holds its place, and starts the flush task or wakes it.
  void enqueue(QueuedMember member);

  // At most 64 batched members per sender, queued or being written; created on first use.
  common::rt::Semaphore& member_permits();

  // For diagnostics and tests.
  struct Counts {
    std::uint64_t in_flight = 0;    // sends in progress, both paths
    std::size_t writers = 0;        // batch stream writers running now
    std::size_t peak_writers = 0;   // the most that ever ran at once
    bool flush_scheduled = false;   // a flush task runs
    std::uint64_t flush_tasks = 0;  // flush tasks started so far
  };
  Counts counts() const;

  // Made by create() only.
  BatchSender(quic::runtime::Connection connection, std::shared_ptr<completion_observer::CompletionObserver> observer,
              std::shared_ptr<common::rt::Clock> clock);

 private:
  boost::asio::awaitable<Result> send_on_own_stream(std::span<const std::uint8_t> payload);
  static boost::asio::awaitable<void> flush(std::shared_ptr<BatchSender> self);
  static boost::asio::awaitable<void> run_writer(std::shared_ptr<BatchSender> self, Batch batch);

  quic::runtime::Connection connection_;
  std::shared_ptr<completion_observer::CompletionObserver> observer_;
  std::shared_ptr<common::rt::Clock> clock_;
  std::shared_ptr<quic::runtime::runtime::RuntimeAdapter> runtime_;  // where the flush task runs

  // Guards the queue, the flush flag and what the writers hand back; never held across a wait.
  struct Members {
    std::mutex mutex;
    MemberQueue queue;
    bool flush_scheduled = false;
    std::deque<BatchStreamResult> returned;  // by writers, for the flush task
    std::size_t writers = 0;
    std::size_t peak_writers = 0;
    std::uint64_t flush_tasks = 0;
  };
  mutable Members members_;
  common::rt::Notify flush_notify_;  // new members, and writers that returned
  std::once_flag permits_once_;
  std::unique_ptr<common::rt::Semaphore> member_permits_;
  std::atomic<std::uint64_t> in_flight_{0};
};

}  // namespace relay_lib::transport::batched_uni_sender
