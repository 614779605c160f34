// Connecting a QuicClient to a relay that may have several addresses of both families: one QUIC
// attempt per address, started one after another 250 ms apart (at once when no other attempt is
// still trying), addresses of the client endpoint's family first. The first handshake to complete
// wins and is installed; the others are aborted, and their half-open connections closed.
//
//   if (auto c = co_await quic_client::connect(client, "relay.example:443"); !c) log(c.error().text());
//   co_await quic_client::connect(client, "[2001:db8::7]:443");        // a literal: no lookup
//   co_await quic_client::connect_addresses(client, {v6_address, v4_address});
//
// There is no overall deadline: an address that never answers ends its attempt with the QUIC
// idle timeout. Callers that need a bound race the connect against their own deadline; a connect
// abandoned so aborts every attempt. A failed connect leaves the client as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error_format.h"
#include "common/result.h"
#include "common/rt/clock.h"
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

// Turns a host name and a port into socket addresses, in the resolver's order; the error is the
// resolver's own text. The system's resolver runs getaddrinfo off the async threads.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual boost::asio::awaitable<common::Result<std::vector<::quic::core::SocketAddress>, std::string>> resolve(
      std::string host, std::string port) = 0;
};
const std::shared_ptr<Resolver>& system_resolver();

// The socket address an address text names literally: an IPv4 address or a bracketed IPv6
// address, then ":" and a decimal port; none for anything else (a host name needs the resolver).
std::optional<::quic::core::SocketAddress> address_literal(std::string_view text);

// The socket addresses "host:port" names, possibly none: a literal as it stands, any other text
// through the resolver (its error text unchanged; "invalid socket address" without a port).
[[nodiscard]] boost::asio::awaitable<common::Result<std::vector<::quic::core::SocketAddress>, ConnectFailure>> resolve(
    std::string_view host, Resolver& resolver = *system_resolver());

// Connects to "host:port": a literal needs no lookup; any other text goes to the resolver, whose
// failure ends the connect, and whose empty answer gives "Could not connect to any address for "
// and the text. The addresses are raced in the resolver's order.
[[nodiscard]] boost::asio::awaitable<common::Result<void, ConnectFailure>> connect(
    QuicClient& client, std::string_view host, Resolver& resolver = *system_resolver());

// Races the attempts; on success the client holds the new connection and the winner's endpoint.
// The stagger is timed on `clock`.
[[nodiscard]] boost::asio::awaitable<common::Result<void, ConnectFailure>> connect_addresses(
    QuicClient& client, std::vector<::quic::core::SocketAddress> addresses,
    std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady());

}  // namespace relay_lib::transport::quic_client

template <>
inline constexpr bool common::kFormatsAsText<relay_lib::transport::quic_client::ConnectFailure> = true;
