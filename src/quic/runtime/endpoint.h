// Endpoint: one UDP socket with its sans-I/O QUIC endpoint and the task that drives both. The
// task receives every datagram of the socket and hands it to the sans-I/O endpoint, passes what
// it routes to the connections' drivers, sends the endpoint's own answers (stateless resets,
// version negotiation), and relays the connections' notices back (connection IDs wanted or
// retired, reset tokens, drained).
//
//   auto endpoint = quic::runtime::Endpoint::create(quic::core::EndpointConfig::defaults(), nullptr,
//                                                   std::move(bound_fd), rt);
//   endpoint->set_default_client_config(client);
//   auto connecting = endpoint->connect(relay_address, "relay.example");
//
// Copies of an Endpoint share one endpoint. When the last copy goes the task keeps running until
// every connection has drained, then ends; once it has ended every connect fails with
// EndpointStopping.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "common/rt/notify.h"
#include "common/unique_fd.h"
#include "quic/core/config.h"
#include "quic/core/connect_error.h"
#include "quic/core/endpoint.h"
#include "quic/core/server_config.h"
#include "quic/core/socket_address.h"
#include "quic/runtime/connection/connection.h"
#include "quic/runtime/connection/state.h"
#include "quic/runtime/recv_buffer_pool.h"
#include "quic/runtime/runtime/adapter.h"
#include "quic/runtime/runtime/channel.h"
#include "quic/runtime/runtime/poll.h"
#include "quic/runtime/runtime/udp_socket.h"
#include "quic/runtime/work_limiter.h"

namespace quic::runtime::endpoint {

// A connection as its endpoint knows it: the sending end of its channel, and its record, through
// which the endpoint steps the connection in place with the datagrams it routed to it.
struct ConnectionEntry {
  runtime::UnboundedSender<ConnectionEvent> events;
  std::weak_ptr<ConnectionState> state;
};

// Each connection by the endpoint's index of the connection.
using ConnectionTable = std::unordered_map<std::size_t, ConnectionEntry>;

struct ReceiveState {
  std::deque<core::Incoming> incoming;  // attempts of peers; only a server endpoint has any
  ConnectionTable connections;
  EndpointEventSender endpoint_events;  // kept, so that the endpoint's channel never closes
  RecvBufferPool recv_buffers;
  WorkLimiter recv_limiter;
};

}  // namespace quic::runtime::endpoint

namespace quic::runtime {

// The shared state of an endpoint.
class EndpointInner {
 public:
  EndpointInner(std::shared_ptr<runtime::SocketOps> socket, std::shared_ptr<const core::EndpointConfig> config,
                std::shared_ptr<const core::ServerConfig> server_config, bool ipv6,
                std::shared_ptr<runtime::RuntimeAdapter> runtime);
  EndpointInner(const EndpointInner&) = delete;
  EndpointInner& operator=(const EndpointInner&) = delete;
  // Attempts still queued are ignored, without an answer.
  ~EndpointInner();

  // Behind the lock.
  struct Locked {
    std::shared_ptr<runtime::SocketOps> socket;
    core::Endpoint inner;
    bool ipv6 = false;
    runtime::UnboundedReceiver<EndpointMessage> events;
    std::optional<runtime::Waker> driver_waker;
    bool driver_lost = false;
    endpoint::ReceiveState recv;
    std::shared_ptr<runtime::RuntimeAdapter> runtime;
  };
  std::mutex mutex;
  Locked state;

  common::rt::Notify incoming;
  common::rt::Notify idle;  // the last connection drained
  // While the driver runs: the number of live Endpoint handles.
  std::atomic<std::size_t> handle_count{0};

 private:
  using EndpointChannel = std::pair<EndpointEventSender, runtime::UnboundedReceiver<EndpointMessage>>;
  EndpointInner(std::shared_ptr<runtime::SocketOps> socket, std::shared_ptr<const core::EndpointConfig> config,
                std::shared_ptr<const core::ServerConfig> server_config, bool ipv6,
                std::shared_ptr<runtime::RuntimeAdapter> runtime, EndpointChannel channel);
};

class Endpoint {
 public:
  // Wraps the bound socket for the runtime, reads its local address and starts the endpoint's
  // task. Fails with the I/O error of either step; nothing is started then.
  static runtime::Result<Endpoint> create(core::EndpointConfig config,
                                          std::shared_ptr<const core::ServerConfig> server_config,
                                          common::UniqueFd socket, std::shared_ptr<runtime::RuntimeAdapter> runtime);
  // The same over a socket already wrapped.
  static runtime::Result<Endpoint> create(core::EndpointConfig config,
                                          std::shared_ptr<const core::ServerConfig> server_config,
                                          std::shared_ptr<runtime::SocketOps> socket,
                                          std::shared_ptr<runtime::RuntimeAdapter> runtime);

  Endpoint(const Endpoint& other);
  Endpoint(Endpoint&& other) noexcept = default;
  Endpoint& operator=(const Endpoint& other);
  Endpoint& operator=(Endpoint&& other) noexcept;
  ~Endpoint();

  // A connection with the default client configuration (NoDefaultClientConfig without one).
  common::Result<Connecting, core::ConnectError> connect(const core::SocketAddress& address,
                                                        std::string_view server_name);
  void set_default_client_config(core::ClientConfig config) { default_client_config_ = std::move(config); }
  runtime::Result<core::SocketAddress> local_addr() const;

  // Waits until the endpoint has no connection left.
  boost::asio::awaitable<void> wait_idle() const;

  // A server endpoint (made with a server configuration whose crypto gives sessions): waits for
  // the next connection attempt and accepts it with `transport` as its settings (the defaults
  // when null); the connection while its handshake runs, registered as connect registers it.
  // None once the endpoint's driver is gone. This serves the runtime's test servers; the host
  // only connects.
  boost::asio::awaitable<std::optional<Connecting>> accept(std::shared_ptr<const core::TransportConfig> transport = nullptr);

  const std::shared_ptr<EndpointInner>& inner() const { return inner_; }
  const std::shared_ptr<runtime::RuntimeAdapter>& runtime() const { return runtime_; }

 private:
  Endpoint(std::shared_ptr<EndpointInner> inner, std::shared_ptr<runtime::RuntimeAdapter> runtime)
      : inner_(std::move(inner)), runtime_(std::move(runtime)) {}
  void drop_handle();

  std::shared_ptr<EndpointInner> inner_;
  std::optional<core::ClientConfig> default_client_config_;
  std::shared_ptr<runtime::RuntimeAdapter> runtime_;
};

// Receives for the endpoint and relays its connections' notices; run only by the endpoint task.
class EndpointDriver {
 public:
  explicit EndpointDriver(std::shared_ptr<EndpointInner> inner) : inner_(std::move(inner)) {}
  EndpointDriver(EndpointDriver&&) noexcept = default;
  EndpointDriver& operator=(EndpointDriver&&) = delete;
  // The driver is lost: connects fail from now on and every connection's channel closes.
  ~EndpointDriver();

  // One step: pending, finished (no handle and no connection left), or failed with the socket's
  // receive error.
  // The connections that were given datagrams are stepped in place once the endpoint's lock is
  // free, in this call (connection::drive_now), not woken to do it in a turn of their own.
  runtime::Poll<runtime::Result<void>> poll(const runtime::Waker& waker);

 private:
  std::shared_ptr<EndpointInner> inner_;
  // The connections given datagrams in this step, each once; touched by the driver only.
  std::vector<std::shared_ptr<ConnectionState>> routed_;
};

}  // namespace quic::runtime

namespace quic::runtime::endpoint {

common::Result<Connecting, core::ConnectError> connect_with(Endpoint& endpoint, const core::ClientConfig& config,
                                                           const core::SocketAddress& address,
                                                           std::string_view server_name);

// Runs the driver to its end; a failed driver is logged as ERROR "I/O error: <error>".
boost::asio::awaitable<void> driver_task(EndpointDriver driver);

// The most connection notices one driver step relays.
inline constexpr std::size_t kMaxRelayedEventsPerPoll = 160;

}  // namespace quic::runtime::endpoint
