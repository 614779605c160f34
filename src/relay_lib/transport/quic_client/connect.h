// Connecting a QuicClient to a relay that may have several addresses of both families: one QUIC
// attempt per address, started one after another 250 ms apart (at once when no other attempt is
// still trying), addresses of the client endpoint's family first. The first handshake to complete
// wins and is installed; the others are aborted, and their half-open connections closed.
//
//   if (auto c = co_await quic_client::connect(client, "relay.example:443"); !c) log(c.error().text());
//   co_await quic_client::connect_addrs(client, {v6_address, v4_address});
//
// There is no overall deadline: an address that never answers ends its attempt with the QUIC
// idle timeout. Callers that need a bound race the connect against their own deadline; a connect
// abandoned so aborts every attempt. A failed connect leaves the client as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error_format.h"
#include "quic/core/socket_address.h"
#include "relay_lib/transport/quic_client/quic_client.h"

namespace relay_lib::transport::quic_client {

// The server name every attempt sends.
inline constexpr std::string_view kRelayServerName = "relay";
inline constexpr std::chrono::milliseconds kAttemptStagger{250};

struct ConnectFailure {
  enum class Kind : std::uint8_t {
    Resolve,      // the resolver's error
    NoAddress,    // "Could not connect to any address" (for a host: followed by " for " and the host)
    Endpoint,     // no endpoint of the address's family
    Start,        // the attempt could not start (the QUIC layer's connect error)
    Handshake,    // the handshake ended with the connection's error
    AttemptTask,  // the attempt's task failed
  };
  Kind kind;
  std::string message;
  const std::string& text() const { return message; }
};

// Resolves "host:port" (a bracketed IPv6 literal is accepted) off the async threads and connects
// to the addresses in the resolver's order.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ConnectFailure>> connect(QuicClient& client,
                                                                                std::string_view host);

// Races the attempts; on success the client holds the new connection and the winner's endpoint.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ConnectFailure>> connect_addrs(
    QuicClient& client, std::vector<::quic::core::SocketAddress> addresses);

}  // namespace relay_lib::transport::quic_client

template <>
inline constexpr bool common::kFormatsAsText<relay_lib::transport::quic_client::ConnectFailure> = true;
