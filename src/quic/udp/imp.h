// The Linux implementation of the UDP layer: socket set-up for QUIC, sendmsg with the source
// address, ECN and segment-size control messages, recvmsg and recvmmsg with the destination
// address and ECN, and the process-wide segmentation-offload limit.
//
//   if (auto ok = quic::udp::imp::prepare_socket(fd); !ok) return std::unexpected(ok.error());
//   quic::udp::UdpSocketState state;
//   auto accepted = quic::udp::imp::try_send(state, fd, transmit);   // bytes, whole segments
//   auto batches = quic::udp::imp::recv(fd, buffers, metas);         // records filled, or the OS error
//
// Every call is non-blocking and made without a lock held; waiting for readiness is the
// caller's business.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/io_error.h"
#include "common/result.h"
#include "quic/udp/socket_state.h"
#include "quic/udp/transmit.h"

namespace quic::udp::imp {

template <typename T>
using Result = common::Result<T, common::IoError>;

// Makes a bound UDP socket non-blocking and asks, for each family it serves, for no
// fragmentation (the path MTU is probed, never learnt from the kernel), the destination
// address and the ECN bits of each received datagram. An IPv6 socket serves IPv4 as well
// unless it is IPv6-only. Where the kernel offers it, datagrams of one flow are received
// coalesced (UDP_GRO): a batch of equal segments, the last perhaps shorter, with its stride.
Result<void> prepare_socket(int fd);

// The socket's local address.
Result<SocketAddress> local_address(int fd);

// Conversions between the core's socket addresses and the kernel's. An address of another
// family than IPv4 or IPv6 is none.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage);
std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& storage, socklen_t length);

// One sendmsg of the transmit as it is; the bytes sent.
Result<std::size_t> send(int fd, const Transmit& transmit);

// Sends with the segmentation-offload fallback: when a segmented send fails because the socket
// or its device cannot offload (EINVAL, ENOPROTOOPT, EOPNOTSUPP, EIO), offload is switched off
// for this socket for good and only the first segment is sent. From then on every segmented
// transmit sends its first segment only. The bytes accepted always cover whole segments.
Result<std::size_t> try_send(UdpSocketState& state, int fd, const Transmit& transmit);

// Receives into the buffers, each described by the metadata record of its index: the number of
// records filled (at least 1), or the OS error (would-block when nothing is queued). With one
// buffer it is one recvmsg; with more (at most kMaxReceiveSlots) one recvmmsg, which stops at the
// first datagram it would wait for, so that fewer records than buffers means the socket's queue
// was found empty in the call. Each buffer must hold a coalesced batch (up to 64 KiB).
inline constexpr std::size_t kMaxReceiveSlots = 8;
Result<std::size_t> recv(int fd, std::span<const std::span<std::uint8_t>> buffers, std::span<ReceiveMeta> meta);

// Segments one offloaded send may carry: 64 when the kernel takes UDP_SEGMENT, else 1. Probed
// once per process.
std::size_t max_gso_segments();

// The control messages, exposed for their tests. One buffer serves a send or a receive.
inline constexpr std::size_t kControlBufferSize = 128;
struct alignas(cmsghdr) ControlBuffer {
  std::array<std::byte, kControlBufferSize> bytes{};
};

// Writes the control messages of a send (source address, ECN, segment size) and returns their
// length.
std::size_t encode_control(const Transmit& transmit, ControlBuffer& buffer);

struct ReceivedControl {
  std::optional<IpAddress> dst_ip;
  std::optional<EcnCodepoint> ecn;
  std::optional<std::size_t> stride;  // the segment size of a coalesced batch
};
// Reads the control messages that recvmsg returned in `message`.
ReceivedControl decode_control(const msghdr& message);

}  // namespace quic::udp::imp
