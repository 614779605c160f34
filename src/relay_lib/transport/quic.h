// The one QUIC client configuration of every relay connection: the transport settings derived
// from the relay network settings, the protocol list offered to a relay, and a TLS client that
// accepts any relay certificate and server name. The relay is authenticated above TLS by the
// channel handshake, which is bound to the connection's exporter; TLS still checks that the relay
// holds the key of the certificate it sent (its handshake signature).
//
//   auto settings = relay_lib::config::relay_transport_settings(config.quic);   // checks first
//   auto client = quic::client_config(quic::transport_config(*settings));
//   endpoint.set_default_client_config(client);
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quic/core/config.h"
#include "relay_lib/config/network_config.h"

namespace relay_lib::transport::quic {

// The protocols offered to a relay, in this order. A connection that negotiated the first gets
// a batch sender; the channel handshake maps the rest to its wire versions.
inline constexpr std::array<std::string_view, 5> kAlpnProtocols = {
    "vantorlink-session-batch-v1", "vantorlink-session-v2", "vantorlink-session-v2-0.1.169",
    "vantorlink-session-v2-0.1.168", "hq-29"};

// The protocol list as byte strings, in offer order.
std::vector<std::vector<std::uint8_t>> alpn_protocols();

// Prepares the TLS library for the process the first time it runs; later calls do nothing.
// BoringSSL has one built-in provider, so there is nothing to install: the guard keeps the
// callers' contract (the relay transport and the administration listener both call it).
void ensure_crypto_provider();

// The adaptive QUIC defaults changed by the relay's values: idle timeout, keep-alive, a 1 ms
// initial RTT, ACK frequency (threshold 1, reordering 2, at most 1 ms delay), stream limits,
// windows, datagram receive buffer, no send fairness, BBRv3 with the configured initial window.
::quic::core::TransportConfig transport_config(const config::RelayTransportSettings& settings);

// The relay client configuration over `transport`. A TLS set-up that cannot serve QUIC is a
// broken invariant of this build and stops the process.
::quic::core::ClientConfig client_config(const ::quic::core::TransportConfig& transport);

}  // namespace relay_lib::transport::quic
