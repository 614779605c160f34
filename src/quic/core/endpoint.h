// Endpoint: the sans-I/O QUIC endpoint. It owns no socket and no timer: its owner feeds it every
// datagram of the socket and every notice of its connections, sends the responses it writes, and
// hands datagrams to the connections it names. The endpoint routes by connection ID (by address
// for connections without local IDs, and by stateless reset token), answers datagrams of no
// connection (stateless reset, version negotiation, Initial-level close), starts outgoing
// connections and issues local connection IDs with their reset tokens.
//
//   quic::core::Endpoint endpoint(config, nullptr, true, std::nullopt);
//   auto [slot, connection] = *endpoint.connect(now, client, remote, "relay.example", make_connection);
//   if (auto outcome = endpoint.handle(now, from, local_ip, ecn, datagram, response)) { ... }
//
// Connections are made by the caller's factory from a ConnectionStart, so that the endpoint does
// not depend on the connection state machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <tuple>
#include <vector>

#include "common/result.h"
#include "quic/core/bytes.h"
#include "quic/core/chacha_rng.h"
#include "quic/core/cid_generator.h"
#include "quic/core/config.h"
#include "quic/core/connect_error.h"
#include "quic/core/connection_id.h"
#include "quic/core/connection_input.h"
#include "quic/core/connection_start.h"
#include "quic/core/endpoint_notice.h"
#include "quic/core/crypto/keys.h"
#include "quic/core/crypto/tls_session.h"
#include "quic/core/issued_connection_id.h"
#include "quic/core/packet.h"
#include "quic/core/reset_token.h"
#include "quic/core/server_config.h"
#include "quic/core/socket_address.h"
#include "quic/core/time.h"
#include "quic/core/token.h"
#include "quic/core/transmit.h"
#include "quic/core/transport_error.h"

namespace quic::core {

// The index of a connection's record in its endpoint; freed slots are reused.
struct ConnectionSlot {
  std::size_t value = 0;
  friend bool operator==(ConnectionSlot, ConnectionSlot) = default;
};

// The remote socket address of a datagram and the local IP it arrived on.
struct AddressPair {
  SocketAddress remote;
  std::optional<IpAddress> local_ip;
  friend bool operator==(const AddressPair&, const AddressPair&) = default;
};

// A decoded Initial whose payload is still protected.
struct InitialPacket {
  Header::Initial header;
  Bytes header_data;
  Bytes payload;
};

// A connection attempt waiting for its owner to resolve it with Endpoint::refuse or
// Endpoint::ignore. Dropping it unresolved leaks its buffer and its route, and logs a warning.
class Incoming {
 public:
  Incoming(Incoming&& other) noexcept;
  Incoming& operator=(Incoming&&) = delete;
  ~Incoming();

  Instant received_at() const { return received_at_; }
  const AddressPair& addresses() const { return addresses_; }
  std::optional<EcnCodepoint> ecn() const { return ecn_; }
  const InitialPacket& packet() const { return packet_; }
  const std::optional<Bytes>& rest() const { return rest_; }
  const InitialTokenCheck& token_check() const { return token_check_; }
  std::size_t buffer_index() const { return buffer_index_; }

 private:
  friend class Endpoint;
  Incoming(Instant received_at, AddressPair addresses, std::optional<EcnCodepoint> ecn, InitialPacket packet,
           std::optional<Bytes> rest, crypto::Keys keys, InitialTokenCheck token_check, std::size_t buffer_index);

  Instant received_at_;
  AddressPair addresses_;
  std::optional<EcnCodepoint> ecn_;
  InitialPacket packet_;
  std::optional<Bytes> rest_;
  crypto::Keys keys_;
  InitialTokenCheck token_check_;
  std::size_t buffer_index_;
  bool armed_ = true;
};

struct DatagramOutcome {
  struct ConnectionInput {
    ConnectionSlot slot;
    core::ConnectionInput input;
  };
  struct NewConnection {
    Incoming incoming;
  };
  struct Response {
    Transmit transmit;
  };
  std::variant<ConnectionInput, NewConnection, Response> kind;
};

class Endpoint {
 public:
  // The generator's seed is `rng_seed`, else the configuration's, else 32 bytes of the crypto
  // random source (the process ends when that fails).
  Endpoint(std::shared_ptr<const EndpointConfig> config, std::shared_ptr<const ServerConfig> server_config,
           bool allow_mtu_discovery, std::optional<ChaChaRng::Seed> rng_seed);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // One received datagram. Responses are written into `response`, which the caller passes empty.
  std::optional<DatagramOutcome> handle(Instant now, const SocketAddress& remote, std::optional<IpAddress> local_ip,
                                        std::optional<EcnCodepoint> ecn, Bytes datagram,
                                        std::vector<std::uint8_t>& response);

  // Applies one notice of the connection at `slot`.
  std::optional<ConnectionInput> handle_event(ConnectionSlot slot, const EndpointNotice& notice);

  // Starts an outgoing connection; `make` turns the ConnectionStart into the connection.
  template <typename Factory>
  auto connect(Instant now, const ClientConfig& config, const SocketAddress& remote, std::string_view server_name,
               Factory&& make)
      -> common::Result<std::pair<ConnectionSlot, std::invoke_result_t<Factory, ConnectionStart&&>>, ConnectError> {
    auto prepared = prepare_connect(now, config, remote, server_name);
    if (!prepared) return std::unexpected(prepared.error());
    auto connection = add_connection(prepared->slot, config.version, prepared->dst_cid, prepared->local_cid,
                                     prepared->dst_cid, AddressPair{remote, std::nullopt}, now,
                                     std::move(prepared->tls), config.transport,
                                     ClientSide{config.token_store, std::string(server_name)}, make);
    return std::pair{prepared->slot, std::move(connection)};
  }

  // Records and routes a connection made by `make` at `slot` (the next free slot).
  template <typename Factory>
  auto add_connection(ConnectionSlot slot, std::uint32_t version, const ConnectionId& initial_cid,
                      const ConnectionId& local_cid, const ConnectionId& remote_cid, const AddressPair& addresses,
                      Instant now, std::unique_ptr<crypto::TlsSession> tls,
                      std::shared_ptr<const TransportConfig> transport, SideArgs side, Factory&& make)
      -> std::invoke_result_t<Factory, ConnectionStart&&> {
    const bool server = std::holds_alternative<ServerSide>(side);
    std::optional<ConnectionId> preferred;
    if (server) preferred = std::get<ServerSide>(side).preferred_address_cid;
    ConnectionStart start{config_,         std::move(transport),  initial_cid, local_cid,
                          remote_cid,      addresses.remote,      addresses.local_ip,
                          std::move(tls),  cid_generator_.get(),  now,
                          version,         allow_mtu_discovery_,  draw_seed(),
                          std::move(side)};
    auto connection = std::invoke(std::forward<Factory>(make), std::move(start));
    insert_connection(slot, initial_cid, local_cid, addresses, server, preferred);
    return connection;
  }

  // Accepts an attempt as a server connection made by `make` over a session of the server
  // crypto configuration, with `transport` as its settings. The result also holds what the
  // connection must handle first: the attempt's Initial (its header protection restored, so it is
  // received as it arrived) and the datagrams buffered for the attempt. None when the crypto
  // configuration gives no session (the attempt is then ignored). Accepting serves the runtime
  // layer's test servers; the host itself only connects.
  template <typename Factory>
  auto accept(Instant now, Incoming incoming, std::shared_ptr<const TransportConfig> transport, Factory&& make)
      -> std::optional<std::tuple<ConnectionSlot, std::invoke_result_t<Factory, ConnectionStart&&>,
                                  std::vector<ConnectionInput>>> {
    auto prepared = prepare_accept(incoming, *transport);
    if (!prepared) return std::nullopt;
    const Header::Initial& header = incoming.packet_.header;
    auto connection = add_connection(prepared->slot, header.version, header.dst_cid, prepared->local_cid,
                                     header.src_cid, incoming.addresses_, now, std::move(prepared->tls),
                                     std::move(transport),
                                     ServerSide{server_config_, std::nullopt, incoming.token_check_.validated}, make);
    return std::tuple{prepared->slot, std::move(connection), std::move(prepared->inputs)};
  }

  // Refuses an attempt with CONNECTION_REFUSED at the Initial level.
  Transmit refuse(Incoming incoming, std::vector<std::uint8_t>& response);
  // Drops an attempt without an answer.
  void ignore(Incoming incoming);
  // One Initial packet carrying a CONNECTION_CLOSE, within 1,200 bytes, to the client's source ID.
  Transmit initial_close(std::uint32_t version, const AddressPair& addresses, const crypto::Keys& keys,
                         const ConnectionId& remote_cid, const TransportError& reason,
                         std::vector<std::uint8_t>& response);

  // Fewer than a quarter of all connection IDs of 1 to 4 bytes are free.
  bool cids_exhausted() const;
  // The slot the next connection takes.
  ConnectionSlot next_slot() const;

 private:
  struct ConnectionRecord {
    ConnectionId initial_cid;
    std::uint64_t cids_issued = 0;
    std::unordered_map<std::uint64_t, ConnectionId> local_cids;
    AddressPair addresses;
    bool server = false;
    std::optional<std::pair<SocketAddress, ResetToken>> reset_token;
  };
  struct AttemptBuffer {
    std::vector<RoutedDatagram> datagrams;
    std::uint64_t total_bytes = 0;
  };
  // A route of `by_initial_cid`: a connection or an unresolved attempt (its buffer index).
  struct RouteTarget {
    bool incoming = false;
    std::size_t index = 0;
  };
  // SipHash under keys drawn when the endpoint is made, for tables keyed by what peers choose.
  struct KeyedHash {
    std::array<std::uint64_t, 2> key{};
    std::size_t operator()(const ConnectionId& cid) const;
    std::size_t operator()(const SocketAddress& address) const;
    std::size_t operator()(const AddressPair& pair) const;
    std::size_t operator()(const ResetToken& token) const;
  };
  using TokenTable = std::unordered_map<ResetToken, ConnectionSlot, KeyedHash>;
  struct Prepared {
    ConnectionSlot slot;
    ConnectionId dst_cid;
    ConnectionId local_cid;
    std::unique_ptr<crypto::TlsSession> tls;
  };

  struct PreparedAccept {
    ConnectionSlot slot;
    ConnectionId local_cid;
    std::unique_ptr<crypto::TlsSession> tls;
    std::vector<ConnectionInput> inputs;
  };
  // Resolves the attempt (its route and buffer go) and starts the server session.
  std::optional<PreparedAccept> prepare_accept(Incoming& incoming, const TransportConfig& transport);

  common::Result<Prepared, ConnectError> prepare_connect(Instant now, const ClientConfig& config,
                                                        const SocketAddress& remote, std::string_view server_name);
  void insert_connection(ConnectionSlot slot, const ConnectionId& initial_cid, const ConnectionId& local_cid,
                         const AddressPair& addresses, bool server, const std::optional<ConnectionId>& preferred);
  ChaChaRng::Seed draw_seed();
  ConnectionId new_cid(ConnectionSlot slot);
  ConnectionInput send_new_identifiers(Instant now, ConnectionSlot slot, std::uint64_t count);
  ConnectionRecord& live_record(ConnectionSlot slot);
  void drain(ConnectionSlot slot);
  void remove_reset_token(const SocketAddress& remote, const ResetToken& token, ConnectionSlot slot);
  std::optional<ConnectionSlot> find_reset_token(const SocketAddress& remote, std::span<const std::uint8_t> last16) const;

  std::optional<DatagramOutcome> handle_first_initial(Instant now, std::size_t datagram_len, RoutedDatagram datagram,
                                                      const AddressPair& addresses,
                                                      std::vector<std::uint8_t>& response);
  std::optional<Transmit> version_negotiation(const PacketParseError& error, std::size_t datagram_len,
                                              const AddressPair& addresses, std::vector<std::uint8_t>& response);
  std::optional<Transmit> stateless_reset(Instant now, std::size_t datagram_len, const AddressPair& addresses,
                                          const ConnectionId& dst_cid, std::vector<std::uint8_t>& response);
  void clean_up_incoming(Incoming& incoming);

  std::shared_ptr<const EndpointConfig> config_;
  std::shared_ptr<const ServerConfig> server_config_;
  ChaChaRng rng_;
  std::unique_ptr<CidGenerator> cid_generator_;
  bool allow_mtu_discovery_;
  KeyedHash keyed_;

  std::unordered_map<ConnectionId, ConnectionSlot> by_cid_;
  std::unordered_map<ConnectionId, RouteTarget, KeyedHash> by_initial_cid_;
  std::unordered_map<AddressPair, ConnectionSlot, KeyedHash> incoming_by_addresses_;
  std::unordered_map<SocketAddress, ConnectionSlot, KeyedHash> outgoing_by_remote_;
  std::unordered_map<SocketAddress, TokenTable, KeyedHash> reset_tokens_;

  std::vector<std::optional<ConnectionRecord>> connections_;
  std::vector<std::size_t> free_connection_slots_;
  std::vector<std::optional<AttemptBuffer>> incoming_buffers_;
  std::vector<std::size_t> free_incoming_slots_;
  std::size_t incoming_count_ = 0;
  std::uint64_t incoming_bytes_total_ = 0;
  std::optional<Instant> last_stateless_reset_;
};

}  // namespace quic::core
