// RelayAttachmentPolicy: where and when the relay client may connect a relay. The relay client's
// connection pool calls it as its underlay hook: before dialling a relay it asks the policy to
// resolve and vet the relay's addresses (prepare), then to open the QUIC connection to them
// (connect). Two rules hold:
// - relay traffic never goes into the VPN's own tunnel: an address inside a requested tunnel
//   route (prefix length above 0) is refused before connecting, and a connection whose remote
//   address lies inside one is closed and refused after connecting;
// - while a relay is connected and the run's mesh session has not settled (the status record's
//   flag), no further relay attaches: a preparation fails at once, and an attachment in progress
//   fails as soon as the first relay's connection is published.
//
//   auto policy = std::make_shared<engine::RelayAttachmentPolicy>(engine::RelayAttachmentPolicy::Parts{
//       .tunnel_routes = routes, .runtime = status, .readiness = handle, .quic = config.quic});
//   manager_config.underlay_hook = policy;
//   co_await policy->resolve_underlay("relay.example:443");   // prepared: the permitted addresses
//   auto client = co_await policy->attach_relay("relay.example:443", config.quic);   // consumes them
//
// A prepared address list serves at most one attachment. Every operation is safe from several
// tasks at once: the two tables are sharded maps, the flag is read under its lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/ip_network.h"
#include "common/result.h"
#include "common/rt/clock.h"
#include "common/sharded_map.h"
#include "mesh_vpn/error.h"
#include "quic/core/socket_address.h"
#include "relay_lib/config/network_config.h"
#include "vantor_client_lib/application.h"

namespace relay_lib::transport::quic_client {
class QuicClient;
class Resolver;
}  // namespace relay_lib::transport::quic_client
namespace mesh_vpn::status {
class VpnRuntimeState;
}
namespace mesh_vpn::mesh {
class RelayClientHandle;
}

namespace mesh_vpn::mesh::engine {

// The host's own preparation of a relay's permitted addresses (its routes to them, outside the
// tunnel); its failure fails the preparation unchanged.
using UnderlayRegistration = std::function<boost::asio::awaitable<common::Result<void, VpnError>>(
    std::vector<::quic::core::SocketAddress> permitted)>;

class RelayAttachmentPolicy final : public vantor_client_lib::RelayUnderlayHook {
 public:
  struct Parts {
    std::vector<common::ip_network::IpNetwork> tunnel_routes;
    std::shared_ptr<status::VpnRuntimeState> runtime;  // its session-settled flag
    std::shared_ptr<RelayClientHandle> readiness;
    relay_lib::config::QuicConfig quic;  // the settings the pool's connect uses
    std::shared_ptr<relay_lib::transport::quic_client::Resolver> resolver = nullptr;  // none: the system's
    std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();  // the connect's stagger
    UnderlayRegistration register_underlay = nullptr;
  };
  explicit RelayAttachmentPolicy(Parts parts);
  ~RelayAttachmentPolicy() override;

  // Whether attaching is held now: not stopped, the manager alive, a relay connected, the
  // session not settled.
  bool held() const;
  // Whether a tunnel route with a prefix above 0 contains the address (same family only).
  bool overlaps(const ::quic::core::SocketAddress& address) const;

  // `Mesh` "relay attachment held until the mesh session settles", the resolver's text, or "no
  // permitted underlay address for <relay>; resolved addresses overlap a requested tunnel route"
  // (also when nothing resolved); the registration's error. On success the permitted addresses,
  // in resolver order, are prepared under `relay`, replacing any earlier list.
  boost::asio::awaitable<common::Result<void, VpnError>> resolve_underlay(std::string relay);
  // Takes the prepared list (`State` "relay underlay for <relay> was not prepared" without one)
  // and connects to it while watching the hold rule: `Mesh` with the configuration's or the
  // connect's text, "relay attachment held until the mesh session settles" (the attempt dropped),
  // "relay connection disappeared", or "resolved underlay overlaps a requested tunnel route" (the
  // connection closed). The connected client otherwise, its remote address recorded as the
  // relay's attachment.
  boost::asio::awaitable<common::Result<std::shared_ptr<relay_lib::transport::quic_client::QuicClient>, VpnError>>
  attach_relay(std::string relay, relay_lib::config::QuicConfig settings);

  std::optional<std::vector<::quic::core::SocketAddress>> prepared(std::string_view relay) const;
  std::optional<::quic::core::SocketAddress> attached(std::string_view relay) const;

  // The pool's hook: the two operations above, failures as their display text.
  boost::asio::awaitable<common::Result<void, std::string>> prepare(std::string relay_key) override;
  boost::asio::awaitable<common::Result<std::shared_ptr<relay_lib::transport::quic_client::QuicClient>, std::string>>
  connect(std::string address) override;

 private:
  Parts parts_;
  common::ShardedMap<std::string, std::vector<::quic::core::SocketAddress>> prepared_underlays_;
  common::ShardedMap<std::string, ::quic::core::SocketAddress> attached_relays_;
};

}  // namespace mesh_vpn::mesh::engine
