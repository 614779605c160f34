/*
 * Turns checked options into the connected ends of one stack. Incoming packets go from the sink
 * through the UDP or TCP queue to that part, and both parts answer on a single output queue that
 * the stream reads; sink, stream and parts share one packet pool. Each queue end is moved or
 * copied to its owner, so the queues close as their owners go. A refusal midway simply returns,
 * and the locals release what was made so far.
 */
#include "ipstack_bridge/stack/build.h"

#include <cerrno>
#include <utility>

namespace ipstack_bridge::stack {

common::Result<StackHandles, common::IoError> build(StackOptions options) {
  // The options are consumed whatever the outcome: a refusal lets go of the lease with them.
  StackOptions consumed = std::move(options);
  auto refuse = [](const char* text) { return std::unexpected(common::IoError(EINVAL, text)); };

  // Checking the raw option is enough: the effective limit computed below is never larger than it.
  if (consumed.tcp_socket_limit > kMaxTcpSocketLimit) return refuse("TCP socket limit exceeds semaphore capacity");
  // A capacity of 0 is accepted for a part that is off, since its queue is never made.
  if (consumed.packet_queue_capacity == 0 || (consumed.enable_udp && consumed.udp_queue_capacity == 0) ||
      (consumed.enable_tcp && consumed.tcp_queue_capacity == 0)) {
    return refuse("stack queue capacity must be nonzero");
  }

  auto [output_tx, output_rx] = common::rt::bounded_channel<device::Packet>(consumed.packet_queue_capacity);
  auto pool = std::make_shared<device::PacketPool>(consumed.packet_queue_capacity, consumed.device_mtu);
  PacketSink::Senders senders;
  std::optional<common::rt::Receiver<device::Packet>> udp_rx;
  std::optional<common::rt::Receiver<device::Packet>> tcp_rx;
  if (consumed.enable_udp) {
    auto [tx, rx] = common::rt::bounded_channel<device::Packet>(consumed.udp_queue_capacity);
    senders.udp.emplace(std::move(tx));
    udp_rx.emplace(std::move(rx));
  }
  if (consumed.enable_tcp) {
    auto [tx, rx] = common::rt::bounded_channel<device::Packet>(consumed.tcp_queue_capacity);
    senders.tcp.emplace(std::move(tx));
    tcp_rx.emplace(std::move(rx));
  }
  if (consumed.enable_icmp) {
    // Must come before the next line, which dereferences `senders.tcp`; with TCP off that optional
    // is empty.
    if (!consumed.enable_tcp) return refuse("ICMP requires TCP");
    // A copy of the TCP sender, so ICMP packets share the TCP queue's slots and order.
    senders.icmp.emplace(*senders.tcp);
  }

  std::optional<udp::UdpDatagramSocket> udp_socket;
  if (consumed.enable_udp) {
    // `output_tx` is copied here because the TCP part or the release further down still moves from
    // it.
    udp_socket.emplace(udp::UdpDatagramSocket{udp::UdpDatagramReader(std::move(*udp_rx), pool),
                                              udp::UdpDatagramWriter(output_tx, pool)});
  }

  std::optional<tcp::TcpPart> tcp_part;
  if (consumed.enable_tcp) {
    // The windows stand in only when no staging is given at all: the default options then stage
    // 327,660 bytes each way. A given staging with one size of 0 is not filled in but refused
    // below.
    const auto staging = consumed.tcp_staging.value_or(
        TcpStaging{.receive_staging_bytes = consumed.receive_window_bytes, .send_staging_bytes = consumed.send_window_bytes});
    if (consumed.receive_window_bytes == 0 || consumed.send_window_bytes == 0 || staging.receive_staging_bytes == 0 ||
        staging.send_staging_bytes == 0) {
      return refuse("TCP buffer capacity must be nonzero and addressable");
    }
    // Has to run before the lease is moved into the settings; afterwards the pointer is null and
    // the pool's maximum would no longer lower the limit.
    const std::size_t limit = effective_tcp_socket_limit(consumed);
    auto part = tcp::build_runner(tcp::RunnerInputs{
        .queue = std::move(*tcp_rx),
        .queue_capacity = consumed.tcp_queue_capacity,
        .output = std::move(output_tx),
        .device_mtu = consumed.device_mtu,
        .settings = tcp::TcpSettings{.receive_window_bytes = consumed.receive_window_bytes,
                                     .send_window_bytes = consumed.send_window_bytes,
                                     .receive_staging_bytes = staging.receive_staging_bytes,
                                     .send_staging_bytes = staging.send_staging_bytes,
                                     .socket_limit = limit,
                                     .lease = std::move(consumed.shared_tcp_pool)},
        .pool = pool,
        .clock = consumed.clock,
        .device_completes_tcp_checksums = consumed.device_completes_tcp_checksums,
    });
    if (!part) return std::unexpected(part.error());
    tcp_part.emplace(std::move(*part));
  }
  // Without a TCP part the build's own output sender goes here: with UDP off as well the output
  // queue then has no sender and the stream ends at its first read.
  { auto released = std::move(output_tx); }

  return StackHandles{
      .stack = IpPacketStack{PacketSink(std::move(senders), std::move(consumed.ip_filters), pool),
                             PacketStream(std::move(output_rx), pool)},
      .udp = std::move(udp_socket),
      .tcp = std::move(tcp_part),
  };
}

}  // namespace ipstack_bridge::stack
