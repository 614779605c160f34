// QuicClient: the host's handle on one relay: a client-only QUIC endpoint with the relay client
// configuration (kept, so that an endpoint of the other address family made during a connect gets
// the same settings), and at most one current connection with what belongs to it: its
// completion observer, a connection token that counts it as open while anybody holds it, and a
// guard its users may attach. Installing a connection sends nothing on it.
//
//   auto client = quic_client::build_client_config(network_config.quic);  // "quic.send_window must be positive"
//   co_await quic_client::connect(*client, "relay.example:443");            // installs the winner
//   quic_client::log_transport_closing(*client);                          // INFO, then close 0 "closed"
//
// Creation runs on the async runtime (a task of it): the endpoint's driver is started there. A
// client is not synchronised: its owner gives one task at a time access to it; the connection,
// endpoint, observer and token are shared handles that many tasks may use at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "quic/core/config.h"
#include "quic/core/connection_error.h"
#include "quic/core/socket_address.h"
#include "quic/runtime/connection/connection.h"
#include "quic/runtime/endpoint.h"
#include "quic/runtime/send_stream.h"
#include "relay_lib/config/network_config.h"
#include "common/error.h"
#include "common/rt/clock.h"
#include "common/rt/now_or_rest.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/transport/completion_observer/completion_observer.h"
#include "relay_lib/transport/emission_gate.h"
#include "relay_lib/transport/managed_sender_pool.h"
#include "relay_lib/transport/quic_client/client_socket.h"
#include "relay_lib/transport/send_error.h"

namespace relay_lib::transport::batched_uni_sender {
class BatchSender;
}

namespace relay_lib::transport::quic_client {

// The protocol whose connections get a batched sender.
inline constexpr std::string_view kBatchProtocol = "vantorlink-session-batch-v1";

// Counts its connection as open in the send-phase metrics until its last holder lets it go.
class ConnectionToken {
 public:
  ConnectionToken();  // the caller has counted the connection
  ~ConnectionToken();
  ConnectionToken(const ConnectionToken&) = delete;
  ConnectionToken& operator=(const ConnectionToken&) = delete;
};

class QuicClient {
 public:
  // An IPv4 endpoint, or an IPv6 one when IPv4 is unavailable (DEBUG "IPv4 QUIC client endpoint
  // creation failed; trying IPv6"); the error of the IPv6 attempt when both fail. `api` must
  // outlive the client.
  static common::Result<QuicClient, common::IoError> create(
      ::quic::core::ClientConfig config, const client_socket::SocketApi& api = client_socket::system_api());

  // The client's own endpoint when `target` is of its family (or its address cannot be read);
  // otherwise a new endpoint of the target's family with the client's configuration.
  common::Result<::quic::runtime::Endpoint, common::IoError> endpoint_for(
      const ::quic::core::SocketAddress& target) const;

  // Makes `connection` the current one, in this order: a fresh completion observer (the previous
  // handle goes, which shuts its observer down), a batched sender over the connection when it
  // negotiated the batch protocol (else none), the connection (the previous handle goes, which
  // closes that connection when it was the last), the guard cleared, the open and installed
  // counts raised, a fresh token. Nothing is sent on the connection.
  void install_connection(::quic::runtime::Connection connection);
  // Takes `endpoint` as the client's endpoint (the winner's of a connect); the previous handle goes.
  void set_endpoint(::quic::runtime::Endpoint endpoint) { endpoint_ = std::move(endpoint); }

  // None without a connection, else the connection's terminal error (none while it lives).
  std::optional<::quic::core::ConnectionError> close_reason() const;

  const ::quic::runtime::Endpoint& endpoint() const { return endpoint_; }
  const std::optional<::quic::core::ClientConfig>& client_config() const { return config_; }
  const std::optional<::quic::runtime::Connection>& connection() const { return connection_; }
  const std::shared_ptr<completion_observer::CompletionObserver>& completion_observer() const { return observer_; }
  const std::shared_ptr<batched_uni_sender::BatchSender>& batch_sender() const { return batch_sender_; }
  const std::shared_ptr<ConnectionToken>& connection_token() const { return token_; }
  // The bound on managed payloads being prepared for this relay at once, shared by its copies.
  const ManagedSenderPool& managed_senders() const { return *managed_senders_; }
  // A guard of the current connection's users (its type and meaning are theirs); released when
  // the next connection is installed.
  void set_connection_guard(std::shared_ptr<void> guard) { guard_ = std::move(guard); }
  const std::shared_ptr<void>& connection_guard() const { return guard_; }

 private:
  QuicClient(::quic::runtime::Endpoint endpoint, std::optional<::quic::core::ClientConfig> config,
             const client_socket::SocketApi& api)
      : endpoint_(std::move(endpoint)),
        observer_(std::make_shared<completion_observer::CompletionObserver>()),
        config_(std::move(config)),
        api_(&api) {}

  ::quic::runtime::Endpoint endpoint_;
  std::shared_ptr<completion_observer::CompletionObserver> observer_;
  std::optional<::quic::core::ClientConfig> config_;
  std::optional<::quic::runtime::Connection> connection_;
  std::shared_ptr<batched_uni_sender::BatchSender> batch_sender_;
  std::shared_ptr<void> guard_;
  std::shared_ptr<ConnectionToken> token_;
  std::shared_ptr<ManagedSenderPool> managed_senders_ = std::make_shared<ManagedSenderPool>();
  const client_socket::SocketApi* api_;
};

// False without a connection; otherwise whether the connection has no terminal error yet.
bool connection_is_open(const QuicClient& client);

// Closes the relay connection with code 0 and reason "closed", having logged INFO "QUIC transport
// closing" with its statistics when it was still open. Nothing without a connection; the closed
// connection stays installed.
void log_transport_closing(QuicClient& client);

// A new unidirectional stream on the connection, once the relay's stream limit allows one;
// "Not connected" without a connection, else the connection's error.
[[nodiscard]] boost::asio::awaitable<common::Result<::quic::runtime::SendStream, SendError>> open_uni_stream(
    const QuicClient& client);

// One message on a stream of its own: opened, written whole and finished, with the open and the
// write timed in the send-phase metrics; the finished stream is offered to the completion
// observer. A stream left unfinished (a failure, or the send dropped mid-write) is reset with
// code 0, so the relay never takes part of the message for all of it.
[[nodiscard]] boost::asio::awaitable<common::Result<void, SendError>> send_on_stream(
    QuicClient& client, std::span<const std::uint8_t> payload);

// The connection's unidirectional send: through its batched sender when it has one, else on a
// stream of its own within 5 seconds ("send_message (uni) timed out after 5s").
[[nodiscard]] boost::asio::awaitable<common::Result<void, SendError>> send_message_uni(
    QuicClient& client, std::span<const std::uint8_t> payload);

// The direct send of one managed packet on the current connection (batched_uni_sender::direct::
// send_packet); "Not connected" without a connection.
[[nodiscard]] boost::asio::awaitable<common::Result<void, common::Error>> send_direct(
    const QuicClient& client, std::span<const std::uint8_t> packet, std::optional<common::rt::Clock::Instant> expiry,
    emission_gate::EmissionReservation reservation, const std::function<bool()>& session_is_current,
    metrics::Scope scope, common::rt::Clock& clock = *common::rt::Clock::steady());

// send_direct without a wait (batched_uni_sender::direct::send_packet_now): nothing when it would
// wait for a stream (the reservation left with the caller); "Not connected" without a connection.
common::rt::NowOrRest<common::Result<void, common::Error>> send_direct_now(
    const QuicClient& client, std::span<const std::uint8_t> packet, std::optional<common::rt::Clock::Instant> expiry,
    emission_gate::EmissionReservation& reservation, const std::function<bool()>& session_is_current,
    metrics::Scope scope, common::rt::Clock& clock);

// Checks the settings (the first failing rule's message, unchanged), builds the relay client
// configuration and creates the client; an endpoint failure gives the I/O error's text.
common::Result<QuicClient, std::string> build_client_config(
    const config::QuicConfig& settings, const client_socket::SocketApi& api = client_socket::system_api());

}  // namespace relay_lib::transport::quic_client

namespace relay_lib::transport {
// The relay client's name for its handle on one relay.
using RelayTransport = quic_client::QuicClient;
}  // namespace relay_lib::transport
