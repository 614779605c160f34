// What every authenticated packet does to the connection before its frames are read: the idle
// and keep-alive timers, the ECN counts, the acknowledgement owed and the spin bit.
#include "quic/core/congestion/convert.h"
#include "quic/core/connection/connection.h"

namespace quic::core {

void Connection::observe_received_packet(Instant now, SpaceId id, std::optional<EcnCodepoint> ecn,
                                         std::optional<std::uint64_t> packet_number, bool received_spin,
                                         bool is_1rtt) {
  total_authenticated_packets = congestion::sat_add(total_authenticated_packets, 1);
  if (state.is_established() && config->keep_alive_interval) {
    timers.set(Timer::KeepAlive, now + *config->keep_alive_interval);
  }
  reset_idle_timeout(now, id);
  permit_idle_reset = true;

  PacketSpace& s = space(id);
  if (ecn) {
    receiving_ecn = true;  // our ACK frames now carry ECN counts
    switch (*ecn) {
      case EcnCodepoint::Ect0:
        s.ecn_counters.ect0 = congestion::sat_add(s.ecn_counters.ect0, 1);
        break;
      case EcnCodepoint::Ect1:
        s.ecn_counters.ect1 = congestion::sat_add(s.ecn_counters.ect1, 1);
        break;
      case EcnCodepoint::Ce:
        s.ecn_counters.ce = congestion::sat_add(s.ecn_counters.ce, 1);
        s.pending_acks.immediate_ack_required = true;  // congestion is reported at once
        break;
    }
  }
  if (!packet_number) return;  // Retry and Version Negotiation

  if (side.side() == Side::Server) {
    // A client that sends Handshake packets has its Handshake keys: Initial is done with
    // (RFC 9001 section 4.9.1).
    if (id == SpaceId::Handshake && space(SpaceId::Initial).keys) discard_space(now, SpaceId::Initial);
    if (is_1rtt && zero_rtt_crypto) set_key_discard_timer(now, id);
  }

  s.pending_acks.insert_received(now, *packet_number);
  if (*packet_number >= s.rx_packet) {
    s.rx_packet = *packet_number;
    // The server reflects the spin bit, the client inverts it (RFC 9000 section 17.4).
    spin = side.side() == Side::Client ? !received_spin : received_spin;
  }
}

}  // namespace quic::core
