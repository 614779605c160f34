#include "ipstack/socket/tcp/delivery/link.h"
#include "ipstack/socket/tcp/socket.h"

namespace ipstack::socket::tcp::delivery {

void Hooks::segment_sent(TcpSocket&, Context&, wire::SeqNumber, std::size_t, bool) {}
void Hooks::ack(TcpSocket&, Context&, wire::SeqNumber, wire::SeqNumber, std::size_t) {}
void Hooks::retransmission(TcpSocket&, Context&, bool, iface::Duration, iface::Instant) {}
void Hooks::limited_state(TcpSocket&, Context&) {}
void Hooks::dsack_check(TcpSocket&, Context&, wire::SeqNumber, wire::SeqNumber,
                        const std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, 3>&) {}
void Hooks::handshake_rtt(TcpSocket&, Context&, iface::Duration) {}
void Hooks::socket_reset(TcpSocket&) {}

}  // namespace ipstack::socket::tcp::delivery
