// DatagramQueues: the unreliable datagrams of one connection (RFC 9221): received payloads waiting
// for the application, bounded in bytes (the oldest make way for new ones), and payloads waiting to
// be sent, written into 1-RTT packets in order while they fit.
//
//   auto first = queues.received(frame.data, settings.datagram_receive_buffer_size);
//   if (!first) return close(first.error());
//   while (queues.write(packet, max_end)) {}
//   queues.drop_oversized(*DatagramQueues::max_size(peer_limit, mtu, cid_len, tag_len));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"
#include "quic/core/bytes.h"
#include "quic/core/streams/ring.h"
#include "quic/core/transport_error.h"

namespace quic::core {

class DatagramQueues {
 public:
  // Each queued received datagram counts this much on top of its payload.
  static constexpr std::size_t kPerDatagramCharge = 32;

  // A received DATAGRAM frame's payload. `receive_buffer_size` absent: this side accepts none.
  // Success tells whether the incoming queue was empty before.
  common::Result<bool, TransportError> received(Bytes payload,
                                                             std::optional<std::size_t> receive_buffer_size);
  // The largest payload that fits into one 1-RTT packet; absent when the peer accepts none.
  static std::optional<std::size_t> max_size(std::optional<std::uint64_t> peer_max_datagram_frame_size,
                                             std::uint16_t current_mtu, std::size_t remote_cid_len,
                                             std::size_t tag_len);
  // Appends the oldest outgoing payload as a DATAGRAM frame when the frame ends at or before
  // `limit`; true when one was written. One that does not fit waits, and so do the ones behind it.
  bool write(std::vector<std::uint8_t>& buffer, std::size_t limit);
  // Whether the oldest outgoing payload's frame takes at most `space` bytes (false when empty).
  bool front_fits(std::size_t space) const;
  // After the datagram size limit fell: drops the outgoing payloads longer than `limit`.
  void drop_oversized(std::size_t limit);

  // The application's side.
  void push_outgoing(Bytes payload);
  // Queues `payload` unless the queued payloads would then pass `send_buffer_size`; a refusal
  // marks the queue blocked until a DATAGRAM frame leaves.
  [[nodiscard]] bool try_push_outgoing(Bytes payload, std::size_t send_buffer_size);
  // After DATAGRAM frames were written: true once after a refusal, which the mark records.
  bool take_unblocked() { return std::exchange(blocked_, false); }
  bool blocked() const { return blocked_; }
  std::optional<Bytes> pop_incoming();

  std::size_t recv_buffered() const { return recv_buffered_; }
  std::size_t outgoing_total() const { return outgoing_total_; }
  std::size_t incoming_count() const { return incoming_.size(); }
  std::size_t outgoing_count() const { return outgoing_.size(); }

 private:
  std::size_t incoming_charge() const;

  streams::Ring<Bytes> incoming_;
  std::size_t recv_buffered_ = 0;
  streams::Ring<Bytes> outgoing_;
  std::size_t outgoing_total_ = 0;
  bool blocked_ = false;
};

}  // namespace quic::core
