// What a reactor last told of one direction of a descriptor whose wait stays registered (a read
// watch kept on the reactor's queue for the descriptor's life, instead of Asio's wait, which
// re-arms the descriptor with epoll_ctl at every start): ready or not, with a tick that every
// report of readiness advances. A call that would block clears the record only when no report
// came in since the caller read it, so a report that races with the failing call is never lost:
//
//   auto seen = record.snapshot();
//   if (!Readiness::ready(seen)) wait for a report;
//   if (receive() would block) record.clear(seen);  // a report since `seen` keeps it ready
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

namespace common::rt {

class Readiness {
 public:
  std::uint64_t snapshot() const { return value_.load(std::memory_order_acquire); }
  static bool ready(std::uint64_t seen) { return (seen & 1) != 0; }
  void clear(std::uint64_t seen) {
    value_.compare_exchange_strong(seen, seen & ~std::uint64_t{1}, std::memory_order_acq_rel);
  }
  void set() {
    std::uint64_t v = value_.load(std::memory_order_relaxed);
    while (!value_.compare_exchange_weak(v, (((v >> 1) + 1) << 1) | 1, std::memory_order_acq_rel)) {
    }
  }

 private:
  std::atomic<std::uint64_t> value_{1};  // ready until the kernel says otherwise
};

// Whether the executor is an io_context's that one thread runs (a shard): a readiness report may
// then wake its waiter in the reactor's own pass.
bool on_one_thread(const boost::asio::any_io_executor& executor);

}  // namespace common::rt
