// What the UDP and ICMP sockets share: buffer sizes, the outcome of one dispatch, the hop limit
// rule and the copy of a received datagram into the caller's buffer.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common/io_error.h"
#include "common/result.h"
#include "ipstack/storage/packet_buffer.h"
#include "ipstack/wire/ip.h"

namespace ipstack::socket {

inline constexpr std::uint8_t kDefaultHopLimit = 64;

// Sizes of one packet buffer: how many datagrams and how many payload bytes in all.
struct BufferSize {
  std::size_t packets = 0;
  std::size_t bytes = 0;
};

// What one dispatch did.
enum class Dispatched : std::uint8_t {
  Empty,      // nothing queued
  Sent,       // handed to the interface and removed
  Exhausted,  // the device had no transmit slot; the packet stays queued
  Dropped,    // no usable source address or a malformed queued packet; removed
};

bool same_family(const wire::IpAddress& a, const wire::IpAddress& b);

// Records the outcome of a transmit; true when the packet leaves the queue.
inline bool settle(Dispatched& result, bool transmitted) {
  result = transmitted ? Dispatched::Sent : Dispatched::Exhausted;
  return transmitted;
}

// A hop limit of zero is refused: such a packet dies at the first router.
common::Result<void, common::IoError> check_hop_limit(std::optional<std::uint8_t> hop_limit);

// Copies the head packet of `buffer` into `out` and removes it. EAGAIN when none; EINVAL when
// `out` is smaller than the packet, which then stays queued (nothing is cut).
template <typename H>
common::Result<std::pair<std::size_t, H>, common::IoError> receive_into(storage::PacketBuffer<H>& buffer,
                                                                       std::span<std::uint8_t> out) {
  common::Result<std::pair<std::size_t, H>, common::IoError> result = std::unexpected(common::IoError(EAGAIN));
  buffer.dequeue_with([&](H& header, std::span<const std::uint8_t> payload) {
    if (payload.size() > out.size()) {
      result = std::unexpected(common::IoError(EINVAL, "receive buffer is smaller than the datagram"));
      return false;
    }
    std::ranges::copy(payload, out.begin());
    result = std::pair{payload.size(), header};
    return true;
  });
  return result;
}

}  // namespace ipstack::socket
