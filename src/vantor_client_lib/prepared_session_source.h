// What a prepared live session reads of the relay client's tables: the peer-session registry of
// a registered identity with its live sessions, the first hop of a circuit, whether a circuit is
// still in the pool, and an identity's view on one relay connection. The network manager
// implements it, so that the client side checks a prepared session without seeing the network
// layer above it.
//
//   auto prepared = client::session::prepare_live_session(manager, local, peer, circuit_id);
//   if (auto ok = client::session::check_prepared_live_session(manager, **prepared); !ok) fail(ok.error());
//
// Registries and transports are handles compared as the same object, never by their texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace relay_lib::crypto::asymmetric::session_authentication {
class LiveSession;
}
namespace relay_lib::transport::quic_client {
class QuicClient;
}
namespace vantor_client_lib::network::peer_sessions {
class PeerSessionEndpoint;
}

namespace vantor_client_lib {

class PreparedSessionSource {
 public:
  using Registry = std::shared_ptr<network::peer_sessions::PeerSessionEndpoint>;
  using LiveSession = relay_lib::crypto::asymmetric::session_authentication::LiveSession;
  using Transport = std::shared_ptr<relay_lib::transport::quic_client::QuicClient>;

  // A relay client as the checks see it: the identity it serves and the transport it writes on.
  struct ClientLink {
    std::string identity{};
    Transport transport{};  // null: none
    std::uint64_t view_id = 0;  // the identity view this client is (client::RelayClient::view_id)
  };
  // The first relay of a circuit: its key in the relay connection table and that connection's client.
  struct FirstHopLink {
    std::string relay_key{};
    std::optional<ClientLink> client{};
  };
  // One relay connection with the identity's view on it.
  struct IdentityOnRelay {
    std::optional<ClientLink> connection{};  // the connection's own client
    bool has_view = false;
    Registry view_registry{};  // the registration the view was made for
    std::optional<ClientLink> view_client{};
  };

  virtual ~PreparedSessionSource() = default;

  // The registered identity's peer-session registry; null when the identity is not registered or
  // has none.
  virtual Registry session_registry(std::string_view identity) const = 0;
  // The registry's current usable live session with the peer; null when there is none.
  virtual std::shared_ptr<const LiveSession> current_live_session(const Registry& registry,
                                                                  std::string_view peer) const = 0;
  // The session is still the registry's current one for the peer.
  virtual bool is_current_live_session(const Registry& registry, std::string_view peer,
                                       const std::shared_ptr<const LiveSession>& session) const = 0;
  // The circuit's first relay for the identity; the route's display text when it is unknown,
  // disconnected or the view is another identity's.
  virtual common::Result<FirstHopLink, std::string> circuit_first_hop(std::string_view circuit_id,
                                                                      std::string_view identity) const = 0;
  // The circuit is still in the pool.
  virtual bool has_circuit(std::string_view circuit_id) const = 0;
  // The relay connection under `relay_key` with the identity's view; none when there is no such
  // connection or it keeps no identity views.
  virtual std::optional<IdentityOnRelay> identity_on_relay(std::string_view relay_key,
                                                           std::string_view identity) const = 0;

  // A use of the registry's live session with the peer (a send that went out); nothing for a null
  // registry. The registries are the network layer's, which implements this.
  static void touch(const Registry& registry, std::string_view peer);
};

}  // namespace vantor_client_lib
