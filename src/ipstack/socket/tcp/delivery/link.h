// A socket's side of the delivery model: which group record it feeds, the runs of original
// bytes it has sent and not yet seen acknowledged (spans), and the bytes it holds in the
// record's outstanding count. The socket's send and ACK paths call the hooks; the bridge
// attaches and detaches (delivery/record.h).
//
//   auto handle = table.new_record(cap, now);
//   (void)attach(socket, table, *handle, send_capacity);
//   ... the socket's hooks keep the record current ...
//   (void)detach(socket, table);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ipstack/base/instant.h"
#include "ipstack/wire/tcp.h"

namespace ipstack::socket::tcp {
class TcpSocket;
struct Context;
class SackScoreboard;
}  // namespace ipstack::socket::tcp

namespace ipstack::socket::tcp::delivery {

class DeliveryRecordTable;

struct DeliveryHandle {
  std::size_t index = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const DeliveryHandle&, const DeliveryHandle&) = default;
};

// A run of original bytes sent together, with the record's figures at the time it was sent.
struct SentSpan {
  std::uint64_t bytes = 0;
  base::Instant sent_time{};
  std::uint64_t delivered = 0;
  base::Instant delivered_time{};
  base::Instant latest_sent_time{};
  std::uint64_t limited_epoch = 0;
  std::uint64_t epoch = 0;
  std::uint64_t probe_id = 0;
  wire::SeqNumber start;
  wire::SeqNumber end;
  bool probe_sample = false;
  bool app_limited = false;
  bool retransmitted = false;
  bool closed = false;  // partly acknowledged: takes no more bytes
};

// A bounded circular queue of spans, allocated once when the socket is attached.
class SpanQueue {
 public:
  bool allocate(std::size_t capacity);
  void release();
  void clear() {
    head_ = 0;
    count_ = 0;
  }
  std::size_t capacity() const { return slots_.size(); }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == slots_.size(); }
  SentSpan& at(std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  SentSpan& front() { return at(0); }
  SentSpan& back() { return at(count_ - 1); }
  void push_back(const SentSpan& span) {
    slots_[(head_ + count_) % slots_.size()] = span;
    ++count_;
  }
  void pop_front() {
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

 private:
  std::vector<SentSpan> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

enum class HandshakeSample : std::uint8_t { Unknown, Yes, No };
enum class RetransmitClass : std::uint8_t { Unclassified, Timeout, Fast };

struct DeliveryLink {
  bool attached = false;
  DeliveryHandle handle;
  SpanQueue spans;
  std::optional<wire::SeqNumber> highest_end;
  std::uint64_t inflight = 0;
  std::uint64_t pending_writeoff = 0;
  bool limited = false;
  bool app_pending = false;
  HandshakeSample handshake_sample = HandshakeSample::Unknown;
  RetransmitClass retransmit_class = RetransmitClass::Unclassified;
};

// The hooks the socket calls; each does nothing for a socket that is not attached or without a
// table, and records what goes wrong in the table's first error.
class Hooks {
 public:
  static void segment_sent(TcpSocket& socket, Context& ctx, wire::SeqNumber seq, std::size_t len, bool syn);
  static void ack(TcpSocket& socket, Context& ctx, wire::SeqNumber ack, wire::SeqNumber start, std::size_t acked);
  static void retransmission(TcpSocket& socket, Context& ctx, bool timeout, base::Duration delay,
                             base::Instant expiry);
  static void limited_state(TcpSocket& socket, Context& ctx);
  static void dsack_check(TcpSocket& socket, Context& ctx, wire::SeqNumber ack, wire::SeqNumber highest,
                          const std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, 3>& blocks);
  static void handshake_rtt(TcpSocket& socket, Context& ctx, base::Duration since_syn);
  static void socket_reset(TcpSocket& socket);
};

}  // namespace ipstack::socket::tcp::delivery
