/*
 * Keeps received and outgoing datagrams in two rings, with running byte totals that change
 * together with each push and pop. A received payload is charged against the receive window and
 * may push out older ones before it is queued, then waits until the application pops it. An
 * outgoing payload is queued, possibly after a check against the send buffer size, and leaves from
 * the front, either as a frame in a packet or because a lowered size limit drops it. A refused
 * push sets the blocked flag, which the writer does not clear itself.
 */
#include "quic/core/connection/datagrams.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/frame_encode.h"
#include "quic/core/varint.h"

namespace quic::core {
namespace {

namespace log = common::log;
constexpr std::string_view kDatagramsTarget = "quic::core::connection::datagrams";

// Type byte, length and payload.
std::size_t frame_size(std::size_t payload) { return payload + 1 + varint::size(payload); }

}  // namespace

// Payload bytes plus a fixed charge per entry, so even empty datagrams use up the window and the
// queue's length stays bounded.
std::size_t DatagramQueues::incoming_charge() const {
  return static_cast<std::size_t>(congestion::sat_add(
      recv_buffered_, congestion::sat_mul(kPerDatagramCharge, incoming_.size())));
}

common::Result<bool, TransportError> DatagramQueues::received(Bytes payload,
                                                             std::optional<std::size_t> receive_buffer_size) {
  if (!receive_buffer_size) return std::unexpected(TransportError::PROTOCOL_VIOLATION("unexpected DATAGRAM frame"));
  const std::size_t window = *receive_buffer_size;
  const std::size_t charge = congestion::sat_add(payload.size(), kPerDatagramCharge);
  // This check also keeps the loop below from popping an empty ring: with nothing queued the
  // charge is 0, and the new datagram alone fits.
  if (charge > window) return std::unexpected(TransportError::PROTOCOL_VIOLATION("oversized datagram"));
  // Read before any eviction, so a queue that the drops empty still reports false.
  const bool was_empty = incoming_.empty();
  // With a window of 100 and two 10-byte payloads queued, the charge is 84; another 10-byte one
  // adds 42, so one is dropped and 42 + 42 fits.
  while (congestion::sat_add(incoming_charge(), charge) > window) {
    log::debug(kDatagramsTarget, "dropping stale datagram");
    recv_buffered_ -= incoming_.pop_front().size();
  }
  recv_buffered_ += payload.size();
  incoming_.push_back(std::move(payload));
  return was_empty;
}

std::optional<std::size_t> DatagramQueues::max_size(std::optional<std::uint64_t> peer_max_datagram_frame_size,
                                                    std::uint16_t current_mtu, std::size_t remote_cid_len,
                                                    std::size_t tag_len) {
  if (!peer_max_datagram_frame_size) return std::nullopt;
  // One byte of short header, the longest packet number (4) and the longest DATAGRAM frame
  // header (type and an eight-byte length).
  const std::uint64_t by_mtu = congestion::sat_sub(current_mtu, remote_cid_len + tag_len + 14);
  // The peer's limit covers the whole frame.
  const std::uint64_t by_peer = congestion::sat_sub(*peer_max_datagram_frame_size, 9);
  // With an MTU of 1200, an 8-byte connection ID and a 16-byte tag, the packet leaves 1162 bytes;
  // a larger peer limit changes nothing. Limits below the overhead saturate to 0.
  return static_cast<std::size_t>(std::min(by_mtu, by_peer));
}

bool DatagramQueues::front_fits(std::size_t space) const {
  return !outgoing_.empty() && space >= frame_size(outgoing_[0].size());
}

bool DatagramQueues::write(std::vector<std::uint8_t>& buffer, std::size_t limit) {
  if (outgoing_.empty()) return false;
  const std::size_t n = outgoing_[0].size();
  // The limit is compared with the buffer's total length, including what the packet already holds.
  if (buffer.size() + frame_size(n) > limit) return false;
  Bytes payload = outgoing_.pop_front();
  outgoing_total_ -= n;
  if (log::enabled(log::Level::Trace, kDatagramsTarget)) log::trace(kDatagramsTarget, "DATAGRAM", {{"len", n}});
  frame::encode_datagram(payload.span(), true, buffer);
  return true;
}

void DatagramQueues::drop_oversized(std::size_t limit) {
  // The count is fixed up front because kept payloads go to the back: one full turn visits each
  // once and preserves order. With a limit of 10, sizes 5, 20, 7 become 5, 7.
  for (std::size_t i = 0, count = outgoing_.size(); i < count; ++i) {
    Bytes payload = outgoing_.pop_front();
    if (payload.size() <= limit) {
      outgoing_.push_back(std::move(payload));
      continue;
    }
    if (log::enabled(log::Level::Trace, kDatagramsTarget)) {
      log::trace(kDatagramsTarget, fmt::format("dropping {} byte datagram violating {} byte limit", payload.size(), limit));
    }
    outgoing_total_ -= payload.size();
  }
}

void DatagramQueues::push_outgoing(Bytes payload) {
  outgoing_total_ += payload.size();
  outgoing_.push_back(std::move(payload));
}

bool DatagramQueues::try_push_outgoing(Bytes payload, std::size_t send_buffer_size) {
  // Filling the buffer exactly is allowed.
  if (congestion::sat_add(outgoing_total_, payload.size()) > send_buffer_size) {
    blocked_ = true;
    return false;
  }
  push_outgoing(std::move(payload));
  return true;
}

std::optional<Bytes> DatagramQueues::pop_incoming() {
  if (incoming_.empty()) return std::nullopt;
  Bytes payload = incoming_.pop_front();
  recv_buffered_ -= payload.size();
  return payload;
}

}  // namespace quic::core
